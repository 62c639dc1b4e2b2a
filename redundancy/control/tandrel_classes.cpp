#include "redundancy/control/tandrel_classes.h"

#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/comkit/class_factory.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/comkit/registration.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/tandrel_module.h"
#include "tandrel.h"

namespace zyl::redundancy {
namespace {

inline constexpr zyl::com::TypeLibrary kTandrelTypeLibrary{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};

const zyl::com::ClassRegistration kRegistrations[] = {
    {.clsid = &CLSID_TandrelContainer,
     .description = u"TandrelContainer Class",
     .prog_id = u"TandrelContainer",
     .app_id = &kTandrelAppId,
     .type_lib = &LIBID_TANDRELLib,
     .programmable = true},
    {.clsid = &CLSID_RedundancyConnect,
     .description = u"RedundancyConnect Class",
     .prog_id = u"Tandrel.RedundancyConnect.1",
     .version_independent_prog_id = u"Tandrel.RedundancyConnect",
     .app_id = &kTandrelAppId,
     .type_lib = &LIBID_TANDRELLib,
     .programmable = true},
    {.clsid = &CLSID_TandrelParse,
     .description = u"TandrelParse Class",
     .prog_id = u"TandrelParse",
     .app_id = &kTandrelAppId,
     .type_lib = &LIBID_TANDRELLib,
     .programmable = true},
    {.clsid = &CLSID_ASConnectionWatch,
     .description = u"ASConnectionWatch Class",
     .prog_id = u"Tandrel.ASConnectionWatch.1",
     .version_independent_prog_id = u"Tandrel.ASConnectionWatch",
     .app_id = &kTandrelAppId,
     .type_lib = &LIBID_TANDRELLib,
     .programmable = true},
};

const zyl::com::AppIdRegistration kAppId{&kTandrelAppId, u"Tandrel", u"Tandrel.EXE"};

// The object of RedundancyConnect as far as it is built: ITandrelHelper.
class CRedundancyHelper : public zyl::com::ObjectRoot,
                          public zyl::com::DualInterface<ITandrelHelper, kTandrelTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrelHelper>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrelHelper>>;

  STDMETHODIMP GetCurrentStates(ULONG* my_state, ULONG* partner_state) override {
    if (my_state == nullptr || partner_state == nullptr) return E_POINTER;
    CServiceModule* module = CServiceModule::Current();
    if (module == nullptr) return E_UNEXPECTED;
    module->CurrentStates(my_state, partner_state);
    return S_OK;
  }
};

// Makes an object once redundancy runs: the object's own lock on the
// module has started it (or the start failed within its bound).
HRESULT CreateRedundancyConnect(zyl::com::Module* module, IUnknown* outer, REFIID riid,
                                void** ppv) {
  HRESULT hr = zyl::com::CreateInstance<CRedundancyHelper>(module, outer, riid, ppv);
  if (FAILED(hr)) return hr;
  CServiceModule* owner = CServiceModule::Current();
  if (owner == nullptr || !owner->RunningEventSet()) {
    static_cast<IUnknown*>(*ppv)->Release();
    *ppv = nullptr;
    return CO_E_SERVER_EXEC_FAILURE;
  }
  return S_OK;
}

}  // namespace

HRESULT RegisterTandrelAppId() { return zyl::com::RegisterAppId(kAppId); }
HRESULT UnregisterTandrelAppId() { return zyl::com::UnregisterAppId(kAppId); }

HRESULT RegisterTandrelClasses(const std::u16string& program) {
  for (const auto& cls : kRegistrations) {
    HRESULT hr = zyl::com::RegisterComClass(cls, zyl::com::ServerKind::kLocal, program);
    if (FAILED(hr)) return hr;
    // The program serves only as the service of its AppID: without a
    // LocalServer32 entry activation starts the service, never a second
    // process that could not serve.
    std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(*cls.clsid) + u"\\LocalServer32";
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  }
  return zyl::com::RegisterTypeLibrary(kTandrelTypeLibrary);
}

HRESULT UnregisterTandrelClasses() {
  HRESULT result = S_OK;
  for (const auto& cls : kRegistrations) {
    HRESULT hr = zyl::com::UnregisterComClass(cls);
    if (FAILED(hr)) result = hr;
  }
  HRESULT hr = zyl::com::UnregisterTypeLibrary(kTandrelTypeLibrary);
  return FAILED(hr) ? hr : result;
}

HRESULT RegisterTandrelClassObjects(CServiceModule* module, std::vector<DWORD>* cookies) {
  IClassFactory* factory =
      zyl::com::ClassFactory::New(&module->com_module(), &CreateRedundancyConnect, false);
  if (factory == nullptr) return E_OUTOFMEMORY;
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(CLSID_RedundancyConnect, factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
  factory->Release();
  if (SUCCEEDED(hr)) cookies->push_back(cookie);
  return hr;
}

void RevokeTandrelClassObjects(std::vector<DWORD>* cookies) {
  for (DWORD cookie : *cookies) CoRevokeClassObject(cookie);
  cookies->clear();
}

}  // namespace zyl::redundancy
