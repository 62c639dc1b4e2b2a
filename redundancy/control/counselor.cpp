/*
 * Turns the partner's shutdown flag into a suggested state and limits how often it is consulted.
 * Update feeds the flag to Analysis, which refills the tries only when the suggestion changes;
 * LinksLost can refill them without a change.
 */
#include "redundancy/control/counselor.h"

#include <cstdio>

#include "redundancy/control/redundancy_state.h"

namespace zyl::redundancy {

void CCounselor::Update(bool partner_shutdown) {
  if (partner_shutdown != partner_shutdown_) {
    char line[96];
    std::snprintf(line, sizeof(line), "CCounselor::Update - m_bPartnerShutdown flag %d -> %d",
                  partner_shutdown_, partner_shutdown);
    trace_(line);
  }
  partner_shutdown_ = partner_shutdown;
  Analysis();
}

void CCounselor::Analysis() {
  const int suggestion = partner_shutdown_ ? RCEI_MASTER : RCEI_UNINITIALIZED;
  // Repeated updates with the same flag end here, so they cannot refill the tries.
  if (suggestion == suggestion_) return;
  char line[96];
  std::snprintf(line, sizeof(line),
                "CCounselor::Analysis - internal suggested state changed %d -> %d", suggestion_,
                suggestion);
  trace_(line);
  suggestion_ = suggestion;
  evaluations_ = 0;
}

bool CCounselor::Consult() {
  // Counts 0 to 3 pass, the fifth call is refused.
  if (evaluations_ > 3) return false;
  ++evaluations_;
  return true;
}

void CCounselor::LinksLost() {
  // With no try spent yet, there is nothing to give back.
  if (!partner_shutdown_ || evaluations_ == 0) return;
  trace_("CCounselor::LinksLost - partner gone after its shutdown, consulting again");
  evaluations_ = 0;
}

}  // namespace zyl::redundancy
