// The synchronous round trip and the throughput of one call's whole road
// between two computers (client application -> client access layer ->
// Corvale -> TCP provider -> Harbek -> server access layer -> server
// application and back), next to the floor, a raw TCP echo between the
// same two computers, and next to the TCP provider alone (its echo between
// the same kind of two computers), in both secured modes (pre-shared key,
// certificate) at 64 B, 4 KiB, 64 KiB and 1 MiB.
// Everything runs from the installed tree. At the end, logical connections
// at scale (see there).
//
// Every side does the same work per message: the measuring side builds the
// numbered payload, sends it, and checks every byte of the answer (provider:
// the echo; raw and road: the answer, the bytes xor 0xA5, which their
// servers build in a buffer of their own after checking the request). A
// benchmark
// iteration is one round: a batch of the raw echo, one of the provider and
// one of the road in turn, each timed inside the computer that sends them
// (the benchmark process is outside both network namespaces). After the run
// the medians over the rounds are printed, with the median of the rounds'
// road/raw and road/provider ratios and the context switches per message of
// all processes of each side (every thread's voluntary and involuntary
// switches from /proc). With ROAD_BENCH_THREADS set, the system calls per
// message of each side are counted too (perf attached to every process of
// the side for each batch; its tracepoint adds a little to every system
// call, so the times of such a run run slightly high), and the road's
// wake-ups are listed by thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/context_switches.h"
#include "bench/common/median.h"
#include "bench/common/stream_io.h"
#include "bench/transport/bench_pal.h"
#include "tests/road/road_hosts.h"
#include "tests/road/road_payload.h"
#include "tests/road/road_program.h"
#include "tests/support/child_process.h"
#include "tests/support/process_guard.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;
using road_test::RoadHosts;
using road_test::SecurityMode;
using zyl::bench::ReadAll;
using zyl::bench::WriteAll;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

constexpr int kRawPort = 23400;
using Clock = std::chrono::steady_clock;

long long MicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// A TCP socket listening on `port` of every address of its computer, or -1.
int ListenTcp(int port, int backlog) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

sockaddr_in TcpAddress(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// ---- raw TCP: echo of length-prefixed messages ----

// The echo takes in whatever the socket holds and answers each whole
// message with one write of its frame (length and payload together), as a
// server that builds its answer in one buffer does. It does what the road's
// server application does with a call: checks the payload, builds the
// answer (the bytes xor 0xA5) in a buffer of its own and sends that; a
// damaged payload ends the echo.
ZYL_CHILD(road_bench_raw_echo) {
  const int listener = ListenTcp(kRawPort, 1);
  if (listener < 0) return 2;
  ChildSay("ready");
  const int fd = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buffer(1 << 16);
  size_t held = 0;
  for (;;) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
    if (n <= 0) break;
    held += static_cast<size_t>(n);
    size_t used = 0;
    bool failed = false;
    while (held - used >= 4) {
      uint32_t length = 0;
      std::memcpy(&length, buffer.data() + used, 4);
      const size_t frame = 4 + static_cast<size_t>(length);
      if (held - used < frame) {
        if (buffer.size() < frame) buffer.resize(frame);
        break;
      }
      const auto* request = reinterpret_cast<const uint8_t*>(buffer.data() + used + 4);
      uint32_t sequence = 0;
      std::unique_ptr<uint8_t[]> answer(new uint8_t[frame]);
      std::memcpy(answer.get(), &length, 4);
      for (uint32_t i = 0; i < length; ++i)
        answer[4 + i] = static_cast<uint8_t>(request[i] ^ road::kAnswerMask);
      if (!road::CheckPayload(request, length, 0, &sequence) ||
          !WriteAll(fd, answer.get(), frame))
        failed = true;
      used += frame;
    }
    if (failed) break;
    if (used > 0) {
      std::memmove(buffer.data(), buffer.data() + used, held - used);
      held -= used;
    }
  }
  ::close(fd);
  ::close(listener);
  return 0;
}

