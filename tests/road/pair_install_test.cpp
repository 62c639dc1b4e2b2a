// A redundant server pair across three computers, from the installed tree:
// each test host is an instance set up as the README's "Two computers"
// says (steps 1 to 3 and the redundant pair of step 6) with the shipped
// settings and one pass phrase: the monitor and the agent run as services,
// the sample project of the install (the pair SERVERA and SERVERB, server
// types and prefixes) is the default distribution configuration. On
// SERVERA and SERVERB a test application (pair_probe server) holds the
// installed Tandrel, a service of the instance started by its reference,
// and reports both servers' states every 50 ms; the two servers have a
// redundancy LAN of their own (a second network, README step 6's optional
// line), on the UDP port that their agents receive on; on CLIENT a test client
// (pair_probe client) follows the pair through the installed Mossgrave,
// started on demand, and asks the distribution configuration.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/serial/tests/pty_line.h"
#include "redundancy/control/tests/pair_states.h"
#include "tests/road/road_hosts.h"
#include "tests/support/test_hosts.h"
#include "tests/support/timed_child.h"
#include "tests/support/wait.h"

namespace road_test {
namespace {

using Clock = std::chrono::steady_clock;
using zyl::test::ChildProcess;
using zyl::test::TimedChild;
using zyl::test::WaitUntil;

constexpr int kClient = 2;
// The states of the redundancy control and of the state server's reports.
constexpr int kMaster = 2, kStandby = 3, kDisconnected = 5;
// Start-up countdown, negotiation and the discovery's first meeting, in a
// sanitizer build on a shared machine.
constexpr auto kSettle = 120s;
constexpr auto kAnswer = 60s;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class PairInstallTest : public ::testing::Test {
 protected:
  PairInstallTest() : hosts_({"SERVERA", "SERVERB", "CLIENT"}), services_(hosts_.size()) {}

  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    if (with_cable_) {
      cable_ = std::make_unique<zyl::test::PtyCable>();
      ASSERT_TRUE(cable_->ok() && cable_->Hold());
    }
    ASSERT_EQ(hosts_.Start(SecurityMode::kPreSharedKey), "");
    // The servers' redundancy LAN: a network of its own ("eth1").
    ASSERT_TRUE(hosts_.net().AddSecondLinks(lan_hosts_)) << hosts_.net().error();
    for (int h = 0; h < hosts_.size(); ++h) {
      // The redundancy control's and the distribution service's text logs,
      // shown when a test fails.
      for (const char* key : {"HKLM\\SOFTWARE\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\Tandrel",
                              "HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\Vessany"})
        for (const auto& [name, value] : {std::pair{"TraceToFile", "1"}, {"DefaultType", "7"},
                                          {"DefaultLevel", "0xffffffff"}})
          ASSERT_EQ(hosts_.RunToEnd(h, "bin/zylreg", {"add", key, "/v", name, "/t", "REG_DWORD", "/d", value, "/f"}),
                    "");
      for (const std::string& line : RoadHosts::ReadmeStep("traces"))
        ASSERT_EQ(hosts_.RunReadmeLine(h, line), "") << hosts_.ComputerName(h);
      for (const std::string& line : RoadHosts::ReadmeStep("redundant-pair"))
        ASSERT_EQ(hosts_.RunReadmeLine(h, line), "") << hosts_.ComputerName(h);
      if (h < 2)
        for (const std::string& line : RoadHosts::ReadmeStep("redundant-pair-lan"))
          ASSERT_EQ(hosts_.RunReadmeLine(h, line, {"LAN_ADAPTER=eth1"}), "") << hosts_.ComputerName(h);
      if (h < 2 && with_cable_)
        for (const std::string& line : RoadHosts::ReadmeStep("redundant-pair-cable"))
          ASSERT_EQ(hosts_.RunReadmeLine(h, line, {"CABLE_DEVICE=" + cable_->End(h).slave()}), "")
              << hosts_.ComputerName(h);
      for (const std::string& line : RoadHosts::ReadmeStep("redundant-pair-start")) {
        services_[h].emplace_back();
        ASSERT_EQ(hosts_.RunReadmeLine(h, line, {}, nullptr, &services_[h].back()), "")
            << hosts_.ComputerName(h);
      }
    }
    // The three computers know each other (their agents resolve the names
    // the pair's programs use).
    ChildProcess probe = hosts_.Run(0, DISCOVERY_PROBE, {RoadHosts::Installed("lib")});
    ASSERT_EQ(probe.ReadLine(kRoadWait).value_or("<silent>"), "ready 00000000");
    std::string computers;
    WaitUntil([&] { return (computers = RoadHosts::Ask(probe, "computers")) == "computers CLIENT;SERVERA;SERVERB"; },
              kSettle);
    EXPECT_EQ(RoadHosts::Ask(probe, "resolve SERVERB"), "resolved 00000000 " + zyl::test::TestNetwork::Address(1));
    probe.CloseInput();
    probe.Wait(kRoadWait);
    ASSERT_EQ(computers, "computers CLIENT;SERVERA;SERVERB");
    for (int h = 0; h < 2; ++h) StartServer(h);
    for (int h = 0; h < 2; ++h)
      ASSERT_TRUE(WaitUntil([&] { return servers_[h].Last("connected") == "connected"; }, kSettle))
          << hosts_.ComputerName(h) << ":" << servers_[h].All();
    client_.Follow(hosts_.Run(kClient, PAIR_PROBE, {"client"}));
    ASSERT_TRUE(WaitUntil([&] { return !client_.Last("ready ").empty(); }, kAnswer)) << client_.All();
    ASSERT_EQ(client_.Last("ready "), "ready 00000000");
  }

