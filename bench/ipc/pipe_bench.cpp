// Round trip of one message between two processes: the client writes, the
// peer echoes, the client reads and checks the bytes.
//   - Pipe: the peer is a duplex CPipeServer answering in onReceiveData with
//     sendToClient; the client is a platform pipe handle (WriteFile, ReadFile).
//   - UnixSocket: the peer is a plain loop on an AF_UNIX SOCK_SEQPACKET socket
//     (recv, send); the client does send and recv on its socket.
// Same sizes, same bytes, one message each way, real time. The two are
// registered size by size, side by side; run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N to
// alternate them and take medians.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
constexpr size_t kMaxMessage = 65536;

class EchoServer : public zyl::CPipeServer {
 public:
  HRESULT onReceiveData(HANDLE pipe, const void* data, DWORD size) override {
    return sendToClient(pipe, data, size);
  }
};

std::string g_socketPath;
std::unique_ptr<zyl::test::TempInstance> g_instance;

std::vector<char> Pattern(size_t size) {
  std::vector<char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
  return data;
}

void BM_PipeRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zyl::test::ChildProcess peer = zyl::test::ChildProcess::Start("bench_pipe_echo");
  if (!peer.WaitForLine("ready", std::chrono::seconds(10))) {
    state.SkipWithError("echo peer did not start");
    return;
  }
  HANDLE pipe =
      CreateFileW(kPipePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot open the pipe");
    return;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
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

void BM_UnixSocketRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zyl::test::ChildProcess peer =
      zyl::test::ChildProcess::Start("bench_socket_echo", {g_socketPath});
  if (!peer.WaitForLine("ready", std::chrono::seconds(10))) {
    state.SkipWithError("echo peer did not start");
    return;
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
    return;
  }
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

BENCHMARK(BM_PipeRoundTrip)->Arg(16)->Arg(1024)->Arg(16000)->Arg(65536)->UseRealTime();
BENCHMARK(BM_UnixSocketRoundTrip)->Arg(16)->Arg(1024)->Arg(16000)->Arg(65536)->UseRealTime();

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

ZYL_CHILD(bench_socket_echo) {
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, args.at(0).c_str(), sizeof addr.sun_path - 1);
  ::unlink(args.at(0).c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0)
    return 2;
  zyl::test::ChildSay("ready");
  int fd = accept(listener, nullptr, nullptr);
  int buffer = static_cast<int>(2 * kMaxMessage);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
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
