// The agent's discovery cycle in a host program on three test hosts (and a
// fourth with another pass phrase): every host comes to know the others
// through joins and replies, a leaving host is forgotten, a stranger's
// telegrams are parse errors, and the resolver block holds every known
// computer's address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/agent_core.h"
#include "agent/agent_helpers.h"
#include "agent/agent_network.h"
#include "agent/agent_security.h"
#include "agent/bstr_text.h"
#include "agent/local_description.h"
#include "agent/name_resolver_writer.h"
#include "agent/tests/agent_test_util.h"
#include "agent/tests/cycle_host.h"
#include "agent/tests/map_test_host.h"
#include "common/ipc/pipe_client.h"
#include "common/security/psk_setting.h"
#include "platform/base/win_time.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

using namespace std::chrono_literals;

namespace zyl::agent {
namespace {

using test::Narrow;
using test::FixedAdapter;
using test::PutDword;
using test::Say;
using test::Wide;
using test::TextAt;

ZYL_CHILD(cycle_host) { return test::RunCycleHost(args); }

// args: computer names. Resolves each through the ping library, as any
// program of the computer does, and prints "<name> <address>" or
// "<name> failed".
ZYL_CHILD(resolve_names) {
  using ResolveFn = HRESULT (*)(const WCHAR*, DWORD*);
  HMODULE library = LoadLibraryW(u"Plonder_x64.dll");
  auto resolve = library ? reinterpret_cast<ResolveFn>(GetProcAddress(library, "ResolveNameSecure"))
                         : nullptr;
  if (resolve == nullptr) return 2;
  for (const std::string& name : args) {
    DWORD address = 0;
    const HRESULT hr = resolve(Wide(name).c_str(), &address);
    Say(name + " " + (SUCCEEDED(hr) ? Narrow(AddressString(address)) : std::string("failed")));
  }
  return 0;
}

using zyl::test::ChildProcess;
using zyl::test::TestNetwork;

// Asks `what` until the answer line equals `want` or `timeout` passes; the
// last answer.
std::string AskUntil(ChildProcess& child, const std::string& what, const std::string& want,
                     std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < end) {
    child.WriteLine(what);
    for (;;) {
      auto got = child.ReadLine(20s);
      if (!got) return last + " (then silent)";
      if (got->rfind(what + " ", 0) == 0) {
        last = *got;
        break;
      }
    }
    if (last == want) return last;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

void Quit(ChildProcess& child) {
  child.WriteLine("quit");
  child.CloseInput();
  EXPECT_EQ(0, child.Wait(30s).value_or(-1));
}

TEST(AgentCycleHostsTest, ThreeHostsComeToKnowEachOtherAndAStrangerStaysUnknown) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(4);
  ASSERT_TRUE(net.ok()) << net.error();
  const char* names[] = {"HOSTA", "HOSTB", "HOSTC", "HOSTD"};
  std::vector<ChildProcess> hosts;
  for (int i = 0; i < 4; ++i) {
    hosts.push_back(net.StartChild(i, "cycle_host",
                                   {names[i], TestNetwork::Address(i),
                                    i < 3 ? "plant phrase" : "other phrase", "100"}));
  }
  for (int i = 0; i < 4; ++i) {
    // The local computer's startup event, then the end of the start.
    EXPECT_EQ(hosts[i].ReadLine(30s).value_or("no answer"), std::string("event 4 ") + names[i]);
    EXPECT_EQ(hosts[i].ReadLine(30s).value_or("no answer"), std::string("started 0 ") + names[i]);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(AskUntil(hosts[i], "names", "names HOSTA;HOSTB;HOSTC", 60s), "names HOSTA;HOSTB;HOSTC")
        << names[i];
  }
  EXPECT_EQ(AskUntil(hosts[3], "names", "names HOSTD", 5s), "names HOSTD");
  {
    ChildProcess resolver = net.StartChild(0, "resolve_names", {"HOSTB", "hostc", "HOSTD"});
    EXPECT_EQ(resolver.ReadLine(30s).value_or("no answer"), "HOSTB " + TestNetwork::Address(1));
    EXPECT_EQ(resolver.ReadLine(30s).value_or("no answer"), "hostc " + TestNetwork::Address(2));
    EXPECT_EQ(resolver.ReadLine(30s).value_or("no answer"), "HOSTD failed");
    EXPECT_EQ(0, resolver.Wait(30s).value_or(-1));
  }
  // The stranger's joins count as parse errors; its first may have gone out
  // before this host's sockets stood, the next follows 20 ticks later.
  std::string stats = "no answer";
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    stats = AskUntil(hosts[0], "stats", "", 200ms);
    if (stats.find("parseErrors=") != std::string::npos && stats.find("parseErrors=0 ") == std::string::npos) break;
  }
  EXPECT_NE(stats.find("parseErrors="), std::string::npos);
  EXPECT_EQ(stats.find("parseErrors=0 "), std::string::npos) << stats;
  // The statistics text counts the same.
  const std::string statistics = AskUntil(hosts[0], "statistics", "", 1s);
  EXPECT_EQ(statistics.rfind("statistics Tele Rx:       \ttotal:", 0), 0u) << statistics;
  EXPECT_EQ(statistics.find("total:0,"), std::string::npos) << statistics;
  EXPECT_EQ(statistics.find("ParseError:0"), std::string::npos) << statistics;

