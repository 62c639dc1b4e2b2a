// Throughput (31440-byte messages, the largest that travels as one package
// on a plain connection, and 1 MiB messages) and round-trip latency (1 B,
// 1 KiB, 1 MiB) of the TCP provider between two processes on loopback, in its
// three modes side by side: plain, pre-shared key and certificate security
// (which cuts a 31440-byte message into four chunks). Every echo is checked.
//
// The peer is this program started again as an echo server, once per mode:
// both processes read the security settings and the certificate store of one
// shared machine instance when their engines start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/transport/bench_pal.h"
#include "common/security/psk_setting.h"
#include "platform/registry/registry_api.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/pal_provider.h"

namespace {

enum Mode { kPlain = 0, kCertificate = 1, kPreSharedKey = 2 };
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
  zyl::test::ChildSay("ready");
  // Runs until the benchmark closes our input.
  while (zyl::test::ChildHear(std::chrono::hours(1))) {
  }
  pal->Stop();
  return 0;
}

// ---- the measuring side ----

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
    const std::string port = std::to_string(23321 + new_mode);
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

int main(int argc, char** argv) {
  int exit_code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &exit_code)) return exit_code;
  // A machine instance of its own, inherited by the echo-server child.
  zyl::test::TempInstance instance;
  SetProviderLibDir();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_session.End();
  return 0;
}
