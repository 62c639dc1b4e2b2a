/*
 * Supplies the process frame with the steps that register, start and stop the distribution
 * service. Main fills the frame's configuration with callbacks into this object and hands over
 * control. RegisterClassObjects builds the repository, connects discovery events to it, offers it
 * to the service objects and only then lets COM clients in; RevokeClassObjects shuts clients out,
 * withdraws the repository and waits for the calls that still hold it. BeforeLoop and AfterLoop
 * pair the publication for other computers with the running event. Registration writes a
 * proxy/stub group beside the COM entries.
 */
#include "distribution/service/vessany_module.h"

#include <string>

#include "central/common/service_frame.h"
#include "common/brevant_sec_attributes.h"
#include "distribution/broker/zyl_get_service.h"
#include "distribution/service/dist_diagnosis.h"
#include "distribution/service/dist_entity.h"
#include "distribution/service/scarrow_discovery.h"
#include "distribution/service/zyl_dist_service.h"
#include "platform/apartment/activation.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/comkit/registration.h"
#include "platform/kernel/event.h"
#include "platform/registry/registry_api.h"
#include "zyldistservice.h"
#include "zylsvcpublisher.h"

namespace {

// {7F3E84A6-E2EC-4D4C-8F7D-779F98EA4E74}
constexpr GUID kAppId{0x7F3E84A6, 0xE2EC, 0x4D4C, {0x8F, 0x7D, 0x77, 0x9F, 0x98, 0xEA, 0x4E, 0x74}};

const zyl::com::TypeLibrary kDistServiceLibrary{&LIBID_ZylDistServiceLib, 1, 0, u"zyldistservice.tlb"};

const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<CZylDistService>({&CLSID_ZylDistService, u"ZylDistService Class",
                                              u"Vessany.ZylDistService.1", u"Vessany.ZylDistService", nullptr,
                                              &kAppId, &LIBID_ZylDistServiceLib, true}),
};
const zyl::com::AppIdRegistration kAppIdRegistration{&kAppId, u"Vessany", u"Vessany.EXE"};

// What the generic stub and proxies know of the published class: the
// connector's interface, and the interfaces of the service and its data.
constexpr const char16_t* kProxyStubGroup =
    u"SOFTWARE\\Wow6432Node\\HALVORN\\Shared Components\\ZYL\\ProxyStub\\Vessany.ZylDistService.1";

// The size counts bytes and takes in the terminating null: "IID" has 3 characters, so (3 + 1) * 2
// = 8 bytes are written.
LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Creates the key `entry` with its Path value and below it the key `list` with one interface id,
// or two when iid2 is given. A failed step skips the later ones, yet the opened keys are closed;
// what was already written stays for WriteProxyStubGroup to remove.
LSTATUS WriteLibrary(const char16_t* entry, const char16_t* path, const char16_t* list, const GUID& iid1,
                     const char16_t* name1, const GUID* iid2, const char16_t* name2) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kProxyStubGroup) + u"\\" + entry).c_str(), 0,
                               nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = SetString(key, u"Path", path);
  HKEY sub = nullptr;
  if (rc == ERROR_SUCCESS) rc = RegCreateKeyExW(key, list, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
  if (rc == ERROR_SUCCESS) rc = SetString(sub, name1, zyl::platform::FormatGuid(iid1));
  if (rc == ERROR_SUCCESS && iid2 != nullptr) rc = SetString(sub, name2, zyl::platform::FormatGuid(*iid2));
  if (sub != nullptr) RegCloseKey(sub);
  RegCloseKey(key);
  return rc;
}

