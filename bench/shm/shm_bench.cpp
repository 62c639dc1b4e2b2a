// The shared-memory provider between two processes, next to a Unix-domain
// stream socket moving the same bytes between the same two processes.
//
// The measuring process is the provider's client; the child, this program
// started again with "--zyl-child", is its listener. Round trip: one message
// goes to the child and comes back; the parent checks every byte. Throughput:
// a batch of messages goes to the child, which checks every byte of every
// message and answers the batch with one byte. Through the provider every
// send hands over a buffer of its own (the provider releases it), as its
// callers do.
//
// BM_ShmVsSocketRoundTrip and BM_ShmVsSocketThroughput run both channels in
// one run, alternated: each iteration times the same work through the
// provider and then through the socket (two children open side by side); the
// counters are the medians of both sides' microseconds and of the
// per-iteration ratio (round trip: shm / socket time, to stay <= 1.5;
// throughput: shm / socket bytes per second, to stay >= 0.7).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench/common/median.h"
#include "bench/common/socket_bench.h"
#include "platform/module/module.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/pal_provider.h"

namespace {

using zyl::bench::CheckPattern;
using zyl::bench::kBatch;
using zyl::bench::kBound;
using zyl::bench::Pattern;
using zyl::test::ChildProcess;

struct Pal {
  PFN_PAL_Listen Listen = nullptr;
  PFN_PAL_ServerSend ServerSend = nullptr;
  PFN_PAL_Connect Connect = nullptr;
  PFN_PAL_Disconnect Disconnect = nullptr;
  PFN_PAL_Send Send = nullptr;
};

const Pal* LoadPal() {
  static Pal pal;
  static bool loaded = false;
  if (!loaded) {
    HMODULE module = LoadLibraryW(u"Gorlin_x64.dll");
    if (module == nullptr) return nullptr;
    pal.Listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(module, "PAL_Listen"));
    pal.ServerSend = reinterpret_cast<PFN_PAL_ServerSend>(GetProcAddress(module, "PAL_ServerSend"));
    pal.Connect = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(module, "PAL_Connect"));
    pal.Disconnect = reinterpret_cast<PFN_PAL_Disconnect>(GetProcAddress(module, "PAL_Disconnect"));
    pal.Send = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(module, "PAL_Send"));
    loaded = true;
  }
  return &pal;
}

void* Alloc(DWORD size) { return size == 0 ? nullptr : malloc(size); }
void Free(void* buffer) { free(buffer); }

void* CopyOf(const void* data, size_t size) {
  void* copy = malloc(size);
  std::memcpy(copy, data, size);
  return copy;
}

// ---- the listener child ----

bool g_echo = true;
ULONG64 g_listen = 0;
int g_received = 0;
bool g_all_good = true;

HRESULT ListenerEvents(ULONG64 handle, DWORD client, DWORD event, void* data, DWORD length,
                       ULONG64) {
  if ((event & 0xFFFF) != PAL_SERVER_DATA) return S_OK;
  if (g_echo) return LoadPal()->ServerSend(handle, client, CopyOf(data, length), length);
  g_all_good = g_all_good && CheckPattern(static_cast<const uint8_t*>(data), length);
  if (++g_received % kBatch == 0) {
    const uint8_t ok = g_all_good ? 1 : 0;
    g_all_good = true;
    return LoadPal()->ServerSend(handle, client, CopyOf(&ok, 1), 1);
  }
  return S_OK;
}

// args: "echo" or "sink". Ends when its input closes.
ZYL_CHILD(shm_peer) {
  g_echo = args.at(0) == "echo";
  const Pal* pal = LoadPal();
  if (pal == nullptr || pal->Listen(nullptr, &ListenerEvents, &Alloc, &Free, 0, &g_listen) != S_OK)
    return 10;
  zyl::test::ChildSay("ready");
  while (zyl::test::ChildHear(kBound * 30)) {
  }
  return 0;
}

// ---- the measuring side ----

struct Inbox {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<uint8_t> data;
  bool full = false;
  bool lost = false;

  bool Take(std::vector<uint8_t>* out) {
    std::unique_lock<std::mutex> guard(lock);
    if (!arrived.wait_for(guard, kBound, [&] { return full || lost; }) || !full) return false;
    out->swap(data);
    full = false;
    return true;
  }
} g_inbox;

HRESULT ClientEvents(ULONG64, DWORD event, void* data, DWORD length, ULONG64) {
  std::lock_guard<std::mutex> guard(g_inbox.lock);
  if ((event & 0xFFFF) == PAL_DATA) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    g_inbox.data.assign(bytes, bytes + length);
    g_inbox.full = true;
  } else {
    g_inbox.lost = true;
  }
  g_inbox.arrived.notify_all();
  return S_OK;
}

struct Connection {
  explicit Connection(const char* mode) {
    child = ChildProcess::Start("shm_peer", {mode});
    if (!child.WaitForLine("ready", kBound)) return;
    {
      std::lock_guard<std::mutex> guard(g_inbox.lock);
      g_inbox.full = g_inbox.lost = false;
    }
    if (LoadPal()->Connect(u"localhost", nullptr, &ClientEvents, &Alloc, &Free, 0, &handle) != S_OK)
      handle = 0;
  }
  ~Connection() {
    if (handle != 0) LoadPal()->Disconnect(handle);
    child.CloseInput();
    child.Wait(kBound);
  }
  ChildProcess child;
  ULONG64 handle = 0;
};

