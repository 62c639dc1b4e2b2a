// Two redundancy drivers in one process, joined by an in-memory channel
// through the real telegram writer, codec and parser, paced by hand.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/registry/registry_api.h"
#include "redundancy/control/tandrel_settings.h"
#include "redundancy/control/telegram/partner_info.h"
#include "redundancy/control/tests/driver_harness.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace zyl::redundancy;
using zyl::redundancy::test::ChannelFaults;
using zyl::redundancy::test::Node;
using zyl::redundancy::test::Pair;

int StateOf(Node& node) { return node.driver->MyState(); }

// Exactly one master and one standby.
::testing::AssertionResult OneMaster(Pair& pair, Node* expected_master) {
  const int a = StateOf(*pair.a);
  const int b = StateOf(*pair.b);
  Node* master = a == RCEI_MASTER ? pair.a.get() : b == RCEI_MASTER ? pair.b.get() : nullptr;
  if ((a == RCEI_MASTER) + (b == RCEI_MASTER) != 1 || (a != RCEI_STANDBY && b != RCEI_STANDBY)) {
    return ::testing::AssertionFailure() << "states " << a << "/" << b;
  }
  if (master != expected_master) {
    return ::testing::AssertionFailure() << "master is the other host, states " << a << "/" << b;
  }
  return ::testing::AssertionSuccess();
}

enum class Better { kA, kB, kTie };

struct StartCase {
  const char* name;
  int a_alone_ticks;  // A ticks alone before B starts (-1: B starts first)
  int b_alone_ticks;
  Better better;
  ChannelFaults faults;
};

class DriverPairStart : public zyl::test::InstanceTest,
                        public ::testing::WithParamInterface<StartCase> {};

TEST_P(DriverPairStart, ConvergesToOneMaster) {
  const StartCase& c = GetParam();
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Pair pair(seed, c.faults);
    if (c.better == Better::kA) pair.a->driver->OstlinInput(true);
    if (c.better == Better::kB) pair.b->driver->OstlinInput(true);
    Node* first = c.a_alone_ticks >= 0 ? pair.a.get() : pair.b.get();
    Node* second = first == pair.a.get() ? pair.b.get() : pair.a.get();
    const int alone = c.a_alone_ticks >= 0 ? c.a_alone_ticks : c.b_alone_ticks;
    pair.Start(*first, true);
    pair.Ticks(alone);
    pair.Start(*second, true);
    pair.Connect(true);
    pair.Ticks(60);
    // A tie never moves a settled master: when both start together, or on a
    // lossy channel, either host may settle first. Otherwise the better
    // host, or on a tie the first host of the pair, is master.
    Node* expected = c.better == Better::kB ? pair.b.get() : pair.a.get();
    if (c.better == Better::kTie && (c.faults.loss != 0 || c.a_alone_ticks == 0)) {
      expected = StateOf(*pair.a) == RCEI_MASTER ? pair.a.get() : pair.b.get();
    }
    ASSERT_TRUE(OneMaster(pair, expected));
    pair.Ticks(40);
    EXPECT_TRUE(OneMaster(pair, expected));
  }
}

constexpr ChannelFaults kClean{};
constexpr ChannelFaults kLossy{20, 10, true};

