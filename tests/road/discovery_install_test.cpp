// Discovery between three computers, from the installed tree: each test host
// (HOSTA, HOSTB, HOSTC) is an instance set up as the README's "Two
// computers" says, with the shipped discovery settings imported, the same
// pass phrase, the monitor Vigrem and the agent Ostrig entered as services
// and run as such with the installed zylsvc, and the discovery object types
// registered through their DllInstall (zylregsvr -i). A program on each
// computer (discovery_probe) uses only the installed discovery and ping
// libraries' exports. The agents keep the shipped timer period, except in
// the life-beat ring's test.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/road/road_hosts.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace road_test {
namespace {

using Clock = std::chrono::steady_clock;
using zyl::test::ChildProcess;
using zyl::test::TestNetwork;

constexpr int kHosts = 3;
// What every agent lists once the three have met.
constexpr const char* kAllThree = "computers HOSTA;HOSTB;HOSTC";
// Bound for the three computers to meet after the last agent's start (the
// shipped timer period: identification ticks, reply delays of up to four
// seconds, and a sanitizer build on a shared machine).
constexpr auto kMeetBound = 30s;

class DiscoveryInstallTest : public ::testing::Test {
 protected:
  // With `stranger`, a fourth computer HOSTD is set up the same way but
  // with another pass phrase.
  explicit DiscoveryInstallTest(bool stranger = false)
      : hosts_(stranger ? std::vector<std::string>{"HOSTA", "HOSTB", "HOSTC", "HOSTD"}
                        : std::vector<std::string>{"HOSTA", "HOSTB", "HOSTC"}),
        monitors_(hosts_.size()),
        agents_(hosts_.size()),
        probes_(hosts_.size()),
        stranger_(stranger) {
    if (stranger) hosts_.SetPassPhrase(kHosts, "another plant's pass phrase");
  }

  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    ASSERT_EQ(hosts_.Start(SecurityMode::kPreSharedKey, false), "");
    for (int h = 0; h < hosts_.size(); ++h)
      ASSERT_EQ(SetUpDiscovery(h), "") << hosts_.ComputerName(h);
    // One computer after the other: its monitor, its agent, then its
    // program, whose subscription then stands before the next computer
    // starts.
    // With the stranger, A's diagnosis viewer: the agent's statistics are
    // read through it (the viewer is there before the programs that trace).
    if (stranger_) {
      viewer_ = hosts_.Run(0, "bin/Osprel");
      ASSERT_TRUE(viewer_.WaitForLine("READY", kRoadWait)) << "the diagnosis viewer did not start";
    }
    for (int h = 0; h < hosts_.size(); ++h) {
      ASSERT_EQ(StartService(h, "ZylMonitor", &monitors_[h]), "") << hosts_.ComputerName(h);
      ASSERT_EQ(StartService(h, "Ostrig", &agents_[h]), "") << hosts_.ComputerName(h);
      ASSERT_EQ(StartProbe(h), "") << hosts_.ComputerName(h);
    }
    last_start_ = Clock::now();
  }

  std::string StartProbe(int h) { return hosts_.StartProbe(h, DISCOVERY_PROBE, &probes_[h]); }

  void TearDown() override {
    for (ChildProcess& probe : probes_) {
      if (!probe.valid()) continue;
      probe.CloseInput();
      if (!probe.Wait(kRoadWait)) probe.Kill();
    }
    if (viewer_.valid()) {
      viewer_.CloseInput();
      if (!viewer_.Wait(kRoadWait)) viewer_.Kill();
    }
    std::vector<ChildProcess*> services;
    for (ChildProcess& agent : agents_) services.push_back(&agent);
    for (ChildProcess& monitor : monitors_) services.push_back(&monitor);
    for (ChildProcess* service : services)
      EXPECT_TRUE(RoadHosts::StopService(*service)) << "a service did not stop on SIGTERM";
  }

  std::string SetUpDiscovery(int h) { return hosts_.SetUpDiscovery(h, settings_); }

  std::string StartService(int h, const std::string& name, ChildProcess* process) {
    return hosts_.RunService(h, name, process);
  }

  std::string Ask(int h, const std::string& command) { return RoadHosts::Ask(probes_[h], command); }

  // Asks `command` on host h until the answer is `expected` or `bound`
  // passed; the last answer.
  std::string AskUntil(int h, const std::string& command, const std::string& expected,
                       std::chrono::milliseconds bound) {
    std::string answer;
    zyl::test::WaitUntil([&] { return (answer = Ask(h, command)) == expected; }, bound);
    return answer;
  }

