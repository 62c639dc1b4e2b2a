/*
 * Runs the server from command line to shutdown, either as a service or as a local COM server, and
 * answers its clients' state queries. Main() picks the form and ends up in Run(), which creates
 * the events, the diagnosis and the helper threads, registers the class objects, pumps messages
 * and then undoes it all in a fixed order. COM calls arrive on other threads: they wait for
 * running_event_, enter a request and its host connections under lock_, then start and query the
 * connections with the lock released. Other threads reach the main loop only by posted messages
 * and quit_.
 */
#include "redundancy/state/mossgrave_module.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/base/elsmere_link.h"
#include "common/brevant_sec_attributes.h"
#include "diagnosis/pellwin/application_health_check.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/thread_id.h"
#include "platform/base/executable_path.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/instance/instance.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"
#include "platform/remoting/remoting.h"
#include "platform/service/crash_handler.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_program.h"
#include "redundancy/control/driver_queues.h"
#include "redundancy/control/tandrel_diagnosis.h"
#include "redundancy/state/client_request.h"
#include "redundancy/state/server_connection.h"
#include "redundancy/state/state_pair.h"
#include "redundancy/state/status_document.h"

namespace zyl::redundancy::mossgrave {
namespace {

// The entry in a service table carries no context pointer, so ServiceMainEntry() finds the module
// through this global. The constructor sets it, and the destructor clears it only if it still
// names the same object.
CServiceModule* g_module = nullptr;
zyl::diagnosis::ElsmereLink g_diagnosis_link;

constexpr const WCHAR* kAppIdKey = u"AppID\\{47838A78-41EA-11D0-B59B-0020AFBE27D7}";
constexpr DWORD kIdleQuietMs = 5000;
constexpr DWORD kHealthStartWaitMs = 5000;
constexpr DWORD kHealthStopWaitMs = 20000;

int InfoCallback(const WCHAR*) {
  if (CDiagnosisBase* library = g_diagnosis_link.object())
    library->WriteW(u"<html><head><titel>Diagnosis Client</title></head><body><H1>No Info</H1></body></html>");
  return 0;
}

void ServiceMainEntry(DWORD argc, LPWSTR* argv) {
  if (g_module != nullptr) g_module->ServiceMain(argc, argv);
}

DWORD HandlerEntry(DWORD control, DWORD, LPVOID, LPVOID context) {
  return static_cast<CServiceModule*>(context)->Handler(control);
}

std::u16string Text(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }
std::string Utf8(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }
// Null and empty text both show as "-", so a trace line has a visible mark for a missing host or
// application. Text() in turn makes null an empty string, which FindServerConnection() takes as no
// host.
std::string Shown(const WCHAR* text) { return text != nullptr && text[0] != 0 ? Utf8(text) : "-"; }

HANDLE CreateDiagEvent(LPSECURITY_ATTRIBUTES sa, BOOL manual, const WCHAR* name) {
  return CreateEventW(sa, manual, FALSE, name);
}

// Clearing the handle makes a second call do nothing, so a handle that was never created or is
// already closed can be passed.
void CloseIf(HANDLE* handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

// A VARIANT holding the names of an application list as a BSTR vector.
void FillNames(VARIANT* out, const std::u16string& list) {
  // The vector starts at index 0 and has one element for each name: two names fill indexes 0 and
  // 1, and no names give an empty vector. SafeArrayPutElement() stores its own copy of a BSTR,
  // which is why the local one is freed in each round. If the array can't be created, `out` stays
  // VT_EMPTY. VariantInit() doesn't free earlier contents, so the caller must pass a VARIANT that
  // owns nothing.
  const std::vector<std::u16string> names = SplitApplicationList(list);
  VariantInit(out);
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
  if (array == nullptr) return;
  for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
    BSTR name = SysAllocString(names[static_cast<size_t>(i)].c_str());
    SafeArrayPutElement(array, &i, name);
    SysFreeString(name);
  }
  out->vt = VT_ARRAY | VT_BSTR;
  out->parray = array;
}

}  // namespace

CServiceModule::CServiceModule() {
  g_module = this;
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  // Runs when the last client reference goes. activity_ is set before the event, so an
  // IdleMonitor() that has just finished its quiet wait still sees the release when it tests the
  // flag. The event is null until Run() creates it, hence the test.
  com_module_.SetLastUnlockHandler([this] {
    activity_.store(true);
    if (idle_event_ != nullptr) SetEvent(idle_event_);
  });
}

CServiceModule::~CServiceModule() {
  // The handler has to go before the handles are closed, or a late release would signal a closed
  // event.
  com_module_.SetLastUnlockHandler(nullptr);
  for (HANDLE* h : {&idle_event_, &monitor_stop_, &running_event_, &diag_start_stop_, &diag_sync_, &diag_update_,
                    &diag_ready_, &health_started_})
    CloseIf(h);
  if (g_module == this) g_module = nullptr;
}

CServiceModule* CServiceModule::Current() { return g_module; }

// Before Run() has built its own CDiagnosis, and after it has dropped it, callers get the
// library's object from the link instead.
CDiagnosisBase* CServiceModule::diagnosis() const {
  if (CDiagnosis* diag = diag_ptr_.load()) return diag;
  return g_diagnosis_link.object();
}

void CServiceModule::Trace(DWORD level, const char* format, ...) {
  // The pointer is loaded once, so the test and the use see the same value. Lines traced before
  // Run() stores the pointer, or after it clears it, are dropped. The text is cut to 2047 bytes
  // plus the terminating zero.
  CDiagnosis* diag = diag_ptr_.load();
  if (diag == nullptr || format == nullptr || format[0] == 0) return;
  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  diag->TraceUtf8(level, message);
}

// Gives false while no run is active, as main_thread_id_ is 0 before Run() stores it and again at
// its end. A caller that must stop the run therefore sets quit_ as well and doesn't rely on the
// message alone.
bool CServiceModule::PostToMain(UINT message, WPARAM wparam, LPARAM lparam) {
  const DWORD main = main_thread_id_.load();
  return main != 0 && PostThreadMessageW(main, message, wparam, lparam);
}

void CServiceModule::RequestStatusDocument() {
  // Built on the writer thread, and only while a viewer runs.
  if (CDiagnosis* diag = diag_ptr_.load(); diag != nullptr && viewer_present_.load())
    diag->RequestDocument(WM_DIAG_STATE_CHANGED);
}

std::u16string CServiceModule::StatusDocument() {
  std::vector<StatusRequestRow> rows;
  std::vector<StatusConnectionRow> conns;
  {
    // The rows are copied under the lock and the document is built after it is released, so
    // formatting doesn't hold up the requests. Reading a request's states in here keeps to the
    // lock order, the module lock first.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto& r : requests_) {
      const ReportedPair pair = r->GetExternalStates();
      rows.push_back({static_cast<uint32_t>(r->id()), r->thread_id(), r->process_id(), r->application(), r->pc1(),
                      r->pc2(), pair.state1, pair.state2});
    }
    for (const auto& c : connections_)
      conns.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.get())), c->host(), c->state(),
                       static_cast<uint32_t>(c->request_count())});
  }
  return BuildStatusDocument(rows, conns);
}

