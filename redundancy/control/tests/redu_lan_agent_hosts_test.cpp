// The redundancy LAN and the discovery agent on one port of each of two
// computers (secure discovery without compatibility: both on the inbound
// port): the LAN partners meet, carry a telegram and lose and find each
// other; the agents still get each other's group and unicast telegrams;
// each side drops the other's datagrams without counting parse errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/tests/agent_host_child.h"
#include "platform/base/utf.h"
#include "redundancy/control/telegram/partner_info.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::TestNetwork;

// The next line that begins with `prefix`, skipping others (kept in `seen`).
std::string Next(ChildProcess& child, const std::string& prefix, std::vector<std::string>* seen) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto line = child.ReadLine(20s);
    if (!line) break;
    if (line->rfind(prefix, 0) == 0) return *line;
    seen->push_back(*line);
  }
  return "<none>";
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The last "status" line among `first` and the lines skipped after it
// (`skipped` from index `from` on).
std::string LastStatus(const std::string& first, const std::vector<std::string>& skipped, size_t from) {
  std::string last = first;
  for (size_t i = from; i < skipped.size(); ++i)
    if (skipped[i].rfind("status", 0) == 0) last = skipped[i];
  return last;
}

ChildProcess StartAgent(const TestNetwork& net, int host) {
  // Level 1, CompatMode 0, MulticastPort and PortInbound 8910, no proxies.
  return net.StartChild(host, "agent_host",
                        {TestNetwork::Address(host), "1", "0", "8910", "8910", "-", "320000"});
}

