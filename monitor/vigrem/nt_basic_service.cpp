/*
 * Runs the program's one object either as a service or in the console, and sends both modes down
 * the same stopping path. main picks the mode; serviceMain and runConsole each store the working
 * thread's id and create the end event before they call run. A stop comes in on another thread
 * through service_ctrl or consoleHandler, and stopService posts WM_QUIT to the stored thread and
 * waits for the event, which is set once run has returned. Failure texts come from the calling
 * thread's last error, so they are fetched before other calls can change it.
 */
#include "monitor/vigrem/nt_basic_service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>

#include "common/debug_output.h"
#include "platform/base/win_time.h"
#include "platform/base/errors.h"
#include "platform/base/error_text.h"
#include "platform/base/executable_path.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"

namespace vigrem {
namespace {

// The service API takes plain functions without a context pointer, so ServiceMainEntry and
// ControlEntry find the object here.
CNTBasicService* g_service = nullptr;
// Numbers the pending reports: the start-pending report takes 1, a later stop-pending one 2. It is
// atomic because reports come from the service thread as well as from the control handler.
std::atomic<DWORD> g_checkpoint{1};
// Read end, then write end. They are -1 while no console run holds the pipe open, and
// OnConsoleSignal then writes nothing.
int g_signal_pipe[2] = {-1, -1};

void ServiceMainEntry(DWORD argc, LPWSTR* argv) {
  if (g_service != nullptr) g_service->serviceMain(argc, argv);
}

void ControlEntry(DWORD code) {
  if (g_service != nullptr) g_service->service_ctrl(code);
}

// Runs in signal context, so it only turns the signal into a one-byte event code and writes it,
// write being async-signal-safe. SIGTERM takes the default branch and becomes CTRL_SHUTDOWN_EVENT,
// 6.
void OnConsoleSignal(int signal_number) {
  unsigned char code = 0;
  switch (signal_number) {
    case SIGINT:
      code = CTRL_C_EVENT;
      break;
    case SIGQUIT:
      code = CTRL_BREAK_EVENT;
      break;
    case SIGHUP:
      code = CTRL_CLOSE_EVENT;
      break;
    default:
      code = CTRL_SHUTDOWN_EVENT;
      break;
  }
  if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &code, 1);
}

bool SwitchIs(const char* text, const char* name) { return ::strcasecmp(text, name) == 0; }

// The calling thread, with its message queue made: a stop posts WM_QUIT to
// the thread that runs the program, and a post to a thread without a queue
// is lost, so a stop asked for during the start-up would be.
DWORD ThreadWithQueue() {
  MSG probe;
  PeekMessageW(&probe, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  return GetCurrentThreadId();
}

}  // namespace

CNTBasicService::CNTBasicService() {
  setNames(u"ZylMonitor");
  g_service = this;
}

CNTBasicService::~CNTBasicService() {
  if (m_hRunEnded != nullptr) CloseHandle(m_hRunEnded);
  // Left alone when another object has registered itself since.
  if (g_service == this) g_service = nullptr;
}

void CNTBasicService::setNames(const WCHAR* name) {
  swprintf_s(m_szServiceName, 256, u"%ls", name);
  swprintf_s(m_szDisplayName, 256, u"%ls", name);
}

int CNTBasicService::main(int argc, char** argv) {
  trace(u"main() -->");
  if (argc < 2) {
    // The pair of nulls ends the table. The program's thread stays inside the dispatcher call
    // while the service runs.
    SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, &ServiceMainEntry}, {nullptr, nullptr}};
    StartServiceCtrlDispatcherW(table);
  } else if (argv[1][0] == '-' || argv[1][0] == '/') {
    // Skips the '-' or '/', so "-debug" and "/DEBUG" both reach runConsole.
    const char* name = argv[1] + 1;
    if (SwitchIs(name, "install") || SwitchIs(name, "Service")) {
      cmdInstallService();
    } else if (SwitchIs(name, "remove") || SwitchIs(name, "UnregServer")) {
      cmdRemoveService();
    } else if (SwitchIs(name, "debug")) {
      runConsole();
    }
  }
  trace(u"main() <--");
  return 0;
}

void CNTBasicService::runConsole() {
  m_bIsService.store(false);
  // Stored, like the event below, before the signal handlers go in: a Ctrl+C right after that
  // makes stopService post to this id and wait on that event.
  m_dwServiceThreadId.store(ThreadWithQueue());
  m_hRunEnded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Console events arrive as signals; a thread of their own hands them to
  // the console handler, outside the signal context.
  std::thread console;
  // Without a pipe the handlers are not installed either; the signals keep the action they had and
  // run goes on.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
    struct sigaction action {};
    action.sa_handler = &OnConsoleSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(s, &action, nullptr);
    console = std::thread([this] {
      unsigned char code = 0;
      while (::read(g_signal_pipe[0], &code, 1) == 1) {
        // 0xFF is none of the console event codes; runConsole writes it after run to end this
        // thread.
        if (code == 0xFF) break;
        consoleHandler(code);
      }
    });
  }
  run();
  // Must come before the join: the console thread may be inside stopService waiting for this
  // event, and would hold up the join for as long as 3000 ms.
  if (m_hRunEnded != nullptr) SetEvent(m_hRunEnded);
  if (console.joinable()) {
    unsigned char end = 0xFF;
    (void)!::write(g_signal_pipe[1], &end, 1);
    console.join();
    // The default actions return before the pipe is closed, so that a later signal does not write
    // to a descriptor number that is closed or already reused.
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(s, SIG_DFL);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
}