// "sync|stream <count> <bytes>" -> "timed <good> <us>". Each message goes
// out in one write; each answer is read into one buffer of its whole frame
// (one receive when the socket holds it all), as the road's receiver reads.
ZYL_CHILD(road_bench_raw_client) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in address = TcpAddress(args.at(0), kRawPort);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
  ChildSay("ready");
  uint32_t next = 0;
  while (auto line = ChildHear(600s)) {
    std::istringstream in(*line);
    std::string mode;
    uint32_t count = 0, bytes = 0;
    in >> mode >> count >> bytes;
    const auto start = Clock::now();
    uint32_t good = 0;
    auto send_one = [&](uint32_t sequence) {
      const std::vector<uint8_t> payload = road::MakePayload(sequence, bytes);
      const uint32_t length = static_cast<uint32_t>(payload.size());
      std::vector<uint8_t> framed(4 + length);
      std::memcpy(framed.data(), &length, 4);
      std::memcpy(framed.data() + 4, payload.data(), length);
      return WriteAll(fd, framed.data(), framed.size());
    };
    auto receive_one = [&](uint32_t sequence) {
      std::vector<uint8_t> frame(4 + static_cast<size_t>(bytes));
      if (!ReadAll(fd, frame.data(), frame.size())) return;
      uint32_t length = 0, number = 0;
      std::memcpy(&length, frame.data(), 4);
      if (length == bytes &&
          road::CheckPayload(frame.data() + 4, length, road::kAnswerMask, &number) &&
          number == sequence)
        ++good;
    };
    if (mode == "sync") {
      for (uint32_t i = 0; i < count; ++i) {
        if (!send_one(next)) break;
        receive_one(next++);
      }
    } else {
      const uint32_t first = next;
      std::thread reader([&] {
        for (uint32_t i = 0; i < count; ++i) receive_one(first + i);
      });
      for (uint32_t i = 0; i < count; ++i) send_one(next++);
      reader.join();
    }
    ChildSay("timed " + std::to_string(good) + " " + std::to_string(MicrosSince(start)));
  }
  ::close(fd);
  return 0;
}

// ---- the TCP provider alone: its echo server and its measuring client ----

ZYL_CHILD(road_bench_pal_echo) {
  grendam_bench::SetProviderLibDir();
  const grendam_bench::Pal* pal = grendam_bench::LoadPal();
  if (pal == nullptr || pal->Listen == nullptr) return 2;
  // Secured mode: the provider listens on the inbound port of the settings.
  if (FAILED(pal->Listen(nullptr, grendam_bench::EchoCallback, grendam_bench::Alloc,
                         grendam_bench::Free, 0, &grendam_bench::g_listen)))
    return 3;
  ChildSay("ready");
  while (ChildHear(600s)) {
  }
  return 0;
}

ZYL_CHILD(road_bench_pal_client) {
  grendam_bench::SetProviderLibDir();
  const grendam_bench::Pal* pal = grendam_bench::LoadPal();
  if (pal == nullptr || pal->Connect == nullptr) return 2;
  const std::u16string server(args.at(0).begin(), args.at(0).end());
  ULONG64 connection = 0;
  if (FAILED(pal->Connect(server.c_str(), u"8910", grendam_bench::ClientCallback,
                          grendam_bench::Alloc, grendam_bench::Free, 0, &connection)))
    return 3;
  ChildSay("ready");
  uint32_t next = 0;
  while (auto line = ChildHear(600s)) {
    std::istringstream in(*line);
    std::string mode;
    uint32_t count = 0, bytes = 0;
    in >> mode >> count >> bytes;
    const size_t corrupt_before = grendam_bench::CorruptEchoes();
    const size_t echoes_before = grendam_bench::EchoCount();
    const auto start = Clock::now();
    // Every echo is compared with the expected message; a batch in the
    // stream mode sends one message repeatedly (the comparison needs one).
    if (mode == "sync") {
      for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> payload = road::MakePayload(next++, bytes);
        grendam_bench::g_expected.assign(payload.begin(), payload.end());
        grendam_bench::SendCopy(connection, payload.data(), payload.size());
        if (!grendam_bench::WaitEchoes(echoes_before + i + 1)) break;
      }
    } else {
      const std::vector<uint8_t> payload = road::MakePayload(next++, bytes);
      grendam_bench::g_expected.assign(payload.begin(), payload.end());
      for (uint32_t i = 0; i < count; ++i)
        grendam_bench::SendCopy(connection, payload.data(), payload.size());
      grendam_bench::WaitEchoes(echoes_before + count);
    }
    const long long us = MicrosSince(start);
    const size_t good = grendam_bench::EchoCount() - echoes_before -
                        (grendam_bench::CorruptEchoes() - corrupt_before);
    ChildSay("timed " + std::to_string(good) + " " + std::to_string(us));
  }
  return 0;
}

// ---- the measuring process ----

