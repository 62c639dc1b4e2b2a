// Discovery of ten installed computers (network namespaces, each its own
// instance set up from the installed tree as the installed discovery tests
// do it: shipped settings, one pass phrase, the monitor and the agent run as
// services with zylsvc), next to its floor from the settings in effect:
// three timer ticks before the first join, the longest random reply delay
// (3999 ms) and the wait before the object list (1000 ms).
//
// One benchmark iteration is one meeting: every agent stopped, then all ten
// started at once; the time runs from the last agent's start until every
// computer's probe program lists all ten computers, and until it lists the
// object that each computer's probe published. The medians and their ratio
// to the floor are printed at the end.
//
// Then, with everything idle for a fixed window that begins once the agents'
// life-beat ring runs (from the 60th timer tick on), per process the resident
// memory, the thread count and the CPU time used in the window (the run time
// of all its threads from /proc) of every monitor and agent.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/median.h"
#include "tests/road/road_hosts.h"
#include "tests/road/road_program.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using road_test::RoadHosts;
using road_test::SecurityMode;
using zyl::test::ChildProcess;

constexpr int kComputers = 10;
constexpr int kMeetings = 5;
constexpr auto kMeetBound = 60s;
constexpr auto kIdleWindow = 60s;
// The idle window begins this many timer ticks after the last agent's start.
constexpr int kIdleFromTick = 70;
// The longest random reply delay and the wait before an object list (ms).
constexpr double kLongestReplyDelayMs = 3999;
constexpr double kObjectListDelayMs = 1000;
constexpr const char* kType = "BenchType";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Name(int h) { return "DISC" + std::to_string(h); }

struct Setup {
  Setup() : hosts([] {
    std::vector<std::string> names;
    for (int h = 0; h < kComputers; ++h) names.push_back(Name(h));
    return names;
  }()), monitors(kComputers), agents(kComputers), probes(kComputers) {}

  ~Setup() {
    StopAgents();
    for (ChildProcess& monitor : monitors) RoadHosts::StopService(monitor);
  }

  void StopProbes() {
    for (ChildProcess& probe : probes) {
      if (!probe.valid()) continue;
      probe.CloseInput();
      if (!probe.Wait(road_test::kRoadWait)) {
        probe.Kill();
        probe.Wait(road_test::kRoadWait);
      }
      probe = ChildProcess();
    }
  }

  void StopAgents() {
    StopProbes();
    for (ChildProcess& agent : agents) RoadHosts::StopService(agent);
  }

  std::string error;
  RoadHosts hosts;
  std::vector<ChildProcess> monitors, agents, probes;
  double timer_ms = 1000;
  Clock::time_point last_start;
  std::vector<double> computers_s, objects_s;
  // Per meeting the longest round of asking all probes: the resolution.
  std::vector<double> round_s;
};

// The agent's timer period on host 0: the registry value, else its default.
double TimerPeriod(const RoadHosts& hosts) {
  const ChildProcess::Run run =
      hosts.Run(0, "bin/zylreg", {"query", "HKLM\\Software\\Halvorn\\ZYL\\Discovery", "/v", "TimerResolution"})
          .Finish(nullptr, road_test::kRoadWait);
  const size_t hex = run.output.find("0x");
  if (run.code != 0 || hex == std::string::npos) return 1000;
  return static_cast<double>(std::strtoul(run.output.c_str() + hex, nullptr, 16));
}

Setup* g_setup = nullptr;

Setup* TheSetup() {
  if (g_setup != nullptr) return g_setup;
  g_setup = [] {
    auto* s = new Setup;
    s->error = s->hosts.Start(SecurityMode::kPreSharedKey, false);
    for (int h = 0; s->error.empty() && h < kComputers; ++h) {
      s->error = s->hosts.SetUpDiscovery(h);
      if (s->error.empty()) s->error = s->hosts.RunService(h, "ZylMonitor", &s->monitors[h]);
      if (!s->error.empty()) s->error = Name(h) + ": " + s->error;
    }
    if (s->error.empty()) s->timer_ms = TimerPeriod(s->hosts);
    return s;
  }();
  return g_setup;
}

