// A client request's decisions: the host of a record, suppression with the
// retrigger lists, and the judgement of failed callback tries.
#include <gtest/gtest.h>

#include <vector>

#include "redundancy/state/request_rules.h"
#include "redundancy/state/state_pair.h"

namespace {

using namespace zyl::redundancy;

// Names match without regard to case. The result is 0 for the first host, 1 for the second and -1
// for neither, so it must be checked before it serves as an index.
TEST(RequestRules, HostIndexOfARecord) {
  EXPECT_EQ(HostIndexOf(u"HOSTA", u"HOSTB", u"hosta"), 0);
  EXPECT_EQ(HostIndexOf(u"HOSTA", u"HOSTB", u"HostB"), 1);
  EXPECT_EQ(HostIndexOf(u"HOSTA", u"HOSTB", u"HOSTC"), -1);
  EXPECT_EQ(HostIndexOf(u"HOSTA", u"", u"HOSTA"), 0);
  // An empty record belongs to no host, even though it equals the empty second name; a plain
  // comparison would give 1 here.
  EXPECT_EQ(HostIndexOf(u"HOSTA", u"", u""), -1);
}

constexpr SuppressSide kAnswered{true, true, true, RSEI_MASTER};
constexpr SuppressSide kUnanswered{true, false, true, RSEI_STANDBY};
// This side and the next two differ only in their state, so cases that treat them differently show
// what the state alone decides.
constexpr SuppressSide kUninitialized{false, false, false, RSEI_UNINITIALIZED};
constexpr SuppressSide kDisconnected{false, false, false, RSEI_DISCONNECTED};
constexpr SuppressSide kStandbyUnreachable{false, false, false, RSEI_STANDBY};
// The flags equal those of kAnswered, so only the state can put this side on the retrigger list.
constexpr SuppressSide kSwitching{true, true, true, RSEI_SWITCH_UP};

struct SuppressCase {
  const char* name;
  SuppressSide host0, host1;
  uint32_t in_a_row, max;
  bool suppress, retrigger0, retrigger1;
};

class Suppression : public ::testing::TestWithParam<SuppressCase> {};

TEST_P(Suppression, Decided) {
  const SuppressCase& c = GetParam();
  const SuppressResult r = DecideSuppression(c.host0, c.host1, c.in_a_row, c.max);
  EXPECT_EQ(r.suppress, c.suppress);
  EXPECT_EQ(r.retrigger[0], c.retrigger0);
  EXPECT_EQ(r.retrigger[1], c.retrigger1);
}

// Holding back needs in_a_row below max: with max 5 a count of 4 still holds and 5 delivers, and
// with max 0 even a count of 0 delivers. The retrigger flags are independent of suppress: the
// sixth unanswered call is delivered with host 1 still listed, while a disconnected host with an
// unreachable partner is held with neither listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Suppression,
    ::testing::Values(
        SuppressCase{"BothAnswered", kAnswered, kAnswered, 0, 5, false, false, false},
        SuppressCase{"OneUnanswered", kAnswered, kUnanswered, 0, 5, true, false, true},
        SuppressCase{"UnansweredFifthInARow", kAnswered, kUnanswered, 4, 5, true, false, true},
        SuppressCase{"UnansweredSixthIsDelivered", kAnswered, kUnanswered, 5, 5, false, false,
                     true},
        SuppressCase{"MaxSuppressZeroNeverHolds", kUninitialized, kUninitialized, 0, 0, false,
                     true, true},
        SuppressCase{"Uninitialized", kUninitialized, kAnswered, 0, 5, true, true, false},
        SuppressCase{"DisconnectedWhilePartnerUnreachable", kDisconnected, kStandbyUnreachable, 0,
                     5, true, false, false},
        SuppressCase{"DisconnectedWithReachablePartner", kDisconnected, kAnswered, 0, 5, false,
                     false, false},
        SuppressCase{"BothDisconnected", kDisconnected, kDisconnected, 0, 5, false, false, false},
        SuppressCase{"SwitchingStaysOnTheList", kSwitching, kAnswered, 0, 5, false, true, false}),
    [](const ::testing::TestParamInfo<SuppressCase>& info) { return info.param.name; });

constexpr HRESULT kSysCallFailed = static_cast<HRESULT>(0x80010100);
constexpr HRESULT kDisconnectedHr = static_cast<HRESULT>(0x80010108);  // RPC_E_DISCONNECTED

TEST(RequestRules, CallbackTries) {
  EXPECT_EQ(JudgeCallbackTries({0}), CallbackOutcome::kDelivered);
  EXPECT_EQ(JudgeCallbackTries({kDisconnectedHr, 0}), CallbackOutcome::kDelivered);
  EXPECT_EQ(JudgeCallbackTries(std::vector<HRESULT>(kCallbackTries, kSysCallFailed)),
            CallbackOutcome::kKeep);
  EXPECT_EQ(JudgeCallbackTries(std::vector<HRESULT>(kCallbackTries, kDisconnectedHr)),
            CallbackOutcome::kKickOut);
  // A single disconnected result among other failures is enough to kick the client out. Index 9
  // requires kCallbackTries to be at least 10.
  std::vector<HRESULT> mixed(kCallbackTries, kSysCallFailed);
  mixed[9] = kDisconnectedHr;
  EXPECT_EQ(JudgeCallbackTries(mixed), CallbackOutcome::kKickOut);
}

}  // namespace
