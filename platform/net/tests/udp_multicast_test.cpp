// Datagram sockets: readiness posted into a thread's message queue, buffer
// sizes, the kernel's drop count, and multicast between test hosts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/net/tests/net_test_util.h"
#include "platform/net/winsock.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

using namespace std::chrono_literals;

namespace zyl::test {
namespace {

constexpr UINT kReadMessage = 0x1A60;

SOCKET BoundUdp(sockaddr_in* address) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  *address = Loopback(0);
  int len = sizeof(*address);
  if (bind(s, reinterpret_cast<sockaddr*>(address), sizeof(*address)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(address), &len) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// The next message of this thread's queue within `timeout_ms`, or nothing.
std::optional<MSG> NextMessage(DWORD timeout_ms) {
  MSG msg{};
  if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return msg;
  if (MsgWaitForMultipleObjects(0, nullptr, FALSE, timeout_ms, QS_ALLPOSTMESSAGE) != WAIT_OBJECT_0)
    return std::nullopt;
  if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return msg;
  return std::nullopt;
}

class UdpTest : public WinsockTest {
 protected:
  void SetUp() override {
    WinsockTest::SetUp();
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    receiver_ = BoundUdp(&receiver_address_);
    sender_ = BoundUdp(&sender_address_);
    ASSERT_NE(INVALID_SOCKET, receiver_);
    ASSERT_NE(INVALID_SOCKET, sender_);
  }
  void TearDown() override {
    closesocket(receiver_);
    closesocket(sender_);
    WinsockTest::TearDown();
  }
  bool Send(const std::string& text) {
    return sendto(sender_, text.data(), text.size(), 0,
                  reinterpret_cast<const sockaddr*>(&receiver_address_),
                  sizeof(receiver_address_)) == static_cast<int>(text.size());
  }
  std::string Receive() {
    char buffer[2048];
    sockaddr_in from{};
    int from_len = sizeof(from);
    int n = recvfrom(receiver_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                     &from_len);
    return n < 0 ? "error " + std::to_string(WSAGetLastError()) : std::string(buffer, n);
  }

  SOCKET receiver_ = INVALID_SOCKET;
  SOCKET sender_ = INVALID_SOCKET;
  sockaddr_in receiver_address_{};
  sockaddr_in sender_address_{};
};

TEST_F(UdpTest, ReadIsPostedOnceAndAgainAfterEachReceive) {
  ASSERT_EQ(0, zyl::platform::AsyncSelect(receiver_, GetCurrentThreadId(), kReadMessage, FD_READ));
  EXPECT_FALSE(NextMessage(50).has_value());  // nothing queued yet
  ASSERT_TRUE(Send("one"));
  ASSERT_TRUE(Send("two"));
  auto msg = NextMessage(5000);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(kReadMessage, msg->message);
  EXPECT_EQ(receiver_, static_cast<SOCKET>(msg->wParam));
  EXPECT_EQ(FD_READ, WSAGETSELECTEVENT(msg->lParam));
  EXPECT_EQ(0, WSAGETSELECTERROR(msg->lParam));
  // Not re-posted for the second datagram until the first is read.
  EXPECT_FALSE(NextMessage(100).has_value());
  EXPECT_EQ("one", Receive());
  msg = NextMessage(5000);  // "two" is still queued
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(FD_READ, WSAGETSELECTEVENT(msg->lParam));
  EXPECT_EQ("two", Receive());
  EXPECT_FALSE(NextMessage(100).has_value());
  // Enabled again by the last receive: the next datagram is posted.
  ASSERT_TRUE(Send("three"));
  msg = NextMessage(5000);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ("three", Receive());
}

TEST_F(UdpTest, AnEmptyDatagramIsReportedAndEndingTheSelectionStopsPosts) {
  ASSERT_EQ(0, zyl::platform::AsyncSelect(receiver_, GetCurrentThreadId(), kReadMessage, FD_READ));
  ASSERT_TRUE(Send(""));
  auto msg = NextMessage(5000);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ("", Receive());
  ASSERT_EQ(0, zyl::platform::AsyncSelect(receiver_, 0, 0, 0));
  ASSERT_TRUE(Send("after"));
  EXPECT_FALSE(NextMessage(200).has_value());
  // Non-blocking since the selection: the datagram is there to be read.
  EXPECT_EQ("after", Receive());
  EXPECT_EQ("error " + std::to_string(WSAEWOULDBLOCK), Receive());
}

TEST_F(UdpTest, AsyncSelectRefusesBadArguments) {
  EXPECT_EQ(SOCKET_ERROR, zyl::platform::AsyncSelect(receiver_, 0, kReadMessage, FD_READ));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR,
            zyl::platform::AsyncSelect(receiver_, GetCurrentThreadId(), kReadMessage, 1 << 12));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, zyl::platform::AsyncSelect(INVALID_SOCKET, GetCurrentThreadId(),
                                                     kReadMessage, FD_READ));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST_F(UdpTest, ReceiveBufferReadsBackAsSetEvenAboveTheSystemMaximum) {
  // 4 MB is above the usual system-wide maximum; a root process gets it.
  const int size = geteuid() == 0 ? 4 << 20 : 65536;
  ASSERT_EQ(0, setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                          sizeof(size)));
  int got = 0;
  int len = sizeof(got);
  ASSERT_EQ(0, getsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&got), &len));
  EXPECT_EQ(size, got);
}

