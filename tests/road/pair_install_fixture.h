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
//
// The fixture of the pair's installed tests: every source of the program
// derives its cases from PairInstallTest.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/serial/tests/pty_line.h"
#include "redundancy/control/tests/pair_states.h"
#include "tests/road/road_hosts.h"
#include "tests/support/test_hosts.h"
#include "tests/support/timed_child.h"
#include "tests/support/wait.h"

namespace road_test {

using Clock = std::chrono::steady_clock;
using zyl::test::ChildProcess;
using zyl::test::TimedChild;
using zyl::test::WaitUntil;

constexpr int kClient = 2;
// The states of the redundancy control and of the state server's reports.
constexpr int kMaster = 2, kStandby = 3, kFault = 4, kDisconnected = 5;
// Start-up countdown, negotiation and the discovery's first meeting, in a
// sanitizer build on a shared machine.
constexpr auto kSettle = 120s;
constexpr auto kAnswer = 60s;
// From a repair to one master again: the links come back (the RPC link at
// its next connect attempt, 5 s apart; the cable at its next ping), the
// retarder waits until the value has been steady (about 10 s in 2 s steps),
// and a value exchange whose telegrams crossed is asked again after five
// check cycles (8 s). Some seconds more for a loaded machine.
constexpr auto kRepairedToOneMaster = 30s;

inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The text of the file at `path` (empty when there is none), a text log's
// UTF-16 shown as ASCII: its NULs and carriage returns left out.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it)
    if (*it != 0 && *it != '\r') text += *it;
  return text;
}