void CNTBasicService::serviceMain(DWORD, LPWSTR*) {
  m_bIsService.store(true);
  m_hStatus = RegisterServiceCtrlHandlerW(m_szServiceName, &ControlEntry);
  if (m_hStatus != nullptr) {
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwServiceSpecificExitCode = 0;
  }
  // Queue, thread id and end event exist before the running report below. Start pending accepts no
  // controls, so a stop can arrive only after that report, when stopService has all it needs.
  m_dwServiceThreadId.store(ThreadWithQueue());
  m_hRunEnded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  reportStatus(SERVICE_START_PENDING, NO_ERROR, kStatusWaitHintMs);
  reportStatus(SERVICE_RUNNING, NO_ERROR, kStatusWaitHintMs);
  run();
  if (m_hRunEnded != nullptr) SetEvent(m_hRunEnded);
  reportStatus(SERVICE_STOPPED, NO_ERROR, 0);
}

BOOL CNTBasicService::reportStatus(DWORD state, DWORD exit_code, DWORD wait_hint) {
  // In the console there is no control manager to tell; TRUE lets callers carry on as if the
  // report had been made.
  if (!m_bIsService.load()) return TRUE;
  m_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  m_status.dwCurrentState = state;
  m_status.dwWin32ExitCode = exit_code;
  m_status.dwWaitHint = wait_hint;
  // A checkpoint shows progress within a pending state, so the settled states carry 0 and each
  // pending report takes the next number.
  m_status.dwCheckPoint =
      state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_checkpoint.fetch_add(1);
  BOOL ok = SetServiceStatus(m_hStatus, &m_status);
  // Called straight after the failure, since addToMessageLog reads the last error itself.
  if (!ok) addToMessageLog(u"SetServiceStatus");
  return ok;
}

void CNTBasicService::service_ctrl(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      trace(u"CNTBasicService::service_ctrl(SERVICE_CONTROL_STOP) %s.", m_szDisplayName);
      // Reported before stopService, which can block this handler for up to 3000 ms. The stopped
      // report is left to serviceMain, so this case returns without the report at the end.
      reportStatus(SERVICE_STOP_PENDING, NO_ERROR, 0);
      stopService();
      return;
    case SERVICE_CONTROL_PAUSE:
      trace(u"CNTBasicService::service_ctrl(SERVICE_CONTROL_PAUSE) %s.", m_szDisplayName);
      break;
    case SERVICE_CONTROL_CONTINUE:
      trace(u"CNTBasicService::service_ctrl(SERVICE_CONTROL_CONTINUE) %s.", m_szDisplayName);
      break;
    case SERVICE_CONTROL_INTERROGATE:
      trace(u"CNTBasicService::service_ctrl(SERVICE_CONTROL_INTERROGATE) %s.", m_szDisplayName);
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      trace(u"CNTBasicService::service_ctrl(SERVICE_CONTROL_SHUTDOWN) %s.", m_szDisplayName);
      stopService();
      return;
    default:
      break;
  }
  // Pause, continue, interrogate and unknown codes change nothing; they repeat the state last
  // reported.
  reportStatus(m_status.dwCurrentState, NO_ERROR, 0);
}

// Returns whether the event was handled. Logoff and unknown codes return false and leave the
// program running; the other events stop it, whatever stopService answers.
bool CNTBasicService::consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      trace(u"CNTBasicService::consoleHandler(CTRL_C_EVENT) %s.", m_szDisplayName);
      break;
    case CTRL_BREAK_EVENT:
      trace(u"CNTBasicService::consoleHandler(CTRL_BREAK_EVENT) %s.", m_szDisplayName);
      break;
    case CTRL_CLOSE_EVENT:
      trace(u"CNTBasicService::consoleHandler(CTRL_CLOSE_EVENT) %s.", m_szDisplayName);
      break;
    case CTRL_LOGOFF_EVENT:
      trace(u"CNTBasicService::consoleHandler(CTRL_LOGOFF_EVENT) %s.", m_szDisplayName);
      return false;
    case CTRL_SHUTDOWN_EVENT:
      trace(u"CNTBasicService::consoleHandler(CTRL_SHUTDOWN_EVENT) %s.", m_szDisplayName);
      break;
    default:
      trace(u"CNTBasicService::consoleHandler(dwCtrlType(%u)) %s.", static_cast<unsigned>(event),
            m_szDisplayName);
      return false;
  }
  stopService();
  return true;
}

