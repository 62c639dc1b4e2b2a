// Throughput (31440-byte messages, the largest that travels as one package
// on a plain connection, and 1 MiB messages) and round-trip latency (1 B,
// 1 KiB, 1 MiB) of the TCP provider between two processes on loopback, in its
// three modes side by side: plain, pre-shared key and certificate security
// (which cuts a 31440-byte message into four chunks). Every echo is checked.
// BM_ModesAlternated does the same work in all three modes and over a plain
// TCP socket pair (a 4-byte length in front of each message, the natural
// comparison) in turn within one run and prints the medians, the ratios of
// the secured modes to plain and of plain to the socket pair. With
// GRENDAM_BENCH_BASELINE_LIB_DIR naming the library directory of another
// build, each provider mode runs with that build's provider and platform
// libraries as well, in the same rounds, and the ratios of this build to it
// (of the elapsed and of the processor time) are printed beside them.
//
// The peer is this program started again as an echo server, once per mode:
// both processes read the security settings and the certificate store of one
// shared machine instance when their engines start.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/context_switches.h"
#include "bench/common/median.h"
#include "bench/transport/bench_pal.h"
#include "bench/transport/bench_tcp.h"
#include "common/security/psk_setting.h"
#include "platform/registry/registry_api.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/pal_provider.h"

namespace {

enum Mode { kPlain = 0, kCertificate = 1, kPreSharedKey = 2, kRawTcp = 3 };
// The echo server's socket-pair echo listens this far above its provider port.
constexpr int kRawPortOffset = 100;
constexpr DWORD kMessageSize = 31440;
// Messages kept in flight.
constexpr size_t kWindow = 16;

const char* ModeName(int mode) {
  switch (mode) {
    case kPlain:
      return "plain";
    case kCertificate:
      return "certificate";
    default:
      return "pre-shared key";
  }
}

using namespace grendam_bench;

void SetString(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Security settings and certificates of the instance for one mode: level 1
// with the agent's pre-shared key in both secured modes; the server's
// certificate only in certificate mode (without it the key is used).
bool Configure(int mode) {
  const WCHAR* security = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";
  const DWORD level = mode == kPlain ? 0 : 1;
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, security, u"Level", REG_DWORD, &level, sizeof(level)) !=
      ERROR_SUCCESS)
    return false;
  zyl::tcp::SecretBytes key;
  if (mode != kPlain) {
    zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
    if (!zyl::tcp::DerivePreSharedKey(api, u"bench pass phrase", &key)) return false;
  }
  if (FAILED(zyl::tcp::WritePreSharedKey(key))) return false;
  const WCHAR* tcpip = u"System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  SetString(tcpip, u"Hostname", u"benchnode");
  SetString(tcpip, u"Domain", u"example.test");
  static zyl::test::TestPki pki("Bench Root CA");
  zyl::test::RemoveTree(zyl::test::StoreDir("MY"));
  pki.WriteCa("ROOT", "bench_ca");
  if (mode == kCertificate) {
    pki.WriteCa("MY", "bench_ca");
    zyl::test::LeafOptions leaf;
    leaf.common_name = "benchnode.example.test";
    leaf.dns_names = {"benchnode.example.test", "localhost"};
    pki.Issue("MY", "benchnode", leaf);
  }
  return true;
}

// ---- the echo server process ----

int EchoServer(const std::string& port) {
  const Pal* pal = LoadPal();
  if (pal == nullptr) return 2;
  std::u16string endpoint(port.begin(), port.end());
  if (pal->Listen(endpoint.c_str(), &EchoCallback, &Alloc, &Free, 0, &g_listen) != S_OK) return 3;
  StartTcpEchoServer(std::atoi(port.c_str()) + kRawPortOffset);
  zyl::test::ChildSay("ready");
  // Runs until the benchmark closes our input.
  while (zyl::test::ChildHear(std::chrono::hours(1))) {
  }
  pal->Stop();
  return 0;
}

// ---- the measuring side ----

