// From a state change at the redundancy control to the last multiplexer
// told the other host, through the real redundancy state server (the
// program Mossgrave, started on demand) and the redundancy mux client, for
// 1, 100 and 1000 subscriptions held by up to ten client processes (each a
// child of this binary with an equal share, multithreaded mode). The
// redundancy control is a stand-in child process on the real RPC server
// library, with Harbek and Corvale of a private instance; it serves both
// hosts of the pair (127.0.0.1 and 127.0.0.2). Each change swaps the roles
// of the two hosts (two state messages, one per host). Counters, with the
// subscriptions open: the threads and resident memory of Mossgrave and the
// sums over the client processes, and the processor time per change of
// Mossgrave and of the client processes together; the time from the change
// to the first value told to a multiplexer in any client process
// (first_told_ms) and from there to the last one (fan_out_ms). Times are
// real (wall-clock) times.
// Mossgrave writes its trace files (into the instance), as it does on an
// installed computer.
//
// Beside it, the floor the platform sets: the same number of empty
// IRedundancyNotify calls (two per subscription and change) straight into
// one or ten processes, from as many threads as Mossgrave's notification
// pool has, without Mossgrave; and the same calls sent as the pool sends
// them, one thread per process sending them back to back (CallBatch); for
// both, the processor time per call of the calling process and of the sink
// processes together (caller_cpu_us, sinks_cpu_us).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/thistow/subscriptions.h"
#include "central/access/tests/cal_road_support.h"
#include "common/debug_output.h"
#include "mossgrave.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/object.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/call_batch.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/running_object_table.h"
#include "platform/base/utf.h"
#include "redundancy/state/tests/fake_tandrel.h"
#include "redundancy/state/tests/notify_sink.h"
#include "redundancy/thistow/tests/multiplexer_double.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/process_guard.h"
#include "tests/support/wait.h"
#include "thistow.h"

namespace {

using namespace std::chrono_literals;
using zyl::com::ComPtr;

constexpr int kClientProcesses = 10;

// The monotonic clock (the same for every process of the machine), ns.
int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Keeps the last value each request was told; each time every one of
// `requests` was last told the same value, says "all <value> <first>
// <last>": the monotonic times (ns) of the first value told since the last
// such moment and of this one.
class LastValueMultiplexer : public zyl::test::MultiplexerDouble {
 public:
  explicit LastValueMultiplexer(size_t requests = 0) : requests_(requests) {}

 private:
  void OnTold(LONG id, int value) override {
    const int64_t now = MonotonicNs();
    std::lock_guard<std::mutex> hold(lock_);
    if (first_told_ == 0) first_told_ = now;
    auto [it, added] = last_.emplace(id, value);
    if (!added) {
      --at_value_[it->second];
      it->second = value;
    }
    if (++at_value_[value] == requests_) {
      zyl::test::ChildSay("all " + std::to_string(value) + " " + std::to_string(first_told_) + " " +
                          std::to_string(now));
      first_told_ = 0;
    }
  }
  const size_t requests_;
  std::mutex lock_;
  std::map<LONG, int> last_;
  std::map<int, size_t> at_value_;
  int64_t first_told_ = 0;
};

void DiscardDebugOutput(const WCHAR*) {}

}  // namespace

// A client process. args: its number of subscriptions. Opens them through
// the mux client (every request starts with host 1 as master), says "open
// <hresult> <threads> <resident KiB>", then "all <value> <first> <last>"
// whenever every subscription was last told that value (see
// LastValueMultiplexer). Gives them back when its input closes.
ZYL_CHILD(mux_client_process) {
  const size_t count = static_cast<size_t>(std::stoul(args.at(0)));
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  zyl::platform::EnableRemoting();
  zyl::SetDebugOutputSink(&DiscardDebugOutput);
  HRESULT hr = S_OK;
  {
    ComPtr<IQvRedundancyMuxClientMTA> client;
    hr = CoCreateInstance(CLSID_QvRedundancyMuxClient, nullptr, CLSCTX_INPROC_SERVER, IID_IQvRedundancyMuxClientMTA,
                          client.out_void());
    auto mux = ComPtr<LastValueMultiplexer>::Attach(zyl::com::Object<LastValueMultiplexer>::New(nullptr, &hr, count));
    BSTR host1 = SysAllocString(u"127.0.0.1"), host2 = SysAllocString(u"127.0.0.2"), none = SysAllocString(u"");
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      QvMossgraveEnum initial;
      LONG id = 0;
      hr = client->InitMTA(mux.get(), InitMTA_RT, none, host1, host2, none, &initial, &id);
    }
    for (BSTR b : {host1, host2, none}) SysFreeString(b);
    zyl::test::ChildSay("open " + std::to_string(hr) + " " + std::to_string(zyl::bench::Threads()) + " " +
                        std::to_string(zyl::bench::ResidentKiB()));
    while (zyl::test::ChildHear(3600s)) {
    }
  }  // the client gives every subscription back
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 3;
}