// GetMessageW gives 0 for WM_QUIT and -1 on an error, and both end the loop. An override has to
// return on WM_QUIT too, because that message is how stopService asks for the end.
DWORD CNTBasicService::run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

// Must be called from a thread other than the one in run: the event is set only after run returns,
// so a call from inside run would wait the full 3000 ms and return false.
bool CNTBasicService::stopService() {
  trace(u"stopService -->");
  PostThreadMessageW(m_dwServiceThreadId.load(), WM_QUIT, 0, 0);
  bool ended = m_hRunEnded != nullptr && WaitForSingleObject(m_hRunEnded, kStopWaitMs) == WAIT_OBJECT_0;
  trace(u"stopService <--");
  return ended;
}

void CNTBasicService::cmdInstallService() {
  WCHAR error[256];
  std::u16string program = zyl::platform::Utf8ToUtf16Lossy(zyl::platform::ExecutablePath());
  // The 2 stands for the quotes added below: a path of 257 characters becomes 259 and passes, one
  // of 258 is refused.
  if (program.empty() || program.size() + 2 >= 260) {
    errorText(error, 256);
    trace(u"Unable to install %s - %s", m_szDisplayName, error);
    return;
  }
  std::u16string quoted = u"\"" + program + u"\"";
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    errorText(error, 256);
    trace(u"OpenSCManager failed - %s", error);
    return;
  }
  SC_HANDLE service = CreateServiceW(manager, m_szServiceName, m_szDisplayName, SERVICE_QUERY_STATUS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                     m_szDependencies, nullptr, nullptr);
  if (service != nullptr) {
    trace(u"%s installed.", m_szDisplayName);
    CloseServiceHandle(service);
  } else {
    errorText(error, 256);
    trace(u"CreateService failed - %s", error);
  }
  CloseServiceHandle(manager);
}

void CNTBasicService::cmdRemoveService() {
  WCHAR error[256];
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    errorText(error, 256);
    trace(u"OpenSCManager failed - %s", error);
    return;
  }
  // Stop and query rights serve the loop below, DELETE serves DeleteService.
  SC_HANDLE service = OpenServiceW(manager, m_szServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    errorText(error, 256);
    trace(u"OpenService failed - %s", error);
    CloseServiceHandle(manager);
    return;
  }
  SERVICE_STATUS status{};
  // ControlService also fails when the service is not running, so a failure is only traced and the
  // deletion goes ahead.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    trace(u"Stopping %s.", m_szDisplayName);
    Sleep(1000);
    // Polls once a second for as long as the service reports stop pending, without an upper limit.
    // A failed query ends the loop too, and the text below then follows the last status read.
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
      trace(u".");
      Sleep(1000);
    }
    if (status.dwCurrentState == SERVICE_STOPPED)
      trace(u"\n%s stopped.", m_szDisplayName);
    else
      trace(u"\n%s failed to stop.", m_szDisplayName);
  } else {
    trace(u"\ncmdRemoveService(). ControlService(%s) failed! GetLastError(%u).", m_szDisplayName,
          static_cast<unsigned>(GetLastError()));
  }
  if (DeleteService(service)) {
    trace(u"%s removed.", m_szDisplayName);
  } else {
    errorText(error, 256);
    trace(u"DeleteService failed - %s", error);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

void CNTBasicService::writeTrace(const WCHAR* line) { zyl::WriteDebugOutput(line); }

void CNTBasicService::trace(const WCHAR* format, ...) {
  WCHAR line[2048];
  va_list args;
  va_start(args, format);
  int written = vswprintf_s(line, 2048, format, args);
  va_end(args);
  // A failed format writes an empty line instead of whatever the buffer holds.
  if (written < 0) line[0] = 0;
  writeTrace(line);
}

void CNTBasicService::addToMessageLog(const WCHAR* message) {
  if (!m_bIsService.load()) return;
  // Taken first, because RegisterEventSourceW may replace the last error.
  DWORD error = GetLastError();
  HANDLE source = RegisterEventSourceW(nullptr, m_szServiceName);
  if (source == nullptr) return;
  // Holds the longest case: 255 name characters, 8 for " error: " and 11 for a negative number
  // make 274 and the terminator.
  WCHAR first[356];
  swprintf_s(first, 356, u"%s error: %d", m_szServiceName, static_cast<int>(error));
  LPCWSTR strings[2] = {first, message};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

void CNTBasicService::errorText(WCHAR* out, size_t capacity) {
  DWORD error = GetLastError();
  const char* text = zyl::platform::SystemErrorText(error);
  std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(text != nullptr ? text : "");
  out[0] = 0;
  // 14 covers " (0x", up to 8 hex digits, ")" and the terminator, so with 256 characters a system
  // text of up to 242 fits. A longer one leaves the output empty rather than cut.
  if (wide.size() + 14 <= capacity)
    swprintf_s(out, capacity, u"%ls (0x%x)", wide.c_str(), static_cast<unsigned>(error));
}

}  // namespace vigrem
