#include "central/info/ketterly_odi_sink.h"

#include "central/info/guid_object.h"
#include "central/info/ketterly_library.h"
#include "central/info/shm_ketterly_c_server_map.h"
#include "central/info/shm_ketterly_s_client_map.h"
#include "platform/base/errors.h"

namespace zyl::ketterly {

namespace {
constexpr WCHAR kSinkIdentity[] = u"KetterlyS_Init.KetterlyS";

uint16_t StateCount(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > 0xFFFF) value = 0xFFFF;
  }
  return static_cast<uint16_t>(value);
}
}  // namespace

CKetterlyODISink::CKetterlyODISink()
    : m_filter(std::u16string(u"<Filter><Type>") + kOdiType +
               u"</Type><Computer>*</Computer></Filter>"),
      m_computer(LocalComputerName()) {}

HRESULT CKetterlyODISink::advise() {
  return Discovery().Advise(kSinkIdentity, m_filter.c_str(), this);
}

HRESULT CKetterlyODISink::unadvise() { return Discovery().Unadvise(this); }

void CKetterlyODISink::Report(const DiscoveryObject& object, bool removed) {
  if (object.name.empty() || object.computer.empty() || (!removed && !object.hasState)) return;
  if (!EqualsNoCase(object.name.c_str(), m_computer.c_str())) return;
  if (object.computer.size() > kMaxName) return;  // no client of this table can have that name
  const uint16_t count = removed ? 0 : StateCount(object.state);
  Lib().serverLock.Enter();
  ClientMap().ClientUseAsActiveHost(object.computer.c_str(), count);  // unknown clients: ignored
  Lib().serverLock.Leave();
}

void CKetterlyODISink::OnCreateObject(const DiscoveryObject& object) { Report(object, false); }

void CKetterlyODISink::OnUpdateObject(const DiscoveryObject& object) { Report(object, false); }

void CKetterlyODISink::OnRemoveObject(const DiscoveryObject& object) { Report(object, true); }

void CKetterlyODISink::OnComputerReconnected(const WCHAR* computer) {
  if (!computer) return;
  Lib().clientLock.Enter();
  ServerMap().RefreshODIObject(computer);
  Lib().clientLock.Leave();
}

}  // namespace zyl::ketterly