// A receive buffer holds as many bytes of datagrams as it is large, in up
// to 64 datagrams of 64 bytes or more: a burst that fits arrives whole while
// nobody reads.
TEST_F(UdpTest, ABurstOfDatagramsAsLargeAsTheReceiveBufferArrivesWhole) {
  struct Case {
    int buffer;
    size_t datagram;
  } cases[] = {{1024, 64}, {1024, 120}, {4096, 100}, {8192, 1400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.buffer) + " bytes, datagrams of " + std::to_string(c.datagram));
    SOCKET receiver = BoundUdp(&receiver_address_);
    ASSERT_NE(INVALID_SOCKET, receiver);
    ASSERT_EQ(0, setsockopt(receiver, SOL_SOCKET, SO_RCVBUF,
                            reinterpret_cast<const char*>(&c.buffer), sizeof(c.buffer)));
    const size_t burst = static_cast<size_t>(c.buffer) / c.datagram;
    for (size_t i = 0; i < burst; ++i) {
      std::string payload(c.datagram, 'a');
      payload[0] = static_cast<char>(i);
      ASSERT_TRUE(Send(payload)) << i;
    }
    // Non-blocking from here: the loop ends at the first empty read.
    ASSERT_EQ(0, zyl::platform::AsyncSelect(receiver, GetCurrentThreadId(), kReadMessage, FD_READ));
    size_t received = 0;
    char buffer[2048];
    for (int n; (n = recv(receiver, buffer, sizeof(buffer), 0)) > 0; ++received) {
      EXPECT_EQ(c.datagram, static_cast<size_t>(n));
      EXPECT_EQ(static_cast<char>(received), buffer[0]);
    }
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
    closesocket(receiver);
    EXPECT_EQ(burst, received);
    while (NextMessage(0)) {
    }
  }
}

TEST_F(UdpTest, DatagramsDroppedByAFullBufferAreCounted) {
  const int size = 4096;
  ASSERT_EQ(0, setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                          sizeof(size)));
  const std::string payload(1000, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Send(payload));
  DWORD dropped = 0;
  ASSERT_EQ(0, zyl::platform::DroppedDatagrams(receiver_, &dropped));
  EXPECT_EQ(0u, dropped);  // nothing received yet
  // The count travels with each datagram: the ones queued before the
  // buffer filled carry none, the one queued after the losses carries them.
  ASSERT_EQ(0, zyl::platform::AsyncSelect(receiver_, GetCurrentThreadId(), kReadMessage, FD_READ));
  int queued = 0;
  while (Receive() == payload) ++queued;
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, 100);
  ASSERT_EQ(0, zyl::platform::DroppedDatagrams(receiver_, &dropped));
  EXPECT_EQ(0u, dropped);
  ASSERT_TRUE(Send("late"));
  ASSERT_TRUE(NextMessage(5000).has_value());
  while (auto more = NextMessage(0)) {
  }
  EXPECT_EQ("late", Receive());
  ASSERT_EQ(0, zyl::platform::DroppedDatagrams(receiver_, &dropped));
  EXPECT_EQ(200u - static_cast<DWORD>(queued), dropped);
  EXPECT_EQ(SOCKET_ERROR, zyl::platform::DroppedDatagrams(receiver_, nullptr));
}

