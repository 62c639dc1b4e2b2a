// The validation value: weights, comparison with hysteresis, the state
// table and the write back of the weights.
#include <gtest/gtest.h>

#include "platform/registry/registry_api.h"
#include "redundancy/control/redundancy_eval.h"
#include "redundancy/control/tandrel_settings.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace zyl::redundancy;

// Opens the protected fields for setting up a case.
class Eval : public CRedundancyEval {
 public:
  explicit Eval(int default_state) : CRedundancyEval(default_state) { SetWriteBack(false); }
  void Set(int state, double mine, double partner) {
    m_eMyState = state;
    m_dMyValue = mine;
    m_dPartnerValue = partner;
  }
  void SetPartnerState(int state) { m_ePartnerState = state; }
};

class EvalTest : public zyl::test::InstanceTest {
 protected:
  static void Put(const WCHAR* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, name, REG_DWORD, &value,
                              sizeof(value)),
              ERROR_SUCCESS);
  }
};

TEST_F(EvalTest, DefaultWeightsGiveValuesFrom8To37) {
  Eval eval(RCEI_MASTER);
  EXPECT_DOUBLE_EQ(eval.WeightSum(), 37);
  eval.Evaluate(0);
  EXPECT_DOUBLE_EQ(eval.MyValue(), 8);
  eval.OstlinInput(true);
  eval.NetworkInput(true);
  eval.SerInput(true);
  eval.MCInput(3);
  eval.ASInput(500, 1);  // no AS share: its weight is always 0
  EXPECT_DOUBLE_EQ(eval.MyValue(), 37);
  EXPECT_EQ(eval.ASCount(), 100u);  // capped at ASMaxValue
}

TEST_F(EvalTest, FaultValueIsZeroWhateverTheInputs) {
  Eval eval(RCEI_MASTER);
  eval.OstlinInput(true);
  eval.NetworkInput(true);
  eval.Evaluate(RCEI_FAULT_ERROR);
  EXPECT_EQ(eval.MyState(), RCEI_FAULT_ERROR);
  EXPECT_DOUBLE_EQ(eval.MyValue(), 0);
  eval.SerInput(true);
  EXPECT_DOUBLE_EQ(eval.MyValue(), 0);
  eval.Evaluate(RCEI_MASTER);
  EXPECT_EQ(eval.MyState(), RCEI_FAULT_ERROR);  // never left through the table
}

TEST_F(EvalTest, WeightsSummingToZeroGiveDefaults) {
  for (const WCHAR* name : {u"OstlinRTWeight", u"LANWeight", u"MCWeight", u"ServerWeight",
                            u"ClientWeight", u"SerialWeight"}) {
    Put(name, 0);
  }
  Eval eval(RCEI_MASTER);
  EXPECT_DOUBLE_EQ(eval.WeightSum(), 37);
  EXPECT_EQ(eval.Weights().LANWeight, 21u);
  eval.Evaluate(0);
  EXPECT_DOUBLE_EQ(eval.MyValue(), 8);
}