  void TearDown() override {
    if (HasFailure()) ShowLogs();
    if (client_.child.valid()) {
      EXPECT_EQ(client_.End(kAnswer), 0) << client_.All();
    }
    for (TimedChild& server : servers_) {
      if (server.child.valid()) {
        EXPECT_EQ(server.End(kAnswer), 0) << server.All();
      }
    }
    for (int h = 0; h < hosts_.size(); ++h) {
      // The distribution service that the configuration's first client
      // started, then the agent and the monitor.
      hosts_.RunToEnd(h, "bin/zylsvc", {"stop", "ZYL Distribution Service", "--wait", "30"});
      for (auto it = services_[h].rbegin(); it != services_[h].rend(); ++it) {
        if (!it->valid() || ::kill(it->pid(), 0) != 0) continue;
        it->Kill(SIGTERM);
        if (!it->Wait(kRoadWait)) it->Kill();
      }
    }
  }

  // The text logs and event logs of every computer (UTF-16 logs shown as
  // their ASCII characters).
  void ShowLogs() {
    for (int h = 0; h < hosts_.size(); ++h) {
      std::error_code error;
      std::vector<std::filesystem::path> files{hosts_.net().Root(h) + "/log/eventlog.txt"};
      for (const auto& file : std::filesystem::directory_iterator(hosts_.net().Root(h) + "/Diagnosis", error))
        files.push_back(file.path());
      for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string text, all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (char c : all)
          if (c != 0 && c != '\r') text += c;
        if (text.size() > 60000) text = "..." + text.substr(text.size() - 60000);
        std::printf("==== %s %s\n%s\n", hosts_.ComputerName(h).c_str(), file.string().c_str(), text.c_str());
      }
    }
  }

  // The redundancy control's text log of host h, its UTF-16 shown as
  // ASCII.
  std::string ControlLog(int h) {
    std::string text;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(hosts_.net().Root(h) + "/Diagnosis", error)) {
      if (file.path().filename().string().rfind("RC_", 0) != 0) continue;
      std::ifstream in(file.path(), std::ios::binary);
      for (std::istreambuf_iterator<char> it(in), end; it != end; ++it)
        if (*it != 0 && *it != '\r') text += *it;
    }
    return text;
  }

  // Whether the control of host h has found its partner over the
  // redundancy LAN (within kAnswer).
  bool PartnerOverLan(int h) {
    return WaitUntil([&] { return ControlLog(h).find("is now available") != std::string::npos; }, kAnswer);
  }
  // How often the control of host h has traced `text`.
  size_t Count(int h, const std::string& text) {
    const std::string log = ControlLog(h);
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // How often the control of host h has raised alarm `number`.
  size_t Raised(int h, unsigned number) { return Count(h, "kind 32 number " + std::to_string(number)); }
  // Whether the control of host h traced `text` more than `count` times
  // within `within` (its log read every 250 ms: it holds every trace).
  bool Traced(int h, const std::string& text, size_t count, std::chrono::milliseconds within) {
    return WaitUntil(
        [&] {
          if (Count(h, text) > count) return true;
          std::this_thread::sleep_for(250ms);
          return false;
        },
        within);
  }

  void StartServer(int h) { servers_[h].Follow(hosts_.Run(h, PAIR_PROBE, {"server"})); }

  // SIGKILL of the Tandrel of master `h`: the client is told "disconnected"
  // within 2 s; the partner is master within 25 s (*taken).
  void KillTandrel(int h, Clock::time_point* killed, Clock::time_point* taken) {
    const int partner = 1 - h;
    const pid_t pid = static_cast<pid_t>(std::stol("0" + servers_[h].Last("pid ").substr(4)));
    ASSERT_GT(pid, 0) << servers_[h].All();
    *killed = Clock::now();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return WhenTold(h, kDisconnected, *killed).has_value(); }, kAnswer))
        << client_.All();
    EXPECT_LE(*WhenTold(h, kDisconnected, *killed) - *killed, 2s) << client_.All();
    ASSERT_TRUE(WaitUntil([&] { return servers_[partner].WhenPrefix("states 2", *killed).has_value(); }, 60s))
        << servers_[partner].All();
    *taken = *servers_[partner].WhenPrefix("states 2", *killed);
    EXPECT_LE(*taken - *killed, 25s) << servers_[partner].All();
  }

  int SettledMaster(std::chrono::milliseconds within) {
    return zyl::redundancy::test::SettledMaster(servers_, within);
  }

  std::string Ask(const std::string& command) { return client_.Ask(command, kAnswer); }

  // The line the client says when request `id` is told SERVERA in `s1`,
  // SERVERB in `s2`.
  static std::string Told(long id, int s1, int s2) {
    return "notify " + std::to_string(id) + " SERVERA " + std::to_string(s1) + " SERVERB " + std::to_string(s2);
  }
  static std::pair<int, int> Pair(int master) {
    return master == 0 ? std::make_pair(kMaster, kStandby) : std::make_pair(kStandby, kMaster);
  }
  // When the client was first told since `since` that host `host` is in
  // `state`.
  std::optional<Clock::time_point> WhenTold(int host, int state, Clock::time_point since) {
    for (const auto& [at, line] : client_.Lines("notify ", since)) {
      const std::vector<std::string> w = Words(line);
      if (w.size() == 6 && w[host == 0 ? 3 : 5] == std::to_string(state)) return at;
    }
    return std::nullopt;
  }
  // Everything started and settled, the client subscribed and told the
  // pair as the services see it: the request's identifier (0 on failure).
  long Subscribed(int* master) {
    *master = SettledMaster(kSettle);
    if (*master < 0) {
      ADD_FAILURE() << "SERVERA:" << servers_[0].All() << "\nSERVERB:" << servers_[1].All();
      return 0;
    }
    // Settled includes the redundancy LAN: each control has found its
    // partner over it (the LAN shares the agents' port).
    for (int h = 0; h < 2; ++h) {
      if (!PartnerOverLan(h)) {
        ADD_FAILURE() << hosts_.ComputerName(h) << ": the partner never came over the redundancy LAN";
        return 0;
      }
    }
    const std::vector<std::string> answer = Words(Ask("subscribe SERVERA SERVERB"));
    if (answer.size() != 2 || answer[0] != "00000000") {
      ADD_FAILURE() << client_.All();
      return 0;
    }
    const long id = std::stol(answer[1]);
    const auto [s1, s2] = Pair(*master);
    const std::string told = Told(id, s1, s2);
    if (!WaitUntil([&] { return client_.Last("notify ") == told; }, kAnswer)) {
      ADD_FAILURE() << client_.All();
      return 0;
    }
    return id;
  }

  // The servers joined by a serial cable (two pseudo-terminal pairs and a
  // relay), each end its computer's COM1 (README step 6's optional line).
  bool with_cable_ = false;
  std::unique_ptr<zyl::test::PtyCable> cable_;
  // The computers on the redundancy LAN's network.
  std::vector<int> lan_hosts_{0, 1};
  // Whether both controls have taken the client's state server among
  // their multi-clients and, that change of their values settled, sent
  // the new value to the partner (within kAnswer). A server holds back a
  // state change of its partner while its own value is not stable (a full
  // sample of pacer rounds), so a failover that begins sooner waits for it.
  bool ValuesSettled() {
    for (int h = 0; h < 2; ++h) {
      const bool settled = WaitUntil(
          [&] {
            const std::string log = ControlLog(h);
            const size_t joined = log.rfind("MC[0->1]");
            if (joined != std::string::npos &&
                log.find("WM_RETARDER, RQ_TYPE_VALUE =>WM_UPDATE_PARTNER", joined) != std::string::npos)
              return true;
            std::this_thread::sleep_for(250ms);
            return false;
          },
          kAnswer);
      if (!settled) return false;
    }
    return true;
  }

  RoadHosts hosts_;
  std::vector<std::vector<ChildProcess>> services_;
  TimedChild servers_[2];
  TimedChild client_;
};