// ---- program entry and registration ----

int CServiceModule::Main(int argc, char** argv) {
  const zyl::platform::ParsedServiceSwitch parsed = zyl::platform::ParseServiceSwitch(argc, argv, {}, false);
  switch (parsed.which) {
    case zyl::platform::ServiceSwitch::kUnregServer:
      return static_cast<int>(UnregisterServer());
    case zyl::platform::ServiceSwitch::kRegServer:
      return static_cast<int>(RegisterServer(false));
    case zyl::platform::ServiceSwitch::kService:
      return static_cast<int>(RegisterServer(true));
    default:
      break;
  }
  WCHAR service[260] = {};
  DWORD size = sizeof service;
  // Only the presence of the value counts; its text isn't used. The size is in bytes: 260
  // characters are 520 bytes. A value that doesn't fit or isn't a REG_SZ fails the call, and the
  // program then runs as a local server.
  is_service_ = RegGetValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService", RRF_RT_REG_SZ, nullptr, service,
                             &size) == ERROR_SUCCESS;
  HANDLE instance = nullptr;
  if (!is_service_) {
    // The mutex is never waited on; its existence alone marks a running instance. GetLastError()
    // must be read directly after the creation, since another call could replace the code. The
    // handle stays open until the end of Main(), which keeps the name taken for the whole run.
    instance = CreateMutexW(nullptr, FALSE, service_name_.c_str());
    if (instance != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(instance);
      return 0;
    }
  }
  // Opened before Run(), because the CDiagnosis made there receives the link's object, and closed
  // only after Run() has returned.
  g_diagnosis_link.Open(u"Mossgrave", &InfoCallback);
  zyl::platform::CrashHandlerOptions options;
  const std::string dumps = zyl::platform::DumpDir();
  bool crash_dumps = false;
  if (!dumps.empty()) {
    options.folder = dumps + "/Diagnosis";
    options.keep = 3;
    options.base_name = "Mossgrave";
    options.extension = ".dmp";
    options.pid_in_name = false;
    options.folder_mode = 0700;
    options.private_reports = true;
    crash_dumps = zyl::platform::InstallCrashHandler("Mossgrave", options);
  }
  if (is_service_) {
    SERVICE_TABLE_ENTRYW table[] = {{service_name_.data(), &ServiceMainEntry}, {nullptr, nullptr}};
    // Blocks until the service has stopped; the run itself takes place on the thread that enters
    // ServiceMain().
    if (!StartServiceCtrlDispatcherW(table)) {
      // The dispatcher fails when the service control manager did not start the process, for
      // example from a console. The program then goes on as a local server, so the single-instance
      // mutex is needed after all. Clearing is_service_ also sends LogEvent() to standard output,
      // lets the idle monitor end the program and makes Main() return exit_code_.
      is_service_ = false;
      instance = CreateMutexW(nullptr, FALSE, service_name_.c_str());
      if (instance != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseIf(&instance);
      } else {
        Run();
      }
    }
  } else {
    Run();
  }
  if (crash_dumps) zyl::platform::RemoveCrashHandler();
  g_diagnosis_link.Close();
  if (instance != nullptr) CloseHandle(instance);
  return is_service_ ? zyl::platform::ServiceExitCode(status_) : exit_code_;
}

