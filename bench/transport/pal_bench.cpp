// Throughput and latency of the TCP provider between two processes on
// loopback (1 B, 1 KiB, 31440 B = one package, 1 MiB = chunked), next to the
// natural comparison: a plain TCP socket pair carrying the same bytes with a
// 4-byte length in front. Also one message on each of 500 connections.
//
// Both sides do the same work per message: the sender copies the message into
// a buffer of its own (the provider takes over the buffer it is given; the
// plain side copies it behind its length) and hands it over in one call; the
// echo server copies each message into a buffer of its own in the same way
// and answers with one call; the receiving side compares every echo with the
// message sent. Rates come from real time; next to them, the CPU
// time both processes spent per message (the counter cpu_us_per_msg: this
// process's threads and the echo server's), which preemption on a loaded
// machine stretches far less than real time.
//
// BM_PlainAgainstRaw does the same work over the provider and over the
// socket pair in turn within one run (the order turning each round) and
// prints the medians of both, the median of the per-round ratios, and per
// message on each side the CPU time and the context switches of both
// processes.
//
// The peer process is this program started again as an echo server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/context_switches.h"
#include "bench/common/fixed_iterations.h"
#include "bench/common/median.h"
#include "bench/transport/bench_pal.h"
#include "bench/transport/bench_tcp.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/pal_provider.h"

namespace {

constexpr int kTcpPort = 23312;
constexpr int kConnections = 500;

using namespace grendam_bench;

// Plain connections.
void SetPlainLevel() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security",
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    DWORD level = 0;
    RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
    RegCloseKey(key);
  }
}

// ---- the echo server process ----

int EchoServer() {
  const Pal* pal = LoadPal();
  if (pal == nullptr) return 2;
  if (pal->Listen(u"23311", &EchoCallback, &Alloc, &Free, 0, &g_listen) != S_OK) return 3;
  StartTcpEchoServer(kTcpPort);
  zyl::test::ChildSay("ready");
  // Runs until the benchmark closes our input.
  while (zyl::test::ChildHear(std::chrono::hours(1))) {
  }
  return 0;
}

// ---- the measuring side ----

zyl::test::ChildProcess* g_server = nullptr;

bool EnsureServer() {
  if (g_server != nullptr) return true;
  static zyl::test::ChildProcess child = zyl::test::ChildProcess::Start("grendam_echo_server");
  g_server = &child;
  return child.WaitForLine("ready", std::chrono::seconds(30));
}

ULONG64 PalConnection() {
  static ULONG64 handle = 0;
  if (handle == 0) LoadPal()->Connect(u"localhost", u"23311", &ClientCallback, &Alloc, &Free, 0, &handle);
  return handle;
}

// CPU seconds spent so far by this process and by the echo server.
double TreeCpuSeconds() {
  timespec self{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
  double seconds = static_cast<double>(self.tv_sec) + self.tv_nsec * 1e-9;
  if (g_server == nullptr) return seconds;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(g_server->pid()));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return seconds;
  char text[1024] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // Fields after the command name (which ends with the last ')'):
  // state is field 3, utime field 14, stime field 15.
  const char* p = std::strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (p != nullptr &&
      std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
    seconds += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return seconds;
}

// Sets the counter of CPU microseconds per message since `start`.
void CountCpu(benchmark::State& state, double start, size_t messages) {
  if (messages == 0) return;
  state.counters["cpu_us_per_msg"] = (TreeCpuSeconds() - start) * 1e6 / static_cast<double>(messages);
}

// A message whose bytes differ from place to place, so that a shifted or
// mixed-up echo does not compare equal.
std::vector<char> Message(size_t size, char seed) {
  std::vector<char> message(size);
  for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>(seed + i * 131 + (i >> 9));
  return message;
}

// Messages kept in flight by the throughput benchmarks.
constexpr size_t kWindow = 16;

void BM_PalRoundTrip(benchmark::State& state) {
  if (!EnsureServer()) return state.SkipWithError("no echo server");
  const ULONG64 handle = PalConnection();
  if (handle == 0) return state.SkipWithError("connect failed");
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<char> message = Message(size, 'x');
  g_expected = message;
  const size_t corrupt = CorruptEchoes();
  const double cpu = TreeCpuSeconds();
  for (auto _ : state) {
    const size_t target = EchoCount() + 1;
    SendCopy(handle, message.data(), size);
    if (!WaitEchoes(target)) return state.SkipWithError("echo lost");
  }
  CountCpu(state, cpu, state.iterations());
  if (CorruptEchoes() != corrupt) return state.SkipWithError("echo differs from the message");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void BM_PalThroughput(benchmark::State& state) {
  if (!EnsureServer()) return state.SkipWithError("no echo server");
  const ULONG64 handle = PalConnection();
  if (handle == 0) return state.SkipWithError("connect failed");
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<char> message = Message(size, 'y');
  g_expected = message;
  const size_t corrupt = CorruptEchoes();
  const double cpu = TreeCpuSeconds();
  for (auto _ : state) {
    const size_t target = EchoCount() + kWindow;
    for (size_t i = 0; i < kWindow; ++i) SendCopy(handle, message.data(), size);
    if (!WaitEchoes(target)) return state.SkipWithError("echo lost");
  }
  CountCpu(state, cpu, state.iterations() * kWindow);
  if (CorruptEchoes() != corrupt) return state.SkipWithError("echo differs from the message");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2 * kWindow));
}