// After the start-up countdown and the negotiation exactly one server is
// master; the state server's snapshot and subscription report the same
// pair; on CLIENT the sample project's prefixes of both server types give
// the pair's server on SERVERA with SERVERB as its partner; the mux client,
// which follows the product runtime's application, says fault.
TEST_F(PairInstallTest, ThePairFormsOneMasterTheClientAgreesAndThePrefixesNameThePair) {
  const auto started = Clock::now();
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  std::printf("[ figures  ] one master (%s) %.1f s after both applications held their servers\n",
              hosts_.ComputerName(master).c_str(), Seconds(Clock::now() - started));
  const auto [s1, s2] = Pair(master);
  EXPECT_EQ(Ask("snapshot SERVERA SERVERB"), "00000000 " + std::to_string(s1) + " " + std::to_string(s2));
  // The multiplexers' mux client follows the product runtime's application
  // on the pair, which no server runs here (the test application holds the
  // servers under its own name): it chooses neither and says fault (3).
  const std::vector<std::string> mux = Words(Ask("thistow SERVERA SERVERB"));
  ASSERT_EQ(mux.size(), 3u) << client_.All();
  EXPECT_EQ(mux[0] + " " + mux[1], "00000000 3") << client_.All();
  const struct {
    const char* prefix;
    const char* type;
    const char* answer;
  } cases[] = {
      {"PUMP.P1", "ALARM", "00000000 PAIRSRV SERVERA SERVERB"},
      {"PAIRSRV::Tag7", "ALARM", "00000000 PAIRSRV SERVERA SERVERB"},
      {"VALVE_3", "TAG", "00000000 PAIRSRV SERVERA SERVERB"},
      {"anything", "TAG", "00000000 PAIRSRV SERVERA SERVERB"},  // the type's default server
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ask(std::string("lookup ") + c.prefix + " " + c.type), c.answer) << c.prefix;
  EXPECT_EQ(Ask("lookup PUMP NOTYPE").substr(0, 8), "80070057");
  EXPECT_EQ(Ask("release " + std::to_string(id)), "00000000");

  // With the redundancy LAN on their port (its partners met, see
  // Subscribed), the agents still know and resolve all three computers.
  ChildProcess probe = hosts_.Run(kClient, DISCOVERY_PROBE, {RoadHosts::Installed("lib")});
  ASSERT_EQ(probe.ReadLine(kRoadWait).value_or("<silent>"), "ready 00000000");
  EXPECT_EQ(RoadHosts::Ask(probe, "computers"), "computers CLIENT;SERVERA;SERVERB");
  EXPECT_EQ(RoadHosts::Ask(probe, "resolve SERVERA"),
            "resolved 00000000 " + zyl::test::TestNetwork::Address(0));
  probe.CloseInput();
  probe.Wait(kRoadWait);
}

