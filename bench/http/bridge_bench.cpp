// The round trip of one message through the whole HTTP transport on
// loopback: the client provider (Haskel) posts it to the web-server host,
// whose bridge (Nesbrin) hands it to the server provider (Selvorn, in this
// process) over the process boundary; a listener echoes it back through
// the provider, the bridge and the session's receive response. Next to it,
// plain HTTP through libcurl to the same web-server host: one POST of the
// same bytes on a kept connection, answered with them by an echoing
// extension. Both sides: a copy of the message made per round trip, the
// echo checked byte for byte, real time.
//
// BM_BridgeVsCurlAlternated does both in one run: each iteration is a round
// of a batch through the bridge and a batch of plain HTTP, in turn, and the
// counters are the medians over the rounds of both sides' microseconds and
// context switches per round trip (every thread of this process and of the
// web-server host) and of the rounds' bridge/curl ratio. With
// ZYL_BENCH_THREADS set, the switches and run time of every thread over the
// last round's bridge batch are printed (to find the hand-offs).
// BM_OldVsNewBridgeAlternated does the same with the host and bridge of
// another build beside this build's, to compare two builds in one run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/context_switches.h"
#include "bench/common/median.h"
#include "bench/http/echo_check.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/pal_provider.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBridgePath = "/ZylWebBridge/Nesbrin.dll";
constexpr const char* kEchoPath = "/echo";

// ---- a fresh instance and the web-server hosts for the process ----

// One web-server host with the bridge and the echo extension.
struct Host {
  // Starts `program` with `bridge` once; its port or 0.
  int Start(const std::string& program, const std::string& bridge) {
    if (port != 0 || tried) return port;
    tried = true;
    process = zyl::test::ChildProcess::StartProgram(
        program, {"--port", "0", "--extension", std::string(kBridgePath) + "=" + bridge, "--extension",
                  std::string(kEchoPath) + "=" + ECHO_EXTENSION_PATH});
    const auto line = process.ReadLine(20s);
    if (line && line->rfind("ready ", 0) == 0) port = std::atoi(line->c_str() + 6);
    return port;
  }
  void Stop() {
    if (!process.valid()) return;
    process.CloseInput();
    process.Wait(30s);
  }
  zyl::test::ChildProcess process;
  int port = 0;
  bool tried = false;
};

struct Environment {
  Environment() {
    root = zyl::test::MakeTempDirectory("bridge-bench-");
    setenv("ZYL_ROOT", root.c_str(), 1);
    setenv("ZYL_LIB_DIR", BENCH_LIB_DIR, 1);
  }
  ~Environment() {
    host.Stop();
    old_host.Stop();
    zyl::test::RemoveTree(root);
  }
  static void AllowAnonymous() {
    // The benchmark's clients speak without credentials.
    const DWORD anonymous = 1;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\WebHost", u"AllowAnonymous", REG_DWORD,
                    &anonymous, sizeof anonymous);
  }
  // Starts this build's host with the bridge and the echo extension; its
  // port or 0. ZYL_BENCH_WEBHOST and ZYL_BENCH_NESBRIN name another build's
  // host program and bridge library.
  int StartHost() {
    AllowAnonymous();
    const char* program = std::getenv("ZYL_BENCH_WEBHOST");
    const char* bridge = std::getenv("ZYL_BENCH_NESBRIN");
    return host.Start(program != nullptr ? program : ZYLWEBHOST_PATH, bridge != nullptr ? bridge : NESBRIN_PATH);
  }
  // The host and bridge of another build (ZYL_BENCH_OLD_WEBHOST and
  // ZYL_BENCH_OLD_NESBRIN, to compare two builds in one run); 0 without.
  int StartOldHost() {
    const char* program = std::getenv("ZYL_BENCH_OLD_WEBHOST");
    const char* bridge = std::getenv("ZYL_BENCH_OLD_NESBRIN");
    if (program == nullptr || bridge == nullptr) return 0;
    AllowAnonymous();
    return old_host.Start(program, bridge);
  }
  std::string root;
  Host host;
  Host old_host;
} g_environment;

using http_bench::Alloc;
using http_bench::ClientCallback;
using http_bench::EchoCount;
using http_bench::Expect;
using http_bench::Free;
using http_bench::WaitEchoes;

// ---- the server provider with an echoing listener ----

PFN_PAL_ServerSend g_server_send = nullptr;

