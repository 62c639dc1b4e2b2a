/*
 * Fills one frame configuration with callbacks and hands it to the service frame, which then runs
 * the central-communication server. The callbacks work on two objects on the stack of HarbekMain,
 * the COM local server and the event log. The start decision is read from the registry, and the
 * status page is fetched from the singleton at the moment the diagnosis side asks for it. At
 * shutdown the class objects go first, then the singleton, and last comes a bounded wait for calls
 * still on their way.
 */
#include "central/server/harbek_program.h"

#include <chrono>
#include <string>

#include "central/common/service_frame.h"
#include "central/server/harbek_event_log.h"
#include "central/server/phys_rpc_server.h"
#include "harbek.h"
#include "platform/base/errors.h"
#include "platform/apartment/activation.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/registration.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/event_log.h"

namespace {

// This table goes to the local server together with a creation function for its class. The sink
// classes below carry registration data alone, so no object of them can be made through this
// server.
const zyl::com::ClassEntry kClasses[] = {
    {{.clsid = &CLSID_QvEPhysRPCServer,
      .description = u"QvEPhysRPCServer Class",
      .prog_id = u"Harbek.QvEPhysRPCServer.1",
      .version_independent_prog_id = u"Harbek.QvEPhysRPCServer",
      .app_id = &kHarbekAppId,
      .type_lib = &LIBID_HARBEKLib,
      .programmable = true},
     &CQvEPhysRPCServer::CreateInstance},
};

// The application's sink classes: registered to document them, never made.
const zyl::com::ClassRegistration kSinkClasses[] = {
    {.clsid = &CLSID_HarbekNotify,
     .description = u"HarbekNotify Class",
     .prog_id = u"Harbek.HarbekNotify.1",
     .version_independent_prog_id = u"Harbek.HarbekNotify",
     .app_id = &kHarbekAppId,
     .type_lib = &LIBID_HARBEKLib},
    {.clsid = &CLSID_HarbekDataNotify,
     .description = u"HarbekDataNotify Class",
     .prog_id = u"Harbek.HarbekDataNotify.1",
     .version_independent_prog_id = u"Harbek.HarbekDataNotify",
     .app_id = &kHarbekAppId,
     .type_lib = &LIBID_HARBEKLib},
};

const zyl::com::AppIdRegistration kAppIdRegistration{&kHarbekAppId, u"Harbek", u"Harbek"};

}  // namespace

bool HarbekStartCondition() {
  DWORD values = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHarbekServicesKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // Counts the values directly in the key, not its subkeys. A key that is missing or cannot be
    // queried leaves 0, and the start is then refused.
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      values = 0;
    RegCloseKey(key);
  }
  DWORD setup = 0;
  DWORD type = 0;
  DWORD bytes = sizeof setup;
  // The read accepts every type, so the type is tested afterwards. A DWORD 1 refuses the start
  // even when the key above holds values; a missing entry, a DWORD 2 or a text "1" counts as no
  // setup running.
  bool setup_running =
      RegGetValueW(HKEY_LOCAL_MACHINE, kHarbekSharedToolsKey, u"SetupRunning", RRF_RT_ANY, &type,
                   &setup, &bytes) == ERROR_SUCCESS &&
      type == REG_DWORD && setup == 1;
  return values > 0 && !setup_running;
}

int HarbekInfoCallback(const WCHAR*) {
  CDiagnosisBase* diagnosis = FrameDiagnosis();
  if (diagnosis == nullptr) return 0;
  CQvEPhysRPCServer* server = CQvEPhysRPCServer::Instance();
  std::u16string text =
      server != nullptr ? server->StatusText() : u"PhysRPCServer not initialized no server registered";
  diagnosis->WriteW(text.c_str());
  return 0;
}

int HarbekMain(int argc, char** argv) {
  // The callbacks below capture these two objects by reference. They are declared before the frame
  // and so are destroyed after it.
  HarbekEventLog event_log(u"Harbek");
  zyl::com::LocalServer server(kClasses, &kHarbekTypeLibrary, &kAppIdRegistration);

  ServiceFrameConfig config;
  config.service_name = u"Harbek";
  config.app_id = kHarbekAppId;
  config.diagnosis_module = u"Harbek";
  config.info_callback = &HarbekInfoCallback;
  config.instance_mutex_service = kHarbekInstanceMutexService;
  config.instance_mutex_local = kHarbekInstanceMutexLocal;
  config.dump_folder = "Diagnosis";
  config.dump_base_name = "dump";
  config.dump_pid_in_name = true;
  config.dump_keep = 3;
  config.start_type = SERVICE_AUTO_START;
  config.dependencies = {u"RPCSS"};
  config.register_com = [&server](const std::u16string& program) {
    HRESULT hr = server.RegisterServer(program);
    for (const auto& cls : kSinkClasses) {
      if (SUCCEEDED(hr)) hr = zyl::com::RegisterComClass(cls, zyl::com::ServerKind::kLocal, program);
    }
    return hr;
  };
  config.unregister_com = [&server] {
    // The results for the sink classes are dropped; the caller sees the result of the server's own
    // unregistration.
    for (const auto& cls : kSinkClasses) zyl::com::UnregisterComClass(cls);
    return server.UnregisterServer();
  };
  config.register_class_objects = [&server] {
    zyl::platform::EnableRemoting();
    // Set before the class objects are registered, so that no client can come and go before the
    // handler is in place.
    server.module().SetLastUnlockHandler([] {
      if (CServiceModule* frame = CServiceModule::Current()) frame->OnLastUnlock();
    });
    // Local activation only: no class object for other computers.
    return server.RegisterClassObjects(CLSCTX_LOCAL_SERVER);
  };
  config.before_loop = [&event_log] {
    // Written before the condition is tested, so the log holds this entry even when the condition
    // turns out false.
    event_log.Information(u"Service started");
    return HarbekStartCondition();
  };
  config.revoke_class_objects = [&server] {
    // Revoked first, so that no new activation reaches the class while the singleton is being
    // released.
    server.RevokeClassObjects();
    CQvEPhysRPCServer::ReleaseSingleton();
    // Answers of calls still on their way leave before the program ends.
    zyl::platform::WaitForIncomingCalls(std::chrono::seconds(5));
  };
  config.log_event = [&event_log](WORD type, const std::u16string& text) {
    event_log.Write(type, text);
  };
  CServiceModule frame(std::move(config));
  return frame.Main(argc, argv);
}
