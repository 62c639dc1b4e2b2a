// Stops a service of the current instance through the service control
// manager and waits (bounded) until it reports stopped and its process has
// ended. False when either did not happen in time. And the process of a
// running service.
#pragma once

#include <signal.h>

#include <chrono>

#include "platform/service/service_control.h"
#include "tests/support/wait.h"

namespace zyl::redundancy::test {

inline bool StopInstanceService(const WCHAR* name, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  bool stopped = true;
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                         sizeof process, &needed);
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED)
      ControlService(service, SERVICE_CONTROL_STOP, &status);
    stopped = zyl::test::WaitUntil(
        [&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; },
        wait);
    if (process.dwProcessId != 0) {
      const pid_t pid = static_cast<pid_t>(process.dwProcessId);
      stopped = zyl::test::WaitUntil([&] { return ::kill(pid, 0) != 0; }, wait) && stopped;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return stopped;
}

// The process of the service `name` of the current instance (0 when it
// does not run).
inline DWORD ServiceProcessId(const WCHAR* name = u"Tandrel") {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager != nullptr ? OpenServiceW(manager, name, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS process{};
  DWORD needed = 0;
  if (service != nullptr)
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), sizeof process,
                         &needed);
  if (service != nullptr) CloseServiceHandle(service);
  if (manager != nullptr) CloseServiceHandle(manager);
  return process.dwProcessId;
}

inline bool StopTandrelService(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  return StopInstanceService(u"Tandrel", wait);
}

}  // namespace zyl::redundancy::test
