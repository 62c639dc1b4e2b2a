#include "redundancy/control/tandrel_module.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/base/elsmere_link.h"
#include "common/brevant_sec_attributes.h"
#include "diagnosis/crash_dump/crash_dump.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/base/win_time.h"
#include "platform/kernel/thread_id.h"
#include "platform/base/utf.h"
#include "platform/kernel/account_lookup.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_program.h"
#include "redundancy/control/app_connect.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/rpc_handler.h"
#include "redundancy/control/runtime_services.h"
#include "redundancy/control/serial_port.h"
#include "redundancy/control/tandrel_classes.h"
#include "redundancy/control/tandrel_diagnosis.h"
#include "redundancy/control/telegram/partner_info.h"

namespace zyl::redundancy {
namespace {

CServiceModule* g_module = nullptr;
// Held shared while a trace of another thread uses the module, so that the
// module's end waits for such a trace instead of ending under it.
std::shared_mutex g_module_traces;
zyl::diagnosis::ElsmereLink g_diagnosis_link;
std::vector<DWORD> g_class_cookies;

constexpr const char16_t* kRunningEventName = u"Global\\Tandrel:Running";
constexpr const char16_t* kMasterEventName = u"Global\\Tandrel:RM_MASTER";

const char* const kThreadNames[] = {"_tWinMain",
                                    "CServiceModule::ReadDCF",
                                    "CRPCHandler::RPCThread",
                                    "CRPCHandler::RPC_Client_Handler",
                                    "CRPCHandler::RPC_Client_Callback_Proc",
                                    "CRPCHandler::RPC_Server_Handler",
                                    "CRPCHandler::RPC_Server_Callback_Proc",
                                    "CProxyITandrel::OstlinFireThread",
                                    "CFire::NotifyThread",
                                    "CRedundancyConnect::DisconnectThread",
                                    "CRedundancyDriver::NegotiateThread",
                                    "CRedundancyDriver::TransitionThread",
                                    "CRedundancyDriver::UpdatePartnerThread",
                                    "CServiceModule::CheckASThread"};

int InfoCallback(const WCHAR*) {
  if (CDiagnosisBase* library = g_diagnosis_link.object())
    library->WriteW(
        u"<html><head><titel>Diagnosis Client</title></head><body><H1>No Info</H1></body></html>");
  return 0;
}

void ServiceMainEntry(DWORD argc, LPWSTR* argv) {
  if (g_module != nullptr) g_module->ServiceMain(argc, argv);
}

DWORD HandlerEntry(DWORD control, DWORD, LPVOID, LPVOID context) {
  return static_cast<CServiceModule*>(context)->Handler(control);
}

void CloseIf(HANDLE* handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

HRESULT FromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

HRESULT SetAppIdString(HKEY key, const char16_t* name, const std::u16string& value) {
  return FromStatus(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))));
}

// The process runs under the local system account ("S-1-5-18").
bool RunsAsLocalSystem() {
  WCHAR user[256];
  DWORD size = 256;
  if (!GetUserNameW(user, &size)) return false;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  WCHAR domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, user, sid, &sid_size, domain, &domain_size, &use)) return false;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  bool system = std::u16string(text) == u"S-1-5-18";
  LocalFree(text);
  return system;
}

struct ScHandle {
  SC_HANDLE handle = nullptr;
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
};

bool ServiceExists(const std::u16string& name) {
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.handle == nullptr) return false;
  ScHandle service{OpenServiceW(manager.handle, name.c_str(), SERVICE_QUERY_STATUS)};
  return service.handle != nullptr;
}

}  // namespace

CServiceModule::CServiceModule() {
  g_module = this;
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  master_event_ = CreateEventW(nullptr, TRUE, FALSE, kMasterEventName);
  zyl::CBrevantSecAttributes attributes;
  LPSECURITY_ATTRIBUTES sa = attributes.GetHResult() < 0 ? nullptr : static_cast<LPSECURITY_ATTRIBUTES>(attributes);
  diag_ready_ = CreateEventW(sa, FALSE, FALSE, u"Global\\Tandrel:DiagReadyForUpdate");
  diag_sync_ = CreateMutexW(sa, FALSE, u"Global\\Tandrel:DiagSync");
  diag_update_ = CreateEventW(sa, FALSE, FALSE, u"Global\\Tandrel:DiagUpdateAvailable");
  exit_mainloop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stop_broadcast_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  network_down_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  delay_trigger_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  delay_exit_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  com_module_.SetLockObserver([this](bool locked, ULONG count) { OnLock(locked, count); });
}