HRESULT CServiceModule::RegisterServer(bool as_service) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) return init;
  // An installed service is removed first in both forms, so that changing from one form to the
  // other or registering again starts without an old entry.
  zyl::platform::RemoveInstalledService(service_name_);
  const std::u16string program = zyl::platform::Utf8ToUtf16Lossy(zyl::platform::ExecutablePath());
  HRESULT hr = RegisterMossgraveClasses(program, !as_service);
  if (SUCCEEDED(hr)) {
    // Main() decides by LocalService how to run, so a value left from an earlier service
    // registration would make the local-server form start as a service. Both values are deleted
    // here and written again only for the service form.
    RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService");
    RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"ServiceParameters");
    if (as_service) {
      // The size is in bytes and counts the terminating zero: "Mossgrave" has 9 characters, so (9
      // + 1) * 2 = 20 bytes. For kParameters sizeof gives the same kind of size, 9 * 2 = 18,
      // because it is an array and not a pointer.
      RegSetKeyValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService", REG_SZ, service_name_.c_str(),
                      static_cast<DWORD>((service_name_.size() + 1) * sizeof(WCHAR)));
      static const WCHAR kParameters[] = u"-Service";
      RegSetKeyValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"ServiceParameters", REG_SZ, kParameters, sizeof kParameters);
      SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      SC_HANDLE created = nullptr;
      if (manager != nullptr) {
        // The quotes keep a program path with spaces in one piece when the service manager splits
        // the command line.
        const std::u16string path = u"\"" + program + u"\"";
        created = CreateServiceW(manager, service_name_.c_str(), service_name_.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (created != nullptr) CloseServiceHandle(created);
        CloseServiceHandle(manager);
      }
      // Failing to open the manager and failing to create the service end in the same answer:
      // error 1060 becomes the HRESULT 0x80070424. `created` is only compared with null here, its
      // handle is already closed.
      if (created == nullptr) hr = HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
    }
  }
  CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) return init;
  // Stops the process the service table recorded for the service (never
  // another process of the same name), bounded, and deletes the entry.
  zyl::platform::RemoveInstalledService(service_name_);
  RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService");
  RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"ServiceParameters");
  const HRESULT hr = UnregisterMossgraveClasses();
  CoUninitialize();
  return hr;
}

void CServiceModule::LogEvent(const char16_t* text) {
  std::u16string line(text);
  if (line.size() > 256) line.resize(256);
  if (!is_service_) {
    std::printf("%s\n", Utf8(line).c_str());
    std::fflush(stdout);
    return;
  }
  HANDLE source = RegisterEventSourceW(nullptr, u"Tandrel.exe");
  if (source == nullptr) return;
  LPCWSTR strings[] = {line.c_str()};
  ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 257, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

void CServiceModule::ServiceMain(DWORD, LPWSTR*) {
  status_.dwCurrentState = SERVICE_START_PENDING;
  // Passing `this` as the context is what lets HandlerEntry() reach the module without the global.
  status_handle_ = RegisterServiceCtrlHandlerExW(service_name_.c_str(), &HandlerEntry, this);
  if (status_handle_ == nullptr) return;
  status_.dwWin32ExitCode = S_OK;
  ::SetServiceStatus(status_handle_, &status_);
  Run();
  // Logged before SERVICE_STOPPED is reported, because that report lets the dispatcher return in
  // Main() and the process may end soon after.
  LogEvent(u"Service stopped");
  status_.dwCurrentState = SERVICE_STOPPED;
  ::SetServiceStatus(status_handle_, &status_);
}

DWORD CServiceModule::Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    if (monitor_stop_ != nullptr) SetEvent(monitor_stop_);
    status_.dwCurrentState = SERVICE_STOP_PENDING;
    if (status_handle_ != nullptr) ::SetServiceStatus(status_handle_, &status_);
    // A stop can arrive while Run() is still starting. If the thread id isn't stored yet, the post
    // fails, but Run() tests quit_ before it enters the loop. If the id is stored, the WM_QUIT
    // waits in the queue. Setting the flag before posting covers both cases.
    quit_.store(true);
    PostToMain(WM_QUIT, 0, 0);
  }
  return NO_ERROR;
}

// ---- the run ----