void BM_ShmRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Connection connection("echo");
  if (connection.handle == 0) {
    state.SkipWithError("provider not connected");
    return;
  }
  std::vector<uint8_t> back;
  for (auto _ : state) {
    const bool sent =
        LoadPal()->Send(connection.handle, CopyOf(Pattern().data(), size), size) == S_OK;
    const bool good = sent && g_inbox.Take(&back) && back.size() == size &&
                      CheckPattern(back.data(), size);
    if (!good) {
      state.SkipWithError("echo lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(2 * static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_ShmRoundTrip)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

void BM_ShmThroughput(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Connection connection("sink");
  if (connection.handle == 0) {
    state.SkipWithError("provider not connected");
    return;
  }
  std::vector<uint8_t> ack;
  for (auto _ : state) {
    bool sent = true;
    for (int i = 0; i < kBatch && sent; ++i)
      sent = LoadPal()->Send(connection.handle, CopyOf(Pattern().data(), size), size) == S_OK;
    const bool good = sent && g_inbox.Take(&ack) && ack.size() == 1 && ack[0] == 1;
    if (!good) {
      state.SkipWithError("batch lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * size);
}
BENCHMARK(BM_ShmThroughput)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Both sides' microseconds and their ratio per iteration, reported as
// medians.
struct Samples {
  std::vector<double> shm_us, socket_us, ratios;
  void Add(double shm, double socket, double ratio) {
    shm_us.push_back(shm);
    socket_us.push_back(socket);
    ratios.push_back(ratio);
  }
  void Report(benchmark::State& state) const {
    state.counters["shm_us"] = zyl_bench::Median(shm_us);
    state.counters["socket_us"] = zyl_bench::Median(socket_us);
    state.counters["shm/socket"] = zyl_bench::Median(ratios);
  }
};

// Round trips per timed sample: enough that a sample is not one wake-up.
int RoundTripsPerSample(uint32_t size) { return size >= (1u << 20) ? 2 : size >= 65536 ? 8 : 32; }

void BM_ShmVsSocketRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Connection connection("echo");
  zyl::bench::SocketPair pair("echo", zyl::bench::SocketDirectory());
  if (connection.handle == 0 || pair.fd < 0) {
    state.SkipWithError("provider or socket not connected");
    return;
  }
  const int count = RoundTripsPerSample(size);
  Samples samples;
  std::vector<uint8_t> back;
  for (auto _ : state) {
    bool good = true;
    auto start = Clock::now();
    for (int i = 0; i < count && good; ++i) {
      good = LoadPal()->Send(connection.handle, CopyOf(Pattern().data(), size), size) == S_OK &&
             g_inbox.Take(&back) && back.size() == size && CheckPattern(back.data(), size);
    }
    const double shm = MicrosecondsSince(start) / count;
    start = Clock::now();
    for (int i = 0; i < count && good; ++i) {
      uint32_t length = 0;
      uint8_t* echo = zyl::bench::SendFrame(pair.fd, Pattern().data(), size)
                          ? zyl::bench::ReceiveFrame(pair.fd, &length)
                          : nullptr;
      good = echo != nullptr && length == size && CheckPattern(echo, size);
      std::free(echo);
    }
    const double socket = MicrosecondsSince(start) / count;
    if (!good) {
      state.SkipWithError("echo lost or changed");
      break;
    }
    samples.Add(shm, socket, shm / socket);
  }
  samples.Report(state);
}
BENCHMARK(BM_ShmVsSocketRoundTrip)
    ->Arg(1)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

void BM_ShmVsSocketThroughput(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  Connection connection("sink");
  zyl::bench::SocketPair pair("sink", zyl::bench::SocketDirectory());
  if (connection.handle == 0 || pair.fd < 0) {
    state.SkipWithError("provider or socket not connected");
    return;
  }
  Samples samples;
  std::vector<uint8_t> ack;
  for (auto _ : state) {
    auto start = Clock::now();
    bool good = true;
    for (int i = 0; i < kBatch && good; ++i)
      good = LoadPal()->Send(connection.handle, CopyOf(Pattern().data(), size), size) == S_OK;
    good = good && g_inbox.Take(&ack) && ack.size() == 1 && ack[0] == 1;
    const double shm = MicrosecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < kBatch && good; ++i)
      good = zyl::bench::SendFrame(pair.fd, Pattern().data(), size);
    uint32_t length = 0;
    uint8_t* answer = good ? zyl::bench::ReceiveFrame(pair.fd, &length) : nullptr;
    good = answer != nullptr && length == 1 && answer[0] == 1;
    std::free(answer);
    const double socket = MicrosecondsSince(start);
    if (!good) {
      state.SkipWithError("batch lost or changed");
      break;
    }
    samples.Add(shm, socket, socket / shm);
  }
  samples.Report(state);
}
BENCHMARK(BM_ShmVsSocketThroughput)
    ->Arg(1)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("ZYL_LIB_DIR", GORLIN_BENCH_LIB_DIR, 1);
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  // Named objects and the socket live in a private instance of their own.
  zyl::test::TempInstance instance;
  zyl::bench::SetSocketDirectory(instance.root());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