CServiceModule::~CServiceModule() {
  {
    // From here on traces of other threads find no module; one under way
    // ends first.
    std::unique_lock<std::shared_mutex> hold(g_module_traces);
    if (g_module == this) g_module = nullptr;
  }
  com_module_.SetLockObserver(nullptr);
  if (running_event_ != nullptr) ResetEvent(running_event_);
  for (HANDLE* h : {&running_event_, &master_event_, &diag_ready_, &diag_sync_, &diag_update_,
                    &exit_mainloop_, &stop_broadcast_, &network_down_, &delay_trigger_,
                    &delay_exit_, &stop_health_check_, &health_check_})
    CloseIf(h);
}

CServiceModule* CServiceModule::Current() { return g_module; }

void ModuleTraceF(DWORD level, const char* format, ...) {
  std::shared_lock<std::shared_mutex> hold(g_module_traces);
  CServiceModule* module = g_module;
  if (module == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  module->Trace(level, line);
}

void CServiceModule::TraceF(DWORD level, const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Trace(level, line);
}

void CServiceModule::Trace(DWORD level, const std::string& line) {
  if (CDiagnosis* diag = diag_.get()) diag->Trace(level, zyl::platform::Utf8ToUtf16Lossy(line));
}

void CServiceModule::Trace(const std::string& line) { Trace(1, line); }

void CServiceModule::ErrorTrace(const std::string& line) { Trace(0xFFFFFFFF, line); }

void CServiceModule::LogEvent(const char16_t* text) {
  HANDLE source = RegisterEventSourceW(nullptr, service_name_.c_str());
  if (source == nullptr) return;
  std::u16string line(text);
  if (line.size() > 256) line.resize(256);
  LPCWSTR strings[] = {line.c_str()};
  ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 1, 257, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

void CServiceModule::LogEvent(LogType type, const std::u16string& text) {
  const DWORD code = type == LogType::kError ? 257 : type == LogType::kWarning ? 273 : 513;
  if (CDiagnosis* diag = diag_.get()) diag->EventEntry(code, text);
}

void CServiceModule::ExceptionHandler(int thread, DWORD parameter, bool with_parameter) {
  if (thread < 0 || thread >= static_cast<int>(std::size(kThreadNames))) return;
  if (with_parameter) {
    TraceF(0xFFFFFFFF, "RC_Mod::ExceptionHandler - !!! EXCEPTIONAL exit in %s - dwParam %X",
           kThreadNames[thread], static_cast<unsigned>(parameter));
  } else {
    TraceF(0xFFFFFFFF, "RC_Mod::ExceptionHandler - !!! EXCEPTIONAL exit in %s", kThreadNames[thread]);
  }
}

// ---- program entry and registration ----

int CServiceModule::Main(int argc, char** argv) {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 2] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &size)) computer_name_.assign(name, std::min<DWORD>(size, 16));

  zyl::platform::ParsedServiceSwitch parsed =
      zyl::platform::ParseServiceSwitch(argc, argv, {"UpgradeOn", "UpgradeOff"}, false);
  switch (parsed.which) {
    case zyl::platform::ServiceSwitch::kUnregServer:
      return static_cast<int>(UnregisterServer());
    case zyl::platform::ServiceSwitch::kRegServer:
      return static_cast<int>(RegisterServer(false));
    case zyl::platform::ServiceSwitch::kService:
      return static_cast<int>(RegisterServer(true));
    case zyl::platform::ServiceSwitch::kOther:
      if (parsed.name == "UpgradeOn") {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, u"UpgradeOK");
      } else {
        BYTE one = 1;
        WriteSetting(u"UpgradeOK", REG_BINARY, &one, 1);
      }
      break;
    case zyl::platform::ServiceSwitch::kNone:
      break;
  }
  // The service runs as the local system account only; any other start
  // ends at once and silently.
  if (!RunsAsLocalSystem()) return 0;

  zyl::CBrevantSecAttributes attributes;
  running_event_ = CreateEventW(attributes.GetHResult() < 0 ? nullptr : static_cast<LPSECURITY_ATTRIBUTES>(attributes), TRUE, FALSE,
                                kRunningEventName);
  SERVICE_TABLE_ENTRYW table[] = {{service_name_.data(), &ServiceMainEntry}, {nullptr, nullptr}};
  // Fails when the service manager did not start this process: it ends.
  StartServiceCtrlDispatcherW(table);
  return zyl::platform::ServiceExitCode(status_);
}