// The master's Tandrel killed: the client is told at once that its host is
// disconnected, the partner becomes master when its links to it are gone;
// the killed host's service, started again by a new reference, joins as
// standby.
TEST_F(PairInstallTest, AKilledMasterIsDisconnectedThePartnerTakesOverTheRestartedHostJoinsAsStandby) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const int standby = 1 - master;
  Clock::time_point killed, taken;
  ASSERT_NO_FATAL_FAILURE(KillTandrel(master, &killed, &taken));
  ASSERT_TRUE(WaitUntil([&] { return WhenTold(standby, kMaster, killed).has_value(); }, kAnswer))
      << client_.All();
  EXPECT_LE(*WhenTold(standby, kMaster, killed) - taken, 3s) << client_.All();
  std::printf("[ figures  ] killed master: disconnected told %.2f s, partner master %.1f s, client told %.1f s\n",
              Seconds(*WhenTold(master, kDisconnected, killed) - killed), Seconds(taken - killed),
              Seconds(*WhenTold(standby, kMaster, killed) - killed));

  // The application of the killed host lost its server: it goes, a new one
  // starts the service again, which joins as standby.
  servers_[master].child.Kill();
  servers_[master].End(kAnswer);
  servers_[master].lines.clear();
  const auto restarted = Clock::now();
  StartServer(master);
  ASSERT_TRUE(WaitUntil([&] { return servers_[master].Last("connected") == "connected"; }, kSettle))
      << servers_[master].All();
  EXPECT_EQ(SettledMaster(kSettle), standby)
      << "old master:" << servers_[master].All() << "\nnew master:" << servers_[standby].All();
  EXPECT_FALSE(servers_[standby].WhenPrefix("states 3", restarted).has_value()) << servers_[standby].All();
  const auto [t1, t2] = Pair(standby);
  const std::string told = Told(id, t1, t2);
  EXPECT_TRUE(WaitUntil([&] { return client_.Last("notify ") == told; }, kAnswer)) << client_.All();
}

// The master's application fails its health check: the master goes to
// fault at its next check and raises alarm 1012240, the partner becomes
// master, the client is told within 3 s of it; never two masters.
TEST_F(PairInstallTest, AnApplicationErrorOnTheMasterFailsOverToThePartner) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const int standby = 1 - master;
  ASSERT_TRUE(ValuesSettled());
  for (int h = 0; h < 2; ++h) ASSERT_EQ(servers_[h].Ask("app connect", kAnswer), "00000000");
  const auto failed = Clock::now();
  ASSERT_EQ(servers_[master].Ask("app fail", kAnswer), "00000000");
  // The default health check interval is 5 s.
  ASSERT_TRUE(WaitUntil([&] { return servers_[master].WhenPrefix("states 4", failed).has_value(); }, 30s))
      << servers_[master].All();
  const auto fault = *servers_[master].WhenPrefix("states 4", failed);
  EXPECT_LE(fault - failed, 5s + 2s) << servers_[master].All();
  ASSERT_TRUE(WaitUntil([&] { return servers_[standby].WhenPrefix("states 2", failed).has_value(); }, 30s))
      << servers_[standby].All();
  const auto taken = *servers_[standby].WhenPrefix("states 2", failed);
  EXPECT_LE(taken - fault, 5s) << servers_[standby].All();
  ASSERT_TRUE(WaitUntil([&] { return WhenTold(standby, kMaster, failed).has_value(); }, kAnswer)) << client_.All();
  EXPECT_LE(*WhenTold(standby, kMaster, failed) - taken, 3s) << client_.All();
  EXPECT_TRUE(WaitUntil([&] { return WhenTold(master, 4, failed).has_value(); }, kAnswer)) << client_.All();
  // Each state sample of both servers: the old master never reports
  // master once the partner does.
  for (const auto& [at, line] : servers_[master].Lines("states 2", taken)) ADD_FAILURE() << line;
  for (const auto& [at, line] : client_.Lines("notify ", failed)) {
    const std::vector<std::string> w = Words(line);
    EXPECT_FALSE(w.size() == 6 && w[3] == "2" && w[5] == "2") << line;
  }
  EXPECT_TRUE(WaitUntil([&] { return ControlLog(master).find("number 1012240") != std::string::npos; }, 10s));
  std::printf("[ figures  ] application error: fault %.1f s, partner master %.1f s, client told %.1f s after it\n",
              Seconds(fault - failed), Seconds(taken - failed), Seconds(*WhenTold(standby, kMaster, failed) - failed));
}

