// The four classes of MOSSGRAVELib. Each class has one object in the
// process, which every creation request hands out; its references are the
// module's locks (the program's lifetime follows its clients). The objects
// carry no state: every method converts its arguments and calls a module
// operation.
#include <cstring>

#include "mossgrave.h"
#include "platform/apartment/activation.h"
#include "platform/base/format.h"
#include "platform/base/guid.h"
#include "platform/comkit/class_factory.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/registration.h"
#include "platform/registry/registry_api.h"
#include "redundancy/state/mossgrave_module.h"

namespace zyl::redundancy::mossgrave {
namespace {

inline constexpr GUID kMossgraveAppId = {0x47838A78, 0x41EA, 0x11D0, {0xB5, 0x9B, 0x00, 0x20, 0xAF, 0xBE, 0x27, 0xD7}};
inline constexpr zyl::com::TypeLibrary kMossgraveTypeLibrary{&LIBID_MOSSGRAVELib, 1, 0, u"mossgrave.tlb"};

const zyl::com::ClassRegistration kRegistrations[] = {
    {.clsid = &CLSID_Mossgrave, .description = u"Mossgrave Class", .prog_id = u"Mossgrave.Mossgrave.1",
     .version_independent_prog_id = u"Mossgrave.Mossgrave", .app_id = &kMossgraveAppId,
     .type_lib = &LIBID_MOSSGRAVELib, .programmable = true},
    {.clsid = &CLSID_Mossgrave2, .description = u"Mossgrave2 Class", .prog_id = u"Mossgrave.Mossgrave2.1",
     .version_independent_prog_id = u"Mossgrave.Mossgrave2", .app_id = &kMossgraveAppId,
     .type_lib = &LIBID_MOSSGRAVELib, .programmable = true},
    {.clsid = &CLSID_MossgraveDiag, .description = u"MossgraveDiag Class", .prog_id = u"Mossgrave.MossgraveDiag.1",
     .version_independent_prog_id = u"Mossgrave.MossgraveDiag", .app_id = &kMossgraveAppId,
     .type_lib = &LIBID_MOSSGRAVELib, .programmable = true},
    {.clsid = &CLSID_MossgraveCompare, .description = u"MossgraveCompare Class",
     .prog_id = u"Mossgrave.MossgraveCompare.1", .version_independent_prog_id = u"Mossgrave.MossgraveCompare",
     .app_id = &kMossgraveAppId, .type_lib = &LIBID_MOSSGRAVELib, .programmable = true},
};

const zyl::com::AppIdRegistration kAppId{&kMossgraveAppId, u"Mossgrave", u"Mossgrave.EXE"};

CServiceModule* Module() { return CServiceModule::Current(); }

// One object of interface I for the process: references lock the module.
template <typename I>
class GlobalObject : public zyl::com::DualInterface<I, kMossgraveTypeLibrary> {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == zyl::platform::uuid_of<I>()) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    CServiceModule* module = Module();
    return module != nullptr ? module->com_module().Lock() : 1;
  }
  STDMETHODIMP_(ULONG) Release() override {
    CServiceModule* module = Module();
    return module != nullptr ? module->com_module().Unlock() : 1;
  }

 protected:
  // Subscriptions record the object they were made on.
  void Remember() {
    if (CServiceModule* module = Module()) module->RememberSubscribedObject(static_cast<I*>(this));
  }
};

LONG* AsLongs(MossgraveEnum* state) { return reinterpret_cast<LONG*>(state); }

class CMossgrave final : public GlobalObject<IMossgrave> {
 public:
  STDMETHODIMP QueryMaster(BSTR pc1, BSTR pc2, IRedundancyNotify* sink, LONG* id) override {
    if (Module() == nullptr) return E_UNEXPECTED;
    Remember();
    return Module()->DoQueryMaster(pc1, pc2, sink, u"!Ostlin!", 0, false, id);
  }
  STDMETHODIMP ReleaseNotification(LONG id) override {
    return Module() ? Module()->DoReleaseNotification(id) : E_UNEXPECTED;
  }
  STDMETHODIMP QueryMasterSync(BSTR pc1, BSTR pc2, MossgraveEnum* s1, MossgraveEnum* s2) override {
    return Module() ? Module()->DoQueryMasterSync(pc1, pc2, AsLongs(s1), AsLongs(s2), u"!Ostlin!", false)
                    : E_UNEXPECTED;
  }
};

class CMossgrave2 final : public GlobalObject<IMossgrave2> {
 public:
  STDMETHODIMP QueryMaster2(BSTR pc1, BSTR pc2, BSTR app, IRedundancyNotify* sink, LONG* id) override {
    if (Module() == nullptr) return E_UNEXPECTED;
    Remember();
    return Module()->DoQueryMaster(pc1, pc2, sink, app, 0, false, id);
  }
  STDMETHODIMP ReleaseNotification2(LONG id) override {
    return Module() ? Module()->DoReleaseNotification(id) : E_UNEXPECTED;
  }
  STDMETHODIMP QueryMasterSync2(BSTR pc1, BSTR pc2, BSTR app, MossgraveEnum* s1, MossgraveEnum* s2) override {
    return Module() ? Module()->DoQueryMasterSync(pc1, pc2, AsLongs(s1), AsLongs(s2), app, false) : E_UNEXPECTED;
  }
};

