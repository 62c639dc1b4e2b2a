#include "redundancy/state/request_rules.h"

#include "redundancy/state/state_pair.h"

namespace zyl::redundancy {

namespace {
constexpr HRESULT kSysCallFailed = static_cast<HRESULT>(0x80010100);  // RPC_E_SYS_CALL_FAILED
}  // namespace

int HostIndexOf(std::u16string_view pc1, std::u16string_view pc2, std::u16string_view host) {
  if (!pc2.empty() && SameHostName(pc2, host)) return 1;
  if (!pc1.empty() && SameHostName(pc1, host)) return 0;
  return -1;
}

SuppressResult DecideSuppression(const SuppressSide& host0, const SuppressSide& host1,
                                 uint32_t suppressed_in_a_row, uint32_t max_suppress) {
  SuppressResult result;
  const SuppressSide* sides[2] = {&host0, &host1};
  for (int i = 0; i < 2; ++i) {
    const SuppressSide& own = *sides[i];
    const SuppressSide& other = *sides[1 - i];
    if (own.connected && !own.answered) {
      result.retrigger[i] = true;
      result.suppress = true;
    }
    if (own.state == RSEI_UNINITIALIZED) {
      result.retrigger[i] = true;
      result.suppress = true;
    } else if (own.state == RSEI_DISCONNECTED) {
      if (other.state != RSEI_DISCONNECTED && !other.reachable) result.suppress = true;
    } else if (own.state == RSEI_DISABLED || own.state == RSEI_SWITCH_UP ||
               own.state == RSEI_SWITCH_DOWN) {
      result.retrigger[i] = true;
    }
    if (result.suppress && suppressed_in_a_row >= max_suppress) result.suppress = false;
  }
  return result;
}

CallbackOutcome JudgeCallbackTries(const std::vector<HRESULT>& tries) {
  bool all_sys_call_failed = !tries.empty();
  for (HRESULT hr : tries) {
    if (hr >= 0) return CallbackOutcome::kDelivered;
    if (hr != kSysCallFailed) all_sys_call_failed = false;
  }
  return all_sys_call_failed ? CallbackOutcome::kKeep : CallbackOutcome::kKickOut;
}

}  // namespace zyl::redundancy