// The computers of one security mode: the road's (central communication
// running, the applications connected; the raw echo runs between the same
// two) and the provider's alone (no central communication: the provider's
// echo owns the inbound port).
struct Setup {
  SecurityMode mode;
  std::string error;
  RoadHosts road;
  RoadHosts provider_pair;
  ChildProcess raw_echo, raw_client, pal_echo, pal_client;
};

const char* ModeName(SecurityMode mode) {
  return mode == SecurityMode::kPreSharedKey ? "psk" : "certificate";
}

Setup* StartSetup(SecurityMode mode) {
  auto* s = new Setup;
  s->mode = mode;
  const std::string b = zyl::test::TestNetwork::Address(1);
  s->error = s->road.Start(mode);
  if (s->error.empty()) s->error = s->road.StartServerApp();
  if (s->error.empty()) s->error = s->road.StartClientApp();
  if (s->error.empty()) {
    const std::string connected = RoadHosts::Ask(
        s->road.client, "connect 1 " + b + " " + road_test::kService + " 8910 0 0 20000");
    if (connected.rfind("connect 1 00000000", 0) != 0) s->error = "road connect: " + connected;
  }
  if (s->error.empty()) {
    s->raw_echo = s->road.net().StartChild(1, "road_bench_raw_echo");
    if (!s->raw_echo.WaitForLine("ready", 30s)) s->error = "raw echo";
  }
  if (s->error.empty()) {
    s->raw_client = s->road.net().StartChild(0, "road_bench_raw_client", {b});
    if (!s->raw_client.WaitForLine("ready", 30s)) s->error = "raw client";
  }
  if (s->error.empty()) s->error = s->provider_pair.Start(mode, false);
  if (s->error.empty()) {
    s->pal_echo = s->provider_pair.net().StartChild(1, "road_bench_pal_echo");
    if (!s->pal_echo.WaitForLine("ready", 30s)) s->error = "provider echo";
  }
  if (s->error.empty()) {
    s->pal_client = s->provider_pair.net().StartChild(0, "road_bench_pal_client", {b});
    if (!s->pal_client.WaitForLine("ready", 60s)) s->error = "provider client";
  }
  return s;
}

// One mode's computers at a time: the benchmarks run mode by mode, and the
// computers of the previous mode end before the next start.
Setup*& CurrentSetup() {
  static Setup* setup = nullptr;
  return setup;
}

Setup* TheSetup(SecurityMode mode) {
  Setup*& setup = CurrentSetup();
  if (setup != nullptr && setup->mode != mode) {
    delete setup;
    setup = nullptr;
  }
  if (setup == nullptr) setup = StartSetup(mode);
  return setup;
}

// ---- context switches of the processes of one side ----

using zyl_bench::ContextSwitches;
using zyl_bench::WithDescendants;

