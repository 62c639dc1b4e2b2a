// The natural comparison of the TCP provider's benchmarks: a plain TCP
// socket pair carrying the same messages with a 4-byte length in front. Both
// sides read into a buffer of their own, a message that came whole in one
// read; the echo side answers each message from a buffer of its own with one
// write, as the provider's echo must (the provider takes over the buffer it
// is given to send); the client side counts and checks the echoes on a
// reader thread, as the provider's callback does for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/common/stream_io.h"

namespace grendam_bench {

using zyl::bench::ReadAll;
using zyl::bench::WriteAll;

inline int TcpSocket(int port, bool listen_side, int backlog = 16) {
  return zyl::bench::LoopbackTcpSocket(port, listen_side, backlog);
}

// Answers each message of `fd` until it ends, then closes it.
inline void TcpEcho(int fd) {
  zyl::bench::FrameReader reader;
  const char* data = nullptr;
  uint32_t length = 0;
  while (reader.Next(fd, &data, &length)) {
    auto* copy = static_cast<char*>(::malloc(4 + length));
    if (copy == nullptr) break;
    std::memcpy(copy, &length, 4);
    std::memcpy(copy + 4, data, length);
    const bool sent = WriteAll(fd, copy, 4 + length);
    ::free(copy);
    if (!sent) break;
  }
  ::close(fd);
}

// Echoes every connection made to `port` on a thread of its own, for the
// rest of the process's life.
inline void StartTcpEchoServer(int port) {
  const int listener = TcpSocket(port, true, 1024);
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      std::thread(TcpEcho, fd).detach();
    }
  }).detach();
}

// One connection whose echoes a reader thread counts and compares with
// `expected`.
struct TcpClient {
  int fd = -1;
  std::mutex lock;
  std::condition_variable arrived;
  size_t count = 0;
  size_t corrupt = 0;
  std::vector<char> expected;

  bool Open(int port) {
    fd = TcpSocket(port, false);
    if (fd < 0) return false;
    std::thread([this] {
      zyl::bench::FrameReader reader;
      const char* back = nullptr;
      uint32_t got = 0;
      while (reader.Next(fd, &back, &got)) {
        const bool intact = got == expected.size() && std::memcmp(back, expected.data(), got) == 0;
        std::lock_guard<std::mutex> guard(lock);
        ++count;
        if (!intact) ++corrupt;
        arrived.notify_all();
      }
    }).detach();
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
  }
  // Waits (at most 30 s) until `target` echoes arrived in all.
  bool Wait(size_t target) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::seconds(30), [&] { return count >= target; });
  }
  size_t Corrupt() {
    std::lock_guard<std::mutex> guard(lock);
    return corrupt;
  }
  // One buffer of the sender's own, length in front, in one call.
  void Send(const std::vector<char>& message) {
    const uint32_t length = static_cast<uint32_t>(message.size());
    auto* copy = static_cast<char*>(::malloc(4 + message.size()));
    if (copy == nullptr) return;
    std::memcpy(copy, &length, 4);
    std::memcpy(copy + 4, message.data(), message.size());
    WriteAll(fd, copy, 4 + message.size());
    ::free(copy);
  }
};

}  // namespace grendam_bench
