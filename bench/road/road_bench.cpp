// The synchronous round trip and the throughput of one call's whole road
// between two computers (client application -> client access layer ->
// Corvale -> TCP provider -> Harbek -> server access layer -> server
// application and back), next to the floor, a raw TCP echo between the
// same two computers, and next to the TCP provider alone (its echo between
// the same kind of two computers, in the same pre-shared-key mode as the
// road). Everything runs from the installed tree.
//
// Every side does the same work per message: the measuring side builds the
// numbered payload, sends it, and checks every byte of the answer (raw and
// provider: the echo; road: the answer, the bytes xor 0xA5). A benchmark
// iteration is one batch of messages timed inside the computer that sends
// them (the benchmark process is outside both network namespaces); rates
// come from real time. The ratios to the raw echo and to the provider are
// printed after the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/transport/bench_pal.h"
#include "tests/road/road_hosts.h"
#include "tests/road/road_payload.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;
using road_test::RoadHosts;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

constexpr int kRawPort = 23400;
constexpr uint32_t kBatch = 200;
using Clock = std::chrono::steady_clock;

long long MicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

bool ReadAll(int fd, void* data, size_t length) {
  auto* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// ---- raw TCP: echo of length-prefixed messages ----

ZYL_CHILD(road_bench_raw_echo) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kRawPort);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0)
    return 2;
  ChildSay("ready");
  const int fd = ::accept(listener, nullptr, nullptr);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buffer;
  for (;;) {
    uint32_t length = 0;
    if (!ReadAll(fd, &length, 4)) break;
    buffer.resize(length);
    if (!ReadAll(fd, buffer.data(), length) || !WriteAll(fd, &length, 4) ||
        !WriteAll(fd, buffer.data(), length))
      break;
  }
  ::close(fd);
  ::close(listener);
  return 0;
}

// "sync|stream <count> <bytes>" -> "timed <good> <us>".
ZYL_CHILD(road_bench_raw_client) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kRawPort);
  inet_pton(AF_INET, args.at(0).c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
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
      uint32_t length = 0;
      if (!ReadAll(fd, &length, 4)) return;
      std::vector<uint8_t> echo(length);
      uint32_t number = 0;
      if (ReadAll(fd, echo.data(), length) && road::CheckPayload(echo.data(), length, 0, &number) &&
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

// The two computers of the road (central communication running, the
// applications connected) and of the provider alone (no central
// communication: the provider's echo owns the inbound port).
struct Setup {
  std::string error;
  RoadHosts road;
  RoadHosts plain_pair;
  ChildProcess raw_echo, raw_client, pal_echo, pal_client;
};

Setup* TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    const std::string b = zyl::test::TestNetwork::Address(1);
    s->error = s->road.Start(road_test::SecurityMode::kPreSharedKey);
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
    if (s->error.empty())
      s->error = s->plain_pair.Start(road_test::SecurityMode::kPreSharedKey, false);
    if (s->error.empty()) {
      s->pal_echo = s->plain_pair.net().StartChild(1, "road_bench_pal_echo");
      if (!s->pal_echo.WaitForLine("ready", 30s)) s->error = "provider echo";
    }
    if (s->error.empty()) {
      s->pal_client = s->plain_pair.net().StartChild(0, "road_bench_pal_client", {b});
      if (!s->pal_client.WaitForLine("ready", 60s)) s->error = "provider client";
    }
    return s;
  }();
  return setup;
}

// Seconds per message of each benchmark, for the ratios.
std::map<std::string, double>& SecondsPerMessage() {
  static std::map<std::string, double> table;
  return table;
}

// One batch per iteration through `app`: "<command> <count> <bytes>".
void Batches(benchmark::State& state, const std::string& name, ChildProcess& app,
             const std::string& command) {
  Setup* setup = TheSetup();
  if (!setup->error.empty()) {
    state.SkipWithError(setup->error.c_str());
    return;
  }
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  double seconds = 0;
  uint64_t messages = 0;
  for (auto _ : state) {
    const std::string line = RoadHosts::Ask(app, command + " " + std::to_string(kBatch) + " " +
                                                     std::to_string(bytes));
    std::istringstream in(line);
    std::string word;
    uint64_t good = 0;
    long long us = 0;
    in >> word >> good >> us;
    if (word != "timed" || good != kBatch) {
      state.SkipWithError(("batch failed: " + line).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(us) / 1e6);
    seconds += static_cast<double>(us) / 1e6;
    messages += kBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.SetBytesProcessed(static_cast<int64_t>(messages * bytes));
  if (messages > 0)
    SecondsPerMessage()[name + "/" + std::to_string(bytes)] = seconds / static_cast<double>(messages);
}

void BM_RawTcpEcho_RoundTrip(benchmark::State& s) { Batches(s, "raw/sync", TheSetup()->raw_client, "sync"); }
void BM_Grendam_RoundTrip(benchmark::State& s) { Batches(s, "grendam/sync", TheSetup()->pal_client, "sync"); }
void BM_Road_SyncCall(benchmark::State& s) { Batches(s, "road/sync", TheSetup()->road.client, "timed-sync"); }
void BM_RawTcpEcho_Stream(benchmark::State& s) { Batches(s, "raw/stream", TheSetup()->raw_client, "stream"); }
void BM_Grendam_Stream(benchmark::State& s) { Batches(s, "grendam/stream", TheSetup()->pal_client, "stream"); }
void BM_Road_AsyncStream(benchmark::State& s) { Batches(s, "road/stream", TheSetup()->road.client, "timed-async"); }

#define ROAD_SIZES ->Arg(64)->Arg(4096)->Arg(65536)->UseManualTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_RawTcpEcho_RoundTrip) ROAD_SIZES;
BENCHMARK(BM_Grendam_RoundTrip) ROAD_SIZES;
BENCHMARK(BM_Road_SyncCall) ROAD_SIZES;
BENCHMARK(BM_RawTcpEcho_Stream) ROAD_SIZES;
BENCHMARK(BM_Grendam_Stream) ROAD_SIZES;
BENCHMARK(BM_Road_AsyncStream) ROAD_SIZES;

void PrintRatios() {
  const auto& t = SecondsPerMessage();
  std::printf("\nPer message (us) and ratios of the whole road:\n");
  for (const char* kind : {"sync", "stream"}) {
    for (int bytes : {64, 4096, 65536}) {
      const std::string suffix = std::string("/") + kind + "/" + std::to_string(bytes);
      auto raw = t.find("raw" + suffix), pal = t.find("grendam" + suffix), road = t.find("road" + suffix);
      if (raw == t.end() || pal == t.end() || road == t.end()) continue;
      std::printf("  %-6s %6d B: raw %8.1f  provider %8.1f  road %8.1f   road/raw %5.1f  road/provider %5.1f\n",
                  kind, bytes, raw->second * 1e6, pal->second * 1e6, road->second * 1e6,
                  road->second / raw->second, road->second / pal->second);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  if (auto why = zyl::test::TestNetwork::Unavailable()) {
    std::fprintf(stderr, "bench_road needs test networks: %s\n", why->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  // The computers and their processes end here, before static destruction.
  delete TheSetup();
  benchmark::Shutdown();
  return 0;
}