double FloorSeconds(const Setup& s) {
  return (3 * s.timer_ms + kLongestReplyDelayMs + kObjectListDelayMs) / 1000;
}

// One meeting; "" or what failed.
std::string Meet(Setup* s) {
  s->StopAgents();
  // All agents at once; the clock runs from the last one's start.
  for (int h = 0; h < kComputers; ++h) {
    s->agents[h] = s->hosts.Run(h, "bin/zylsvc", {"run", "Ostrig"});
    if (!s->agents[h].valid()) return Name(h) + ": zylsvc run Ostrig did not start";
  }
  const auto last_start = Clock::now();
  s->last_start = last_start;
  for (int h = 0; h < kComputers; ++h) {
    std::string failed = s->hosts.RunToEnd(h, "bin/zylsvc", {"wait", "Ostrig", "--timeout", "30"});
    if (failed.empty()) failed = s->hosts.StartProbe(h, DISCOVERY_PROBE, &s->probes[h]);
    // S_FALSE: kept, and sent once the agent communicates.
    if (failed.empty()) {
      const std::string published =
          RoadHosts::Ask(s->probes[h], std::string("publish ") + kType + " P" + std::to_string(h));
      if (published != "published 00000000" && published != "published 00000001")
        failed = "publish: " + published;
    }
    if (!failed.empty()) return Name(h) + ": " + failed;
  }
  std::string all = "computers";
  for (int h = 0; h < kComputers; ++h) {
    all += h ? ";" : " ";
    all += Name(h);
  }
  // Which computer lists which others' objects already (objects stay).
  std::vector<bool> lists_all(kComputers, false);
  std::vector<std::vector<bool>> seen(kComputers, std::vector<bool>(kComputers, false));
  double computers = -1, objects = -1, longest_round = 0;
  while ((computers < 0 || objects < 0) && Clock::now() < last_start + kMeetBound) {
    const auto round = Clock::now();
    bool every_computer = true, every_object = true;
    for (int h = 0; h < kComputers; ++h) {
      if (!lists_all[h]) lists_all[h] = RoadHosts::Ask(s->probes[h], "computers", 10s) == all;
      every_computer = every_computer && lists_all[h];
      for (int o = 0; o < kComputers; ++o) {
        if (!seen[h][o])
          seen[h][o] = RoadHosts::Ask(s->probes[h], "object " + Name(o) + ":" + kType + ":P" +
                                                        std::to_string(o), 10s) == "object yes";
        every_object = every_object && seen[h][o];
      }
    }
    longest_round = std::max(longest_round, SecondsSince(round));
    if (every_computer && computers < 0) computers = SecondsSince(last_start);
    if (every_object && objects < 0) objects = SecondsSince(last_start);
    if (computers < 0 || objects < 0) std::this_thread::sleep_for(50ms);
  }
  if (computers < 0 || objects < 0) {
    std::string missing;
    for (int h = 0; h < kComputers; ++h)
      if (!lists_all[h]) missing += " " + Name(h) + " (" + RoadHosts::Ask(s->probes[h], "computers") + ")";
    return "not met within the bound:" + missing;
  }
  s->computers_s.push_back(computers);
  s->objects_s.push_back(objects);
  s->round_s.push_back(longest_round);
  return "";
}

void BM_DiscoveryOfTenInstalled(benchmark::State& state) {
  Setup* s = TheSetup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  for (auto _ : state) {
    const std::string failed = Meet(s);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    state.SetIterationTime(s->objects_s.back());
  }
  state.counters["computers_s"] = zyl_bench::Median(s->computers_s);
  state.counters["objects_s"] = zyl_bench::Median(s->objects_s);
  state.counters["floor_s"] = FloorSeconds(*s);
}
BENCHMARK(BM_DiscoveryOfTenInstalled)->Iterations(kMeetings)->UseManualTime()->Unit(benchmark::kMillisecond);

// The run time of all threads of a process in seconds (their schedstat).
double CpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  unsigned long long ns = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long run = 0;
    if (in >> run) ns += run;
  }
  ::closedir(dir);
  return static_cast<double>(ns) / 1e9;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load " + one + " " + five + " " + fifteen;
}

