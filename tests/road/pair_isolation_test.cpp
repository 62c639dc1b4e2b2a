// Isolation and automatic reboot of a faulted server of the installed pair:
// with both enabled in the servers' settings (the README's optional
// isolation line), the master's application reports an error; the master
// goes to fault, its redundancy control signals the isolation and asks for
// a reboot, its agent takes its terminal-bus and redundancy-LAN adapters
// down inside its own computer; the partner becomes master and the client
// is told. The reboot request is recorded, never performed: the test
// instances do not own the machine. The test process's own network
// namespace is compared before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/road/pair_install_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace road_test {
namespace {

using zyl::test::TestNetwork;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The network state of the test process's own namespace, which is the
// machine's as far as the test can see: every link, address, route and
// rule, the packet filter's tables and forwarding, and whether a shutdown
// is scheduled or logins are refused; sorted. Links that other test
// programs make there for a moment before they move them into their own
// namespaces (named with the test networks' prefixes) are left out.
std::vector<std::string> MachineState() {
  const std::string script =
      "ip -o link show | sed 's/^[0-9]*: /link /'; "
      "ip -o addr show | sed 's/^[0-9]*: /addr /'; "
      "ip route show table all | sed 's/^/route4 /'; ip -6 route show table all | sed 's/^/route6 /'; "
      "ip rule show | sed 's/^/rule4 /'; ip -6 rule show | sed 's/^/rule6 /'; "
      "for f in /proc/net/ip_tables_names /proc/net/ip6_tables_names /proc/sys/net/ipv4/ip_forward "
      "/proc/sys/net/ipv6/conf/all/forwarding; do [ -r $f ] && echo \"file $f: $(tr '\\n' ' ' < $f)\"; done; "
      "echo \"file /run/systemd/shutdown: $(ls -A /run/systemd/shutdown 2>/dev/null | tr '\\n' ' ')\"; "
      "[ -e /run/nologin ] && echo 'file /run/nologin present'; true";
  const zyl::test::ChildProcess::Run run =
      zyl::test::ChildProcess::StartProgram("/bin/sh", {"-c", script}).Finish(nullptr, kRoadWait);
  std::vector<std::string> state;
  if (run.code != 0) return state;
  for (const std::string& line : SplitLines(run.output)) {
    bool transient = false;
    for (const char* prefix : {"link zrl", "addr zrl", "link zyl", "addr zyl"})
      transient = transient || line.rfind(prefix, 0) == 0;
    if (!transient) state.push_back(line);
  }
  std::sort(state.begin(), state.end());
  return state;
}

class PairIsolationTest : public PairInstallTest {
 protected:
  void SetUp() override {
    PairInstallTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Enabled as an administrator would, on both servers (the settings are
    // read at each fault).
    for (int h = 0; h < 2; ++h)
      for (const std::string& line : RoadHosts::ReadmeStep("redundant-pair-isolation"))
        ASSERT_EQ(hosts_.RunReadmeLine(h, line), "") << hosts_.ComputerName(h);
  }

  // The output of a shell script run inside host h ("" when it failed).
  std::string Shell(int h, const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"-c", script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    const zyl::test::ChildProcess::Run run = hosts_.Run(h, "/bin/sh", all).Finish(nullptr, kRoadWait);
    return run.code == 0 ? run.output : "";
  }
  // Whether host `from` reaches `address` within 4 s: a TCP connection to
  // the central communication's port is taken or refused (the host
  // answered), not left without an answer or without a route.
  bool Reaches(int from, const std::string& address) {
    const std::string script =
        "out=$(timeout 4 bash -c 'exec 3<>/dev/tcp/$0/8910' \"$1\" 2>&1) && exit 0; "
        "case \"$out\" in *refused*) exit 0;; *) exit 1;; esac";
    return hosts_.RunToEnd(from, "/bin/bash", {"-c", script, "reach", address}) == "";
  }
  // The administrative state of host h's adapters: "eth0 up eth1 up".
  std::string Adapters(int h) {
    std::string text = Shell(h,
                             "for l in eth0 eth1; do "
                             "if [ $(( $(cat /sys/class/net/$l/flags) & 1 )) = 1 ]; then echo $l up; "
                             "else echo $l down; fi; done");
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  // A value of host h's registry as the installed zylreg shows it.
  std::string RegistryValue(int h, const std::string& key, const std::string& value) {
    const std::vector<std::string> words =
        Words(Shell(h, "\"$1\" query \"$2\" /v \"$3\"", {RoadHosts::Installed("bin/zylreg"), key, value}));
    const auto at = std::find(words.begin(), words.end(), value);
    return at != words.end() && at + 2 < words.end() ? *(at + 2) : "";
  }
  std::string ShutdownRequests(int h) { return ReadText(hosts_.net().Root(h) + "/run/shutdown-requests.txt"); }
  std::string EventLog(int h) { return ReadText(hosts_.net().Root(h) + "/log/eventlog.txt"); }
};

// The master's application reports an error with isolation and reboot
// enabled: the master goes to fault and is isolated inside its own
// computer (its bus and LAN adapters down, neither the partner nor CLIENT
// reaches it any more), exactly one reboot request is recorded on it and
// none on the partner, the partner becomes master and the client is told;
// the test process's namespace and the machine are as they were.
TEST_F(PairIsolationTest, AFaultedMasterIsIsolatedInItsComputerAndItsRebootIsRecordedOnly) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const int standby = 1 - master;
  ASSERT_NO_FATAL_FAILURE(ConnectApplications());

  // Before: both adapters up, the master reached on the bus from the
  // partner and from CLIENT and on the LAN from the partner; no request.
  const std::string bus = TestNetwork::Address(master), lan = TestNetwork::SecondAddress(master);
  for (int h = 0; h < 2; ++h) ASSERT_EQ(Adapters(h), "eth0 up eth1 up") << hosts_.ComputerName(h);
  ASSERT_TRUE(Reaches(kClient, bus));
  ASSERT_TRUE(Reaches(standby, bus));
  ASSERT_TRUE(Reaches(standby, lan));
  for (int h = 0; h < 2; ++h) ASSERT_EQ(ShutdownRequests(h), "") << hosts_.ComputerName(h);
  const std::string terminal_bus_mac = RegistryValue(master, "HKLM\\Software\\Halvorn\\ZYL\\Discovery", "LocalMAC");
  ASSERT_FALSE(terminal_bus_mac.empty()) << "the agent chose no terminal-bus adapter";
  const std::vector<std::string> machine_before = MachineState();
  ASSERT_FALSE(machine_before.empty());
  const size_t lan_down = Raised(standby, 1012349);

  Clock::time_point failed, fault, taken;
  ASSERT_NO_FATAL_FAILURE(FailMastersApplication(master, &failed, &fault, &taken));

  // The agent takes both adapters down after the isolation delay (4 s,
  // polled every 500 ms).
  ASSERT_TRUE(WaitUntil([&] { return Adapters(master) == "eth0 down eth1 down"; }, 30s)) << Adapters(master);
  const auto isolated = Clock::now();
  EXPECT_GE(isolated - fault, 4s) << "isolated before the delay";
  EXPECT_LE(isolated - fault, 4s + 6s);
  EXPECT_EQ(Adapters(standby), "eth0 up eth1 up");
  // Remembered for the agent's next start.
  const std::string disabled = RegistryValue(master, "HKLM\\Software\\Halvorn\\ZYL", "DisabledNICs");
  EXPECT_TRUE(disabled == "eth0;eth1;" || disabled == "eth1;eth0;") << disabled;
  // Neither the partner nor CLIENT reaches it; the partner's control has
  // lost it on the LAN.
  EXPECT_FALSE(Reaches(kClient, bus));
  EXPECT_FALSE(Reaches(standby, bus));
  EXPECT_FALSE(Reaches(standby, lan));
  EXPECT_TRUE(Reaches(kClient, TestNetwork::Address(standby))) << "the partner left the bus too";
  EXPECT_TRUE(Traced(standby, "kind 32 number 1012349", lan_down, 30s));

  // The faulted control said what it did: isolated (1012356), the reboot
  // announced (1012362) once with the default delay; neither "not
  // enabled" message.
  const std::string log = ControlLog(master);
  EXPECT_EQ(Occurrences(log, "CRedundancyDriver::StateTransition - State changed to FAULT => server is isolated"), 1u);
  EXPECT_EQ(Occurrences(log, "CServiceModule::RestartComputer - Rebooting computer in 60 s"), 1u);
  EXPECT_EQ(Raised(master, 1012356), 1u);
  EXPECT_EQ(Raised(master, 1012362), 1u);
  for (unsigned number : {1012354u, 1012357u, 1012358u}) EXPECT_EQ(Raised(master, number), 0u) << number;
  EXPECT_EQ(RegistryValue(master, "HKLM\\Software\\HALVORN\\Redundancy\\Tandrel\\Settings", "CurrentRebootCount"),
            "0x1");

  // Exactly one reboot request, recorded on the faulted server only: a
  // restart with the default delay, applications forced closed, the hung
  // application as reason, the isolated server's message.
  const std::vector<std::string> requests = SplitLines(ShutdownRequests(master));
  ASSERT_EQ(requests.size(), 1u) << ShutdownRequests(master);
  EXPECT_NE(requests[0].find(" delay=60 force=1 reboot=1 reason=0x00040005 message=The redundancy control restarts "
                             "this computer after a server fault; the server was isolated from the network."),
            std::string::npos)
      << requests[0];
  EXPECT_EQ(Occurrences(EventLog(master), "Restart of computer " + hosts_.ComputerName(master) + " requested"), 1u);
  EXPECT_EQ(ShutdownRequests(standby), "");
  EXPECT_EQ(Occurrences(EventLog(standby), "Restart of computer "), 0u);

  // The old master stays in fault, never master again; the client was
  // never told two masters.
  ExpectOneMasterSince(master, failed, taken);
  EXPECT_EQ(servers_[master].Last("states ").substr(0, 8), "states 4") << servers_[master].All();

  // Outside the test computers nothing changed.
  EXPECT_EQ(MachineState(), machine_before);
  std::printf("[ figures  ] isolation: fault %.1f s after the error, partner master %.1f s, client told %.1f s, "
              "adapters down %.1f s after the fault\n",
              Seconds(fault - failed), Seconds(taken - failed),
              Seconds(*WhenTold(standby, kMaster, failed) - failed), Seconds(isolated - fault));

  // The reboot's shutdown stops the agent's service: before it ends it
  // brings both adapters back and forgets them; the computer is reached
  // again and the partner stays master.
  const std::vector<std::string> start = RoadHosts::ReadmeStep("redundant-pair-start");
  const auto agent = std::find_if(start.begin(), start.end(),
                                  [](const std::string& line) { return line.find(" run Ostrig") != std::string::npos; });
  ASSERT_NE(agent, start.end());
  const size_t index = static_cast<size_t>(agent - start.begin());
  ASSERT_LT(index, services_[master].size());
  const auto stopped = Clock::now();
  EXPECT_TRUE(RoadHosts::StopService(services_[master][index])) << "the agent did not end on SIGTERM";
  const auto ended = Clock::now();
  EXPECT_EQ(Adapters(master), "eth0 up eth1 up");
  EXPECT_EQ(RegistryValue(master, "HKLM\\Software\\Halvorn\\ZYL", "DisabledNICs"), "");
  EXPECT_TRUE(WaitUntil([&] { return Reaches(kClient, bus) && Reaches(standby, lan); }, kRoadWait));
  EXPECT_EQ(servers_[standby].Last("states ").substr(0, 8), "states 2") << servers_[standby].All();
  EXPECT_EQ(SplitLines(ShutdownRequests(master)).size(), 1u) << ShutdownRequests(master);
  EXPECT_EQ(MachineState(), machine_before);
  std::printf("[ figures  ] the agent stopped: adapters up when it ended, %.1f s after the stop\n",
              Seconds(ended - stopped));
}

}  // namespace
}  // namespace road_test
