// The reported state pair: adjustment and mapping, the application filter,
// the comparison of two hosts, request identifiers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "redundancy/state/request_ids.h"
#include "redundancy/state/state_pair.h"

namespace {

using namespace zyl::redundancy;

// `s0` and `s1` are the states put in (RSEI values), `r1` and `r2` the reported ones (rse values).
// The two sets number their states differently, so a row must not mix them.
struct PairCase {
  const char* name;
  int32_t s0, s1;
  bool postponed;
  int32_t r1, r2;
};

class ReportPairTable : public ::testing::TestWithParam<PairCase> {};

// Each row is checked in both orders, so a row such as MasterStandby also covers standby against
// master and needs no mirrored twin.
TEST_P(ReportPairTable, AdjustedAndMapped) {
  const PairCase& c = GetParam();
  const ReportedPair pair = ReportPair(c.s0, c.s1, c.postponed);
  EXPECT_EQ(pair.state1, c.r1);
  EXPECT_EQ(pair.state2, c.r2);
  // The pair is symmetric: swapping the hosts swaps the answer.
  const ReportedPair swapped = ReportPair(c.s1, c.s0, c.postponed);
  EXPECT_EQ(swapped.state1, c.r2);
  EXPECT_EQ(swapped.state2, c.r1);
}

// The rows fix these rules: two masters are both reported as standby, two standbys both as fault,
// and a switching state on either side faults both. A postponed fault keeps its own value only
// with the flag: MASTER_FAULT_POSTPONED beside STANDBY gives kMasterFaultPostponed with it and
// plain kMaster without. If both hosts have the same postponed state, both are reported as fault.
// Numbers outside the known states, here 10 and -2, become kUninitialized.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportPairTable,
    ::testing::Values(
        PairCase{"MasterStandby", RSEI_MASTER, RSEI_STANDBY, false, rse::kMaster, rse::kStandby},
        PairCase{"BothMasterBothStandby", RSEI_MASTER, RSEI_MASTER, false, rse::kStandby,
                 rse::kStandby},
        PairCase{"BothStandbyBothFault", RSEI_STANDBY, RSEI_STANDBY, false, rse::kFault,
                 rse::kFault},
        PairCase{"SwitchUpFaultsBoth", RSEI_SWITCH_UP, RSEI_MASTER, false, rse::kFault,
                 rse::kFault},
        PairCase{"SwitchDownFaultsPartner", RSEI_STANDBY, RSEI_SWITCH_DOWN, false, rse::kFault,
                 rse::kFault},
        PairCase{"SwitchAgainstDisconnected", RSEI_SWITCH_UP, RSEI_DISCONNECTED, false,
                 rse::kFault, rse::kFault},
        PairCase{"PostponedWithFlag", RSEI_MASTER_FAULT_POSTPONED, RSEI_STANDBY, true,
                 rse::kMasterFaultPostponed, rse::kStandby},
        PairCase{"PostponedWithoutFlag", RSEI_MASTER_FAULT_POSTPONED, RSEI_STANDBY, false,
                 rse::kMaster, rse::kStandby},
        PairCase{"StandbyPostponedWithFlag", RSEI_MASTER, RSEI_STANDBY_FAULT_POSTPONED, true,
                 rse::kMaster, rse::kStandbyFaultPostponed},
        PairCase{"StandbyPostponedWithoutFlag", RSEI_MASTER, RSEI_STANDBY_FAULT_POSTPONED,
                 false, rse::kMaster, rse::kStandby},
        PairCase{"BothMasterPostponedFault", RSEI_MASTER_FAULT_POSTPONED,
                 RSEI_MASTER_FAULT_POSTPONED, true, rse::kFault, rse::kFault},
        PairCase{"BothStandbyPostponedFault", RSEI_STANDBY_FAULT_POSTPONED,
                 RSEI_STANDBY_FAULT_POSTPONED, false, rse::kFault, rse::kFault},
        PairCase{"OneHostOnly", RSEI_MASTER, RSEI_UNINITIALIZED, false, rse::kMaster,
                 rse::kUninitialized},
        PairCase{"DisconnectedAndStandalone", RSEI_DISCONNECTED, RSEI_STANDALONE, false,
                 rse::kDisconnected, rse::kStandalone},
        PairCase{"FaultAndDisabled", RSEI_FAULT_ERROR, RSEI_DISABLED, false, rse::kFault,
                 rse::kFault},
        PairCase{"UnknownValues", 10, -2, true, rse::kUninitialized, rse::kUninitialized}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return info.param.name; });

// A null `list` and an empty one are different inputs: the first means that nothing is known about
// the host's applications, the second that it reported none.
struct FilterCase {
  const char* name;
  const char16_t* list;  // null: no list known
  const char16_t* application;
  int32_t expected;
};

class ApplicationFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ApplicationFilter, StateOrDisconnected) {
  const FilterCase& c = GetParam();
  const std::u16string list = c.list != nullptr ? c.list : u"";
  // The state passed in is RSEI_MASTER in all rows, so a result of RSEI_DISCONNECTED can only come
  // from the filter.
  EXPECT_EQ(FilterByApplication(RSEI_MASTER, c.list != nullptr ? &list : nullptr, c.application),
            c.expected);
}

