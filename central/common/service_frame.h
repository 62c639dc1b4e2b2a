// CServiceModule: the process frame of the central-communication service
// programs (the server process, the client process and the redundancy-state
// process share it). Each program fills a ServiceFrameConfig with its own
// constants and steps and returns CServiceModule::Main from main().
//
// Command line (platform/service RunServiceProgram): a switch begins with
// '-' or '/', compares without case and counts only as the last thing on
// the line ("-regserver x" is no switch; the program runs):
//   "RegServer"   stop and remove an installed service of this name, write
//                 the AppID ("LocalService" = the service name,
//                 "ServiceParameters" = "-Service"), the COM classes and
//                 the type library (config.register_com), and create the
//                 service entry (own process, config.start_type,
//                 config.dependencies).
//   "UnregServer" remove the service entry, the AppID values and the COM
//                 registration (config.unregister_com).
//   "Service"     run as the service in the foreground (the platform's
//                 dispatcher connects; SIGTERM/SIGINT are the stop control).
//   none          the AppID key HKCR\AppID\{app_id} must open (else the
//                 program ends with that registry error); the process runs
//                 as a service when the service manager started it, else as
//                 a plain local server (COM activation gives "-Embedding").
//
// Run (on the service's main thread, or the program's main thread): joins
// the multithreaded apartment, takes the instance mutex when the config
// names one (a second instance ends at once, without serving, with a
// failure: exit code 1, as a service ERROR_SERVICE_ALREADY_RUNNING), registers
// the class objects (config.register_class_objects), calls
// config.before_loop (false: wait 1000 ms, then end without serving),
// reports running (as a service: the moment it serves, also told to
// systemd), then runs the thread's message loop until WM_QUIT and revokes
// the class objects. A stop control posts WM_QUIT; pause, continue,
// interrogate and shutdown are ignored; other controls log
// "Bad service request dwOpcode(%lu)". A plain local server posts WM_QUIT
// itself when the COM module's lock count drops to zero (OnLastUnlock).
//
// Crash reports: before the run, the crash handler writes reports into the
// folder config.dump_folder of the instance's dump folder (<root>/dump,
// platform/instance/instance.h; created 0700, reports 0600,
// so only the service's user reads them) named
// <dump_base_name>_<yyyyMMdd>_<HHmmss>[_PID=<pid>].dmp, keeping the newest
// config.dump_keep of them.
//
// Diagnosis: the module's diagnosis object (Elsmere_x64.dll,
// CreateDiagnosisObjectW(config.diagnosis_module, config.info_callback)) is
// loaded first thing and closed last; FrameTrace goes through it.
//
// Ownership: one object per program, on main()'s stack, for the program's
// run (Current() reaches it). Threads: Main from the main thread; PostQuit,
// OnLastUnlock, IsService and the trace functions from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/base/diagnosis_base.h"
#include "platform/base/guid.h"
#include "platform/base/types.h"
#include "platform/service/service_types.h"

// The longest a program of the frame waits, while it stops, for any one of
// its threads or for the calls that still run in one of its objects; a
// thread or call still busy then is left to end on its own. Whoever stops
// such a program allows it this much per wait.
inline constexpr DWORD kServiceStopWaitMs = 50000;

struct ServiceFrameConfig {
  std::u16string service_name;
  GUID app_id{};
  std::u16string diagnosis_module;  // empty: no diagnosis object
  DiagnosisInfoCallbackW info_callback = nullptr;
  // Instance guard, created owned before the class objects are registered;
  // empty names: no guard.
  std::u16string instance_mutex_service;
  std::u16string instance_mutex_local;
  // Crash reports: folder in the instance's dump folder, base name (empty: the
  // program's file name), the "PID=" part, and how many are kept.
  std::string dump_folder = "Diagnosis";
  std::string dump_base_name;
  bool dump_pid_in_name = false;
  unsigned dump_keep = 3;
  DWORD start_type = SERVICE_DEMAND_START;
  std::vector<std::u16string> dependencies;

  // The COM registration of the program (classes, ProgIDs, AppID with its
  // file-name key, type library) for the program at `program_path`.
  std::function<HRESULT(const std::u16string& program_path)> register_com;
  std::function<HRESULT()> unregister_com;
  std::function<HRESULT()> register_class_objects;
  std::function<void()> revoke_class_objects;
  // After the class objects are registered, before running is reported;
  // false ends the process without serving.
  std::function<bool()> before_loop;
  // After the message loop, before the class objects are revoked.
  std::function<void()> after_loop;
  // Operator messages of the frame (EVENTLOG_*_TYPE, text); null: none.
  std::function<void(WORD type, const std::u16string& text)> log_event;
};

class CServiceModule {
 public:
  // How long Run waits before it ends when before_loop refused.
  static constexpr DWORD kRefusedStartWaitMs = 1000;

  explicit CServiceModule(ServiceFrameConfig config);
  ~CServiceModule();
  CServiceModule(const CServiceModule&) = delete;
  CServiceModule& operator=(const CServiceModule&) = delete;

  // The program's exit code.
  int Main(int argc, char** argv);

  static CServiceModule* Current();
  const ServiceFrameConfig& config() const { return config_; }
  bool IsService() const { return is_service_.load(); }
  // Ends the run loop (WM_QUIT to the run thread).
  void PostQuit();
  // The COM module's last lock is gone: a plain local server ends.
  void OnLastUnlock();
  // Stores the state in the status record and reports it (as a service).
  void SetServiceStatus(DWORD state);
  // Last status this process reported or stored.
  SERVICE_STATUS Status() const;

  // The parts of the run, public for the service entry points.
  void ServiceMain(DWORD argc, LPWSTR* argv);
  DWORD Handler(DWORD control);
  void Run();

  HRESULT RegisterServer();
  HRESULT UnregisterServer();

 private:
  void LogEvent(WORD type, const std::u16string& text);
  bool SetupCrashDump();
  std::u16string AppIdKey() const;

  ServiceFrameConfig config_;
  std::atomic<bool> is_service_{true};
  std::atomic<DWORD> main_thread_id_{0};
  std::atomic<bool> quit_requested_{false};
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  SERVICE_STATUS status_{};
  int exit_code_ = 0;
};

// The program's diagnosis object (null without the library or before Main
// loaded it), and tracing through it: the mask test first, then the line.
CDiagnosisBase* FrameDiagnosis();
bool FrameTraceEnabled(DWORD type, DWORD level);
void FrameTrace(DWORD type, DWORD level, const WCHAR* format, ...);
// Loads and unloads the diagnosis object outside a frame (tests, tools).
void LoadFrameDiagnosis(const WCHAR* module_name, DiagnosisInfoCallbackW callback);
void UnloadFrameDiagnosis();
