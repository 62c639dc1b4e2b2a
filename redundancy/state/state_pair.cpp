/*
 * Turns two internal host states into the pair that clients see, and holds no state of its own.
 * The application filter takes and returns internal states, so its result can go into ReportPair,
 * which adjusts both states and then maps them. CompareReportedHosts works at the other end, on
 * values that are already mapped.
 */
#include "redundancy/state/state_pair.h"

#include "platform/base/wide_string.h"

namespace zyl::redundancy {

int32_t AdjustOwnState(int32_t own, int32_t partner) {
  switch (partner) {
    case RSEI_MASTER:
      return own == RSEI_MASTER ? RSEI_STANDBY : own;
    case RSEI_STANDBY:
      return own == RSEI_STANDBY ? RSEI_FAULT_ERROR : own;
    case RSEI_SWITCH_UP:
    case RSEI_SWITCH_DOWN:
      return RSEI_FAULT_ERROR;
    case RSEI_MASTER_FAULT_POSTPONED:
    case RSEI_STANDBY_FAULT_POSTPONED:
      return own == partner ? RSEI_FAULT_ERROR : own;
    default:
      return own;
  }
}

// The two numberings differ, so a state must not be passed on unmapped: disconnected is 0 inside
// and 5 outside, uninitialized -1 inside and 0 outside.
int32_t MapState(int32_t rsei, bool postponed) {
  switch (rsei) {
    case RSEI_UNINITIALIZED:
      return rse::kUninitialized;
    case RSEI_DISCONNECTED:
      return rse::kDisconnected;
    case RSEI_STANDALONE:
      return rse::kStandalone;
    case RSEI_MASTER:
      return rse::kMaster;
    case RSEI_STANDBY:
      return rse::kStandby;
    case RSEI_FAULT_ERROR:
    case RSEI_DISABLED:
    case RSEI_SWITCH_UP:
    case RSEI_SWITCH_DOWN:
      return rse::kFault;
    case RSEI_MASTER_FAULT_POSTPONED:
      return postponed ? rse::kMasterFaultPostponed : rse::kMaster;
    case RSEI_STANDBY_FAULT_POSTPONED:
      return postponed ? rse::kStandbyFaultPostponed : rse::kStandby;
    default:
      return rse::kUninitialized;
  }
}

ReportedPair ReportPair(int32_t s0, int32_t s1, bool postponed) {
  // Both calls take the raw inputs, not each other's result. Two masters (2, 2) therefore give (3,
  // 3); feeding the first result into the second call would give (3, 2).
  return {MapState(AdjustOwnState(s0, s1), postponed), MapState(AdjustOwnState(s1, s0), postponed)};
}

namespace {

// Calls `name(view)` for each non-empty name of a '\\'-separated list, in
// place, until it returns true; whether one did.
template <class Name>
bool AnyApplicationName(std::u16string_view list, Name&& name) {
  // The bound is inclusive, which costs at most one pass that finds an empty name and skips it.
  // For "A\B" start runs 0, 2, 4 and the loop ends.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(u'\\', start);
    if (end == std::u16string_view::npos) end = list.size();
    if (end > start && name(list.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::vector<std::u16string> SplitApplicationList(std::u16string_view list) {
  std::vector<std::u16string> names;
  // Returning false keeps the walk going to the end of the list.
  AnyApplicationName(list, [&names](std::u16string_view name) {
    names.emplace_back(name);
    return false;
  });
  return names;
}

int32_t FilterByApplication(int32_t state, const std::u16string* list,
                            std::u16string_view application) {
  // Tested before the list, so a request without an application name keeps the state even when no
  // list is known.
  if (application.empty()) return state;
  if (list == nullptr) return RSEI_DISCONNECTED;
  // In place: every record of every request of a host passes here.
  const bool listed = AnyApplicationName(
      *list, [application](std::u16string_view name) { return name == application; });
  return listed ? state : RSEI_DISCONNECTED;
}

int32_t CompareReportedHosts(int32_t r1, int32_t r2, size_t apps1, size_t apps2) {
  const auto in_pair = [](int32_t r) { return r == rse::kMaster || r == rse::kStandby; };
  // The application counts matter only when both hosts are master or standby: (2, 3) with 1 and 4
  // applications gives -1.
  if (in_pair(r1) && in_pair(r2)) {
    if (apps1 > apps2) return 1;
    return apps1 < apps2 ? -1 : 0;
  }
  if (in_pair(r1)) return 1;
  return in_pair(r2) ? -1 : 0;
}

bool SameHostName(std::u16string_view a, std::u16string_view b) {
  // The lengths are passed because a view need not end in a null character.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace zyl::redundancy