HRESULT EchoCallback(ULONG64 listen, DWORD client, DWORD event, void* data, DWORD length, ULONG64) {
  if (event != PAL_SERVER_DATA || data == nullptr || length == 0) return S_OK;
  void* copy = ::malloc(length);
  std::memcpy(copy, data, length);
  return g_server_send(listen, client, copy, length);
}

struct Session {
  ULONG64 handle = 0;
  PFN_PAL_Send send = nullptr;
};

// The server provider listening with the echo, and the client provider's
// exports; false when they cannot be had.
PFN_PAL_Connect g_connect = nullptr;
PFN_PAL_Send g_send = nullptr;

bool LoadProviders() {
  static bool tried = false, loaded = false;
  if (tried) return loaded;
  tried = true;
  HMODULE server = LoadLibraryW(u"Selvorn_x64.dll");
  HMODULE client = LoadLibraryW(u"Haskel_x64.dll");
  if (server == nullptr || client == nullptr) return false;
  auto listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(server, "PAL_Listen"));
  g_server_send = reinterpret_cast<PFN_PAL_ServerSend>(GetProcAddress(server, "PAL_ServerSend"));
  g_connect = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(client, "PAL_Connect"));
  g_send = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(client, "PAL_Send"));
  if (!listen || !g_server_send || !g_connect || !g_send) return false;
  ULONG64 listen_handle = 0;
  loaded = listen(nullptr, &EchoCallback, &Alloc, &Free, 0, &listen_handle) == S_OK;
  return loaded;
}

// A client session through the bridge of the host on `port` (0: none).
Session* ConnectTo(int port, Session* session) {
  if (port == 0 || !LoadProviders()) return nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  session->send = g_send;
  if (g_connect(std::u16string(url.begin(), url.end()).c_str(), nullptr, &ClientCallback, &Alloc, &Free, 0,
                &session->handle) != S_OK)
    session->handle = 0;
  return session->handle != 0 ? session : nullptr;
}

// The session through this build's host (made once), or null.
Session* OpenSession() {
  static Session session;
  static Session* const opened = ConnectTo(g_environment.StartHost(), &session);
  return opened;
}

// The session through the other build's host and bridge, or null.
Session* OpenOldSession() {
  static Session session;
  static Session* const opened = ConnectTo(g_environment.StartOldHost(), &session);
  return opened;
}

// One round trip of `message` through the bridge; false when the echo was
// lost or wrong.
bool BridgeRoundTrip(Session* session, const std::vector<char>& message) {
  const size_t target = EchoCount() + 1;
  void* copy = ::malloc(message.size());
  std::memcpy(copy, message.data(), message.size());
  session->send(session->handle, copy, static_cast<DWORD>(message.size()));
  return WaitEchoes(target);
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  Session* session = OpenSession();
  if (session == nullptr) return state.SkipWithError("session not opened");
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 'b');
  Expect(message);
  for (auto _ : state) {
    if (!BridgeRoundTrip(session, message)) return state.SkipWithError("echo lost or wrong");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- plain HTTP through libcurl ----

// A libcurl handle on one kept connection to the echo extension.
class CurlEcho {
 public:
  explicit CurlEcho(int port) : curl_(curl_easy_init()) {
    url_ = "http://127.0.0.1:" + std::to_string(port) + kEchoPath;
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
    // No "Expect: 100-continue" round trip before larger bodies.
    headers_ = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  }
  CurlEcho(const CurlEcho&) = delete;
  CurlEcho& operator=(const CurlEcho&) = delete;
  ~CurlEcho() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }

  // One POST of `message`; false when the echo was lost or wrong.
  bool RoundTrip(const std::vector<char>& message) {
    void* copy = ::malloc(message.size());
    std::memcpy(copy, message.data(), message.size());
    answer_.clear();
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, copy);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(message.size()));
    const CURLcode result = curl_easy_perform(curl_);
    ::free(copy);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return result == CURLE_OK && status == 200 && answer_.size() == message.size() &&
           std::memcmp(answer_.data(), message.data(), message.size()) == 0;
  }

 private:
  static size_t Collect(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
  }

  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string answer_;
};