void CServiceModule::Run() {
  MSG msg{};
  // A thread has no message queue until it first calls a message function, and
  // PostThreadMessageW() fails without one. The peek creates the queue before the next line
  // publishes the thread id to other threads.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  main_thread_id_.store(GetCurrentThreadId());
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  settings_ = LoadMossgraveSettings();
  {
    zyl::CBrevantSecAttributes attributes;
    // If the attributes can't be built, the named objects are created with default security.
    // `attributes` has to live until the last of the four creations, hence the block around them.
    LPSECURITY_ATTRIBUTES sa =
        attributes.GetHResult() < 0 ? nullptr : static_cast<LPSECURITY_ATTRIBUTES>(attributes);
    diag_sync_ = CreateMutexW(sa, FALSE, u"Global\\Mossgrave:DiagSync");
    diag_start_stop_ = CreateDiagEvent(sa, FALSE, u"Global\\Mossgrave:DiagAppStartStop");
    diag_update_ = CreateDiagEvent(sa, FALSE, u"Global\\Mossgrave:DiagUpdateAvailable");
    diag_ready_ = CreateDiagEvent(sa, TRUE, u"Global\\Mossgrave:DiagReadyForUpdate");
  }
  idle_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  monitor_stop_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Manual reset, as one SetEvent() must let through each request that waits in CheckRequest(),
  // now or later, until the loop ends. idle_event_ and monitor_stop_ are auto-reset because only
  // the monitor thread waits for them.
  running_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  health_started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 2] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  // On success `size` is the length without the terminating zero. A name longer than
  // kMaxHostNameLength is cut to that length.
  if (GetComputerNameW(name, &size)) computer_name_.assign(name, std::min<DWORD>(size, kMaxHostNameLength));
  {
    DiagnosisHooks hooks;
    hooks.viewer_runs = [this] { return viewer_present_.load(); };
    hooks.state_document = [this] { return StatusDocument(); };
    hooks.ready = diag_ready_;
    hooks.sync = diag_sync_;
    hooks.update = diag_update_;
    hooks.file_prefix = u"RS_";
    hooks.data_mapping = u"Global\\Mossgrave:DiagData";
    hooks.event_source = u"Tandrel.exe";
    // The diagnosis takes the handles and the computer name prepared above, so it comes after
    // them. It comes before the monitor thread and the class objects, whose code traces through
    // diag_ptr_.
    diag_ = std::make_unique<CDiagnosis>(g_diagnosis_link.object(), u"Mossgrave", computer_name_, std::move(hooks));
    diag_ptr_.store(diag_.get());
  }
  Trace(kEventLevel, "#####################################################");
  Trace(kEventLevel, "RS_Mod::Run - Startup... (as service: %s) v:%x (%s)", is_service_ ? "TRUE" : "FALSE",
        static_cast<unsigned>(kMossgraveVersion), "U");
  // The monitor waits on events made above, so it can't start earlier. Once the class objects are
  // registered and resumed, clients may call at any moment; their requests are held in
  // CheckRequest() until running_event_ is set.
  monitor_thread_ = std::thread([this] { IdleMonitor(); });
  RegisterMossgraveClassObjects(this, &class_cookies_);
  CoResumeClassObjects();
  rpc_library_ = LoadLibraryW(u"Brandock.dll");
  Trace(kEventLevel, "RS_Mod::Run - %s loaded on startup _Module.m_hLib = %X", "Brandock.dll",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(rpc_library_)));
  // Counted before the thread exists, so that a thread which ends quickly can't take the count
  // below zero. A failed creation takes the count back.
  ThreadStarted();
  // Created suspended so that the lower priority applies from its first instruction. The wait
  // after the start gives the thread time to publish its id, which DoQueryMaster() needs for
  // WM_HEALTH_CHECK; after 5 s the start goes on without it.
  health_thread_ = CreateThread(nullptr, 0, &CServiceModule::HealthCheckMain, this, CREATE_SUSPENDED, nullptr);
  if (health_thread_ == nullptr) {
    ThreadEnded();
    Trace(kErrorLevel, "RS_Mod::Run - create HealthCheckThread FAILED");
  } else {
    SetThreadPriority(health_thread_, THREAD_PRIORITY_BELOW_NORMAL);
    ResumeThread(health_thread_);
    if (WaitForSingleObject(health_started_, kHealthStartWaitMs) != WAIT_OBJECT_0)
      Trace(kErrorLevel, "RS_Mod::Run - wait starting HealthCheckThread timed out (5s)");
  }
  LogEvent(u"Service started");
  // A stop that came during the start has already reported SERVICE_STOP_PENDING; the test of quit_
  // avoids reporting SERVICE_RUNNING over it.
  if (is_service_ && status_handle_ != nullptr && !quit_.load()) {
    status_.dwCurrentState = SERVICE_RUNNING;
    ::SetServiceStatus(status_handle_, &status_);
  }
  SetEvent(running_event_);
  Trace(kEventLevel, "RS_Mod::Run - MAIN LOOP running ...");
  if (!quit_.load()) {
    try {
      // GetMessageW() gives 0 for WM_QUIT and -1 for an error, and both end the loop. An exception
      // ends it too, and the shutdown below still runs.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_KICKOUT) {
          // The id travels in a wider WPARAM. Narrowing to ULONG first keeps the low 32 bits, so
          // an id that is negative as a LONG comes back unchanged.
          OnKickout(static_cast<LONG>(static_cast<ULONG>(msg.wParam)));
        } else if (msg.message == WM_CLEANUP && msg.wParam == 0) {
          OnCleanup();
        } else {
          DispatchMessageW(&msg);
        }
      }
    } catch (...) {
      Trace(kErrorLevel, "RS_Mod::Run - exception in the MAIN LOOP");
    }
  }
  // From here a new request waits in CheckRequest() and, after 60 s, is answered with
  // kMainThreadTimeout.
  ResetEvent(running_event_);
  Trace(kEventLevel, "RS_Mod::Run - MAIN LOOP done -> Cleanup");
  SetEvent(monitor_stop_);
  quit_.store(true);
  // The monitor only waits for its events and, as a service, cleans up
  // (whose waits are bounded): it ends at once on its stop event.
  if (monitor_thread_.joinable()) monitor_thread_.join();
  // Revoked before CleanUp(), so that clients can't create new objects through the class objects
  // while requests and connections are being removed.
  RevokeMossgraveClassObjects(&class_cookies_);
  CleanUp();
  // The requests are stopped: a worker still in a callback after 20 s is
  // left to finish it on its own.
  notify_pool_.Stop(20000);
  if (rpc_library_ != nullptr) {
    Trace(kEventLevel, "RS_Mod::Run - %s unloaded, _Module.m_hLib = 0X%X", "Brandock.dll",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(rpc_library_)));
    FreeLibrary(rpc_library_);
    rpc_library_ = nullptr;
  }
  // The id is 0 if the thread never got as far as publishing it, and then there is no queue to
  // post to. Closing the thread's handle further down doesn't end the thread; one that overruns
  // the wait is still counted by OwnThreadsRunning().
  if (DWORD health = health_thread_id_.load()) PostThreadMessageW(health, WM_QUIT, 0, 0);
  if (health_thread_ != nullptr) {
    if (WaitForSingleObject(health_thread_, kHealthStopWaitMs) != WAIT_OBJECT_0)
      Trace(kErrorLevel, "RS_Mod::Run - wait finish HealthCheckThread timed out (20s) -> left to end on its own");
    CloseHandle(health_thread_);
    health_thread_ = nullptr;
  }
  // Answers of calls still on their way leave before the program ends.
  zyl::platform::WaitForIncomingCalls(std::chrono::seconds(1));
  Trace(kEventLevel, "RS_Mod::CleanUp() - done, RS Terminating");
  Trace(kEventLevel, "#####################################################");
  if (const int left = OwnThreadsRunning(); left != 0) {
    // They trace through it until they end, with the process.
    Trace(kErrorLevel, "RS_Mod::Run - %d thread(s) left running, the diagnosis stays", left);
  } else {
    // The pointer is cleared before the object is destroyed, so that a later Trace() finds null
    // and returns.
    diag_ptr_.store(nullptr);
    diag_.reset();
  }
  main_thread_id_.store(0);
  if (SUCCEEDED(init)) CoUninitialize();
}

