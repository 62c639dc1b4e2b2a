// A double of the central communication service "Harbek" for the tests of
// the redundancy control's supervision: a service of the instance that
// reports running until it is stopped, run from the test binary itself
// (include in one source file of a test binary).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "redundancy/control/tests/tandrel_service_stop.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace harbek_double {

// A service that reports running until it is stopped: the central
// communication service as the supervision sees it.
inline HANDLE g_harbek_stop = nullptr;
// Set by HarbekMain and used by ReportHarbek, so no state can be reported before the handler is
// registered.
inline SERVICE_STATUS_HANDLE g_harbek_status = nullptr;

// The zeroed structure leaves the exit codes, checkpoint and wait hint at 0, so a stop counts as
// one without an error.
inline void ReportHarbek(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  SetServiceStatus(g_harbek_status, &status);
}

// Only signals the event and returns; HarbekMain, woken by it, reports the stopped state. Other
// controls are answered with NO_ERROR and change nothing.
inline DWORD HarbekHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) SetEvent(g_harbek_stop);
  return NO_ERROR;
}

inline void HarbekMain(DWORD, LPWSTR*) {
  // Created before the handler is registered, because a stop control may arrive from then on and
  // needs a valid event. The event is manual-reset, so a stop that comes before the wait stays set
  // and the wait returns at once.
  g_harbek_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_harbek_status = RegisterServiceCtrlHandlerExW(u"Harbek", &HarbekHandler, nullptr);
  ReportHarbek(SERVICE_RUNNING);
  WaitForSingleObject(g_harbek_stop, INFINITE);  // the stop control ends it
  ReportHarbek(SERVICE_STOPPED);
}

ZYL_CHILD(harbek_service) {
  (void)args;
  std::u16string name = u"Harbek";
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &HarbekMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped, so `name` and `table` outlive their use; 1 means that
  // the dispatcher could not run the service.
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

inline std::string SelfPath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminating zero, so the length comes from its result; a failure gives an
  // empty string.
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

inline void InstallHarbek() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // The quotes keep a path with spaces in one piece; the option after it makes the test binary run
  // the child above instead of its tests.
  std::u16string image =
      zyl::platform::Utf8ToUtf16Lossy("\"" + SelfPath() + "\" --zyl-child harbek_service");
  SC_HANDLE service =
      CreateServiceW(manager, u"Harbek", u"Harbek", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                     nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}
// Returns 0 when the query fails, which is no service state (SERVICE_STOPPED is 1), and then
// leaves `pid` untouched.
inline DWORD HarbekState(SC_HANDLE service, pid_t* pid = nullptr) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                            sizeof status, &needed))
    return 0;
  if (pid != nullptr) *pid = static_cast<pid_t>(status.dwProcessId);
  return status.dwCurrentState;
}
inline void StartHarbek() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, u"Harbek", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  // StartServiceW can return while the service is still starting, so the state is polled until
  // HarbekMain has reported running.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return HarbekState(service) == SERVICE_RUNNING; },
                                   zyl::test::kDefaultWait));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}
inline void StopHarbek() { EXPECT_TRUE(zyl::redundancy::test::StopInstanceService(u"Harbek", zyl::test::kDefaultWait)); }
inline void RemoveHarbek() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, u"Harbek", DELETE);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(DeleteService(service));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace harbek_double
