// Two test hosts (network namespaces) run a TCP connection through completion
// ports; cutting one host's link is reported to both ends as a failed
// receive once keep-alive gives up.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cstring>
#include <string>

#include "platform/net/completion_port.h"
#include "platform/net/winsock.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

using namespace std::chrono_literals;

namespace zyl::test {
namespace {

// Both roles use this fixed number; the server binds it inside its own test host's network
// namespace, apart from the ports of the machine running the tests.
constexpr USHORT kPort = 47200;

// One overlapped transfer through `port`; "ok <bytes>", "lost <error>" or "timeout".
std::string Transfer(HANDLE port, SOCKET s, bool send_it, char* data, ULONG length, DWORD wait_ms) {
  OVERLAPPED ov{};
  WSABUF b{length, data};
  DWORD flags = 0;
  int rc = send_it ? WSASend(s, &b, 1, nullptr, 0, &ov, nullptr)
                   : WSARecv(s, &b, 1, nullptr, &flags, &ov, nullptr);
  // WSA_IO_PENDING is no failure: the completion arrives at the port later, just as it does after
  // an immediate success. After another error no completion comes, so waiting would be pointless.
  if (rc != 0 && WSAGetLastError() != WSA_IO_PENDING) return "failed " + std::to_string(WSAGetLastError());
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* got = nullptr;
  BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &got, wait_ms);
  // got is checked before ok because both cases return FALSE: a null got means nothing was
  // dequeued in time, a set one means the transfer itself ended in an error.
  if (!got) return "timeout";
  if (!ok) return "lost " + std::to_string(GetLastError());
  return "ok " + std::to_string(bytes);
}

// args: "server" | "client", peer address.
ZYL_CHILD(iocp_peer) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  bool server = args.at(0) == "server";
  SOCKET s;
  if (server) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL on = TRUE;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 5) != 0) return 3;
    // Said only after listen has succeeded, because the parent starts the client on this line and
    // its connect is tried once.
    ChildSay("ready");
    s = accept(l, nullptr, nullptr);  // the parent kills us if no client comes
    closesocket(l);
  } else {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = inet_addr(args.at(1).c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ChildSay("connect failed " + std::to_string(WSAGetLastError()));
      return 4;
    }
  }
  if (s == INVALID_SOCKET) return 5;
  // Keep-alive after 1 s of silence, probes 1 s apart, two unanswered probes
  // end the connection.
  tcp_keepalive ka{1, 1000, 1000};
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &returned, nullptr, nullptr) != 0)
    return 6;
  // The keep-alive structure has no field for the probe count, so it is set separately. One second
  // of silence plus two probes a second apart ends a dead connection after about 3 s, well inside
  // the 20 s receive.
  int probes = 2;
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<char*>(&probes), sizeof(probes));
  HANDLE port = CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), nullptr, 1, 0);
  if (!port) return 7;

  char buffer[16] = {};
  if (server) {
    // One ping and one pong prove that both directions work through the completion port before the
    // link is cut.
    std::string r = Transfer(port, s, false, buffer, sizeof(buffer), 10000);
    if (r != "ok 4" || std::memcmp(buffer, "ping", 4) != 0) {
      ChildSay("bad " + r);
      return 8;
    }
    std::memcpy(buffer, "pong", 4);
    if (Transfer(port, s, true, buffer, 4, 10000) != "ok 4") return 9;
  } else {
    std::memcpy(buffer, "ping", 4);
    if (Transfer(port, s, true, buffer, 4, 10000) != "ok 4") return 10;
    std::string r = Transfer(port, s, false, buffer, sizeof(buffer), 10000);
    if (r != "ok 4" || std::memcmp(buffer, "pong", 4) != 0) {
      ChildSay("bad " + r);
      return 11;
    }
  }
  ChildSay("connected");
  // Neither side sends again, so this receive stays pending until the connection fails. Its 20 s
  // limit lies below the parent's 25 s, so a missed failure arrives as "timeout" rather than as no
  // answer.
  ChildSay(Transfer(port, s, false, buffer, sizeof(buffer), 20000));
  closesocket(s);
  CloseHandle(port);
  WSACleanup();
  return 0;
}

TEST(NetHostsTest, CutLinkFailsThePendingReceiveOnBothHosts) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  ChildProcess server = net.StartChild(0, "iocp_peer", {"server"});
  ASSERT_TRUE(server.WaitForLine("ready", 10s));
  ChildProcess client = net.StartChild(1, "iocp_peer", {"client", TestNetwork::Address(0)});
  ASSERT_TRUE(server.WaitForLine("connected", 10s));
  ASSERT_TRUE(client.WaitForLine("connected", 10s));

  ASSERT_TRUE(net.CutLink(0));
  // ERROR_SEM_TIMEOUT is 121, so both lines must read "lost 121". The client's own link is not
  // cut; it learns of the loss from its unanswered probes.
  const std::string lost = "lost " + std::to_string(ERROR_SEM_TIMEOUT);
  EXPECT_EQ(lost, server.ReadLine(25s).value_or("no answer"));
  EXPECT_EQ(lost, client.ReadLine(25s).value_or("no answer"));
  EXPECT_EQ(0, server.Wait(10s).value_or(-1));
  EXPECT_EQ(0, client.Wait(10s).value_or(-1));
}

}  // namespace
}  // namespace zyl::test
