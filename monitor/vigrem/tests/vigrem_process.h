// The monitor program as a child of a test: started in console mode in the
// test's instance, ready once its running event exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitor/vigrem/monitor_telegram.h"
#include "platform/base/types.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace vigrem::test {

// A client of the monitor pipe that writes and reads raw messages.
class RawPipeClient {
 public:
  RawPipeClient() = default;
  ~RawPipeClient();
  RawPipeClient(const RawPipeClient&) = delete;
  RawPipeClient& operator=(const RawPipeClient&) = delete;

  // Connects to "Zyl_Monitor_X" in message mode (bounded wait) and makes one
  // request, so that the monitor has taken the client on when it returns.
  bool Connect();
  bool Write(const std::vector<uint8_t>& message);
  // The next message, or nothing when none arrived within the time-out.
  std::optional<std::vector<uint8_t>> Read(std::chrono::milliseconds timeout);
  // Write, then the next message.
  std::optional<std::vector<uint8_t>> Exchange(const std::vector<uint8_t>& message);

 private:
  HANDLE pipe_ = nullptr;
};

// An application telegram for the process `pid` (as registrant and
// application).
CApplication AppRecord(uint32_t opcode, const char16_t* name, DWORD pid, DWORD status = 0,
                       DWORD timeout = 0);
std::vector<uint8_t> Bytes(const CApplication& record);
// The result of a plain 4-byte reply (0xDEADBEEF for any other reply).
HRESULT Word(const std::vector<uint8_t>& reply);
// A telegram of `size` bytes that starts with the opcode (as much of it as fits).
std::vector<uint8_t> Telegram(uint32_t opcode, size_t size);

// Starts "Vigrem -debug" and waits (bounded) until the running event and
// the central shared-memory channel exist; an invalid child on time-out.
zyl::test::ChildProcess StartMonitor();
// Whether the console monitor `pid` has its console handler in place.
bool CatchesConsoleSignals(pid_t pid);
// Whether the running event can be opened now.
bool MonitorRunning();
// Whether the monitor runs and its pipe takes clients: the running event
// comes first, the pipe only once the monitor's start-up has succeeded.
bool MonitorServing();
// Ctrl+C to the console monitor, then its exit code (nothing on time-out).
std::optional<int> StopMonitor(zyl::test::ChildProcess& monitor);

// The monitor of every host of a test network ("Vigrem -debug"), started at
// construction, before the host's programs, and stopped at destruction. A
// host's programs wait for MonitorServing themselves.
class HostMonitors {
 public:
  explicit HostMonitors(zyl::test::TestNetwork& net);
  ~HostMonitors();
  HostMonitors(const HostMonitors&) = delete;
  HostMonitors& operator=(const HostMonitors&) = delete;

 private:
  std::vector<zyl::test::ChildProcess> monitors_;
};

}  // namespace vigrem::test