INSTANTIATE_TEST_SUITE_P(
    Orders, DriverPairStart,
    ::testing::Values(StartCase{"TogetherTie", 0, -1, Better::kTie, kClean},
                      StartCase{"TogetherABetter", 0, -1, Better::kA, kClean},
                      StartCase{"TogetherBBetter", 0, -1, Better::kB, kClean},
                      StartCase{"AFirstTie", 15, -1, Better::kTie, kClean},
                      StartCase{"AFirstBBetter", 15, -1, Better::kB, kClean},
                      StartCase{"AShortlyFirstBBetter", 3, -1, Better::kB, kClean},
                      StartCase{"BFirstTie", -1, 15, Better::kTie, kClean},
                      StartCase{"BFirstABetter", -1, 15, Better::kA, kClean},
                      StartCase{"BFirstBBetter", -1, 15, Better::kB, kClean},
                      StartCase{"LossyTogetherTie", 0, -1, Better::kTie, kLossy},
                      StartCase{"LossyAFirstBBetter", 15, -1, Better::kB, kLossy},
                      StartCase{"LossyBFirstTie", -1, 15, Better::kTie, kLossy},
                      StartCase{"LossyBFirstABetter", -1, 4, Better::kA, kLossy}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Converged pair with A master (A has the runtime).
class DriverPair : public zyl::test::InstanceTest {
 protected:
  // With `tie` both have the runtime and A, started first, is master.
  void Converge(Pair& pair, bool tie = false) {
    pair.a->driver->OstlinInput(true);
    if (tie) pair.b->driver->OstlinInput(true);
    pair.Start(*pair.a, true);
    if (tie) pair.Ticks(15);
    pair.Start(*pair.b, true);
    pair.Connect(true);
    pair.Ticks(30);
    ASSERT_TRUE(OneMaster(pair, pair.a.get()));
  }
};

TEST_F(DriverPair, LongScheduleOfInputChangesNeverGivesTwoStableMasters) {
  Pair pair(77, ChannelFaults{10, 5, true});
  Converge(pair);
  std::mt19937 inputs(4242);
  int checked = 0;
  for (int tick = 0; tick < 400; ++tick) {
    Node& node = inputs() % 2 ? *pair.a : *pair.b;
    switch (inputs() % 6) {
      case 0:
        node.driver->OstlinInput(!node.driver->OstlinRunning());
        break;
      case 1:
        node.driver->RPCInput(-1, -1, static_cast<int>(inputs() % 3), true);
        break;
      case 2:
        node.driver->ASInput(inputs() % 4, 1);
        break;
      default:
        break;  // quiet tick
    }
    pair.Tick();
    const bool stable = pair.a->driver->ValueStable() && pair.b->driver->ValueStable();
    const bool link = pair.a->driver->HasPartnerLink() && pair.b->driver->HasPartnerLink();
    if (stable && link) {
      ++checked;
      ASSERT_FALSE(StateOf(*pair.a) == RCEI_MASTER && StateOf(*pair.b) == RCEI_MASTER)
          << "tick " << tick;
    }
  }
  EXPECT_GT(checked, 100);
  pair.Ticks(40);
  EXPECT_EQ((StateOf(*pair.a) == RCEI_MASTER) + (StateOf(*pair.b) == RCEI_MASTER), 1);
}

TEST_F(DriverPair, PartnerInFaultMakesTheOtherMaster) {
  Pair pair(5);
  Converge(pair);
  pair.a->driver->InternalInput(RCEI_FAULT_ERROR, false, true);
  pair.Ticks(5);
  EXPECT_EQ(StateOf(*pair.a), RCEI_FAULT_ERROR);
  EXPECT_EQ(StateOf(*pair.b), RCEI_MASTER);
  EXPECT_DOUBLE_EQ(pair.a->driver->MyValue(), 0);
}

// The fault goes to the partner with the state telegram that announces it,
// not at a later pacer round: the partner is master before the next tick,
// whatever order the driver's threads run in (the seeds).
TEST_F(DriverPair, AFaultIsAnnouncedWithItsStateBeforeTheNextTick) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    Pair pair(seed);
    ASSERT_NO_FATAL_FAILURE(Converge(pair));
    const size_t sent = pair.a->host.Sent().size();
    // Between two pacer rounds, as a health check comes: the fault's change
    // of A's value is seen in A's value sample.
    pair.clock += pair.a->driver->Settings().CooldownTime / 2;
    pair.a->driver->InternalInput(RCEI_FAULT_ERROR, false, true);
    pair.RunUntilIdle();
    const std::vector<std::u16string> all = pair.a->host.Sent();
    bool announced = false;
    for (size_t i = sent; i < all.size(); ++i) {
      CPartnerInfo info(all[i].c_str(), all[i].size());
      WORD mine = 0, partner = 0;
      announced |= (info.Type() & 0xFF) == RQ_TYPE_STATE && info.GetStates(&mine, &partner) &&
                   mine == RCEI_FAULT_ERROR;
    }
    EXPECT_TRUE(announced);
    EXPECT_EQ(StateOf(*pair.b), RCEI_MASTER);
  }
}

