// The program Corvale: the central communication client, a service and the
// local COM server of the class QvEPhysRPCClient (one object per computer).
// The process frame (command line, registration, service run, instance
// mutex, crash reports, diagnosis object) is the shared CServiceModule; this
// file gives it the client's constants and its COM class.
#include <string>

#include "central/client/client_singleton.h"
#include "central/client/connect_decision.h"
#include "central/common/service_frame.h"
#include "corvale.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/registration.h"

namespace {

// {0B7A7A21-B094-4974-A9B1-F0DB5073732C}
constexpr GUID kAppId{0x0B7A7A21, 0xB094, 0x4974, {0xA9, 0xB1, 0xF0, 0xDB, 0x50, 0x73, 0x73, 0x2C}};

const zyl::com::ClassEntry kClasses[] = {
    {zyl::com::ClassRegistration{&CLSID_QvEPhysRPCClient, u"QvEPhysRPCClient Class",
                                 u"Corvale.QvEPhysRPCClient.1", u"Corvale.QvEPhysRPCClient",
                                 nullptr, &kAppId, &LIBID_CORVALELib, true},
     &CQvEPhysRPCClient::CreateSingleton},
};
const zyl::com::AppIdRegistration kAppIdRegistration{&kAppId, u"Corvale", u"Corvale"};

// The diagnosis viewer's information request: the statistics text.
int InformationCallback(const WCHAR* /*request*/) {
  CDiagnosisBase* diagnosis = FrameDiagnosis();
  if (!diagnosis) return 0;
  if (CQvEPhysRPCClient* singleton = CQvEPhysRPCClient::Get()) {
    std::u16string text;
    singleton->GetStatisticsText(&text);
    singleton->Release();
    diagnosis->WriteW(text.c_str());
  } else {
    diagnosis->WriteW(u"PhysRPCClient not initialized");
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zyl::com::LocalServer server(kClasses, &corvale::kCorvaleLibrary, &kAppIdRegistration);

  ServiceFrameConfig config;
  config.service_name = u"Corvale";
  config.app_id = kAppId;
  config.diagnosis_module = u"Corvale";
  config.info_callback = &InformationCallback;
  config.instance_mutex_service = u"Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX";
  config.instance_mutex_local = u"Local\\ZYL_CORVALE_PROCESS_EXIT_MUTEX";
  config.dump_folder = "Diagnosis";
  config.dump_keep = 3;
  config.register_com = [&server](const std::u16string& program_path) {
    return server.RegisterServer(program_path);
  };
  config.unregister_com = [&server] { return server.UnregisterServer(); };
  config.register_class_objects = [&server] {
    server.module().SetLastUnlockHandler([] {
      if (CServiceModule* frame = CServiceModule::Current()) frame->OnLastUnlock();
    });
    return server.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER);
  };
  config.revoke_class_objects = [&server] {
    server.RevokeClassObjects();
    CQvEPhysRPCClient::DestroySingleton();
  };

  CServiceModule frame(std::move(config));
  return frame.Main(argc, argv);
}