TEST(TandrelReduLanAgentHostsTest, TheLanAndTheAgentShareTheInboundPortOnBothComputers) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string a = TestNetwork::Address(0), b = TestNetwork::Address(1);
  std::vector<std::string> seen[4];  // agent A, agent B, LAN A, LAN B
  // On A the agent binds first, on B the LAN: either order works.
  ChildProcess agentA = StartAgent(net, 0);
  ASSERT_EQ(Next(agentA, "ready", &seen[0]), "ready receivers V1=0 V2=1");
  ChildProcess lanA = net.StartChild(0, "redu_lan_host", {"HOSTA", "HOSTB", "1", "0"});
  ChildProcess lanB = net.StartChild(1, "redu_lan_host", {"HOSTB", "HOSTA", "1", "0"});
  ASSERT_EQ(Next(lanA, "ready", &seen[2]), "ready");
  ASSERT_EQ(Next(lanB, "ready", &seen[3]), "ready");
  // B's LAN has its socket once it reports the partner (lost or found).
  const std::string firstB = Next(lanB, "status", &seen[3]);
  ASSERT_NE(firstB, "<none>");
  const size_t afterFirstB = seen[3].size();
  ASSERT_TRUE(lanB.WriteLine("dropped"));
  ASSERT_EQ(Next(lanB, "dropped", &seen[3]), "dropped 0 shared=1");
  ChildProcess agentB = StartAgent(net, 1);
  ASSERT_EQ(Next(agentB, "ready", &seen[1]), "ready receivers V1=0 V2=1");

  // The LAN partners find each other through the group on the shared port.
  EXPECT_EQ(Next(lanA, "status 1", &seen[2]), "status 1");
  // B's partner may have come while its other answers were read (those
  // lines are in `seen`): its last status so far counts.
  if (LastStatus(firstB, seen[3], afterFirstB) != "status 1") {
    EXPECT_EQ(Next(lanB, "status 1", &seen[3]), "status 1") << "B said before:\n" << Joined(seen[3]);
  }
  const std::string state = zyl::platform::Utf16ToUtf8Lossy(
      zyl::redundancy::WriteStateTelegram(7, false, u"hosta", 2, 3, 1));
  ASSERT_TRUE(lanA.WriteLine("send " + state));
  EXPECT_EQ(Next(lanA, "sent", &seen[2]), "sent 0");
  EXPECT_EQ(Next(lanB, "telegram", &seen[3]), "telegram " + state);

  // The agents: a group telegram each way, and unicast each way to the
  // shared port, which only the agent may take.
  ASSERT_TRUE(agentA.WriteLine("send <UBXComputer>join A</UBXComputer>"));
  EXPECT_EQ(Next(agentB, "got", &seen[1]), "got V2 <UBXComputer>join A</UBXComputer>");
  ASSERT_TRUE(agentB.WriteLine("send <UBXComputer>join B</UBXComputer>"));
  EXPECT_EQ(Next(agentA, "got", &seen[0]), "got V2 <UBXComputer>join B</UBXComputer>");
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(agentB.WriteLine("unicast " + a + " <UBXComputer>reply B" + n + "</UBXComputer>"));
    EXPECT_EQ(Next(agentA, "got", &seen[0]), "got V2 <UBXComputer>reply B" + n + "</UBXComputer>");
    ASSERT_TRUE(agentA.WriteLine("unicast " + b + " <UBXComputer>reply A" + n + "</UBXComputer>"));
    EXPECT_EQ(Next(agentB, "got", &seen[1]), "got V2 <UBXComputer>reply A" + n + "</UBXComputer>");
  }

  // Each LAN dropped the other agent's group telegram without a trace of
  // error; a telegram still crosses the other way.
  // The group telegram reaches the LAN's socket on its own time (that the
  // other agent got its copy says nothing of it): the count is asked for
  // until it shows the drop, within 20 s.
  for (int host = 0; host < 2; ++host) {
    ChildProcess& lan = host == 0 ? lanA : lanB;
    std::string dropped;
    zyl::test::WaitUntil(
        [&] {
          if (!lan.WriteLine("dropped")) return true;
          dropped = Next(lan, "dropped", &seen[2 + host]);
          return dropped != "dropped 0 shared=1";
        },
        20s);
    EXPECT_NE(dropped, "dropped 0 shared=1") << host;
    EXPECT_NE(dropped.find(" shared=1"), std::string::npos) << dropped;
  }
  const std::string back = zyl::platform::Utf16ToUtf8Lossy(
      zyl::redundancy::WriteStateTelegram(8, false, u"hostb", 3, 2, 1));
  ASSERT_TRUE(lanB.WriteLine("send " + back));
  EXPECT_EQ(Next(lanA, "telegram", &seen[2]), "telegram " + back);

  // The agents took the LAN's datagrams as unknown data (ignored), never as
  // parse errors, and interpreted none of them.
  for (int host = 0; host < 2; ++host) {
    ChildProcess& agent = host == 0 ? agentA : agentB;
    ASSERT_TRUE(agent.WriteLine("errors"));
    const std::string errors = Next(agent, "errors", &seen[host]);
    EXPECT_EQ(errors.rfind("errors parse=0 ignored=", 0), 0u) << errors;
    EXPECT_NE(errors, "errors parse=0 ignored=0") << "the partner's announcements reached it";
    for (const std::string& line : seen[host])
      EXPECT_EQ(line.find("UdpStatus"), std::string::npos) << line;
  }

  // A cut link: both LAN sides lose the partner, and find it once it is back.
  ASSERT_TRUE(net.CutLink(1));
  EXPECT_EQ(Next(lanA, "status", &seen[2]), "status 0");
  EXPECT_EQ(Next(lanB, "status", &seen[3]), "status 0");
  ASSERT_TRUE(net.RestoreLink(1));
  EXPECT_EQ(Next(lanA, "status", &seen[2]), "status 1");
  EXPECT_EQ(Next(lanB, "status", &seen[3]), "status 1");
  ASSERT_TRUE(agentA.WriteLine("send <UBXComputer>again</UBXComputer>"));
  EXPECT_EQ(Next(agentB, "got", &seen[1]), "got V2 <UBXComputer>again</UBXComputer>");

  for (ChildProcess* agent : {&agentA, &agentB}) {
    agent->WriteLine("quit");
    agent->CloseInput();
  }
  for (ChildProcess* lan : {&lanA, &lanB}) lan->CloseInput();
  for (ChildProcess* child : {&agentA, &agentB, &lanA, &lanB})
    EXPECT_EQ(child->Wait(30s).value_or(-1), 0);
}

}  // namespace

ZYL_CHILD(agent_host) { return zyl::agent::test::RunAgentHost(args); }