void CServiceModule::OnKickout(LONG request_id) {
  kicked_out_ = true;
  // Looked up only for the trace line, and stays 0 if the request is already gone.
  // DoReleaseNotification() then finds nothing either, so a repeated WM_KICKOUT for one id has no
  // further effect than its trace lines.
  DWORD pid = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto& r : requests_)
      if (r->id() == request_id) pid = r->process_id();
  }
  Trace(kEventLevel, "RS_SvcMod::Run - WM_KICKOUT, pClientRequest:0X%X from PID=%d", static_cast<unsigned>(request_id),
        static_cast<int>(pid));
  DoReleaseNotification(request_id);
}

void CServiceModule::OnCleanup() {
  if (settings_.ServerTTL == kServerTTLInfinite) {
    Trace(kEventLevel, "RS_Mod::Run - WM_CLEANUP - garbage collector disabled by configuration");
    return;
  }
  Trace(kEventLevel, "RS_Mod::Run - WM_CLEANUP - checking idle server conns ...");
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Erasing invalidates the iterators, so the search starts anew after each removal. The local
    // shared_ptr keeps the connection alive for Close() once the list has let go of it. A
    // connection with a request stays, whatever its idle count.
    for (;;) {
      auto it = std::find_if(connections_.begin(), connections_.end(), [this](const auto& c) {
        return c->request_count() == 0 && c->idle_count() >= settings_.ServerTTL;
      });
      if (it == connections_.end()) break;
      std::shared_ptr<CServerConnection> c = *it;
      Trace(kEventLevel, "RS_Mod::Run - WM_CLEANUP - TTL elapsed for %s", Utf8(c->host()).c_str());
      connections_.erase(it);
      c->Close();
    }
    // CoDisconnectObject() cuts off every remote holder of an object, including clients that still
    // work. It is therefore used only after a client was kicked out and when no request is left.
    if (kicked_out_ && requests_.empty()) {
      Trace(kEventLevel, "RS_Mod::Run - WM_CLEANUP - Disconnecting from zombies ...");
      for (IUnknown* object : subscribed_) {
        Trace(kEventLevel, "RS_Mod::Run - WM_CLEANUP CoDisconnectObject %X",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(object)));
        CoDisconnectObject(object, 0);
      }
    }
  }
  RequestStatusDocument();
}