// A group that does not exist counts as removed, so a first registration passes through here too.
HRESULT RemoveProxyStubGroup() {
  LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProxyStubGroup);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT WriteProxyStubGroup() {
  HRESULT hr = RemoveProxyStubGroup();
  if (FAILED(hr)) return hr;
  LSTATUS rc = WriteLibrary(u"Typelib ZylISvcPublisherX", u"zylsvcpublisher.tlb", u"Server", IID_IZylSvcPublisher,
                            u"IID", nullptr, nullptr);
  if (rc == ERROR_SUCCESS)
    rc = WriteLibrary(u"Typelib ZylDistServiceLib", u"zyldistservice.tlb", u"SupportedIIDs", IID_IZylDistService,
                      u"IZylDistService", &IID_IZylDistData, u"IZylDistData");
  // Takes away a half-written group; the result of the removal is dropped so that the caller gets
  // the write error in rc.
  if (rc != ERROR_SUCCESS) RemoveProxyStubGroup();
  return HRESULT_FROM_WIN32(rc);
}

CVessanyModule* g_module = nullptr;

HRESULT RemoteService(const std::u16string& host, IZylDistService** service) {
  return ZylGetService(host.c_str(), CVessanyModule::kPublishedName, nullptr, nullptr, IID_IZylDistService,
                       reinterpret_cast<void**>(service), nullptr, nullptr);
}

}  // namespace

HRESULT CZylDistServiceFactory::CreateServiceObject(DWORD, IUnknown** object) {
  return CZylDistService::CreateForRemoteClient(object);
}

CVessanyModule::CVessanyModule()
    : settings_(ReadVessanySettings()), server_(kClasses, &kDistServiceLibrary, &kAppIdRegistration) {
  g_module = this;
  // Waits in the constructor, thus before the command line is looked at: a value of 30000 delays a
  // registration run by 30 seconds as well.
  if (settings_.debug_break != 0) Sleep(settings_.debug_break);
}

CVessanyModule::~CVessanyModule() { g_module = nullptr; }

HRESULT CVessanyModule::RegisterCom(zyl::com::LocalServer& server, const std::u16string& program) {
  HRESULT hr = server.RegisterServer(program);
  if (SUCCEEDED(hr)) hr = WriteProxyStubGroup();
  return hr;
}

HRESULT CVessanyModule::UnregisterCom(zyl::com::LocalServer& server) {
  // The result is not looked at, so the COM entries are unregistered even when this group could
  // not be removed.
  RemoveProxyStubGroup();
  return server.UnregisterServer();
}

int CVessanyModule::InformationCallback(const WCHAR*) {
  CDiagnosisBase* diagnosis = FrameDiagnosis();
  std::shared_ptr<CDistRepository> repository = ServiceRepository();  // not freed while the page is written
  if (diagnosis == nullptr || repository == nullptr) return 0;
  std::u16string text;
  repository->ToXML(&text);
  diagnosis->WriteW(text.c_str());
  return 1;
}

HRESULT CVessanyModule::RegisterClassObjects() {
  // Comes first because MakeRepositorySettings below already traces the project roots it leaves
  // out.
  SetDistDiagnosis(FrameDiagnosis());
  auto discovery = std::make_unique<ScarrowDiscovery>();
  ScarrowDiscovery* events = discovery.get();
  repository_ = std::make_shared<CDistRepository>(MakeRepositorySettings(settings_), &RemoteService,
                                                  std::move(discovery));
  CDistRepository* repository = repository_.get();
  // Captures the plain pointer: a shared_ptr held by the handler would keep use_count() above 1
  // and make RevokeClassObjects wait until its deadline.
  events->SetHandler([repository](LONG event, LONG id, const std::u16string& computer, const std::u16string& data) {
    return repository->OnDiscoveryEvent(event, id, computer, data);
  });
  // Must precede the registration of the class objects, after which a client can arrive at any
  // moment and needs the repository.
  SetServiceRepository(repository_, settings_.remote_edit);
  server_.module().SetLastUnlockHandler([] {
    if (CServiceModule* frame = CServiceModule::Current()) frame->OnLastUnlock();
  });
  return server_.RegisterClassObjects(CLSCTX_LOCAL_SERVER);
}