  // A host that stops leaves the group: the others forget it.
  Quit(hosts[2]);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(AskUntil(hosts[i], "names", "names HOSTA;HOSTB", 30s), "names HOSTA;HOSTB") << names[i];
  Quit(hosts[0]);
  Quit(hosts[1]);
  Quit(hosts[3]);
}

TEST(AgentCycleHostsTest, ALostLinkClosesTheSocketsAndItsReturnRejoins) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  std::vector<ChildProcess> monitors;
  for (int i = 0; i < 2; ++i) {
    monitors.push_back(net.StartProgram(i, VIGREM_PROGRAM, {"-debug"}));
    ASSERT_TRUE(monitors.back().valid());
  }
  const char* names[] = {"HOSTA", "HOSTB"};
  std::vector<ChildProcess> hosts;
  for (int i = 0; i < 2; ++i) {
    hosts.push_back(net.StartChild(i, "cycle_host",
                                   {names[i], TestNetwork::Address(i), "plant phrase", "100", "monitor"}));
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(AskUntil(hosts[i], "names", "names HOSTA;HOSTB", 60s), "names HOSTA;HOSTB") << names[i];

  ASSERT_TRUE(net.CutLink(1));
  std::vector<std::string> seen;
  auto waitFor = [&](const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto got = hosts[1].ReadLine(5s);
      if (got && *got == line) return true;
      if (got) seen.push_back(*got);
    }
    return false;
  };
  EXPECT_TRUE(waitFor("event 9 HOSTB"));
  ASSERT_TRUE(net.RestoreLink(1));
  EXPECT_TRUE(waitFor("event 8 HOSTB"));
  // The sockets come back and the join is answered again.
  EXPECT_EQ(AskUntil(hosts[1], "names", "names HOSTA;HOSTB", 60s), "names HOSTA;HOSTB");
  for (auto& host : hosts) Quit(host);
  for (auto& monitor : monitors) {
    monitor.Kill(SIGINT);
    if (!monitor.Wait(10s)) monitor.Kill();
  }
}

// Three test hosts HOSTA < HOSTB < HOSTC, each with its monitor program and
// the host program running the life-beat ring with the given ping count;
// ready once every host knows the others and has registered its ring.
class LifeBeatRing {
 public:
  static constexpr const char* kNames[] = {"HOSTA", "HOSTB", "HOSTC"};

