// The decisions a client request makes on each state record, apart from its
// thread and the calls into the client: which host a record is for, whether
// the client hears about it now (suppression) and which connections must
// keep re-asking their host, and what a run of failed callback tries means.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace zyl::redundancy {

// 0 for PC1, 1 for PC2, -1 for neither. PC2 is tested first, so a PC1 that
// equals it wins; names compare without case. An empty PC2 never matches.
int HostIndexOf(std::u16string_view pc1, std::u16string_view pc2, std::u16string_view host);

// One host of a two-host request as the suppression rule sees it.
struct SuppressSide {
  bool connected = false;  // the host's connection is connected
  bool answered = false;   // ... and its host has answered since
  bool reachable = false;  // ... and it has reached its host at all
  int32_t state = -1;      // the request's RSEI state of the host
};

struct SuppressResult {
  bool suppress = false;
  bool retrigger[2] = {false, false};
};

// Whether a record of a two-host request is held back: while a host is
// connected but unanswered, uninitialized, or disconnected while the
// partner's state is not 0 but the partner is not yet reachable; never once
// `suppressed_in_a_row` has reached `max_suppress`. Hosts in states 5, 6, 7
// (and undecided ones) stay on their connection's retrigger list.
SuppressResult DecideSuppression(const SuppressSide& host0, const SuppressSide& host1,
                                 uint32_t suppressed_in_a_row, uint32_t max_suppress);

// What a run of callback tries (at most ten) came to.
enum class CallbackOutcome { kDelivered, kKeep, kKickOut };

// Delivered on the first success; after ten failures kept when every one was
// RPC_E_SYS_CALL_FAILED (the client's message loop is busy), else kicked out.
CallbackOutcome JudgeCallbackTries(const std::vector<HRESULT>& tries);
inline constexpr int kCallbackTries = 10;

}  // namespace zyl::redundancy
