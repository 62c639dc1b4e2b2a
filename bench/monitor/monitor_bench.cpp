// The monitor's pipe next to bare Unix-domain SOCK_SEQPACKET sockets doing
// the same work (real time; every message checked by its receiver):
//   - Broadcast: one 312-byte application notification to 200 connected
//     clients through CPipeServer::sendToAll (the monitor's broadcast path),
//     next to one send of the same bytes on each of 200 connected sockets.
//     The clients are 200 connections of a child process, each read by a
//     thread of its own that checks every message's bytes and sequence; a run
//     counts only when every client got every message.
//   - Request: a status request (312 bytes) to the monitor program over
//     "Zyl_Monitor_X" and its 4-byte reply, next to a child answering the
//     same request with the same 4 bytes on a socket.
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// and compare the medians.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/pipe_server.h"
#include "monitor/vigrem/monitor_telegram.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/file_api.h"
#include "platform/pipe/named_pipe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using vigrem::CApplication;
using zyl::test::ChildProcess;

constexpr int kClients = 200;
constexpr auto kBound = std::chrono::seconds(20);
constexpr char16_t kNotices[] = u"BenchNotices";
constexpr char16_t kMonitorPath[] = u"\\\\.\\pipe\\Zyl_Monitor_X";
constexpr char16_t kApplication[] = u"BenchApplication";
constexpr uint32_t kStatus = 0x00C0FFEE;
// Both kinds of connection get the buffers of the platform's pipes.
constexpr int kSocketBuffer = 2 << 20;

zyl::test::TempInstance* g_instance = nullptr;

// The notification number `sequence` (carried in the report tick).
CApplication Notification(uint32_t sequence) {
  CApplication record = vigrem::test::AppRecord(vigrem::APP_NOTIF_STATE_CHANGE, kApplication, 4711, kStatus);
  record.m_dwLastReport = sequence;
  return record;
}

void SizeBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address = SocketAddress(path);
  ::unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kClients) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  SizeBuffers(fd);
  sockaddr_un address = SocketAddress(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection accepted within the bound, or -1.
int Accept(int listener) {
  pollfd ready{listener, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return -1;
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) SizeBuffers(fd);
  return fd;
}

// Tells the readers how many notifications went out; true when each client
// got them all, unchanged and in order.
bool ReadersSawAll(ChildProcess& readers, uint32_t sent) {
  readers.WriteLine("expect " + std::to_string(sent));
  const bool ok = readers.ReadLine(kBound).value_or("") == "ok";
  readers.CloseInput();
  readers.Wait(kBound);
  return ok;
}

void BM_BroadcastPipe(benchmark::State& state) {
  zyl::CPipeServer server;
  if (server.start(kNotices, zyl::CPipeServer::kDuplex, kClients, 16384) != S_OK) {
    state.SkipWithError("cannot offer the pipe");
    return;
  }
  ChildProcess readers = ChildProcess::Start("bench_notice_readers", {"pipe"});
  if (!readers.WaitForLine("connected", kBound) ||
      !zyl::test::WaitUntil([&] { return server.clientCount() == kClients; }, kBound)) {
    state.SkipWithError("the clients did not connect");
    server.stop();
    return;
  }
  uint32_t sequence = 0;
  for (auto _ : state) {
    const CApplication record = Notification(sequence++);
    server.sendToAll(&record, sizeof record);
  }
  if (!ReadersSawAll(readers, sequence)) state.SkipWithError("a client's notifications differ");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClients);
  server.stop();
}

void BM_BroadcastSockets(benchmark::State& state) {
  const std::string path = g_instance->Path("notices.sock");
  int listener = Listen(path);
  ChildProcess readers = ChildProcess::Start("bench_notice_readers", {"socket", path});
  std::vector<int> clients;
  while (listener >= 0 && clients.size() < kClients) {
    int fd = Accept(listener);
    if (fd < 0) break;
    clients.push_back(fd);
  }
  if (clients.size() != kClients || !readers.WaitForLine("connected", kBound)) {
    state.SkipWithError("the clients did not connect");
  } else {
    uint32_t sequence = 0;
    bool sent = true;
    for (auto _ : state) {
      const CApplication record = Notification(sequence++);
      for (int fd : clients)
        sent &= send(fd, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
    }
    if (!sent || !ReadersSawAll(readers, sequence))
      state.SkipWithError("a client's notifications differ");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClients);
  }
  for (int fd : clients) ::close(fd);
  if (listener >= 0) ::close(listener);
}

