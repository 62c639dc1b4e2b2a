// A redundant server pair across three computers, from the installed tree
// (the computers and the probes: pair_install_fixture.h): the start, the
// failovers, the cuts of each link and garbage on each channel.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/road/pair_install_fixture.h"

namespace road_test {
namespace {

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
  for (const auto& c : kSamplePrefixes) ExpectSampleAnswer(c, Ask(std::string("lookup ") + c.prefix + " " + c.type));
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
  std::printf("[ figures  ] killed master: gone told %.2f s, disconnected told %.2f s, partner master %.1f s, "
              "client told %.1f s\n",
              Seconds(*WhenToldGone(master, killed) - killed),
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
  ASSERT_NO_FATAL_FAILURE(ConnectApplications());
  Clock::time_point failed, fault, taken;
  ASSERT_NO_FATAL_FAILURE(FailMastersApplication(master, &failed, &fault, &taken));
  EXPECT_TRUE(WaitUntil([&] { return WhenTold(master, 4, failed).has_value(); }, kAnswer)) << client_.All();
  ExpectOneMasterSince(master, failed, taken);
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
  const std::optional<Clock::time_point> both = BothMaster(master, id, all_cut, 45s);
  ASSERT_TRUE(both.has_value());
  std::printf("[ figures  ] all three cut: both master %.1f s after the cable cut\n", Seconds(*both - all_cut));

  // Repaired: one master.
  const auto repaired = Clock::now();
  ASSERT_TRUE(hosts_.net().CutBetween({0, 1}, false)) << hosts_.net().error();
  ASSERT_TRUE(hosts_.net().RestoreSecondLink(master));
  cable_->Cut(false);
  const int after = SettledMaster(60s);
  ASSERT_GE(after, 0) << servers_[0].All() << "\n" << servers_[1].All();
  const auto one = Clock::now();
  EXPECT_LE(one - repaired, kRepairedToOneMaster);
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
