// One redundancy driver against the fake module: duplicate windows, the
// results of TrySetState, fault actions, alarms, cable reports and the
// handling of single partner telegrams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "platform/registry/registry_api.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/tandrel_settings.h"
#include "redundancy/control/tests/driver_harness.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace zyl::redundancy;
using zyl::redundancy::test::AlarmRequest;
using zyl::redundancy::test::Node;

struct SequenceCase {
  const char* name;
  DWORD last;
  DWORD sequence;
  bool old;
};

class DuplicateWindow : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(DuplicateWindow, OldOrTaken) {
  EXPECT_EQ(IsOldSequence(GetParam().last, GetParam().sequence), GetParam().old);
}

INSTANTIATE_TEST_SUITE_P(After20And100, DuplicateWindow,
                         ::testing::Values(SequenceCase{"After20_0", 20, 0, true},
                                           SequenceCase{"After20_20", 20, 20, true},
                                           SequenceCase{"After20_21", 20, 21, false},
                                           SequenceCase{"After20_16371", 20, 16371, false},
                                           SequenceCase{"After20_16372", 20, 16372, true},
                                           SequenceCase{"After20_16383", 20, 16383, true},
                                           SequenceCase{"After100_67", 100, 67, false},
                                           SequenceCase{"After100_68", 100, 68, true},
                                           SequenceCase{"After100_100", 100, 100, true},
                                           SequenceCase{"After100_101", 100, 101, false},
                                           SequenceCase{"After16383_0", 16383, 0, false}),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) {
                           return info.param.name;
                         });

class DriverTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    zyl::test::InstanceTest::SetUp();
    CRedundancyDriver::ResetCableReports();
  }
  static void PutDword(const WCHAR* name, DWORD value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, name, REG_DWORD, &value, 4);
  }
  void Drain(Node& node) {
    std::mt19937 random(1);
    for (int i = 0; i < 10000 && node.RunOne(&random); ++i) {
    }
  }
  void Tick(Node& node, int count = 1) {
    for (int i = 0; i < count; ++i) {
      clock_ += 2000;
      node.driver->Pacer();
      Drain(node);
    }
  }
  void Feed(Node& node, const std::u16string& telegram) {
    node.driver->PartnerInput(telegram.data(), telegram.size(), SOURCE_RPC_SERVER);
    Drain(node);
  }
  // A node linked to a partner that the test plays by hand.
  std::unique_ptr<Node> LinkedNode() {
    auto node = std::make_unique<Node>(u"SRV1", RCEI_MASTER, &clock_);
    node->driver->SetDisconnectCountdown(10);
    node->driver->RPCInput(1, 1, 0, true);
    Drain(*node);
    Tick(*node, 3);
    return node;
  }
  static size_t Count(const std::vector<std::u16string>& sent, const std::u16string& part,
                      size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < sent.size(); ++i) n += sent[i].find(part) != std::u16string::npos;
    return n;
  }
  DWORD clock_ = 5000;
};

TEST_F(DriverTest, RepeatedSequenceDroppedButQuitTaken) {
  auto node = LinkedNode();
  node->driver->AddCommitted(0x18);
  Feed(*node, u"40>w!srv2!1");
  Feed(*node, u"40>w!srv2!1");
  EXPECT_TRUE(node->host.Traced("RedDrv::PartnerInput[RPCSrv:40] - RQ_TYPE_WMI old, dropped"));
  Feed(*node, u"32768>q!srv2");
  Feed(*node, u"32768>q!srv2");
  size_t quits = 0;
  for (const std::string& line : node->host.Traces()) {
    quits += line.find("RQ_TYPE_QUIT shutdown announcement") != std::string::npos;
  }
  EXPECT_EQ(quits, 2u);
}