// Reads a pipe's messages until the reply to a request: its 4-byte result.
HRESULT ReplyOf(HANDLE pipe) {
  uint8_t message[2048];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(pipe, message, sizeof message, &read, nullptr)) return E_FAIL;
    if (read == 4) return vigrem::test::Word({message, message + 4});
  }
}

void BM_RequestPipe(benchmark::State& state) {
  ChildProcess monitor = vigrem::test::StartMonitor();
  HANDLE pipe = INVALID_HANDLE_VALUE;
  if (monitor.valid())
    zyl::test::WaitUntil(
        [&] {
          pipe = CreateFileW(kMonitorPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
          return pipe != INVALID_HANDLE_VALUE;
        },
        kBound);
  DWORD mode = PIPE_READMODE_MESSAGE;
  DWORD written = 0;
  const CApplication registration = vigrem::test::AppRecord(
      vigrem::OPCODE_REGISTER_APP, kApplication, static_cast<DWORD>(getpid()), kStatus);
  if (pipe == INVALID_HANDLE_VALUE || !SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
      !WriteFile(pipe, &registration, sizeof registration, &written, nullptr) ||
      ReplyOf(pipe) != S_OK) {
    state.SkipWithError("the monitor did not take the application");
  } else {
    const CApplication request = vigrem::test::AppRecord(vigrem::OPCODE_GET_APP_STATUS, kApplication,
                                                         static_cast<DWORD>(getpid()));
    for (auto _ : state) {
      uint32_t reply = 0;
      DWORD read = 0;
      if (!WriteFile(pipe, &request, sizeof request, &written, nullptr) ||
          !ReadFile(pipe, &reply, sizeof reply, &read, nullptr) || read != 4 || reply != kStatus) {
        state.SkipWithError("a reply differs");
        break;
      }
    }
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  if (monitor.valid()) vigrem::test::StopMonitor(monitor);
}

void BM_RequestSocket(benchmark::State& state) {
  const std::string path = g_instance->Path("status.sock");
  ChildProcess peer = ChildProcess::Start("bench_status_peer", {path});
  int fd = peer.WaitForLine("ready", kBound) ? Connect(path) : -1;
  if (fd < 0) {
    state.SkipWithError("cannot reach the peer");
    return;
  }
  const CApplication request = vigrem::test::AppRecord(vigrem::OPCODE_GET_APP_STATUS, kApplication,
                                                       static_cast<DWORD>(getpid()));
  for (auto _ : state) {
    uint32_t reply = 0;
    if (send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request) ||
        recv(fd, &reply, sizeof reply, 0) != 4 || reply != kStatus) {
      state.SkipWithError("a reply differs");
      break;
    }
  }
  ::close(fd);
  peer.CloseInput();
  peer.Wait(kBound);
}

BENCHMARK(BM_BroadcastPipe)->UseRealTime();
BENCHMARK(BM_BroadcastSockets)->UseRealTime();
BENCHMARK(BM_RequestPipe)->UseRealTime();
BENCHMARK(BM_RequestSocket)->UseRealTime();

// One client connection of the readers: a pipe handle or a socket.
struct Reader {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  int fd = -1;
  std::atomic<uint32_t> seen{0};
  std::atomic<bool> bad{false};

  void Run() {
    uint8_t message[2048];
    for (;;) {
      size_t size = 0;
      if (pipe != INVALID_HANDLE_VALUE) {
        DWORD read = 0;
        if (!ReadFile(pipe, message, sizeof message, &read, nullptr)) return;
        size = read;
      } else {
        ssize_t read = recv(fd, message, sizeof message, 0);
        if (read <= 0) return;
        size = static_cast<size_t>(read);
      }
      const CApplication expected = Notification(seen.load());
      if (size != sizeof expected || std::memcmp(message, &expected, size) != 0) bad = true;
      seen.fetch_add(1);
    }
  }
};

}  // namespace