TEST_F(DriverPair, PostponedFaultAppliedOncePartnerIsValidated) {
  Pair pair(6);
  Converge(pair, true);  // equal values: the partner's is at least ours
  pair.a->driver->InternalInput(RCEI_FAULT_ERROR, false, false);
  EXPECT_TRUE(pair.a->driver->FaultPostponed());
  EXPECT_EQ(StateOf(*pair.a), RCEI_MASTER);
  bool postponed_alarm = false;
  for (const auto& alarm : pair.a->host.Alarms()) postponed_alarm |= alarm.number == 1012363;
  EXPECT_TRUE(postponed_alarm);
  // The partner knows the postponed states: master goes out as 8, with an
  // update request, and the partner sees A as master with a postponed fault.
  pair.RunUntilIdle();
  bool sent_as_8 = false;
  for (const std::u16string& t : pair.a->host.Sent())
    sent_as_8 |= t.find(u">s?SRV1!8!3!1") != std::u16string::npos;
  EXPECT_TRUE(sent_as_8);
  EXPECT_TRUE(pair.b->driver->PartnerFaultPostponed());
  EXPECT_EQ(pair.b->driver->PartnerState(), RCEI_MASTER);
  // Another request while postponed is ignored.
  pair.a->driver->InternalInput(RCEI_STANDBY, false, false);
  EXPECT_TRUE(pair.a->host.Traced("ignore requested sate 3 due pending post poned fault state"));
  pair.Ticks(3);
  EXPECT_EQ(StateOf(*pair.a), RCEI_MASTER);
  EXPECT_TRUE(pair.a->driver->PartnerValidated());  // not yet synchronized
  pair.a->host.synchronized = true;
  pair.b->driver->RPCInput(-1, -1, 1, true);  // B's value rises and is sent
  pair.Ticks(10);
  EXPECT_FALSE(pair.a->driver->FaultPostponed());
  EXPECT_EQ(StateOf(*pair.a), RCEI_FAULT_ERROR);
  EXPECT_EQ(StateOf(*pair.b), RCEI_MASTER);
}

TEST_F(DriverPair, FailoverTelegramMakesTheMasterGiveWay) {
  Pair pair(7);
  Converge(pair, true);
  // B asks to become master while A is master beside it: the request sends
  // the failover telegram and leaves the state to the partner's answer (no
  // wait period here, so it ends at once with the time-out).
  EXPECT_EQ(pair.b->driver->TrySetState(RCEI_MASTER, 0, u"test", u"why"), E_FAIL);
  EXPECT_TRUE(pair.b->host.Traced("would lead to MASTER/MASTER -> send failover request"));
  EXPECT_EQ(StateOf(*pair.b), RCEI_STANDBY);
  bool failover_sent = false;
  for (const std::u16string& t : pair.b->host.Sent())
    failover_sent |= t.find(u">f!SRV2") != std::u16string::npos;
  EXPECT_TRUE(failover_sent);
  pair.RunUntilIdle();
  EXPECT_TRUE(pair.a->host.Traced("RQ_TYPE_FAILOVER switch down request from partner"));
  pair.Ticks(10);
  EXPECT_TRUE(OneMaster(pair, pair.b.get()));
}

// The cable between the pair, judged lost by one end and, `gap` ticks later
// (-1: never), by the other. A value that differs by the cable alone is a tie
// for the settle period: a gap within it never moves the master, a cable
// lost at one end only (its port) moves it once the period is over.
struct CableCase {
  const char* name;
  bool master_first;  // the master's end judges first
  int gap;
};

class DriverPairCable : public DriverPair, public ::testing::WithParamInterface<CableCase> {};

