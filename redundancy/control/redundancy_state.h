// Internal redundancy states of a server of a redundant pair (RCEI) and the
// public state derived from them (TandrelEnum). Shared by the validation
// value, the driver and their traces.
#pragma once

namespace zyl::redundancy {

enum RCEI : int {
  RCEI_UNINITIALIZED = 0,
  RCEI_STANDALONE = 1,
  RCEI_MASTER = 2,
  RCEI_STANDBY = 3,
  RCEI_FAULT_ERROR = 4,
  RCEI_DISABLED = 5,
  RCEI_SWITCH_UP = 6,    // standby on its way to master
  RCEI_SWITCH_DOWN = 7,  // master on its way to standby
  RCEI_MASTER_FAULT_POSTPONED = 8,
  RCEI_STANDBY_FAULT_POSTPONED = 9,
};

enum TandrelEnum : int {
  RCE_UNINITIALIZED = 0,
  RCE_STANDALONE = 1,
  RCE_MASTER = 2,
  RCE_STANDBY = 3,
  RCE_FAULT = 4,
};

// "RCEI_MASTER (2)" and so on; "unk State" for any other value.
const char* StateText(int state);
// 1, 2, 3 unchanged; 4 to 7 give RCE_FAULT; anything else 0.
TandrelEnum PublicStateOf(int state);
// Standalone, master, standby and the two switching states.
bool IsValidState(int state);

}  // namespace zyl::redundancy
