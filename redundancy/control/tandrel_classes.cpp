/*
 * Writes and removes the registry entries of four COM classes, their AppID and their type library,
 * and offers the class objects through which clients get objects from the running server. One
 * table drives registration and unregistration, so both cover the same classes.
 * RegisterTandrelClassObjects pairs each class with a creation function; on activation that
 * function hands the request on together with the current service module or, for the watch, the
 * COM module it was given. Class objects start suspended, and the caller keeps their cookies for
 * RevokeTandrelClassObjects. The watch is wrapped so that its calls pass an access check before
 * the base class runs.
 */
#include "redundancy/control/tandrel_classes.h"

#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/comkit/class_factory.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/comkit/registration.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/app_connect.h"
#include "redundancy/control/as_connection_watch.h"
#include "redundancy/control/tandrel_access.h"
#include "redundancy/control/tandrel_container.h"
#include "redundancy/control/tandrel_module.h"
#include "tandrel.h"

namespace zyl::redundancy {
namespace {

inline constexpr zyl::com::TypeLibrary kTandrelTypeLibrary{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};

// The class objects come from a separate list in RegisterTandrelClassObjects, so a new class needs
// an entry in both. TandrelContainer and TandrelParse have a single ProgID; the other two have a
// versioned one ending in ".1" and one without a version.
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

// The class objects' creation functions: objects are made once redundancy
// runs (the object's own lock on the module has started it, or the start
// failed within its bound).
HRESULT CreateConnect(zyl::com::Module*, IUnknown* outer, REFIID riid, void** ppv) {
  // Looked up at each call because Current() can be null; the client then gets
  // CO_E_SERVER_EXEC_FAILURE. The container and the parser follow the same pattern.
  CServiceModule* owner = CServiceModule::Current();
  return owner == nullptr ? CO_E_SERVER_EXEC_FAILURE : CreateRedundancyConnectObject(owner, outer, riid, ppv);
}
HRESULT CreateContainer(zyl::com::Module*, IUnknown* outer, REFIID riid, void** ppv) {
  CServiceModule* owner = CServiceModule::Current();
  return owner == nullptr ? CO_E_SERVER_EXEC_FAILURE : CreateTandrelContainerObject(owner, outer, riid, ppv);
}
HRESULT CreateParse(zyl::com::Module*, IUnknown* outer, REFIID riid, void** ppv) {
  CServiceModule* owner = CServiceModule::Current();
  return owner == nullptr ? CO_E_SERVER_EXEC_FAILURE : CreateTandrelParseObject(owner, outer, riid, ppv);
}

// The watch as other processes reach it: providers are applications of the
// product, with the right of the application connection; a refused call is
// traced with the caller.
class CCheckedASConnectionWatch : public CASConnectionWatch {
 public:
  // The base method runs after Allowed has agreed, so a refused call changes neither the watch nor
  // the output parameters. A method added to the interface needs the same kind of override here,
  // or it runs unchecked.
  STDMETHODIMP RegisterProvider(BSTR name, LONG* cookie) override {
    return Allowed("RegisterProvider") ? CASConnectionWatch::RegisterProvider(name, cookie)
                                       : E_ACCESSDENIED;
  }
  STDMETHODIMP UnregisterProvider(LONG cookie) override {
    return Allowed("UnregisterProvider") ? CASConnectionWatch::UnregisterProvider(cookie)
                                         : E_ACCESSDENIED;
  }
  STDMETHODIMP Add(LONG cookie, VARIANT names, VARIANT* errors) override {
    return Allowed("Add") ? CASConnectionWatch::Add(cookie, names, errors) : E_ACCESSDENIED;
  }
  STDMETHODIMP Remove(LONG cookie, VARIANT names, VARIANT* errors) override {
    return Allowed("Remove") ? CASConnectionWatch::Remove(cookie, names, errors) : E_ACCESSDENIED;
  }
  STDMETHODIMP Update(LONG cookie, VARIANT names, VARIANT states, VARIANT* errors) override {
    return Allowed("Update") ? CASConnectionWatch::Update(cookie, names, states, errors)
                             : E_ACCESSDENIED;
  }