// The sample project's prefixes of both server types and what the
// distribution configuration answers for them (answer null: refused as an
// unknown type, E_INVALIDARG).
struct SamplePrefix {
  const char* prefix;
  const char* type;
  const char* answer;
};
inline constexpr SamplePrefix kSamplePrefixes[] = {
    {"PUMP.P1", "ALARM", "00000000 PAIRSRV SERVERA SERVERB"},
    {"PAIRSRV::Tag7", "ALARM", "00000000 PAIRSRV SERVERA SERVERB"},
    {"VALVE_3", "TAG", "00000000 PAIRSRV SERVERA SERVERB"},
    {"anything", "TAG", "00000000 PAIRSRV SERVERA SERVERB"},  // the type's default server
    {"PUMP", "NOTYPE", nullptr},
};
// Whether `answer` (of "lookup <prefix> <type>") is the one of `c`.
inline void ExpectSampleAnswer(const SamplePrefix& c, const std::string& answer) {
  if (c.answer != nullptr) {
    EXPECT_EQ(answer, c.answer) << c.prefix;
  } else {
    EXPECT_EQ(answer.substr(0, 8), "80070057") << c.prefix;
  }
}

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
      if (h < 2) {
        for (const std::string& line : RoadHosts::ReadmeStep("redundant-pair-lan"))
          ASSERT_EQ(hosts_.RunReadmeLine(h, line, {"LAN_ADAPTER=eth1"}), "") << hosts_.ComputerName(h);
      }
      if (h < 2 && with_cable_) {
        for (const std::string& line : RoadHosts::ReadmeStep("redundant-pair-cable"))
          ASSERT_EQ(hosts_.RunReadmeLine(h, line, {"CABLE_DEVICE=" + cable_->End(h).slave()}), "")
              << hosts_.ComputerName(h);
      }
      ConfigureHost(h);
      if (HasFatalFailure()) return;
      for (const std::string& line : RoadHosts::ReadmeStep("redundant-pair-start")) {
        services_[h].emplace_back();
        ASSERT_EQ(hosts_.RunReadmeLine(h, line, {}, nullptr, &services_[h].back()), "")
            << hosts_.ComputerName(h);
      }
    }
    // The three computers know each other (their agents resolve the names
    // the pair's programs use). Each asks on its own: a computer that has
    // just joined hears of the others only when their answers, sent after a
    // random delay of up to 4 s, arrive; until then a connect by name fails.
    for (int h = 0; h < static_cast<int>(hosts_.size()); ++h) {
      ChildProcess probe = hosts_.Run(h, DISCOVERY_PROBE, {RoadHosts::Installed("lib")});
      ASSERT_EQ(probe.ReadLine(kRoadWait).value_or("<silent>"), "ready 00000000") << hosts_.ComputerName(h);
      std::string computers;
      WaitUntil([&] { return (computers = RoadHosts::Ask(probe, "computers")) == "computers CLIENT;SERVERA;SERVERB"; },
                kSettle);
      const int other = h == 1 ? 0 : 1;
      EXPECT_EQ(RoadHosts::Ask(probe, "resolve " + hosts_.ComputerName(other)),
                "resolved 00000000 " + zyl::test::TestNetwork::Address(other))
          << hosts_.ComputerName(h);
      probe.CloseInput();
      probe.Wait(kRoadWait);
      ASSERT_EQ(computers, "computers CLIENT;SERVERA;SERVERB") << hosts_.ComputerName(h);
    }
    for (int h = 0; h < 2; ++h) StartServer(h);
    for (int h = 0; h < 2; ++h)
      ASSERT_TRUE(WaitUntil([&] { return servers_[h].Last("connected") == "connected"; }, kSettle))
          << hosts_.ComputerName(h) << ":" << servers_[h].All();
    client_.Follow(hosts_.Run(kClient, PAIR_PROBE, client_args_));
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
  std::string ControlLog(int h) { return TextLogs(h, "RC_"); }
  // The text logs of host h whose names begin with `prefix`, their UTF-16
  // shown as ASCII.
  std::string TextLogs(int h, const std::string& prefix) {
    std::string text;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(hosts_.net().Root(h) + "/Diagnosis", error)) {
      if (file.path().filename().string().rfind(prefix, 0) != 0) continue;
      text += ReadText(file.path().string());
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

  // SIGKILL of the Tandrel of master `h`: within 2 s the client is told
  // that `h` is gone: "disconnected", or both hosts "fault" where the
  // partner has already begun to switch up (a switching host makes both of
  // the pair's reports fault); "disconnected" follows in any case. The
  // partner is master within 25 s (*taken).
  void KillTandrel(int h, Clock::time_point* killed, Clock::time_point* taken) {
    const int partner = 1 - h;
    const pid_t pid = static_cast<pid_t>(std::stol("0" + servers_[h].Last("pid ").substr(4)));
    ASSERT_GT(pid, 0) << servers_[h].All();
    *killed = Clock::now();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return WhenTold(h, kDisconnected, *killed).has_value(); }, kAnswer))
        << client_.All();
    EXPECT_LE(*WhenToldGone(h, *killed) - *killed, 2s) << client_.All();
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
  // When the client was first told since `since` that host `host` is
  // disconnected, or both hosts fault.
  std::optional<Clock::time_point> WhenToldGone(int host, Clock::time_point since) {
    for (const auto& [at, line] : client_.Lines("notify ", since)) {
      const std::vector<std::string> w = Words(line);
      if (w.size() != 6) continue;
      if (w[host == 0 ? 3 : 5] == std::to_string(kDisconnected)) return at;
      if (w[3] == std::to_string(kFault) && w[5] == std::to_string(kFault)) return at;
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

  // Waits (within `within`) until the standby of `master` is master too,
  // since `since`, and checks that the old master still is and that the
  // client's request `id` is told both as standby: when the standby became
  // master (nothing on failure).
  std::optional<Clock::time_point> BothMaster(int master, long id, Clock::time_point since,
                                              std::chrono::milliseconds within) {
    const int standby = 1 - master;
    if (!WaitUntil([&] { return servers_[standby].WhenPrefix("states 2", since).has_value(); }, within)) {
      ADD_FAILURE() << servers_[standby].All();
      return std::nullopt;
    }
    EXPECT_EQ(servers_[master].Last("states ").substr(0, 8), "states 2") << servers_[master].All();
    EXPECT_TRUE(WaitUntil([&] { return client_.Last("notify ") == Told(id, kStandby, kStandby); }, kAnswer))
        << client_.All();
    return servers_[standby].WhenPrefix("states 2", since);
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

  // Both applications connected to their servers once both controls'
  // values settled (see ValuesSettled).
  void ConnectApplications() {
    ASSERT_TRUE(ValuesSettled());
    for (int h = 0; h < 2; ++h) ASSERT_EQ(servers_[h].Ask("app connect", kAnswer), "00000000");
  }
  // The application of master `master` reports an error (*failed): the
  // master goes to fault at its next health check (5 s by default, *fault),
  // the partner becomes master within 5 s of it (*taken) and the client is
  // told within 3 s of that.
  void FailMastersApplication(int master, Clock::time_point* failed, Clock::time_point* fault,
                              Clock::time_point* taken) {
    const int standby = 1 - master;
    *failed = Clock::now();
    ASSERT_EQ(servers_[master].Ask("app fail", kAnswer), "00000000");
    ASSERT_TRUE(WaitUntil([&] { return servers_[master].WhenPrefix("states 4", *failed).has_value(); }, 30s))
        << servers_[master].All();
    *fault = *servers_[master].WhenPrefix("states 4", *failed);
    EXPECT_LE(*fault - *failed, 5s + 2s) << servers_[master].All();
    ASSERT_TRUE(WaitUntil([&] { return servers_[standby].WhenPrefix("states 2", *failed).has_value(); }, 30s))
        << servers_[standby].All();
    *taken = *servers_[standby].WhenPrefix("states 2", *failed);
    // Both moments are seen through the probes' state samples (every 50 ms
    // on each server), so the interval read here may exceed the real one by
    // up to two sample periods.
    EXPECT_LE(*taken - *fault, 5s + 2 * 50ms) << servers_[standby].All();
    ASSERT_TRUE(WaitUntil([&] { return WhenTold(standby, kMaster, *failed).has_value(); }, kAnswer))
        << client_.All();
    EXPECT_LE(*WhenTold(standby, kMaster, *failed) - *taken, 3s) << client_.All();
  }
  // By every state sample, `old_master` has not said master since the
  // partner did (`taken`), and the client was told no two masters since
  // `since`.
  void ExpectOneMasterSince(int old_master, Clock::time_point since, Clock::time_point taken) {
    for (const auto& [at, line] : servers_[old_master].Lines("states 2", taken)) ADD_FAILURE() << line;
    for (const auto& [at, line] : client_.Lines("notify ", since)) {
      const std::vector<std::string> w = Words(line);
      EXPECT_FALSE(w.size() == 6 && w[3] == "2" && w[5] == "2") << line;
    }
  }

  // What a derived fixture adds to host h's instance before its services
  // start (a fatal failure ends the set-up).
  virtual void ConfigureHost(int /*h*/) {}
  // The test client's arguments.
  std::vector<std::string> client_args_{"client"};

  RoadHosts hosts_;
  std::vector<std::vector<ChildProcess>> services_;
  TimedChild servers_[2];
  TimedChild client_;
};

}  // namespace road_test
