#include "monitor/vigrem/tests/vigrem_process.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "common/ipc/shm_central_client.h"
#include "monitor/vigrem/zyl_monitor.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/files/file_api.h"
#include "platform/kernel/file_mapping.h"
#include "platform/pipe/named_pipe.h"
#include "tests/support/wait.h"

namespace vigrem::test {

RawPipeClient::~RawPipeClient() {
  if (pipe_ != nullptr) CloseHandle(pipe_);
}

bool RawPipeClient::Connect() {
  zyl::test::WaitUntil(
      [&] {
        pipe_ = zyl::platform::OpenPipeClientEnd(u"\\\\.\\pipe\\Zyl_Monitor_X", GENERIC_READ | GENERIC_WRITE, 0);
        if (pipe_ == INVALID_HANDLE_VALUE) pipe_ = nullptr;
        return pipe_ != nullptr;
      },
      zyl::test::kDefaultWait);
  if (pipe_ == nullptr) return false;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr)) return false;
  // One answered request: from then on the monitor counts this client among
  // those that receive its notifications.
  // The monitor may take the client on before it answers: notifications
  // that come first are passed over (bounded).
  std::vector<uint8_t> probe(16, 0);
  probe[0] = 0xFF;
  if (!Write(probe)) return false;
  const auto deadline = std::chrono::steady_clock::now() + zyl::test::kDefaultWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = Read(zyl::test::kDefaultWait);
    if (!reply) return false;
    if (reply->size() == 4) return true;
  }
  return false;
}

bool RawPipeClient::Write(const std::vector<uint8_t>& message) {
  DWORD written = 0;
  return WriteFile(pipe_, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
         written == message.size();
}

std::optional<std::vector<uint8_t>> RawPipeClient::Read(std::chrono::milliseconds timeout) {
  DWORD available = 0, left = 0;
  bool arrived = zyl::test::WaitUntil(
      [&] { return PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, &left) && left != 0; },
      timeout);
  if (!arrived) return std::nullopt;
  std::vector<uint8_t> message(left);
  DWORD read = 0;
  if (!ReadFile(pipe_, message.data(), left, &read, nullptr)) return std::nullopt;
  message.resize(read);
  return message;
}

std::optional<std::vector<uint8_t>> RawPipeClient::Exchange(const std::vector<uint8_t>& message) {
  if (!Write(message)) return std::nullopt;
  return Read(zyl::test::kDefaultWait);
}

CApplication AppRecord(uint32_t opcode, const char16_t* name, DWORD pid, DWORD status,
                       DWORD timeout) {
  CApplication record{};
  record.m_dwOpcode = opcode;
  record.m_dwFamily = kFamilyApplication;
  record.m_dwLength = sizeof(record);
  record.m_dwProcessId = pid;
  record.m_dwAppProcessId = pid;
  record.m_dwStatus = status;
  record.m_dwTimeout = timeout;
  std::u16string text(name);
  std::memcpy(record.m_wszName, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return record;
}

std::vector<uint8_t> Bytes(const CApplication& record) {
  std::vector<uint8_t> bytes(sizeof(record));
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

std::vector<uint8_t> Telegram(uint32_t opcode, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  if (size != 0) std::memcpy(bytes.data(), &opcode, std::min<size_t>(4, size));
  return bytes;
}

HRESULT Word(const std::vector<uint8_t>& reply) {
  HRESULT hr = 0;
  if (reply.size() == 4) std::memcpy(&hr, reply.data(), 4);
  return reply.size() == 4 ? hr : static_cast<HRESULT>(0xDEADBEEF);
}

bool MonitorRunning() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kRunningEventName);
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

bool MonitorServing() {
  if (!MonitorRunning()) return false;
  // An instance that is merely busy exists too: only "no instance" counts.
  return WaitNamedPipeW(u"\\\\.\\pipe\\Zyl_Monitor_X", 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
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

HostMonitors::HostMonitors(zyl::test::TestNetwork& net) {
  for (int host = 0; host < net.size(); ++host)
    monitors_.push_back(net.StartProgram(host, VIGREM_PROGRAM, {"-debug"}));
}

HostMonitors::~HostMonitors() {
  for (auto& monitor : monitors_)
    if (monitor.valid() && !StopMonitor(monitor)) monitor.Kill();
}

}  // namespace vigrem::test
