// The Ferrox in-process COM server: its class table, the four exports, the
// interface group "Common" that its registration writes, and the unload
// hook that waits for the module's notification threads so that none of
// them runs on in unloaded code.
//
// The module part carries the shared core (ferrox_core) and the classes.
#include <span>
#include <string>

#include "platform/comkit/class_factory.h"
#include "platform/comkit/inproc_server.h"
#include "platform/registry/registry_api.h"
#include "proxystub/core/registry_key_holder.h"
#include "proxystub/core/ferrox_diagnosis.h"
#include "proxystub/core/generic_notify.h"
#include "proxystub/proxy/generic_proxy.h"
#include "proxystub/stub/generic_stub.h"
#include "proxystub/core/generic_thread_pool.h"

using zyl::ferrox::RegistryKeyHolder;

namespace {

using zyl::com::ClassEntry;
using zyl::com::ClassEntryFor;
using zyl::ferrox::CGenericStub;

// {7AA94FEE-BCD7-4C2D-905C-4F48642F0A27}
constexpr GUID kStubTypeLib{0x7AA94FEE, 0xBCD7, 0x4C2D, {0x90, 0x5C, 0x4F, 0x48, 0x64, 0x2F, 0x0A, 0x27}};

const ClassEntry kClasses[] = {
    ClassEntry{{&CLSID_GenericProxy, u"CGenericProxy Class", u"GenericProxy.CGenericProxy.1",
                u"GenericProxy.CGenericProxy", u"Both", nullptr, &LIBID_GenericProxyLib, true},
               &zyl::ferrox::CGenericProxy::Create},
    ClassEntryFor<CGenericStub>({&zyl::ferrox::CLSID_CGenericStub, u"CGenericStub Class",
                                 u"GenericStub.CGenericStub.1", u"GenericStub.CGenericStub", u"Both", nullptr,
                                 &kStubTypeLib, true}),
};

// The module's type library describes the generic proxy's class and
// interfaces.
zyl::com::InprocServer g_server{std::span<const ClassEntry>(kClasses), &zyl::ferrox::kGenericProxyLibrary};

// The interface group "Common" of the type-library registry: the service
// publisher's and the context interfaces, which every stub and proxy
// carries.
constexpr const char16_t* kProxyStubKey = u"SOFTWARE\\HALVORN\\Shared Components\\ZYL\\ProxyStub";

struct CommonLibrary {
  const char16_t* key;
  const char16_t* libid;
  struct Iid {
    const char16_t* name;
    const char16_t* iid;
  } supported[2];
};

const CommonLibrary kCommon[] = {
    {u"Typelib ZylISvcPublisherX",
     u"{1BC1A8D5-72D2-4D4E-8752-E6915DEF0E85}",
     {{u"IZylSvcPublisher", u"{A8BAE153-6A76-44E0-ACB5-55F8B0001F2A}"}, {nullptr, nullptr}}},
    {u"Typelib IZylContext",
     u"{44210623-B038-4D2C-A44E-C4D764166948}",
     {{u"IZylContext", u"{85B57144-A957-4A88-BCBD-0DD03628456B}"},
      {u"IZylSecurityContext", u"{FB19B172-3BD2-4F7D-A273-0737547C01E7}"}}},
};

LSTATUS SetString(HKEY key, const char16_t* name, const char16_t* value) {
  const DWORD bytes = static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * sizeof(char16_t));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
}

HRESULT RemoveCommonGroup() {
  RegistryKeyHolder parent;
  LSTATUS rc = parent.Open(HKEY_LOCAL_MACHINE, kProxyStubKey, KEY_ALL_ACCESS);
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  rc = RegDeleteTreeW(parent.get(), u"Common");
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT WriteCommonGroup() {
  HRESULT hr = RemoveCommonGroup();
  if (FAILED(hr)) return hr;
  const std::u16string group = std::u16string(kProxyStubKey) + u"\\Common\\";
  for (const CommonLibrary& lib : kCommon) {
    RegistryKeyHolder entry;
    LSTATUS rc = entry.Create(HKEY_LOCAL_MACHINE, group + lib.key);
    if (rc == ERROR_SUCCESS) rc = SetString(entry.get(), u"LCID", u"0");
    if (rc == ERROR_SUCCESS) rc = SetString(entry.get(), u"LibID", lib.libid);
    if (rc == ERROR_SUCCESS) rc = SetString(entry.get(), u"verMajor", u"1");
    if (rc == ERROR_SUCCESS) rc = SetString(entry.get(), u"verMinor", u"0");
    RegistryKeyHolder supported;
    if (rc == ERROR_SUCCESS) rc = supported.Create(entry.get(), u"SupportedIIDs");
    for (const auto& iid : lib.supported)
      if (rc == ERROR_SUCCESS && iid.name) rc = SetString(supported.get(), iid.name, iid.iid);
    if (rc != ERROR_SUCCESS) {
      RemoveCommonGroup();
      return HRESULT_FROM_WIN32(rc);
    }
  }
  return S_OK;
}

// Bounded: a sink that never returns must not hold the unload for ever.
constexpr DWORD kUnloadWait = 10000;

struct UnloadWait {
  ~UnloadWait() {
    zyl::ferrox::WaitForNotificationThreads(kUnloadWait);
    zyl::ferrox::WaitForPoolReapers(kUnloadWait);
  }
} g_unload_wait;

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return g_server.GetClassObject(rclsid, riid, ppv);
}

// Not while a notification thread or a pool still ends.
extern "C" HRESULT DllCanUnloadNow() {
  if (!zyl::ferrox::WaitForNotificationThreads(0) || !zyl::ferrox::WaitForPoolReapers(0)) return S_FALSE;
  return g_server.CanUnloadNow();
}

extern "C" HRESULT DllRegisterServer() {
  HRESULT hr = g_server.RegisterServer();
  if (FAILED(hr)) return hr;
  hr = WriteCommonGroup();
  if (FAILED(hr)) g_server.UnregisterServer();
  return hr;
}

extern "C" HRESULT DllUnregisterServer() {
  HRESULT hr = g_server.UnregisterServer();
  HRESULT common = RemoveCommonGroup();
  return FAILED(hr) ? hr : common;
}
