#include "platform/apartment/activation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/apartment/apartment.h"
#include "platform/apartment/global_interface_table.h"
#include "platform/apartment/object_export.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/memory.h"
#include "platform/com/classes_root.h"
#include "platform/com/object_interfaces.h"
#include "platform/module/library_binding.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/registry_watch.h"

namespace zyl::platform::com {
namespace {

bool KeyExists(const std::u16string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

struct Library {
  HMODULE module = nullptr;
  LPFNGETCLASSOBJECT get_class_object = nullptr;
  LPFNCANUNLOADNOW can_unload_now = nullptr;
};

struct Libraries {
  std::mutex mu;
  std::map<std::u16string, Library> by_path;  // lower-case registry text
};
Libraries& L() {
  static Libraries* l = new Libraries;
  return *l;
}

HRESULT LoadServer(const std::u16string& path, Library* out) {
  std::lock_guard<std::mutex> lock(L().mu);
  auto key = Lower(path);
  auto it = L().by_path.find(key);
  if (it != L().by_path.end()) {
    *out = it->second;
    return S_OK;
  }
  Library lib;
  const LibraryEntryPoint entries[] = {
      RequiredEntry("DllGetClassObject", &lib.get_class_object),
      OptionalEntry("DllCanUnloadNow", &lib.can_unload_now),
  };
  LibraryBinding binding;
  if (FAILED(binding.Bind(std::u16string_view(path), entries, LibraryPlace::kAsNamed)))
    return binding.missing_entry().empty() ? HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) : CO_E_ERRORINDLL;
  // The table of loaded servers keeps the reference until the server may unload.
  lib.module = binding.Detach();
  L().by_path.emplace(key, lib);
  *out = lib;
  return S_OK;
}

struct Registration {
  CLSID clsid{};
  IUnknown* object = nullptr;
  std::shared_ptr<Apartment> home;
  DWORD context = 0;
  DWORD flags = 0;
  bool used = false;
};

struct Registrations {
  std::mutex mu;
  std::map<DWORD, Registration> by_cookie;
  DWORD next = 1;
  LocalServerActivator local;
  LocalClassListener listener;
  // Set by CoSuspendClassObjects: the process is ending, and a request for
  // one of its local classes is refused with CO_E_SERVER_STOPPING (so that
  // its client starts a new server) until CoResumeClassObjects.
  bool stopping = false;
};
Registrations& R() {
  static Registrations* r = new Registrations;
  return *r;
}

// Whether `r` serves requests for `context` now. Under R().mu.
bool Offers(const Registration& r, DWORD context) {
  return (r.context & context) && !(r.flags & REGCLS_SUSPENDED) && !r.used && r.home->alive();
}

// The first registration of `clsid` that serves `context`: its apartment
// and a counted reference to its class object. A single-use registration
// is used up by this.
bool LocalServerStopping() {
  std::lock_guard<std::mutex> lock(R().mu);
  return R().stopping;
}

bool TakeRegistration(REFCLSID clsid, DWORD context, std::shared_ptr<Apartment>* home,
                      IUnknown** object) {
  std::lock_guard<std::mutex> lock(R().mu);
  for (auto& [cookie, r] : R().by_cookie) {
    if (r.clsid != clsid || !Offers(r, context)) continue;
    if ((r.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == REGCLS_SINGLEUSE)
      r.used = true;
    *home = r.home;
    *object = r.object;
    r.object->AddRef();
    return true;
  }
  return false;
}

// Where and how to get the class object of an in-process class.
struct ClassSource {
  std::shared_ptr<Apartment> home;
  IUnknown* registered = nullptr;  // a counted reference, or null
  Library library;
  ~ClassSource() {
    if (registered) registered->Release();
  }
  // In `home`: the class object's interface `iid`.
  HRESULT Get(REFCLSID clsid, REFIID iid, void** out) const {
    if (registered) return registered->QueryInterface(iid, out);
    return library.get_class_object(clsid, iid, out);
  }
};

std::shared_ptr<Apartment> HomeFor(const std::u16string& model,
                                   const std::shared_ptr<Apartment>& current) {
  const std::u16string lower = Lower(model);
  auto is = [&](const char16_t* name) { return lower == Lower(name); };
  if (is(u"Both") || is(u"Neutral")) return current;
  if (is(u"Free")) return current->is_sta() ? EnsureMta() : current;
  if (is(u"Apartment")) return current->is_sta() ? current : HostSta();
  auto main = MainSta();  // single-threaded: the main STA
  return main ? main : HostSta();
}

// Finds the class for an in-process request. REGDB_E_CLASSNOTREG when it
// has no registration and no InprocServer32 entry.
HRESULT FindInproc(REFCLSID clsid, const std::shared_ptr<Apartment>& current, ClassSource* source) {
  if (TakeRegistration(clsid, CLSCTX_INPROC_SERVER, &source->home, &source->registered))
    return S_OK;
  const std::u16string key = u"CLSID\\" + FormatGuid(clsid) + u"\\InprocServer32";
  std::u16string path;
  if (!GetClassesString(key, nullptr, &path) || path.empty()) return REGDB_E_CLASSNOTREG;
  std::u16string model;
  GetClassesString(key, u"ThreadingModel", &model);
  HRESULT hr = LoadServer(path, &source->library);
  if (FAILED(hr)) return hr;
  source->home = HomeFor(model, current);
  return S_OK;
}

// The layer that reaches other processes sits above this one and installs
// the seams when it is loaded. A program that does not link it gets it at
// its first use of a local server, once, and keeps it loaded.
void LoadRemotingLayer() {
  static std::once_flag once;
  std::call_once(once, [] { LoadLibraryW(u"zylplat_remoting"); });
}

// A class whose AppID names a "LocalService" is served by that service of
// the instance.
bool ServedByService(REFCLSID clsid) {
  std::u16string app_id, service;
  return GetClassesString(u"CLSID\\" + FormatGuid(clsid), u"AppID", &app_id) && !app_id.empty() &&
         GetClassesString(u"AppID\\" + app_id, u"LocalService", &service) && !service.empty();
}

// Classes found with a local server or a service, each with the registry
// mark taken before it was looked up: while no write has committed since,
// the entry is still there. (A class without one is looked up each time.)
struct LocalEntries {
  std::mutex mu;
  std::map<CLSID, zyl::platform::RegistryMark, bool (*)(const CLSID&, const CLSID&)> found{
      [](const CLSID& a, const CLSID& b) { return std::memcmp(&a, &b, sizeof a) < 0; }};
};
LocalEntries& LE() {
  static LocalEntries* e = new LocalEntries;
  return *e;
}
constexpr size_t kLocalEntriesKept = 256;

// Whether the class has a LocalServer32 entry or an AppID naming a service.
bool HasLocalEntry(REFCLSID clsid) {
  zyl::platform::RegistryMark mark;
  const bool markable = zyl::platform::CurrentRegistryMark(&mark);
  if (markable) {
    std::lock_guard<std::mutex> lock(LE().mu);
    auto it = LE().found.find(clsid);
    if (it != LE().found.end() && it->second == mark) return true;
  }
  if (!KeyExists(u"CLSID\\" + FormatGuid(clsid) + u"\\LocalServer32") && !ServedByService(clsid))
    return false;
  if (markable) {
    std::lock_guard<std::mutex> lock(LE().mu);
    if (LE().found.size() >= kLocalEntriesKept) LE().found.clear();
    LE().found[clsid] = std::move(mark);
  }
  return true;
}

HRESULT LocalServer(REFCLSID clsid, REFIID iid, void** out, bool class_object) {
  if (!HasLocalEntry(clsid)) return REGDB_E_CLASSNOTREG;
  LoadRemotingLayer();
  LocalServerActivator activator;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    activator = R().local;
  }
  if (!activator) return CO_E_SERVER_EXEC_FAILURE;
  return activator(clsid, iid, out, class_object);
}

// Runs `make` on the calling thread and exports what it made (as `iid`)
// for another apartment or process.
HRESULT MakeAndExport(const std::function<HRESULT(IUnknown**)>& make, REFIID iid,
                      std::shared_ptr<ExportedObject>* exported) {
  IUnknown* made = nullptr;
  HRESULT step = make(&made);
  if (FAILED(step)) return step;
  if (!made) return E_UNEXPECTED;
  step = ExportForTransfer(made, iid, exported);
  made->Release();
  return step;
}

// Runs `make` in `home` and hands its result to the calling apartment.
HRESULT MakeIn(const std::shared_ptr<Apartment>& home, const std::shared_ptr<Apartment>& current,
               REFIID iid, const std::function<HRESULT(IUnknown**)>& make, void** out) {
  if (home == current) return make(reinterpret_cast<IUnknown**>(out));
  std::shared_ptr<ExportedObject> exported;
  HRESULT hr = RunInApartment(home, [&] { return MakeAndExport(make, iid, &exported); });
  if (FAILED(hr)) return hr;
  return ObtainInterface(exported, iid, out);
}

// Runs `make` with the registered class object of the local class `clsid`
// in the class's home apartment and exports what it made.
HRESULT MakeFromLocalClass(REFCLSID clsid, REFIID iid, std::shared_ptr<ExportedObject>* exported,
                           const std::function<HRESULT(IUnknown* class_object, IUnknown** made)>& make) {
  if (!exported) return E_POINTER;
  std::shared_ptr<Apartment> home;
  IUnknown* class_object = nullptr;
  if (LocalServerStopping()) return CO_E_SERVER_STOPPING;
  if (!TakeRegistration(clsid, CLSCTX_LOCAL_SERVER, &home, &class_object))
    return CLASS_E_CLASSNOTAVAILABLE;
  HRESULT hr = RunInApartment(home, [&] {
    HRESULT step = MakeAndExport([&](IUnknown** made) { return make(class_object, made); }, iid, exported);
    // Made while the process began to end: not handed out (it would hold a
    // connection to a process that is going away).
    if (SUCCEEDED(step) && LocalServerStopping()) {
      exported->reset();
      step = CO_E_SERVER_STOPPING;
    }
    return step;
  });
  class_object->Release();
  return hr;
}

}  // namespace
}  // namespace zyl::platform::com

