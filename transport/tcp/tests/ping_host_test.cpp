// The provider's watchdog with the real ping library across computers. Each
// computer is a test host with the monitor running in it; the server is a
// process that loads the provider (and with it the ping library) by name
// from the build's library directory, and its peers are plain TCP clients
// in other hosts that stay silent. Whether a peer answers pings is the
// peer's own computer's choice (net.ipv4.icmp_echo_ignore_all), and the
// echo requests that reached a computer are read from its ICMP counters.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/vigrem/tests/vigrem_process.h"
#include "transport/tcp/tests/host_child_support.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_lines.h"
#include "tests/support/echo_requests.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/pal_provider.h"

namespace {

using namespace std::chrono_literals;
using namespace grendam_host_test;

constexpr int kPort = 5150;
// How long one unanswered echo waits in the server's computer.
constexpr DWORD kEchoTimeoutMs = 3000;

}  // namespace

// The server's computer: the provider with a fast watchdog and echoes that
// wait kEchoTimeoutMs once, never answered from a cache. Commands on stdin,
// answers and the provider's events on stdout.
ZYL_CHILD(watched_server) {
  // The ping library meets the monitor of this computer from the start.
  HMODULE grendam = LoadProviderBesideMonitor(kEchoTimeoutMs);
  if (grendam == nullptr) return 1;
  auto listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(grendam, "PAL_Listen"));
  auto send = reinterpret_cast<PFN_PAL_ServerSend>(GetProcAddress(grendam, "PAL_ServerSend"));
  auto stop = reinterpret_cast<PFN_PAL_Stop>(GetProcAddress(grendam, "PAL_Stop"));
  const std::u16string port = zyl::platform::Utf8ToUtf16Lossy(std::to_string(kPort));
  ULONG64 listener = 0;
  Say("listen " + Hex(listen(port.c_str(), &OnServer, &Allocate, &Release, 0, &listener)));
  while (auto line = zyl::test::ChildHear(60s)) {
    const auto words = Words(*line);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    if (words[0] == "send" && words.size() == 3) {
      const auto size = static_cast<DWORD>(std::stoul(words[2]));
      void* data = std::malloc(size);
      std::memset(data, 0x5A, size);
      Say("send " + Hex(send(listener, static_cast<DWORD>(std::stoul(words[1])), data, size)));
    }
  }
  stop();
  return 0;
}

// A peer computer's client: connects, sends nothing, and reports what comes
// back ("data <n>") and the end of the connection ("closed"). "silence"
// makes this computer ignore echo requests from then on; the answer holds
// the echo requests received before ("silenced <count>"), so any request
// counted beyond that one went unanswered.
ZYL_CHILD(silent_peer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kPort);
  server.sin_addr.s_addr = inet_addr(args.at(0).c_str());
  const bool connected =
      zyl::test::WaitUntil([&] {
        return ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
      }, 10s);
  Say(connected ? "connected" : "not connected");
  if (!connected) return 1;
  std::thread reader([fd] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      Say("data " + std::to_string(n));
    }
    Say("closed");
  });
  while (auto line = zyl::test::ChildHear(60s)) {
    if (*line == "quit") break;
    if (*line == "silence") {
      const long before = zyl::test::EchoRequestsReceived("self");
      Say(zyl::test::IgnoreEchoRequests(true) ? "silenced " + std::to_string(before)
                                              : "not silenced");
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  return 0;
}

namespace {


// Three computers: host 0 serves and runs the monitor beside the ping
// library, hosts 1 and 2 are peers. Built once for the suite; each test
// starts its own monitor, server and peers and leaves the peers' computers
// answering pings again.
class WatchdogAcrossComputers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (zyl::test::TestNetwork::Unavailable()) return;
    net_ = new zyl::test::TestNetwork(3);
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  // A monitor of its own for each test: the verdicts of the one before
  // (a host it saw go quiet) must not judge this test's peers.
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    ASSERT_TRUE(net_ != nullptr && net_->ok()) << (net_ != nullptr ? net_->error() : "");
    monitors_.push_back(
        new zyl::test::ChildProcess(net_->StartProgram(0, VIGREM_PROGRAM, {"-debug"})));
  }
  void TearDown() override {
    for (auto* monitor : monitors_) {
      if (!vigrem::test::StopMonitor(*monitor)) monitor->Kill();
      delete monitor;
    }
    monitors_.clear();
    if (net_ == nullptr || !net_->ok()) return;
    for (int host = 1; host < net_->size(); ++host) {
      auto reset = net_->StartProgram(host, "/bin/sh",
                                      {"-c", "echo 0 > /proc/sys/net/ipv4/icmp_echo_ignore_all"});
      EXPECT_EQ(reset.Wait(10s), 0);
    }
  }

  std::unique_ptr<Lines> StartServer() {
    auto server = std::make_unique<Lines>(net_->StartChild(0, "watched_server"));
    EXPECT_EQ(server->Await("listen", 40s), "listen 00000000");
    return server;
  }
  std::unique_ptr<Lines> StartPeer(int host) {
    auto peer = std::make_unique<Lines>(
        net_->StartChild(host, "silent_peer", {zyl::test::TestNetwork::Address(0)}));
    EXPECT_EQ(peer->Await("connected"), "connected");
    return peer;
  }
  // The id of the next client whose connection the server reports.
  static std::string ConnectedClient(Lines& server) {
    const auto words = Words(server.Await("event ", 10s));
    if (words.size() != 4 || words[2] != std::to_string(PAL_SERVER_CONNECTED)) return "";
    return words[1];
  }

  static zyl::test::TestNetwork* net_;
  static std::vector<zyl::test::ChildProcess*> monitors_;
};

