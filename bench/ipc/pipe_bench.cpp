// Round trip of one message between two processes: the client writes, the
// peer echoes, the client reads and checks the bytes.
//   - Pipe: the peer is a duplex CPipeServer answering in onReceiveData with
//     sendToClient; the client is a platform pipe handle (WriteFile, ReadFile).
//   - UnixSocket: the peer is a plain loop on an AF_UNIX SOCK_SEQPACKET socket
//     (recv, send); the client does send and recv on its socket.
// Throughput: the client writes a batch of messages; the peer checks every
// byte of every message and answers the batch's end mark (one byte 0xFF) with
// the number of bytes it took, which the client checks.
// Same sizes, same bytes, real time. The two are registered size by size,
// side by side; run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N to alternate them and take medians.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/ipc/pipe_server.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/file_api.h"
#include "platform/pipe/named_pipe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

constexpr char16_t kPipe[] = u"BenchEcho";
constexpr char16_t kPipePath[] = u"\\\\.\\pipe\\BenchEcho";
constexpr size_t kMaxMessage = 1u << 20;
// Messages per throughput batch, and the batch's end mark.
constexpr int kBatch = 32;
constexpr char kEndMark = static_cast<char>(0xFF);

std::vector<char> Pattern(size_t size);

// Counts the bytes of a batch and checks them against the pattern; the end
// mark gets the count (0 after a message that differed).
class BatchCount {
 public:
  // Whether `data` was the end mark; `*answer` then holds the count.
  bool Take(const char* data, size_t size, uint64_t* answer) {
    if (size == 1 && data[0] == kEndMark) {
      *answer = sound_ ? taken_ : 0;
      taken_ = 0;
      sound_ = true;
      return true;
    }
    if (pattern_.size() != size) pattern_ = Pattern(size);
    if (std::memcmp(data, pattern_.data(), size) != 0) sound_ = false;
    taken_ += size;
    return false;
  }

 private:
  std::vector<char> pattern_;
  uint64_t taken_ = 0;
  bool sound_ = true;
};

class EchoServer : public zyl::CPipeServer {
 public:
  HRESULT onReceiveData(HANDLE pipe, const void* data, DWORD size) override {
    return sendToClient(pipe, data, size);
  }
};

class CountServer : public zyl::CPipeServer {
 public:
  HRESULT onReceiveData(HANDLE pipe, const void* data, DWORD size) override {
    uint64_t answer = 0;
    if (!count_.Take(static_cast<const char*>(data), size, &answer)) return S_OK;
    return sendToClient(pipe, &answer, sizeof answer);
  }

 private:
  BatchCount count_;  // one client at a time
};

std::string g_socketPath;
std::unique_ptr<zyl::test::TempInstance> g_instance;

std::vector<char> Pattern(size_t size) {
  std::vector<char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
  return data;
}

