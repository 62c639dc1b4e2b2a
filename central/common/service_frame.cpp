#include "central/common/service_frame.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "common/brevant_sec_attributes.h"
#include "common/base/elsmere_link.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/instance/instance.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "platform/service/crash_handler.h"
#include "platform/service/event_log.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_program.h"

namespace {

CServiceModule* g_module = nullptr;

// The diagnosis link of the program (process-wide).
std::mutex g_diagnosis_lock;  // guards g_link during load and unload
zyl::diagnosis::ElsmereLink g_link;
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};

void FrameServiceMain(DWORD argc, LPWSTR* argv) {
  if (g_module != nullptr) g_module->ServiceMain(argc, argv);
}

DWORD FrameHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  return static_cast<CServiceModule*>(context)->Handler(control);
}

std::string ProgramStem() {
  std::string path = zyl::platform::ExecutablePath();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

HRESULT FromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

}  // namespace

void LoadFrameDiagnosis(const WCHAR* module_name, DiagnosisInfoCallbackW callback) {
  std::lock_guard<std::mutex> lock(g_diagnosis_lock);
  if (g_link.object() != nullptr || module_name == nullptr || module_name[0] == 0) return;
  if (CDiagnosisBase* object = g_link.Open(module_name, callback)) g_diagnosis.store(object);
}

void UnloadFrameDiagnosis() {
  std::lock_guard<std::mutex> lock(g_diagnosis_lock);
  g_diagnosis.store(nullptr);
  g_link.Close();
}

CDiagnosisBase* FrameDiagnosis() { return g_diagnosis.load(); }

bool FrameTraceEnabled(DWORD type, DWORD level) {
  CDiagnosisBase* object = g_diagnosis.load();
  return object != nullptr && object->IsTraceEnabled(type, level) != FALSE;
}

void FrameTrace(DWORD type, DWORD level, const WCHAR* format, ...) {
  CDiagnosisBase* object = g_diagnosis.load();
  if (object == nullptr || !object->IsTraceEnabled(type, level)) return;
  va_list args;
  va_start(args, format);
  std::u16string text = zyl::platform::FormatVW(format, args);
  va_end(args);
  object->TraceTextW(type, level, text.c_str());
}

CServiceModule::CServiceModule(ServiceFrameConfig config) : config_(std::move(config)) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  g_module = this;
}

CServiceModule::~CServiceModule() {
  if (g_module == this) g_module = nullptr;
}

CServiceModule* CServiceModule::Current() { return g_module; }

std::u16string CServiceModule::AppIdKey() const {
  return u"AppID\\" + zyl::platform::FormatGuid(config_.app_id);
}

void CServiceModule::LogEvent(WORD type, const std::u16string& text) {
  if (config_.log_event) config_.log_event(type, text);
}

int CServiceModule::Main(int argc, char** argv) {
  LoadFrameDiagnosis(config_.diagnosis_module.c_str(), config_.info_callback);

  zyl::platform::ServiceProgramSpec spec;
  spec.service_name = config_.service_name;
  spec.start_type = config_.start_type;
  spec.dependencies = config_.dependencies;
  spec.install_service = true;
  spec.switch_must_be_last = true;
  spec.service_main = &FrameServiceMain;
  spec.register_server = [this] { return RegisterServer(); };
  spec.unregister_server = [this] { return UnregisterServer(); };
  spec.run_plain = [this](int, char**) {
    is_service_.store(false);
    Run();
    return exit_code_;
  };

  zyl::platform::ParsedServiceSwitch parsed =
      zyl::platform::ParseServiceSwitch(argc, argv, {}, true);
  int result = 0;
  if (parsed.which == zyl::platform::ServiceSwitch::kNone) {
    // The program is started by COM or by the service manager: it must be
    // registered.
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, AppIdKey().c_str(), 0, KEY_READ, &key);
    if (st != ERROR_SUCCESS) {
      UnloadFrameDiagnosis();
      return static_cast<int>(st);
    }
    RegCloseKey(key);
  }
  bool runs = parsed.which == zyl::platform::ServiceSwitch::kNone ||
              parsed.which == zyl::platform::ServiceSwitch::kService;
  bool dumps = runs && SetupCrashDump();
  result = zyl::platform::RunServiceProgram(argc, argv, spec);
  if (dumps) zyl::platform::RemoveCrashHandler();
  UnloadFrameDiagnosis();
  return result;
}

bool CServiceModule::SetupCrashDump() {
  // The instance's own dump folder: programs of several instances share one
  // installation.
  std::string dir = zyl::platform::DumpDir();
  if (dir.empty() || config_.dump_folder.empty()) return false;
  zyl::platform::CrashHandlerOptions options;
  options.folder = dir + "/" + config_.dump_folder;
  options.keep = config_.dump_keep;
  options.base_name = config_.dump_base_name.empty() ? ProgramStem() : config_.dump_base_name;
  options.extension = ".dmp";
  options.pid_in_name = config_.dump_pid_in_name;
  options.pid_label = true;
  options.folder_mode = 0700;
  options.private_reports = true;
  return zyl::platform::InstallCrashHandler(ProgramStem(), options);
}

