// The publications of the process: ZylPublishService makes a connector and a
// generic stub for it, ZylUnPublishService withdraws them. The cookie map
// is changed under its lock; no lock is held while the stub starts or ends.
// Publications still in the map when the library is unloaded are withdrawn
// then, so that no stub thread calls a factory of a program that is ending.
#include "distribution/config/zyl_svc_publisher.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "distribution/config/zyl_com_connector.h"
#include "platform/apartment/activation.h"
#include "platform/oleaut/bstr.h"
#include "qv_generic_stub.h"

namespace {

// {2978C47B-5D03-469E-93E9-5BCE34A4CF39}: the generic stub of Ferrox.
constexpr CLSID kGenericStubClass{0x2978C47B, 0x5D03, 0x469E, {0x93, 0xE9, 0x5B, 0xCE, 0x34, 0xA4, 0xCF, 0x39}};

// One publication: the connector (one reference) and the started stub (one
// reference).
class CZylSvcPublisher {
 public:
  explicit CZylSvcPublisher(CIZylSvcPublisherObjFactory* factory) : factory_(factory) {}
  ~CZylSvcPublisher() { Withdraw(); }
  CZylSvcPublisher(const CZylSvcPublisher&) = delete;
  CZylSvcPublisher& operator=(const CZylSvcPublisher&) = delete;

  HRESULT Publish(const WCHAR* progid, std::optional<std::u16string> alias) {
    if (stub_ != nullptr) return E_UNEXPECTED;
    if (progid == nullptr) return E_INVALIDARG;
    if (connector_ == nullptr) connector_ = CZylComConnector::Create(factory_, std::move(alias));
    if (connector_ == nullptr) return E_UNEXPECTED;
    HRESULT hr = CoCreateInstance(kGenericStubClass, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericStub2,
                                  reinterpret_cast<void**>(&stub_));
    if (FAILED(hr)) {
      stub_ = nullptr;
      return hr;
    }
    BSTR name = SysAllocString(progid);
    hr = name != nullptr ? stub_->Initialize(static_cast<IZylSvcPublisher*>(connector_), name) : E_OUTOFMEMORY;
    SysFreeString(name);
    if (FAILED(hr)) Withdraw();
    return hr;
  }

  // Cuts the connector off first: the stub's threads then no longer reach
  // the factory, whatever they hold.
  void Withdraw() {
    if (connector_ != nullptr) {
      connector_->Withdraw();
      connector_->Release();
      connector_ = nullptr;
    }
    if (stub_ != nullptr) {
      stub_->Terminate();
      stub_->Release();
      stub_ = nullptr;
    }
  }

 private:
  CIZylSvcPublisherObjFactory* factory_;
  CZylComConnector* connector_ = nullptr;
  IQvGenericStub2* stub_ = nullptr;
};

struct Publications {
  std::mutex lock;
  std::map<DWORD, std::unique_ptr<CZylSvcPublisher>> map;
  std::atomic<DWORD> counter{0};
  ~Publications() {
    std::map<DWORD, std::unique_ptr<CZylSvcPublisher>> left;
    {
      std::lock_guard<std::mutex> hold(lock);
      left.swap(map);
    }
  }
};

Publications& Map() {
  static Publications publications;
  return publications;
}

}  // namespace

HRESULT ZylPublishService(const WCHAR* progid, const WCHAR* alias, CIZylSvcPublisherObjFactory* factory,
                          DWORD* cookie, const GUID*, const VARIANT*) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (factory == nullptr) return E_INVALIDARG;
  auto publisher = std::make_unique<CZylSvcPublisher>(factory);
  std::optional<std::u16string> name;
  if (alias != nullptr) name = std::u16string(alias);
  HRESULT hr = publisher->Publish(progid, std::move(name));
  if (FAILED(hr)) return hr;
  Publications& publications = Map();
  DWORD given = publications.counter.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> hold(publications.lock);
    publications.map.emplace(given, std::move(publisher));
  }
  *cookie = given;
  return S_OK;
}

HRESULT ZylPublishService(const unsigned short* progid, const unsigned short* alias,
                          CIZylSvcPublisherObjFactory* factory, DWORD* cookie, const GUID* reserved1,
                          const VARIANT* reserved2) {
  static_assert(sizeof(unsigned short) == sizeof(WCHAR));
  return ZylPublishService(reinterpret_cast<const WCHAR*>(progid), reinterpret_cast<const WCHAR*>(alias), factory,
                           cookie, reserved1, reserved2);
}

HRESULT ZylUnPublishService(DWORD cookie) {
  std::unique_ptr<CZylSvcPublisher> publisher;
  {
    Publications& publications = Map();
    std::lock_guard<std::mutex> hold(publications.lock);
    auto found = publications.map.find(cookie);
    if (found == publications.map.end()) return E_INVALIDARG;
    publisher = std::move(found->second);
    publications.map.erase(found);
  }
  publisher.reset();
  return S_OK;
}