HRESULT CServiceModule::RegisterServer(bool as_service) {
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) return init;
  HRESULT hr = S_OK;
  Uninstall();
  hr = RegisterTandrelAppId();
  HKEY key = nullptr;
  if (SUCCEEDED(hr)) {
    std::u16string app_key = u"AppID\\" + zyl::platform::FormatGuid(kTandrelAppId);
    hr = FromStatus(RegOpenKeyExW(HKEY_CLASSES_ROOT, app_key.c_str(), 0, KEY_WRITE, &key));
  }
  if (SUCCEEDED(hr)) {
    RegDeleteValueW(key, u"LocalService");
    RegDeleteValueW(key, u"RunAs");
    if (as_service) {
      hr = SetAppIdString(key, u"LocalService", service_name_);
      if (SUCCEEDED(hr)) hr = SetAppIdString(key, u"ServiceParameters", u"-Service");
    } else {
      hr = SetAppIdString(key, u"RunAs", u"Interactive User");
    }
    RegCloseKey(key);
  }
  if (SUCCEEDED(hr) && as_service) {
    bool installed = false;
    for (int attempt = 0; attempt < 5 && !installed; ++attempt) {
      if (attempt > 0) Sleep(5000);
      installed = Install() && ServiceExists(service_name_);
    }
    if (!installed) {
      LogEvent(u"Couldn't create service");
      hr = HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
    }
  }
  if (SUCCEEDED(hr)) {
    HKEY foreign = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kForeignAppIdKey, 0, KEY_WRITE, &foreign) == ERROR_SUCCESS) {
      SetAppIdString(foreign, u"RunAs", u"Interactive User");
      RegCloseKey(foreign);
    }
    std::u16string program = zyl::platform::Utf8ToUtf16Lossy(zyl::platform::ExecutablePath());
    hr = RegisterTandrelClasses(program);
  }
  CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) return init;
  std::u16string app_key = u"AppID\\" + zyl::platform::FormatGuid(kTandrelAppId);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, app_key.c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
    for (const char16_t* value : {u"LocalService", u"ServiceParameters", u"RunAs"})
      RegDeleteValueW(key, value);
    RegCloseKey(key);
  }
  UnregisterTandrelAppId();
  Uninstall();
  HRESULT hr = UnregisterTandrelClasses();
  CoUninitialize();
  return hr;
}

bool CServiceModule::Install() {
  if (ServiceExists(service_name_)) return true;
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (manager.handle == nullptr) {
    LogEvent(u"Couldn't open service manager");
    return false;
  }
  std::u16string path =
      u"\"" + zyl::platform::Utf8ToUtf16Lossy(zyl::platform::ExecutablePath()) + u"\"";
  static const WCHAR kDependencies[] = u"RPCSS\0";
  ScHandle service{CreateServiceW(manager.handle, service_name_.c_str(), service_name_.c_str(),
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                  nullptr, kDependencies, nullptr, nullptr)};
  return service.handle != nullptr;
}

bool CServiceModule::Uninstall() {
  if (!ServiceExists(service_name_)) return true;
  // Stops the process the service table recorded for the service (never
  // another process of the same name), bounded, and deletes the entry.
  return zyl::platform::RemoveInstalledService(service_name_);
}

// ---- service entry ----

void CServiceModule::SetStatus(DWORD state) {
  status_.dwCurrentState = state;
  if (status_handle_ != nullptr) ::SetServiceStatus(status_handle_, &status_);
}

void CServiceModule::ServiceMain(DWORD, LPWSTR*) {
  status_.dwCurrentState = SERVICE_START_PENDING;
  status_handle_ = RegisterServiceCtrlHandlerExW(service_name_.c_str(), &HandlerEntry, this);
  if (status_handle_ == nullptr) {
    LogEvent(u"Handler not installed");
    return;
  }
  SetStatus(SERVICE_START_PENDING);
  status_.dwWin32ExitCode = S_OK;
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = 0;
  std::u16string dump_folder = zyl::diagnosis::DefaultCrashDumpFolder();
  const bool dumps = zyl::diagnosis::InitializeCrashDump(dump_folder.c_str(), 3, false);
  Run();
  if (dumps) zyl::diagnosis::UninitializeCrashDump();
  LogEvent(u"Service stopped");
  SetStatus(SERVICE_STOPPED);
}