// Counts the system calls of `pids` (all their threads) from Start to Stop
// with perf; Stop gives -1 when perf could not count.
class SyscallCount {
 public:
  void Start(const std::vector<pid_t>& pids) {
    std::string list;
    for (pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
    std::snprintf(out_, sizeof out_, "/tmp/bench_road_perf_%d.txt", static_cast<int>(getpid()));
    perf_ = fork();
    if (perf_ == 0) {
      execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", out_, "-p",
             list.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // perf attaches to every thread before it counts.
    std::this_thread::sleep_for(500ms);
  }
  long long Stop() {
    if (perf_ <= 0) return -1;
    kill(perf_, SIGINT);
    waitpid(perf_, nullptr, 0);
    std::ifstream in(out_);
    std::string line;
    long long count = -1;
    while (std::getline(in, line))
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) count = std::atoll(line.c_str());
    std::remove(out_);
    return count;  // perf ends by the signal; its file holds the count
  }

 private:
  pid_t perf_ = -1;
  char out_[64] = {};
};

// ---- the three sides, alternated ----

struct Side {
  const char* name;
  ChildProcess* app;
  std::string command;
  std::vector<pid_t> pids;
};

struct SideFigures {
  std::vector<double> us_per_message;
  std::vector<double> switches_per_message;
  // With ROAD_BENCH_THREADS set: the system calls of all processes of the
  // side per message (perf), one value per round where perf could count.
  std::vector<double> syscalls_per_message;
};

struct Figures {
  SideFigures side[3];              // raw, provider, road
  std::vector<double> road_to_raw;  // per round, road / raw
  std::vector<double> road_to_provider;
  // With ROAD_BENCH_THREADS set: the road's switches of each thread summed
  // over the rounds, and the messages of those rounds.
  std::map<pid_t, zyl_bench::ThreadSwitches> road_threads;
  uint64_t road_messages = 0;
  // With ROAD_BENCH_THREADS set: the processor time of each road process
  // (all threads, schedstat) summed over the rounds.
  std::map<pid_t, uint64_t> road_run_ns;
};

std::map<std::string, Figures>& AllFigures() {
  static std::map<std::string, Figures> table;
  return table;
}

using zyl_bench::Median;

// Messages per batch: 200, fewer for large messages (at least 8).
uint32_t BatchFor(uint32_t bytes) {
  return std::max<uint32_t>(8, std::min<uint32_t>(200, (8u << 20) / bytes));
}

// One batch through one side: "<command> <count> <bytes>"; the microseconds
// per message, or a negative value with *error set. With `syscalls`, the
// system calls of the side's processes per message go there (negative when
// perf could not count them).
double RunBatch(Side& side, uint32_t count, uint32_t bytes, double* switches, std::string* error,
                Figures* threads = nullptr, double* syscalls = nullptr) {
  SyscallCount syscall_count;
  if (syscalls != nullptr) syscall_count.Start(side.pids);
  std::map<pid_t, zyl_bench::ThreadSwitches> threads_before;
  std::vector<uint64_t> run_before;
  if (threads != nullptr) {
    threads_before = zyl_bench::SwitchesByThread(side.pids);
    for (pid_t pid : side.pids) run_before.push_back(zyl_bench::ThreadSchedTimes({pid}).run_ns);
  }
  const uint64_t before = ContextSwitches(side.pids);
  const std::string line = RoadHosts::Ask(
      *side.app, side.command + " " + std::to_string(count) + " " + std::to_string(bytes));
  const uint64_t after = ContextSwitches(side.pids);
  if (syscalls != nullptr) {
    const long long calls = syscall_count.Stop();
    *syscalls = calls < 0 ? -1.0 : static_cast<double>(calls) / count;
  }
  if (threads != nullptr) {
    for (size_t i = 0; i < side.pids.size(); ++i) {
      threads->road_run_ns[side.pids[i]] +=
          zyl_bench::ThreadSchedTimes({side.pids[i]}).run_ns - run_before[i];
    }
    for (const auto& [tid, now] : zyl_bench::SwitchesByThread(side.pids)) {
      const auto was = threads_before.find(tid);
      if (was == threads_before.end()) continue;
      zyl_bench::ThreadSwitches& sum = threads->road_threads[tid];
      sum.pid = now.pid;
      sum.voluntary += now.voluntary - was->second.voluntary;
      sum.involuntary += now.involuntary - was->second.involuntary;
    }
    threads->road_messages += count;
  }
  std::istringstream in(line);
  std::string word;
  uint64_t good = 0;
  long long us = 0;
  in >> word >> good >> us;
  if (word != "timed" || good != count) {
    *error = std::string(side.name) + " batch failed: " + line;
    return -1;
  }
  *switches = static_cast<double>(after - before) / count;
  return static_cast<double>(us) / count;
}

// An iteration is one round: a batch of the raw echo, one of the provider
// alone and one of the road, in turn, each timed inside the computer that
// sends; the iteration's time is the road's. Medians over the rounds.
void Alternated(benchmark::State& state, SecurityMode mode, bool sync) {
  Setup* setup = TheSetup(mode);
  if (!setup->error.empty()) {
    state.SkipWithError(setup->error.c_str());
    return;
  }
  Side sides[3] = {{"raw",
                    &setup->raw_client,
                    sync ? "sync" : "stream",
                    {setup->raw_client.pid(), setup->raw_echo.pid()}},
                   {"provider",
                    &setup->pal_client,
                    sync ? "sync" : "stream",
                    {setup->pal_client.pid(), setup->pal_echo.pid()}},
                   {"road",
                    &setup->road.client,
                    sync ? "timed-sync" : "timed-async",
                    {setup->road.client.pid(), setup->road.host(0).corvale.pid(),
                     setup->road.host(0).harbek.pid(), setup->road.host(1).harbek.pid(),
                     setup->road.host(1).corvale.pid(), setup->road.server.pid()}}};
  for (Side& side : sides) side.pids = WithDescendants(side.pids);
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  const uint32_t count = BatchFor(bytes);
  Figures& figures = AllFigures()[std::string(ModeName(mode)) + (sync ? "/sync/" : "/stream/") +
                                  std::to_string(bytes)];
  uint64_t messages = 0;
  for (auto _ : state) {
    double us[3] = {};
    for (int i = 0; i < 3; ++i) {
      double switches = 0;
      double syscalls = -1;
      std::string error;
      const bool detailed = std::getenv("ROAD_BENCH_THREADS") != nullptr;
      const bool by_thread = i == 2 && detailed;
      us[i] = RunBatch(sides[i], count, bytes, &switches, &error, by_thread ? &figures : nullptr,
                       detailed ? &syscalls : nullptr);
      if (us[i] < 0) {
        state.SkipWithError(error.c_str());
        return;
      }
      figures.side[i].us_per_message.push_back(us[i]);
      figures.side[i].switches_per_message.push_back(switches);
      if (syscalls >= 0) figures.side[i].syscalls_per_message.push_back(syscalls);
    }
    figures.road_to_raw.push_back(us[2] / us[0]);
    figures.road_to_provider.push_back(us[2] / us[1]);
    state.SetIterationTime(us[2] * count / 1e6);
    messages += count;
  }
  state.counters["raw_us"] = Median(figures.side[0].us_per_message);
  state.counters["provider_us"] = Median(figures.side[1].us_per_message);
  state.counters["road_us"] = Median(figures.side[2].us_per_message);
  state.counters["road/raw"] = Median(figures.road_to_raw);
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.SetBytesProcessed(static_cast<int64_t>(messages * bytes));
}

void RegisterAll() {
  for (SecurityMode mode : {SecurityMode::kPreSharedKey, SecurityMode::kCertificate}) {
    for (bool sync : {true, false}) {
      const std::string name =
          std::string("BM_RoadVsRaw/") + ModeName(mode) + (sync ? "/sync" : "/stream");
      benchmark::RegisterBenchmark(
          name.c_str(), [mode, sync](benchmark::State& state) { Alternated(state, mode, sync); })
          ->Arg(64)
          ->Arg(4096)
          ->Arg(65536)
          ->Arg(1 << 20)
          ->Iterations(7)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// The road's threads that switched at least once in ten messages: per
// message, voluntary (a wait that blocked, so one wake-up each) and
// involuntary, with the program of each and the processor time per message
// of each of their processes. With ROAD_BENCH_THREADS=bt, where
// each of them waits now (gdb), to name the roles.
void PrintRoadThreads(const Figures& f) {
  if (f.road_messages == 0) return;
  std::map<pid_t, std::vector<pid_t>> by_process;
  double total = 0;
  for (const auto& [tid, t] : f.road_threads) {
    const double voluntary = static_cast<double>(t.voluntary) / f.road_messages;
    total += voluntary;
    if (voluntary + static_cast<double>(t.involuntary) / f.road_messages < 0.1) continue;
    by_process[t.pid].push_back(tid);
  }
  std::printf("    road wake-ups per message, all threads: %.2f\n", total);
  const char* mode = std::getenv("ROAD_BENCH_THREADS");
  for (const auto& [pid, tids] : by_process) {
    std::string comm = zyl_bench::ReadProcText("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const auto run = f.road_run_ns.find(pid);
    if (run != f.road_run_ns.end()) {
      std::printf("    %-16s pid %6d  processor us per message %6.1f\n", comm.c_str(), pid,
                  static_cast<double>(run->second) / 1e3 / f.road_messages);
    }
    for (pid_t tid : tids) {
      const zyl_bench::ThreadSwitches& t = f.road_threads.at(tid);
      std::printf("    %-16s pid %6d tid %6d  voluntary %5.2f  involuntary %5.2f\n", comm.c_str(),
                  pid, tid, static_cast<double>(t.voluntary) / f.road_messages,
                  static_cast<double>(t.involuntary) / f.road_messages);
    }
    if (mode != nullptr && std::string(mode) == "bt") {
      const std::string out = "/tmp/road_threads_" + std::to_string(pid) + ".txt";
      const std::string command = "gdb -p " + std::to_string(pid) +
                                  " -batch -ex 'thread apply all bt 12' > " + out + " 2>&1";
      if (std::system(command.c_str()) == 0) std::printf("    stacks of %d: %s\n", pid, out.c_str());
    }
  }
}

void PrintRatios() {
  std::printf(
      "\nMedians per message (us; context switches of all processes of the side per message in "
      "brackets) and median ratios of alternated rounds:\n");
  for (const auto& [name, f] : AllFigures()) {
    if (f.road_to_raw.empty()) continue;
    std::printf(
        "  %-26s raw %9.1f [%5.1f]  provider %9.1f [%5.1f]  road %9.1f [%5.1f]   road/raw %5.2f  "
        "road/provider %5.2f\n",
        name.c_str(), Median(f.side[0].us_per_message), Median(f.side[0].switches_per_message),
        Median(f.side[1].us_per_message), Median(f.side[1].switches_per_message),
        Median(f.side[2].us_per_message), Median(f.side[2].switches_per_message),
        Median(f.road_to_raw), Median(f.road_to_provider));
    if (!f.side[2].syscalls_per_message.empty()) {
      const auto median_or_none = [](const std::vector<double>& v) {
        return v.empty() ? -1.0 : Median(v);
      };
      std::printf(
          "    system calls per message, all processes of the side: raw %.1f  provider %.1f  "
          "road %.1f\n",
          median_or_none(f.side[0].syscalls_per_message),
          median_or_none(f.side[1].syscalls_per_message),
          median_or_none(f.side[2].syscalls_per_message));
    }
    PrintRoadThreads(f);
  }
}


// ---- logical connections at scale ----
//
// One client application connects through Corvale, the TCP provider and
// Harbek to one server application:
//   BM_RoadConnect   the connect of one logical connection (batches of 100,
//                    the time per connection) next to a raw TCP connect (and
//                    close) between the same two computers, up to 1000;
//   BM_RoadCallsOverOne, BM_RoadCallsOverMany
//                    the synchronous round trip of 64-byte calls taken in
//                    turn over the client application's connections, while
//                    it has 1 and once it has 1000.
// These run after the others, on computers of their own (pre-shared key).

constexpr int kScaleRawPort = 23410;
constexpr int kConnectBatch = 100;
constexpr int kManyConnections = 1000;


// Accepts and closes connections until its input ends.
ZYL_CHILD(road_scale_raw_listener) {
  const int listener = ListenTcp(kScaleRawPort, 512);
  if (listener < 0) return 2;
  ChildSay("ready");
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    ::close(fd);
  }
  return 0;
}

// "connect <n>" -> "timed <connected> <us>": n TCP connects (each closed
// once connected) to the listener.
ZYL_CHILD(road_scale_raw_client) {
  const sockaddr_in address = TcpAddress(args.at(0), kScaleRawPort);
  ChildSay("ready");
  while (auto line = ChildHear(600s)) {
    std::istringstream in(*line);
    std::string word;
    int count = 0;
    in >> word >> count;
    int good = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) ++good;
      ::close(fd);
    }
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ChildSay("timed " + std::to_string(good) + " " + std::to_string(us));
  }
  return 0;
}

struct ScaleSetup {
  std::string error;
  RoadHosts road;
  ChildProcess raw_listener, raw_client;
  int connections = 0;
  std::vector<double> road_connect_us, raw_connect_us;
  std::vector<double> call_us[2];  // over 1, over kManyConnections
  std::string figures;
  // Resident kB of the four processes before the first connection and once
  // kManyConnections are open; their threads then.
  long long rss_before = 0, rss_after = 0, threads_after = 0;
  // Proportional kB (Pss) of the four processes then.
  long long pss_before = 0, pss_after = 0;
  // System calls of the four processes per connect in the first batch (with
  // what they do meanwhile anyway); negative without perf.
  double syscalls_per_connect = -1;
  // Processor time of the four processes (all threads, user and system) per
  // connect, per batch: on a loaded machine the wait for a processor adds
  // to a connect's time, the work it takes does not change.
  std::vector<double> road_connect_cpu_us;
};

// The processor time (user and system, all threads) that `pid` has used, in
// microseconds; 0 when it cannot be read.
double ProcessorMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the name may hold spaces
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k)
    if (k == 14 || k == 15) ticks += std::atof(field.c_str());  // utime, stime
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}


