// CNTBasicService: the service frame of the monitor program.
//
// Command line: without an argument the program connects to the service
// control manager as the service (a program started by hand ends at once);
// otherwise the first argument must begin with '-' or '/' and names, without
// regard to case, "install" or "Service" (create the service entry:
// automatic start, the program path in quotes), "remove" or "UnregServer"
// (stop and delete it) or "debug" (run the service's work in the console;
// SIGINT, SIGQUIT, SIGHUP and SIGTERM are the console's Ctrl+C, Ctrl+Break,
// close and shutdown events). Anything else does nothing.
//
// As a service it reports start pending and running before its work starts
// (run, on the service thread), stop pending on the stop control, and
// stopped once run has returned. Stopping posts WM_QUIT to the service
// thread and waits at most 3000 ms for run to end.
//
// One object per program; the static entry points reach it. Threads: main
// and run on the program's (or the service's) thread, the control handler on
// the dispatcher's thread, the console handler on a signal thread.
#pragma once

#include <atomic>

#include "platform/base/types.h"
#include "platform/service/service_types.h"

namespace vigrem {

// Console control events.
enum : DWORD {
  CTRL_C_EVENT = 0,
  CTRL_BREAK_EVENT = 1,
  CTRL_CLOSE_EVENT = 2,
  CTRL_LOGOFF_EVENT = 5,
  CTRL_SHUTDOWN_EVENT = 6,
};

class CNTBasicService {
 public:
  static constexpr DWORD kStopWaitMs = 3000;
  static constexpr DWORD kStatusWaitHintMs = 3000;

  CNTBasicService();
  virtual ~CNTBasicService();
  CNTBasicService(const CNTBasicService&) = delete;
  CNTBasicService& operator=(const CNTBasicService&) = delete;

  // The program's life; returns its exit code (always 0).
  virtual int main(int argc, char** argv);
  virtual void serviceMain(DWORD argc, LPWSTR* argv);
  virtual void service_ctrl(DWORD code);
  virtual bool consoleHandler(DWORD event);
  virtual DWORD run();
  virtual bool stopService();
  virtual void cmdInstallService();
  virtual void cmdRemoveService();
  virtual void writeTrace(const WCHAR* line);

  BOOL reportStatus(DWORD state, DWORD exit_code, DWORD wait_hint);
  void trace(const WCHAR* format, ...);

  bool isService() const { return m_bIsService.load(); }
  const WCHAR* serviceName() const { return m_szServiceName; }
  DWORD serviceThreadId() const { return m_dwServiceThreadId.load(); }

 protected:
  void setNames(const WCHAR* name);
  // The event-log error entry (service entry only).
  void addToMessageLog(const WCHAR* message);
  // The system text of the current last error, "%s (0x%x)", in 256
  // characters; empty when it does not fit.
  void errorText(WCHAR* out, size_t capacity);

 private:
  void runConsole();

  SERVICE_STATUS m_status{};
  SERVICE_STATUS_HANDLE m_hStatus = nullptr;
  std::atomic<DWORD> m_dwServiceThreadId{0};
  HANDLE m_hRunEnded = nullptr;
  std::atomic<bool> m_bIsService{false};
  WCHAR m_szServiceName[256] = {};
  WCHAR m_szDisplayName[256] = {};
  WCHAR m_szDependencies[257] = {};
};

}  // namespace vigrem
