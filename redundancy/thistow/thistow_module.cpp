// The library's entry points: the class table of QvRedundancyMuxClient, the
// four exports and the process attach that registers the notification
// window class.
#include "redundancy/thistow/thistow_module.h"

#include "platform/comkit/inproc_server.h"
#include "platform/module/module.h"
#include "redundancy/thistow/notify_window.h"
#include "redundancy/thistow/redundancy_mux_client.h"

namespace {

using zyl::redundancy::CRedundancyMuxClient;

const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<CRedundancyMuxClient>(
        {.clsid = &CLSID_QvRedundancyMuxClient,
         .description = u"QvRedundancyMuxClient Class",
         .prog_id = u"Ostlin.QvRedundancyMuxClient.1",
         .version_independent_prog_id = u"Ostlin.QvRedundancyMuxClient",
         .threading_model = u"Both",
         .programmable = true}),
};

zyl::com::InprocServer g_server(kClasses, &zyl::redundancy::kThistowLibrary);

}  // namespace

zyl::com::Module* zyl::redundancy::ThistowModule() { return &g_server.module(); }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid,
                                                                            REFIID riid,
                                                                            LPVOID* ppv) {
  return g_server.GetClassObject(rclsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_server.CanUnloadNow();
}

// The class and the type library.
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return g_server.RegisterServer();
}

// The class only: the type library stays registered for other users of its
// interfaces. Nothing to report when the class was not registered.
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  for (const zyl::com::ClassEntry& entry : kClasses)
    zyl::com::UnregisterComClass(entry.registration);
  return S_OK;
}

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason,
                                                               LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    zyl::redundancy::RegisterNotifyWindowClass();
    DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(instance));
  } else if (reason == DLL_PROCESS_DETACH) {
    zyl::redundancy::UnregisterNotifyWindowClass();
  }
  return TRUE;
}
