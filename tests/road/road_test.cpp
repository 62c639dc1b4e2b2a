// One call's road between two computers, from the installed tree: a client
// application on ROADA (CAL_ functions of the client access layer only)
// calls a server application on ROADB (the server access layer only)
// through ROADA's central communication client, the TCP provider and
// ROADB's central communication server; and the faults on that road.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/road/road_hosts.h"
#include "tests/road/road_program.h"
#include "tests/support/test_hosts.h"

namespace road_test {
namespace {

using Clock = std::chrono::steady_clock;

// Connect arguments: count, computer, service, endpoint, protocol flag 0
// (the computer's default), automatic reconnect, connect wait in ms.
std::string ConnectCommand(int count, bool reconnect, int wait_ms = 20000) {
  return "connect " + std::to_string(count) + " " + zyl::test::TestNetwork::Address(1) + " " +
         kService + " 8910 0 " + (reconnect ? "1 " : "0 ") + std::to_string(wait_ms);
}

// Patience for one step of thousands of calls (sanitizer builds are slow).
constexpr auto kLongStep = std::chrono::minutes(5);

class RoadTest : public ::testing::TestWithParam<SecurityMode> {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    ASSERT_EQ(hosts_.Start(GetParam()), "");
    ASSERT_EQ(hosts_.StartServerApp(), "");
    ASSERT_EQ(hosts_.StartClientApp(), "");
  }
  std::string Client(const std::string& command) { return RoadHosts::Ask(hosts_.client, command); }
  std::string Server(const std::string& command) { return RoadHosts::Ask(hosts_.server, command); }
  // Runs `step`, prints how long its `n` calls or messages took, returns its answer.
  template <typename Step>
  static std::string Timed(int n, const char* what, Step step) {
    const auto start = Clock::now();
    std::string answer = step();
    std::printf("[ road ] %d %s: %lld ms\n", n, what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - start)
                                           .count()));
    return answer;
  }
  // The first word and the number after it of a "connect <n> <hr> <ms>" answer.
  static std::string Head(const std::string& answer) {
    std::istringstream in(answer);
    std::string word, n, hr;
    in >> word >> n >> hr;
    return word + " " + n + " " + hr;
  }

  RoadHosts hosts_;
};

TEST_P(RoadTest, CallsAndMessagesBothWaysArriveByteExactOnce) {
  // The shipped mode carries the full load; the certificate mode differs
  // in its handshake and sealing only, a tenth of it shows that.
  const int n = GetParam() == SecurityMode::kPreSharedKey ? 10000 : 1000;
  const std::string count = std::to_string(n);
  auto client = [&](const std::string& c) { return RoadHosts::Ask(hosts_.client, c, kLongStep); };
  auto server = [&](const std::string& c) { return RoadHosts::Ask(hosts_.server, c, kLongStep); };
  ASSERT_EQ(Head(Client(ConnectCommand(1, false))), "connect 1 00000000");
  EXPECT_EQ(Server("wait connects 1 10000"), "connects 1");

  // Client to server: synchronous calls answered with their own bytes
  // transformed, then one-way messages; the server saw each number once.
  EXPECT_EQ(Timed(n, "client calls", [&] { return client("sync " + count + " 64"); }),
            "sync " + count + " 00000000");
  EXPECT_EQ(Timed(n, "client messages", [&] { return client("async " + count + " 64"); }),
            "async " + count + " 0");
  EXPECT_EQ(Server("wait messages " + count + " 30000"), "messages " + count);
  EXPECT_EQ(Server("received"), "received " + count + " " + count + " 0 0");

  // Server to client: synchronous requests that the client's callback
  // accepts only intact, and messages with completions.
  EXPECT_EQ(Timed(n, "server calls", [&] { return server("sync " + count + " 64"); }),
            "sync " + count + " 00000000");
  EXPECT_EQ(Timed(n, "server messages", [&] { return server("async " + count + " 64"); }),
            "async " + count + " 0");
  EXPECT_EQ(Client("received"), "received " + count + " " + count + " 0 0");

  // Blocks around and far beyond one transport package.
  for (int bytes : {8, 4095, 70000, 1000000}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Client("sync 5 " + std::to_string(bytes)), "sync 5 00000000");
    EXPECT_EQ(Server("sync 5 " + std::to_string(bytes)), "sync 5 00000000");
  }
  EXPECT_EQ(Client("disconnect"), "disconnected 00000000");
  EXPECT_EQ(Server("wait disconnects 1 10000"), "disconnects 1");
  EXPECT_EQ(Server("clients"), "clients 1 1 0");
}

