// The host choice of the mux client: what the multiplexer is told for a new
// state pair, with and without a preferred host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redundancy/thistow/host_choice.h"

namespace {

using namespace zyl::redundancy;

// Plain integers, so that a row can also pass a value outside the set, as OutOfRangeIsFault does
// with 6.
constexpr int32_t UN = 0, SA = 1, MA = 2, SB = 3, FA = 4, DI = 5;
constexpr QvMossgraveEnum U = QVREDUNDANCYNOTIFY_UNINITIALIZED, P1 = QVREDUNDANCYNOTIFY_PC1,
                          P2 = QVREDUNDANCYNOTIFY_PC2, F = QVREDUNDANCYNOTIFY_FAULT;

class RecordingSink : public HostChoiceSink {
 public:
  void Tell(QvMossgraveEnum value) override { told.push_back(value); }
  void Trace(const std::string& line) override { lines.push_back(line); }
  std::vector<QvMossgraveEnum> told;
  std::vector<std::string> lines;
};

// One call of ChooseHost. `before` holds the stored pair and the value last reported; `told` lists
// the values in the order the sink must get them, and empty means that the multiplexer hears
// nothing. `after` is both the return value and the new reported value.
struct ChoiceCase {
  const char* name;
  const char* preferred;  // "" none, else compared with "HOSTA"/"HOSTB"
  HostChoiceState before;
  int32_t s1, s2;
  std::vector<QvMossgraveEnum> told;
  QvMossgraveEnum after;
};

class HostChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(HostChoiceTable, ToldAndReported) {
  const ChoiceCase& c = GetParam();
  HostChoiceState state = c.before;
  RecordingSink sink;
  const HostChoiceInput in{"HOSTA", "HOSTB", c.preferred, c.s1, c.s2};
  EXPECT_EQ(ChooseHost(&state, in, 7, true, &sink), c.after);
  EXPECT_EQ(sink.told, c.told);
  // Holds for silent rows too: with nothing told, the reported value must still equal what the
  // call returned.
  EXPECT_EQ(state.reported, c.after);
  // The new pair is stored even when nothing is told. H1SurrogateBothFaultStays keeps P2 but must
  // remember FA, FA, because the next call is compared with that pair.
  EXPECT_EQ(state.state1, c.s1);
  EXPECT_EQ(state.state2, c.s2);
}

// Without a preference the master decides, and any changed pair is told, even if the value stays
// the same (SameValueIsToldAgain). A direct move between the two hosts passes through fault: from
// {SB, MA, P2} to MA, SB the sink gets F, then P1. Coming from U or F there is no such extra step,
// so FirstMaster gets P1 alone.
INSTANTIATE_TEST_SUITE_P(
    NoPreferredHost, HostChoiceTable,
    ::testing::Values(
        ChoiceCase{"FirstMaster", "", {UN, UN, U}, MA, SB, {P1}, P1},
        ChoiceCase{"SwapGoesThroughFault", "", {SB, MA, P2}, MA, SB, {F, P1}, P1},
        ChoiceCase{"BackToHost2ThroughFault", "", {MA, SB, P1}, SB, MA, {F, P2}, P2},
        ChoiceCase{"BothFaultKeepsTheValue", "", {MA, SB, P1}, FA, FA, {P1}, P1},
        ChoiceCase{"SameValueIsToldAgain", "", {MA, SB, P1}, MA, DI, {P1}, P1},
        ChoiceCase{"BothMasterIsFault", "", {MA, SB, P1}, MA, MA, {F}, F},
        ChoiceCase{"StandaloneAgainstStandbyIsFault", "", {UN, UN, U}, SA, SB, {F}, F},
        ChoiceCase{"StandaloneAgainstDisconnected", "", {UN, UN, U}, SA, DI, {P1}, P1},
        ChoiceCase{"UninitializedBoth", "", {DI, DI, F}, UN, UN, {U}, U},
        ChoiceCase{"Host1UnknownHost2Standby", "", {DI, DI, F}, UN, SB, {P2}, P2},
        ChoiceCase{"OutOfRangeIsFault", "", {UN, UN, U}, 6, MA, {F}, F}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// With a preference, a host counts as up when it is master or standby, so a mere swap of roles is
// silent: H1PreferredStillUp goes from MA, SB to SB, MA and stays at P1. Both hosts in FA also
// change nothing, whereas FA with DI is told as fault. Names are compared with case, so "hosta"
// matches neither host and the value stays as it was.
INSTANTIATE_TEST_SUITE_P(
    PreferredHost, HostChoiceTable,
    ::testing::Values(
        ChoiceCase{"H1BackFromSurrogate", "HOSTA", {DI, MA, P2}, SB, MA, {F, P1}, P1},
        ChoiceCase{"H1SurrogateDownToo", "HOSTA", {DI, MA, P2}, FA, DI, {F}, F},
        ChoiceCase{"H1SurrogateBothFaultStays", "HOSTA", {DI, MA, P2}, FA, FA, {}, P2},
        ChoiceCase{"H1SurrogateStillUp", "HOSTA", {DI, MA, P2}, DI, SB, {}, P2},
        ChoiceCase{"H1NotConnectedPreferredUp", "HOSTA", {UN, UN, U}, SB, MA, {P1}, P1},
        ChoiceCase{"H1NotConnectedSurrogateUp", "HOSTA", {UN, UN, F}, DI, MA, {P2}, P2},
        ChoiceCase{"H1NotConnectedNothingUp", "HOSTA", {UN, UN, F}, DI, FA, {}, F},
        ChoiceCase{"H1PreferredDownSurrogateUp", "HOSTA", {MA, SB, P1}, FA, MA, {F, P2}, P2},
        ChoiceCase{"H1PreferredDownSurrogateDown", "HOSTA", {MA, SB, P1}, DI, FA, {F}, F},
        ChoiceCase{"H1PreferredBothFaultStays", "HOSTA", {MA, SB, P1}, FA, FA, {}, P1},
        ChoiceCase{"H1PreferredStillUp", "HOSTA", {MA, SB, P1}, SB, MA, {}, P1},
        ChoiceCase{"H2NotConnectedPreferredUp", "HOSTB", {UN, UN, U}, MA, SB, {P2}, P2},
        ChoiceCase{"H2BackFromSurrogate", "HOSTB", {MA, DI, P1}, MA, SB, {F, P2}, P2},
        ChoiceCase{"H2PreferredDownSurrogateUp", "HOSTB", {SB, MA, P2}, MA, DI, {F, P1}, P1},
        ChoiceCase{"H2NotConnectedSurrogateUp", "HOSTB", {UN, UN, U}, MA, FA, {P1}, P1},
        ChoiceCase{"PreferredInOtherCaseIsNeither", "hosta", {UN, UN, U}, MA, SB, {}, U},
        ChoiceCase{"PreferredUnknownHost", "HOSTC", {MA, SB, P1}, FA, FA, {}, P1}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// The early way out: a pair equal to the stored one gives back the reported value without telling
// or tracing anything.
TEST(HostChoice, AnUnchangedPairTellsNothing) {
  HostChoiceState state{MA, SB, P1};
  RecordingSink sink;
  EXPECT_EQ(ChooseHost(&state, {"HOSTA", "HOSTB", "", MA, SB}, 7, true, &sink), P1);
  EXPECT_TRUE(sink.told.empty());
  EXPECT_TRUE(sink.lines.empty());
}

TEST(HostChoice, WithoutNotifyThePairIsStoredAndTheValueStays) {
  HostChoiceState state{SB, MA, P2};
  RecordingSink sink;
  EXPECT_EQ(ChooseHost(&state, {"HOSTA", "HOSTB", "HOSTA", SB, MA}, 7, false, &sink), P2);
  EXPECT_TRUE(sink.told.empty());
  EXPECT_EQ(state.state1, SB);
  EXPECT_EQ(state.state2, MA);
  // The same pair with notify is then no change.
  EXPECT_EQ(ChooseHost(&state, {"HOSTA", "HOSTB", "HOSTA", SB, MA}, 7, true, &sink), P2);
  EXPECT_TRUE(sink.told.empty());
}

// The same step as the row H1BackFromSurrogate, seen through the trace: the reason comes first,
// then one line for each told value, fault before PC1.
TEST(HostChoice, TraceNamesTheRequestAndTheHosts) {
  HostChoiceState state{DI, MA, P2};
  RecordingSink sink;
  ChooseHost(&state, {"HOSTA", "HOSTB", "HOSTA", SB, MA}, 42, true, &sink);
  // ASSERT rather than EXPECT, since the lines below index the vector and would read past its end
  // if it were shorter.
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0],
            "Thistow:I'm connected to Host2(HOSTB). My preferred Host1(HOSTA) is available again. "
            "Reconnect. (ID:42).\n");
  EXPECT_EQ(sink.lines[1],
            "Thistow:Notifying multiplexer (ID:42) with state QVREDUNDANCYNOTIFY_FAULT.\n");
  EXPECT_EQ(sink.lines[2],
            "Thistow:Notifying multiplexer (ID:42) with state QVREDUNDANCYNOTIFY_PC1.\n");
}

// pc1 and pc2 are the names as the notification carries them, and `turned` is the expected return
// value.
struct TurnCase {
  const char* name;
  const char16_t* host2;  // of the request; host 1 is "HostA"
  const char16_t* pc1;
  const char16_t* pc2;
  bool turned;
};

class TurnToRequestOrderTable : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnToRequestOrderTable, Turned) {
  const TurnCase& c = GetParam();
  std::u16string n1 = c.pc1, n2 = c.pc2;
  // Two different states, so that a swap of the names without their states would be noticed.
  int32_t s1 = MA, s2 = SB;
  EXPECT_EQ(TurnToRequestOrder(u"HostA", c.host2, &n1, &s1, &n2, &s2), c.turned);
  // Names keep the spelling of the notification: in ReversedOtherCase the first name becomes
  // "hosta", not the request's "HostA".
  EXPECT_EQ(n1, c.turned ? c.pc2 : c.pc1);
  EXPECT_EQ(s1, c.turned ? SB : MA);
  EXPECT_EQ(s2, c.turned ? MA : SB);
}

// A turn needs both names to match crosswise, ignoring case. In OtherHosts the second name is
// HostA, but HostC is not the request's second host, so nothing moves. RepeatedPair fits both ways
// round and stays as it is, and so does a request with an empty second host.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnToRequestOrderTable,
    ::testing::Values(TurnCase{"SameOrder", u"HostB", u"HostA", u"HostB", false},
                      TurnCase{"Reversed", u"HostB", u"HostB", u"HostA", true},
                      TurnCase{"ReversedOtherCase", u"HostB", u"HOSTB", u"hosta", true},
                      TurnCase{"RepeatedPair", u"HostA", u"HostA", u"HostA", false},
                      TurnCase{"OneHostRequest", u"", u"", u"HostA", false},
                      TurnCase{"OtherHosts", u"HostB", u"HostC", u"HostA", false}),
    [](const ::testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

}  // namespace