struct ClampCase {
  const char* name;
  DWORD stored;
  DWORD read;
};
class EvalHysteresis : public EvalTest, public ::testing::WithParamInterface<ClampCase> {};
TEST_P(EvalHysteresis, Clamped) {
  Put(u"Hysteresis", GetParam().stored);
  Eval eval(RCEI_MASTER);
  EXPECT_EQ(eval.Weights().Hysteresis, GetParam().read);
}
INSTANTIATE_TEST_SUITE_P(Cases, EvalHysteresis,
                         ::testing::Values(ClampCase{"One", 1, 5}, ClampCase{"Fifty", 50, 20},
                                           ClampCase{"Twelve", 12, 12}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EvalTest, WeightsWrittenBackWithForcedZerosAndClamp) {
  Put(u"ASWeight", 10);
  Put(u"UptimeWeight", 7);
  Put(u"Hysteresis", 50);
  Put(u"ASMaxValue", 0);
  {
    CRedundancyEval eval(RCEI_MASTER);
    eval.ASInput(50, 1);
    eval.Evaluate(0);
    EXPECT_DOUBLE_EQ(eval.MyValue(), 8);  // ASWeight 10 has no effect
  }
  EXPECT_EQ(ReadSettingDword(u"ASWeight", 99), 0u);
  EXPECT_EQ(ReadSettingDword(u"UptimeWeight", 99), 0u);
  EXPECT_EQ(ReadSettingDword(u"TInfinite", 99), 0u);
  EXPECT_EQ(ReadSettingDword(u"Hysteresis", 99), 20u);
  EXPECT_EQ(ReadSettingDword(u"ASMaxValue", 99), 100u);
  EXPECT_EQ(ReadSettingDword(u"LANWeight", 99), 21u);
}

struct CompareCase {
  const char* name;
  double mine;
  double partner;
  int expected;
};
class EvalCompare : public EvalTest, public ::testing::WithParamInterface<CompareCase> {};
TEST_P(EvalCompare, WithHysteresis) {
  Eval eval(RCEI_MASTER);
  eval.SerInput(true);  // a partner link
  eval.SetPartnerState(RCEI_STANDBY);
  eval.Set(RCEI_MASTER, GetParam().mine, GetParam().partner);
  eval.Lock();
  EXPECT_EQ(eval.Compare(), GetParam().expected);
  eval.Unlock();
}
INSTANTIATE_TEST_SUITE_P(Cases, EvalCompare,
                         ::testing::Values(CompareCase{"TieInsideBand", 20.0, 21.5, 0},
                                           CompareCase{"TieNearBandEdge", 20.0, 21.84, 0},
                                           CompareCase{"PartnerBetter", 20.0, 22.0, -1},
                                           CompareCase{"MineBetter", 22.0, 20.0, 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EvalTest, CompareIsTieWithoutLinkPartnerStateOrWhenStandalone) {
  Eval no_link(RCEI_MASTER);
  no_link.SetPartnerState(RCEI_STANDBY);
  no_link.Set(RCEI_MASTER, 30, 8);
  EXPECT_EQ(no_link.Compare(), 0);
  Eval no_state(RCEI_MASTER);
  no_state.C2PInput(LINK_CONNECTED);
  no_state.Set(RCEI_MASTER, 30, 8);
  EXPECT_EQ(no_state.Compare(), 0);
  Eval standalone(RCEI_STANDALONE);
  standalone.C2PInput(LINK_CONNECTED);
  standalone.SetPartnerState(RCEI_STANDBY);
  standalone.Set(RCEI_STANDALONE, 30, 8);
  EXPECT_FALSE(standalone.HasPartnerLink());
  EXPECT_EQ(standalone.Compare(), 0);
}

TEST_F(EvalTest, LinksAndPublicState) {
  Eval eval(RCEI_MASTER);
  EXPECT_FALSE(eval.HasPartnerLink());
  eval.ReduLanInput(true);
  EXPECT_TRUE(eval.HasPartnerLink());
  EXPECT_TRUE(eval.IsLinkUp(LINK_REDU_LAN));
  eval.C2PInput(LINK_CONNECTED);
  EXPECT_TRUE(eval.IsLinkUp(LINK_C2P));
  EXPECT_FALSE(eval.IsLinkUp(LINK_BOTH_RPC));
  eval.S2PInput(LINK_CONNECTED);
  EXPECT_TRUE(eval.IsLinkUp(LINK_BOTH_RPC));
  EXPECT_FALSE(eval.IsLinkUp(9));
  const std::pair<int, TandrelEnum> mapping[] = {
      {0, RCE_UNINITIALIZED}, {1, RCE_STANDALONE},    {2, RCE_MASTER}, {3, RCE_STANDBY},
      {4, RCE_FAULT},         {5, RCE_FAULT},         {6, RCE_FAULT},  {7, RCE_FAULT},
      {8, RCE_UNINITIALIZED}, {-1, RCE_UNINITIALIZED}};
  for (const auto& [state, expected] : mapping) {
    eval.Set(state, 0, 0);
    EXPECT_EQ(eval.PublicState(), expected) << state;
  }
  EXPECT_STREQ(StateText(7), "RCEI_SWITCH_DOWN (7)");
  EXPECT_STREQ(StateText(12), "unk State");
}

// One rule of the state table: from state S with comparison cmp, link,
// partner state P, request R, default D and multi-clients.
struct RuleCase {
  const char* name;
  int S, cmp;
  bool link;
  int P, R, D;
  bool mc;
  int next;
};

class EvalNextState : public EvalTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(EvalNextState, Rule) {
  const RuleCase& c = GetParam();
  Eval eval(c.D);
  if (c.mc) eval.MCInput(1);
  eval.Set(c.S, 20, 20);
  eval.Lock();
  EXPECT_EQ(eval.NextState(c.cmp, c.link, c.P, c.R), c.next);
  eval.Unlock();
}

constexpr bool L = true;
constexpr bool N = false;

INSTANTIATE_TEST_SUITE_P(
    Table, EvalNextState,
    ::testing::Values(RuleCase{"AnyFaultRequest", 2, 1, L, 3, 4, 2, N, 4},
                      RuleCase{"FaultIsFinal", 4, 1, L, 4, 2, 2, N, 4},
                      RuleCase{"Uninit_DisableRequest", 0, 1, L, 3, 5, 2, N, 5},
                      RuleCase{"Uninit_PartnerFault", 0, -1, L, 4, 5, 3, N, 2},
                      RuleCase{"Uninit_PartnerDisabled", 0, -1, L, 5, 0, 3, N, 2},
                      RuleCase{"Uninit_Loses", 0, -1, L, 2, 0, 2, N, 3},
                      RuleCase{"Uninit_Wins", 0, 1, L, 2, 0, 3, N, 2},
                      RuleCase{"Uninit_TiePartnerMaster", 0, 0, L, 2, 0, 2, N, 3},
                      RuleCase{"Uninit_TiePartnerSwitchUp", 0, 0, L, 6, 0, 2, N, 3},
                      RuleCase{"Uninit_TiePartnerStandby", 0, 0, L, 3, 0, 3, N, 2},
                      RuleCase{"Uninit_TiePartnerUnknown", 0, 0, L, 0, 0, 3, N, 2},
                      RuleCase{"Uninit_NoLinkStandalone", 0, 0, N, 0, 1, 1, N, 1},
                      RuleCase{"Uninit_NoLinkStandaloneRequestOther", 0, 0, N, 0, 1, 2, N, 0},
                      RuleCase{"Uninit_NoLinkMaster", 0, 0, N, 0, 2, 3, N, 2},
                      RuleCase{"Uninit_NoLinkMasterStandaloneDefault", 0, 0, N, 0, 2, 1, N, 0},
                      RuleCase{"Uninit_NoLinkStandby", 0, 0, N, 0, 3, 2, N, 3},
                      RuleCase{"Uninit_NoLinkNoRequest", 0, 0, N, 0, 0, 2, N, 0},
                      RuleCase{"Standalone_Stays", 1, 0, N, 0, 2, 1, N, 1},
                      RuleCase{"Master_NoLinkStandbyRequest", 2, 0, N, 0, 3, 2, N, 3},
                      RuleCase{"Master_NoLinkStandbyRequestWithMC", 2, 0, N, 0, 3, 2, L, 2},
                      RuleCase{"Master_NoLinkStays", 2, 0, N, 0, 0, 3, N, 2},
                      RuleCase{"Master_DisableRequest", 2, 0, L, 3, 5, 2, N, 5},
                      RuleCase{"Master_DisableRequestPartnerFault", 2, 0, L, 4, 5, 2, N, 2},
                      RuleCase{"Master_PartnerDisabled", 2, -1, L, 5, 0, 3, N, 2},
                      RuleCase{"Master_Loses", 2, -1, L, 3, 0, 2, N, 7},
                      RuleCase{"Master_LosesPartnerFault", 2, -1, L, 4, 0, 2, N, 2},
                      RuleCase{"Master_TieStandbyRequest", 2, 0, L, 3, 3, 2, N, 7},
                      RuleCase{"Master_TiePartnerStandbyStays", 2, 0, L, 3, 0, 3, N, 2},
                      RuleCase{"Master_TieBothMasterNotDefault", 2, 0, L, 2, 0, 3, N, 3},
                      RuleCase{"Master_TieBothMasterDefault", 2, 0, L, 2, 0, 2, N, 2},
                      RuleCase{"Master_Wins", 2, 1, L, 3, 0, 3, N, 2},
                      RuleCase{"Standby_NoLinkMasterRequest", 3, 0, N, 0, 2, 3, N, 2},
                      RuleCase{"Standby_NoLinkMC", 3, 0, N, 0, 0, 3, L, 2},
                      RuleCase{"Standby_NoLinkStays", 3, 0, N, 0, 0, 3, N, 3},
                      RuleCase{"Standby_PartnerFault", 3, -1, L, 4, 0, 3, N, 2},
                      RuleCase{"Standby_PartnerDisabled", 3, -1, L, 5, 0, 3, N, 2},
                      RuleCase{"Standby_DisableRequest", 3, 0, L, 2, 5, 3, N, 5},
                      RuleCase{"Standby_TiePartnerSwitchDown", 3, 0, L, 7, 0, 3, N, 6},
                      RuleCase{"Standby_TieBothStandbyDefaultMaster", 3, 0, L, 3, 0, 2, N, 2},
                      RuleCase{"Standby_TieBothStandbyNotDefault", 3, 0, L, 3, 0, 3, N, 3},
                      RuleCase{"Standby_Wins", 3, 1, L, 2, 0, 3, N, 6},
                      RuleCase{"Standby_TieStays", 3, 0, L, 2, 0, 2, N, 3},
                      RuleCase{"Disabled_StandaloneDefault", 5, 0, N, 0, 0, 1, N, 4},
                      RuleCase{"Disabled_StaysOnRequest", 5, 0, L, 2, 5, 2, N, 5},
                      RuleCase{"Disabled_RequestPartnerFault", 5, 0, L, 4, 5, 3, N, 2},
                      RuleCase{"Disabled_NoLinkMasterRequest", 5, 0, N, 0, 2, 3, N, 2},
                      RuleCase{"Disabled_NoLinkMC", 5, 0, N, 0, 0, 3, L, 2},
                      RuleCase{"Disabled_NoLinkElse", 5, 0, N, 0, 0, 2, N, 3},
                      RuleCase{"Disabled_PartnerUnknownGivesDefault", 5, 0, L, 0, 0, 2, N, 2},
                      RuleCase{"Disabled_PartnerDisabledGivesDefault", 5, 0, L, 5, 0, 3, N, 3},
                      RuleCase{"Disabled_PartnerFault", 5, 0, L, 4, 0, 3, N, 2},
                      RuleCase{"Disabled_PartnerMasterRequest", 5, 0, L, 2, 3, 2, N, 3},
                      RuleCase{"Disabled_PartnerSwitchUpRequest", 5, 0, L, 6, 2, 2, N, 3},
                      RuleCase{"Disabled_PartnerMasterNoRequest", 5, 0, L, 2, 0, 2, N, 5},
                      RuleCase{"Disabled_PartnerStandbyRequest", 5, 0, L, 3, 2, 3, N, 2},
                      RuleCase{"Disabled_PartnerStandbyNoRequest", 5, 0, L, 3, 0, 3, N, 5},
                      RuleCase{"SwitchUp_NoLink", 6, 0, N, 0, 0, 3, N, 2},
                      RuleCase{"SwitchUp_PartnerFault", 6, -1, L, 4, 0, 3, N, 2},
                      RuleCase{"SwitchUp_DisableRequest", 6, 0, L, 7, 5, 3, N, 5},
                      RuleCase{"SwitchUp_LosesPartnerMaster", 6, -1, L, 2, 0, 3, N, 3},
                      RuleCase{"SwitchUp_LosesPartnerSwitchUp", 6, -1, L, 6, 0, 3, N, 3},
                      RuleCase{"SwitchUp_LosesPartnerStandby", 6, -1, L, 3, 0, 3, N, 2},
                      RuleCase{"SwitchUp_LosesPartnerSwitchDown", 6, -1, L, 7, 0, 3, N, 6},
                      RuleCase{"SwitchUp_TiePartnerMaster", 6, 0, L, 2, 0, 3, N, 3},
                      RuleCase{"SwitchUp_TiePartnerSwitchDown", 6, 0, L, 7, 0, 3, N, 2},
                      RuleCase{"SwitchUp_Wins", 6, 1, L, 2, 0, 3, N, 2},
                      RuleCase{"SwitchDown_NoLinkMasterRequest", 7, 0, N, 0, 2, 2, N, 2},
                      RuleCase{"SwitchDown_NoLinkMC", 7, 0, N, 0, 0, 2, L, 2},
                      RuleCase{"SwitchDown_NoLinkElse", 7, 0, N, 0, 0, 2, N, 3},
                      RuleCase{"SwitchDown_PartnerDisabled", 7, -1, L, 5, 0, 2, N, 2},
                      RuleCase{"SwitchDown_DisableRequest", 7, -1, L, 3, 5, 2, N, 5},
                      RuleCase{"SwitchDown_LosesPartnerSwitchUp", 7, -1, L, 6, 0, 2, N, 3},
                      RuleCase{"SwitchDown_TiePartnerMaster", 7, 0, L, 2, 0, 2, N, 3},
                      RuleCase{"SwitchDown_TiePartnerStandbyWaits", 7, 0, L, 3, 0, 2, N, 7},
                      RuleCase{"SwitchDown_Wins", 7, 1, L, 3, 0, 2, N, 2}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

}  // namespace