// The Pss kB of a process (smaps_rollup), 0 when unreadable.
long long ProportionalKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long long kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      return kb;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// With ZYL_ROAD_SMAPS=<dir>, keeps the smaps of each of `pids` as
// <dir>/<label>-<pid>.smaps, for finding which mappings grow.
void KeepSmaps(const std::vector<pid_t>& pids, const char* label) {
  const char* dir = std::getenv("ZYL_ROAD_SMAPS");
  if (dir == nullptr || *dir == 0) return;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream out(std::string(dir) + "/" + label + "-" + std::to_string(pid) + ".smaps");
    out << in.rdbuf();
  }
}

// The four processes of the road: resident and proportional kB and threads
// summed.
void RoadTotals(ScaleSetup* s, long long* rss, long long* pss, long long* threads,
                const char* label) {
  *rss = *pss = *threads = 0;
  const std::vector<pid_t> pids = {s->road.client.pid(), s->road.host(0).corvale.pid(),
                                   s->road.host(1).harbek.pid(), s->road.server.pid()};
  for (pid_t pid : pids) {
    std::istringstream in(road::ProcessFigures(std::to_string(pid)));
    long long r = 0, t = 0;
    in >> r >> t;
    *rss += r;
    *threads += t;
    *pss += ProportionalKb(pid);
  }
  KeepSmaps(pids, label);
}