zyl::test::TestNetwork* WatchdogAcrossComputers::net_ = nullptr;
std::vector<zyl::test::ChildProcess*> WatchdogAcrossComputers::monitors_;

TEST_F(WatchdogAcrossComputers, DropsASilentPeerThatFailsThePing) {
  auto server = StartServer();
  auto peer = StartPeer(1);
  const std::string client = ConnectedClient(*server);
  ASSERT_NE(client, "");
  // Silent but answering the ping: still there after several passes.
  const std::string pid = std::to_string(peer->child().pid());
  const long seen = zyl::test::EchoRequestsReceived(pid);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return zyl::test::EchoRequestsReceived(pid) >= seen + 3; }, 10s));
  EXPECT_FALSE(server->Seen(Disconnected(client)));
  EXPECT_FALSE(peer->Seen("closed"));
  // The peer's computer still takes TCP but no longer answers pings.
  peer->Tell("silence");
  ASSERT_EQ(Words(peer->Await("silenced")).size(), 2u);
  EXPECT_NE(server->Await(Disconnected(client), 20s), "");
  EXPECT_EQ(peer->Await("closed", 10s), "closed");
}

TEST_F(WatchdogAcrossComputers, ASlowPingDoesNotHoldUpOtherConnections) {
  auto server = StartServer();
  auto slow = StartPeer(1);
  const std::string first = ConnectedClient(*server);
  ASSERT_NE(first, "");
  auto answering = StartPeer(2);
  const std::string second = ConnectedClient(*server);
  ASSERT_NE(second, "");
  // Both peers' hosts are in the monitor's care before A goes quiet: only
  // the monitor pings them, and its own pinging of a host (the second echo)
  // starts once it has answered the watchdog's first request about it. The
  // watchdog then reads the monitor's verdicts; without this a first request
  // made after the silence would wait on the monitor's slow first ping and
  // hold the ping library's line to the monitor for B's send as well.
  const std::string pid = std::to_string(slow->child().pid());
  const std::string other = std::to_string(answering->child().pid());
  ASSERT_TRUE(zyl::test::WaitUntil([&] {
    return zyl::test::EchoRequestsReceived(pid) >= 2 && zyl::test::EchoRequestsReceived(other) >= 2;
  }, 10s));
  // Peer A's computer stops answering pings: an echo to it waits its full
  // time. Once the monitor is inside such an echo, a send to B still goes
  // out, and B has it before A is dropped.
  slow->Tell("silence");
  const auto silenced = Words(slow->Await("silenced"));
  ASSERT_EQ(silenced.size(), 2u);
  const long answered = std::stol(silenced[1]);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return zyl::test::EchoRequestsReceived(pid) > answered; }, 10s));
  server->Tell("send " + second + " 3");
  ASSERT_EQ(server->Await("send"), "send 00000000");
  EXPECT_NE(answering->Await("data", 10s), "");
  EXPECT_FALSE(server->Seen(Disconnected(first))) << "the send waited for the slow ping";
  EXPECT_NE(server->Await(Disconnected(first), 20s), "");
  EXPECT_EQ(slow->Await("closed", 10s), "closed");
  EXPECT_FALSE(server->Seen(Disconnected(second)));
}

}  // namespace
