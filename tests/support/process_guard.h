// Every process a test starts ends with the test.
//
// A test binary runs as two processes: the one CTest started (the guard)
// and, forked from it at once, the one that runs the tests. The guard is
// the subreaper of everything the tests start, so that a process whose
// parent ended (a server started by COM activation, a double-forked
// service) stays below it rather than going to init. When the test process
// ends, the guard waits a short while for what is left, ends it, and fails
// the run when something was left; it ends the test process and all of it
// too when the test's time (ZYL_TEST_TIMEOUT seconds, CTest's TIMEOUT) is
// nearly spent, so that CTest never waits for a process that holds its
// output pipe. Inside the test process, each test (and each suite, for
// what its SetUpTestSuite started) that leaves a process running fails,
// and the process and whatever it started are ended. What is left gets 20
// seconds (ZYL_LEFTOVER_GRACE_MS) to end by itself first.
//
// Threads: GuardTestProcess runs first thing in main, before any thread;
// the rest runs on the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>

namespace zyl::test {

// Splits the process into the guard and the test process; returns in the
// test process only (the guard exits with the test process's result).
void GuardTestProcess(int argc, char** argv);

// Installs the listener that fails a test that leaves a process running.
void FailTestsThatLeaveProcesses();

// In the test process: the pid of its guard (the pid CTest started); 0 in
// any other process, and where the binary runs unguarded.
pid_t GuardPid();

// A process: its pid and start time (clock ticks since boot), so that a
// reused pid is another process.
using ProcessKey = std::pair<pid_t, unsigned long long>;

// The running processes (zombies left out) below `ancestor`.
std::set<ProcessKey> ProcessesBelow(pid_t ancestor);

// Waits up to `grace` for `processes` to end; ends (SIGKILL) those still
// running and whatever they started; gives "<pid> <command line>" of each
// one that had to be ended, one a line. With `describe`, each such line is
// followed by what the process's threads were doing when it was ended
// (name, state and kernel wait of each, and their stacks where gdb is
// installed), so that the failure names what held the process.
std::string EndProcesses(const std::set<ProcessKey>& processes, std::chrono::milliseconds grace,
                         bool describe = false);

}  // namespace zyl::test
