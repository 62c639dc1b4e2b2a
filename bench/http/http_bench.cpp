// Messages per second and round trip of the HTTP client provider against an
// echoing stand-in of the web bridge on loopback (every message of a POST
// comes back in one data PDU on the session's receive response), next to the
// TCP provider echoing the same messages between its client and server side
// on loopback. Both sides: one connection, a copy of the message handed over
// per send, every echo checked byte for byte in the callback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stream_io.h"
#include "bench/http/echo_check.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "transport/http/pdu/http_pdu.h"
#include "transport/http/pdu/parameter_stream.h"
#include "transport/pal_provider.h"

namespace {

// ---- a fresh instance for the process ----

struct Environment {
  Environment() {
    root = zyl::test::MakeTempDirectory("haskel-bench-");
    setenv("ZYL_ROOT", root.c_str(), 1);
    setenv("ZYL_LIB_DIR", GRENDAM_BENCH_LIB_DIR, 1);
  }
  ~Environment() { zyl::test::RemoveTree(root); }
  std::string root;
} g_environment;

// ---- echo counting and checking, shared by both providers ----

using http_bench::Alloc;
using http_bench::ClientCallback;
using http_bench::EchoCount;
using http_bench::Expect;
using http_bench::Free;
using http_bench::WaitEchoes;

// ---- the echoing bridge ----

using zyl::bench::WriteAll;

class EchoBridge {
 public:
  EchoBridge() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    }).detach();
  }
  int Port() const { return port_; }

 private:
  static std::vector<BYTE> Pdu(int32_t code, const std::vector<std::pair<const BYTE*, DWORD>>& entries) {
    CParameterStream pdu;
    pdu.SetCode(code);
    for (const auto& e : entries) pdu.AddMessage(e.second, e.first);
    pdu.StampHeaderCrc();
    const BYTE* p = pdu.GetHeader(false);
    return std::vector<BYTE>(p, p + pdu.GetTotalLength());
  }

  void Serve(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
      }
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      if (head.compare(0, 4, "GET ") == 0) {
        // As the bridge does: a long response per receive; once 200 MiB went
        // out on one, the client is asked for a further receive (-7), and the
        // echoes move to it when it comes.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 262144000\r\n\r\n";
        const BYTE id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const bool further = head.find("?ID=") != std::string::npos;
        {
          std::lock_guard<std::mutex> hold(stream_lock_);
          if (stream_fd_ >= 0) ::shutdown(stream_fd_, SHUT_RDWR);
          stream_fd_ = fd;
          stream_bytes_ = 0;
          asked_further_ = false;
          WriteAll(fd, answer.data(), answer.size());
          if (!further) {
            const auto open = Pdu(HttpPdu::kSessionOpen, {{id, 16}});
            WriteAll(fd, open.data(), open.size());
          }
        }
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        return;
      }
      size_t length = 0;
      const size_t at = head.find("Content-Length: ");
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      while (pending.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
      }
      const auto* body = reinterpret_cast<const BYTE*>(pending.data());
      std::vector<std::pair<const BYTE*, DWORD>> entries;
      if (length >= 28 && HttpPdu::LoadU32(body + 4) == static_cast<uint32_t>(HttpPdu::kClientData)) {
        HttpPdu::WalkEntries(body + 28, static_cast<DWORD>(length - 28), HttpPdu::LoadU32(body + 20),
                             [&](const BYTE* d, DWORD n) {
                               entries.emplace_back(d, n);
                               return true;
                             });
      }
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (!entries.empty()) {
        const auto echo = Pdu(HttpPdu::kServerData, entries);
        std::lock_guard<std::mutex> hold(stream_lock_);
        WriteAll(stream_fd_, echo.data(), echo.size());
        stream_bytes_ += echo.size();
        if (stream_bytes_ >= 209715201 && !asked_further_) {
          asked_further_ = true;
          const auto more = Pdu(HttpPdu::kOpenReceive, {});
          WriteAll(stream_fd_, more.data(), more.size());
        }
      }
      pending.erase(0, length);
      if (!WriteAll(fd, ok.data(), ok.size())) return;
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex stream_lock_;
  int stream_fd_ = -1;
  size_t stream_bytes_ = 0;
  bool asked_further_ = false;
};

// ---- the two providers ----

struct Provider {
  PFN_PAL_Connect Connect = nullptr;
  PFN_PAL_Send Send = nullptr;
  ULONG64 handle = 0;
};