// The partner sends each telegram on every path; here the copies of 52 and
// 53 that took the fast path were lost, and 54 came first. The slow path's
// 52 and 53 are then still the first copies and are taken; copies of taken
// numbers, and a state older than the state taken, are old.
TEST_F(DriverTest, FirstCopyBehindANewerNumberOfAnotherKindIsTaken) {
  auto node = LinkedNode();
  node->driver->AddCommitted(0x18);
  Feed(*node, u"50>s!srv2!3!0!1");
  struct Step {
    const char16_t* telegram;
    bool taken;
  };
  const Step steps[] = {
      {u"54>n!srv2!117637120!117637120", true},
      {u"52>s?srv2!2!0!1", true},
      {u"53>w!srv2!1", true},
      {u"52>s?srv2!2!0!1", false},
      {u"54>n!srv2!117637120!117637120", false},
      {u"51>s!srv2!3!0!1", false},
      {u"53>w!srv2!1", false},
      {u"55>s!srv2!2!0!1", true},
      {u"90>w!srv2!1", true},
      {u"60>s?srv2!2!0!1", true},
      {u"60>s?srv2!2!0!1", false},
  };
  for (const Step& step : steps) {
    const std::u16string telegram = step.telegram;
    SCOPED_TRACE(std::string(telegram.begin(), telegram.end()));
    const size_t before = node->host.Traces().size();
    Feed(*node, telegram);
    const std::vector<std::string> traces = node->host.Traces();
    bool dropped = false;
    for (size_t i = before; i < traces.size(); ++i) {
      dropped |= traces[i].find("old, dropped") != std::string::npos;
    }
    EXPECT_EQ(!dropped, step.taken);
  }
  EXPECT_EQ(node->driver->PartnerState(), RCEI_MASTER);
}

TEST_F(DriverTest, QuitMakesTheCounselorSuggestMaster) {
  auto node = LinkedNode();
  Feed(*node, u"32768>q!srv2");
  Tick(*node, 6);
  size_t consulted = 0;
  for (const std::string& line : node->host.Traces()) {
    consulted += line.find("RedDrv::Pacer - evaluating counselor suggest 2") != std::string::npos;
  }
  // Once taken, the suggestion equals the state and is not traced again.
  EXPECT_EQ(consulted, 1u);
  EXPECT_TRUE(node->host.Traced("RedDrv::InternalInput - required state: 2, bNotifypartner:0"));
  EXPECT_EQ(node->driver->MyState(), RCEI_MASTER);
  node->driver->CounselorUpdate(false);
  EXPECT_TRUE(node->host.Traced("CCounselor::Analysis - internal suggested state changed 2 -> 0"));
}

TEST_F(DriverTest, ValueMismatchNegotiatesAndTinyDifferenceCommits) {
  auto node = LinkedNode();
  const double mine = node->driver->MyValue();
  const size_t before = node->host.Sent().size();
  char text[96];
  std::snprintf(text, sizeof(text), "9>v!srv2!20.000000!%f", mine + 0.5);
  Feed(*node, std::u16string(text, text + std::strlen(text)));
  EXPECT_TRUE(node->driver->ValueNegotiating());
  EXPECT_GE(Count(node->host.Sent(), u">v!SRV1!", before), 1u);
  EXPECT_FALSE(node->driver->Committed() & 0x10);
  std::snprintf(text, sizeof(text), "10>v!srv2!20.000000!%.7f", mine + 1e-7);
  Feed(*node, std::u16string(text, text + std::strlen(text)));
  EXPECT_FALSE(node->driver->ValueNegotiating());
  EXPECT_TRUE(node->driver->Committed() & 0x10);
  EXPECT_DOUBLE_EQ(node->driver->PartnerValue(), 20.0);
}

