// Round trip of one message between two processes: the client writes, the
// peer echoes, the client reads and checks the bytes.
//   - Pipe: the peer is a duplex CPipeServer answering in onReceiveData with
//     sendToClient; the client is a platform pipe handle (WriteFile, ReadFile).
//   - UnixSocket: the peer is a plain loop on an AF_UNIX SOCK_SEQPACKET socket
//     (recv, send); the client does send and recv on its socket.
// Throughput: the client writes a batch of messages; the peer checks every
// byte of every message and answers the batch's end mark (one byte 0xFF) with
// the number of bytes it took, which the client checks.
// Same sizes, same bytes, same calls per message, buffers allocated once,
// real time. BM_RoundTripPipeVsSocket and BM_ThroughputPipeVsSocket run both
// sides alternated in one run and print the median ratio (pipe/socket); the
// single-sided benchmarks run a fixed number of times under
// ZYL_BENCH_ITERATIONS for bench/common/count_syscalls.sh.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/alternate.h"
#include "bench/common/fixed_iterations.h"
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

// The client's end of one side of the comparison: a peer process and the
// connection to it. Both sides move the same bytes with one call per message
// each way into buffers allocated once, and check every byte.
class Side {
 public:
  virtual ~Side() = default;
  bool ok() const { return ok_; }
  // One message of `size` bytes there and back, the echo checked.
  bool RoundTrip(size_t size) {
    return Send(out_.data(), size) && Receive(in_.data(), in_.size()) == size &&
           std::memcmp(in_.data(), out_.data(), size) == 0;
  }
  // kBatch messages of `size` bytes and the end mark; the peer's count of
  // the bytes it checked must match.
  bool Batch(size_t size) {
    for (int i = 0; i < kBatch; ++i)
      if (!Send(out_.data(), size)) return false;
    uint64_t taken = 0;
    return Send(&kEndMark, 1) && Receive(&taken, sizeof taken) == sizeof taken &&
           taken == size * kBatch;
  }

 protected:
  Side() : out_(Pattern(kMaxMessage)), in_(kMaxMessage) {}
  // One message; false when it did not go whole.
  virtual bool Send(const void* data, size_t size) = 0;
  // One message into `data`; its size, or SIZE_MAX on failure.
  virtual size_t Receive(void* data, size_t capacity) = 0;
  bool ok_ = false;

 private:
  const std::vector<char> out_;
  std::vector<char> in_;
};