TEST_P(DriverPairCable, OnlyACableLostAtOneEndMovesTheMasterAfterTheSettlePeriod) {
  const CableCase& c = GetParam();
  Pair pair(11);
  // The cable joins a settled pair: a host that starts alone with its
  // cable waits for the partner, and two hosts starting together may settle
  // either way.
  Converge(pair, true);
  for (Node* node : {pair.a.get(), pair.b.get()}) {
    node->host.with_serial = true;
    node->host.serial_up = true;
    node->driver->SerInput(true);
  }
  pair.Ticks(20);
  ASSERT_TRUE(OneMaster(pair, pair.a.get()));
  Node& first = c.master_first ? *pair.a : *pair.b;
  Node& second = c.master_first ? *pair.b : *pair.a;
  const int rechecks = second.host.rechecks;
  first.driver->SerInput(false);
  const int settle_ticks =
      static_cast<int>(pair.a->driver->SharedLinkSettleMs() / pair.a->driver->Settings().CooldownTime);
  for (int tick = 0; tick < settle_ticks - 1; ++tick) {
    if (tick == c.gap) second.driver->SerInput(false);
    pair.Tick();
    ASSERT_TRUE(OneMaster(pair, pair.a.get())) << "tick " << tick;
  }
  pair.Ticks(40);
  Node* master = c.gap >= 0 ? pair.a.get() : c.master_first ? pair.b.get() : pair.a.get();
  EXPECT_TRUE(OneMaster(pair, master));
  // Where the other end still had the cable when the partner's value fell,
  // it was asked to judge its cable again.
  if (c.gap < 0) { EXPECT_GT(second.host.rechecks, rechecks); }
}

INSTANTIATE_TEST_SUITE_P(Ends, DriverPairCable,
                         ::testing::Values(CableCase{"MasterFirstThenStandby", true, 2},
                                           CableCase{"MasterFirstStandbyLate", true, 5},
                                           CableCase{"StandbyFirstThenMaster", false, 2},
                                           CableCase{"MasterOnly", true, -1},
                                           CableCase{"StandbyOnly", false, -1}),
                         [](const ::testing::TestParamInfo<CableCase>& info) { return info.param.name; });

// A multi-client that comes or goes on one server changes its value by as
// much as the cable's weight does (both 2 by default). Both servers must
// take the same comparison from it: with a cable configured (working or
// not) both hold it as a tie for the settle period, without one neither
// does; whichever server became the better one is master at the end, and
// no pacer tick ever shows two masters.
enum class Cable { kNone, kUp, kDown };

struct ClientCase {
  const char* name;
  Cable cable;
  bool master_changes;  // else the standby's multi-client changes
  bool gained;          // the client connects (else it goes)
};