// The partner's first value came while this host's own value was stepping,
// so it was put off. A state telegram then asks the partner for its value;
// the answer repeats the value already seen and must commit it, or every
// further state telegram (each copy of it, over each link) asks again.
TEST_F(DriverTest, ValueAskedForAfterAnUnstableStartIsCommittedFromTheAnswer) {
  auto node = LinkedNode();
  // The step, sampled at a tick of its own.
  clock_ += 2000;
  node->driver->OstlinInput(true);
  Drain(*node);
  const double mine = node->driver->MyValue();
  char value[96];
  std::snprintf(value, sizeof(value), "20>v!srv2!20.000000!%f", mine);
  Feed(*node, std::u16string(value, value + std::strlen(value)));
  ASSERT_FALSE(node->driver->ValueStable());
  ASSERT_FALSE(node->driver->Committed() & 0x10);
  for (int i = 0; i < 20 && !node->driver->ValueStable(); ++i) Tick(*node);
  ASSERT_TRUE(node->driver->ValueStable());
  ASSERT_FALSE(node->driver->Committed() & 0x10);

  size_t before = node->host.Sent().size();
  Feed(*node, u"21>s!srv2!3!0!1");
  ASSERT_GE(Count(node->host.Sent(), u">v?SRV1!", before), 1u);
  std::snprintf(value, sizeof(value), "22>v!srv2!20.000000!%f", mine);
  Feed(*node, std::u16string(value, value + std::strlen(value)));
  EXPECT_TRUE(node->driver->Committed() & 0x10);
  EXPECT_DOUBLE_EQ(node->driver->PartnerValue(), 20.0);
  // Committed: the partner's states ask for nothing more.
  before = node->host.Sent().size();
  Feed(*node, u"23>s!srv2!3!0!1");
  Feed(*node, u"24>s!srv2!3!0!1");
  EXPECT_EQ(Count(node->host.Sent(), u">v?SRV1!", before), 0u);
}

TEST_F(DriverTest, PartnerStateEightIsMasterWithPostponedFault) {
  auto node = LinkedNode();
  Feed(*node, u"11>s!srv2!8!0!1");
  EXPECT_TRUE(node->driver->PartnerFaultPostponed());
  EXPECT_EQ(node->driver->PartnerState(), RCEI_MASTER);
  Feed(*node, u"12>s!srv2!3!0!1");
  EXPECT_FALSE(node->driver->PartnerFaultPostponed());
}

// The last link to the partner goes and comes back while the partner's
// state stays as it was. The loss forgets the partner's state; the partner,
// for which nothing changed, goes on sending the same state telegram
// without asking for an answer, and its one update request may be lost (a
// lost datagram, or a copy of it taken as old). Such a telegram repeats the
// last one received before the loss, yet it is the only source of the
// partner's state: it must set it again, while a repeat of a state already
// held is still passed over.
struct RelinkCase {
  const char* name;
  bool cable;  // the lost link is the cable; otherwise both RPC links
};

class DriverRelink : public DriverTest, public ::testing::WithParamInterface<RelinkCase> {};

