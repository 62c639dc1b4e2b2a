// The Ferrox in-process COM server: its class table, the four exports, and
// the unload hook that waits for the module's notification threads so that
// none of them runs on in unloaded code.
//
// The class table is filled by the generic proxy and stub classes; this
// module part carries the shared core (ferrox_core).
#include <span>

#include "platform/comkit/inproc_server.h"
#include "proxystub/generic_notify.h"

namespace {

zyl::com::InprocServer g_server{std::span<const zyl::com::ClassEntry>()};

// Bounded: a sink that never returns must not hold the unload for ever.
constexpr DWORD kUnloadWait = 10000;

struct UnloadWait {
  ~UnloadWait() { zyl::ferrox::WaitForNotificationThreads(kUnloadWait); }
} g_unload_wait;

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return g_server.GetClassObject(rclsid, riid, ppv);
}

// Not while a notification thread still ends.
extern "C" HRESULT DllCanUnloadNow() {
  if (!zyl::ferrox::WaitForNotificationThreads(0)) return S_FALSE;
  return g_server.CanUnloadNow();
}

extern "C" HRESULT DllRegisterServer() { return g_server.RegisterServer(); }
extern "C" HRESULT DllUnregisterServer() { return g_server.UnregisterServer(); }