void BM_CurlRoundTrip(benchmark::State& state) {
  const int port = g_environment.StartHost();
  if (port == 0) return state.SkipWithError("web-server host not started");
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 'c');
  CurlEcho curl(port);
  for (auto _ : state) {
    if (!curl.RoundTrip(message)) return state.SkipWithError("echo lost or wrong");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- both in one run, alternated ----

// The context switches and the run time (ns) of every thread of `pids`, by
// thread.
using ThreadCounts = std::map<std::string, std::pair<uint64_t, uint64_t>>;

ThreadCounts CountsByThread(const std::vector<pid_t>& pids) {
  ThreadCounts out;
  zyl_bench::ForEachThread(pids, [&out](const std::string& thread) {
    std::string name = zyl_bench::ReadProcText(thread + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    uint64_t switches = 0;
    size_t at = 0;
    const std::string status = zyl_bench::ReadProcText(thread + "/status");
    while ((at = status.find("voluntary_ctxt_switches:", at)) != std::string::npos) {
      at += 24;
      switches += std::strtoull(status.c_str() + at, nullptr, 10);
    }
    const uint64_t run = std::strtoull(zyl_bench::ReadProcText(thread + "/schedstat").c_str(), nullptr, 10);
    out[thread + " " + name] = {switches, run};
  });
  return out;
}

// What every thread did between `before` and `after`, per round trip
// (threads that began and ended in between are not seen).
void PrintByThread(const ThreadCounts& before, const ThreadCounts& after, int batch) {
  for (const auto& [thread, counts] : after) {
    auto old = before.find(thread);
    const auto was = old == before.end() ? std::pair<uint64_t, uint64_t>{0, 0} : old->second;
    const uint64_t switches = counts.first - was.first;
    if (switches == 0) continue;
    std::fprintf(stderr, "%-40s %6.2f switches %8.1f us run per round trip\n", thread.c_str(),
                 static_cast<double>(switches) / batch, static_cast<double>(counts.second - was.second) / 1000.0 / batch);
  }
}

// One side's figures per round trip, one value per round.
struct SideFigures {
  std::vector<double> us, switches, run_us, queued_us;

  // Times `batch` round trips of `round_trip` and counts what every thread
  // of `pids` did meanwhile; false when an echo was lost or wrong.
  template <typename RoundTrip>
  bool Measure(const std::vector<pid_t>& pids, int batch, RoundTrip round_trip) {
    const uint64_t s0 = zyl_bench::ContextSwitches(pids);
    const zyl_bench::SchedTimes q0 = zyl_bench::ThreadSchedTimes(pids);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < batch && ok; ++i) ok = round_trip();
    const auto t1 = std::chrono::steady_clock::now();
    const zyl_bench::SchedTimes q1 = zyl_bench::ThreadSchedTimes(pids);
    const uint64_t s1 = zyl_bench::ContextSwitches(pids);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / batch);
    switches.push_back(static_cast<double>(s1 - s0) / batch);
    run_us.push_back(static_cast<double>(q1.run_ns - q0.run_ns) / 1000.0 / batch);
    queued_us.push_back(static_cast<double>(q1.queued_ns - q0.queued_ns) / 1000.0 / batch);
    return ok;
  }

  // The medians as counters "<side>_us", "<side>_switches", and the CPU
  // time of all threads of both processes ("<side>_run_us") and their time
  // runnable but waiting for a processor ("<side>_queued_us": each hand-off
  // can wait there on a loaded machine).
  void Report(benchmark::State& state, const std::string& side) const {
    const std::pair<const char*, const std::vector<double>*> figures[] = {
        {"_us", &us}, {"_switches", &switches}, {"_run_us", &run_us}, {"_queued_us", &queued_us}};
    for (const auto& [suffix, values] : figures) state.counters[side + suffix] = zyl_bench::Median(*values);
  }
};

void BM_BridgeVsCurlAlternated(benchmark::State& state) {
  Session* session = OpenSession();
  if (session == nullptr) return state.SkipWithError("session not opened");
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 'a');
  Expect(message);
  CurlEcho curl(g_environment.host.port);
  const std::vector<pid_t> pids = {getpid(), g_environment.host.process.pid()};
  const bool by_thread = std::getenv("ZYL_BENCH_THREADS") != nullptr;
  constexpr int kBatch = 16;
  SideFigures bridge, plain;
  std::vector<double> ratios;
  ThreadCounts threads_before, threads_after;
  for (auto _ : state) {
    if (by_thread) threads_before = CountsByThread(pids);
    bool ok = bridge.Measure(pids, kBatch, [&] { return BridgeRoundTrip(session, message); });
    if (by_thread) threads_after = CountsByThread(pids);
    ok = ok && plain.Measure(pids, kBatch, [&] { return curl.RoundTrip(message); });
    if (!ok) return state.SkipWithError("echo lost or wrong");
    ratios.push_back(bridge.us.back() / plain.us.back());
  }
  if (by_thread) PrintByThread(threads_before, threads_after, kBatch);
  bridge.Report(state, "bridge");
  plain.Report(state, "curl");
  state.counters["bridge/curl"] = zyl_bench::Median(ratios);
  std::printf("%d bytes: median bridge/curl %.2f (bridge %.0f us, %.1f switches; curl %.0f us, %.1f switches)\n",
              static_cast<int>(state.range(0)), zyl_bench::Median(ratios), zyl_bench::Median(bridge.us),
              zyl_bench::Median(bridge.switches), zyl_bench::Median(plain.us), zyl_bench::Median(plain.switches));
}