INSTANTIATE_TEST_SUITE_P(SecurityModes, RoadTest,
                         ::testing::Values(SecurityMode::kPreSharedKey, SecurityMode::kCertificate),
                         [](const ::testing::TestParamInfo<SecurityMode>& info) {
                           return info.param == SecurityMode::kPreSharedKey ? "PreSharedKey"
                                                                            : "Certificate";
                         });

// The faults run in the shipped default configuration's key mode.
class RoadFaultTest : public RoadTest {
 protected:
  // The count of connected events the client will have seen after one more.
  std::string ConnectedEventsPlusOne() {
    std::istringstream in(Client("wait-connected 0 0"));
    std::string word;
    int seen = -1;
    in >> word >> seen;
    return std::to_string(seen + 1);
  }
};

TEST_P(RoadFaultTest, HarbekOfTheServerDiesAndComesBack) {
  ASSERT_EQ(Head(Client(ConnectCommand(1, true))), "connect 1 00000000");
  ASSERT_EQ(Client("sync 10 64"), "sync 10 00000000");
  const std::string again = ConnectedEventsPlusOne();
  hosts_.Kill(hosts_.host(1).harbek);
  EXPECT_EQ(Client("wait-lost 1 30000"), "lost 1");
  EXPECT_NE(Client("sync 1 64"), "sync 1 00000000");

  // Harbek back, the application's service installed again: the client
  // connects again by itself and calls go through.
  hosts_.server.CloseInput();
  hosts_.server.Wait(kRoadWait);
  ASSERT_EQ(hosts_.StartHarbek(1), "");
  ASSERT_EQ(hosts_.StartServerApp(), "");
  EXPECT_EQ(Client("wait-connected " + again + " 60000"), "connected " + again);
  EXPECT_EQ(Client("sync 100 64"), "sync 100 00000000");
}

TEST_P(RoadFaultTest, TheClientApplicationDiesAndTheServerGetsTheRundown) {
  ASSERT_EQ(Head(Client(ConnectCommand(1, false))), "connect 1 00000000");
  ASSERT_EQ(Server("wait connects 1 10000"), "connects 1");
  hosts_.Kill(hosts_.client);
  const std::string seen = Server("wait rundowns 1 60000");
  EXPECT_EQ(seen, "rundowns 1");
}

TEST_P(RoadFaultTest, ACutLinkRunsBothSidesDownAndTheRestoredLinkReconnects) {
  ASSERT_EQ(Head(Client(ConnectCommand(1, true))), "connect 1 00000000");
  ASSERT_EQ(Client("sync 10 64"), "sync 10 00000000");
  const std::string again = ConnectedEventsPlusOne();
  ASSERT_TRUE(hosts_.net().CutLink(1));
  const auto cut = Clock::now();
  EXPECT_EQ(Client("wait-lost 1 60000"), "lost 1");
  const auto lost_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut).count();
  EXPECT_EQ(Server("wait rundowns 1 60000"), "rundowns 1");
  // Watchdog passes every second; a silent peer must answer a ping within
  // two; the loss is seen well before a connection time-out would see it.
  std::printf("[ road ] link cut: the client saw the loss after %lld ms\n",
              static_cast<long long>(lost_ms));
  EXPECT_LT(lost_ms, 15000);

  ASSERT_TRUE(hosts_.net().RestoreLink(1));
  EXPECT_EQ(Client("wait-connected " + again + " 60000"), "connected " + again);
  EXPECT_EQ(Client("sync 100 64"), "sync 100 00000000");
}