// Opens the pipe of a started peer in message mode; INVALID_HANDLE_VALUE
// (and the benchmark skipped) otherwise.
HANDLE OpenPeerPipe(benchmark::State& state, zyl::test::ChildProcess& peer) {
  if (!peer.WaitForLine("ready", std::chrono::seconds(10))) {
    state.SkipWithError("peer did not start");
    return INVALID_HANDLE_VALUE;
  }
  HANDLE pipe =
      CreateFileW(kPipePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot open the pipe");
    return pipe;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  return pipe;
}

void BM_PipeRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zyl::test::ChildProcess peer = zyl::test::ChildProcess::Start("bench_pipe_echo");
  HANDLE pipe = OpenPeerPipe(state, peer);
  if (pipe == INVALID_HANDLE_VALUE) return;
  const std::vector<char> out = Pattern(size);
  std::vector<char> in(kMaxMessage);
  for (auto _ : state) {
    DWORD n = 0;
    if (!WriteFile(pipe, out.data(), static_cast<DWORD>(size), &n, nullptr) ||
        !ReadFile(pipe, in.data(), static_cast<DWORD>(in.size()), &n, nullptr) || n != size ||
        std::memcmp(in.data(), out.data(), size) != 0) {
      state.SkipWithError("echo differs");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
  CloseHandle(pipe);
  peer.CloseInput();
  peer.Wait(std::chrono::seconds(10));
}

void BM_PipeThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zyl::test::ChildProcess peer = zyl::test::ChildProcess::Start("bench_pipe_count");
  HANDLE pipe = OpenPeerPipe(state, peer);
  if (pipe == INVALID_HANDLE_VALUE) return;
  const std::vector<char> out = Pattern(size);
  for (auto _ : state) {
    DWORD n = 0;
    bool sound = true;
    for (int i = 0; i < kBatch && sound; ++i)
      sound = WriteFile(pipe, out.data(), static_cast<DWORD>(size), &n, nullptr) && n == size;
    uint64_t taken = 0;
    if (!sound || !WriteFile(pipe, &kEndMark, 1, &n, nullptr) ||
        !ReadFile(pipe, &taken, sizeof taken, &n, nullptr) || n != sizeof taken ||
        taken != size * kBatch) {
      state.SkipWithError("batch differs");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * kBatch));
  CloseHandle(pipe);
  peer.CloseInput();
  peer.Wait(std::chrono::seconds(10));
}

// Connects to the socket of a started peer; -1 (and the benchmark skipped)
// otherwise.
int ConnectPeerSocket(benchmark::State& state, zyl::test::ChildProcess& peer) {
  if (!peer.WaitForLine("ready", std::chrono::seconds(10))) {
    state.SkipWithError("peer did not start");
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, g_socketPath.c_str(), sizeof addr.sun_path - 1);
  int buffer = static_cast<int>(2 * kMaxMessage);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect");
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_UnixSocketRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zyl::test::ChildProcess peer =
      zyl::test::ChildProcess::Start("bench_socket_echo", {g_socketPath});
  const int fd = ConnectPeerSocket(state, peer);
  if (fd < 0) return;
  const std::vector<char> out = Pattern(size);
  std::vector<char> in(kMaxMessage);
  for (auto _ : state) {
    ssize_t n = -1;
    if (send(fd, out.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size) ||
        (n = recv(fd, in.data(), in.size(), 0)) != static_cast<ssize_t>(size) ||
        std::memcmp(in.data(), out.data(), size) != 0) {
      state.SkipWithError("echo differs");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
  ::close(fd);
  peer.CloseInput();
  peer.Wait(std::chrono::seconds(10));
}

void BM_UnixSocketThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zyl::test::ChildProcess peer =
      zyl::test::ChildProcess::Start("bench_socket_count", {g_socketPath});
  const int fd = ConnectPeerSocket(state, peer);
  if (fd < 0) return;
  const std::vector<char> out = Pattern(size);
  for (auto _ : state) {
    bool sound = true;
    for (int i = 0; i < kBatch && sound; ++i)
      sound = send(fd, out.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    uint64_t taken = 0;
    if (!sound || send(fd, &kEndMark, 1, MSG_NOSIGNAL) != 1 ||
        recv(fd, &taken, sizeof taken, 0) != static_cast<ssize_t>(sizeof taken) ||
        taken != size * kBatch) {
      state.SkipWithError("batch differs");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * kBatch));
  ::close(fd);
  peer.CloseInput();
  peer.Wait(std::chrono::seconds(10));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {1, 64, 1024, 16000, 65536, 1 << 20}) b->Arg(size);
  b->UseRealTime();
}

BENCHMARK(BM_PipeRoundTrip)->Apply(Sizes);
BENCHMARK(BM_UnixSocketRoundTrip)->Apply(Sizes);
BENCHMARK(BM_PipeThroughput)->Apply(Sizes);
BENCHMARK(BM_UnixSocketThroughput)->Apply(Sizes);

}  // namespace

ZYL_CHILD(bench_pipe_echo) {
  EchoServer server;
  // The server reads at most its buffer size less one byte.
  if (server.start(kPipe, zyl::CPipeServer::kDuplex, 4, kMaxMessage + 1) != S_OK) return 2;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(std::chrono::minutes(10));
  server.stop();
  return 0;
}

ZYL_CHILD(bench_pipe_count) {
  CountServer server;
  if (server.start(kPipe, zyl::CPipeServer::kDuplex, 4, kMaxMessage + 1) != S_OK) return 2;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(std::chrono::minutes(10));
  server.stop();
  return 0;
}

namespace {

// Accepts one client on the socket at `path`; -1 on failure.
int AcceptOne(const std::string& path, int* listener) {
  *listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (bind(*listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(*listener, 1) != 0)
    return -1;
  zyl::test::ChildSay("ready");
  int fd = accept(*listener, nullptr, nullptr);
  int buffer = static_cast<int>(2 * kMaxMessage);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

}  // namespace

ZYL_CHILD(bench_socket_echo) {
  int listener = -1;
  const int fd = AcceptOne(args.at(0), &listener);
  if (fd < 0) return 2;
  std::vector<char> in(kMaxMessage);
  for (;;) {
    ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (n <= 0) break;
    if (send(fd, in.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::close(fd);
  ::close(listener);
  return 0;
}

ZYL_CHILD(bench_socket_count) {
  int listener = -1;
  const int fd = AcceptOne(args.at(0), &listener);
  if (fd < 0) return 2;
  BatchCount count;
  std::vector<char> in(kMaxMessage);
  for (;;) {
    ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (n <= 0) break;
    uint64_t answer = 0;
    if (count.Take(in.data(), static_cast<size_t>(n), &answer) &&
        send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer))
      break;
  }
  ::close(fd);
  ::close(listener);
  return 0;
}

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  g_instance = std::make_unique<zyl::test::TempInstance>();
  g_socketPath = g_instance->Path("echo.sock");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_instance.reset();
  return 0;
}