DWORD CServiceModule::Handler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      SetStatus(SERVICE_STOP_PENDING);
      SetEvent(exit_mainloop_);  // also a stop that comes before the loop runs
      if (DWORD main = main_thread_id_.load()) PostThreadMessageW(main, WM_QUIT, 0, 0);
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      LogEvent(u"Bad service request");
      break;
  }
  return NO_ERROR;
}

// ---- the run ----

void CServiceModule::Run() {
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  main_thread_id_.store(GetCurrentThreadId());
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();

  {
    zyl::CBrevantSecAttributes attributes;
    stop_health_check_ = CreateEventW(attributes.GetHResult() < 0 ? nullptr : static_cast<LPSECURITY_ATTRIBUTES>(attributes), TRUE,
                                      FALSE, u"StopApplicationHealthCheckEvent");
  }
  health_check_ = CreateEventW(nullptr, TRUE, FALSE, u"ApplicationHealthCheckEvent");
  settings_ = LoadTandrelSettings();
  enabled_.store(1);
  {
    DiagnosisHooks hooks;
    hooks.viewer_runs = [this] { return viewer_runs_.load(); };
    hooks.state_document = [this] { return StateDocument(); };
    hooks.pair_text = [this] { return PairText(); };
    hooks.ready = diag_ready_;
    hooks.sync = diag_sync_;
    hooks.update = diag_update_;
    CDiagnosisBase* library = g_diagnosis_link.Open(u"Tandrel", &InfoCallback);
    diag_ = std::make_unique<CDiagnosis>(library, module_name_, computer_name_, std::move(hooks));
    diagnosis_ = diag_.get();
  }
  TraceF(1, "#####################################################");
  TraceF(1, "RC_Mod::Run - Startup... (as service: %s) v:%x (%s)", "TRUE",
         static_cast<unsigned>(kTandrelVersion), "U");

  runtime_ = std::make_unique<CRuntimeServices>(this);
  delay_thread_ = std::thread([this] { DelayProc(); });
  HRESULT registered = RegisterTandrelClassObjects(this, &g_class_cookies);
  if (FAILED(registered))
    TraceF(0xFFFFFFFF, "RC_Mod::Run - class objects not registered, hr:%X",
           static_cast<unsigned>(registered));
  started_.store(true);
  CoResumeClassObjects();
  LogEvent(u"Service started");
  if (WaitForSingleObject(exit_mainloop_, 0) != WAIT_OBJECT_0) SetStatus(SERVICE_RUNNING);

  TraceF(1, "RC_Mod::Run - MAIN LOOP starting ...");
  bool failed = false;
  if (WaitForSingleObject(exit_mainloop_, 0) != WAIT_OBJECT_0) {
    try {
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) OnMessage(msg);
    } catch (...) {
      ExceptionHandler(0, 0, false);
      failed = true;
    }
  }
  if (!failed) {
    SetEvent(delay_exit_);
    SetEvent(exit_mainloop_);
    TraceF(1, "RC_Mod::Run - MAIN LOOP done -> cleaning up...");
    started_.store(false);
    CleanUpRedundancy(true);
    RevokeTandrelClassObjects(&g_class_cookies);
    // Answers of calls still on their way leave before the program ends.
    zyl::platform::WaitForIncomingCalls(std::chrono::seconds(1));
    TraceF(1, "RC_Mod::Run - cleanup done, RC Terminating");
    TraceF(1, "#####################################################");
  } else {
    SetEvent(delay_exit_);
    SetEvent(exit_mainloop_);
    started_.store(false);
    CleanUpRedundancy(true);
    RevokeTandrelClassObjects(&g_class_cookies);
  }
  if (delay_thread_.joinable()) delay_thread_.join();
  runtime_.reset();
  diagnosis_ = nullptr;
  diag_.reset();
  g_diagnosis_link.Close();
  CloseIf(&health_check_);
  main_thread_id_.store(0);
  if (SUCCEEDED(init)) CoUninitialize();
}

bool CServiceModule::MainLoopEnded() { return WaitForSingleObject(exit_mainloop_, 0) == WAIT_OBJECT_0; }

bool CServiceModule::PostToMain(UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD main = main_thread_id_.load();
  return main != 0 && PostThreadMessageW(main, message, wparam, lparam);
}