// The echo servers' ports: base + mode (the measuring children of the
// alternated benchmark take others than this process).
int g_port_base = 23321;

// The echo server and the connection of the mode measured now.
struct Session {
  int mode = -1;
  std::unique_ptr<zyl::test::ChildProcess> server;
  ULONG64 handle = 0;

  void End() {
    if (handle != 0) LoadPal()->Stop();
    handle = 0;
    if (server) {
      server->CloseInput();
      server->Wait(std::chrono::seconds(10));
      server.reset();
    }
    mode = -1;
  }
  // Starts the server of `new_mode` and connects to it; 0 on failure.
  ULONG64 For(int new_mode) {
    if (mode == new_mode) return handle;
    End();
    if (!Configure(new_mode) || LoadPal() == nullptr) return 0;
    const std::string port = std::to_string(g_port_base + new_mode);
    server = std::make_unique<zyl::test::ChildProcess>(
        zyl::test::ChildProcess::Start("grendam_secure_echo_server", {port}));
    if (!server->WaitForLine("ready", std::chrono::seconds(30))) return 0;
    const std::u16string endpoint(port.begin(), port.end());
    if (LoadPal()->Connect(u"localhost", endpoint.c_str(), &ClientCallback, &Alloc, &Free, 0,
                           &handle) != S_OK)
      handle = 0;
    mode = new_mode;
    return handle;
  }
} g_session;

// A message whose bytes differ from place to place; every echo is compared
// with it (ClientCallback).
std::vector<char> Message(size_t size) {
  std::vector<char> message(size);
  for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 131 + (i >> 9));
  return message;
}

void BM_SecuredThroughput(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  state.SetLabel(ModeName(mode));
  const ULONG64 handle = g_session.For(mode);
  if (handle == 0) return state.SkipWithError("no connection in this mode");
  const std::vector<char> message = Message(size);
  g_expected = message;
  const size_t corrupt = CorruptEchoes();
  for (auto _ : state) {
    const size_t target = EchoCount() + kWindow;
    for (size_t i = 0; i < kWindow; ++i) SendCopy(handle, message.data(), size);
    if (!WaitEchoes(target)) return state.SkipWithError("echo lost");
  }
  if (CorruptEchoes() != corrupt) return state.SkipWithError("echo differs from the message");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2 * kWindow));
}