// The server application is killed; the client calls while it is away and
// waits past several reconnect periods; once the application is back the
// client comes back by itself, and a client started afterwards connects and
// calls too.
TEST_P(RoadFaultTest, AClientThatCalledWhileTheServerWasAwayComesBack) {
  ASSERT_EQ(Head(Client(ConnectCommand(1, true))), "connect 1 00000000");
  ASSERT_EQ(Client("sync 10 64"), "sync 10 00000000");
  const std::string again = ConnectedEventsPlusOne();
  hosts_.Kill(hosts_.server);
  EXPECT_EQ(Client("wait-lost 1 30000"), "lost 1");
  for (int i = 0; i < 3; ++i) EXPECT_NE(Client("sync 1 64"), "sync 1 00000000");
  // A fresh client while the service is missing fails.
  zyl::test::ChildProcess early = hosts_.Run(0, ROAD_CLIENT, {RoadHosts::Installed("lib")});
  ASSERT_EQ(early.ReadLine(kRoadWait).value_or("<silent>"), "initialized 00000000");
  EXPECT_NE(Head(RoadHosts::Ask(early, ConnectCommand(1, false, 3000))), "connect 1 00000000");
  early.CloseInput();
  early.Wait(kRoadWait);
  std::this_thread::sleep_for(std::chrono::milliseconds(9000));  // past two reconnect periods: the case itself

  ASSERT_EQ(hosts_.StartServerApp(), "");
  EXPECT_EQ(Client("wait-connected " + again + " 60000"), "connected " + again);
  EXPECT_EQ(Client("sync 20 64"), "sync 20 00000000");
  zyl::test::ChildProcess late = hosts_.Run(0, ROAD_CLIENT, {RoadHosts::Installed("lib")});
  ASSERT_EQ(late.ReadLine(kRoadWait).value_or("<silent>"), "initialized 00000000");
  EXPECT_EQ(Head(RoadHosts::Ask(late, ConnectCommand(1, false))), "connect 1 00000000");
  EXPECT_EQ(RoadHosts::Ask(late, "sync 20 64"), "sync 20 00000000");
  late.CloseInput();
  EXPECT_EQ(late.Wait(kRoadWait), std::optional<int>(0));
}

TEST_P(RoadFaultTest, CorvaleOfTheClientDies) {
  ASSERT_EQ(Head(Client(ConnectCommand(1, false))), "connect 1 00000000");
  ASSERT_EQ(Client("sync 10 64"), "sync 10 00000000");
  hosts_.Kill(hosts_.host(0).corvale);
  EXPECT_EQ(Client("wait-lost 1 30000"), "lost 1");
  EXPECT_NE(Client("sync 1 64"), "sync 1 00000000");
}

INSTANTIATE_TEST_SUITE_P(ShippedMode, RoadFaultTest,
                         ::testing::Values(SecurityMode::kPreSharedKey),
                         [](const ::testing::TestParamInfo<SecurityMode>&) {
                           return std::string("PreSharedKey");
                         });