  // Waits up to `bound` for `event` in host h's events text after its
  // first `seen` characters; *events is that part of the text.
  bool WaitForEvent(int h, size_t seen, const std::string& event, std::chrono::milliseconds bound,
                    std::string* events) {
    return zyl::test::WaitUntil(
        [&] {
          const std::string all = Ask(h, "events");
          *events = all.size() > seen ? all.substr(seen) : "";
          return events->find(event) != std::string::npos;
        },
        bound);
  }

  // What is left of the meeting bound since the last agent's start.
  std::chrono::milliseconds Left() const { return Until(last_start_ + kMeetBound); }

  // The time from now to `end` (at least 1 ms).
  static std::chrono::milliseconds Until(Clock::time_point end) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()),
                    std::chrono::milliseconds(1));
  }

  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  RoadHosts hosts_;
  std::vector<ChildProcess> monitors_;
  std::vector<ChildProcess> agents_;
  std::vector<ChildProcess> probes_;
  const bool stranger_;
  // Further set-up commands of every host, run after the shipped ones.
  std::vector<std::vector<std::string>> settings_;
  ChildProcess viewer_;
  Clock::time_point last_start_;
};

class DiscoveryInstallStrangerTest : public DiscoveryInstallTest {
 protected:
  DiscoveryInstallStrangerTest() : DiscoveryInstallTest(true) {
    // The agents trace their telegram reception (to A's diagnosis viewer).
    settings_ = {{"bin/zylreg", "add", "HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\Ostrig",
                  "/v", "DefaultLevel", "/t", "REG_DWORD", "/d", "0x2000", "/f"},
                 {"bin/zylreg", "add", "HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\Ostrig",
                  "/v", "DefaultType", "/t", "REG_DWORD", "/d", "7", "/f"}};
  }

  // A's agent's reception statistics ("Tele Rx: ..."), asked through the
  // diagnosis viewer until `done` holds for them or `bound` passed; the
  // viewer's other lines (traces) are kept in `traces_`.
  std::string RxStatistics(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds bound) {
    std::string statistics;
    zyl::test::WaitUntil(
        [&] {
          if (!viewer_.WriteLine("info " + std::to_string(agents_[0].pid()) + " Ostrig")) return false;
          for (auto line = viewer_.ReadLine(2s); line; line = viewer_.ReadLine(2s)) {
            const size_t rx = line->find("Tele Rx:");
            if (rx == std::string::npos || line->find("ParseError:") == std::string::npos) {
              traces_ += *line + "\n";
              continue;
            }
            statistics = line->substr(rx, line->find("\\r", rx) - rx);
            return done(statistics);
          }
          return false;
        },
        bound);
    return statistics;
  }

  // Whether the viewer showed a line holding `text` (before or within
  // `bound`).
  bool AwaitTrace(const std::string& text, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (traces_.find(text) == std::string::npos && Clock::now() < end) {
      auto line = viewer_.ReadLine(Until(end));
      if (!line) break;
      traces_ += *line + "\n";
    }
    return traces_.find(text) != std::string::npos;
  }

  // The number after "<name>:" in a statistics text (-1 without one).
  static long Count(const std::string& statistics, const std::string& name) {
    const size_t at = statistics.find(name + ":");
    return at == std::string::npos ? -1 : std::atol(statistics.c_str() + at + name.size() + 1);
  }

  std::string traces_;
};

