// The clients of the installed redundant pair (the computers of
// pair_install_fixture.h): on each server the test application also runs
// the stand-in of the product runtime's application (an event sink of the
// redundancy control's administration object) when a test asks for it,
// and the test alarm server in the running-object table, which records
// every alarm the control raises; on CLIENT the test client follows the
// pair through the state server and through the multiplexers' mux client,
// logs each notification to a file with its time, and reads SERVERA's
// project folder as "\\SERVERA\sample" through its own distribution
// service's mirror (README's optional mirrored-project lines).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/road/pair_install_fixture.h"

namespace road_test {
namespace {

class PairClientsTest : public PairInstallTest {
 protected:
  void ConfigureHost(int h) override {
    const char* step = h == 0 ? "mirrored-project-share" : h == kClient ? "mirrored-project-read" : nullptr;
    if (step != nullptr) {
      for (const std::string& line : RoadHosts::ReadmeStep(step)) {
        ASSERT_EQ(hosts_.RunReadmeLine(h, line), "") << hosts_.ComputerName(h);
      }
    }
    if (h == kClient) {
      log_ = hosts_.net().Root(kClient) + "/notifications.log";
      client_args_ = {"client", log_};
    }
  }

  // The client's log: each line's time and text, in order; a line that is
  // not "<ns> <text>" fails the test.
  std::vector<std::pair<Clock::time_point, std::string>> Logged() {
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      long long ns = -1;
      if (space == std::string::npos || std::sscanf(line.c_str(), "%lld", &ns) != 1 || ns < 0) {
        ADD_FAILURE() << "log line: " << line;
        continue;
      }
      lines.emplace_back(Clock::time_point(std::chrono::nanoseconds(ns)), line.substr(space + 1));
    }
    return lines;
  }
  // The logged lines beginning with `prefix` at or after `since`.
  std::vector<std::pair<Clock::time_point, std::string>> Logged(const std::string& prefix, Clock::time_point since) {
    std::vector<std::pair<Clock::time_point, std::string>> found;
    for (auto& entry : Logged())
      if (entry.first >= since && entry.second.rfind(prefix, 0) == 0) found.push_back(std::move(entry));
    return found;
  }
  // When the log first says since `since` that host `host` is in `state`.
  std::optional<Clock::time_point> LoggedState(int host, int state, Clock::time_point since) {
    for (const auto& [at, line] : Logged("notify ", since)) {
      const std::vector<std::string> w = Words(line);
      if (w.size() == 6 && w[host == 0 ? 3 : 5] == std::to_string(state)) return at;
    }
    return std::nullopt;
  }
  // The last value the mux client logged for request `mux` ("" when none).
  std::string LastChoice(const std::string& mux) {
    std::string last;
    for (const auto& [at, line] : Logged("thistow " + mux + " ", Clock::time_point{})) last = Words(line).back();
    return last;
  }
  // The mux client's choice naming host `h`.
  static std::string Choice(int h) { return h == 0 ? "1" : "2"; }

  // The alarms that the alarm server of host h recorded: "<number> <state>
  // <text 1>|<text 2>|<computer>".
  std::vector<std::string> Alarms(int h, const std::string& number = "") {
    std::vector<std::string> alarms;
    for (const auto& [at, line] : servers_[h].Lines("alarm " + number, Clock::time_point{}))
      alarms.push_back(line.substr(6));
    return alarms;
  }

  // Both servers running the stand-in of the runtime's application, the
  // client subscribed (Subscribed) and the mux client asked for the pair,
  // its answer checked: the subscription's identifier (0 on failure) and
  // the mux client's request in *mux.
  long SubscribedWithMux(int* master, std::string* mux) {
    for (int h = 0; h < 2; ++h) {
      const std::string advised = servers_[h].Ask("runtime advise", kAnswer);
      if (advised != "00000000") {
        ADD_FAILURE() << hosts_.ComputerName(h) << ": runtime advise = " << advised;
        return 0;
      }
    }
    const long id = Subscribed(master);
    if (id == 0) return 0;
    const std::vector<std::string> answer = Words(Ask("thistow SERVERA SERVERB"));
    if (answer.size() != 3 || answer[0] + " " + answer[1] != "00000000 " + Choice(*master)) {
      ADD_FAILURE() << client_.All();
      return 0;
    }
    *mux = answer[2];
    return id;
  }

