// Agents on three test hosts (A, B, C: network namespaces on one bridge):
// the UDP sockets by security level and compatibility mode, multicast and
// unicast in both versions, proxy copies, duplicates, and a flood that
// overflows a receive buffer without harming what follows.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/proxy_table.h"
#include "agent/socket_comm.h"
#include "agent/telegram_reception.h"
#include "agent/telegram_receive_queue.h"
#include "agent/telegram_sender.h"
#include "agent/tests/agent_host_child.h"
#include "agent/tests/agent_test_util.h"
#include "platform/base/win_time.h"
#include "platform/kernel/thread_id.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

using namespace std::chrono_literals;

namespace zyl::agent {
namespace {

using test::FixedAdapter;
using test::HostAgent;
using test::SayingInterpreter;
using test::PutDword;
using test::Say;
using test::Wide;

ZYL_CHILD(agent_host) { return test::RunAgentHost(args); }

// args: address. Sets the sockets up for each security set-up of a table
// and prints what stands: "<level> <compat> <port v1> <port v2>: V1=<port
// or ->, V2=<port or ->". Then the sends that must fail.
ZYL_CHILD(socket_setup) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  DWORD local = 0;
  TextToAddress(Wide(args.at(0)).c_str(), &local);
  FixedAdapter adapter(local);
  SayingInterpreter interpreter;
  CAgentSecurity security;
  HostAgent agent(&adapter, &security, nullptr, &interpreter);
  const DWORD table[][4] = {
      {0, 0, 47430, 47431}, {0, 1, 47430, 47431}, {1, 0, 47430, 47431},
      {1, 1, 47430, 47431}, {1, 1, 47430, 47430}, {1, 0, 47430, 70000},
  };
  for (const auto& row : table) {
    PutDword(kDiscoverySecurityKey, u"Level", row[0]);
    PutDword(kDiscoverySecurityKey, u"CompatMode", row[1]);
    PutDword(kDiscoveryKey, u"MulticastPort", row[2]);
    PutDword(kDiscoverySecurityKey, u"PortInbound", row[3]);
    const HRESULT hr = agent.initComm();
    std::string line = std::to_string(row[0]) + " " + std::to_string(row[1]) + " " +
                       std::to_string(row[2]) + " " + std::to_string(row[3]) + ": ";
    line += agent.HasReceiverV1() ? "V1=" + std::to_string(agent.V1Port()) : "V1=-";
    line += agent.HasReceiverV2() ? " V2=" + std::to_string(agent.V2Port()) : " V2=-";
    Say(hr == S_OK && agent.isInitialized() ? line : "initComm failed " + std::to_string(hr));
  }
  const BYTE bytes[] = {1, 2, 3};
  Say("unknown host " + std::to_string(agent.sendToIP(bytes, 3, u"no-such-host", 47430)));
  Say("no list " + std::to_string(agent.SendToList(bytes, 3, nullptr, 47430)));
  agent.cleanUpComm();
  Say("closed " + std::to_string(agent.isInitialized()) + " " +
      std::to_string(agent.sendToGroup(bytes, 3, 47430)) + " " +
      std::to_string(agent.sendToIP(bytes, 3, u"10.213.0.1", 47430)));
  WSACleanup();
  return 0;
}

using zyl::test::ChildProcess;
using zyl::test::TestNetwork;

TEST(AgentHostsTest, ReceiversFollowLevelAndCompatibilityMode) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  ChildProcess child = net.StartChild(0, "socket_setup", {TestNetwork::Address(0)});
  const char* expected[] = {
      "0 0 47430 47431: V1=47430 V2=-",     // insecure: V1 only
      "0 1 47430 47431: V1=47430 V2=-",
      "1 0 47430 47431: V1=- V2=47431",     // secure: V2 only
      "1 1 47430 47431: V1=47430 V2=47431", // compatible: two receivers
      "1 1 47430 47430: V1=- V2=47430",     // one port: one receiver for both
      "1 0 47430 70000: V1=- V2=65535",     // a port above the range: the highest
  };
  for (const char* line : expected) EXPECT_EQ(line, child.ReadLine(10s).value_or("no answer"));
  EXPECT_EQ("unknown host " + std::to_string(E_INVALIDARG), child.ReadLine(10s).value_or("no answer"));
  EXPECT_EQ("no list " + std::to_string(E_POINTER), child.ReadLine(10s).value_or("no answer"));
  EXPECT_EQ("closed 0 " + std::to_string(E_HANDLE) + " " + std::to_string(E_HANDLE),
            child.ReadLine(10s).value_or("no answer"));
  EXPECT_EQ(0, child.Wait(10s).value_or(-1));
}