TcpClient* Tcp() {
  static TcpClient client;
  static bool open = client.Open(kTcpPort);
  return open ? &client : nullptr;
}

void BM_TcpRoundTrip(benchmark::State& state) {
  if (!EnsureServer() || Tcp() == nullptr) return state.SkipWithError("no echo server");
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<char> message = Message(size, 'x');
  Tcp()->expected = message;
  const size_t corrupt = Tcp()->Corrupt();
  const double cpu = TreeCpuSeconds();
  for (auto _ : state) {
    const size_t target = Tcp()->Count() + 1;
    Tcp()->Send(message);
    if (!Tcp()->Wait(target)) return state.SkipWithError("echo lost");
  }
  CountCpu(state, cpu, state.iterations());
  if (Tcp()->Corrupt() != corrupt) return state.SkipWithError("echo differs from the message");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void BM_TcpThroughput(benchmark::State& state) {
  if (!EnsureServer() || Tcp() == nullptr) return state.SkipWithError("no echo server");
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<char> message = Message(size, 'y');
  Tcp()->expected = message;
  const size_t corrupt = Tcp()->Corrupt();
  const double cpu = TreeCpuSeconds();
  for (auto _ : state) {
    const size_t target = Tcp()->Count() + kWindow;
    for (size_t i = 0; i < kWindow; ++i) Tcp()->Send(message);
    if (!Tcp()->Wait(target)) return state.SkipWithError("echo lost");
  }
  CountCpu(state, cpu, state.iterations() * kWindow);
  if (Tcp()->Corrupt() != corrupt) return state.SkipWithError("echo differs from the message");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2 * kWindow));
}

// One 1 KiB message on each of 500 connections, all in flight at once.
void BM_Pal500Connections(benchmark::State& state) {
  if (!EnsureServer()) return state.SkipWithError("no echo server");
  // The client side serves at most 500 connections; the one of the other
  // benchmarks counts.
  static std::vector<ULONG64> handles;
  if (handles.empty() && PalConnection() != 0) handles.push_back(PalConnection());
  while (handles.size() < kConnections) {
    ULONG64 handle = 0;
    if (LoadPal()->Connect(u"localhost", u"23311", &ClientCallback, &Alloc, &Free, 0, &handle) != S_OK)
      return state.SkipWithError("connect failed");
    handles.push_back(handle);
  }
  const std::vector<char> message = Message(1024, 'z');
  g_expected = message;
  const size_t corrupt = CorruptEchoes();
  for (auto _ : state) {
    const size_t target = EchoCount() + handles.size();
    for (ULONG64 handle : handles) SendCopy(handle, message.data(), message.size());
    if (!WaitEchoes(target)) return state.SkipWithError("echo lost");
  }
  if (CorruptEchoes() != corrupt) return state.SkipWithError("echo differs from the message");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * handles.size()));
}

void BM_Tcp500Connections(benchmark::State& state) {
  if (!EnsureServer()) return state.SkipWithError("no echo server");
  static std::vector<int> fds;
  while (fds.size() < kConnections) {
    const int fd = TcpSocket(kTcpPort, false);
    if (fd < 0) return state.SkipWithError("connect failed");
    fds.push_back(fd);
  }
  const std::vector<char> message = Message(1024, 'z');
  const uint32_t length = 1024;
  std::vector<char> back(1024);
  size_t corrupt = 0;
  for (auto _ : state) {
    for (int fd : fds) {
      auto* copy = static_cast<char*>(::malloc(4 + message.size()));
      std::memcpy(copy, &length, 4);
      std::memcpy(copy + 4, message.data(), message.size());
      WriteAll(fd, copy, 4 + message.size());
      ::free(copy);
    }
    for (int fd : fds) {
      uint32_t got = 0;
      if (!ReadAll(fd, &got, 4) || got != length || !ReadAll(fd, back.data(), got))
        return state.SkipWithError("echo lost");
      if (std::memcmp(back.data(), message.data(), got) != 0) ++corrupt;
    }
  }
  if (corrupt != 0) return state.SkipWithError("echo differs from the message");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fds.size()));
}

// ---- the provider and the socket pair alternated in one run ----

enum Work { kThroughput = 0, kRoundTrip = 1 };