// A process with one recording IRedundancyNotify registered in the
// running-object table as "!<args[0]>"; says "sink <hresult>", ends when
// its input closes.
ZYL_CHILD(empty_sink_process) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  zyl::platform::EnableRemoting();
  HRESULT hr = S_OK;
  auto sink = ComPtr<zyl::test::NotifySink>::Attach(zyl::com::Object<zyl::test::NotifySink>::New(nullptr, &hr));
  IMoniker* mk = nullptr;
  IRunningObjectTable* rot = nullptr;
  DWORD cookie = 0;
  if (SUCCEEDED(hr)) hr = CreateItemMoniker(u"!", zyl::platform::Utf8ToUtf16Lossy(args.at(0)).c_str(), &mk);
  if (SUCCEEDED(hr)) hr = GetRunningObjectTable(0, &rot);
  if (SUCCEEDED(hr))
    hr = rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, static_cast<IRedundancyNotify*>(sink.get()), mk, &cookie);
  zyl::test::ChildSay("sink " + std::to_string(hr));
  while (zyl::test::ChildHear(3600s)) {
  }
  if (cookie != 0) rot->Revoke(cookie);
  if (rot) rot->Release();
  if (mk) mk->Release();
  sink = nullptr;
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 3;
}

namespace {

zyl::test::FakeTandrel* g_tandrel = nullptr;

// The processor time (ms, user and system) the process of /proc/<pid>
// directory `dir` has used, or -1.
double ProcessCpuMs(const std::string& dir) {
  // Fields 14 and 15 of stat, after the parenthesised command name.
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Threads that make the floor's calls: as many as Mossgrave's pool has.
constexpr int kCallerThreads = 16;

// `processes` sink processes (empty_sink_process) and a proxy of each
// one's sink; they end with the object.
class SinkProcesses {
 public:
  explicit SinkProcesses(int processes) : sinks_(static_cast<size_t>(processes)) {
    for (int p = 0; p < processes; ++p) {
      const std::string name = "notify-floor-" + std::to_string(getpid()) + "-" + std::to_string(p);
      children_.push_back(zyl::test::ChildProcess::Start("empty_sink_process", {name}));
      auto line = children_.back().ReadLine(60s);
      if (!line || *line != "sink 0") {
        failed_ = "a sink process did not register its sink";
        return;
      }
      if (FAILED(CoGetObject(zyl::platform::Utf8ToUtf16Lossy("!" + name).c_str(), nullptr, IID_IRedundancyNotify,
                             sinks_[static_cast<size_t>(p)].out_void()))) {
        failed_ = "a sink could not be reached";
        return;
      }
    }
  }
  ~SinkProcesses() {
    sinks_.clear();
    for (auto& c : children_) {
      c.CloseInput();
      if (!c.Wait(60s).has_value()) {
        c.Kill();
        c.Wait(60s);
      }
    }
  }
  // What went wrong in the set-up, or null.
  const char* failed() const { return failed_; }
  // The processor time (ms) the sink processes have used together.
  double CpuMs() const {
    double sum = 0;
    for (const auto& c : children_) sum += ProcessCpuMs("/proc/" + std::to_string(c.pid()));
    return sum;
  }
  IRedundancyNotify* sink(int p) const { return sinks_[static_cast<size_t>(p)].get(); }

 private:
  std::vector<zyl::test::ChildProcess> children_;
  std::vector<ComPtr<IRedundancyNotify>> sinks_;
  const char* failed_ = nullptr;
};

// Runs one round of `work(thread)` on each of `threads` threads (in the
// multithreaded apartment) per benchmark iteration, timed from the start
// of the round to the end of its last thread; `before` runs before each
// round. False when a work call said it failed.
bool RunRounds(benchmark::State& state, int threads, const std::function<void()>& before,
               const std::function<bool(int)>& work) {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t round = 0;  // guarded by lock
  int finished = 0;    // guarded by lock
  bool end = false;    // guarded by lock
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      uint64_t seen = 0;
      for (;;) {
        {
          std::unique_lock<std::mutex> hold(lock);
          cv.wait(hold, [&] { return end || round != seen; });
          if (end) break;
          seen = round;
        }
        if (!work(t)) failed = true;
        std::lock_guard<std::mutex> hold(lock);
        if (++finished == threads) cv.notify_all();
      }
      CoUninitialize();
    });
  for (auto _ : state) {
    std::unique_lock<std::mutex> hold(lock);
    before();
    finished = 0;
    ++round;
    cv.notify_all();
    cv.wait(hold, [&] { return finished == threads; });
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    end = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();
  return !failed;
}

HRESULT EmptyNotification(IRedundancyNotify* sink, int id, BSTR pc1, BSTR pc2) {
  return sink->StateNotification(id, pc1, static_cast<MossgraveEnum>(QVREDUNDANCYNOTIFY_PC1), pc2,
                                 static_cast<MossgraveEnum>(QVREDUNDANCYNOTIFY_PC1));
}

// `calls` empty StateNotification calls spread over `processes` sink
// processes, made by kCallerThreads threads (each takes the next call);
// the time of each round, from the start to the last answer.
void BM_EmptyCallbacksIntoProcesses(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const int processes = static_cast<int>(state.range(1));
  SinkProcesses sinks(processes);
  if (sinks.failed()) return state.SkipWithError(sinks.failed());
  BSTR pc1 = SysAllocString(u"127.0.0.1"), pc2 = SysAllocString(u"127.0.0.2");
  std::atomic<int> next{0};
  const double caller_before = ProcessCpuMs("/proc/self"), sinks_before = sinks.CpuMs();
  const bool ok = RunRounds(
      state, kCallerThreads, [&] { next = 0; },
      [&](int) {
        bool ok = true;
        for (int i; (i = next.fetch_add(1)) < calls;)
          ok = SUCCEEDED(EmptyNotification(sinks.sink(i % processes), i, pc1, pc2)) && ok;
        return ok;
      });
  SysFreeString(pc1);
  SysFreeString(pc2);
  if (!ok) state.SkipWithError("a call failed");
  // Processor time per call (us) of the calling process and of the sink
  // processes together.
  if (state.iterations() > 0) {
    const double calls_made = static_cast<double>(state.iterations()) * calls;
    state.counters["caller_cpu_us"] = (ProcessCpuMs("/proc/self") - caller_before) * 1000.0 / calls_made;
    state.counters["sinks_cpu_us"] = (sinks.CpuMs() - sinks_before) * 1000.0 / calls_made;
  }
  state.counters["processes"] = processes;
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_EmptyCallbacksIntoProcesses)
    ->Args({2, 1})
    ->Args({2000, 1})
    ->Args({2000, 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same calls sent the way Mossgrave's pool sends them: one thread per
// sink process, each sending its share through a CallBatch, at most
// NotifyPool::kTurnRequests at a time, and then taking the answers.
void BM_BatchedCallbacksIntoProcesses(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const int processes = static_cast<int>(state.range(1));
  constexpr int kBatch = 128;
  SinkProcesses sinks(processes);
  if (sinks.failed()) return state.SkipWithError(sinks.failed());
  BSTR pc1 = SysAllocString(u"127.0.0.1"), pc2 = SysAllocString(u"127.0.0.2");
  const double caller_before = ProcessCpuMs("/proc/self"), sinks_before = sinks.CpuMs();
  const bool ok = RunRounds(
      state, processes, [] {},
      [&](int t) {
        IRedundancyNotify* sink = sinks.sink(t);
        const int share = calls / processes + (t < calls % processes ? 1 : 0);
        bool ok = true;
        for (int sent = 0; sent < share;) {
          zyl::platform::CallBatch batch;
          for (int i = 0; i < kBatch && sent < share; ++i, ++sent) {
            HRESULT hr = S_OK;
            // Every call here goes to another process and waits in the batch.
            ok = batch.Send([&] { return EmptyNotification(sink, sent, pc1, pc2); }, &hr) && ok;
          }
          size_t index;
          HRESULT hr;
          while (batch.Next(&index, &hr)) ok = SUCCEEDED(hr) && ok;
        }
        return ok;
      });
  SysFreeString(pc1);
  SysFreeString(pc2);
  if (!ok) state.SkipWithError("a call failed or did not wait in the batch");
  // Processor time per call (us) of the calling process and of the sink
  // processes together.
  if (state.iterations() > 0) {
    const double calls_made = static_cast<double>(state.iterations()) * calls;
    state.counters["caller_cpu_us"] = (ProcessCpuMs("/proc/self") - caller_before) * 1000.0 / calls_made;
    state.counters["sinks_cpu_us"] = (sinks.CpuMs() - sinks_before) * 1000.0 / calls_made;
  }
  state.counters["processes"] = processes;
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_BatchedCallbacksIntoProcesses)
    ->Args({2, 1})
    ->Args({2000, 1})
    ->Args({2000, 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The client processes of one benchmark run and what they said.
class ClientProcesses {
 public:
  // `subscriptions` shared as evenly as possible by up to ten processes.
  explicit ClientProcesses(size_t subscriptions) {
    const size_t processes = std::min<size_t>(kClientProcesses, subscriptions);
    for (size_t p = 0; p < processes; ++p) {
      const size_t share = subscriptions / processes + (p < subscriptions % processes ? 1 : 0);
      clients_.push_back(std::make_unique<Client>());
      Client& c = *clients_.back();
      c.child = zyl::test::ChildProcess::Start("mux_client_process", {std::to_string(share)});
      c.reader = std::thread([this, &c] {
        while (auto line = c.child.ReadLine(3600s)) {
          std::lock_guard<std::mutex> hold(lock_);
          c.lines.push_back(*line);
          changed_.notify_all();
        }
      });
    }
  }
  ~ClientProcesses() {
    for (auto& c : clients_) c->child.CloseInput();
    for (auto& c : clients_) {
      // A client that does not end in time is ended, so that its reader
      // sees the end of its output.
      if (!c->child.Wait(60s).has_value()) {
        c->child.Kill();
        c->child.Wait(60s);
      }
      if (c->reader.joinable()) c->reader.join();
    }
  }
  // Waits until every process said "open ..." and sums their threads and
  // memory; false when one failed or did not answer.
  bool Opened(double* threads, double* rss_kib) {
    *threads = *rss_kib = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (auto& c : clients_) {
      // The first values are told while the subscriptions open.
      auto open_line = [&] {
        return std::find_if(c->lines.begin(), c->lines.end(),
                            [](const std::string& line) { return line.rfind("open ", 0) == 0; });
      };
      if (!changed_.wait_for(hold, 600s, [&] { return open_line() != c->lines.end(); })) return false;
      std::istringstream open(*open_line());
      std::string word;
      long hr = -1;
      double t = 0, r = 0;
      open >> word >> hr >> t >> r;
      if (hr < 0) return false;
      *threads += t;
      *rss_kib += r;
    }
    return true;
  }
  // The processor time (ms) the client processes have used together.
  double CpuMs() {
    double sum = 0;
    for (auto& c : clients_) sum += ProcessCpuMs("/proc/" + std::to_string(c->child.pid()));
    return sum;
  }
  // The number of lines said so far by each process.
  std::vector<size_t> Marks() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<size_t> marks;
    for (auto& c : clients_) marks.push_back(c->lines.size());
    return marks;
  }
  // After AllTold: the earliest first and the latest last time of the
  // processes' "all" lines after their marks (monotonic ns); false when a
  // process said none.
  bool ToldSpan(const std::vector<size_t>& marks, int64_t* first, int64_t* last) {
    std::lock_guard<std::mutex> hold(lock_);
    *first = INT64_MAX;
    *last = 0;
    for (size_t i = 0; i < clients_.size(); ++i) {
      bool found = false;
      for (size_t l = marks[i]; l < clients_[i]->lines.size(); ++l) {
        std::istringstream told(clients_[i]->lines[l]);
        std::string word;
        int value = 0;
        int64_t a = 0, b = 0;
        if (!(told >> word >> value >> a >> b) || word != "all") continue;
        *first = std::min(*first, a);
        *last = std::max(*last, b);
        found = true;
      }
      if (!found) return false;
    }
    return true;
  }
  // Waits until each process said "all <value> ..." after its mark.
  bool AllTold(const std::vector<size_t>& marks, int value) {
    const std::string line = "all " + std::to_string(value) + " ";
    std::unique_lock<std::mutex> hold(lock_);
    const bool told = changed_.wait_for(hold, 60s, [&] {
      for (size_t i = 0; i < clients_.size(); ++i)
        if (std::find_if(clients_[i]->lines.begin() + static_cast<std::ptrdiff_t>(marks[i]), clients_[i]->lines.end(),
                         [&line](const std::string& said) { return said.rfind(line, 0) == 0; }) ==
            clients_[i]->lines.end())
          return false;
      return true;
    });
    if (!told)
      for (size_t i = 0; i < clients_.size(); ++i) {
        std::string said;
        for (const std::string& l : clients_[i]->lines) said += " [" + l + "]";
        std::fprintf(stderr, "client process %zu (waiting for \"%s\" after %zu):%s\n", i, line.c_str(), marks[i],
                     said.c_str());
      }
    return told;
  }

 private:
  struct Client {
    zyl::test::ChildProcess child;
    std::thread reader;
    std::vector<std::string> lines;  // guarded by lock_
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// The program Mossgrave of this instance (the one process whose program
// file it runs and whose ZYL_ROOT is this process's): its threads, resident
// memory and the processor time it has used (ms, user and system), or
// false.
bool MossgraveUse(double* threads, double* rss_kib, double* cpu_ms = nullptr) {
  const char* root = std::getenv("ZYL_ROOT");
  const std::string mine = std::string("ZYL_ROOT=") + (root ? root : "");
  std::error_code error;
  const auto program = std::filesystem::canonical(MOSSGRAVE_PROGRAM, error);
  for (auto it = std::filesystem::directory_iterator("/proc", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string dir = it->path().string();
    std::error_code ignored;
    if (std::filesystem::read_symlink(dir + "/exe", ignored) != program) continue;
    std::ifstream environ(dir + "/environ");
    std::string entry;
    bool same = false;
    while (std::getline(environ, entry, '\0')) same = same || entry == mine;
    if (!same) continue;
    *threads = 0;
    for (auto task = std::filesystem::directory_iterator(dir + "/task", ignored);
         !ignored && task != std::filesystem::directory_iterator(); task.increment(ignored))
      ++*threads;
    std::ifstream statm(dir + "/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    *rss_kib = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
    if (cpu_ms != nullptr) *cpu_ms = ProcessCpuMs(dir);
    return true;
  }
  return false;
}

// What the stand-in answers each announce from now on: the states after
// the change, so that a connection that announces itself again between the
// change's two messages is told where the change goes, as the redundancy
// control would tell it (the stand-in takes its input in order).
bool SetAnswers(const char* master, const char* standby) {
  return g_tandrel->Write(std::string("auto 2") + master + "\\OstlinRT|3" + standby + "\\OstlinRT");
}

void BM_StateChangeThroughMossgrave(benchmark::State& state) {
  if (g_tandrel == nullptr) return state.SkipWithError("no redundancy control stand-in");
  const size_t subscriptions = static_cast<size_t>(state.range(0));
  ClientProcesses clients(subscriptions);
  double threads = 0, rss = 0;
  if (!clients.Opened(&threads, &rss)) return state.SkipWithError("a client process did not open its subscriptions");
  state.counters["client_processes"] = static_cast<double>(std::min<size_t>(kClientProcesses, subscriptions));
  state.counters["client_threads"] = threads;
  state.counters["client_rss_kib"] = rss;
  if (!MossgraveUse(&threads, &rss)) return state.SkipWithError("no Mossgrave process of this instance");
  state.counters["mossgrave_threads"] = threads;
  state.counters["mossgrave_rss_kib"] = rss;
  double cpu_before = 0, cpu_after = 0, ignored = 0;
  MossgraveUse(&ignored, &ignored, &cpu_before);
  const double clients_before = clients.CpuMs();
  bool ok = true;
  bool swapped = false;
  // From the change to the first value told in any client process, and
  // from there to the last one (the fan-out), summed over the changes.
  double first_told_ms = 0, fan_out_ms = 0;
  int spans = 0;
  for (auto _ : state) {
    if (!ok) break;
    swapped = !swapped;
    const char* master = swapped ? "127.0.0.2" : "127.0.0.1";
    const char* standby = swapped ? "127.0.0.1" : "127.0.0.2";
    const std::vector<size_t> marks = clients.Marks();
    ok = SetAnswers(master, standby);
    const int64_t change = MonotonicNs();
    ok = ok && g_tandrel->Tell(std::string("broadcast 3") + standby + "\\OstlinRT") &&
         g_tandrel->Tell(std::string("broadcast 2") + master + "\\OstlinRT") &&
         clients.AllTold(marks, swapped ? QVREDUNDANCYNOTIFY_PC2 : QVREDUNDANCYNOTIFY_PC1);
    int64_t first = 0, last = 0;
    if (ok && clients.ToldSpan(marks, &first, &last)) {
      first_told_ms += static_cast<double>(first - change) / 1e6;
      fan_out_ms += static_cast<double>(last - first) / 1e6;
      ++spans;
    }
  }
  // Mossgrave's processor time per change (a figure that the machine's load
  // changes less than the real time).
  if (MossgraveUse(&ignored, &ignored, &cpu_after) && state.iterations() > 0)
    state.counters["mossgrave_cpu_ms"] = (cpu_after - cpu_before) / static_cast<double>(state.iterations());
  // The client processes' together (the mux client's part of the change).
  if (state.iterations() > 0)
    state.counters["clients_cpu_ms"] = (clients.CpuMs() - clients_before) / static_cast<double>(state.iterations());
  if (spans > 0) {
    state.counters["first_told_ms"] = first_told_ms / spans;
    state.counters["fan_out_ms"] = fan_out_ms / spans;
  }
  // Back to host 1 as master for the next run (after the timed loop).
  if (swapped && ok) {
    const std::vector<size_t> marks = clients.Marks();
    ok = SetAnswers("127.0.0.1", "127.0.0.2") && g_tandrel->Tell("broadcast 3127.0.0.2\\OstlinRT") && g_tandrel->Tell("broadcast 2127.0.0.1\\OstlinRT") &&
         clients.AllTold(marks, QVREDUNDANCYNOTIFY_PC1);
  }
  if (!ok) state.SkipWithError("a state change did not reach every subscription");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(subscriptions));
}
BENCHMARK(BM_StateChangeThroughMossgrave)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void SetSetting(const char16_t* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\HALVORN\\Redundancy\\Mossgrave\\Settings", name, REG_DWORD, &value,
                  sizeof value);
}

// Registers Mossgrave and the mux client in the instance and starts the
// stand-in; what failed, or an empty string.
std::string Prepare() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return "CoInitializeEx";
  zyl::platform::EnableRemoting();
  SetSetting(u"SyncTimeout", 1000);
  SetSetting(u"MaxSuppress", 5);
  // Mossgrave writes its trace files, as on an installed computer.
  const char* root = std::getenv("ZYL_ROOT");
  const std::string ubx = std::string(root ? root : "/tmp") + "/ubx";
  std::error_code made;
  std::filesystem::create_directories(ubx, made);
  const std::u16string ubx16 = zyl::platform::Utf8ToUtf16Lossy(ubx);
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin Ubx", u"Path", REG_SZ,
                      ubx16.c_str(), static_cast<DWORD>((ubx16.size() + 1) * sizeof(char16_t))) != ERROR_SUCCESS)
    return "the trace folder";
  if (zyl::test::ChildProcess::StartProgram(MOSSGRAVE_PROGRAM, {"-RegServer"}).Finish(nullptr, 60s).code != 0)
    return "Mossgrave -RegServer";
  HMODULE library = LoadLibraryA("Thistow");
  auto reg = library == nullptr ? nullptr
                                : reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
  if (reg == nullptr || FAILED(reg())) return "Thistow registration";
  zyl::SetDebugOutputSink(&DiscardDebugOutput);
  const std::string failed = g_tandrel->Start(HARBEK_PROGRAM, CORVALE_PROGRAM);
  if (!failed.empty()) return failed;
  if (!g_tandrel->Write("auto 2127.0.0.1\\OstlinRT|3127.0.0.2\\OstlinRT") || !g_tandrel->lines().WaitFor("auto set"))
    return "the stand-in's answers";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  // Below a guard, as the tests run: whatever the run leaves (a server that
  // activation started, the programs when this process is killed or
  // interrupted) is ended when it ends, and the run then fails.
  zyl::test::GuardTestProcess(argc, argv);
  if (cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty()) return 1;
  benchmark::Initialize(&argc, argv);
  {
    zyl::test::TempInstance instance;
    zyl::test::FakeTandrel tandrel;
    g_tandrel = &tandrel;
    const std::string failed = Prepare();
    if (!failed.empty()) {
      std::fprintf(stderr, "set-up failed: %s\n", failed.c_str());
      g_tandrel = nullptr;
    }
    benchmark::RunSpecifiedBenchmarks();
    // Mossgrave ends 5 s after its last client; then the stand-in and the
    // programs.
    zyl::test::WaitUntil([] { return !zyl::test::MossgraveRuns(); }, 30s);
    tandrel.Stop();
    g_tandrel = nullptr;
    CoUninitialize();
  }
  benchmark::Shutdown();
  return 0;
}