class DriverPairClient : public DriverPair, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(DriverPairClient, BothServersTakeTheSameComparisonFromAClientChange) {
  const ClientCase& c = GetParam();
  Pair pair(13);
  ASSERT_NO_FATAL_FAILURE(Converge(pair, true));
  for (Node* node : {pair.a.get(), pair.b.get()}) {
    node->host.with_serial = c.cable != Cable::kNone;
    node->host.serial_up = c.cable == Cable::kUp;
    if (c.cable == Cable::kUp) node->driver->SerInput(true);
    // Before a client goes, both have one.
    if (!c.gained) node->driver->RPCInput(-1, -1, 1, true);
  }
  pair.Ticks(30);
  ASSERT_TRUE(OneMaster(pair, pair.a.get()));
  Node& changed = c.master_changes ? *pair.a : *pair.b;
  changed.driver->RPCInput(-1, -1, c.gained ? 1 : 0, true);
  // B is the better server when the master lost a client or the standby
  // gained one.
  const bool b_better = c.master_changes != c.gained;
  const int settle_ticks = static_cast<int>(pair.a->driver->SharedLinkSettleMs() /
                                            pair.a->driver->Settings().CooldownTime);
  // Fewer ticks than the regular update's 31 quiet ones: the switch must
  // complete by the telegrams it sends itself.
  for (int tick = 0; tick < settle_ticks + 12; ++tick) {
    pair.Tick();
    ASSERT_FALSE(StateOf(*pair.a) == RCEI_MASTER && StateOf(*pair.b) == RCEI_MASTER)
        << "tick " << tick;
    if (c.cable != Cable::kNone && tick < settle_ticks) {
      ASSERT_TRUE(OneMaster(pair, pair.a.get())) << "tick " << tick;
    }
    // Without a cable nothing waits for the settle period.
    if (c.cable == Cable::kNone && tick == settle_ticks - 1) {
      EXPECT_TRUE(OneMaster(pair, b_better ? pair.b.get() : pair.a.get()));
    }
  }
  EXPECT_TRUE(OneMaster(pair, b_better ? pair.b.get() : pair.a.get()));
  EXPECT_EQ(pair.a->host.Traced("differ by the cable alone"),
            pair.b->host.Traced("differ by the cable alone"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DriverPairClient,
    ::testing::Values(ClientCase{"NoCableStandbyGains", Cable::kNone, false, true},
                      ClientCase{"NoCableMasterLoses", Cable::kNone, true, false},
                      ClientCase{"NoCableStandbyLoses", Cable::kNone, false, false},
                      ClientCase{"NoCableMasterGains", Cable::kNone, true, true},
                      ClientCase{"CableUpStandbyGains", Cable::kUp, false, true},
                      ClientCase{"CableUpMasterLoses", Cable::kUp, true, false},
                      ClientCase{"CableUpStandbyLoses", Cable::kUp, false, false},
                      ClientCase{"CableDownStandbyGains", Cable::kDown, false, true},
                      ClientCase{"CableDownMasterLoses", Cable::kDown, true, false},
                      ClientCase{"CableDownMasterGains", Cable::kDown, true, true}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

TEST_F(DriverPair, RegularUpdateOnThe31stQuietTick) {
  Pair pair(8);
  Converge(pair);
  pair.muted = pair.b.get();  // A hears nothing more from B
  std::vector<int> update_ticks;
  for (int tick = 0; tick < 70; ++tick) {
    const size_t before = pair.a->host.Traces().size();
    pair.Tick();
    const auto traces = pair.a->host.Traces();
    for (size_t i = before; i < traces.size(); ++i) {
      if (traces[i].find("launching regular partner update") != std::string::npos) {
        update_ticks.push_back(tick);
      }
    }
  }
  ASSERT_GE(update_ticks.size(), 2u);
  EXPECT_EQ(update_ticks[1] - update_ticks[0], 31);
  EXPECT_LE(update_ticks[0], 30);
}

struct LossCase {
  const char* name;
  bool network;  // terminal-bus adapter of A after the loss
  bool serial_configured;
  bool a_master;  // A's state before
  int expected;
};

class DriverPairLinkLoss : public DriverPair, public ::testing::WithParamInterface<LossCase> {};

TEST_P(DriverPairLinkLoss, LastLinkLost) {
  const LossCase& c = GetParam();
  const DWORD port = c.serial_configured ? 1 : 0;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, u"CommPort", REG_DWORD, &port, 4);
  Pair pair(9);
  if (!c.a_master) pair.b->driver->OstlinInput(true);
  pair.a->driver->OstlinInput(c.a_master);
  pair.Start(*pair.a, true);
  pair.Start(*pair.b, true);
  pair.Connect(true);
  pair.Ticks(30);
  ASSERT_EQ(StateOf(*pair.a), c.a_master ? RCEI_MASTER : RCEI_STANDBY);
  pair.a->driver->RPCInput(0, 0, -1, c.network);
  pair.RunUntilIdle();
  EXPECT_FALSE(pair.a->driver->HasPartnerLink());
  EXPECT_EQ(StateOf(*pair.a), c.expected);
  EXPECT_EQ(pair.a->driver->PartnerState(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverPairLinkLoss,
    ::testing::Values(LossCase{"BusUpStandbyBecomesMaster", true, true, false, RCEI_MASTER},
                      LossCase{"BusUpMasterStays", true, false, true, RCEI_MASTER},
                      LossCase{"BusDownNoCableStandby", false, false, true, RCEI_STANDBY},
                      LossCase{"BusDownCableKeepsMaster", false, true, true, RCEI_MASTER},
                      LossCase{"BusDownCableKeepsStandby", false, true, false, RCEI_STANDBY}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// Every link between a settled pair is cut: each server is master alone.
// The links come back, and for a moment nothing of B reaches A (B's paths
// to A come up later): B gives way to A, and tells A so in the state A last
// heard from it before the cut. B's one request for an answer is lost on
// every path, and nothing changes after that for either server. A must
// take B's state from B's telegrams, long before the regular update.
TEST_F(DriverPair, AfterEveryLinkCameBackThePartnersUnchangedStateIsHeardAgain) {
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    Pair pair(seed);
    ASSERT_NO_FATAL_FAILURE(Converge(pair, true));
    pair.a->driver->RPCInput(0, 0, -1, true);
    pair.b->driver->RPCInput(0, 0, -1, true);
    pair.RunUntilIdle();
    ASSERT_EQ(StateOf(*pair.a), RCEI_MASTER);
    ASSERT_EQ(StateOf(*pair.b), RCEI_MASTER);
    // The first standby state of B that asks for an answer, each copy.
    std::u16string lost;
    pair.drop = [&](const Node* from, const std::u16string& telegram) {
      const size_t mark = telegram.find(u">s?SRV2!3!");
      if (from != pair.b.get() || mark == std::u16string::npos) return false;
      if (lost.empty()) lost = telegram.substr(0, mark);
      return telegram.compare(0, mark, lost) == 0;
    };
    pair.muted = pair.b.get();
    pair.Connect(true);
    pair.Ticks(3);
    pair.muted = nullptr;
    pair.Ticks(20);
    EXPECT_FALSE(lost.empty());
    EXPECT_TRUE(OneMaster(pair, pair.a.get()));
    EXPECT_EQ(pair.a->driver->PartnerState(), RCEI_STANDBY);
    EXPECT_EQ(pair.b->driver->PartnerState(), RCEI_MASTER);
  }
}

// The standby B hears A's quit telegram, and A's links go later, B's
// terminal bus judged down (so the loss alone keeps B standby, with or
// without a cable configured). However long
// the stopping partner stays linked, and whether its link ends with a
// disconnect (which the handler reports as the partner lost) or a run-down,
// B becomes master once the links are gone. Without the quit B stays.
struct ShutdownCase {
  const char* name;
  bool cable;  // serial link configured
  bool quit;
  int linked_ticks;     // pacer ticks between the quit and the loss
  bool reported_lost;   // the handler also reports the partner lost
  int expected;
};

class DriverPairShutdown : public DriverPair,
                           public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(DriverPairShutdown, SurvivorOfAnAnnouncedShutdownBecomesMaster) {
  const ShutdownCase& c = GetParam();
  const DWORD port = c.cable ? 1 : 0;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, u"CommPort", REG_DWORD, &port, 4);
  Pair pair(12);
  Converge(pair);
  pair.muted = pair.a.get();  // A is stopping: nothing more from it
  if (c.quit) {
    const std::u16string quit = u"32768>q!srv1";
    pair.b->driver->PartnerInput(quit.data(), quit.size(), SOURCE_RPC_CLIENT);
  }
  pair.Ticks(c.linked_ticks);
  EXPECT_EQ(StateOf(*pair.b), RCEI_STANDBY);  // A is still linked
  pair.b->driver->RPCInput(0, 0, -1, false);
  if (c.reported_lost) pair.b->driver->CounselorUpdate(true);
  pair.RunUntilIdle();
  ASSERT_FALSE(pair.b->driver->HasPartnerLink());
  pair.Ticks(5);
  EXPECT_EQ(StateOf(*pair.b), c.expected);
  EXPECT_EQ(pair.b->driver->PartnerState(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverPairShutdown,
    ::testing::Values(
        ShutdownCase{"QuitThenRunDownAtOnce", true, true, 0, false, RCEI_MASTER},
        ShutdownCase{"QuitThenRunDownAfterTheTries", false, true, 6, false, RCEI_MASTER},
        ShutdownCase{"QuitThenDisconnectAfterTheTries", true, true, 6, true, RCEI_MASTER},
        ShutdownCase{"RunDownWithoutQuitKeepsStandby", false, false, 6, false, RCEI_STANDBY}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return info.param.name; });

TEST_F(DriverPair, DisconnectCountdownEntersDefaultState) {
  for (const bool lan_only : {false, true}) {
    Pair pair(10);
    pair.a->host.with_lan = lan_only;
    pair.Start(*pair.a, true);
    if (lan_only) pair.a->driver->ReduLanInput(true);
    pair.Ticks(9);
    EXPECT_EQ(StateOf(*pair.a), RCEI_UNINITIALIZED);
    pair.Ticks(3);
    EXPECT_EQ(StateOf(*pair.a), RCEI_MASTER) << lan_only;
    EXPECT_TRUE(
        pair.a->host.Traced("P2P_DISCONNECT countdown finished -> entering default state 2"));
    Pair second(11);
    second.Start(*second.b, true);
    second.Ticks(12);
    EXPECT_EQ(StateOf(*second.b), RCEI_STANDBY);
  }
}

}  // namespace
