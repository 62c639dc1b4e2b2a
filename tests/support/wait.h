// Bounded waiting for a condition that has no event of its own to wait on.
#pragma once

#include <chrono>
#include <functional>

namespace zyl::test {

// Evaluates `condition` until it is true or `timeout` passed; re-checks with
// a short, growing back-off (up to 20 ms). Returns the last result.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// The number of the system call that thread `tid` of this process is in now
// (where a blocking call waits), -1 when it runs or is gone.
long SystemCallOf(int tid);

}  // namespace zyl::test