// The other build's host and bridge (ZYL_BENCH_OLD_WEBHOST,
// ZYL_BENCH_OLD_NESBRIN) next to this build's, each with plain HTTP through
// the same host: each round is a batch of each of the four in turn. The
// counters are the medians over the rounds: "old_*" and "new_*" per bridge
// round trip, "*_curl_us" for plain HTTP, "new/old" and each build's
// "*/curl" ratio of the rounds; the switches count the threads of this
// process and of both hosts.
void BM_OldVsNewBridgeAlternated(benchmark::State& state) {
  Session* session = OpenSession();
  Session* old_session = OpenOldSession();
  if (session == nullptr || old_session == nullptr)
    return state.SkipWithError("both sessions needed (ZYL_BENCH_OLD_WEBHOST, ZYL_BENCH_OLD_NESBRIN)");
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 'o');
  Expect(message);
  CurlEcho curl(g_environment.host.port);
  CurlEcho old_curl(g_environment.old_host.port);
  const std::vector<pid_t> pids = {getpid(), g_environment.host.process.pid(), g_environment.old_host.process.pid()};
  constexpr int kBatch = 16;
  SideFigures fresh, old, plain, old_plain;
  std::vector<double> new_old, new_curl, old_curl_ratio;
  bool flip = false;
  for (auto _ : state) {
    // Which build goes first changes every round.
    flip = !flip;
    bool ok = true;
    for (int side = 0; side < 2 && ok; ++side) {
      if ((side == 0) == flip) {
        ok = old.Measure(pids, kBatch, [&] { return BridgeRoundTrip(old_session, message); }) &&
             old_plain.Measure(pids, kBatch, [&] { return old_curl.RoundTrip(message); });
      } else {
        ok = fresh.Measure(pids, kBatch, [&] { return BridgeRoundTrip(session, message); }) &&
             plain.Measure(pids, kBatch, [&] { return curl.RoundTrip(message); });
      }
    }
    if (!ok) return state.SkipWithError("echo lost or wrong");
    new_old.push_back(fresh.us.back() / old.us.back());
    new_curl.push_back(fresh.us.back() / plain.us.back());
    old_curl_ratio.push_back(old.us.back() / old_plain.us.back());
  }
  fresh.Report(state, "new");
  old.Report(state, "old");
  plain.Report(state, "new_curl");
  old_plain.Report(state, "old_curl");
  state.counters["new/old"] = zyl_bench::Median(new_old);
  state.counters["new/curl"] = zyl_bench::Median(new_curl);
  state.counters["old/curl"] = zyl_bench::Median(old_curl_ratio);
  std::printf(
      "%d bytes: median new/old %.2f; new %.0f us %.1f switches, /curl %.2f; old %.0f us %.1f switches, /curl %.2f; "
      "curl new host %.0f us, old host %.0f us\n",
      static_cast<int>(state.range(0)), zyl_bench::Median(new_old), zyl_bench::Median(fresh.us),
      zyl_bench::Median(fresh.switches), zyl_bench::Median(new_curl), zyl_bench::Median(old.us),
      zyl_bench::Median(old.switches), zyl_bench::Median(old_curl_ratio), zyl_bench::Median(plain.us),
      zyl_bench::Median(old_plain.us));
}

BENCHMARK(BM_BridgeRoundTrip)->Arg(16)->Arg(1024)->Arg(30000)->UseRealTime();
BENCHMARK(BM_CurlRoundTrip)->Arg(16)->Arg(1024)->Arg(30000)->UseRealTime();
BENCHMARK(BM_BridgeVsCurlAlternated)->Arg(16)->Arg(1024)->Arg(30000)->Iterations(40)->UseRealTime();
BENCHMARK(BM_OldVsNewBridgeAlternated)->Arg(16)->Arg(1024)->Arg(30000)->Iterations(40)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