// A CPipeServer child ("bench_pipe_echo" or "bench_pipe_count") and a
// platform pipe handle in message mode (WriteFile, ReadFile).
class PipeSide final : public Side {
 public:
  explicit PipeSide(const char* child) : peer_(zyl::test::ChildProcess::Start(child)) {
    if (!peer_.WaitForLine("ready", std::chrono::seconds(10))) return;
    pipe_ =
        CreateFileW(kPipePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ok_ = pipe_ != INVALID_HANDLE_VALUE && SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
  }
  ~PipeSide() override {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    peer_.CloseInput();
    peer_.Wait(std::chrono::seconds(10));
  }

 private:
  bool Send(const void* data, size_t size) override {
    DWORD n = 0;
    return WriteFile(pipe_, data, static_cast<DWORD>(size), &n, nullptr) && n == size;
  }
  size_t Receive(void* data, size_t capacity) override {
    DWORD n = 0;
    return ReadFile(pipe_, data, static_cast<DWORD>(capacity), &n, nullptr) ? n : SIZE_MAX;
  }
  zyl::test::ChildProcess peer_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// A child on an AF_UNIX SOCK_SEQPACKET socket ("bench_socket_echo" or
// "bench_socket_count") and the connected socket (send, recv).
class SocketSide final : public Side {
 public:
  explicit SocketSide(const char* child)
      : peer_(zyl::test::ChildProcess::Start(child, {g_socketPath})) {
    if (!peer_.WaitForLine("ready", std::chrono::seconds(10))) return;
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, g_socketPath.c_str(), sizeof addr.sun_path - 1);
    int buffer = static_cast<int>(2 * kMaxMessage);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SocketSide() override {
    if (fd_ >= 0) ::close(fd_);
    peer_.CloseInput();
    peer_.Wait(std::chrono::seconds(10));
  }

 private:
  bool Send(const void* data, size_t size) override {
    return send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  size_t Receive(void* data, size_t capacity) override {
    const ssize_t n = recv(fd_, data, capacity, 0);
    return n < 0 ? SIZE_MAX : static_cast<size_t>(n);
  }
  zyl::test::ChildProcess peer_;
  int fd_ = -1;
};

template <class S>
void RoundTrips(benchmark::State& state, const char* child) {
  const size_t size = static_cast<size_t>(state.range(0));
  S side(child);
  if (!side.ok()) {
    state.SkipWithError("peer not reached");
    return;
  }
  for (auto _ : state) {
    if (!side.RoundTrip(size)) {
      state.SkipWithError("echo differs");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

template <class S>
void Batches(benchmark::State& state, const char* child) {
  const size_t size = static_cast<size_t>(state.range(0));
  S side(child);
  if (!side.ok()) {
    state.SkipWithError("peer not reached");
    return;
  }
  for (auto _ : state) {
    if (!side.Batch(size)) {
      state.SkipWithError("batch differs");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * kBatch));
}

void BM_PipeRoundTrip(benchmark::State& state) { RoundTrips<PipeSide>(state, "bench_pipe_echo"); }
void BM_UnixSocketRoundTrip(benchmark::State& state) {
  RoundTrips<SocketSide>(state, "bench_socket_echo");
}
void BM_PipeThroughput(benchmark::State& state) { Batches<PipeSide>(state, "bench_pipe_count"); }
void BM_UnixSocketThroughput(benchmark::State& state) {
  Batches<SocketSide>(state, "bench_socket_count");
}

// Both sides in one run, alternated (bench/common/alternate.h): round
// trips give the ratio of times (pipe/socket, goal at most 1.5), batches
// the ratio of rates (pipe/socket, goal at least 0.7).
void BM_RoundTripPipeVsSocket(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  PipeSide pipe("bench_pipe_echo");
  SocketSide socket("bench_socket_echo");
  if (!pipe.ok() || !socket.ok()) {
    state.SkipWithError("peer not reached");
    return;
  }
  zyl::bench::Alternate(
      state, zyl::bench::UnitsPerTurn(size), false, "pipe", [&] { return pipe.RoundTrip(size); },
      "socket", [&] { return socket.RoundTrip(size); });
}

void BM_ThroughputPipeVsSocket(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  PipeSide pipe("bench_pipe_count");
  SocketSide socket("bench_socket_count");
  if (!pipe.ok() || !socket.ok()) {
    state.SkipWithError("peer not reached");
    return;
  }
  zyl::bench::Alternate(
      state, zyl::bench::UnitsPerTurn(size * kBatch), true, "pipe",
      [&] { return pipe.Batch(size); }, "socket", [&] { return socket.Batch(size); });
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {1, 64, 1024, 16000, 65536, 1 << 20}) b->Arg(size);
  b->UseRealTime();
}

void CountedSizes(benchmark::internal::Benchmark* b) {
  Sizes(b);
  zyl::bench::FixedIterationsWhenAsked(b);
}

BENCHMARK(BM_PipeRoundTrip)->Apply(CountedSizes);
BENCHMARK(BM_UnixSocketRoundTrip)->Apply(CountedSizes);
BENCHMARK(BM_PipeThroughput)->Apply(CountedSizes);
BENCHMARK(BM_UnixSocketThroughput)->Apply(CountedSizes);
BENCHMARK(BM_RoundTripPipeVsSocket)->Apply(Sizes);
BENCHMARK(BM_ThroughputPipeVsSocket)->Apply(Sizes);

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
