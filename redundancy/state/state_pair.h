// The state pair that the redundancy state server reports for two hosts:
// the internal state of each host as its connection knows it, the
// adjustment of one host's state by its partner's, the mapping to the values
// the clients see, the application filter and the comparison of two hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::redundancy {

// The internal state of one host (the extended states the redundancy
// control reports, 0 for a lost connection or an unusable report).
enum RSEI : int32_t {
  RSEI_UNINITIALIZED = -1,
  RSEI_DISCONNECTED = 0,
  RSEI_STANDALONE = 1,
  RSEI_MASTER = 2,
  RSEI_STANDBY = 3,
  RSEI_FAULT_ERROR = 4,
  RSEI_DISABLED = 5,
  RSEI_SWITCH_UP = 6,
  RSEI_SWITCH_DOWN = 7,
  RSEI_MASTER_FAULT_POSTPONED = 8,
  RSEI_STANDBY_FAULT_POSTPONED = 9,
};

// The values the clients see (MossgraveEnum of the type library).
namespace rse {
inline constexpr int32_t kUninitialized = 0;
inline constexpr int32_t kStandalone = 1;
inline constexpr int32_t kMaster = 2;
inline constexpr int32_t kStandby = 3;
inline constexpr int32_t kFault = 4;
inline constexpr int32_t kDisconnected = 5;
inline constexpr int32_t kMasterFaultPostponed = 6;
inline constexpr int32_t kStandbyFaultPostponed = 7;
}  // namespace rse

// Longest computer name a request may name.
inline constexpr size_t kMaxHostNameLength = 15;

// The own state as adjusted by the partner's (both master → standby, both
// standby → fault, a switching partner → fault, both postponed → fault).
int32_t AdjustOwnState(int32_t own, int32_t partner);

// The client value of an internal state; states 8 and 9 are reported as
// postponed only to callers that asked for them.
int32_t MapState(int32_t rsei, bool postponed);

struct ReportedPair {
  int32_t state1 = rse::kUninitialized;
  int32_t state2 = rse::kUninitialized;
  bool operator==(const ReportedPair&) const = default;
};

// (report(s0, s1), report(s1, s0)): each state adjusted by the other, then
// mapped.
ReportedPair ReportPair(int32_t s0, int32_t s1, bool postponed);

// The names of an application list ("\"-separated); empty names are left
// out, so an empty list has none.
std::vector<std::u16string> SplitApplicationList(std::u16string_view list);

// The state a request takes from a host: unchanged without an application
// name; with one, unchanged only when the host's list has exactly that name
// (case-sensitive), else RSEI_DISCONNECTED. `list` null: no list known.
int32_t FilterByApplication(int32_t state, const std::u16string* list,
                            std::u16string_view application);

// The comparison of two hosts from their reported states and the number of
// applications each lists: +1 prefers host 1, -1 host 2, 0 neither.
int32_t CompareReportedHosts(int32_t r1, int32_t r2, size_t apps1, size_t apps2);

// Host names are compared without regard to case.
bool SameHostName(std::u16string_view a, std::u16string_view b);

}  // namespace zyl::redundancy