// An empty application name asks for no filtering, so the state comes back even with no list.
// Otherwise the name must equal one whole entry between backslashes, case included: for "OstlinRT"
// neither "RT", "OstlinRTX", "Ostlin" nor "ostlinrt" counts. Empty entries before or after the
// name must not hide it, which the rows with repeated backslashes check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationFilter,
    ::testing::Values(FilterCase{"NoApplicationNoList", nullptr, u"", RSEI_MASTER},
                      FilterCase{"NoApplication", u"Other", u"", RSEI_MASTER},
                      FilterCase{"Listed", u"Alpha\\!Ostlin!\\Beta", u"!Ostlin!", RSEI_MASTER},
                      FilterCase{"ListedLast", u"Alpha\\OstlinRT", u"OstlinRT", RSEI_MASTER},
                      FilterCase{"ListedFirstBeforeEmptyNames", u"OstlinRT\\\\\\", u"OstlinRT",
                                 RSEI_MASTER},
                      FilterCase{"ListedAfterEmptyNames", u"\\\\OstlinRT", u"OstlinRT", RSEI_MASTER},
                      FilterCase{"OnlySeparators", u"\\\\", u"OstlinRT", RSEI_DISCONNECTED},
                      FilterCase{"OnlyAnEnding", u"Alpha\\RT", u"OstlinRT", RSEI_DISCONNECTED},
                      FilterCase{"OtherCase", u"ostlinrt", u"OstlinRT", RSEI_DISCONNECTED},
                      FilterCase{"OnlyAPrefix", u"OstlinRTX\\Ostlin", u"OstlinRT",
                                 RSEI_DISCONNECTED},
                      FilterCase{"EmptyList", u"", u"!Ostlin!", RSEI_DISCONNECTED},
                      FilterCase{"NoList", nullptr, u"!Ostlin!", RSEI_DISCONNECTED}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(ApplicationList, SplitAtBackslashesWithoutEmptyNames) {
  EXPECT_TRUE(SplitApplicationList(u"").empty());
  EXPECT_TRUE(SplitApplicationList(u"\\\\").empty());
  EXPECT_EQ(SplitApplicationList(u"A\\\\B\\"), (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(SplitApplicationList(u"One"), (std::vector<std::u16string>{u"One"}));
}

// `expected` is 1 when host 1 comes out ahead, -1 when host 2 does and 0 when neither does.
struct CompareCase {
  const char* name;
  int32_t r1, r2;
  size_t apps1, apps2;
  int32_t expected;
};

class CompareHosts : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareHosts, Result) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(CompareReportedHosts(c.r1, c.r2, c.apps1, c.apps2), c.expected);
}

// The states decide before the application counts do: a master with 0 applications beats a
// disconnected host with 5. The counts matter only while both hosts are master or standby, as in 3
// against 2 giving 1. Two faulted hosts with 3 and 1 still give 0, and so does a standalone host
// with 4 against an uninitialized one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareHosts,
    ::testing::Values(
        CompareCase{"MasterAgainstDisconnected", rse::kMaster, rse::kDisconnected, 0, 5, 1},
        CompareCase{"DisconnectedAgainstStandby", rse::kDisconnected, rse::kStandby, 9, 0, -1},
        CompareCase{"PairMoreApplicationsOnHost1", rse::kMaster, rse::kStandby, 3, 2, 1},
        CompareCase{"PairFewerApplicationsOnHost1", rse::kStandby, rse::kMaster, 1, 2, -1},
        CompareCase{"PairEqual", rse::kStandby, rse::kStandby, 2, 2, 0},
        CompareCase{"BothFault", rse::kFault, rse::kFault, 3, 1, 0},
        CompareCase{"StandaloneIsNotInPair", rse::kStandalone, rse::kUninitialized, 4, 0, 0}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

// Case is ignored but the whole name has to match: a name that merely begins with the other, or an
// empty one, is a different host.
TEST(HostNames, ComparedWithoutCase) {
  EXPECT_TRUE(SameHostName(u"HOSTA", u"hosta"));
  EXPECT_FALSE(SameHostName(u"HOSTA", u"HOSTAB"));
  EXPECT_FALSE(SameHostName(u"HOSTA", u""));
}

TEST(RequestIdentifiers, NonzeroAndUniqueAmongLiveRequests) {
  // The start value leaves two identifiers before the 32-bit counter wraps: 0xFFFFFFFE, then
  // 0xFFFFFFFF, then 1, because 0 is left out. Taken as int32_t the first two are -2 and -1, so
  // callers must not treat a negative identifier as an error.
  RequestIds ids(0xFFFFFFFEu);  // near the wrap-around
  const int32_t a = ids.Take();
  const int32_t b = ids.Take();
  EXPECT_EQ(static_cast<uint32_t>(a), 0xFFFFFFFEu);
  EXPECT_EQ(static_cast<uint32_t>(b), 0xFFFFFFFFu);
  const int32_t c = ids.Take();  // 0 is skipped
  EXPECT_EQ(c, 1);
  EXPECT_TRUE(ids.Free(b));
  // The second Free of the same identifier has to report false and must leave other requests
  // alone, which the check of `a` below confirms.
  EXPECT_FALSE(ids.Free(b));  // a stale identifier frees nothing
  EXPECT_TRUE(ids.IsLive(a));
  // Holds only the identifiers still live. `b` was freed and is left out, since handing it out
  // again would be allowed; a repeat of `a`, `c` or a value taken in the loop fails the insert.
  std::set<int32_t> seen{a, c};
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(ids.Take()).second);
}

}  // namespace
