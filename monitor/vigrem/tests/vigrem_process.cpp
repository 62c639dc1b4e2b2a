#include "monitor/vigrem/tests/vigrem_process.h"

#include <signal.h>

#include <fstream>
#include <string>

#include "common/ipc/shm_central_client.h"
#include "monitor/vigrem/zyl_monitor.h"
#include "platform/base/access_rights.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "tests/support/wait.h"

namespace vigrem::test {

bool MonitorRunning() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kRunningEventName);
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

bool CatchesConsoleSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (1ull << (SIGINT - 1))) != 0;
  }
  return false;
}

zyl::test::ChildProcess StartMonitor() {
  zyl::test::ChildProcess monitor = zyl::test::ChildProcess::StartProgram(VIGREM_PROGRAM, {"-debug"});
  bool ready = zyl::test::WaitUntil(
      [&] {
        HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\ZYL-Central-Shm-Server");
        if (block != nullptr) CloseHandle(block);
        return block != nullptr && MonitorRunning();
      },
      zyl::test::kDefaultWait);
  if (!ready) monitor.Kill();
  return ready ? std::move(monitor) : zyl::test::ChildProcess();
}

std::optional<int> StopMonitor(zyl::test::ChildProcess& monitor) {
  monitor.Kill(SIGINT);
  return monitor.Wait(zyl::test::kDefaultWait);
}

}  // namespace vigrem::test