using namespace zyl::platform::com;
using zyl::platform::GetClassesString;

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                         REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (pServerInfo && pServerInfo->pwszName) return CO_E_NOT_SUPPORTED;
  std::shared_ptr<Apartment> current = CurrentApartment();
  if (!current) return CO_E_NOTINITIALIZED;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (dwClsContext & CLSCTX_INPROC_SERVER) {
    ClassSource source;
    hr = FindInproc(rclsid, current, &source);
    if (SUCCEEDED(hr)) {
      return MakeIn(
          source.home, current, riid,
          [&](IUnknown** made) { return source.Get(rclsid, riid, reinterpret_cast<void**>(made)); },
          ppv);
    }
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  if (dwClsContext & CLSCTX_LOCAL_SERVER) return LocalServer(rclsid, riid, ppv, true);
  return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::shared_ptr<Apartment> current = CurrentApartment();
  if (!current) return CO_E_NOTINITIALIZED;
  if (rclsid == CLSID_StdGlobalInterfaceTable) {
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return GlobalInterfaceTable()->QueryInterface(riid, ppv);
  }
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (dwClsContext & CLSCTX_INPROC_SERVER) {
    ClassSource source;
    hr = FindInproc(rclsid, current, &source);
    if (SUCCEEDED(hr)) {
      if (pUnkOuter && source.home != current) return CLASS_E_NOAGGREGATION;
      return MakeIn(
          source.home, current, riid,
          [&](IUnknown** made) -> HRESULT {
            IClassFactory* factory = nullptr;
            HRESULT step =
                source.Get(rclsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
            if (FAILED(step)) return step;
            if (!factory) return E_UNEXPECTED;
            step = factory->CreateInstance(pUnkOuter, riid, reinterpret_cast<void**>(made));
            factory->Release();
            return step;
          },
          ppv);
    }
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  if (dwClsContext & CLSCTX_LOCAL_SERVER) {
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return LocalServer(rclsid, riid, ppv, false);
  }
  return hr;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = CLSID_NULL;
  std::u16string progid = lpszProgID;
  // CurVer chains are followed a few steps; a loop in them ends here.
  for (int step = 0; step < 8 && !progid.empty(); ++step) {
    std::u16string text;
    if (GetClassesString(progid + u"\\CLSID", nullptr, &text)) {
      GUID clsid;
      if (!zyl::platform::ParseGuid(std::u16string_view(text), &clsid)) return CO_E_CLASSSTRING;
      *lpclsid = clsid;
      return S_OK;
    }
    std::u16string next;
    if (!GetClassesString(progid + u"\\CurVer", nullptr, &next) || Lower(next) == Lower(progid))
      break;
    progid = next;
  }
  return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgIDEx(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  return CLSIDFromProgID(lpszProgID, lpclsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  std::u16string text;
  if (!GetClassesString(u"CLSID\\" + zyl::platform::FormatGuid(clsid) + u"\\ProgID", nullptr,
                        &text) ||
      text.empty())
    return REGDB_E_CLASSNOTREG;
  auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!copy) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = 0;
  *lplpszProgID = copy;
  return S_OK;
}

namespace {
// Tells the remoting layer, when it is loaded, that the classes this
// process offers to others may have changed.
void NotifyLocalClasses() {
  zyl::platform::LocalClassListener listener;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    listener = R().listener;
  }
  if (listener) listener();
}
}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister) return E_INVALIDARG;
  *lpdwRegister = 0;
  std::shared_ptr<Apartment> current = CurrentApartment();
  if (!current) return CO_E_NOTINITIALIZED;
  if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return E_INVALIDARG;
  pUnk->AddRef();
  {
    std::lock_guard<std::mutex> lock(R().mu);
    Registration r;
    r.clsid = rclsid;
    r.object = pUnk;
    r.home = current;
    r.context = dwClsContext;
    r.flags = flags;
    DWORD cookie = R().next++;
    R().by_cookie.emplace(cookie, std::move(r));
    *lpdwRegister = cookie;
  }
  if (dwClsContext & CLSCTX_LOCAL_SERVER) {
    LoadRemotingLayer();
    NotifyLocalClasses();
  }
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* object = nullptr;
  DWORD context = 0;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    auto it = R().by_cookie.find(dwRegister);
    if (it == R().by_cookie.end()) return CO_E_OBJNOTREG;
    object = it->second.object;
    context = it->second.context;
    R().by_cookie.erase(it);
  }
  object->Release();
  if (context & CLSCTX_LOCAL_SERVER) NotifyLocalClasses();
  return S_OK;
}

