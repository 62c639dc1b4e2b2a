/*
 * Changes the futex word before waking, so a thread about to sleep on the old value is turned back
 * by the kernel.
 */
#include "platform/base/waitable.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace zyl::platform {

void BumpAndWake(std::atomic<uint32_t>* word, bool shared) {
  word->fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX,
          nullptr, nullptr, 0);
}

}  // namespace zyl::platform