// One message there and back at a time: the latency of each mode.
void BM_SecuredRoundTrip(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  state.SetLabel(ModeName(mode));
  const ULONG64 handle = g_session.For(mode);
  if (handle == 0) return state.SkipWithError("no connection in this mode");
  const std::vector<char> message = Message(size);
  g_expected = message;
  const size_t corrupt = CorruptEchoes();
  for (auto _ : state) {
    const size_t target = EchoCount() + 1;
    SendCopy(handle, message.data(), size);
    if (!WaitEchoes(target)) return state.SkipWithError("echo lost");
  }
  if (CorruptEchoes() != corrupt) return state.SkipWithError("echo differs from the message");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

// ---- the three modes alternated in one run ----
//
// Each mode has a measuring child of its own (a machine instance of its own,
// configured for that mode, with its echo server): the provider's engine
// reads its security settings once per process, so one process cannot hold
// connections of all three modes. The parent asks each child in turn for a
// batch of the same work and collects the time each batch took; medians of
// every mode and of the per-round ratios to plain are printed.

enum Work { kThroughput = 0, kRoundTrip = 1 };
constexpr int kBatchMessages = 16;

// The child: connects in its mode (the socket pair: to the echo server of a
// plain one), then answers "run <work> <size>" with the
// nanoseconds one batch took (throughput: kWindow messages in flight, repeated
// until kBatchMessages went and came back; round trip: kBatchMessages one at
// a time) and the nanoseconds the threads of both its processes (itself and
// its echo server) ran on a processor meanwhile, "fail" when an echo was
// lost or differed.
// `baseline`: with the provider of the other build
// (GRENDAM_BENCH_BASELINE_LIB_DIR), here and in its echo server.
int MeasuringClient(int mode, bool baseline) {
  const bool raw = mode == kRawTcp;
  if (baseline) setenv("ZYL_LIB_DIR", getenv("GRENDAM_BENCH_BASELINE_LIB_DIR"), 1);
  // The socket pair's child has an echo server of its own too.
  g_port_base = raw ? 23341 : baseline ? 23351 : 23331;
  const ULONG64 handle = g_session.For(raw ? kPlain : mode);
  if (handle == 0) return 2;
  static TcpClient& tcp = *new TcpClient;  // its reader thread outlives main
  if (raw && !tcp.Open(g_port_base + kPlain + kRawPortOffset)) return 2;
  zyl::test::ChildSay("ready");
  size_t size = 0;
  std::vector<char> message;
  while (auto line = zyl::test::ChildHear(std::chrono::minutes(10))) {
    int work = 0;
    size_t wanted = 0;
    if (std::sscanf(line->c_str(), "run %d %zu", &work, &wanted) != 2) break;
    if (wanted != size) {
      size = wanted;
      message = Message(size);
      g_expected = message;
      tcp.expected = message;
    }
    const size_t corrupt = raw ? tcp.Corrupt() : CorruptEchoes();
    const std::vector<pid_t> tree = zyl_bench::WithDescendants({getpid()});
    const uint64_t ran = zyl_bench::ThreadSchedTimes(tree).run_ns;
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    const size_t window = work == kThroughput ? kWindow : 1;
    for (int sent = 0; ok && sent < kBatchMessages; sent += static_cast<int>(window)) {
      if (raw) {
        const size_t target = tcp.Count() + window;
        for (size_t i = 0; i < window; ++i) tcp.Send(message);
        ok = tcp.Wait(target);
        continue;
      }
      const size_t target = EchoCount() + window;
      for (size_t i = 0; i < window; ++i) SendCopy(handle, message.data(), size);
      ok = WaitEchoes(target);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const uint64_t run = zyl_bench::ThreadSchedTimes(tree).run_ns - ran;
    ok = ok && (raw ? tcp.Corrupt() : CorruptEchoes()) == corrupt;
    zyl::test::ChildSay(
        ok ? std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) +
                 " " + std::to_string(run)
           : std::string("fail"));
  }
  g_session.End();
  return 0;
}

struct ModeClients {
  std::vector<std::unique_ptr<zyl::test::TempInstance>> instances;
  // plain, pre-shared key, certificate, socket pair; then, with a
  // baseline build, plain, pre-shared key and certificate with its provider
  std::vector<zyl::test::ChildProcess> children;
  bool ready = false;
  static bool WithBaseline() {
    const char* dir = getenv("GRENDAM_BENCH_BASELINE_LIB_DIR");
    return dir != nullptr && *dir != 0;
  }
  bool Start() {
    if (ready) return true;
    auto start = [&](int mode, bool baseline) {
      // The child inherits the instance that is current when it starts.
      instances.push_back(std::make_unique<zyl::test::TempInstance>());
      children.push_back(zyl::test::ChildProcess::Start(
          "grendam_secure_bench_client", {std::to_string(mode), baseline ? "1" : "0"}));
      return children.back().WaitForLine("ready", std::chrono::seconds(60));
    };
    for (int mode : {kPlain, kPreSharedKey, kCertificate, kRawTcp})
      if (!start(mode, false)) return false;
    if (WithBaseline()) {
      // The baseline's children (and their echo servers) load the
      // baseline's platform libraries too, not only its provider: its
      // library directory goes before the run path of this build.
      const char* before = getenv("LD_LIBRARY_PATH");
      const std::string kept = before != nullptr ? before : "";
      setenv("LD_LIBRARY_PATH", getenv("GRENDAM_BENCH_BASELINE_LIB_DIR"), 1);
      bool started = true;
      for (int mode : {kPlain, kPreSharedKey, kCertificate}) started = started && start(mode, true);
      if (before != nullptr)
        setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
      else
        unsetenv("LD_LIBRARY_PATH");
      if (!started) return false;
    }
    ready = true;
    return true;
  }
  void End() {
    for (auto& child : children) {
      child.CloseInput();
      child.Wait(std::chrono::seconds(20));
    }
    children.clear();
    while (!instances.empty()) instances.pop_back();  // newest first: each restores the one before
    ready = false;
  }
} g_clients;

// Nanoseconds of one batch of `work` in the child, and of its processes'
// CPU time (*cpu); negative on failure.
double Batch(zyl::test::ChildProcess& child, int work, size_t size, double* cpu) {
  if (!child.WriteLine("run " + std::to_string(work) + " " + std::to_string(size))) return -1;
  const auto line = child.ReadLine(std::chrono::seconds(120));
  double took = -1;
  if (!line || std::sscanf(line->c_str(), "%lf %lf", &took, cpu) != 2) return -1;
  return took;
}

// Rounds of one batch per mode, the modes' order turning each round.
void BM_ModesAlternated(benchmark::State& state) {
  const int work = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  constexpr int kRounds = 15;
  if (!g_clients.Start()) return state.SkipWithError("a measuring client did not start");
  constexpr int kMaxKinds = 7;  // the children's order
  const int kinds = static_cast<int>(g_clients.children.size());
  const bool baseline = kinds == kMaxKinds;
  std::vector<double> us[kMaxKinds], cpu_us[kMaxKinds], psk_ratio, cert_ratio, plain_ratio;
  // With a baseline: this build against it, mode by mode, and the
  // baseline's own plain against the socket pair.
  std::vector<double> vs_base[3], base_plain_ratio;
  // And the processor time per message of this build over the baseline's,
  // mode by mode: what a change saves, less stretched by a loaded machine
  // than the elapsed time.
  std::vector<double> cpu_vs_base[3];
  // Throughput: the rate of `a` over the rate of `b`; round trip: the time
  // of `a` over the time of `b`.
  auto ratio = [&](double a, double b) { return work == kThroughput ? b / a : a / b; };
  for (auto _ : state) {
    double cpu[kMaxKinds];
    for (int mode = 0; mode < kinds; ++mode)  // warm-up
      Batch(g_clients.children[mode], work, size, &cpu[mode]);
    for (int round = 0; round < kRounds; ++round) {
      double t[kMaxKinds];
      for (int k = 0; k < kinds; ++k) {
        const int mode = (round + k) % kinds;
        t[mode] = Batch(g_clients.children[mode], work, size, &cpu[mode]);
        if (t[mode] < 0) return state.SkipWithError("echo lost or differs from the message");
      }
      for (int mode = 0; mode < kinds; ++mode) {
        us[mode].push_back(t[mode] / 1e3 / kBatchMessages);
        cpu_us[mode].push_back(cpu[mode] / 1e3 / kBatchMessages);
      }
      // Throughput: the secured share of plain's rate; round trip: the
      // secured time over plain's.
      psk_ratio.push_back(ratio(t[1], t[0]));
      cert_ratio.push_back(ratio(t[2], t[0]));
      // And plain against the socket pair, the same way.
      plain_ratio.push_back(ratio(t[0], t[3]));
      if (baseline) {
        for (int mode = 0; mode < 3; ++mode) {
          vs_base[mode].push_back(ratio(t[mode], t[4 + mode]));
          cpu_vs_base[mode].push_back(cpu[mode] / cpu[4 + mode]);
        }
        base_plain_ratio.push_back(ratio(t[4], t[3]));
      }
    }
  }
  state.SetLabel(work == kThroughput
                     ? "throughput; ratios: secured rate / plain rate, plain rate / raw rate"
                     : "round trip; ratios: secured time / plain time, plain time / raw time");
  state.counters["plain_us"] = zyl_bench::Median(us[0]);
  state.counters["psk_us"] = zyl_bench::Median(us[1]);
  state.counters["cert_us"] = zyl_bench::Median(us[2]);
  state.counters["psk_ratio"] = zyl_bench::Median(psk_ratio);
  state.counters["cert_ratio"] = zyl_bench::Median(cert_ratio);
  state.counters["raw_us"] = zyl_bench::Median(us[3]);
  state.counters["plain_raw_ratio"] = zyl_bench::Median(plain_ratio);
  // CPU time of both processes per message (there and back), which a
  // loaded machine stretches far less than the elapsed time.
  state.counters["plain_cpu_us"] = zyl_bench::Median(cpu_us[0]);
  state.counters["psk_cpu_us"] = zyl_bench::Median(cpu_us[1]);
  state.counters["cert_cpu_us"] = zyl_bench::Median(cpu_us[2]);
  state.counters["raw_cpu_us"] = zyl_bench::Median(cpu_us[3]);
  if (baseline) {
    // This build over the baseline (throughput: rate / rate; round trip:
    // time / time), per mode, and the baseline's figures of the same rounds.
    state.counters["plain_vs_base"] = zyl_bench::Median(vs_base[0]);
    state.counters["psk_vs_base"] = zyl_bench::Median(vs_base[1]);
    state.counters["cert_vs_base"] = zyl_bench::Median(vs_base[2]);
    state.counters["base_plain_us"] = zyl_bench::Median(us[4]);
    state.counters["base_psk_us"] = zyl_bench::Median(us[5]);
    state.counters["base_cert_us"] = zyl_bench::Median(us[6]);
    state.counters["base_plain_raw_ratio"] = zyl_bench::Median(base_plain_ratio);
    state.counters["base_plain_cpu_us"] = zyl_bench::Median(cpu_us[4]);
    state.counters["base_psk_cpu_us"] = zyl_bench::Median(cpu_us[5]);
    state.counters["base_cert_cpu_us"] = zyl_bench::Median(cpu_us[6]);
    state.counters["plain_cpu_vs_base"] = zyl_bench::Median(cpu_vs_base[0]);
    state.counters["psk_cpu_vs_base"] = zyl_bench::Median(cpu_vs_base[1]);
    state.counters["cert_cpu_vs_base"] = zyl_bench::Median(cpu_vs_base[2]);
  }
  if (work == kThroughput) {
    const double mb = static_cast<double>(size) * 2 / 1e6;  // there and back
    state.counters["plain_MBps"] = mb / (zyl_bench::Median(us[0]) / 1e6);
    state.counters["psk_MBps"] = mb / (zyl_bench::Median(us[1]) / 1e6);
    state.counters["cert_MBps"] = mb / (zyl_bench::Median(us[2]) / 1e6);
    state.counters["raw_MBps"] = mb / (zyl_bench::Median(us[3]) / 1e6);
  }
}
BENCHMARK(BM_ModesAlternated)
    ->ArgsProduct({{kThroughput}, {kMessageSize, 1 << 20}})
    ->ArgsProduct({{kRoundTrip}, {1, 1024, 1 << 20}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Grouped by mode, so that each mode's echo server starts once.
void ModesAndSizes(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> sizes) {
  for (int mode : {kPlain, kPreSharedKey, kCertificate})
    for (int64_t size : sizes) b->Args({mode, size});
  b->UseRealTime();
}

BENCHMARK(BM_SecuredThroughput)->Apply([](benchmark::internal::Benchmark* b) {
  ModesAndSizes(b, {kMessageSize, 1 << 20});
});
BENCHMARK(BM_SecuredRoundTrip)->Apply([](benchmark::internal::Benchmark* b) {
  ModesAndSizes(b, {1, 1024, 1 << 20});
});

}  // namespace

ZYL_CHILD(grendam_secure_echo_server) { return EchoServer(args.empty() ? "23321" : args[0]); }
ZYL_CHILD(grendam_secure_bench_client) {
  return MeasuringClient(args.empty() ? kPlain : std::atoi(args[0].c_str()),
                         args.size() > 1 && args[1] == "1");
}

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  // A machine instance of its own, inherited by the echo-server child.
  zyl::test::TempInstance instance;
  SetProviderLibDir();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_clients.End();
  g_session.End();
  return 0;
}
