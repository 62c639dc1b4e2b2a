// What the two servers of a redundant pair say of their states
// ("states <mine> <partner>" lines of a TimedChild each, as the test
// applications of tandrel_holder.h say them).
#pragma once

#include <chrono>

#include "tests/support/timed_child.h"
#include "tests/support/wait.h"

namespace zyl::redundancy::test {

// Waits until the two report one master (2) and one standby (3) as each
// other sees them; the master's index (0 or 1), or -1.
inline int SettledMaster(zyl::test::TimedChild (&servers)[2], std::chrono::milliseconds within) {
  int master = -1;
  zyl::test::WaitUntil(
      [&] {
        const std::string a = servers[0].Last("states "), b = servers[1].Last("states ");
        master = a == "states 2 3" && b == "states 3 2" ? 0 : a == "states 3 2" && b == "states 2 3" ? 1 : -1;
        return master >= 0;
      },
      within);
  return master;
}

}  // namespace zyl::redundancy::test