void CServiceModule::OnMessage(const MSG& msg) {
  if (msg.message == WM_INIT_REDUNDANCY) {
    InitializeRedundancy();
    return;
  }
  if (msg.message == WM_UNINIT_REDUNDANCY) {
    CleanUpRedundancy(false);
    return;
  }
  if (!initialised_) {
    DispatchMessageW(&msg);
    return;
  }
  switch (msg.message) {
    case WM_BROADCAST_STATE:
      if (broadcast_)
        broadcast_->OnBroadcastMessage(msg.wParam, enabled_.load() != 0, settings_.NotifyDelay,
                                       default_state_.load());
      break;
    case WM_ANSWERCLIENT:
      AnswerClient(static_cast<DWORD>(msg.lParam));
      break;
    case WM_CONNECT_2_PARTNER_SERVER:
      CreateConnectToPartnerThread(msg.wParam != 0);
      break;
    case WM_RUNTIME_STATE:
      TraceF(1, "RC_Mod::Run - WM_RUNTIME_STATE %d", static_cast<int>(msg.wParam));
      // The application string names the runtime only while it is bound.
      Applications().MarkRebuild();
      if (msg.wParam != 0) {
        // Only a complete binding tells the driver that the runtime is there.
        if (runtime_->Bind() == S_OK && driver_) driver_->OstlinInput(true);
      } else {
        ReleaseRuntime();
      }
      PostToMain(WM_BROADCAST_STATE, kBroadcastAllClients, 0);
      break;
    case WM_AS_INPUT:
      if (driver_) driver_->ASInput(static_cast<DWORD>(msg.lParam), static_cast<LONG>(msg.wParam));
      break;
    case WM_CHECK_AS:
      CheckAS();
      break;
    case WM_RUNTIME_ACTIVATED:
      if (driver_) driver_->ReportLinkStatus();
      break;
    default:
      DispatchMessageW(&msg);
      break;
  }
}

void CServiceModule::AnswerClient(DWORD client) {
  if (enabled_.load() == 0 || DriverState() == 0 || !rpc_handler_) {
    TraceF(1, "RC_Mod::Run - WM_ANSWERCLIENT skip: RC not enabled or RCEI_UNINITIALIZED");
    return;
  }
  if (default_state_.load() != 1 &&
      (driver_->ValueNegotiating() || driver_->ASNegotiating() || !driver_->ValueStable() ||
       !driver_->ASStable() || driver_->AnswerHold() != 0 || (driver_->Committed() & 8) == 0)) {
    TraceF(1, "RC_Mod::Run - WM_ANSWERCLIENT skip due negotiating or instable conditions");
    return;
  }
  rpc_handler_->SendState(driver_->MyState(), client, false);
}

// ---- module locks ----

bool CServiceModule::RunningEventSet() {
  return running_event_ != nullptr && WaitForSingleObject(running_event_, 0) == WAIT_OBJECT_0;
}

void CServiceModule::OnLock(bool locked, ULONG count) {
  if (!locked) {
    TraceF(1, "RC_Mod::Unlock - new Lockcount = %u, FireCount = %d, AdviseCount = %d",
           static_cast<unsigned>(count), 0, 0);
    if (count == 0 && started_.load()) SetEvent(delay_trigger_);
    return;
  }
  TraceF(1, "RC_Mod::Lock - new LockCount = %u, FireCount = %d, AdviseCount = %d",
         static_cast<unsigned>(count), 0, 0);
  if (!started_.load()) return;
  PostToMain(WM_INIT_REDUNDANCY, 0, 0);
  // Bounded: a start that fails or never comes must not block every later
  // client; the class objects then refuse the activation.
  HANDLE waits[2] = {running_event_, exit_mainloop_};
  if (WaitForMultipleObjects(2, waits, FALSE, kRunningWaitMs) != WAIT_OBJECT_0)
    TraceF(0xFFFFFFFF, "RC_Mod::Lock - redundancy not running after %u ms",
           static_cast<unsigned>(kRunningWaitMs));
}

void CServiceModule::DelayProc() {
  TraceF(1, "RC_Mod::DelayProc - starting...");
  HANDLE waits[2] = {delay_exit_, delay_trigger_};
  for (;;) {
    // Without limit: the exit event ends the thread.
    DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0 + 1) break;
    if (WaitForSingleObject(delay_exit_, 1000) == WAIT_OBJECT_0) break;
    if (com_module_.LockCount() == 0) {
      TraceF(1,
             "RC_Mod::DelayProc - delay cleanup finished and lockcount still 0 => "
             "WM_UNINIT_REDUNDANCY");
      PostToMain(WM_UNINIT_REDUNDANCY, 0, 0);
    }
  }
  TraceF(1, "RC_Mod::DelayProc - done");
}

}  // namespace zyl::redundancy