HRESULT CoSuspendClassObjects() {
  std::lock_guard<std::mutex> lock(R().mu);
  R().stopping = true;
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  {
    std::lock_guard<std::mutex> lock(R().mu);
    R().stopping = false;
    for (auto& [cookie, r] : R().by_cookie) r.flags &= ~static_cast<DWORD>(REGCLS_SUSPENDED);
  }
  NotifyLocalClasses();
  return S_OK;
}

bool zyl::platform::LocalClassesStopping() { return LocalServerStopping(); }

void zyl::platform::SetLocalClassListener(LocalClassListener listener) {
  std::lock_guard<std::mutex> lock(R().mu);
  R().listener = std::move(listener);
}

namespace {
struct EndHandler {
  std::mutex mu;  // held while the handler runs
  zyl::platform::LocalServerEndHandler handler;
};
EndHandler& E() {
  static EndHandler* e = new EndHandler;
  return *e;
}
}  // namespace

void zyl::platform::SetLocalServerEndHandler(LocalServerEndHandler handler) {
  std::lock_guard<std::mutex> lock(E().mu);
  E().handler = std::move(handler);
}

bool zyl::platform::EndLocalServer() {
  std::lock_guard<std::mutex> lock(E().mu);
  if (!E().handler) return false;
  E().handler();
  return true;
}

