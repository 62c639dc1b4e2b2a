// The remote file copy of the remote-services library (RemoteCopyFile, one
// 64 KiB piece per request through the RPC libraries and the central
// communication) of a 64 MiB file between two test computers, next to the
// same file sent over one bare TCP connection between the same computers.
//
// Both sides do the same work: HOSTB reads the source file from its disk
// piece by piece (64 KiB) and sends it, HOSTA writes what arrives into a
// temporary file beside the destination and renames it over the
// destination. Each round copies the file both ways, in turn first, timed
// inside HOSTA (the benchmark process is outside both network namespaces);
// after the run the destinations are compared with the source and the
// medians are printed with the median of the rounds' ratios (TCP time /
// copy time: the copy's share of the bare connection's throughput).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/median.h"
#include "central/access/brandock/tests/central_hosts.h"
#include "central/access/tests/cal_road_support.h"
#include "monitor/quarrin/quarrin_exports.h"
#include "monitor/quarrin/remote_file.h"
#include "monitor/quarrin/tests/remote_call_endpoint.h"
#include "monitor/quarrin/tests/test_text.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::TestNetwork;

constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr int kTcpPort = 23510;
constexpr auto kWait = 120s;

bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// One connection: a path and a line feed in, the file's bytes out.
void ServeFile(int connection) {
  std::string path;
  char c = 0;
  while (::recv(connection, &c, 1, 0) == 1 && c != '\n') path += c;
  const int file = ::open(path.c_str(), O_RDONLY);
  std::vector<char> piece(kPiece);
  ssize_t n = 0;
  while (file >= 0 && (n = ::read(file, piece.data(), piece.size())) > 0)
    if (!SendAll(connection, piece.data(), static_cast<size_t>(n))) break;
  if (file >= 0) ::close(file);
  ::close(connection);
}

// The bare connection's copy of `path` of HOSTB to `destination`.
bool TcpCopy(const std::string& path, const std::string& destination) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kTcpPort);
  inet_pton(AF_INET, TestNetwork::Address(1).c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  const std::string request = path + "\n";
  const std::string part = destination + ".part";
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = out >= 0 && SendAll(fd, request.data(), request.size());
  std::vector<char> piece(kPiece);
  size_t total = 0;
  ssize_t n = 0;
  while (ok && (n = ::recv(fd, piece.data(), piece.size(), 0)) > 0) {
    ok = ::write(out, piece.data(), static_cast<size_t>(n)) == n;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  if (out >= 0) ::close(out);
  return ok && total == kFileBytes && std::rename(part.c_str(), destination.c_str()) == 0;
}

}  // namespace

// HOSTB: the remote-call endpoint and the bare file server until its input
// ends.
ZYL_CHILD(quarrin_bench_source) {
  rpc_lib_road::CentralCommunication central;
  if (const std::string failed = central.Start(1); !failed.empty()) {
    ChildSay("failed " + failed);
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kTcpPort);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    ChildSay("failed listen");
    return 3;
  }
  std::thread server([listener] {
    for (int connection; (connection = ::accept(listener, nullptr, nullptr)) >= 0;)
      ServeFile(connection);
  });
  bool served = false;
  {
    quarrin::test::FakeRemoteCallEndpoint endpoint;
    served = endpoint.startServer(quarrin::kRemoteCallEndpoint, 1) != 0;
    ChildSay(served ? "started" : "failed endpoint");
    while (served && ChildHear(3600s)) {
    }
    endpoint.stopServer();
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  const bool stopped = central.Stop();
  std::fflush(stdout);
  _exit(served && stopped ? 0 : 4);
}