// The redundancy LAN cut (the master's link to it down) and restored: both
// controls raise "LAN unplugged" (1012349, seen in their traces) once the
// tolerance has passed, then "LAN plugged" (1012350) once it is back; the
// roles never change, the client is told no other pair.
TEST_F(PairInstallTest, ARedundancyLanCutAndRestoredRaisesItsAlarmsAndMovesNoRole) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const size_t unplugged[2] = {Raised(0, 1012349), Raised(1, 1012349)};
  const size_t plugged[2] = {Raised(0, 1012350), Raised(1, 1012350)};
  const auto cut = Clock::now();
  ASSERT_TRUE(hosts_.net().CutSecondLink(master));
  for (int h = 0; h < 2; ++h)
    EXPECT_TRUE(WaitUntil([&] { return Raised(h, 1012349) > unplugged[h]; }, 30s)) << hosts_.ComputerName(h);
  const auto lost = Clock::now();
  ASSERT_TRUE(hosts_.net().RestoreSecondLink(master));
  for (int h = 0; h < 2; ++h) {
    EXPECT_TRUE(WaitUntil([&] { return Raised(h, 1012350) > plugged[h]; }, 30s)) << hosts_.ComputerName(h);
    EXPECT_EQ(Raised(h, 1012349), unplugged[h] + 1) << "once per cut";
  }
  std::printf("[ figures  ] LAN cut: unplugged on both %.1f s after the cut, plugged on both %.1f s after the restore\n",
              Seconds(lost - cut), Seconds(Clock::now() - lost));
  // Some seconds more: no role moved at any 50 ms sample since the cut.
  WaitUntil([] { return false; }, 3s);
  EXPECT_TRUE(servers_[0].Lines("states ", cut).empty()) << servers_[0].All();
  EXPECT_TRUE(servers_[1].Lines("states ", cut).empty()) << servers_[1].All();
  const auto [s1, s2] = Pair(master);
  for (const auto& [at, line] : client_.Lines("notify ", cut)) EXPECT_EQ(line, Told(id, s1, s2));
  EXPECT_EQ(Ask("snapshot SERVERA SERVERB"), "00000000 " + std::to_string(s1) + " " + std::to_string(s2));
}

// CLIENT on the redundancy LAN's network as well (a third computer there).
class PairLanGarbageTest : public PairInstallTest {
 protected:
  PairLanGarbageTest() { lan_hosts_ = {0, 1, 2}; }
};

// Random datagrams from CLIENT to both servers' LAN ports (1765, and the
// secured discovery port 8910 that the agent and the LAN share) on the
// terminal bus and on the redundancy LAN, a HELLO naming each server's
// partner from CLIENT's address on the LAN, and random bytes on TCP
// connections to their central communication change nothing: the LAN drops
// each with a trace and keeps its partner, the roles stay as they were,
// the client hears of no change and its calls through the central
// communication are answered.
TEST_F(PairLanGarbageTest, GarbageDatagramsOnTheLanPortsLeaveTheRolesAsTheyWere) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const std::string before[2] = {servers_[0].Last("states "), servers_[1].Last("states ")};
  const std::string foreign = " from " + zyl::test::TestNetwork::SecondAddress(kClient) + ":";
  const size_t hello[2] = {Count(0, foreign), Count(1, foreign)};
  const size_t dropped[2] = {Count(0, "CheckDatagram : "), Count(1, "CheckDatagram : ")};
  const size_t unplugged[2] = {Raised(0, 1012349), Raised(1, 1012349)};
  const auto sent = Clock::now();
  // On the LAN, to the group both LANs receive on, from CLIENT's address:
  // HELLOs naming the partner of each server as their sender, then 40
  // random datagrams of 1 to 700 bytes to each port (a burst: some may be
  // lost in the receivers' buffers, as on a network).
  const std::string lan_script =
      "import random, socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))\n"
      "for sender, to in ((2, 3), (3, 2)):\n"
      "    hello = 'UdpStatus HELLO Sender:%s:%s Receiver:%s:%s' % (sys.argv[sender], sys.argv[sender + 2],\n"
      "                                                           sys.argv[to], sys.argv[to + 2])\n"
      "    s.sendto(hello.encode() + b'\\0', ('234.5.6.7', 8910))\n"
      "r = random.Random(63)\n"
      "for port in (1765, 8910):\n"
      "    for i in range(40):\n"
      "        s.sendto(bytes(r.randrange(256) for _ in range(r.randrange(1, 700))), ('234.5.6.7', port))\n";
  ASSERT_EQ(hosts_.RunToEnd(kClient, "/usr/bin/python3",
                            {"-c", lan_script, zyl::test::TestNetwork::SecondAddress(kClient), "SERVERA", "SERVERB",
                             zyl::test::TestNetwork::SecondAddress(0), zyl::test::TestNetwork::SecondAddress(1)}),
            "");
  for (int h = 0; h < 2; ++h) {
    EXPECT_TRUE(Traced(h, foreign, hello[h], 10s)) << hosts_.ComputerName(h) << ": the foreign HELLO";
    EXPECT_TRUE(Traced(h, "CheckDatagram : ", dropped[h], 10s)) << hosts_.ComputerName(h) << ": random datagrams";
  }
  // 40 datagrams of 1 to 700 bytes to each port of each server, from a
  // fixed seed.
  const std::string script =
      "RANDOM=63; for host in \"$1\" \"$2\"; do for port in 1765 8910; do for i in $(seq 40); do "
      "head -c $((RANDOM % 700 + 1)) /dev/urandom > /dev/udp/$host/$port; done; done; done; "
      // and random bytes as RPC telegrams to both servers' central
      // communication (it may close the connection before all are sent).
      "for host in \"$1\" \"$2\"; do for i in $(seq 5); do "
      "(exec 3<>/dev/tcp/$host/8910 && head -c $((RANDOM % 4000 + 1)) /dev/urandom >&3) 2>/dev/null || true; "
      "done; done";
  ASSERT_EQ(hosts_.RunToEnd(kClient, "/bin/bash",
                            {"-c", script, "garbage", zyl::test::TestNetwork::Address(0),
                             zyl::test::TestNetwork::Address(1)}),
            "");
  // The roles kept for 10 s after the last datagram, by every 50 ms sample.
  const bool changed = WaitUntil(
      [&] {
        return !servers_[0].Lines("states ", sent).empty() || !servers_[1].Lines("states ", sent).empty();
      },
      10s);
  EXPECT_FALSE(changed) << servers_[0].All() << "\n" << servers_[1].All();
  EXPECT_EQ(servers_[0].Last("states "), before[0]);
  EXPECT_EQ(servers_[1].Last("states "), before[1]);
  // The LAN kept its partner (its own HELLOs were taken all along).
  for (int h = 0; h < 2; ++h) EXPECT_EQ(Raised(h, 1012349), unplugged[h]) << hosts_.ComputerName(h);
  // The state server may tell the same pair again; never another one.
  const auto [s1, s2] = Pair(master);
  for (const auto& [at, line] : client_.Lines("notify ", sent)) EXPECT_EQ(line, Told(id, s1, s2));
  EXPECT_EQ(Ask("snapshot SERVERA SERVERB"), "00000000 " + std::to_string(s1) + " " + std::to_string(s2));
}