std::vector<CLSID> zyl::platform::LocalClassesOffered() {
  std::vector<CLSID> out;
  std::lock_guard<std::mutex> lock(R().mu);
  for (auto& [cookie, r] : R().by_cookie) {
    if (!Offers(r, CLSCTX_LOCAL_SERVER)) continue;
    if (std::find(out.begin(), out.end(), r.clsid) == out.end()) out.push_back(r.clsid);
  }
  return out;
}

HRESULT zyl::platform::com::CreateFromLocalClass(REFCLSID clsid, REFIID iid,
                                                 std::shared_ptr<ExportedObject>* exported) {
  return MakeFromLocalClass(clsid, iid, exported, [&](IUnknown* class_object, IUnknown** made) {
    IClassFactory* factory = nullptr;
    HRESULT step = class_object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(step)) return step;
    step = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(made));
    factory->Release();
    return step;
  });
}

HRESULT zyl::platform::com::ClassObjectOfLocalClass(REFCLSID clsid, REFIID iid,
                                                    std::shared_ptr<ExportedObject>* exported) {
  return MakeFromLocalClass(clsid, iid, exported, [&](IUnknown* class_object, IUnknown** made) {
    return class_object->QueryInterface(iid, reinterpret_cast<void**>(made));
  });
}

void CoFreeUnusedLibrariesEx(DWORD, DWORD) {
  std::vector<HMODULE> unload;
  {
    std::lock_guard<std::mutex> lock(L().mu);
    for (auto it = L().by_path.begin(); it != L().by_path.end();) {
      if (it->second.can_unload_now && it->second.can_unload_now() == S_OK) {
        unload.push_back(it->second.module);
        it = L().by_path.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HMODULE m : unload) FreeLibrary(m);
}

void CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(0, 0); }

HRESULT zyl::platform::ClsidFromStringOrProgId(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text || text[0] == u'{') return CLSIDFromString(text, clsid);
  return CLSIDFromProgID(text, clsid);
}

void zyl::platform::SetLocalServerActivator(LocalServerActivator activator) {
  std::lock_guard<std::mutex> lock(R().mu);
  R().local = std::move(activator);
}

HRESULT zyl::platform::RegisterServerLibrary(LPCWSTR library, bool unregister) {
  if (!library) return E_INVALIDARG;
  HRESULT (*entry)() = nullptr;
  const LibraryEntryPoint entries[] = {
      RequiredEntry(unregister ? "DllUnregisterServer" : "DllRegisterServer", &entry)};
  LibraryBinding binding;
  if (FAILED(binding.Bind(std::u16string_view(library), entries, LibraryPlace::kAsNamed)))
    return binding.missing_entry().empty() ? HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
                                           : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return entry();
}