// Reads lines until `line` comes (true) or `timeout` passes; the lines read
// on the way are added to `seen`.
bool ReadUntil(ChildProcess& child, const std::string& line, std::vector<std::string>* seen,
               std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto got = child.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!got) return false;
    if (*got == line) return true;
    seen->push_back(*got);
  }
  return false;
}

std::string Stats(ChildProcess& child, std::vector<std::string>* seen) {
  child.WriteLine("stats");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto got = child.ReadLine(5s);
    if (!got) break;
    if (got->rfind("stats ", 0) == 0) return *got;
    seen->push_back(*got);
  }
  return "no stats";
}

// Stats once they have come to rest (two asks 200 ms apart agree).
std::string SettledStats(ChildProcess& child, std::vector<std::string>* seen) {
  std::string before = Stats(child, seen);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(200ms);
    const std::string now = Stats(child, seen);
    if (now == before) break;
    before = now;
  }
  return before;
}

void Quit(ChildProcess& child) {
  child.WriteLine("quit");
  child.CloseInput();
  EXPECT_EQ(0, child.Wait(10s).value_or(-1));
}

struct HostConfig {
  const char* level;
  const char* compat;
  const char* port_v1;
  const char* port_v2;
  std::string proxies;
  const char* receive_buffer = "320000";
};

ChildProcess StartAgent(const TestNetwork& net, int host, const HostConfig& c) {
  return net.StartChild(host, "agent_host",
                        {TestNetwork::Address(host), c.level, c.compat, c.port_v1, c.port_v2,
                         c.proxies.empty() ? "-" : c.proxies, c.receive_buffer});
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(AgentHostsTest, MulticastUnicastAndProxyCopiesReachEachAgentByItsSecurity) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(3);
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string a = TestNetwork::Address(0), b = TestNetwork::Address(1),
                    c = TestNetwork::Address(2);
  // A: secure and compatible, two receivers, C as its proxy partner.
  // B: secure only, one V2 receiver. C: secure and compatible, A as its
  // proxy partner.
  ChildProcess hostA = StartAgent(net, 0, {"1", "1", "47410", "47411", c});
  ChildProcess hostB = StartAgent(net, 1, {"1", "0", "47410", "47411", ""});
  ChildProcess hostC = StartAgent(net, 2, {"1", "1", "47410", "47411", a});
  EXPECT_EQ("ready receivers V1=1 V2=1", hostA.ReadLine(10s).value_or("no answer"));
  EXPECT_EQ("ready receivers V1=0 V2=1", hostB.ReadLine(10s).value_or("no answer"));
  EXPECT_EQ("ready receivers V1=1 V2=1", hostC.ReadLine(10s).value_or("no answer"));

  hostA.WriteLine("send <UBXComputer>join</UBXComputer>");
  std::vector<std::string> linesA, linesB, linesC;
  ASSERT_TRUE(ReadUntil(hostA, "sent 0", &linesA));
  ASSERT_TRUE(ReadUntil(hostB, "got V2 <UBXComputer>join</UBXComputer>", &linesB));
  ASSERT_TRUE(ReadUntil(hostC, "got V2 <UBXComputer>join</UBXComputer>", &linesC));
  // B answers A by unicast: V2 only, as A announced V2.
  hostB.WriteLine("unicast " + a + " <UBXComputer>reply</UBXComputer>");
  ASSERT_TRUE(ReadUntil(hostB, "sent 0", &linesB));
  ASSERT_TRUE(ReadUntil(hostA, "got V2 <UBXComputer>reply</UBXComputer>", &linesA));

  const std::string statsB = SettledStats(hostB, &linesB);
  const std::string statsC = SettledStats(hostC, &linesC);
  const std::string statsA = SettledStats(hostA, &linesA);
  // B has no V1 socket. It got the V2 telegram from A and again through
  // C: one interpreted, one redundant.
  EXPECT_EQ(0u, Count(linesB, "got V2 <UBXComputer>join</UBXComputer>"));
  EXPECT_EQ("stats received=2 redundant=1 ignored=0 proxied=0 overflow=0", statsB);
  // C took A's proxy copies (V1 and V2, sent before the group copies) and
  // multicast them; the direct V2 copy was redundant, the direct V1 copy
  // (V1 has no telegram key) was interpreted once more.
  EXPECT_EQ(2u, Count(linesC, "got V1 <UBXComputer>join</UBXComputer>"));
  EXPECT_EQ(0u, Count(linesC, "got V2 <UBXComputer>join</UBXComputer>"));
  EXPECT_EQ("stats received=4 redundant=1 ignored=0 proxied=2 overflow=0", statsC);
  // A never hears its own multicast (no loopback); on this one segment it
  // hears its proxy's copies (the interpreter drops a telegram of the own
  // computer) and B's reply.
  EXPECT_EQ("stats received=3 redundant=0 ignored=0 proxied=0 overflow=0", statsA);
  Quit(hostA);
  Quit(hostB);
  Quit(hostC);
}

