// Round trip and throughput of the RPC providers (Trevick to Varrow) between
// two processes on loopback, next to the TCP provider (Grendam) and a plain
// TCP socket pair carrying the same bytes with a 4-byte length in front. On
// every side the peer echoes each message and the measuring side compares
// every echo with what it sent.
//
// The peer process is this program started again as an echo server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stream_io.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/pal_provider.h"

namespace {

// The echo process keeps all three listeners open at once, so each transport has a port of its
// own. This one is a number for the socket helper; the providers take theirs as strings.
constexpr int kTcpPort = 23412;

using zyl::bench::ReadAll;
using zyl::bench::WriteAll;

int TcpSocket(bool listen_side) { return zyl::bench::LoopbackTcpSocket(kTcpPort, listen_side); }
constexpr const WCHAR* kRpcPort = u"23410";
constexpr const WCHAR* kGrendamPort = u"23411";
// Messages in flight per iteration of the throughput runs; the round trips use a window of 1.
constexpr size_t kWindow = 16;

// Entry points of one provider library. A process fills only the half it asked Load for, so the
// other pointers stay null and must not be called. Listen stores its handle in listen, which Echo
// needs for ServerSend.
struct Provider {
  PFN_PAL_Listen Listen = nullptr;
  PFN_PAL_ServerSend ServerSend = nullptr;
  PFN_PAL_Connect Connect = nullptr;
  PFN_PAL_Send Send = nullptr;
  ULONG64 listen = 0;
};
// Globals because Echo takes a Provider's address as a template argument, which needs static
// storage. g_tcp serves both sides: the echo process fills its server half, the measuring process
// its client half.
Provider g_rpc_server, g_rpc_client, g_tcp;

// True only when each requested half resolved completely. The module is not freed, since the
// stored pointers lead into it.
bool Load(const WCHAR* name, Provider* p, bool server, bool client) {
  HMODULE module = LoadLibraryW(name);
  if (module == nullptr) return false;
  if (server) {
    p->Listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(module, "PAL_Listen"));
    p->ServerSend = reinterpret_cast<PFN_PAL_ServerSend>(GetProcAddress(module, "PAL_ServerSend"));
  }
  if (client) {
    p->Connect = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(module, "PAL_Connect"));
    p->Send = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(module, "PAL_Send"));
  }
  return (!server || (p->Listen && p->ServerSend)) && (!client || (p->Connect && p->Send));
}

void* Alloc(DWORD size) { return ::malloc(size); }
void Free(void* p) { ::free(p); }

// Must use the heap that Free releases to: the sends are handed these buffers and nothing here
// frees them afterwards. The plain TCP paths free theirs themselves.
void* CopyOf(const void* data, size_t size) {
  void* copy = ::malloc(size);
  std::memcpy(copy, data, size);
  return copy;
}

// ---- the echo server process ----

template <Provider* P>
HRESULT Echo(ULONG64, DWORD id, DWORD event, void* data, DWORD length, ULONG64) {
  // The reply goes through the provider chosen by P, with a fresh buffer instead of the callback's
  // own data. Other events are accepted and ignored.
  if (event == PAL_SERVER_DATA) P->ServerSend(P->listen, id, CopyOf(data, length), length);
  return S_OK;
}

// Returns 2 when a library fails to load, 3 or 4 when the RPC or the Grendam listener fails; on
// success it leaves through _exit.
int EchoServer() {
  if (!Load(u"Varrow_x64.dll", &g_rpc_server, true, false) ||
      !Load(u"Grendam_x64.dll", &g_tcp, true, false))
    return 2;
  if (g_rpc_server.Listen(kRpcPort, &Echo<&g_rpc_server>, &Alloc, &Free, 0, &g_rpc_server.listen) !=
      S_OK)
    return 3;
  if (g_tcp.Listen(kGrendamPort, &Echo<&g_tcp>, &Alloc, &Free, 0, &g_tcp.listen) != S_OK) return 4;
  const int listener = TcpSocket(true);
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([fd] {
        std::vector<char> buffer;
        uint32_t length = 0;
        // The length travels in native byte order, which works because both ends run on the same
        // machine.
        while (ReadAll(fd, &length, 4)) {
          buffer.resize(length);
          // The same copy the providers' echo makes.
          if (!ReadAll(fd, buffer.data(), length)) break;
          void* copy = CopyOf(buffer.data(), length);
          const bool ok = WriteAll(fd, &length, 4) && WriteAll(fd, copy, length);
          ::free(copy);
          if (!ok) break;
        }
        ::close(fd);
      }).detach();
    }
  }).detach();
  // Must come after all three listeners are set up, because EnsureServer takes this line as leave
  // to connect.
  zyl::test::ChildSay("ready");
  while (zyl::test::ChildHear(std::chrono::hours(1))) {
  }
  // Skips static destructors, which would otherwise run under the detached threads.
  _exit(0);
}

