// The monitor of a test computer as the ping library reads it: the child
// "tandrel_monitor_adapter" sets the product's adapter ("LocalMAC") to the
// computer's eth0 and holds that adapter, connected, in the monitor's
// adapter map (StandInConnectedAdapter). Start it on the computer before
// the control and wait for its "ready". Include in one source file of a test
// binary (it defines the child).
#pragma once

#include <chrono>

#include "redundancy/control/tests/monitor_adapter_stand_in.h"
#include "tests/support/child_process.h"

// No args. Says "ready" (or "failed"); holds the map until its input
// closes.
ZYL_CHILD(tandrel_monitor_adapter) {
  vigrem::CShmAdapterMap map;
  const bool inserted = zyl::redundancy::test::StandInConnectedAdapter(&map, true).empty();
  zyl::test::ChildSay(inserted ? "ready" : "failed");
  if (!inserted) return 2;
  while (zyl::test::ChildHear(std::chrono::seconds(600))) {
  }
  return 0;
}
