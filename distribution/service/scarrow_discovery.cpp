#include "distribution/service/scarrow_discovery.h"

#include "discovery/scarrow.h"
#include "platform/base/errors.h"

ScarrowDiscovery::ScarrowDiscovery() = default;

ScarrowDiscovery::~ScarrowDiscovery() { SetFilter(std::u16string()); }

HRESULT ScarrowDiscovery::Publish(const std::u16string& name, const std::u16string& data, LONG* id) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!type_) type_ = std::make_unique<CODIType>(u"ZylServiceProvider", u"Vessany::CDistRepository");
  return type_->createObject(name.c_str(), data.c_str(), id);
}

void ScarrowDiscovery::Withdraw(LONG id) {
  std::lock_guard<std::mutex> hold(lock_);
  if (type_) type_->removeObject(id);
}

void ScarrowDiscovery::SetFilter(const std::u16string& filter) {
  std::lock_guard<std::mutex> hold(lock_);
  // The library's sink keeps the filter it was advised with (setting
  // another is an empty operation): a new filter is a new sink.
  if (cookie_ != 0) {
    odi_unadvise(cookie_);
    cookie_ = 0;
  }
  if (!filter.empty())
    odi_advise2(u"ZylDistService_ProviderSink", filter.c_str(), &ScarrowDiscovery::OnEvent, this, &cookie_);
}

HRESULT ScarrowDiscovery::OnEvent(void* context, void* record, LONG event, const WCHAR*) {
  auto* self = static_cast<ScarrowDiscovery*>(context);
  if (self == nullptr) return E_POINTER;
  if (!self->handler_) return S_OK;
  const WCHAR* computer = record ? odi_getObjectComputer(record) : nullptr;
  const WCHAR* data = record ? odi_getObjectData(record) : nullptr;
  return self->handler_(event, odi_getObjectID(record), computer ? computer : u"", data ? data : u"");
}