ScaleSetup*& TheScaleSetup() {
  static ScaleSetup* setup = nullptr;
  if (setup) return setup;
  // The computers of the other benchmarks end first.
  delete CurrentSetup();
  CurrentSetup() = nullptr;
  setup = [] {
    auto* s = new ScaleSetup;
    const std::string b = zyl::test::TestNetwork::Address(1);
    s->error = s->road.Start(SecurityMode::kPreSharedKey);
    if (s->error.empty()) s->error = s->road.StartServerApp();
    if (s->error.empty()) s->error = s->road.StartClientApp();
    if (s->error.empty()) {
      s->raw_listener = s->road.net().StartChild(1, "road_scale_raw_listener");
      if (!s->raw_listener.WaitForLine("ready", 30s)) s->error = "raw listener";
    }
    if (s->error.empty()) {
      s->raw_client = s->road.net().StartChild(0, "road_scale_raw_client", {b});
      if (!s->raw_client.WaitForLine("ready", 30s)) s->error = "raw client";
    }
    long long threads = 0;
    if (s->error.empty()) RoadTotals(s, &s->rss_before, &s->pss_before, &threads, "before");
    return s;
  }();
  return setup;
}

// Adds `count` logical connections; the microseconds per connection, or a
// negative value.
double ConnectRoad(ScaleSetup* s, int count) {
  const std::string answer = RoadHosts::Ask(
      s->road.client,
      "connect " + std::to_string(count) + " " + zyl::test::TestNetwork::Address(1) + " " +
          road_test::kService + " 8910 0 0 20000",
      10min);
  std::istringstream in(answer);
  std::string word, first;
  int n = 0;
  long long ms = 0;
  in >> word >> n >> first >> ms;
  if (word != "connect" || n != count) return -1;
  s->connections += n;
  return static_cast<double>(ms) * 1000.0 / count;
}

