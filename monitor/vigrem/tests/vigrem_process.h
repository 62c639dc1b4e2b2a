// The monitor program as a child of a test: started in console mode in the
// test's instance, ready once its running event exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace vigrem::test {

// Starts "Vigrem -debug" and waits (bounded) until the running event and
// the central shared-memory channel exist; an invalid child on time-out.
zyl::test::ChildProcess StartMonitor();
// Whether the console monitor `pid` has its console handler in place.
bool CatchesConsoleSignals(pid_t pid);
// Whether the running event can be opened now.
bool MonitorRunning();
// Ctrl+C to the console monitor, then its exit code (nothing on time-out).
std::optional<int> StopMonitor(zyl::test::ChildProcess& monitor);

}  // namespace vigrem::test