void CVessanyModule::RevokeClassObjects() {
  // New clients are shut out first and the repository is withdrawn next, so that the wait below is
  // not prolonged by calls that have just begun.
  server_.RevokeClassObjects();
  SetServiceRepository(nullptr, false);
  // Calls that took the repository before it was withdrawn end first: a
  // client may arrive while the last one's release ends the program. A
  // call waits at most kLoadWaitMs for a folder being loaded; one that is
  // still running after that keeps the repository, left unfreed on purpose
  // (it is never freed under a call).
  const ULONGLONG until = GetTickCount64() + CDistRepository::kLoadWaitMs + 10000;
  while (repository_.use_count() > 1 && GetTickCount64() < until) Sleep(10);
  // One reference is repository_ itself; a count of 2 here means that one other holder outlasted
  // the deadline.
  if (repository_.use_count() > 1) {
    DistTrace(kDistTraceError, 1, u"CVessanyModule::RevokeClassObjects - calls still running, repository kept");
    new std::shared_ptr<CDistRepository>(std::move(repository_));
  }
  repository_.reset();
}

bool CVessanyModule::BeforeLoop() {
  const bool service = CServiceModule::Current() != nullptr && CServiceModule::Current()->IsService();
  DistTrace(kDistTraceInfo, 2, u"CVessanyModule::PreMessageLoop - BEGIN Service:%d", service ? 1 : 0);
  if (IsSetupRunning()) {
    DistTrace(kDistTraceInfo, 1, u"CVessanyModule::PreMessageLoop - Setup is running => stop %s",
              service ? u"service" : u"application");
    if (service) CServiceModule::Current()->SetServiceStatus(SERVICE_STOP_PENDING);
    return false;
  }
  // The event follows only a successful publication, so this process does not report itself
  // running before its class is published. factory_ is passed by address and must live as long as
  // the publication.
  HRESULT hr = ZylPublishService(kPublishedName, nullptr, &factory_, &cookie_, nullptr, nullptr);
  if (SUCCEEDED(hr)) {
    zyl::CBrevantSecAttributes attributes;
    // Manual reset and set from the start: it lets waiters through for as long as it exists.
    running_event_ = CreateEventW(attributes, TRUE, TRUE, kRunningEvent);
    if (running_event_ == nullptr) hr = HRESULT_FROM_WIN32(GetLastError());
  }
  DistTrace(kDistTraceInfo, 2, u"CVessanyModule::PreMessageLoop -- END: hr=0x%x", static_cast<unsigned>(hr));
  return SUCCEEDED(hr);
}

void CVessanyModule::AfterLoop() {
  DistTrace(kDistTraceInfo, 2, u"CVessanyModule::PostMessageLoop - BEGIN");
  // The event and the cookie are tested and cleared separately, so this also fits a start that
  // published the class but could not create the event.
  if (running_event_ != nullptr) {
    CloseHandle(running_event_);
    running_event_ = nullptr;
  }
  if (cookie_ != 0) {
    ZylUnPublishService(cookie_);
    cookie_ = 0;
  }
}

int CVessanyModule::Main(int argc, char** argv) {
  ServiceFrameConfig config;
  config.service_name = kServiceName;
  config.app_id = kAppId;
  config.diagnosis_module = u"Vessany";
  config.info_callback = &InformationCallback;
  config.instance_mutex_local = u"Vessany";
  config.dump_folder = settings_.ged_enable != 0 ? "Diagnosis" : "";
  config.dump_keep = 1000;
  config.dump_pid_in_name = false;
  config.start_type = SERVICE_AUTO_START;
  // The callbacks keep `this`; that holds because `frame` is a local of this method and ends
  // before the module does.
  config.register_com = [this](const std::u16string& program) { return RegisterCom(server_, program); };
  config.unregister_com = [this] { return UnregisterCom(server_); };
  config.register_class_objects = [this] { return RegisterClassObjects(); };
  config.revoke_class_objects = [this] { RevokeClassObjects(); };
  config.before_loop = [this] { return BeforeLoop(); };
  config.after_loop = [this] { AfterLoop(); };
  CServiceModule frame(std::move(config));
  int result = frame.Main(argc, argv);
  // `frame` is destroyed on return, so tracing must let go of its diagnosis object before that.
  SetDistDiagnosis(nullptr);
  return result;
}