TEST(AgentHostsTest, OneSharedPortServesBothVersionsAndAFloodIsCountedAsOverflow) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string b = TestNetwork::Address(1);
  // Both on one port for both versions; B with a small buffer.
  ChildProcess hostA = StartAgent(net, 0, {"1", "1", "47420", "47420", ""});
  ChildProcess hostB = StartAgent(net, 1, {"1", "1", "47420", "47420", "", "16384"});
  EXPECT_EQ("ready receivers V1=0 V2=1", hostA.ReadLine(10s).value_or("no answer"));
  EXPECT_EQ("ready receivers V1=0 V2=1", hostB.ReadLine(10s).value_or("no answer"));

  std::vector<std::string> linesA, linesB;
  hostA.WriteLine("send <UBXComputer>one</UBXComputer>");
  ASSERT_TRUE(ReadUntil(hostB, "got V1 <UBXComputer>one</UBXComputer>", &linesB));
  ASSERT_TRUE(ReadUntil(hostB, "got V2 <UBXComputer>one</UBXComputer>", &linesB));

  // An empty datagram and one that is no telegram do not stop the
  // receiver.
  hostA.WriteLine("raw " + b + " 47420");
  ASSERT_TRUE(ReadUntil(hostA, "raw 0", &linesA));
  hostA.WriteLine("raw " + b + " 47420 no telegram");
  ASSERT_TRUE(ReadUntil(hostA, "raw 11", &linesA));
  hostA.WriteLine("send <UBXComputer>two</UBXComputer>");
  ASSERT_TRUE(ReadUntil(hostB, "got V2 <UBXComputer>two</UBXComputer>", &linesB));

  // B stops reading while A floods it.
  hostB.WriteLine("pause 1500");
  ASSERT_TRUE(ReadUntil(hostB, "pausing", &linesB));
  hostA.WriteLine("flood 200");
  ASSERT_TRUE(ReadUntil(hostA, "flooded", &linesA, 20s));
  ASSERT_TRUE(ReadUntil(hostB, "resumed", &linesB));
  // B reads what was queued (the receive count comes to rest); then the
  // next telegram still arrives.
  SettledStats(hostB, &linesB);
  hostA.WriteLine("send <UBXComputer>after</UBXComputer>");
  ASSERT_TRUE(ReadUntil(hostB, "got V2 <UBXComputer>after</UBXComputer>", &linesB, 20s));
  const std::string stats = Stats(hostB, &linesB);
  size_t overflow = 0;
  const size_t at = stats.find("overflow=");
  ASSERT_NE(at, std::string::npos) << stats;
  overflow = std::stoul(stats.substr(at + 9));
  const size_t flooded = Count(linesB, "got V2 <UBXObject>" + std::string(2000, 'x') + "</UBXObject>");
  EXPECT_GT(overflow, 0u) << stats;
  EXPECT_EQ(flooded + overflow, 200u) << stats;
  Quit(hostA);
  Quit(hostB);
}

}  // namespace
}  // namespace zyl::agent
