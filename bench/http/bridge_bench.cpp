// The round trip of one message through the whole HTTP transport on
// loopback: the client provider (Haskel) posts it to the web-server host,
// whose bridge (Nesbrin) hands it to the server provider (Selvorn, in this
// process) over the process boundary; a listener echoes it back through
// the provider, the bridge and the session's receive response. Next to it,
// plain HTTP through libcurl to the same web-server host: one POST of the
// same bytes on a kept connection, answered with them by an echoing
// extension. Both sides: a copy of the message made per round trip, the
// echo checked byte for byte, real time.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

// ---- a fresh instance and the web-server host for the process ----

struct Environment {
  Environment() {
    root = zyl::test::MakeTempDirectory("bridge-bench-");
    setenv("ZYL_ROOT", root.c_str(), 1);
    setenv("ZYL_LIB_DIR", BENCH_LIB_DIR, 1);
  }
  ~Environment() {
    if (host.valid()) {
      host.CloseInput();
      host.Wait(30s);
    }
    zyl::test::RemoveTree(root);
  }
  // Starts the host with the bridge and the echo extension; its port or 0.
  int StartHost() {
    if (port != 0 || tried) return port;
    tried = true;
    // The benchmark's clients speak without credentials.
    const DWORD anonymous = 1;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\WebHost", u"AllowAnonymous", REG_DWORD,
                    &anonymous, sizeof anonymous);
    host = zyl::test::ChildProcess::StartProgram(
        ZYLWEBHOST_PATH, {"--port", "0", "--extension", std::string(kBridgePath) + "=" + NESBRIN_PATH,
                          "--extension", std::string(kEchoPath) + "=" + ECHO_EXTENSION_PATH});
    const auto line = host.ReadLine(20s);
    if (line && line->rfind("ready ", 0) == 0) port = std::atoi(line->c_str() + 6);
    return port;
  }
  std::string root;
  zyl::test::ChildProcess host;
  int port = 0;
  bool tried = false;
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

Session* OpenSession() {
  static Session session;
  static bool tried = false;
  if (tried) return session.handle != 0 ? &session : nullptr;
  tried = true;
  HMODULE server = LoadLibraryW(u"Selvorn_x64.dll");
  HMODULE client = LoadLibraryW(u"Haskel_x64.dll");
  if (server == nullptr || client == nullptr) return nullptr;
  auto listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(server, "PAL_Listen"));
  g_server_send = reinterpret_cast<PFN_PAL_ServerSend>(GetProcAddress(server, "PAL_ServerSend"));
  auto connect = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(client, "PAL_Connect"));
  session.send = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(client, "PAL_Send"));
  if (!listen || !g_server_send || !connect || !session.send) return nullptr;
  ULONG64 listen_handle = 0;
  if (listen(nullptr, &EchoCallback, &Alloc, &Free, 0, &listen_handle) != S_OK) return nullptr;
  const int port = g_environment.StartHost();
  if (port == 0) return nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (connect(std::u16string(url.begin(), url.end()).c_str(), nullptr, &ClientCallback, &Alloc, &Free, 0,
              &session.handle) != S_OK)
    session.handle = 0;
  return session.handle != 0 ? &session : nullptr;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  Session* session = OpenSession();
  if (session == nullptr) return state.SkipWithError("session not opened");
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 'b');
  Expect(message);
  for (auto _ : state) {
    const size_t target = EchoCount() + 1;
    void* copy = ::malloc(message.size());
    std::memcpy(copy, message.data(), message.size());
    session->send(session->handle, copy, static_cast<DWORD>(message.size()));
    if (!WaitEchoes(target)) return state.SkipWithError("echo lost or wrong");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- plain HTTP through libcurl ----

size_t Collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

void BM_CurlRoundTrip(benchmark::State& state) {
  const int port = g_environment.StartHost();
  if (port == 0) return state.SkipWithError("web-server host not started");
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 'c');
  CURL* curl = curl_easy_init();
  std::string answer;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + kEchoPath;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  // No "Expect: 100-continue" round trip before larger bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  for (auto _ : state) {
    void* copy = ::malloc(message.size());
    std::memcpy(copy, message.data(), message.size());
    answer.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, copy);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(message.size()));
    const CURLcode result = curl_easy_perform(curl);
    ::free(copy);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200 || answer.size() != message.size() ||
        std::memcmp(answer.data(), message.data(), message.size()) != 0) {
      state.SkipWithError("echo lost or wrong");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_BridgeRoundTrip)->Arg(16)->Arg(1024)->Arg(30000)->UseRealTime();
BENCHMARK(BM_CurlRoundTrip)->Arg(16)->Arg(1024)->Arg(30000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
