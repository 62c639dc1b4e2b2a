// Small helpers shared by the network tests: Winsock start-up per test and
// connected TCP pairs on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include "platform/net/winsock.h"

namespace zyl::test {

class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override { WSACleanup(); }
};

inline sockaddr_in Loopback(USHORT port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(address);
  return a;
}

// A listening socket on 127.0.0.1 with a free port.
inline SOCKET Listen(USHORT* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a = Loopback(0);
  int len = sizeof(a);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// Connects a new socket to `listener` and accepts it: *client and *server.
inline bool MakePair(SOCKET listener, USHORT port, SOCKET* client, SOCKET* server) {
  *client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (*client == INVALID_SOCKET) return false;
  sockaddr_in a = Loopback(port);
  if (connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
  *server = accept(listener, nullptr, nullptr);
  return *server != INVALID_SOCKET;
}

}  // namespace zyl::test
