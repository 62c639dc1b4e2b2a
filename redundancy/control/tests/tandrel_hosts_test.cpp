// The program Tandrel on two computers (network namespaces), each the
// service of its own instance with its own central communication: the first
// client reference on each computer starts redundancy, the two form one
// master and one standby over the RPC link, and when one computer's
// redundancy stops the other hears of it at once (the quit telegram), long
// before a silent partner would be judged lost; both services stop cleanly.
// A blocked server faults, is isolated and asks for a recorded reboot.
// An administrator's failover on one computer swaps the roles of both, and
// probes of both computers' states never see two masters meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "redundancy/control/tests/tandrel_service_hosts.h"
#include "tests/support/process_stop.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::redundancy::test::TandrelServiceHostsTest;
using zyl::test::ChildProcess;
using zyl::test::WaitUntil;

constexpr auto kWait = zyl::redundancy::test::kServiceWait;
constexpr DWORD kCooldownMs = zyl::redundancy::test::kServiceCooldownMs;

TEST_F(TandrelServiceHostsTest, BothServicesFormOneMasterAndTheStopReachesThePartnerAtOnce) {
  for (int host = 0; host < 2; ++host) Start(host);
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(WaitUntil([&] { return hosts_[host].Last("connected") == "connected"; }, 120s))
        << host << ":" << hosts_[host].All();
  // Each reports itself and its partner as the other reports them: one
  // master (2), one standby (3).
  const bool settled = WaitUntil(
      [&] {
        const std::string a = hosts_[0].Last("states "), b = hosts_[1].Last("states ");
        return (a == "states 2 3" && b == "states 3 2") || (a == "states 3 2" && b == "states 2 3");
      },
      120s);
  ASSERT_TRUE(settled) << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  const std::string survivor_state = hosts_[1].Last("states ").substr(7, 1);

  // Host 0 stops: host 1 hears the quit telegram while host 0 cleans up and
  // no longer counts it as its partner.
  const auto stopping = std::chrono::steady_clock::now();
  hosts_[0].child.CloseInput();
  ASSERT_TRUE(WaitUntil([&] { return hosts_[0].Last("stopped") == "stopped"; }, 120s)) << hosts_[0].All();
  EXPECT_EQ(hosts_[0].child.Wait(kWait).value_or(-1), 0);
  hosts_[0].reader.join();
  hosts_[0].child = ChildProcess();
  ASSERT_TRUE(WaitUntil([&] { return hosts_[1].Last("states ") != "states " + survivor_state + " " +
                                         (survivor_state == "2" ? "3" : "2"); },
                        60s))
      << hosts_[1].All();
  // The survivor heard of it during the stop itself (the quit telegram of
  // the clean-up), not after the time-outs of a silent link.
  const std::string partner_gone = hosts_[1].Last("states ");
  const auto heard = hosts_[1].When(partner_gone, stopping);
  const auto stopped = hosts_[0].When("stopped");
  ASSERT_TRUE(heard.has_value() && stopped.has_value()) << partner_gone << hosts_[1].All();
  EXPECT_LT(*heard, *stopped + 2s) << partner_gone << hosts_[1].All();
  // The survivor is master now.
  EXPECT_TRUE(WaitUntil([&] { return hosts_[1].Last("states ").substr(0, 8) == "states 2"; }, 60s))
      << hosts_[1].All();
}

