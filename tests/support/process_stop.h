// Stopping a process of the test (SIGSTOP) as a hung process stands still,
// but not in the middle of one of the instance's short exclusive sections.
//
// The platform's named objects, pipe names and service states are guarded
// by file locks that a process holds only for a moment; a process stopped
// while it holds one would hold up every other process of the instance,
// which is not what a test that stands a process still means to show.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace zyl::test {

// The state letter of `pid` in /proc ('R', 'S', 'T' stopped, 'Z' …), 0 when
// there is no such process.
char ProcessState(pid_t pid);

// Whether `pid` holds an exclusive file lock (a flock lock or a write lock
// on any of its open files); locks it only waits for do not count.
bool HoldsExclusiveLock(pid_t pid);

// Stops `pid` and waits until every thread of it has stopped; while it then
// holds an exclusive file lock it is let go on for a moment and stopped
// again. False when no such moment came within `bound` (the process is
// then left running) or the process is gone.
bool StopOutsideExclusiveLocks(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace zyl::test