 private:
  static bool Allowed(const char* method) {
    // Asked at every call and not once per object, so a change of the configured groups also
    // reaches a client that already holds a watch.
    const CallerCheck caller = CheckCaller(CallerRight::kConnect);
    if (!caller.allowed)
      ModuleTraceF(0xFFFFFFFF, "ASConnectionWatch::%s - E_ACCESSDENIED: caller uid:%u pid:%d",
                   method, static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid));
    return caller.allowed;
  }
};

// Providers of other programs report their AS connections; each watch
// holds the module like the other classes.
HRESULT CreateWatch(zyl::com::Module* module, IUnknown* outer, REFIID riid, void** ppv) {
  return zyl::com::CreateInstance<CCheckedASConnectionWatch>(module, outer, riid, ppv);
}

}  // namespace

HRESULT RegisterTandrelAppId() { return zyl::com::RegisterAppId(kAppId); }
HRESULT UnregisterTandrelAppId() { return zyl::com::UnregisterAppId(kAppId); }

HRESULT RegisterTandrelClasses(const std::u16string& program) {
  for (const auto& cls : kRegistrations) {
    HRESULT hr = zyl::com::RegisterComClass(cls, zyl::com::ServerKind::kLocal, program);
    // Stops at the first failure and keeps what is done: if the third class fails, the first two
    // stay registered and the type library is not registered.
    if (FAILED(hr)) return hr;
    // The program serves only as the service of its AppID: without a
    // LocalServer32 entry activation starts the service, never a second
    // process that could not serve.
    std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(*cls.clsid) + u"\\LocalServer32";
    // Has to come after RegisterComClass, so that an entry present by then is removed. The result
    // is ignored: a key that is already absent does not fail the registration.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  }
  return zyl::com::RegisterTypeLibrary(kTandrelTypeLibrary);
}

HRESULT UnregisterTandrelClasses() {
  HRESULT result = S_OK;
  for (const auto& cls : kRegistrations) {
    HRESULT hr = zyl::com::UnregisterComClass(cls);
    // A failure is noted and the loop goes on, so one class that cannot be removed does not keep
    // the others registered. The last failing class sets the result, and a failure of the type
    // library takes precedence over it.
    if (FAILED(hr)) result = hr;
  }
  HRESULT hr = zyl::com::UnregisterTypeLibrary(kTandrelTypeLibrary);
  return FAILED(hr) ? hr : result;
}

HRESULT RegisterTandrelClassObjects(CServiceModule* module, std::vector<DWORD>* cookies) {
  struct ClassObject {
    const CLSID* clsid;
    zyl::com::CreatorFunction creator;
  };
  const ClassObject classes[] = {{&CLSID_RedundancyConnect, &CreateConnect},
                                 {&CLSID_TandrelContainer, &CreateContainer},
                                 {&CLSID_TandrelParse, &CreateParse},
                                 {&CLSID_ASConnectionWatch, &CreateWatch}};
  HRESULT result = S_OK;
  for (const ClassObject& cls : classes) {
    IClassFactory* factory = zyl::com::ClassFactory::New(&module->com_module(), cls.creator, false);
    // Ends the loop at once, while a failed registration below still lets the remaining classes be
    // tried. In both cases the cookies gathered so far stay in the list, so the caller has to
    // revoke them after a failure too.
    if (factory == nullptr) return E_OUTOFMEMORY;
    DWORD cookie = 0;
    // Suspended class objects get no activation until they are resumed, so no client arrives while
    // other classes are still missing. REGCLS_MULTIPLEUSE lets one class object serve many
    // activations.
    HRESULT hr = CoRegisterClassObject(*cls.clsid, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    // COM holds its own reference after a successful registration; after a failed one this release
    // frees the factory.
    factory->Release();
    if (SUCCEEDED(hr)) {
      cookies->push_back(cookie);
    } else {
      result = hr;
    }
  }
  return result;
}

void RevokeTandrelClassObjects(std::vector<DWORD>* cookies) {
  for (DWORD cookie : *cookies) CoRevokeClassObject(cookie);
  // An emptied list makes a second call do nothing, so no cookie is revoked twice.
  cookies->clear();
}

}  // namespace zyl::redundancy