Provider* Haskel() {
  static Provider provider;
  static EchoBridge* bridge = nullptr;
  if (bridge == nullptr) {
    bridge = new EchoBridge();
    std::string path = HASKEL_BENCH_LIBRARY;
    HMODULE module = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
    if (module == nullptr) return nullptr;
    provider.Connect = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(module, "PAL_Connect"));
    provider.Send = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(module, "PAL_Send"));
    const std::string url = "http://127.0.0.1:" + std::to_string(bridge->Port()) + "/";
    if (provider.Connect(std::u16string(url.begin(), url.end()).c_str(), nullptr, &ClientCallback, &Alloc, &Free, 0,
                         &provider.handle) != S_OK)
      provider.handle = 0;
  }
  return provider.handle != 0 ? &provider : nullptr;
}

ULONG64 g_listen = 0;
PFN_PAL_ServerSend g_server_send = nullptr;

HRESULT EchoCallback(ULONG64, DWORD id, DWORD event, void* data, DWORD length, ULONG64) {
  if ((event & 0xFFFF) != PAL_SERVER_DATA) return S_OK;
  void* copy = ::malloc(length);
  std::memcpy(copy, data, length);
  g_server_send(g_listen, id, copy, length);
  return S_OK;
}

Provider* Grendam() {
  static Provider provider;
  static bool tried = false;
  if (!tried) {
    tried = true;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", 0, nullptr,
                        0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      DWORD level = 0;
      RegSetValueExW(key, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
      RegCloseKey(key);
    }
    HMODULE module = LoadLibraryW(u"Grendam_x64.dll");
    if (module == nullptr) return nullptr;
    auto listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(module, "PAL_Listen"));
    g_server_send = reinterpret_cast<PFN_PAL_ServerSend>(GetProcAddress(module, "PAL_ServerSend"));
    provider.Connect = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(module, "PAL_Connect"));
    provider.Send = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(module, "PAL_Send"));
    if (listen(u"23341", &EchoCallback, &Alloc, &Free, 0, &g_listen) != S_OK) return nullptr;
    if (provider.Connect(u"localhost", u"23341", &ClientCallback, &Alloc, &Free, 0, &provider.handle) != S_OK)
      provider.handle = 0;
  }
  return provider.handle != 0 ? &provider : nullptr;
}

HRESULT SendCopy(const Provider& p, const std::vector<char>& message) {
  void* copy = ::malloc(message.size());
  std::memcpy(copy, message.data(), message.size());
  return p.Send(p.handle, copy, static_cast<DWORD>(message.size()));
}

constexpr size_t kWindow = 16;

void RoundTrip(benchmark::State& state, Provider* provider) {
  if (provider == nullptr) return state.SkipWithError("provider not connected");
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 'r');
  Expect(message);
  for (auto _ : state) {
    const size_t target = EchoCount() + 1;
    SendCopy(*provider, message);
    if (!WaitEchoes(target)) return state.SkipWithError("echo lost or wrong");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Throughput(benchmark::State& state, Provider* provider) {
  if (provider == nullptr) return state.SkipWithError("provider not connected");
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 't');
  Expect(message);
  for (auto _ : state) {
    const size_t target = EchoCount() + kWindow;
    for (size_t i = 0; i < kWindow; ++i) SendCopy(*provider, message);
    if (!WaitEchoes(target)) return state.SkipWithError("echo lost or wrong");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWindow));
}

void BM_HaskelRoundTrip(benchmark::State& state) { RoundTrip(state, Haskel()); }
void BM_GrendamRoundTrip(benchmark::State& state) { RoundTrip(state, Grendam()); }
void BM_HaskelMessages(benchmark::State& state) { Throughput(state, Haskel()); }
void BM_GrendamMessages(benchmark::State& state) { Throughput(state, Grendam()); }

BENCHMARK(BM_HaskelRoundTrip)->Arg(16)->Arg(1024)->Arg(30000)->UseRealTime();
BENCHMARK(BM_GrendamRoundTrip)->Arg(16)->Arg(1024)->Arg(30000)->UseRealTime();
BENCHMARK(BM_HaskelMessages)->Arg(16)->Arg(1024)->Arg(30000)->UseRealTime();
BENCHMARK(BM_GrendamMessages)->Arg(16)->Arg(1024)->Arg(30000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