double ConnectRaw(ScaleSetup* s, int count) {
  const std::string answer = RoadHosts::Ask(s->raw_client, "connect " + std::to_string(count));
  std::istringstream in(answer);
  std::string word;
  int n = 0;
  long long us = 0;
  in >> word >> n >> us;
  if (word != "timed" || n != count) return -1;
  return static_cast<double>(us) / count;
}

// Calls in turn over all connections of the client application, 1000 per
// iteration; the microseconds per call into `into`.
void Calls(benchmark::State& state, std::vector<double>* into) {
  ScaleSetup* s = TheScaleSetup();
  for (auto _ : state) {
    const std::string answer = RoadHosts::Ask(
        s->road.client, "timed-sync " + std::to_string(kManyConnections) + " 64", 10min);
    std::istringstream in(answer);
    std::string word;
    int good = 0;
    long long total = 0;
    in >> word >> good >> total;
    if (word != "timed" || good != kManyConnections) {
      state.SkipWithError(("calls failed: " + answer).c_str());
      return;
    }
    const double us = static_cast<double>(total) / kManyConnections;
    into->push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  state.counters["call_us"] = Median(*into);
}

// Over the first connection alone (run first).
void BM_RoadCallsOverOne(benchmark::State& state) {
  ScaleSetup* s = TheScaleSetup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  if (s->connections == 0 && ConnectRoad(s, 1) < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  Calls(state, &s->call_us[0]);
}
BENCHMARK(BM_RoadCallsOverOne)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Until kManyConnections are open: one batch of road connects and one of raw
// connects per iteration.
void BM_RoadConnect(benchmark::State& state) {
  ScaleSetup* s = TheScaleSetup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  for (auto _ : state) {
    const int count = std::min(kConnectBatch, kManyConnections - s->connections);
    if (count <= 0) break;
    const bool counted = s->road_connect_us.empty();
    SyscallCount syscalls;
    if (counted)
      syscalls.Start({s->road.client.pid(), s->road.host(0).corvale.pid(),
                      s->road.host(1).harbek.pid(), s->road.server.pid()});
    const std::vector<pid_t> road_pids = {s->road.client.pid(), s->road.host(0).corvale.pid(),
                                          s->road.host(1).harbek.pid(), s->road.server.pid()};
    double cpu_before = 0;
    for (pid_t pid : road_pids) cpu_before += ProcessorMicros(pid);
    const double road_us = ConnectRoad(s, count);
    double cpu_after = 0;
    for (pid_t pid : road_pids) cpu_after += ProcessorMicros(pid);
    if (!counted) s->road_connect_cpu_us.push_back((cpu_after - cpu_before) / count);
    if (counted) {
      const long long n = syscalls.Stop();
      if (n >= 0) s->syscalls_per_connect = static_cast<double>(n) / count;
    }
    const double raw_us = ConnectRaw(s, count);
    if (road_us < 0 || raw_us < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    s->road_connect_us.push_back(road_us);
    s->raw_connect_us.push_back(raw_us);
    state.SetIterationTime(road_us / 1e6);
  }
  state.counters["road_us"] = Median(s->road_connect_us);
  state.counters["raw_us"] = Median(s->raw_connect_us);
}
BENCHMARK(BM_RoadConnect)->Iterations(kManyConnections / kConnectBatch)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Over all kManyConnections (after BM_RoadConnect).
void BM_RoadCallsOverMany(benchmark::State& state) {
  ScaleSetup* s = TheScaleSetup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  if (s->connections < kManyConnections &&
      ConnectRoad(s, kManyConnections - s->connections) < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  Calls(state, &s->call_us[1]);
  const auto figures = [](pid_t pid) { return road::ProcessFigures(std::to_string(pid)); };
  s->figures = "client application " + figures(s->road.client.pid()) + ", Corvale " +
               figures(s->road.host(0).corvale.pid()) + ", Harbek " +
               figures(s->road.host(1).harbek.pid()) + ", server application " +
               figures(s->road.server.pid()) + " (resident kB, threads)";
  RoadTotals(s, &s->rss_after, &s->pss_after, &s->threads_after, "after");
}
BENCHMARK(BM_RoadCallsOverMany)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

void PrintScale() {
  ScaleSetup* s = TheScaleSetup();
  if (s->road_connect_us.empty() && s->call_us[1].empty()) return;
  const double road = Median(s->road_connect_us), raw = Median(s->raw_connect_us);
  std::printf("\nLogical connections at scale:\nConnect per logical connection: road %.0f us, raw TCP %.0f us, road/raw %.1f\n",
              road, raw, raw > 0 ? road / raw : 0.0);
  if (!s->road_connect_cpu_us.empty())
    std::printf("Processor time of the four processes per connect: %.0f us (median of the batches "
                "after the first)\n",
                Median(s->road_connect_cpu_us));
  if (s->syscalls_per_connect >= 0)
    std::printf("System calls of the four processes per connect: %.0f\n", s->syscalls_per_connect);
  else
    std::printf("System calls per connect: not counted (perf unavailable)\n");
  const double one = Median(s->call_us[0]), many = Median(s->call_us[1]);
  std::printf("Call round trip: over 1 connection %.0f us, over %d connections %.0f us, ratio %.2f\n",
              one, kManyConnections, many, one > 0 ? many / one : 0.0);
  if (!s->figures.empty()) {
    std::printf("At %d connections: %s\n", s->connections, s->figures.c_str());
    const double per = std::max(1, s->connections);
    std::printf("The four processes: %lld threads, %.1f kB resident (%.1f kB proportional) more "
                "per connection\n",
                s->threads_after, (s->rss_after - s->rss_before) / per,
                (s->pss_after - s->pss_before) / per);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  // Below a guard, as the tests run: the programs of both computers end with
  // the run, also when it is killed or interrupted.
  zyl::test::GuardTestProcess(argc, argv);
  if (auto why = zyl::test::TestNetwork::Unavailable()) {
    std::fprintf(stderr, "bench_road needs test networks: %s\n", why->c_str());
    return 0;
  }
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  PrintScale();
  // The computers and their processes end here, before static destruction.
  delete CurrentSetup();
  delete TheScaleSetup();
  benchmark::Shutdown();
  return 0;
}