class CMossgraveDiag final : public GlobalObject<IMossgraveDiag> {
 public:
  STDMETHODIMP QueryMasterDiag(ULONG pid, BSTR pc1, BSTR pc2, BSTR app, IRedundancyNotify* sink,
                               LONG* id) override {
    if (Module() == nullptr) return E_UNEXPECTED;
    Remember();
    return Module()->DoQueryMaster(pc1, pc2, sink, app, pid, true, id);
  }
  STDMETHODIMP ReleaseNotificationDiag(LONG id) override {
    return Module() ? Module()->DoReleaseNotification(id) : E_UNEXPECTED;
  }
  STDMETHODIMP QueryMasterSyncDiag(BSTR pc1, BSTR pc2, BSTR app, MossgraveEnum* s1, MossgraveEnum* s2) override {
    return Module() ? Module()->DoQueryMasterSync(pc1, pc2, AsLongs(s1), AsLongs(s2), app, true) : E_UNEXPECTED;
  }
};

class CMossgraveCompare final : public GlobalObject<IMossgraveCompare> {
 public:
  STDMETHODIMP CompareRedundantHosts(BSTR pc1, BSTR pc2, LONG* result) override {
    if (pc1 == nullptr || pc2 == nullptr) return E_INVALIDARG;
    if (result == nullptr) return E_POINTER;
    return Module() ? Module()->CompareHosts(pc1, pc2, nullptr, nullptr, result) : E_UNEXPECTED;
  }
  STDMETHODIMP CompareRedundantHostsDetails(BSTR pc1, BSTR pc2, VARIANT* apps1, VARIANT* apps2,
                                            LONG* result) override {
    if (pc1 == nullptr || pc2 == nullptr) return E_INVALIDARG;
    if (apps1 == nullptr || apps2 == nullptr || result == nullptr) return E_POINTER;
    return Module() ? Module()->CompareHosts(pc1, pc2, apps1, apps2, result) : E_UNEXPECTED;
  }
};

CMossgrave g_mossgrave;
CMossgrave2 g_mossgrave2;
CMossgraveDiag g_diag;
CMossgraveCompare g_compare;

template <typename T>
HRESULT CreateGlobal(zyl::com::Module*, IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  T* object = nullptr;
  if constexpr (std::is_same_v<T, CMossgrave>) object = &g_mossgrave;
  if constexpr (std::is_same_v<T, CMossgrave2>) object = &g_mossgrave2;
  if constexpr (std::is_same_v<T, CMossgraveDiag>) object = &g_diag;
  if constexpr (std::is_same_v<T, CMossgraveCompare>) object = &g_compare;
  return object->QueryInterface(riid, ppv);
}

}  // namespace

HRESULT RegisterMossgraveClasses(const std::u16string& program, bool local_server) {
  HRESULT hr = zyl::com::RegisterAppId(kAppId);
  if (FAILED(hr)) return hr;
  for (const auto& cls : kRegistrations) {
    hr = zyl::com::RegisterComClass(cls, zyl::com::ServerKind::kLocal, program);
    if (FAILED(hr)) return hr;
    // The service form is started by activation through the AppID's
    // "LocalService"; a LocalServer32 entry would start a second process.
    if (!local_server) {
      std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(*cls.clsid) + u"\\LocalServer32";
      RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    }
  }
  std::u16string version = u"CLSID\\" + zyl::platform::FormatGuid(CLSID_Mossgrave) + u"\\Version";
  RegSetKeyValueW(HKEY_CLASSES_ROOT, version.c_str(), nullptr, REG_SZ, u"1.0", 8);
  return zyl::com::RegisterTypeLibrary(kMossgraveTypeLibrary);
}

HRESULT UnregisterMossgraveClasses() {
  HRESULT result = S_OK;
  for (const auto& cls : kRegistrations) {
    HRESULT hr = zyl::com::UnregisterComClass(cls);
    if (FAILED(hr)) result = hr;
  }
  zyl::com::UnregisterTypeLibrary(kMossgraveTypeLibrary);
  zyl::com::UnregisterAppId(kAppId);
  return result;
}

HRESULT RegisterMossgraveClassObjects(CServiceModule* module, std::vector<DWORD>* cookies) {
  struct ClassObject {
    const CLSID* clsid;
    zyl::com::CreatorFunction creator;
  };
  const ClassObject classes[] = {{&CLSID_Mossgrave, &CreateGlobal<CMossgrave>},
                                 {&CLSID_Mossgrave2, &CreateGlobal<CMossgrave2>},
                                 {&CLSID_MossgraveDiag, &CreateGlobal<CMossgraveDiag>},
                                 {&CLSID_MossgraveCompare, &CreateGlobal<CMossgraveCompare>}};
  HRESULT result = S_OK;
  for (const ClassObject& cls : classes) {
    IClassFactory* factory = zyl::com::ClassFactory::New(&module->com_module(), cls.creator, false);
    if (factory == nullptr) return E_OUTOFMEMORY;
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(*cls.clsid, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    factory->Release();
    if (SUCCEEDED(hr))
      cookies->push_back(cookie);
    else
      result = hr;
  }
  return result;
}

void RevokeMossgraveClassObjects(std::vector<DWORD>* cookies) {
  for (DWORD cookie : *cookies) CoRevokeClassObject(cookie);
  cookies->clear();
}

}  // namespace zyl::redundancy::mossgrave