// The server application dies and is started again at once, over and
// over: each time its computer's central communication takes the old
// installation away and the new one in; the protocol's port listens after
// each restart and the client on the other computer comes back by itself.
// With pauses, a seeded random 0 to 200 ms lies between the end and the
// restart. The client's computer retries every 200 ms (its access layer's
// and its central communication's "ReconnectPeriod") instead of every 5 and
// 4 s, so that the 50 restarts wait on the reconnection rather than on the
// periods; the other fault tests keep the shipped periods.
class RoadRestartTest : public RoadFaultTest {
 protected:
  void SetUp() override {
    RoadFaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* key : {"HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\CAL",
                            "HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\1"}) {
      ASSERT_EQ(hosts_.RunToEnd(0, "bin/zylreg",
                                {"add", key, "/v", "ReconnectPeriod", "/t", "REG_DWORD", "/d", "200",
                                 "/f"}),
                "");
    }
  }
  // A plain TCP connect from the client's computer to the server's port.
  bool PortAccepts() {
    zyl::test::ChildProcess probe = hosts_.net().StartProgram(
        0, "/bin/bash",
        {"-c", "exec 3<>/dev/tcp/" + zyl::test::TestNetwork::Address(1) + "/8910"});
    return probe.Wait(kRoadWait).value_or(-1) == 0;
  }
  void RestartTheServerApplication(bool pauses) {
    constexpr int kRestarts = 50;
    constexpr unsigned kSeed = 6401;
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> pause_ms(0, 200);
    ASSERT_EQ(Head(Client(ConnectCommand(1, true))), "connect 1 00000000");
    ASSERT_EQ(Client("sync 10 64"), "sync 10 00000000");
    // Time spent per phase over all restarts (reported, not judged).
    enum Phase { kLoad, kInstall, kPort, kReconnect, kCalls, kPhases };
    long long phase_ms[kPhases] = {};
    auto mark = Clock::now();
    auto lap = [&](Phase phase) {
      const auto now = Clock::now();
      phase_ms[phase] += std::chrono::duration_cast<std::chrono::milliseconds>(now - mark).count();
      mark = now;
    };
    const auto start = Clock::now();
    for (int i = 0; i < kRestarts; ++i) {
      SCOPED_TRACE(testing::Message() << "restart " << i + 1 << " (seed " << kSeed << ")");
      const std::string again = ConnectedEventsPlusOne();
      // The next application is loaded beforehand, so that it installs
      // as soon as the first has ended, as a supervisor's restart does.
      zyl::test::ChildProcess next;
      mark = Clock::now();
      ASSERT_EQ(hosts_.StartHeldServerApp(&next), "");
      lap(kLoad);
      hosts_.Kill(hosts_.server);
      // The pause is the case itself: how soon the application comes back.
      if (pauses) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      ASSERT_EQ(hosts_.ListenServerApp(&next), "");
      lap(kInstall);
      ASSERT_TRUE(PortAccepts()) << "the server's computer refuses TCP on the protocol's port";
      lap(kPort);
      ASSERT_EQ(Client("wait-connected " + again + " 60000"), "connected " + again);
      lap(kReconnect);
      ASSERT_EQ(Client("sync 5 64"), "sync 5 00000000");
      lap(kCalls);
    }
    std::printf("[ road ] %d restarts%s: %lld ms (loading the next application %lld, ending and "
                "installing %lld, port %lld, reconnecting %lld, calls %lld)\n",
                kRestarts, pauses ? " with pauses" : "",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - start)
                                           .count()),
                phase_ms[kLoad], phase_ms[kInstall], phase_ms[kPort], phase_ms[kReconnect],
                phase_ms[kCalls]);
  }
};

TEST_P(RoadRestartTest, TheServerApplicationRestartedAtOnceIsReachedEachTime) {
  RestartTheServerApplication(false);
}

TEST_P(RoadRestartTest, TheServerApplicationRestartedAfterRandomPausesIsReachedEachTime) {
  RestartTheServerApplication(true);
}

INSTANTIATE_TEST_SUITE_P(ShippedMode, RoadRestartTest,
                         ::testing::Values(SecurityMode::kPreSharedKey),
                         [](const ::testing::TestParamInfo<SecurityMode>&) {
                           return std::string("PreSharedKey");
                         });

// Many logical connections of one computer to the service: every one
// connects and carries a call; connect time is reported, not judged. The
// channels and the per-connection roles of all connections are run by a few
// shared threads per process, so that the four processes together stay
// within a fixed number of threads however many connections there are.
class RoadScaleTest : public RoadTest {
 protected:
  // Resident kB and threads of the four processes of the road, in the order
  // of kRoadProcesses.
  struct Figures4 {
    long long rss[4] = {};
    long long threads[4] = {};
    long long object_kb[4] = {};  // resident in mappings of named objects' files
  };
  // Resident kB of the mappings of process `pid` of files below the
  // instances' object directories (records of named objects, the data of
  // named mappings): file pages, which the sanitizers leave alone.
  static long long ObjectFileKb(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool object_file = false;
    long long kb = 0;
    while (std::getline(smaps, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
        object_file = line.find("/run/kobj/") != std::string::npos ||
                      line.find("/zyl-kobj-") != std::string::npos;
      } else if (object_file && line.compare(0, 4, "Rss:") == 0) {
        kb += std::atoll(line.c_str() + 4);
      }
    }
    return kb;
  }
  static constexpr const char* kRoadProcesses[4] = {"client application", "Corvale", "Harbek",
                                                    "server application"};
  Figures4 RoadFigures() {
    const pid_t pids[4] = {hosts_.client.pid(), hosts_.host(0).corvale.pid(),
                           hosts_.host(1).harbek.pid(), hosts_.server.pid()};
    Figures4 f;
    for (int i = 0; i < 4; ++i) {
      std::istringstream in(road::ProcessFigures(std::to_string(pids[i])));
      in >> f.rss[i] >> f.threads[i];
      f.object_kb[i] = ObjectFileKb(pids[i]);
    }
    return f;
  }
};

