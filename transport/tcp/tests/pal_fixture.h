// The fixture of the provider's in-process tests: the provider loaded through
// the harness, a fresh loopback port per test, a listener on it and raw
// peers that speak bytes to it. Counting allocation functions show who
// freed a buffer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/held_port.h"
#include "transport/tcp/tests/pal_harness.h"

namespace grendam_test {

inline std::atomic<int> g_frees{0};
inline void CountingFree(void* p) {
  ++g_frees;
  ::free(p);
}
inline void* CountingAlloc(DWORD size) { return ::malloc(size); }

inline void* Copy(const std::vector<BYTE>& bytes) {
  void* p = ::malloc(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

class PalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pal_ = &LoadPal();
    ASSERT_NE(pal_->Listen, nullptr);
    Recorder::Get().Clear();
    ASSERT_NE(held_port_.number(), 0);
    port_ = static_cast<DWORD>(held_port_.number());
    port_text_ = std::u16string();
    for (char c : std::to_string(port_)) port_text_.push_back(static_cast<char16_t>(c));
  }
  void TearDown() override {
    if (listen_ != 0) pal_->StopListen(listen_);
    pal_->Stop();
    DeleteValue(kPalKey, u"WatchdogInterval");
    DeleteValue(kPalKey, u"LifebeatTimeout");
    DeleteValue(kPalKey, u"MaxMessageSize");
    DeleteValue(kPalKey, u"ConnectTimeout");
    DeleteValue(kPalKey, u"MaxQueuedSendBytes");
  }
  void Listen() {
    ASSERT_EQ(pal_->Listen(port_text_.c_str(), &ServerCallback, &CountingAlloc, &CountingFree, 7, &listen_), S_OK);
  }
  ULONG64 Connect(PalFreeFunction free_fn = nullptr) {
    ULONG64 handle = 0;
    EXPECT_EQ(pal_->Connect(u"localhost", port_text_.c_str(), &ClientCallback,
                            free_fn ? &CountingAlloc : nullptr, free_fn, 9, &handle),
              S_OK);
    return handle;
  }
  DWORD WaitConnected() {
    Event e;
    EXPECT_TRUE(Recorder::Get().WaitFor([](const Event& x) { return x.server && x.event == PAL_SERVER_CONNECTED; }, &e));
    return static_cast<DWORD>(e.id);
  }
  // A plain listening socket on the test's port in place of the provider's.
  int RawListener(int backlog) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;  // beside the socket that holds the port
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = Loopback();
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listener, backlog), 0);
    return listener;
  }
  // A raw peer speaking bytes to the listener.
  int RawConnect(DWORD from = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = from;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = Loopback();
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }
  // True when the peer closed the connection within the time-out.
  static bool ClosedByPeer(int fd, int timeout_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    for (;;) {
      if (::poll(&p, 1, timeout_ms) != 1) return false;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
  }
  const Pal* pal_ = nullptr;
  ULONG64 listen_ = 0;
  // Held for the whole test, so that no other process takes it before the
  // listener binds it.
  zyl::test::HeldTcpPort held_port_;
  DWORD port_ = 0;
  std::u16string port_text_;
};

}  // namespace grendam_test