class PairCableInstallTest : public PairInstallTest {
 protected:
  PairCableInstallTest() { with_cable_ = true; }
  // The cable as each control judges it (its serial input).
  static constexpr const char* kCableUp = "ser connect state changed from 0 to 1";
  static constexpr const char* kCableDown = "ser connect state changed from 1 to 0";
  bool CableUp(int h) { return Count(h, kCableUp) > Count(h, kCableDown); }
  // The longest time since `since` during which both servers said they
  // were master (by their 50 ms samples; up to now when both still say so).
  Clock::duration LongestTwoMasters(Clock::time_point since) {
    std::vector<std::tuple<Clock::time_point, int, bool>> changes;
    for (int h = 0; h < 2; ++h)
      for (const auto& [at, line] : servers_[h].Lines("states ", Clock::time_point{}))
        changes.emplace_back(at, h, line.rfind("states 2 ", 0) == 0);
    std::sort(changes.begin(), changes.end());
    bool master[2] = {false, false};
    Clock::duration longest{};
    Clock::time_point from{};
    for (const auto& [at, h, is_master] : changes) {
      const bool both = master[0] && master[1];
      master[h] = is_master;
      if (!both && master[0] && master[1]) from = std::max(at, since);
      if (both && !(master[0] && master[1]) && at > since) longest = std::max(longest, at - from);
    }
    if (master[0] && master[1]) longest = std::max(longest, Clock::now() - from);
    return longest;
  }
};

// The serial cable: each control opens its COM1 once half the start-up
// countdown is over and judges the cable up by the partner's frames. Cut,
// both judge it down on the fifth silent ping tick and the roles stay;
// repaired, both judge it up again with the next frame. Bytes on the line
// that are no telegram of the partner are dropped with a trace each and
// move nothing.
TEST_F(PairCableInstallTest, ACutCableMovesNoRoleAndBytesOnItThatAreNoTelegramAreDropped) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const auto settled = Clock::now();
  const auto [s1, s2] = Pair(master);
  for (int h = 0; h < 2; ++h)
    ASSERT_TRUE(Traced(h, kCableUp, 0, kSettle)) << hosts_.ComputerName(h) << ": the cable never came up";
  std::printf("[ figures  ] cable up on both %.1f s after the pair settled\n", Seconds(Clock::now() - settled));

  // Cut: the fifth ping tick (5 s each) without a frame, 20 to 30 s.
  const size_t down[2] = {Count(0, kCableDown), Count(1, kCableDown)};
  const auto cut = Clock::now();
  cable_->Cut(true);
  EXPECT_FALSE(Traced(0, kCableDown, down[0], 15s) || Count(1, kCableDown) > down[1])
      << "judged down before four silent ping ticks";
  for (int h = 0; h < 2; ++h)
    EXPECT_TRUE(Traced(h, kCableDown, down[h], 30s)) << hosts_.ComputerName(h);
  const auto lost = Clock::now();
  EXPECT_LE(lost - cut, 35s);
  for (int h = 0; h < 2; ++h) EXPECT_FALSE(CableUp(h)) << hosts_.ComputerName(h);
  const size_t up[2] = {Count(0, kCableUp), Count(1, kCableUp)};
  cable_->Cut(false);
  for (int h = 0; h < 2; ++h) EXPECT_TRUE(Traced(h, kCableUp, up[h], 15s)) << hosts_.ComputerName(h);
  std::printf("[ figures  ] cable cut: down on both %.1f s after the cut, up on both %.1f s after the repair\n",
              Seconds(lost - cut), Seconds(Clock::now() - lost));

  // Bytes that are no telegram of the partner, written into each end.
  std::mt19937 random(63);
  std::string noise;
  for (int i = 0; i < 600; ++i) noise += static_cast<char>(1 + random() % 255);
  for (int h = 0; h < 2; ++h) {
    const struct {
      std::string bytes;
      std::string trace;
    } cases[] = {
        {"garbage#", "datagram cnt missing -> discarded !"},
        {"17>s!intruder!2!3#", "unknown sender '17>s!intruder!2!3' -> discarded !"},
        {std::string(200, 'x') + "#", "collect buffer (129 chars) exceeded !"},
        {noise + "#", "-> discarded !"},
    };
    for (const auto& c : cases) {
      const size_t before = Count(h, c.trace);
      ASSERT_TRUE(cable_->End(h).Write(c.bytes));
      EXPECT_TRUE(Traced(h, c.trace, before, 10s)) << hosts_.ComputerName(h) << ": " << c.trace;
    }
  }
  // Two ping ticks more: the cable stays up on both, the partners' frames
  // still taken.
  const size_t after_noise[2] = {Count(0, kCableDown), Count(1, kCableDown)};
  EXPECT_FALSE(Traced(0, kCableDown, after_noise[0], 11s)) << hosts_.ComputerName(0);
  EXPECT_EQ(Count(1, kCableDown), after_noise[1]) << hosts_.ComputerName(1);

  // No role moved at any 50 ms sample since the pair settled; the client
  // was told no other pair.
  EXPECT_TRUE(servers_[0].Lines("states ", settled).empty()) << servers_[0].All();
  EXPECT_TRUE(servers_[1].Lines("states ", settled).empty()) << servers_[1].All();
  for (const auto& [at, line] : client_.Lines("notify ", settled)) EXPECT_EQ(line, Told(id, s1, s2));
  EXPECT_EQ(Ask("snapshot SERVERA SERVERB"), "00000000 " + std::to_string(s1) + " " + std::to_string(s2));
}