// One batch of `work` over the provider (`raw` false) or the socket pair:
// round trip, kBatch messages one at a time; throughput, kWindow messages in
// flight until kBatch went and came back. Nanoseconds, negative when an echo
// was lost or differed.
constexpr size_t kBatch = 64;
double Batch(bool raw, int work, const std::vector<char>& message) {
  const ULONG64 handle = PalConnection();
  const size_t window = work == kThroughput ? kWindow : 1;
  const size_t corrupt = raw ? Tcp()->Corrupt() : CorruptEchoes();
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < kBatch; sent += window) {
    if (raw) {
      const size_t target = Tcp()->Count() + window;
      for (size_t i = 0; i < window; ++i) Tcp()->Send(message);
      if (!Tcp()->Wait(target)) return -1;
    } else {
      const size_t target = EchoCount() + window;
      for (size_t i = 0; i < window; ++i) SendCopy(handle, message.data(), message.size());
      if (!WaitEchoes(target)) return -1;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if ((raw ? Tcp()->Corrupt() : CorruptEchoes()) != corrupt) return -1;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

void BM_PlainAgainstRaw(benchmark::State& state) {
  if (!EnsureServer() || Tcp() == nullptr) return state.SkipWithError("no echo server");
  if (PalConnection() == 0) return state.SkipWithError("connect failed");
  const int work = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const std::vector<char> message = Message(size, 'w');
  g_expected = message;
  Tcp()->expected = message;
  constexpr int kRounds = 31;
  const std::vector<pid_t> tree = {getpid(), g_server->pid()};
  std::vector<double> us[2], cpu_us[2], switches[2], ratio, cpu_ratio;
  for (auto _ : state) {
    // One batch of each first, unmeasured: connections warm, buffers pooled.
    if (Batch(false, work, message) < 0 || Batch(true, work, message) < 0)
      return state.SkipWithError("echo lost or differs");
    for (int round = 0; round < kRounds; ++round) {
      double took[2] = {}, ran[2] = {};
      for (int turn = 0; turn < 2; ++turn) {
        const int side = (round + turn) % 2;  // 0: provider, 1: socket pair
        const uint64_t before = zyl_bench::ContextSwitches(tree);
        const uint64_t ran_before = zyl_bench::ThreadSchedTimes(tree).run_ns;
        took[side] = Batch(side == 1, work, message);
        ran[side] = static_cast<double>(zyl_bench::ThreadSchedTimes(tree).run_ns - ran_before);
        const uint64_t after = zyl_bench::ContextSwitches(tree);
        if (took[side] < 0) return state.SkipWithError("echo lost or differs");
        us[side].push_back(took[side] / 1e3 / kBatch);
        cpu_us[side].push_back(ran[side] / 1e3 / kBatch);
        switches[side].push_back(static_cast<double>(after - before) / kBatch);
      }
      // Round trip: provider time / raw time; throughput: provider rate / raw rate.
      ratio.push_back(work == kThroughput ? took[1] / took[0] : took[0] / took[1]);
      cpu_ratio.push_back(ran[0] / ran[1]);
    }
  }
  state.SetLabel(work == kThroughput ? "throughput; ratio: provider rate / raw rate"
                                     : "round trip; ratio: provider time / raw time");
  state.counters["pal_us"] = zyl_bench::Median(us[0]);
  state.counters["raw_us"] = zyl_bench::Median(us[1]);
  state.counters["ratio"] = zyl_bench::Median(ratio);
  // CPU time of both processes' threads per message (stretched far less
  // than real time by preemption on a loaded machine), and its ratio.
  state.counters["pal_cpu_us"] = zyl_bench::Median(cpu_us[0]);
  state.counters["raw_cpu_us"] = zyl_bench::Median(cpu_us[1]);
  state.counters["cpu_ratio"] = zyl_bench::Median(cpu_ratio);
  state.counters["pal_switches"] = zyl_bench::Median(switches[0]);
  state.counters["raw_switches"] = zyl_bench::Median(switches[1]);
}
BENCHMARK(BM_PlainAgainstRaw)
    ->ArgsProduct({{kRoundTrip}, {1, 64, 1024, 31440, 1 << 20}})
    ->ArgsProduct({{kThroughput}, {31440, 1 << 20}})
    ->ArgNames({"work", "size"})
    ->Iterations(1)
    ->UseRealTime();

#define SIZES ->Arg(1)->Arg(1024)->Arg(31440)->Arg(1 << 20)->UseRealTime()->Apply(zyl::bench::FixedIterationsWhenAsked)
BENCHMARK(BM_PalRoundTrip) SIZES;
BENCHMARK(BM_TcpRoundTrip) SIZES;
BENCHMARK(BM_PalThroughput) SIZES;
BENCHMARK(BM_TcpThroughput) SIZES;
BENCHMARK(BM_Pal500Connections)->UseRealTime();
BENCHMARK(BM_Tcp500Connections)->UseRealTime();

}  // namespace

ZYL_CHILD(grendam_echo_server) { return EchoServer(); }

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  // A machine instance of its own, inherited by the echo-server child.
  zyl::test::TempInstance instance;
  SetProviderLibDir();
  SetPlainLevel();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_server != nullptr) {
    g_server->CloseInput();
    g_server->Wait(std::chrono::seconds(10));
  }
  return 0;
}