// HOSTA: per input line "copy <source> <destination>" or "tcp <source>
// <destination>" the copy, said as "took <microseconds>" or "failed".
ZYL_CHILD(quarrin_bench_destination) {
  rpc_lib_road::CentralCommunication central;
  if (const std::string failed = central.Start(0); !failed.empty()) {
    ChildSay("failed " + failed);
    return 2;
  }
  ChildSay("started");
  while (auto line = ChildHear(3600s)) {
    const size_t a = line->find(' '), b = line->find(' ', a + 1);
    const std::string how = line->substr(0, a), source = line->substr(a + 1, b - a - 1),
                      destination = line->substr(b + 1);
    const auto start = Clock::now();
    bool ok = false;
    if (how == "tcp") {
      ok = TcpCopy(source, destination);
    } else {
      const std::string order = "<Copy><HOST>HOSTB</HOST><SOURCE>" + source +
                                "</SOURCE><DESTINATION>" + destination +
                                "</DESTINATION><BUFFER>65536</BUFFER></Copy>";
      ok = RemoteCopyFile(quarrin::test::Wide(order).c_str(), nullptr) == S_OK;
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    ChildSay(ok ? "took " + std::to_string(took.count()) : "failed");
  }
  const bool stopped = central.Stop();
  std::fflush(stdout);
  _exit(stopped ? 0 : 3);
}

namespace {

struct Setup {
  std::unique_ptr<TestNetwork> net;
  ChildProcess source, destination;
  std::string error;
  std::string source_file;
  std::vector<double> copy_ms, tcp_ms, ratios;

  Setup() {
    if (cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty()) {
      error = "provider library directory";
      return;
    }
    net = std::make_unique<TestNetwork>(2);
    if (!net->ok()) {
      error = net->error();
      return;
    }
    source_file = net->Root(1) + "/source.bin";
    std::string bytes(kFileBytes, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < bytes.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(x);
    }
    std::ofstream(source_file, std::ios::binary) << bytes;
    source = net->StartChild(1, "quarrin_bench_source");
    if (!source.WaitForLine("started", kWait)) {
      error = "source host";
      return;
    }
    destination = net->StartChild(0, "quarrin_bench_destination");
    if (!destination.WaitForLine("started", kWait)) error = "destination host";
  }
  ~Setup() {
    for (ChildProcess* child : {&destination, &source}) {
      if (!child->valid()) continue;
      child->CloseInput();
      child->Wait(kWait);
    }
  }
  // One copy's time in ms, or a negative number.
  double Copy(const std::string& how, const std::string& to) {
    if (!destination.WriteLine(how + " " + source_file + " " + net->Root(0) + "/" + to)) return -1;
    const auto said = destination.ReadLine(kWait);
    if (!said || said->rfind("took ", 0) != 0) return -1;
    return std::stod(said->substr(5)) / 1000.0;
  }
};

Setup* TheSetup() {
  static Setup* setup = new Setup;
  return setup;
}

std::string Summary(const Setup& setup) {
  const Setup* s = &setup;
  const std::string source = quarrin::test::ReadAll(s->source_file);
  const bool same = quarrin::test::ReadAll(s->net->Root(0) + "/copy.bin") == source &&
                    quarrin::test::ReadAll(s->net->Root(0) + "/tcp.bin") == source;
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  char line[512];
  std::snprintf(
      line, sizeof line,
      "64 MiB between two test computers, %zu rounds: RemoteCopyFile "
      "(64 KiB pieces) median %.0f ms (%.0f MiB/s), bare TCP median %.0f ms (%.0f MiB/s); "
      "median ratio TCP/copy %.3f (goal >= 0.3); destinations %s the source",
      s->ratios.size(), zyl_bench::Median(s->copy_ms), mib / zyl_bench::Median(s->copy_ms) * 1000, zyl_bench::Median(s->tcp_ms),
      mib / zyl_bench::Median(s->tcp_ms) * 1000, zyl_bench::Median(s->ratios), same ? "equal" : "DIFFER FROM");
  return line;
}

void BM_RemoteCopy64MiB(benchmark::State& state) {
  Setup* s = TheSetup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    double copy = 0, tcp = 0;
    if (round++ % 2 == 0) {
      tcp = s->Copy("tcp", "tcp.bin");
      copy = s->Copy("copy", "copy.bin");
    } else {
      copy = s->Copy("copy", "copy.bin");
      tcp = s->Copy("tcp", "tcp.bin");
    }
    if (copy <= 0 || tcp <= 0) {
      state.SkipWithError("a copy failed");
      return;
    }
    s->copy_ms.push_back(copy);
    s->tcp_ms.push_back(tcp);
    s->ratios.push_back(tcp / copy);
    state.SetIterationTime(copy / 1000.0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_RemoteCopy64MiB)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

void PrintRatio() {
  if (!TheSetup()->ratios.empty()) std::printf("\n%s\n", Summary(*TheSetup()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  if (auto why = TestNetwork::Unavailable()) {
    std::fprintf(stderr, "bench_quarrin_copy needs test networks: %s\n", why->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatio();
  // The computers and their processes end here, before static destruction.
  delete TheSetup();
  benchmark::Shutdown();
  return 0;
}
