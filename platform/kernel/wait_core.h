// The wait engine behind the wait functions (internal to the kernel area).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/types.h"

namespace zyl::platform {

// A further condition a wait includes besides its handles: the calling
// thread's message queue for MsgWaitForMultipleObjects (a private futex
// word), or a word in shared memory (WaitForObjectsOrWord).
class WaitExtra {
 public:
  virtual std::atomic<uint32_t>* Word() = 0;
  // True when the wait should end for this condition (called after Word()
  // was read).
  virtual bool Ready() = 0;
  // CLOCK_MONOTONIC time (ns) at which to re-test Ready() without a wake-up
  // (a thread timer's due time); 0 for none.
  virtual int64_t WakeAt() { return 0; }
  // Whether Word() lies in memory that other processes map (and wake).
  virtual bool Shared() { return false; }

 protected:
  ~WaitExtra() = default;
};

// Waits for `count` handles as WaitForMultipleObjects does. With `extra`:
// wait-any returns WAIT_OBJECT_0 + count when only the extra condition holds;
// wait-all needs every object and the extra condition and returns
// WAIT_OBJECT_0 (or WAIT_ABANDONED_0 + i).
DWORD WaitCore(const HANDLE* handles, DWORD count, bool wait_all, DWORD milliseconds,
               WaitExtra* extra);

}  // namespace zyl::platform