// ---- the measuring side ----

// Echoes arrived and whether each matched the message sent.
struct Echoes {
  std::mutex lock;
  std::condition_variable arrived;
  // A running total that is not reset between benchmarks; callers wait for a target relative to
  // it.
  size_t count = 0;
  size_t wrong = 0;
  std::vector<char> expected;
  void Add(const void* data, size_t length) {
    std::lock_guard<std::mutex> guard(lock);
    // Comparing lengths first keeps memcmp inside expected. A wrong echo is still counted, so a
    // mismatch ends the wait at once instead of running into the timeout.
    if (length != expected.size() || std::memcmp(data, expected.data(), length) != 0) ++wrong;
    ++count;
    arrived.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
  }
  bool Wait(size_t target) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::seconds(30), [&] { return count >= target; });
  }
};
Echoes g_echoes;

// Shared by both provider connections, which works because the benchmarks run one after another. A
// disconnect is not recorded here, so it shows up as a Wait that times out.
HRESULT ClientEcho(ULONG64, DWORD event, void* data, DWORD length, ULONG64) {
  if (event == PAL_DATA) g_echoes.Add(data, length);
  return S_OK;
}

zyl::test::ChildProcess* g_server = nullptr;

bool EnsureServer() {
  if (g_server != nullptr) return true;
  static zyl::test::ChildProcess child = zyl::test::ChildProcess::Start("rpc_bench_echo_server");
  g_server = &child;
  return child.WaitForLine("ready", std::chrono::seconds(30));
}

// Opens each provider's connection on first use and keeps it for later sizes and benchmarks, so
// connecting stays outside the timed loops. Returns 0 on failure; a later call tries Connect
// again, but the libraries are loaded only once.
ULONG64 Connection(bool rpc) {
  static ULONG64 handles[2] = {0, 0};
  ULONG64& handle = handles[rpc ? 1 : 0];
  if (handle != 0) return handle;
  static bool loaded = Load(u"Trevick_x64.dll", &g_rpc_client, false, true) &&
                       Load(u"Grendam_x64.dll", &g_tcp, false, true);
  if (!loaded) return 0;
  Provider& p = rpc ? g_rpc_client : g_tcp;
  p.Connect(u"localhost", rpc ? kRpcPort : kGrendamPort, &ClientEcho, &Alloc, &Free, 0, &handle);
  return handle;
}

std::vector<char> Pattern(size_t size) {
  std::vector<char> bytes(size);
  // Modulo 256 the bytes run 7, 138, 13 and so on. As 131 is odd, all 256 values occur before the
  // sequence repeats.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

void ProviderBench(benchmark::State& state, bool rpc, size_t window) {
  if (!EnsureServer()) return state.SkipWithError("no echo server");
  const ULONG64 handle = Connection(rpc);
  if (handle == 0) return state.SkipWithError("connect failed");
  Provider& p = rpc ? g_rpc_client : g_tcp;
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<char> message = Pattern(size);
  {
    std::lock_guard<std::mutex> guard(g_echoes.lock);
    // Must be in place before the first send, since Add compares each echo with it.
    g_echoes.expected = message;
    g_echoes.wrong = 0;
  }
  for (auto _ : state) {
    // Read before sending, because echoes can arrive while the window is still going out. With 40
    // counted and a window of 16, the target is 56.
    const size_t target = g_echoes.Count() + window;
    for (size_t i = 0; i < window; ++i)
      p.Send(handle, CopyOf(message.data(), size), static_cast<DWORD>(size));
    if (!g_echoes.Wait(target)) return state.SkipWithError("echo lost");
  }
  if (g_echoes.wrong != 0) state.SkipWithError("an echo differed from the message");
  // The factor 2 counts both directions: 1024 bytes with a window of 16 make 32768 bytes per
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2 * window));
}

