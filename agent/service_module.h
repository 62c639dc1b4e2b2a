// CServiceModule: the frame of the agent program Ostrig, at the same time a
// service of the instance and the local COM server of OstrigComp.
//
// Command line: the text after each "-" or "/" is compared, without case,
// with the switches below, and counts only when it is the whole rest of the
// line; the first recognised switch decides, other text is skipped:
//   "UnregServer"  remove the COM registration and the service entry
//   "RegServer"    register as a plain local server (an installed service
//                  is stopped and deleted); "Install" does the same
//   "Service"      register as a service (AppID "LocalService" and
//                  "ServiceParameters", the service entry, retried 3 times)
//   "Start"        start the installed service (exit code 1 on success)
//   "Debug"        run as a plain program
//   none           the AppID key must open (else its registry error is the
//                  exit code); with "LocalService" present the program
//                  connects to the service manager, and runs as a plain
//                  program when that fails (a start by hand or by COM
//                  activation, "-Embedding").
//
// A service start with one argument is a start for COM: when the service
// stopped less than 60 s before ("ServiceStopEvent", the UTC time written
// at every stop), it reports SERVICE_STOPPED after 200 ms without running.
// A stored time in the future (the clock was set back) refuses nothing.
//
// The run: the class objects are registered; when discovery or the central
// communication is installed and no set-up runs (IsAgentNeeded), the links
// an isolation left down come up again, the agent object starts and the
// main thread's message loop runs until WM_QUIT: from the stop thread of a
// stop, shutdown or pre-shutdown control, or, as a plain program, when the
// last client is gone.
//
// "ostrig.txt" (FileTrace nonzero) is written in the instance's log folder.
//
// Ownership: one object per program, on main()'s stack. Threads: Main from
// the main thread; the handler on the dispatcher's thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/base/types.h"
#include "platform/service/service_types.h"

namespace zyl::com {
class LocalServer;
}

namespace zyl::agent {

inline constexpr const WCHAR* kOstrigServiceName = u"Ostrig";
inline constexpr const WCHAR* kOstrigAppIdKey = u"AppID\\{AE4B201F-289A-4ADD-AA0D-80C2B180E4F8}";
inline constexpr const WCHAR* kOstrigDiscoveryKey = u"Software\\Halvorn\\ZYL\\Discovery";
inline constexpr const WCHAR* kOstrigRunningEvent = u"Global\\OSTRIG.EXE-OSTRIG::runService()";
// How long after a stop a start for COM is refused (seconds).
inline constexpr double kComRestartBlockSeconds = 60.0;

enum class OstrigSwitch { kNone, kUnregServer, kRegServer, kService, kInstall, kStart, kDebug };

// The switch of a command line (argv[1..argc)).
OstrigSwitch ParseOstrigSwitch(int argc, const char* const* argv);

// A start for COM at `now` after a stop stored as `stored` (16 bytes of a
// UTC SYSTEMTIME, or `stored_size` other than 16 when none): refused when
// the stop is less than 60 s old. *elapsed (may be null) gets the seconds
// since the stop (negative for a stop in the future).
bool RefuseComStart(const BYTE* stored, DWORD stored_size, const FILETIME& now, double* elapsed);

// Discovery ("Discovery") or the central communication ("QvE") is
// installed (its services key holds a value) and no set-up runs.
bool IsAgentNeeded();

// One line to "ostrig.txt" in the instance's log folder, when "FileTrace"
// is nonzero.
void TraceToFile(const char* format, ...);
// The file TraceToFile writes.
std::string TraceFilePath();

class CServiceModule {
 public:
  explicit CServiceModule(com::LocalServer* server);
  ~CServiceModule();
  CServiceModule(const CServiceModule&) = delete;
  CServiceModule& operator=(const CServiceModule&) = delete;

  int Main(int argc, char** argv);

  static CServiceModule* Current();

  void ServiceMain(DWORD argc, LPWSTR* argv);
  DWORD HandlerEx(DWORD control, DWORD event_type, void* data);
  void SetServiceStatus(DWORD state);
  void Run();
  // The last client is gone: a plain program ends.
  void Unlock();

  bool IsInstalled();
  bool Install();
  bool Uninstall();
  bool StartInstalledService();
  HRESULT RegisterServer(bool type_library, bool as_service);
  HRESULT UnregisterServer();

  // The clock of the COM-start check (tests set it).
  std::function<FILETIME()> clock;

 private:
  int MainWithDiagnosis(int argc, char** argv);
  void LogEvent(WORD type, const WCHAR* text);
  void StopFromHandler(DWORD control);

  com::LocalServer* const m_server;
  SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
  SERVICE_STATUS m_status{};
  std::atomic<DWORD> m_mainThread{0};
  std::atomic<bool> m_quit{false};
  bool m_runAsService = true;
  // Started by activation: the run holds the module from before the class
  // objects are offered until the first reference handed to another
  // process (the client that started the program), so that the agent's
  // own in-process users (its type servers, loaded while it starts) never
  // give back the module's last lock before that client was served. A
  // client that never comes is left to activation's clientless bound.
  bool m_holdUntilServed = false;
  std::atomic<bool> m_startHold{false};
  void ReleaseStartHold();
};

}  // namespace zyl::agent