  std::string log_;
};

// Both servers run the stand-in of the product runtime's application, so
// the mux client (which follows only servers where it runs) chooses the
// host that the state server reports as master; the log agrees. The
// master's Tandrel killed: the log says it disconnected within 2 s, then
// the partner master, and the mux client moves to the partner (by fault);
// never two masters in the log.
TEST_F(PairClientsTest, TheMuxClientChoosesTheMasterTheStateServerReportsBeforeAndAfterAKilledMaster) {
  int master = -1;
  std::string mux;
  const long id = SubscribedWithMux(&master, &mux);
  ASSERT_NE(id, 0);
  const int standby = 1 - master;
  const auto [s1, s2] = Pair(master);
  EXPECT_EQ(LastChoice(mux), Choice(master));
  ASSERT_FALSE(Logged("notify ", Clock::time_point{}).empty());
  EXPECT_EQ(Logged("notify ", Clock::time_point{}).back().second, Told(id, s1, s2));
  // Each server's stand-in was told its state.
  for (int h = 0; h < 2; ++h)
    EXPECT_TRUE(WaitUntil([&] { return servers_[h].Last("runtime state ") == "runtime state " +
                                         std::to_string(h == master ? kMaster : kStandby); }, kAnswer))
        << servers_[h].All();

  Clock::time_point killed, taken;
  ASSERT_NO_FATAL_FAILURE(KillTandrel(master, &killed, &taken));
  ASSERT_TRUE(WaitUntil([&] { return LoggedState(master, kDisconnected, killed).has_value(); }, kAnswer));
  const auto disconnected = *LoggedState(master, kDisconnected, killed);
  EXPECT_LE(disconnected - killed, 2s);
  ASSERT_TRUE(WaitUntil([&] { return LoggedState(standby, kMaster, killed).has_value(); }, kAnswer));
  const auto told = *LoggedState(standby, kMaster, killed);
  EXPECT_LE(told - taken, 3s);
  ASSERT_TRUE(WaitUntil([&] { return LastChoice(mux) == Choice(standby); }, kAnswer)) << client_.All();
  // Since the kill the mux client said fault or the partner, never the
  // killed master again.
  std::string choices;
  for (const auto& [at, line] : Logged("thistow " + mux + " ", killed)) choices += Words(line).back();
  EXPECT_EQ(choices.find(Choice(master)), std::string::npos) << choices;
  std::printf("[ figures  ] killed master (log): disconnected %.2f s, partner master %.1f s, mux client %s\n",
              Seconds(disconnected - killed), Seconds(told - killed), choices.c_str());
  for (const auto& [at, line] : Logged("notify ", Clock::time_point{})) EXPECT_NE(line, Told(id, kMaster, kMaster));
  // The application of the killed host lost its server.
  servers_[master].child.Kill();
  servers_[master].End(kAnswer);
}

// Without a cable, the terminal bus between the servers and the redundancy
// LAN cut: each server has lost every link to its partner and is master;
// the client is told each as standby and the mux client says fault.
// Repaired: one master, the client and the mux client follow it.
TEST_F(PairClientsTest, BothMasterWithEveryLinkCutMakesTheMuxClientSayFaultUntilRepaired) {
  int master = -1;
  std::string mux;
  const long id = SubscribedWithMux(&master, &mux);
  ASSERT_NE(id, 0);
  const auto cut = Clock::now();
  ASSERT_TRUE(hosts_.net().CutBetween({0, 1}, true)) << hosts_.net().error();
  ASSERT_TRUE(hosts_.net().CutSecondLink(master));
  const std::optional<Clock::time_point> both = BothMaster(master, id, cut, 60s);
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(WaitUntil([&] { return LastChoice(mux) == "3"; }, kAnswer)) << client_.All();
  std::printf("[ figures  ] every link cut: both master %.1f s after the cut, mux client fault\n",
              Seconds(*both - cut));

  const auto repaired = Clock::now();
  ASSERT_TRUE(hosts_.net().CutBetween({0, 1}, false)) << hosts_.net().error();
  ASSERT_TRUE(hosts_.net().RestoreSecondLink(master));
  const int after = SettledMaster(60s);
  ASSERT_GE(after, 0) << servers_[0].All() << "\n" << servers_[1].All();
  EXPECT_LE(Clock::now() - repaired, kRepairedToOneMaster);
  const auto [t1, t2] = Pair(after);
  const std::string told = Told(id, t1, t2);
  EXPECT_TRUE(WaitUntil([&] { return client_.Last("notify ") == told; }, kAnswer)) << client_.All();
  EXPECT_TRUE(WaitUntil([&] { return LastChoice(mux) == Choice(after); }, kAnswer)) << client_.All();
  std::printf("[ figures  ] repaired: one master (%s) %.1f s after the repair\n", hosts_.ComputerName(after).c_str(),
              Seconds(Clock::now() - repaired));
  for (const auto& [at, line] : Logged("notify ", Clock::time_point{})) EXPECT_NE(line, Told(id, kMaster, kMaster));
}

// Each server's alarm server records what its control raises: each
// server's state at the start, the LAN cut (1012349 on both) and restored
// (1012349 gone and 1012350 on both), each once per change and as often
// as the control traced it, and the master's application error (1012240 with the
// application's reason and name) on the master only.
TEST_F(PairClientsTest, EachServersAlarmServerRecordsTheStateTheLanAndTheApplicationErrorAlarms) {
  int master = -1;
  const long id = Subscribed(&master);
  ASSERT_NE(id, 0);
  const int standby = 1 - master;
  for (int h = 0; h < 2; ++h) {
    const std::string name = hosts_.ComputerName(h);
    const std::string state = h == master ? "Master" : "Standby";
    EXPECT_TRUE(WaitUntil([&] {
      const auto alarms = Alarms(h, "1012241 ");
      return !alarms.empty() && alarms.back() == "1012241 32 " + state + "||" + name;
    }, kAnswer)) << name << ":" << servers_[h].All();
  }
  auto lan = [&](int h) {
    std::string seen;
    for (const std::string& alarm : Alarms(h)) {
      const std::vector<std::string> w = Words(alarm);
      if (w.size() != 3 || (w[0] != "1012349" && w[0] != "1012350")) continue;
      // The texts: the computer, its LAN adapter's MAC; then the computer.
      const std::string name = hosts_.ComputerName(h);
      EXPECT_EQ(w[2].substr(0, name.size() + 1), name + "|") << alarm;
      EXPECT_EQ(w[2].substr(w[2].size() - name.size() - 1), "|" + name) << alarm;
      EXPECT_GT(w[2].size(), 2 * name.size() + 2) << alarm;
      seen += (seen.empty() ? "" : ",") + w[0] + "/" + w[1];
    }
    return seen;
  };
  // The LAN's alarms of the start (its partner met: plugged) first.
  std::string before[2];
  size_t unplugged[2], plugged[2];
  for (int h = 0; h < 2; ++h) {
    before[h] = lan(h);
    before[h] += before[h].empty() ? "" : ",";
    unplugged[h] = Raised(h, 1012349);
    plugged[h] = Raised(h, 1012350);
  }
  ASSERT_TRUE(hosts_.net().CutSecondLink(master));
  for (int h = 0; h < 2; ++h)
    EXPECT_TRUE(WaitUntil([&] { return lan(h) == before[h] + "1012349/32"; }, 30s))
        << hosts_.ComputerName(h) << ": " << lan(h);
  ASSERT_TRUE(hosts_.net().RestoreSecondLink(master));
  for (int h = 0; h < 2; ++h) {
    EXPECT_TRUE(WaitUntil([&] { return lan(h) == before[h] + "1012349/32,1012349/33,1012350/32"; }, 30s))
        << hosts_.ComputerName(h) << ": " << lan(h);
    // As the control traced them.
    EXPECT_EQ(Raised(h, 1012349), unplugged[h] + 1) << hosts_.ComputerName(h);
    EXPECT_EQ(Raised(h, 1012350), plugged[h] + 1) << hosts_.ComputerName(h);
  }

  ASSERT_NO_FATAL_FAILURE(ConnectApplications());
  const auto failed = Clock::now();
  ASSERT_EQ(servers_[master].Ask("app fail", kAnswer), "00000000");
  const std::string error = "1012240 32 pair test application fault|PAIRAPP|" + hosts_.ComputerName(master);
  ASSERT_TRUE(WaitUntil([&] { return !Alarms(master, "1012240 ").empty(); }, 30s)) << servers_[master].All();
  EXPECT_EQ(Alarms(master, "1012240 ").front(), error);
  EXPECT_LE(*servers_[master].WhenPrefix("alarm 1012240 ", failed) - failed, 5s + 3s);
  // The partner takes over; the fault and the new roles are recorded as
  // each server's state alarm.
  ASSERT_TRUE(WaitUntil([&] { return servers_[standby].WhenPrefix("states 2", failed).has_value(); }, 30s))
      << servers_[standby].All();
  EXPECT_TRUE(WaitUntil([&] {
    return Alarms(standby, "1012241 ").back() == "1012241 32 Master||" + hosts_.ComputerName(standby);
  }, kAnswer)) << servers_[standby].All();
  EXPECT_TRUE(WaitUntil([&] {
    return Alarms(master, "1012241 ").back() == "1012241 32 Fault||" + hosts_.ComputerName(master);
  }, kAnswer)) << servers_[master].All();
  EXPECT_TRUE(Alarms(standby, "1012240 ").empty()) << servers_[standby].All();
}

// On CLIENT the sample project's prefixes of both server types name the
// pair's server on SERVERA with SERVERB as its partner; asked of SERVERA's
// folder as "\\SERVERA\sample" (or "//SERVERA/sample"), CLIENT's service
// mirrors SERVERA's configuration and the answers are the same. A computer
// that CLIENT does not mirror, and a share that SERVERA does not have, are
// refused.
TEST_F(PairClientsTest, ThePrefixesAskedOfServerAsFolderGiveTheAnswersOfTheLocalConfiguration) {
  // A program of SERVERA uses its configuration: its distribution service
  // runs (it ends after its last client) and serves CLIENT's mirror.
  ASSERT_EQ(servers_[0].Ask("config hold", kAnswer), "00000000");
  // The first mirror, made right after SERVERA's service has started, binds.
  ASSERT_EQ(Ask("at \\\\SERVERA\\sample"), "00000000");
  for (const char* path : {"\\\\SERVERA\\sample", "//SERVERA/sample"}) {
    ASSERT_EQ(Ask(std::string("at ") + path), "00000000") << path;
    for (const auto& c : kSamplePrefixes) {
      const std::string local = Ask(std::string("lookup ") + c.prefix + " " + c.type);
      ExpectSampleAnswer(c, local);
      EXPECT_EQ(Ask(std::string("lookup-at ") + c.prefix + " " + c.type), local) << path << " " << c.prefix;
    }
  }
  // CLIENT's service answered from the mirror it made of SERVERA's data.
  EXPECT_NE(TextLogs(kClient, "VESSANY").find("GetDistData(\\\\SERVERA\\sample) Client:"), std::string::npos);
  EXPECT_NE(TextLogs(kClient, "VESSANY").find("-> create from XML"), std::string::npos);
  const std::string foreign = Ask("at \\\\SERVERB\\sample");
  EXPECT_EQ(foreign, "80070005") << "SERVERB is not mirrored";
  const std::string missing = Ask("at \\\\SERVERA\\nosuch");
  EXPECT_NE(missing.substr(0, 1), "0") << missing;
}

}  // namespace
}  // namespace road_test
