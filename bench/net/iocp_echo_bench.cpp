// Echo throughput on loopback: an echo server driven by a completion port
// (overlapped WSARecv/WSASend on one worker thread) against the natural
// comparison, a thread doing blocking recv/send on a plain socket pair. The
// client side is the same blocking loop in both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench/common/median.h"
#include "platform/net/completion_port.h"
#include "platform/net/winsock.h"

namespace {

struct Pair {
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
  Pair() {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    int len = sizeof(a);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    server = accept(listener, nullptr, nullptr);
    BOOL on = TRUE;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on));
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on));
  }
  ~Pair() {
    closesocket(client);
    closesocket(server);
    closesocket(listener);
  }
};

bool SendAll(SOCKET s, const char* data, int length) {
  while (length > 0) {
    int n = send(s, data, length, 0);
    if (n <= 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

bool RecvAll(SOCKET s, char* data, int length) {
  while (length > 0) {
    int n = recv(s, data, length, 0);
    if (n <= 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

// The client's half of one round trip; both servers are measured by it.
void RoundTrips(benchmark::State& state, SOCKET client) {
  const int size = static_cast<int>(state.range(0));
  std::vector<char> out(static_cast<size_t>(size), 'x'), in(static_cast<size_t>(size));
  for (auto _ : state) {
    if (!SendAll(client, out.data(), size) || !RecvAll(client, in.data(), size)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * 2);
}

// The echo of the natural comparison: blocking recv/send on a thread.
void BlockingEcho(SOCKET server) {
  char buffer[64 * 1024];
  for (;;) {
    int n = recv(server, buffer, sizeof(buffer), 0);
    if (n <= 0 || !SendAll(server, buffer, n)) return;
  }
}

// The echo driven by a completion port: one overlapped receive posted at a
// time, each batch of bytes sent back with one overlapped send, the next
// receive posted when the send completed.
void PortEcho(SOCKET server, HANDLE port) {
  std::vector<char> buffer(64 * 1024);
  OVERLAPPED read_ov{}, write_ov{};
  auto post_read = [&] {
    WSABUF b{static_cast<ULONG>(buffer.size()), buffer.data()};
    DWORD flags = 0;
    std::memset(&read_ov, 0, sizeof(read_ov));
    return WSARecv(server, &b, 1, nullptr, &flags, &read_ov, nullptr) == 0 ||
           WSAGetLastError() == WSA_IO_PENDING;
  };
  if (!post_read()) return;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, 30000);
    if (!ok || !ov) return;
    if (ov == &read_ov) {
      if (bytes == 0) return;
      WSABUF b{bytes, buffer.data()};
      std::memset(&write_ov, 0, sizeof(write_ov));
      if (WSASend(server, &b, 1, nullptr, 0, &write_ov, nullptr) != 0 &&
          WSAGetLastError() != WSA_IO_PENDING)
        return;
    } else if (!post_read()) {
      return;
    }
  }
}

void BM_EchoBlockingThread(benchmark::State& state) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  {
    Pair pair;
    std::thread echo(BlockingEcho, pair.server);
    RoundTrips(state, pair.client);
    shutdown(pair.client, SD_SEND);
    echo.join();
  }
  WSACleanup();
}

void BM_EchoCompletionPort(benchmark::State& state) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  {
    Pair pair;
    HANDLE port = CreateIoCompletionPort(reinterpret_cast<HANDLE>(pair.server), nullptr, 1, 1);
    std::thread echo(PortEcho, pair.server, port);
    RoundTrips(state, pair.client);
    shutdown(pair.client, SD_SEND);
    echo.join();
    CloseHandle(port);
  }
  WSACleanup();
}

// Both echoes in one run, alternated: each iteration times a batch of round
// trips through the completion-port echo and then the same batch through the
// blocking echo, on two connections open side by side; the counters are the
// medians of both sides' microseconds per round trip and of the
// per-iteration ratio port / blocking.
void BM_EchoAlternated(benchmark::State& state) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  {
    const int size = static_cast<int>(state.range(0));
    Pair port_pair, plain_pair;
    HANDLE port = CreateIoCompletionPort(reinterpret_cast<HANDLE>(port_pair.server), nullptr, 1, 1);
    std::thread port_echo(PortEcho, port_pair.server, port);
    std::thread plain_echo(BlockingEcho, plain_pair.server);
    std::vector<char> out(static_cast<size_t>(size), 'x'), in(static_cast<size_t>(size));
    constexpr int kBatch = 32;
    std::vector<double> port_us, plain_us, ratios;
    using Clock = std::chrono::steady_clock;
    auto batch = [&](SOCKET client) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i)
        if (!SendAll(client, out.data(), size) || !RecvAll(client, in.data(), size)) return -1.0;
      return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kBatch;
    };
    for (auto _ : state) {
      const double p = batch(port_pair.client);
      const double b = batch(plain_pair.client);
      if (p < 0 || b < 0) {
        state.SkipWithError("echo failed");
        break;
      }
      port_us.push_back(p);
      plain_us.push_back(b);
      ratios.push_back(p / b);
    }
    shutdown(port_pair.client, SD_SEND);
    shutdown(plain_pair.client, SD_SEND);
    port_echo.join();
    plain_echo.join();
    CloseHandle(port);
    state.counters["port_us"] = zyl_bench::Median(port_us);
    state.counters["blocking_us"] = zyl_bench::Median(plain_us);
    state.counters["port/blocking"] = zyl_bench::Median(ratios);
  }
  WSACleanup();
}

BENCHMARK(BM_EchoBlockingThread)->Arg(64)->Arg(4096)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_EchoCompletionPort)->Arg(64)->Arg(4096)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_EchoAlternated)->Arg(64)->Arg(4096)->Arg(64 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
