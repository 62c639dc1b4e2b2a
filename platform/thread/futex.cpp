/*
 * Wraps the futex system call for sleeping on and waking a word, with time-outs given in
 * milliseconds.
 */
#include "platform/thread/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/base/sleep_notice.h"
#include "platform/base/types.h"

namespace zyl::platform {

bool FutexWaitPrivate(const uint32_t* word, uint32_t expected, uint32_t timeout_ms) {
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout_ms != INFINITE) {
    ts.tv_sec = timeout_ms / 1000;
    // The time-out is relative: 1500 ms becomes 1 s and 500,000,000 ns.
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    tsp = &ts;
  }
  RunSleepNotice();
  // The kernel compares the word and goes to sleep as one step, so a change made just before the
  // call is not missed.
  long rc = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, tsp, nullptr, 0);
  return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWakePrivate(const uint32_t* word, int count) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace zyl::platform
