// Echo throughput on loopback: an echo server driven by a completion port
// (overlapped WSARecv/WSASend on one worker thread) against the natural
// comparison, a thread doing blocking recv/send on a plain socket pair. The
// client side is the same blocking loop in both.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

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

void BM_EchoBlockingThread(benchmark::State& state) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  {
    Pair pair;
    std::thread echo([&] {
      char buffer[64 * 1024];
      for (;;) {
        int n = recv(pair.server, buffer, sizeof(buffer), 0);
        if (n <= 0 || !SendAll(pair.server, buffer, n)) return;
      }
    });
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
    std::thread echo([&] {
      std::vector<char> buffer(64 * 1024);
      OVERLAPPED read_ov{}, write_ov{};
      auto post_read = [&] {
        WSABUF b{static_cast<ULONG>(buffer.size()), buffer.data()};
        DWORD flags = 0;
        std::memset(&read_ov, 0, sizeof(read_ov));
        return WSARecv(pair.server, &b, 1, nullptr, &flags, &read_ov, nullptr) == 0 ||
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
          if (WSASend(pair.server, &b, 1, nullptr, 0, &write_ov, nullptr) != 0 &&
              WSAGetLastError() != WSA_IO_PENDING)
            return;
        } else if (!post_read()) {
          return;
        }
      }
    });
    RoundTrips(state, pair.client);
    shutdown(pair.client, SD_SEND);
    echo.join();
    CloseHandle(port);
  }
  WSACleanup();
}

BENCHMARK(BM_EchoBlockingThread)->Arg(64)->Arg(4096)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_EchoCompletionPort)->Arg(64)->Arg(4096)->Arg(64 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