void CServiceModule::IdleMonitor() {
  if (!is_service_) LookForViewer();
  for (;;) {
    // When several events are set, the wait reports the lowest index, so a stop goes before the
    // viewer and the idle event.
    HANDLE handles[3] = {monitor_stop_, diag_start_stop_, idle_event_};
    const DWORD which = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 || quit_.load()) return;
    if (which == WAIT_OBJECT_0 + 1) {
      LookForViewer();
      continue;
    }
    if (which != WAIT_OBJECT_0 + 2) return;
    DWORD waited;
    // Each further release starts the quiet time again: with releases at 0 s and 3 s it ends at 8
    // s, not at 5 s. activity_ is cleared before each wait, so afterwards it tells of a release
    // that came too late for the wait. A viewer event in the meantime stays set and is handled by
    // the outer wait.
    do {
      activity_.store(false);
      HANDLE quiet[2] = {monitor_stop_, idle_event_};
      waited = WaitForMultipleObjects(2, quiet, FALSE, kIdleQuietMs);
      if (waited == WAIT_OBJECT_0) return;
    } while (waited == WAIT_OBJECT_0 + 1);
    // A lock count above 0 means that a client came back during the quiet time. Nothing is lost by
    // going back to the wait, as its last release sets idle_event_ again.
    if (activity_.load() || com_module_.LockCount() != 0) continue;
    if (is_service_) {
      CleanUp();
      continue;
    }
    Trace(kEventLevel, "RS_Mod::MonitorProc - idle for %u ms -> WM_QUIT", static_cast<unsigned>(kIdleQuietMs));
    quit_.store(true);
    PostToMain(WM_QUIT, 0, 0);
    return;
  }
}

void CServiceModule::LookForViewer() {
  // The viewer counts as running when its named event exists; the event's state isn't looked at.
  // The handle is closed at once, because an open handle here would keep the event in existence
  // after the viewer has gone.
  HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Mossgrave:DiagAppAlive");
  viewer_present_.store(alive != nullptr);
  if (alive != nullptr) {
    CloseHandle(alive);
    if (CDiagnosis* diag = diag_ptr_.load()) diag->ReadSettings();
    RequestStatusDocument();
  }
}

DWORD CServiceModule::HealthCheckMain(LPVOID module) {
  auto* self = static_cast<CServiceModule*>(module);
  self->HealthCheckThread();
  // Has to be the last use of the module: once the count reaches 0, Run() may drop the diagnosis
  // and main() may delete the module.
  self->ThreadEnded();
  return 0;
}

void CServiceModule::HealthCheckThread() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  MSG msg{};
  // The order matters: the peek creates the queue, then the id is published, then the event
  // releases Run(). A thread that reads a non-zero id can thus post to it.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  health_thread_id_.store(GetCurrentThreadId());
  SetEvent(health_started_);
  Trace(kEventLevel, "RS_Mod::HealthCheckThread - starting...");
  try {
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // Several subscriptions may each post the message before the object exists. Only the first
      // one creates it; later ones go to DispatchMessageW(). Other threads read has_health_check_,
      // because health_check_ itself belongs to this thread.
      if (msg.message == WM_HEALTH_CHECK && msg.wParam == 1 && !health_check_) {
        Trace(kEventLevel, "RS_Mod::HealthCheckThread - connecting...");
        health_check_ = std::make_unique<CApplicationHealthCheck>(true, 0xFFFFFFFF);
        has_health_check_.store(true);
        Trace(kEventLevel, "RS_Mod::HealthCheckThread - connected");
      } else {
        DispatchMessageW(&msg);
      }
    }
    Trace(kEventLevel, "RS_Mod::HealthCheckThread - done");
  } catch (...) {
    Trace(kErrorLevel, "RS_Mod::HealthCheckThread - !! EXCEPTIONAL EXIT !! ");
  }
  // Destroyed on the thread that made it and before COM is shut down for that thread.
  health_check_.reset();
  CoUninitialize();
}

// ---- module operations ----

std::shared_ptr<CServerConnection> CServiceModule::FindServerConnection(const std::u16string& name, bool create) {
  if (name.empty()) return nullptr;
  // The lock covers both the search and the insertion, so two callers asking for one host can't
  // each make a connection. It is recursive because FindPair() is called with it already held.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const auto& c : connections_)
    if (SameHostName(c->host(), name)) return c;
  if (!create) return nullptr;
  std::shared_ptr<CServerConnection> c = CServerConnection::Create(this, name);
  connections_.push_back(c);
  return c;
}

void CServiceModule::RememberSubscribedObject(IUnknown* object) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // An object that subscribes more than once is listed once, so OnCleanup() disconnects it once
  // per pass.
  if (std::find(subscribed_.begin(), subscribed_.end(), object) == subscribed_.end()) subscribed_.push_back(object);
}

HRESULT CServiceModule::CheckRequest(const char* caller, const std::u16string& name1,
                                     const std::u16string& name2) {
  if (name1.size() > kMaxHostNameLength || name2.size() > kMaxHostNameLength) {
    Trace(kErrorLevel, "RS_Mod::%s - Invalid argument(s): max allowed size of computer name is %d characters!",
          caller, static_cast<int>(kMaxHostNameLength));
    return E_INVALIDARG;
  }
  // Class objects are open to clients before the main loop runs, so an early call waits here for
  // up to 60 s instead of being refused.
  if (WaitForSingleObject(running_event_, kMainThreadWaitMs) != WAIT_OBJECT_0) {
    Trace(kErrorLevel, "RS_Mod::%s - wait for RS_Main Thread started timed out !", caller);
    return kMainThreadTimeout;
  }
  return S_OK;
}