// Threads of the four processes of the road together, with any number of
// connections.
constexpr long long kMostRoadThreads = 200;
// Resident kB in named objects' files per connection, the four processes
// together: the records of a connection's events share pages, so what grows
// is mostly the touched pages of its two mappings' data in each process.
constexpr long long kMostObjectKbPerConnection = 40;
TEST_P(RoadScaleTest, ManyConnectionsFromOneComputer) {
  const Figures4 before = RoadFigures();
  // In steps of 100, each step's connect time printed. 1000 by default;
  // ZYL_ROAD_CONNECTIONS asks for another number.
  const char* wanted = getenv("ZYL_ROAD_CONNECTIONS");
  const int steps = std::max(1, std::min(100, (wanted ? atoi(wanted) : 1000) / 100));
  const int total = steps * 100;
  int connected = 0;
  long long total_ms = 0;
  for (int step = 0; step < steps; ++step) {
    std::istringstream in(RoadHosts::Ask(hosts_.client, ConnectCommand(100, false), kLongStep));
    std::string word, first;
    int n = 0;
    long long ms = 0;
    in >> word >> n >> first >> ms;
    connected += n;
    total_ms += ms;
    std::printf("[ road ] connections %d..%d: %d connected in %lld ms (first failure %s)\n",
                step * 100 + 1, step * 100 + 100, n, ms, first.c_str());
    ASSERT_EQ(n, 100);
  }
  std::printf("[ road ] %d connections: connect %d in %lld ms\n", total, connected, total_ms);
  const std::string n = std::to_string(total);
  // One call on each connection.
  EXPECT_EQ(Timed(total, "calls, one on each connection",
                  [&] { return RoadHosts::Ask(hosts_.client, "sync " + n + " 64", kLongStep); }),
            "sync " + n + " 00000000");
  EXPECT_EQ(Server("wait connects " + n + " 60000"), "connects " + n);

  // Threads of the four processes together, whatever the number of
  // connections; the memory they grew by is printed (and measured without
  // the sanitizers by the road benchmark).
  const Figures4 after = RoadFigures();
  long long threads = 0, grown_kb = 0, object_kb = 0;
  for (int i = 0; i < 4; ++i) {
    object_kb += after.object_kb[i] - before.object_kb[i];
    std::printf("[ road ] %s: %lld -> %lld kB resident, %lld -> %lld threads\n", kRoadProcesses[i],
                before.rss[i], after.rss[i], before.threads[i], after.threads[i]);
    EXPECT_GT(after.threads[i], 0) << kRoadProcesses[i];
    threads += after.threads[i];
    grown_kb += after.rss[i] - before.rss[i];
  }
  const long long kb_per_connection = grown_kb / total;
  std::printf("[ road ] the four processes: %lld threads, %lld kB resident more per connection\n",
              threads, kb_per_connection);
  EXPECT_LE(threads, kMostRoadThreads);
  std::printf("[ road ] of which %.1f kB in named objects' files\n",
              static_cast<double>(object_kb) / total);
  EXPECT_LE(object_kb / total, kMostObjectKbPerConnection);
  EXPECT_EQ(Timed(total, "disconnects", [&] { return Client("disconnect"); }),
            "disconnected 00000000");
}

INSTANTIATE_TEST_SUITE_P(ShippedMode, RoadScaleTest,
                         ::testing::Values(SecurityMode::kPreSharedKey),
                         [](const ::testing::TestParamInfo<SecurityMode>&) {
                           return std::string("PreSharedKey");
                         });

}  // namespace
}  // namespace road_test