// The plain TCP side: a reader thread counts and checks echoes as the
// providers' callbacks do.
struct TcpClient {
  int fd = -1;
  bool Open() {
    fd = TcpSocket(false);
    if (fd < 0) return false;
    // Reading on its own thread lets the echoes drain while TcpBench is still writing. Otherwise a
    // window of 16 messages of 1 MiB could fill the socket buffers both ways and block both
    // processes. The captured this stays valid because the client is a function static.
    std::thread([this] {
      std::vector<char> back;
      uint32_t got = 0;
      while (ReadAll(fd, &got, 4)) {
        back.resize(got);
        if (!ReadAll(fd, back.data(), got)) break;
        g_echoes.Add(back.data(), got);
      }
    }).detach();
    return true;
  }
};

void TcpBench(benchmark::State& state, size_t window) {
  if (!EnsureServer()) return state.SkipWithError("no echo server");
  static TcpClient client;
  if (client.fd < 0 && !client.Open()) return state.SkipWithError("connect failed");
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<char> message = Pattern(size);
  {
    std::lock_guard<std::mutex> guard(g_echoes.lock);
    g_echoes.expected = message;
    g_echoes.wrong = 0;
  }
  const uint32_t length = static_cast<uint32_t>(size);
  for (auto _ : state) {
    const size_t target = g_echoes.Count() + window;
    for (size_t i = 0; i < window; ++i) {
      // The same copy the providers are handed.
      void* copy = CopyOf(message.data(), size);
      WriteAll(client.fd, &length, 4);
      WriteAll(client.fd, copy, size);
      ::free(copy);
    }
    if (!g_echoes.Wait(target)) return state.SkipWithError("echo lost");
  }
  if (g_echoes.wrong != 0) state.SkipWithError("an echo differed from the message");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2 * window));
}

void BM_RpcRoundTrip(benchmark::State& state) { ProviderBench(state, true, 1); }
void BM_GrendamRoundTrip(benchmark::State& state) { ProviderBench(state, false, 1); }
void BM_TcpRoundTrip(benchmark::State& state) { TcpBench(state, 1); }
void BM_RpcThroughput(benchmark::State& state) { ProviderBench(state, true, kWindow); }
void BM_GrendamThroughput(benchmark::State& state) { ProviderBench(state, false, kWindow); }
void BM_TcpThroughput(benchmark::State& state) { TcpBench(state, kWindow); }

// Real time is used because the benchmark thread mostly waits for the peer, and its CPU time would
// leave that out.
#define SIZES ->Arg(1)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime()
BENCHMARK(BM_RpcRoundTrip) SIZES;
BENCHMARK(BM_GrendamRoundTrip) SIZES;
BENCHMARK(BM_TcpRoundTrip) SIZES;
BENCHMARK(BM_RpcThroughput) SIZES;
BENCHMARK(BM_GrendamThroughput) SIZES;
BENCHMARK(BM_TcpThroughput) SIZES;

}  // namespace

// The name must match the one EnsureServer starts.
ZYL_CHILD(rpc_bench_echo_server) { return EchoServer(); }

int main(int argc, char** argv) {
  int exit_code = 0;
  // Comes first so that the child runs only the echo server, without the instance and benchmark
  // setup below.
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  zyl::test::TempInstance instance;
  setenv("ZYL_LIB_DIR", RPC_BENCH_LIB_DIR, 1);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                      u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    // Written before any benchmark runs, hence before either process loads a provider. If the key
    // cannot be created, the run goes on without the value.
    DWORD level = 0;
    RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                   sizeof(level));
    RegCloseKey(key);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Null when no benchmark that needs the peer ran, for example under a filter. The input is
  // closed before waiting because that is what ends the child's loop.
  if (g_server != nullptr) {
    g_server->CloseInput();
    g_server->Wait(std::chrono::seconds(10));
  }
  _exit(0);
}
