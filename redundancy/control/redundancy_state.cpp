/*
 * Maps raw state numbers to trace text, to the public state and to a validity verdict, by pure
 * functions that accept any int and keep no state.
 */
#include "redundancy/control/redundancy_state.h"

namespace zyl::redundancy {

const char* StateText(int state) {
  // Indexed by state value, so the order must follow RCEI; a new state needs an entry here and a
  // higher bound below.
  static const char* const kTexts[] = {"RCEI_UNINITIALIZED (0)",
                                       "RCEI_STANDALONE (1)",
                                       "RCEI_MASTER (2)",
                                       "RCEI_STANDBY (3)",
                                       "RCEI_FAULT_ERROR (4)",
                                       "RCEI_DISABLED (5)",
                                       "RCEI_SWITCH_UP (6)",
                                       "RCEI_SWITCH_DOWN (7)",
                                       "RCEI_MASTER_FAULT_POSTPONED (8)",
                                       "RCEI_STANDBY_FAULT_POSTPONED (9)"};
  return (state >= 0 && state <= 9) ? kTexts[state] : "unk State";
}

TandrelEnum PublicStateOf(int state) {
  switch (state) {
    case RCEI_STANDALONE:
    case RCEI_MASTER:
    case RCEI_STANDBY:
      // The cast relies on both enums numbering these three states alike, 1 to 3.
      return static_cast<TandrelEnum>(state);
    case RCEI_FAULT_ERROR:
    case RCEI_DISABLED:
    case RCEI_SWITCH_UP:
    case RCEI_SWITCH_DOWN:
      return RCE_FAULT;
    // Postponed faults 8 and 9 also land here, though StateText names them.
    default:
      return RCE_UNINITIALIZED;
  }
}

bool IsValidState(int state) {
  return state == RCEI_STANDALONE || state == RCEI_MASTER || state == RCEI_STANDBY ||
         state == RCEI_SWITCH_UP || state == RCEI_SWITCH_DOWN;
}

}  // namespace zyl::redundancy