bool CServiceModule::FindPair(const std::u16string& name1, const std::u16string& name2,
                              std::shared_ptr<CServerConnection> c[2]) {
  c[0] = FindServerConnection(name1, true);
  c[1] = FindServerConnection(name2, true);
  // When both names mean the same host, one connection stands for both and the request is added to
  // it only once. Two empty names leave both entries null and give false, while one valid name is
  // enough: "A" and "" give A's connection and null. Callers have to skip a null entry.
  if (c[1] == c[0]) c[1] = nullptr;
  return c[0] != nullptr || c[1] != nullptr;
}

HRESULT CServiceModule::DoQueryMaster(const WCHAR* pc1, const WCHAR* pc2, IUnknown* sink, const WCHAR* application,
                                      DWORD process_id, bool postponed, LONG* request_id) {
  Trace(kEventLevel, "RS_Mod::DoQueryMaster - PID[0X%X] subscribes for RSE-states for app:'%s' on svr[%s,%s]",
        static_cast<unsigned>(process_id), Shown(application).c_str(), Shown(pc1).c_str(), Shown(pc2).c_str());
  if (request_id == nullptr) return E_POINTER;
  *request_id = 0;
  const std::u16string name1 = Text(pc1), name2 = Text(pc2);
  // Compared with S_OK and not tested with FAILED(): kMainThreadTimeout is 1460, a positive number
  // that FAILED() would take for success.
  if (const HRESULT refused = CheckRequest("DoQueryMaster", name1, name2); refused != S_OK) return refused;
  std::shared_ptr<CClientRequest> request;
  std::shared_ptr<CServerConnection> c[2];
  {
    // One hold covers finding the connections and adding the request to them. Otherwise
    // OnCleanup() could remove a connection that still has no request in between.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!FindPair(name1, name2, c)) {
      Trace(kErrorLevel, "RS_Mod::DoQueryMaster - no valid servers !");
      return E_INVALIDARG;
    }
    request = CClientRequest::Subscribe(this, pc1, pc2, sink, application, process_id, postponed);
    // No bound: the thread sets the event before anything else it does (or
    // the request closed it when the thread could not start).
    if (!request->WaitForThread(INFINITE)) {
      Trace(kErrorLevel, "RS_Mod::DoQueryMaster starting NotifyThread timed out!");
      request->Stop();
      return E_FAIL;
    }
    requests_.push_back(request);
    for (const auto& conn : c)
      if (conn) conn->AddRequest(request.get());
  }
  // Done without the module lock. The shared_ptrs in `c` keep the connections alive even if
  // CleanUp() takes them off the list meanwhile. Each step is finished for both hosts before the
  // next one begins: start, announce, then the first notification.
  for (const auto& conn : c)
    if (conn) conn->Startup();
  for (const auto& conn : c)
    if (conn) conn->Announce2Server();
  for (const auto& conn : c)
    if (conn) conn->InitialNotify(request.get());
  *request_id = request->id();
  RequestStatusDocument();
  if (!has_health_check_.load())
    if (DWORD health = health_thread_id_.load()) PostThreadMessageW(health, WM_HEALTH_CHECK, 1, 0);
  return S_OK;
}

// False means that another path, such as CleanUp(), was faster. The caller must hold its own
// shared_ptr: the erase may drop the list's last reference, and the connections are still searched
// by the bare pointer afterwards.
bool CServiceModule::TakeOutRequest(CClientRequest* request) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto it = std::find_if(requests_.begin(), requests_.end(), [request](const auto& r) { return r.get() == request; });
  if (it == requests_.end()) return false;
  requests_.erase(it);
  for (const auto& c : connections_) c->RemoveReq(request);
  return true;
}

HRESULT CServiceModule::DoReleaseNotification(LONG request_id) {
  std::shared_ptr<CClientRequest> request;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Id 0 never matches, and neither does a snapshot, since only WM_QUERY_MASTER requests may be
    // released by id. The local shared_ptr keeps the request alive until Stop(), which runs after
    // the lock is released because the requests' threads use that lock too.
    if (request_id != 0)
      for (const auto& r : requests_)
        if (r->id() == request_id && r->message() == WM_QUERY_MASTER) request = r;
    if (request == nullptr) {
      Trace(kErrorLevel, "RS_Mod::DoReleaseNotification - lClientRequest 0X%X not found !",
            static_cast<unsigned>(request_id));
      return E_INVALIDARG;
    }
    TakeOutRequest(request.get());
  }
  request->Stop();
  request.reset();
  RequestStatusDocument();
  return S_OK;
}