HRESULT CServiceModule::RegisterServer() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool uninit = SUCCEEDED(hr);
  std::u16string program = zyl::platform::Utf8ToUtf16Lossy(zyl::platform::ExecutablePath());
  hr = config_.register_com ? config_.register_com(program) : S_OK;
  if (SUCCEEDED(hr)) {
    HKEY key = nullptr;
    hr = FromStatus(RegCreateKeyExW(HKEY_CLASSES_ROOT, AppIdKey().c_str(), 0, nullptr, 0,
                                    KEY_WRITE, nullptr, &key, nullptr));
    if (SUCCEEDED(hr)) {
      RegDeleteValueW(key, u"LocalService");
      const std::u16string& name = config_.service_name;
      hr = FromStatus(RegSetValueExW(key, u"LocalService", 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(name.c_str()),
                                     static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR))));
      static const WCHAR kParameters[] = u"-Service";
      if (SUCCEEDED(hr))
        hr = FromStatus(RegSetValueExW(key, u"ServiceParameters", 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(kParameters),
                                       sizeof kParameters));
      RegCloseKey(key);
    }
  }
  if (uninit) CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool uninit = SUCCEEDED(hr);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, AppIdKey().c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, u"LocalService");
    RegDeleteValueW(key, u"ServiceParameters");
    RegCloseKey(key);
  }
  if (config_.unregister_com) config_.unregister_com();
  if (uninit) CoUninitialize();
  return S_OK;
}

void CServiceModule::ServiceMain(DWORD, LPWSTR*) {
  status_.dwCurrentState = SERVICE_START_PENDING;
  status_handle_ =
      RegisterServiceCtrlHandlerExW(config_.service_name.c_str(), &FrameHandler, this);
  if (status_handle_ == nullptr) {
    LogEvent(EVENTLOG_ERROR_TYPE, u"Handler not installed");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  status_.dwWin32ExitCode = S_OK;
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = 0;
  Run();
  LogEvent(EVENTLOG_INFORMATION_TYPE, u"Service stopped");
  SetServiceStatus(SERVICE_STOPPED);
}

DWORD CServiceModule::Handler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      SetServiceStatus(SERVICE_STOP_PENDING);
      PostQuit();
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      LogEvent(EVENTLOG_ERROR_TYPE,
               zyl::platform::FormatW(u"Bad service request dwOpcode(%lu)", control));
      break;
  }
  return NO_ERROR;
}

void CServiceModule::SetServiceStatus(DWORD state) {
  status_.dwCurrentState = state;
  if (status_handle_ != nullptr) ::SetServiceStatus(status_handle_, &status_);
}

SERVICE_STATUS CServiceModule::Status() const { return status_; }

void CServiceModule::PostQuit() {
  quit_requested_.store(true);
  DWORD thread = main_thread_id_.load();
  if (thread != 0) PostThreadMessageW(thread, WM_QUIT, 0, 0);
}

void CServiceModule::OnLastUnlock() {
  if (IsService()) return;
  // Ending: a client that asks from now on is refused, and its activation
  // starts the next server once this one has gone.
  CoSuspendClassObjects();
  PostQuit();
}

void CServiceModule::Run() {
  // The message queue exists before the thread id is published, so that a
  // quit posted from now on is kept.
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  main_thread_id_.store(GetCurrentThreadId());
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  HANDLE instance_mutex = nullptr;
  const std::u16string& mutex_name =
      IsService() ? config_.instance_mutex_service : config_.instance_mutex_local;
  bool serve = true;
  if (!mutex_name.empty()) {
    zyl::CBrevantSecAttributes attributes;
    instance_mutex = CreateMutexW(attributes, TRUE, mutex_name.c_str());
    DWORD error = GetLastError();
    if (instance_mutex == nullptr || error == ERROR_ALREADY_EXISTS ||
        error == ERROR_ACCESS_DENIED) {
      // Another process serves: this start failed, and says so (a service
      // in its stopped status, so that a restart-on-failure acts).
      serve = false;
      exit_code_ = 1;
      status_.dwWin32ExitCode = ERROR_SERVICE_ALREADY_RUNNING;
    }
  }
  if (serve) {
    if (config_.register_class_objects) config_.register_class_objects();
    const bool accepted = !config_.before_loop || config_.before_loop();
    // Running means serving: reported once the class objects are
    // registered and the program accepted the start, never after a stop
    // request.
    if (accepted && IsService() && !quit_requested_.load()) SetServiceStatus(SERVICE_RUNNING);
    if (!accepted) {
      Sleep(kRefusedStartWaitMs);
    } else if (!quit_requested_.load()) {
      // Runs until WM_QUIT: the stop control or the last unlock posts it.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      }
    }
    if (config_.after_loop) config_.after_loop();
    if (config_.revoke_class_objects) config_.revoke_class_objects();
  }
  if (instance_mutex != nullptr) {
    if (serve) ReleaseMutex(instance_mutex);
    CloseHandle(instance_mutex);
  }
  main_thread_id_.store(0);
  if (SUCCEEDED(init)) CoUninitialize();
}