// The terminal bus between the two servers cut (each still reaches CLIENT)
// and the redundancy LAN cut: the cable alone keeps the partners linked and
// no role moves. The cable cut too: each server has lost its last link
// with its terminal bus up, so each is master; the client is told each as
// standby (two masters are not believed), never two masters. Everything
// repaired: one master again.
TEST_F(PairCableInstallTest, TheCableAloneKeepsTheRolesWhenAllThreeAreCutBothAreMasterUntilRepaired) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const int standby = 1 - master;
  const auto [s1, s2] = Pair(master);
  for (int h = 0; h < 2; ++h)
    ASSERT_TRUE(Traced(h, kCableUp, 0, kSettle)) << hosts_.ComputerName(h) << ": the cable never came up";
  const size_t lan_down[2] = {Raised(0, 1012349), Raised(1, 1012349)};
  const size_t rpc_down[2][2] = {{Count(0, "S2P[1->2]"), Count(0, "C2P[1->2]")},
                                 {Count(1, "S2P[1->2]"), Count(1, "C2P[1->2]")}};
  const auto cut = Clock::now();
  ASSERT_TRUE(hosts_.net().CutBetween({0, 1}, true)) << hosts_.net().error();
  ASSERT_TRUE(hosts_.net().CutSecondLink(master));
  for (int h = 0; h < 2; ++h) {
    EXPECT_TRUE(Traced(h, "kind 32 number 1012349", lan_down[h], 30s)) << hosts_.ComputerName(h);
    EXPECT_TRUE(Traced(h, "S2P[1->2]", rpc_down[h][0], 60s)) << hosts_.ComputerName(h);
    EXPECT_TRUE(Traced(h, "C2P[1->2]", rpc_down[h][1], 60s)) << hosts_.ComputerName(h);
  }
  const auto alone = Clock::now();
  // Two ping ticks and several pacer rounds on the cable alone.
  EXPECT_FALSE(WaitUntil([&] { return !servers_[0].Lines("states ", cut).empty() ||
                                      !servers_[1].Lines("states ", cut).empty(); },
                         12s))
      << servers_[0].All() << "\n" << servers_[1].All();
  for (int h = 0; h < 2; ++h) EXPECT_TRUE(CableUp(h)) << hosts_.ComputerName(h);
  for (const auto& [at, line] : client_.Lines("notify ", cut)) EXPECT_EQ(line, Told(id, s1, s2));
  std::printf("[ figures  ] bus between the servers and LAN cut: RPC and LAN gone on both %.1f s after the cut\n",
              Seconds(alone - cut));

  // All three cut: the standby takes master when the cable goes.
  const auto all_cut = Clock::now();
  cable_->Cut(true);
  ASSERT_TRUE(WaitUntil([&] { return servers_[standby].WhenPrefix("states 2", all_cut).has_value(); }, 45s))
      << servers_[standby].All();
  const auto both = *servers_[standby].WhenPrefix("states 2", all_cut);
  EXPECT_EQ(servers_[master].Last("states ").substr(0, 8), "states 2") << servers_[master].All();
  EXPECT_TRUE(WaitUntil([&] { return client_.Last("notify ") == Told(id, kStandby, kStandby); }, kAnswer))
      << client_.All();
  std::printf("[ figures  ] all three cut: both master %.1f s after the cable cut\n", Seconds(both - all_cut));

  // Repaired: one master.
  const auto repaired = Clock::now();
  ASSERT_TRUE(hosts_.net().CutBetween({0, 1}, false)) << hosts_.net().error();
  ASSERT_TRUE(hosts_.net().RestoreSecondLink(master));
  cable_->Cut(false);
  const int after = SettledMaster(60s);
  ASSERT_GE(after, 0) << servers_[0].All() << "\n" << servers_[1].All();
  const auto one = Clock::now();
  EXPECT_LE(one - repaired, 20s);
  const auto [t1, t2] = Pair(after);
  const std::string told = Told(id, t1, t2);
  EXPECT_TRUE(WaitUntil([&] { return client_.Last("notify ") == told; }, kAnswer)) << client_.All();
  std::printf("[ figures  ] repaired: one master (%s) %.1f s after the repair\n", hosts_.ComputerName(after).c_str(),
              Seconds(one - repaired));
  // Never two masters told.
  for (const auto& [at, line] : client_.Lines("notify ", cut)) EXPECT_NE(line, Told(id, kMaster, kMaster));
}