  explicit LifeBeatRing(int pingCount) : net(3) {
    if (!net.ok()) return;
    for (int i = 0; i < 3; ++i) monitors.push_back(net.StartProgram(i, VIGREM_PROGRAM, {"-debug"}));
    for (int i = 0; i < 3; ++i) {
      hosts.push_back(net.StartChild(i, "cycle_host",
                                     {kNames[i], TestNetwork::Address(i), "plant phrase", "100", "ring",
                                      "pingcount=" + std::to_string(pingCount)}));
    }
  }
  ~LifeBeatRing() {
    for (auto& host : hosts) Quit(host);
    for (auto& monitor : monitors) {
      monitor.Kill(SIGINT);
      if (!monitor.Wait(10s)) monitor.Kill();
    }
  }
  // The address list that host `i` watches: the next `count` hosts in
  // name order.
  static std::string Watched(int i, int count) {
    std::string list;
    for (int k = 1; k <= count; ++k) list += (k > 1 ? " " : "") + TestNetwork::Address((i + k) % 3);
    return list;
  }
  void ExpectReady(int pingCount) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(AskUntil(hosts[i], "names", "names HOSTA;HOSTB;HOSTC", 60s), "names HOSTA;HOSTB;HOSTC");
      const std::string ring = "ring " + Watched(i, std::min(pingCount, 2));
      EXPECT_EQ(AskUntil(hosts[i], "ring", ring, 30s), ring) << kNames[i];
    }
  }
  std::string Ask(int i, const std::string& what, const std::string& want) {
    return AskUntil(hosts[i], what, want, 40s);
  }

  TestNetwork net;
  std::vector<ChildProcess> monitors;
  std::vector<ChildProcess> hosts;
};

class LifeBeatRingTest : public ::testing::TestWithParam<int> {};

TEST_P(LifeBeatRingTest, ACutLinkIsMarkedByTheWatchersAndConfirmedByTheOthers) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  const int pingCount = GetParam();
  LifeBeatRing ring(pingCount);
  ASSERT_TRUE(ring.net.ok()) << ring.net.error();
  ring.ExpectReady(pingCount);

  ASSERT_TRUE(ring.net.CutLink(2));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ring.Ask(i, "fired 6 HOSTC", "fired 6 HOSTC 1"), "fired 6 HOSTC 1") << LifeBeatRing::kNames[i];
    EXPECT_EQ(ring.Ask(i, "state HOSTC", "state HOSTC Disconnected"), "state HOSTC Disconnected");
  }
  if (pingCount == 1) {
    // Only HOSTB watches HOSTC: HOSTA learnt it from HOSTB's
    // ChangeComputerState and confirmed it by its own ping; HOSTB trusted
    // its ring and verified nothing.
    EXPECT_EQ(ring.Ask(0, "verified", "verified 1"), "verified 1");
    EXPECT_EQ(ring.Ask(1, "verified", "verified 0"), "verified 0");
  }
  // HOSTC noticed its lost link itself.
  EXPECT_TRUE(ring.hosts[2].WaitForLine("event 9 HOSTC", 30s));
}

INSTANTIATE_TEST_SUITE_P(PingCounts, LifeBeatRingTest, ::testing::Values(1, 3));

TEST(LifeBeatRingHostsTest, AHostThatStillAnswersPingsIsNotMarked) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  LifeBeatRing ring(1);
  ASSERT_TRUE(ring.net.ok()) << ring.net.error();
  ring.ExpectReady(1);
  // HOSTB, HOSTC's only watcher, can no longer reach it; HOSTA can.
  const std::string route = "ip netns exec " + ring.net.Namespace(1) + " ip route add blackhole " +
                            TestNetwork::Address(2) + "/32";
  ASSERT_EQ(std::system(route.c_str()), 0);
  EXPECT_EQ(ring.Ask(1, "fired 6 HOSTC", "fired 6 HOSTC 1"), "fired 6 HOSTC 1");
  // HOSTA and HOSTC check HOSTB's report with their own pings: refuted.
  for (int i : {0, 2}) {
    EXPECT_EQ(ring.Ask(i, "verified", "verified 1"), "verified 1") << LifeBeatRing::kNames[i];
    EXPECT_EQ(ring.Ask(i, "pending", "pending 0"), "pending 0");  // its ping has answered
    EXPECT_EQ(ring.Ask(i, "state HOSTC", "state HOSTC Connected"), "state HOSTC Connected");
    EXPECT_EQ(ring.Ask(i, "fired 6 HOSTC", "fired 6 HOSTC 0"), "fired 6 HOSTC 0");
  }
}

}  // namespace
}  // namespace zyl::agent