// The three computers of one pass phrase meet; the fourth, with another,
// stays unknown to them and knows only itself.
TEST_F(DiscoveryInstallStrangerTest, ThreeInstalledComputersMeetAndServeEachOtherByName) {
  for (int h = 0; h < kHosts; ++h)
    EXPECT_EQ(AskUntil(h, "computers", kAllThree, Left()), kAllThree) << hosts_.ComputerName(h);
  const double met = Seconds(Clock::now() - last_start_);
  std::printf("[ figures  ] three computers met %.1f s after the last agent's start\n", met);
  EXPECT_EQ(Ask(kHosts, "computers"), "computers HOSTD");

  // The stranger's telegrams reached A and were counted as parse errors
  // only: A's agent's statistics, asked through the diagnosis viewer.
  std::string statistics =
      RxStatistics([](const std::string& rx) { return Count(rx, "ParseError") > 0; }, 20s);
  std::printf("[ figures  ] A's agent: %s\n", statistics.c_str());
  EXPECT_GT(Count(statistics, "ParseError"), 0) << statistics;

  // An agent of the older generation on D announces a computer HOSTV with
  // unsecured (V1) telegrams: A ignores them, counts them and traces that.
  const long ignored = Count(statistics, "ignored");
  ASSERT_GE(ignored, 0) << statistics;
  ChildProcess::Run v1 = hosts_.Run(kHosts, V1_TELEGRAM_SENDER,
                                    {TestNetwork::Address(kHosts), "HOSTV", "234.5.6.7", "8910", "3"})
                             .Finish(nullptr, kRoadWait);
  ASSERT_EQ(v1.code, 0) << v1.output;
  statistics = RxStatistics([&](const std::string& rx) { return Count(rx, "ignored") >= ignored + 3; }, 10s);
  EXPECT_GE(Count(statistics, "ignored"), ignored + 3) << statistics;
  std::printf("[ figures  ] A's agent after D's three V1 telegrams: %s\n", statistics.c_str());
  const std::string trace =
      "V1 telegram from IP:" + TestNetwork::Address(kHosts) + " ignored (security level 1, compatibility mode 0)";
  EXPECT_TRUE(AwaitTrace(trace, 10s)) << trace;

  // An object published on B through the installed library's object type,
  // sent to the network at once (S_OK, not S_FALSE: B communicates).
  ASSERT_EQ(Ask(1, "publish TestType PumpB"), "published 00000000");
  EXPECT_EQ(AskUntil(0, "object HOSTB:TestType:PumpB", "object yes", 20s), "object yes");

  // A's subscriber saw B and C start and B's object appear.
  std::string events;
  zyl::test::WaitUntil(
      [&] { return (events = Ask(0, "events")).find(" 1:PumpB") != std::string::npos; }, 20s);
  EXPECT_NE(events.find(" 4:HOSTB"), std::string::npos) << events;
  EXPECT_NE(events.find(" 4:HOSTC"), std::string::npos) << events;
  EXPECT_NE(events.find(" 1:PumpB"), std::string::npos) << events;
  EXPECT_EQ(events.find("HOSTD"), std::string::npos) << events;
  EXPECT_EQ(events.find("HOSTV"), std::string::npos) << events;
  EXPECT_EQ(Ask(0, "computers"), kAllThree);

  // The ping library's secure resolution answers from A's agent's table
  // (no host file names B).
  EXPECT_EQ(Ask(0, "resolve HOSTB"), "resolved 00000000 " + TestNetwork::Address(1));
  EXPECT_EQ(Ask(0, "resolve hostc"), "resolved 00000000 " + TestNetwork::Address(2));
  EXPECT_NE(Ask(0, "resolve HOSTD").rfind("resolved 00000000", 0), 0u);

  // A Built-In command from A runs on B's agent; its answer (B's object
  // list) comes back. B answers at the address A announced, so the command
  // goes once B lists A (shown above).
  EXPECT_EQ(Ask(0, "command HOSTB HOSTB:TestType:PumpB"), "command 00000000 00000000 answer");

  // The status of an application that B's monitor supervises, asked from A
  // through both agents and B's type server of the monitor ("ZylMonitor").
  ASSERT_EQ(Ask(1, "supervise ROADAPP 1"), "supervised 00000000");
  EXPECT_EQ(Ask(0, "status HOSTB ROADAPP"), "status 00000000 1");
}

// B's agent stopped as a service: A and C are told within 2 s (event 5). B's
// agent killed without a word and run again: the three meet again.
TEST_F(DiscoveryInstallTest, AStoppedAgentIsReportedAndAKilledOneRejoins) {
  for (int h = 0; h < kHosts; ++h)
    ASSERT_EQ(AskUntil(h, "computers", kAllThree, Left()), kAllThree) << hosts_.ComputerName(h);
  probes_[1].CloseInput();
  ASSERT_TRUE(probes_[1].Wait(kRoadWait).has_value());

  // Only the events that come after the stop count.
  const size_t seen[] = {Ask(0, "events").size(), 0, Ask(2, "events").size()};
  const auto stopped = Clock::now();
  agents_[1].Kill(SIGTERM);
  for (int h : {0, 2}) {
    std::string events;
    EXPECT_TRUE(WaitForEvent(h, seen[h], " 5:HOSTB", 2s, &events)) << hosts_.ComputerName(h) << ": " << events;
  }
  std::printf("[ figures  ] event 5 of B on A and C %.2f s after B's agent was stopped\n",
              Seconds(Clock::now() - stopped));
  EXPECT_EQ(agents_[1].Wait(kRoadWait).value_or(-1), 0);

  ASSERT_EQ(StartService(1, "Ostrig", &agents_[1]), "");
  for (int h : {0, 2})
    ASSERT_EQ(AskUntil(h, "computers", kAllThree, kMeetBound), kAllThree) << hosts_.ComputerName(h);

  agents_[1].Kill(SIGKILL);
  ASSERT_TRUE(agents_[1].Wait(kRoadWait).has_value());
  const auto restarted = Clock::now();
  ASSERT_EQ(StartService(1, "Ostrig", &agents_[1]), "");
  ASSERT_EQ(StartProbe(1), "");
  for (int h = 0; h < kHosts; ++h)
    EXPECT_EQ(AskUntil(h, "computers", kAllThree, kMeetBound), kAllThree) << hosts_.ComputerName(h);
  std::printf("[ figures  ] B listed by all again %.1f s after its killed agent's restart\n",
              Seconds(Clock::now() - restarted));
  // The restarted agent's table serves B's own lookups again.
  EXPECT_EQ(Ask(1, "resolve HOSTA"), "resolved 00000000 " + TestNetwork::Address(0));
}

