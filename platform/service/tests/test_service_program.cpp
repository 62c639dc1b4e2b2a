// A small service program for the tests: it runs through RunServiceProgram,
// reports its states, writes every control it receives and its arguments to
// the event log, and stops on SERVICE_CONTROL_STOP.
//
// Environment: ZYL_TEST_SERVICE_NAME names the service (default
// "ZylTestSvc"); ZYL_TEST_SERVICE_MODE "no-handler" returns from ServiceMain
// without registering a handler, "specific-exit" stops with the
// service-specific exit code 7, "shutdown-aware" accepts the shutdown and
// pre-shutdown controls and stops on them too.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_program.h"

namespace {

// main sets this before RunServiceProgram is called and nothing writes it afterwards, so the
// service code reads it without a lock.
std::u16string g_name;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{};
// Guards g_status and g_stopping. It is not recursive and Report locks it, so no caller may hold
// it when calling Report.
std::mutex g_mutex;
std::condition_variable g_stop;
bool g_stopping = false;

// Opens and closes the event source for each message. When the source cannot be opened, the
// message is dropped and the service carries on.
void Log(const std::string& text) {
  HANDLE source = RegisterEventSourceW(nullptr, g_name.c_str());
  if (source == nullptr) return;
  std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(text);
  LPCWSTR strings[] = {wide.c_str()};
  ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 1, 257, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// Sends the whole of g_status each time, so exit codes stored there beforehand go out with the
// next report.
void Report(DWORD state, DWORD accepted) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  SetServiceStatus(g_handle, &g_status);
}

std::string Mode();

DWORD Accepted() {
  const DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  return Mode() == "shutdown-aware" ? accepted | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : accepted;
}

// The context is the value given at registration, so a stop control is logged as "control 1
// context 42".
DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  Log("control " + std::to_string(control) + " context " +
      std::to_string(reinterpret_cast<std::uintptr_t>(context)));
  switch (control) {
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_STOP: {
      // This must come before the lock below: Report takes the same mutex, and calling it with the
      // lock held would deadlock. Accepting no controls keeps further ones away while the service
      // stops.
      Report(SERVICE_STOP_PENDING, 0);
      std::lock_guard<std::mutex> lock(g_mutex);
      // Set under the mutex, so the change cannot fall between ServiceMain's check of the flag and
      // its going to sleep.
      g_stopping = true;
      g_stop.notify_all();
      return NO_ERROR;
    }
    // There is no work to suspend; pausing and continuing change only the reported state.
    case SERVICE_CONTROL_PAUSE:
      Report(SERVICE_PAUSED, Accepted());
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      Report(SERVICE_RUNNING, Accepted());
      return NO_ERROR;
    default:
      return NO_ERROR;
  }
}

std::string Mode() {
  const char* mode = std::getenv("ZYL_TEST_SERVICE_MODE");
  // A std::string must not be built from a null pointer, so an unset variable becomes the empty
  // mode.
  return mode != nullptr ? mode : "";
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  if (Mode() == "no-handler") return;
  std::string args;
  // Each argument gets its own brackets, which keeps blanks and empty arguments visible: "a b" and
  // "" are logged as "args [a b] []".
  for (DWORD i = 0; i < argc; ++i) args += " [" + zyl::platform::Utf16ToUtf8Lossy(argv[i]) + "]";
  // 42 is a marker for the log and is never dereferenced.
  g_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), &Handler, reinterpret_cast<LPVOID>(42));
  if (g_handle == nullptr) return;
  Report(SERVICE_START_PENDING, 0);
  Log("args" + args);
  Report(SERVICE_RUNNING, Accepted());
  Log("service running");
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // Runs until the stop control; the test bounds its own waits.
    g_stop.wait(lock, [] { return g_stopping; });
  }
  Log("service stopped");
  if (Mode() == "specific-exit") {
    std::lock_guard<std::mutex> lock(g_mutex);
    // This code tells the service manager to look at the service-specific field. The block ends,
    // releasing the mutex, before Report locks it again.
    g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = 7;
  }
  Report(SERVICE_STOPPED, 0);
}

std::u16string RegistrationKey() { return u"Software\\ZylServiceTest\\" + g_name; }

}  // namespace

int main(int argc, char** argv) {
  const char* name = std::getenv("ZYL_TEST_SERVICE_NAME");
  // An empty variable counts as unset.
  g_name =
      zyl::platform::Utf8ToUtf16Lossy(name != nullptr && name[0] != '\0' ? name : "ZylTestSvc");

  zyl::platform::ServiceProgramSpec spec;
  spec.service_name = g_name;
  spec.display_name = g_name + u" (test)";
  spec.description = u"Service used by the platform tests";
  spec.service_main = &ServiceMain;
  spec.register_server = [] {
    DWORD one = 1;
    LSTATUS st = RegSetKeyValueW(HKEY_LOCAL_MACHINE, RegistrationKey().c_str(), u"Registered",
                                 REG_DWORD, &one, sizeof one);
    return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  };
  spec.unregister_server = [] {
    LSTATUS st = RegDeleteTreeW(HKEY_LOCAL_MACHINE, RegistrationKey().c_str());
    if (st == ERROR_SUCCESS) st = RegDeleteKeyW(HKEY_LOCAL_MACHINE, RegistrationKey().c_str());
    // A key that is already gone counts as success, so unregistering twice gives S_OK.
    return st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND
               ? S_OK
               : HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  };
  spec.run_plain = [](int, char**) {
    std::printf("plain mode\n");
    std::fflush(stdout);
    return 3;
  };
  return zyl::platform::RunServiceProgram(argc, argv, spec);
}