// Connects 200 clients ("pipe": to kNotices; "socket" PATH: to that socket),
// reads each on a thread of its own and answers "expect N" with "ok" once
// every client got the N notifications unchanged and in order ("bad" when
// not within the bound).
ZYL_CHILD(bench_notice_readers) {
  const bool pipe = args.at(0) == "pipe";
  std::vector<std::unique_ptr<Reader>> readers;
  const std::u16string path = u"\\\\.\\pipe\\" + std::u16string(kNotices);
  for (int i = 0; i < kClients; ++i) {
    auto reader = std::make_unique<Reader>();
    if (pipe) {
      zyl::test::WaitUntil(
          [&] {
            reader->pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
            return reader->pipe != INVALID_HANDLE_VALUE;
          },
          kBound);
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (reader->pipe == INVALID_HANDLE_VALUE ||
          !SetNamedPipeHandleState(reader->pipe, &mode, nullptr, nullptr))
        return 2;
    } else {
      reader->fd = Connect(args.at(1));
      if (reader->fd < 0) return 2;
    }
    readers.push_back(std::move(reader));
  }
  std::vector<std::thread> threads;
  for (auto& reader : readers) threads.emplace_back([&r = *reader] { r.Run(); });
  zyl::test::ChildSay("connected");
  while (auto line = zyl::test::ChildHear(std::chrono::minutes(10))) {
    if (line->rfind("expect ", 0) != 0) break;
    const uint32_t sent = static_cast<uint32_t>(std::stoul(line->substr(7)));
    const bool all = zyl::test::WaitUntil(
        [&] {
          for (auto& reader : readers)
            if (reader->seen.load() < sent) return false;
          return true;
        },
        kBound);
    bool ok = all;
    for (auto& reader : readers) ok &= !reader->bad.load() && reader->seen.load() == sent;
    zyl::test::ChildSay(ok ? "ok" : "bad");
  }
  for (auto& reader : readers) {
    if (reader->pipe != INVALID_HANDLE_VALUE) CloseHandle(reader->pipe);
    if (reader->fd >= 0) shutdown(reader->fd, SHUT_RDWR);
  }
  for (auto& thread : threads) thread.join();
  for (auto& reader : readers)
    if (reader->fd >= 0) ::close(reader->fd);
  return 0;
}

// Answers each status request for the benchmark's application on one socket
// connection with its 4-byte status (E_INVALIDARG for anything else).
ZYL_CHILD(bench_status_peer) {
  int listener = Listen(args.at(0));
  if (listener < 0) return 2;
  zyl::test::ChildSay("ready");
  int fd = Accept(listener);
  ::close(listener);
  if (fd < 0) return 3;
  const CApplication expected =
      vigrem::test::AppRecord(vigrem::OPCODE_GET_APP_STATUS, kApplication, 0);
  uint8_t request[16384];
  for (;;) {
    ssize_t read = recv(fd, request, sizeof request, 0);
    if (read <= 0) break;
    CApplication record{};
    uint32_t reply = static_cast<uint32_t>(E_INVALIDARG);
    if (read == static_cast<ssize_t>(sizeof record)) {
      std::memcpy(&record, request, sizeof record);
      if (record.m_dwOpcode == expected.m_dwOpcode &&
          std::memcmp(record.m_wszName, expected.m_wszName, sizeof record.m_wszName) == 0)
        reply = kStatus;
    }
    if (send(fd, &reply, sizeof reply, MSG_NOSIGNAL) != 4) break;
  }
  ::close(fd);
  return 0;
}

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  zyl::test::TempInstance instance;  // the monitor and the sockets live there
  g_instance = &instance;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
