// Time until 20 agents, one on each of 20 test hosts (network namespaces on
// one bridge), all know each other, from the moment discovery starts on
// every host at once. Each host runs the agent's host program with the
// product's timing: one tick per second, replies to joins after a random
// delay below 4000 ms.
//
// Next to it the floor that the discovery cycle itself sets: the network
// identification takes three ticks before the sockets stand and the first
// join goes out, a join is answered after at most the longest reply delay,
// and an object list follows its join after 100 ms. The goal is a measured
// time of at most 1.5 times the floor; the program prints the ratio.
//
// Run (a build without sanitizers, as root): build/bin/bench_agent_discovery
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/tests/cycle_host.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::TestNetwork;

constexpr int kHosts = 20;
constexpr int kTickMs = 1000;
constexpr int kReplyDelayMs = 4000;
constexpr int kObjectListMs = 100;
constexpr int kIdentificationTicks = 3;
constexpr double kFloorMs = kIdentificationTicks * kTickMs + kReplyDelayMs + kObjectListMs;

ZYL_CHILD(bench_agent_host) { return zyl::agent::test::RunCycleHost(args); }

std::string HostName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "HOST%02d", i);
  return name;
}

std::vector<double>& Measured() {
  static std::vector<double> all;
  return all;
}

void BM_TwentyHostsKnowEachOther(benchmark::State& state) {
  TestNetwork net(kHosts);
  if (!net.ok()) {
    state.SkipWithError(("test network: " + net.error()).c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<ChildProcess> hosts;
    for (int i = 0; i < kHosts; ++i) {
      hosts.push_back(net.StartChild(
          i, "bench_agent_host",
          {HostName(i), TestNetwork::Address(i), "plant phrase", std::to_string(kTickMs), "quiet", "wait",
           "expect=" + std::to_string(kHosts), "replydelay=" + std::to_string(kReplyDelayMs)}));
    }
    bool ready = true;
    for (auto& host : hosts) ready = host.WaitForLine("ready", 60s) && ready;
    const auto start = std::chrono::steady_clock::now();
    for (auto& host : hosts) host.WriteLine("go");
    bool complete = ready;
    for (auto& host : hosts) complete = complete && host.WaitForLine("complete", 120s);
    const double took_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (auto& host : hosts) {
      host.WriteLine("quit");
      host.CloseInput();
    }
    for (auto& host : hosts)
      if (!host.Wait(30s)) host.Kill();
    if (!complete) {
      state.SkipWithError("the hosts did not all come to know each other");
      break;
    }
    Measured().push_back(took_ms);
    state.SetIterationTime(took_ms / 1000.0);
  }
  state.counters["floor_ms"] = kFloorMs;
}
BENCHMARK(BM_TwentyHostsKnowEachOther)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void PrintRatio() {
  const std::vector<double>& all = Measured();
  if (all.empty()) return;
  double worst = 0, sum = 0;
  for (double ms : all) {
    sum += ms;
    worst = ms > worst ? ms : worst;
  }
  std::vector<double> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  const size_t middle = sorted.size() / 2;
  const double median = sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  std::printf("\n%d hosts all known: median %.0f ms, mean %.0f ms, worst %.0f ms; floor %.0f ms "
              "(%d ticks of %d ms + reply delay %d ms + object list %d ms)\n"
              "ratio median/floor %.2f, mean/floor %.2f, worst/floor %.2f (goal <= 1.5)\n",
              kHosts, median, sum / all.size(), worst, kFloorMs, kIdentificationTicks, kTickMs, kReplyDelayMs,
              kObjectListMs, median / kFloorMs, sum / all.size() / kFloorMs, worst / kFloorMs);
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  if (auto why = TestNetwork::Unavailable()) {
    std::fprintf(stderr, "bench_agent_discovery needs test networks: %s\n", why->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatio();
  benchmark::Shutdown();
  return 0;
}