std::string Command(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Once the last meeting's computers have met: every monitor and agent idle
// for kIdleWindow.
void PrintIdle() {
  Setup* s = g_setup;
  if (s == nullptr || !s->error.empty() || s->computers_s.empty()) return;
  std::vector<pid_t> pids;
  for (int h = 0; h < kComputers; ++h) pids.push_back(s->monitors[h].pid());
  for (int h = 0; h < kComputers; ++h) pids.push_back(s->agents[h].pid());
  std::this_thread::sleep_until(s->last_start + std::chrono::milliseconds(
                                                   static_cast<long long>(kIdleFromTick * s->timer_ms)));
  std::vector<double> before;
  for (pid_t pid : pids) before.push_back(CpuSeconds(pid));
  const auto start = Clock::now();
  std::this_thread::sleep_for(kIdleWindow);
  const double window = SecondsSince(start);
  std::printf("\nIdle for %.0f s from tick %d, ten computers met, %s (resident kB, threads, CPU ms in the window, %% of one core):\n",
              window, kIdleFromTick, Load().c_str());
  std::vector<double> rss[2], threads[2], cpu[2];
  for (size_t i = 0; i < pids.size(); ++i) {
    const double after = CpuSeconds(pids[i]);
    std::istringstream in(road::ProcessFigures(std::to_string(pids[i])));
    double r = 0, t = 0;
    in >> r >> t;
    const double ms = (after - before[i]) * 1000;
    const int kind = i < static_cast<size_t>(kComputers) ? 0 : 1;
    rss[kind].push_back(r);
    threads[kind].push_back(t);
    cpu[kind].push_back(ms);
    std::printf("  %s %-10s pid %6d: %7.0f kB %3.0f threads %7.1f ms %5.2f %%\n",
                Name(static_cast<int>(i) % kComputers).c_str(), Command(pids[i]).c_str(),
                static_cast<int>(pids[i]), r, t, ms, ms / window / 10);
  }
  for (int kind = 0; kind < 2; ++kind)
    std::printf("Median %s: %.0f kB resident, %.0f threads, %.1f ms CPU in %.0f s (%.3f %% of one core)\n",
                kind == 0 ? "monitor" : "agent", zyl_bench::Median(rss[kind]), zyl_bench::Median(threads[kind]), zyl_bench::Median(cpu[kind]),
                window, zyl_bench::Median(cpu[kind]) / window / 10);
}

void PrintMeetings() {
  Setup* s = g_setup;
  if (s == nullptr || s->computers_s.empty()) return;
  const double floor = FloorSeconds(*s);
  std::printf("\nTen installed computers meet (%zu meetings, timer period %.0f ms, %s):\n", s->objects_s.size(),
              s->timer_ms, Load().c_str());
  std::printf("  every computer lists all ten computers: median %.2f s (runs:", zyl_bench::Median(s->computers_s));
  for (double v : s->computers_s) std::printf(" %.2f", v);
  std::printf(")\n  every computer lists all ten objects:   median %.2f s (runs:", zyl_bench::Median(s->objects_s));
  for (double v : s->objects_s) std::printf(" %.2f", v);
  std::printf(")\n  floor: 3 ticks %.0f ms + longest reply delay %.0f ms + object-list delay %.0f ms = %.2f s\n",
              3 * s->timer_ms, kLongestReplyDelayMs, kObjectListDelayMs, floor);
  std::printf("  (the probes are asked in rounds; longest round per meeting, median: %.2f s)\n", zyl_bench::Median(s->round_s));
  std::printf("  ratio to the floor: computers %.2f, objects %.2f (goal <= 1.5)\n", zyl_bench::Median(s->computers_s) / floor,
              zyl_bench::Median(s->objects_s) / floor);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = zyl::test::TestNetwork::Unavailable()) {
    std::fprintf(stderr, "discovery_install_bench needs test networks: %s\n", why->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintMeetings();
  PrintIdle();
  if (g_setup != nullptr && !g_setup->error.empty()) std::printf("Set-up failed: %s\n", g_setup->error.c_str());
  // Every process and namespace ends here, before static destruction.
  delete g_setup;
  benchmark::Shutdown();
  return 0;
}