TEST_P(DriverRelink, PartnerStateRepeatedAfterTheLinksCameBackIsTakenAgain) {
  const RelinkCase& c = GetParam();
  PutDword(u"CommPort", 1);
  auto node = LinkedNode();
  auto link = [&](bool up) {
    if (c.cable) {
      node->host.serial_up = up;
      node->driver->SerInput(up);
    } else {
      node->driver->RPCInput(up ? 1 : 0, up ? 1 : 0, -1, true);
    }
    Drain(*node);
  };
  if (c.cable) {
    node->host.with_serial = true;
    link(true);
    node->driver->RPCInput(0, 0, -1, true);
    Drain(*node);
  }
  const double mine = node->driver->MyValue();
  char value[96];
  std::snprintf(value, sizeof(value), "20>v!srv2!20.000000!%f", mine);
  Feed(*node, std::u16string(value, value + std::strlen(value)));
  Feed(*node, u"21>s!srv2!3!0!1");
  Feed(*node, u"22>s!srv2!3!2!1");
  ASSERT_EQ(node->driver->MyState(), RCEI_MASTER);
  ASSERT_EQ(node->driver->PartnerState(), RCEI_STANDBY);
  ASSERT_EQ(node->driver->Committed() & 0x18, 0x18u);

  link(false);
  ASSERT_FALSE(node->driver->HasPartnerLink());
  ASSERT_EQ(node->driver->PartnerState(), RCEI_UNINITIALIZED);
  link(true);
  ASSERT_TRUE(node->driver->HasPartnerLink());
  Feed(*node, u"30>s!srv2!3!2!1");
  EXPECT_EQ(node->driver->PartnerState(), RCEI_STANDBY);
  EXPECT_EQ(node->driver->MyState(), RCEI_MASTER);
  const size_t before = node->host.Sent().size();
  Feed(*node, u"30>s!srv2!3!2!1");  // the copy over another path
  EXPECT_TRUE(node->host.Traced("RedDrv::PartnerInput[RPCSrv:30] - RQ_TYPE_STATE old, dropped"));
  Feed(*node, u"31>s!srv2!3!2!1");  // a repeat of what is held
  EXPECT_FALSE(node->host.Traced("RedDrv::PartnerInput[RPCSrv:31] RQ_TYPE_STATE"));
  EXPECT_EQ(Count(node->host.Sent(), u">s!SRV1!2!3!", before), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, DriverRelink,
                         ::testing::Values(RelinkCase{"RpcLinks", false}, RelinkCase{"Cable", true}),
                         [](const ::testing::TestParamInfo<RelinkCase>& info) {
                           return info.param.name;
                         });

TEST_F(DriverTest, AsRetryIsCountedAndFires) {
  auto node = LinkedNode();
  node->driver->ASInput(3, 1);
  Drain(*node);
  Tick(*node, 3);
  Feed(*node, u"13>a!srv2!2!1!1!1");  // the partner sees 1 AS here, not 3
  ASSERT_TRUE(node->driver->ASNegotiating());
  const size_t before = node->host.Sent().size();
  Tick(*node, 4);
  EXPECT_EQ(Count(node->host.Sent(), u">a?SRV1!3!", before), 0u);
  Tick(*node, 1);  // the fifth tick: one telegram, on both RPC links
  EXPECT_EQ(Count(node->host.Sent(), u">a?SRV1!3!", before), 2u);
}

TEST_F(DriverTest, StandaloneTakesRequestsDirectly) {
  Node node(u"SRV1", RCEI_STANDALONE, &clock_);
  node.driver->InternalInput(RCEI_STANDALONE, false, true);
  EXPECT_EQ(node.driver->MyState(), RCEI_STANDALONE);
  node.driver->InternalInput(RCEI_MASTER, false, false);
  EXPECT_EQ(node.driver->MyState(), RCEI_STANDALONE);
  node.driver->InternalInput(RCEI_FAULT_ERROR, false, false);
  EXPECT_EQ(node.driver->MyState(), RCEI_FAULT_ERROR);
  EXPECT_EQ(node.driver->AnswerHold(), 0);
}

struct TrySetCase {
  const char* name;
  int request;
  HRESULT expected;
  int state_after;
};

class DriverTrySetState : public DriverTest, public ::testing::WithParamInterface<TrySetCase> {};

TEST_P(DriverTrySetState, Standalone) {
  Node node(u"SRV1", RCEI_STANDALONE, &clock_);
  const TrySetCase& c = GetParam();
  EXPECT_EQ(node.driver->TrySetState(c.request, 1, u"", u""), c.expected);
  EXPECT_EQ(node.driver->MyState(), c.state_after);
}

INSTANTIATE_TEST_SUITE_P(Results, DriverTrySetState,
                         ::testing::Values(TrySetCase{"AlreadySet", 0, S_OK, 0},
                                           TrySetCase{"Standalone", 1, S_OK, 1},
                                           TrySetCase{"MasterNotReachable", 2, E_PENDING, 0},
                                           TrySetCase{"Fault", 4, S_OK, 4},
                                           TrySetCase{"SwitchDownRefused", 7, E_INVALIDARG, 0},
                                           TrySetCase{"ZeroRefused", -3, E_INVALIDARG, 0}),
                         [](const ::testing::TestParamInfo<TrySetCase>& info) {
                           return info.param.name;
                         });

TEST_F(DriverTest, TrySetStateFaultIsLoggedWithOriginator) {
  Node node(u"SRV1", RCEI_STANDALONE, &clock_);
  EXPECT_EQ(node.driver->TrySetState(RCEI_FAULT_ERROR, 1, u"SelfDiagnosis", u"RAID status"), S_OK);
  ASSERT_FALSE(node.host.LogEntries().empty());
  EXPECT_EQ(node.host.LogEntries().back(), u"Fault set by SelfDiagnosis reason: RAID status");
  for (const AlarmRequest& alarm : node.host.Alarms()) EXPECT_NE(alarm.number, 1012240u);
}

TEST_F(DriverTest, TrySetStateTimeOutCancelAndBusy) {
  PutDword(u"CooldownTime", 1000);
  Node node(u"SRV1", RCEI_MASTER, &clock_);
  // Nothing runs the driver's queues: the request times out.
  EXPECT_EQ(node.driver->TrySetState(RCEI_STANDBY, 0, u"", u""), E_FAIL);
  // A postponed fault makes every other request end cancelled.
  node.driver->OstlinInput(true);
  node.driver->InternalInput(RCEI_FAULT_ERROR, false, false);
  ASSERT_TRUE(node.driver->FaultPostponed());
  EXPECT_EQ(node.driver->TrySetState(RCEI_MASTER, 1, u"", u""), E_ABORT);
  // A refused request releases the set-state mutex; a waiting one holds it.
  EXPECT_EQ(node.driver->TrySetState(7, 1, u"", u""), E_INVALIDARG);
  Node busy(u"SRV3", RCEI_MASTER, &clock_);
  HRESULT first = S_OK;
  std::thread holder([&] { first = busy.driver->TrySetState(RCEI_MASTER, 3, u"", u""); });
  ASSERT_TRUE(
      zyl::test::WaitUntil([&] { return busy.host.Traced("START..."); }, zyl::test::kDefaultWait));
  EXPECT_EQ(busy.driver->TrySetState(RCEI_STANDBY, 1, u"", u""), E_UNEXPECTED);
  holder.join();
  EXPECT_EQ(first, E_FAIL);
}

class DriverFaultActions : public DriverTest {
 protected:
  std::unique_ptr<Node> FaultedNode(DWORD isolation, DWORD reboot,
                                    std::vector<IsolationVeto> vetoes = {}) {
    PutDword(u"EnableServerIsolationOnFault", isolation);
    PutDword(u"EnableAutoRebootOnFault", reboot);
    auto node = std::make_unique<Node>(u"SRV1", RCEI_MASTER, &clock_);
    node->host.with_serial = true;
    node->host.with_lan = true;
    node->host.lan_active = true;
    node->host.vetoes = std::move(vetoes);
    node->driver->InternalInput(RCEI_FAULT_ERROR, false, true);
    EXPECT_EQ(node->driver->MyState(), RCEI_FAULT_ERROR);
    EXPECT_TRUE(node->host.Actions().empty());  // not under the caller's lock
    Drain(*node);
    return node;
  }
  static std::vector<DWORD> Raised(Node& node) {
    std::vector<DWORD> numbers;
    for (const AlarmRequest& alarm : node.host.Alarms()) {
      if (alarm.kind == kAlarmCome) numbers.push_back(alarm.number);
    }
    return numbers;
  }
};

TEST_F(DriverFaultActions, IsolationInOrderWithTheLockFree) {
  auto node = FaultedNode(1, 1);
  EXPECT_EQ(node->host.Actions(),
            (std::vector<std::string>{"isolate", "serial closed", "lan cleaned", "reboot"}));
  EXPECT_EQ(Raised(*node), (std::vector<DWORD>{1012356}));
  EXPECT_FALSE(node->driver->IsLinkUp(LINK_SERIAL));
  EXPECT_TRUE(node->host.Traced("State changed to FAULT => server is isolated"));
}

TEST_F(DriverFaultActions, TwoVetoesIsolateNothing) {
  auto node = FaultedNode(1, 0, {{u"ProdA", u"busy"}, {u"ProdB", u"updating"}});
  EXPECT_TRUE(node->host.Actions().empty());
  EXPECT_EQ(Raised(*node), (std::vector<DWORD>{1012355, 1012355, 1012357}));
  const auto alarms = node->host.Alarms();
  EXPECT_EQ(alarms[1].texts, (std::vector<std::u16string>{u"ProdB", u"updating"}));
}

TEST_F(DriverFaultActions, NothingEnabled) {
  auto node = FaultedNode(0, 0);
  EXPECT_TRUE(node->host.Actions().empty());
  EXPECT_EQ(Raised(*node), (std::vector<DWORD>{1012354, 1012357}));
}

TEST_F(DriverFaultActions, NoRebootWithTheBusDownOnDhcp) {
  PutDword(u"EnableAutoRebootOnFault", 1);
  auto node = std::make_unique<Node>(u"SRV1", RCEI_MASTER, &clock_);
  node->host.bus_down_dhcp = true;
  node->driver->InternalInput(RCEI_FAULT_ERROR, false, true);
  Drain(*node);
  EXPECT_EQ(Raised(*node), (std::vector<DWORD>{1012354, 1012358}));
  EXPECT_TRUE(node->host.Actions().empty());
}

TEST_F(DriverTest, RedundancyAlarmsRaisedOnceEach) {
  Node node(u"SRV1", RCEI_MASTER, &clock_);
  node.driver->OnRedundancyOk();
  node.driver->OnRedundancyFault();
  node.driver->OnRedundancyFault();
  node.driver->OnRedundancyOk();
  node.driver->OnRedundancyOk();
  std::vector<std::pair<DWORD, DWORD>> requests;
  for (const AlarmRequest& alarm : node.host.Alarms())
    requests.emplace_back(alarm.kind, alarm.number);
  const std::vector<std::pair<DWORD, DWORD>> expected = {
      {kAlarmGo, 1012247},   {kAlarmCome, 1012248}, {kAlarmGo, 1012248},
      {kAlarmCome, 1012247}, {kAlarmGo, 1012247},   {kAlarmCome, 1012248}};
  EXPECT_EQ(requests, expected);
  EXPECT_EQ(node.host.Alarms()[0].texts.size(), 3u);
}

TEST_F(DriverTest, FailureAlarmNeedsTheRuntimeBound) {
  Node node(u"SRV1", RCEI_MASTER, &clock_);
  node.host.runtime_bound = false;
  node.driver->OnRedundancyFault();
  EXPECT_TRUE(node.host.Alarms().empty());
}

TEST_F(DriverTest, RpcInputRaisesFailureOnlyWithoutBothLinks) {
  Node node(u"SRV1", RCEI_MASTER, &clock_);
  node.driver->RPCInput(1, 1, 0, true);
  EXPECT_TRUE(node.host.Alarms().empty());
  node.driver->RPCInput(0, -1, 0, true);
  ASSERT_FALSE(node.host.Alarms().empty());
  EXPECT_EQ(node.host.Alarms().back().number, 1012247u);
}

TEST_F(DriverTest, FirstCableReports) {
  Node node(u"SRV1", RCEI_MASTER, &clock_);
  node.driver->OstlinInput(true);
  auto numbers = [&] {
    std::vector<std::pair<DWORD, DWORD>> out;
    for (const AlarmRequest& a : node.host.Alarms()) {
      if (a.number != 1012247 && a.number != 1012248) out.emplace_back(a.kind, a.number);
    }
    return out;
  };
  CRedundancyDriver::SerialCB(true, nullptr, node.driver.get());  // first report: plugged
  CRedundancyDriver::SerialCB(true, nullptr, node.driver.get());
  EXPECT_EQ(numbers(),
            (std::vector<std::pair<DWORD, DWORD>>{{kAlarmGo, 1012245}, {kAlarmCome, 1012246}}));
  CRedundancyDriver::SerialCB(false, nullptr, node.driver.get());
  CRedundancyDriver::SerialCB(false, nullptr, node.driver.get());
  EXPECT_EQ(numbers().size(), 3u);
  EXPECT_EQ(numbers().back(), (std::pair<DWORD, DWORD>{kAlarmCome, 1012245}));
  CRedundancyDriver::ReduLanStatus(false, node.driver.get());  // first report: unplugged
  CRedundancyDriver::ReduLanStatus(false, node.driver.get());
  EXPECT_EQ(numbers().size(), 4u);
  EXPECT_EQ(numbers().back(), (std::pair<DWORD, DWORD>{kAlarmCome, 1012349}));
  EXPECT_TRUE(node.host.Traced("(unplugged), LTM hrAlarm(0x0)"));
}

TEST_F(DriverTest, MessagesThatCannotBePostedAreTracedAndCounted) {
  Node node(u"SRV1", RCEI_MASTER, &clock_);
  node.queues.Stop();
  node.driver->OstlinInput(true);
  EXPECT_EQ(node.driver->LostMessages(), 2u);
  EXPECT_TRUE(node.host.Traced("to the transition thread lost (2 lost so far)"));
}

}  // namespace