HRESULT CServiceModule::DoQueryMasterSync(const WCHAR* pc1, const WCHAR* pc2, LONG* state1, LONG* state2,
                                          const WCHAR* application, bool postponed) {
  Trace(kEventLevel, "RS_Mod::DoQueryMasterSync - snapshot request for RSE-states for app:'%s' on svr[%s,%s]",
        Shown(application).c_str(), Shown(pc1).c_str(), Shown(pc2).c_str());
  if (state1 == nullptr || state2 == nullptr) return E_POINTER;
  *state1 = *state2 = 0;
  const std::u16string name1 = Text(pc1), name2 = Text(pc2);
  if (const HRESULT refused = CheckRequest("DoQueryMasterSync", name1, name2); refused != S_OK) return refused;
  std::shared_ptr<CClientRequest> request;
  std::shared_ptr<CServerConnection> c[2];
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!FindPair(name1, name2, c)) {
      Trace(kErrorLevel, "RS_Mod::DoQueryMasterSync - E_INVALIDARG no valid servers found!");
      return E_INVALIDARG;
    }
    // Works like a subscription, but without a sink, without Announce2Server() and with a bounded
    // wait for the thread. The request lives only until the end of this call.
    request = CClientRequest::Snapshot(this, pc1, pc2, application, postponed);
    if (!request->WaitForThread(kMainThreadWaitMs)) {
      Trace(kErrorLevel, "RS_Mod::DoQueryMasterSync - starting SnapShotThread timed out(60s)!");
      request->Stop();
      return E_FAIL;
    }
    requests_.push_back(request);
    for (const auto& conn : c)
      if (conn) conn->AddRequest(request.get());
  }
  for (const auto& conn : c)
    if (conn) conn->Startup();
  for (const auto& conn : c)
    if (conn) conn->InitialNotify(request.get());
  const DWORD wait = settings_.SnapshotWaitMs();
  HRESULT hr = S_OK;
  // No lock is held while waiting, so other calls can go on. On a timeout both states stay 0 and
  // the answer is kMainThreadTimeout, which the last trace line shows as hr=5B4.
  if (WaitForSingleObject(request->snapshot_done(), wait) != WAIT_OBJECT_0) {
    Trace(kErrorLevel, "RS_Mod::DoQueryMasterSync - TIMEOUT (%d msec) retrieving states for app:'%s' on server(%s,%s)",
          static_cast<int>(wait), Shown(application).c_str(), Shown(pc1).c_str(), Shown(pc2).c_str());
    hr = kMainThreadTimeout;
  } else {
    const ReportedPair pair = request->GetExternalStates();
    *state1 = pair.state1;
    *state2 = pair.state2;
  }
  // Done after success and timeout alike. The result is ignored, as CleanUp() may have removed the
  // request during the wait; stopping it is still needed.
  TakeOutRequest(request.get());
  request->Stop();
  request.reset();
  RequestStatusDocument();
  Trace(kEventLevel, "RS_Mod::DoQueryMasterSync - return hr=%X, App '%s' on server(%s,%s) has state(%s, %s)",
        static_cast<unsigned>(hr), Shown(application).c_str(), Shown(pc1).c_str(), Shown(pc2).c_str(),
        ReportedStateName(*state1), ReportedStateName(*state2));
  return hr;
}

HRESULT CServiceModule::CompareHosts(const WCHAR* pc1, const WCHAR* pc2, VARIANT* apps1, VARIANT* apps2,
                                     LONG* result) {
  *result = 0;
  LONG r1 = 0, r2 = 0;
  // The snapshot is what brings the connections into being and up to date, so the lookups below
  // pass false and create nothing. They give null for an empty name or for a connection removed in
  // the meantime. `result` must not be null, while either application list may be.
  const HRESULT hr = DoQueryMasterSync(pc1, pc2, &r1, &r2, nullptr, false);
  if (FAILED(hr)) return hr;
  const std::shared_ptr<CServerConnection> c1 = FindServerConnection(Text(pc1), false);
  const std::shared_ptr<CServerConnection> c2 = FindServerConnection(Text(pc2), false);
  if (c1 == nullptr || c2 == nullptr) return E_INVALIDARG;
  // Each list is read once into a local copy, so the names handed out and the counts compared come
  // from the same text even if the connection changes meanwhile.
  const std::u16string list1 = c1->applications(), list2 = c2->applications();
  if (apps1 != nullptr) FillNames(apps1, list1);
  if (apps2 != nullptr) FillNames(apps2, list2);
  *result = CompareReportedHosts(r1, r2, SplitApplicationList(list1).size(), SplitApplicationList(list2).size());
  return hr;
}

void CServiceModule::CleanUp() {
  // The lists are swapped out under the lock and worked off without it. Requests leave the
  // connections first, then stop, and only then are the connections taken and closed, so no
  // connection refers to a request that is being destroyed. A second call finds empty lists and
  // does nothing, which matters because both the monitor and Run() call this.
  std::vector<std::shared_ptr<CClientRequest>> requests;
  std::vector<std::shared_ptr<CServerConnection>> connections;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    requests.swap(requests_);
    for (const auto& r : requests) {
      Trace(kEventLevel, "RS_SvcMod::CleanUp - deleting pClientRequest %X", static_cast<unsigned>(r->id()));
      for (const auto& c : connections_) c->RemoveReq(r.get());
    }
  }
  for (const auto& r : requests) r->Stop();
  requests.clear();
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    connections.swap(connections_);
  }
  for (const auto& c : connections) {
    Trace(kEventLevel, "RS_SvcMod::CleanUp - deleting pSvrCon %X",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(c.get())));
    c->Close();
  }
}

}  // namespace zyl::redundancy::mossgrave