TEST_F(UdpTest, AGroupIsJoinedOnTheInterfaceThatHoldsTheAddress) {
  ip_mreq join{};
  join.imr_multiaddr.s_addr = inet_addr("234.5.6.7");
  join.imr_interface.s_addr = inet_addr("127.0.0.1");
  auto set = [&](int name) {
    return setsockopt(receiver_, IPPROTO_IP, name, reinterpret_cast<const char*>(&join),
                      sizeof(join));
  };
  EXPECT_EQ(0, set(IP_ADD_MEMBERSHIP));
  EXPECT_EQ(0, set(IP_DROP_MEMBERSHIP));
  EXPECT_EQ(SOCKET_ERROR, set(IP_DROP_MEMBERSHIP));  // no longer joined
  // An address that no interface holds (the loopback interface holds
  // 127.0.0.1 alone).
  join.imr_interface.s_addr = inet_addr("127.0.0.2");
  EXPECT_EQ(SOCKET_ERROR, set(IP_ADD_MEMBERSHIP));
  EXPECT_EQ(WSAEADDRNOTAVAIL, WSAGetLastError());
}

// ---- multicast between test hosts ----

constexpr USHORT kGroupPort = 47310;
constexpr const char* kGroup = "234.5.6.7";

// args: local address, "join" | "nojoin". Prints "ready", then one line
// "got <text> from <address>" per datagram until "stop" arrives or 5 s pass
// without one ("quiet").
ZYL_CHILD(group_receiver) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  BOOL reuse = TRUE;  // two receivers of one host share the port
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), sizeof(reuse));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kGroupPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return 3;
  if (args.at(1) == "join") {
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr(kGroup);
    join.imr_interface.s_addr = inet_addr(args.at(0).c_str());
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<char*>(&join),
                   sizeof(join)) != 0)
      return 4;
  }
  DWORD timeout = 5000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), sizeof(timeout));
  ChildSay("ready");
  for (;;) {
    char buffer[256];
    sockaddr_in from{};
    int from_len = sizeof(from);
    int n = recvfrom(s, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      ChildSay("quiet");
      break;
    }
    std::string text(buffer, static_cast<size_t>(n));
    if (text == "stop") break;
    ChildSay("got " + text + " from " + inet_ntoa(from.sin_addr));
  }
  closesocket(s);
  WSACleanup();
  return 0;
}

// Sends `text` to the group from a socket bound to `local`, with the group's
// interface chosen by that address and loopback off.
bool SendToGroup(const std::string& local, const std::string& text) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(local.c_str());
  in_addr itf{};
  itf.s_addr = a.sin_addr.s_addr;
  DWORD loop = 0;
  DWORD ttl = 1;
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<char*>(&itf),
                       sizeof(itf)) == 0 &&
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<char*>(&loop),
                       sizeof(loop)) == 0 &&
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl),
                       sizeof(ttl)) == 0;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kGroupPort);
  group.sin_addr.s_addr = inet_addr(kGroup);
  ok = ok && sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group),
                    sizeof(group)) == static_cast<int>(text.size());
  closesocket(s);
  return ok;
}

// args: local address, text. Sends one datagram to the group.
ZYL_CHILD(group_sender) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  bool ok = SendToGroup(args.at(0), args.at(1));
  WSACleanup();
  return ok ? 0 : 1;
}

TEST(UdpMulticastHostsTest, GroupDatagramsReachTheJoinedHostsOnly) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(3);
  ASSERT_TRUE(net.ok()) << net.error();
  // Host 0 sends and also listens (its own datagrams must not loop back);
  // hosts 1 and 2 join; a second socket of host 1 listens on the same port
  // without joining (it gets no group datagram).
  std::vector<ChildProcess> receivers;
  receivers.push_back(net.StartChild(0, "group_receiver", {TestNetwork::Address(0), "join"}));
  receivers.push_back(net.StartChild(1, "group_receiver", {TestNetwork::Address(1), "join"}));
  receivers.push_back(net.StartChild(2, "group_receiver", {TestNetwork::Address(2), "join"}));
  receivers.push_back(net.StartChild(1, "group_receiver", {TestNetwork::Address(1), "nojoin"}));
  for (auto& r : receivers) ASSERT_TRUE(r.WaitForLine("ready", 10s));

  ChildProcess sender = net.StartChild(0, "group_sender", {TestNetwork::Address(0), "hello"});
  EXPECT_EQ(0, sender.Wait(10s).value_or(-1));
  EXPECT_EQ("got hello from " + TestNetwork::Address(0),
            receivers[1].ReadLine(10s).value_or("nothing"));
  EXPECT_EQ("got hello from " + TestNetwork::Address(0),
            receivers[2].ReadLine(10s).value_or("nothing"));
  EXPECT_EQ("quiet", receivers[0].ReadLine(10s).value_or("nothing"));
  EXPECT_EQ("quiet", receivers[3].ReadLine(10s).value_or("nothing"));
  for (auto& r : receivers) EXPECT_EQ(0, r.Wait(10s).value_or(-1));
}

}  // namespace
}  // namespace zyl::test