// The agents with a short timer period (100 ms: the life-beat ring starts
// at the 60th tick, 6 s after an agent's start) and short echo waits; the
// central communication of each computer started after its monitor and
// agent, as run-main does; the road's client application on A and its
// server application on B.
class DiscoveryInstallRoadTest : public DiscoveryInstallTest {
 protected:
  DiscoveryInstallRoadTest() {
    settings_ = {
        {"bin/zylreg", "add", "HKLM\\Software\\Halvorn\\ZYL\\Discovery", "/v", "TimerResolution", "/t",
         "REG_DWORD", "/d", "100", "/f"},
        {"bin/zylreg", "add", "HKLM\\SOFTWARE\\HALVORN\\OSTLIN\\RPC\\CONFIG", "/v", "CS_ICMP_TIMEOUT",
         "/t", "REG_DWORD", "/d", "300", "/f"},
    };
  }

  void SetUp() override {
    DiscoveryInstallTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (int h = 0; h < kHosts; ++h) {
      ASSERT_EQ(hosts_.StartHarbek(h), "") << hosts_.ComputerName(h);
      ASSERT_EQ(hosts_.StartCorvale(h), "") << hosts_.ComputerName(h);
    }
    ASSERT_EQ(hosts_.StartServerApp(), "");
    ASSERT_EQ(hosts_.StartClientApp(), "");
  }
};

// A's client application reaches B's server application by B's computer
// name (no host file names it: the name is resolved from A's agent's
// table), secured with the pass phrase; B's central communication server
// lists A's client computer while it is connected (active-host count 0: only
// the redundancy layer marks a server computer as a client's active host).
// Then B's link is cut: its watchers A and C report it lost (event 6) within
// 10 s, and its return (event 7) after the restore.
TEST_F(DiscoveryInstallRoadTest, TheRoadRunsByComputerNameAndACutLinkIsReportedAndItsRestoreToo) {
  for (int h = 0; h < kHosts; ++h)
    ASSERT_EQ(AskUntil(h, "computers", kAllThree, Left()), kAllThree) << hosts_.ComputerName(h);
  EXPECT_EQ(Ask(1, "clients HOSTA"), "clients -1");
  const std::string connect = std::string("connect 1 HOSTB ") + kService + " 8910 0 0 20000";
  const std::string connected = RoadHosts::Ask(hosts_.client, connect);
  EXPECT_EQ(connected.rfind("connect 1 00000000", 0), 0u) << connected;
  EXPECT_EQ(RoadHosts::Ask(hosts_.server, "wait connects 1 10000"), "connects 1");
  EXPECT_EQ(RoadHosts::Ask(hosts_.client, "sync 3 1000"), "sync 3 00000000");
  EXPECT_EQ(AskUntil(1, "clients HOSTA", "clients 0", 20s), "clients 0");
  EXPECT_EQ(RoadHosts::Ask(hosts_.client, "disconnect"), "disconnected 00000000");
  EXPECT_EQ(AskUntil(1, "clients HOSTA", "clients -1", 20s), "clients -1");

  const size_t seen[] = {Ask(0, "events").size(), 0, Ask(2, "events").size()};
  const auto cut = Clock::now();
  ASSERT_TRUE(hosts_.net().CutLink(1));
  for (int h : {0, 2}) {
    std::string events;
    EXPECT_TRUE(WaitForEvent(h, seen[h], " 6:HOSTB", Until(cut + 10s), &events))
        << hosts_.ComputerName(h) << ": " << events;
  }
  std::printf("[ figures  ] event 6 of B on A and C %.2f s after the cut\n", Seconds(Clock::now() - cut));
  const size_t before[] = {Ask(0, "events").size(), 0, Ask(2, "events").size()};
  const auto restored = Clock::now();
  ASSERT_TRUE(hosts_.net().RestoreLink(1));
  for (int h : {0, 2}) {
    std::string events;
    EXPECT_TRUE(WaitForEvent(h, before[h], " 7:HOSTB", 20s, &events)) << hosts_.ComputerName(h) << ": " << events;
  }
  std::printf("[ figures  ] event 7 of B on A and C %.2f s after the restore\n",
              Seconds(Clock::now() - restored));
  // B is one of the three again.
  for (int h = 0; h < kHosts; ++h)
    EXPECT_EQ(AskUntil(h, "computers", kAllThree, kMeetBound), kAllThree) << hosts_.ComputerName(h);
}

}  // namespace
}  // namespace road_test