// The master's terminal-bus port cut: its value falls by the network's
// weight; once the value has settled the partners swap roles over LAN and
// cable, the client is told the new master; with the port back the values
// tie again and the new master stays. Then the new master's Tandrel is
// killed: the cable is the partner's last link to go.
TEST_F(PairCableInstallTest, TheMastersBusCutHandsOverMasterAKilledMasterIsTakenOverWhenTheCableGoes) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const int standby = 1 - master;
  for (int h = 0; h < 2; ++h)
    ASSERT_TRUE(Traced(h, kCableUp, 0, kSettle)) << hosts_.ComputerName(h) << ": the cable never came up";
  const auto cut = Clock::now();
  ASSERT_TRUE(hosts_.net().CutLink(master));
  ASSERT_TRUE(WaitUntil([&] { return servers_[standby].WhenPrefix("states 2", cut).has_value(); }, 60s))
      << servers_[standby].All() << "\n" << servers_[master].All();
  const auto taken = *servers_[standby].WhenPrefix("states 2", cut);
  EXPECT_LE(taken - cut, 12s + 8s) << servers_[standby].All();
  EXPECT_TRUE(WaitUntil([&] { return servers_[master].Last("states ").rfind("states 3", 0) == 0; }, 30s))
      << servers_[master].All();
  ASSERT_TRUE(WaitUntil([&] { return WhenTold(standby, kMaster, cut).has_value(); }, kAnswer)) << client_.All();
  EXPECT_LE(*WhenTold(standby, kMaster, cut) - taken, 3s) << client_.All();
  // At most while the cut host's value settles (sample size 6 x 2 s) both
  // are master on the servers; the client is never told two masters.
  EXPECT_LE(LongestTwoMasters(cut), 12s);
  std::printf("[ figures  ] master's bus cut: partner master %.1f s, old master standby %.1f s, client told %.1f s\n",
              Seconds(taken - cut), Seconds(*servers_[master].WhenPrefix("states 3", cut) - cut),
              Seconds(*WhenTold(standby, kMaster, cut) - cut));

  const auto restored = Clock::now();
  ASSERT_TRUE(hosts_.net().RestoreLink(master));
  const auto [t1, t2] = Pair(standby);
  const std::string told = Told(id, t1, t2);
  EXPECT_TRUE(WaitUntil([&] { return client_.Last("notify ") == told; }, kAnswer)) << client_.All();
  // Some ping ticks and pacer rounds with the port back: the roles stay.
  EXPECT_FALSE(WaitUntil([&] { return servers_[standby].WhenPrefix("states 3", restored).has_value(); }, 12s))
      << servers_[standby].All();
  EXPECT_EQ(SettledMaster(kAnswer), standby) << servers_[0].All() << "\n" << servers_[1].All();

  // The new master's Tandrel killed: its RPC links go at once, its LAN
  // after the tolerance, the cable when its line has been re-checked (the
  // loss of the RPC links asks for that: two silent ping ticks at most);
  // only then has the partner lost its last link and becomes master.
  const size_t log_at_kill = ControlLog(master).size();
  Clock::time_point killed, again;
  ASSERT_NO_FATAL_FAILURE(KillTandrel(standby, &killed, &again));
  // In the partner's trace: the cable went, then it became master.
  size_t cable_went = std::string::npos, became = std::string::npos;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = ControlLog(master);
        cable_went = log.find(kCableDown, log_at_kill);
        became = log.find("-> 2) (partner", log_at_kill);
        if (became != std::string::npos) return true;
        std::this_thread::sleep_for(250ms);
        return false;
      },
      10s));
  EXPECT_LT(cable_went, became) << "master before the cable went";
  ASSERT_TRUE(WaitUntil([&] { return WhenTold(master, kMaster, killed).has_value(); }, kAnswer)) << client_.All();
  EXPECT_LE(*WhenTold(master, kMaster, killed) - again, 3s) << client_.All();
  std::printf("[ figures  ] killed master with the cable: partner master %.1f s, client told %.1f s\n",
              Seconds(again - killed), Seconds(*WhenTold(master, kMaster, killed) - killed));
  // The application of the killed host lost its server.
  servers_[standby].child.Kill();
  servers_[standby].End(kAnswer);
  for (const auto& [at, line] : client_.Lines("notify ", cut)) EXPECT_NE(line, Told(id, kMaster, kMaster));
}

}  // namespace
}  // namespace road_test