// A server blocked for 6 s goes to FAULT through its watchdog: with its
// fault actions enabled it asks its agent to isolate it, the agent takes
// its link down, and it asks for one reboot, which its instance records
// (the machine is left running); the partner is master.
TEST_F(TandrelServiceHostsTest, ABlockedServerIsIsolatedItsRebootRecordedAndThePartnerIsMaster) {
  Start(0, "fault-actions");
  Start(1);
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(WaitUntil([&] { return hosts_[host].Last("connected") == "connected"; }, 120s))
        << host << ":" << hosts_[host].All();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string a = hosts_[0].Last("states "), b = hosts_[1].Last("states ");
        return (a == "states 2 3" && b == "states 3 2") || (a == "states 3 2" && b == "states 2 3");
      },
      120s))
      << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  const pid_t pid = static_cast<pid_t>(std::stol(hosts_[0].Last("pid ").substr(4)));
  ASSERT_GT(pid, 0) << hosts_[0].All();

  ASSERT_TRUE(zyl::test::StopOutsideExclusiveLocks(pid));
  std::this_thread::sleep_for(6s);  // the stimulus itself: the process stands still this long
  ASSERT_EQ(::kill(pid, SIGCONT), 0);

  EXPECT_TRUE(WaitUntil([&] { return hosts_[0].Last("states ").substr(0, 8) == "states 4"; }, 60s))
      << hosts_[0].All();
  EXPECT_TRUE(
      WaitUntil([&] { return hosts_[0].Last("isolation asked") == "isolation asked"; }, 60s))
      << hosts_[0].All();
  EXPECT_TRUE(WaitUntil([&] { return hosts_[0].Last("isolated") == "isolated"; }, 60s)) << hosts_[0].All();
  EXPECT_TRUE(WaitUntil([&] { return hosts_[1].Last("states ").substr(0, 8) == "states 2"; }, 60s))
      << hosts_[1].All();
  const std::string requests_file = net_->Root(0) + "/run/shutdown-requests.txt";
  auto requests = [&] {
    std::ifstream in(requests_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ASSERT_TRUE(WaitUntil([&] { return !requests().empty(); }, 60s));
  const std::string recorded = requests();
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
  EXPECT_NE(recorded.find("reboot=1"), std::string::npos) << recorded;
  EXPECT_EQ(hosts_[1].Last("isolation asked"), "");
  EXPECT_EQ(hosts_[1].Last("isolated"), "");
}

}  // namespace

namespace {

// An administrator's ManualFailover on the master swaps both roles within
// four cooldown times; SetState(2) on the new standby takes the master back
// (its partner gives way). Probes of both states never see two masters.
TEST_F(TandrelServiceHostsTest, FailoverAndSetStateMoveTheMasterAcrossComputersWithoutTwoMasters) {
  for (int host = 0; host < 2; ++host) Start(host);
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(WaitUntil([&] { return hosts_[host].Last("connected") == "connected"; }, 120s))
        << host << ":" << hosts_[host].All();
  const int master = SettledMaster(120s);
  ASSERT_GE(master, 0) << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  const int standby = 1 - master;
  const auto probed_since = std::chrono::steady_clock::now();
  // The standby's partner, the master, could take over (it holds the role).
  EXPECT_EQ(Administer(standby, "ready"), "yes") << hosts_[standby].All();

  const auto failover = std::chrono::steady_clock::now();
  EXPECT_EQ(Administer(master, "failover"), "0");
  const auto limit = 4 * std::chrono::milliseconds(kCooldownMs);
  ASSERT_TRUE(WaitUntil([&] { return hosts_[standby].When("states 2 3", failover).has_value() &&
                                     hosts_[master].When("states 3 2", failover).has_value(); },
                        kWait))
      << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  EXPECT_LE(*hosts_[standby].When("states 2 3", failover) - failover, limit) << hosts_[standby].All();
  EXPECT_LE(*hosts_[master].When("states 3 2", failover) - failover, limit) << hosts_[master].All();
  ASSERT_EQ(SettledMaster(kWait), standby);

  // The old master, standby now, asks to be master again.
  const auto taken = std::chrono::steady_clock::now();
  EXPECT_EQ(Administer(master, "setstate 2"), "0");
  ASSERT_TRUE(WaitUntil([&] { return hosts_[master].WhenPrefix("states 2 ", taken).has_value() &&
                                     hosts_[standby].WhenPrefix("states 3 ", taken).has_value(); },
                        kWait))
      << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  // The administration waits four cooldown times for the partner to give
  // way, then asks once more: the move comes within the two requests.
  EXPECT_LE(*hosts_[master].WhenPrefix("states 2 ", taken) - taken, 2 * limit) << hosts_[master].All();
  EXPECT_LE(*hosts_[standby].WhenPrefix("states 3 ", taken) - taken, 2 * limit) << hosts_[standby].All();
  ASSERT_EQ(SettledMaster(kWait), master);
  EXPECT_EQ(TwoMasters(probed_since, 50ms), "") << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
}

}  // namespace
