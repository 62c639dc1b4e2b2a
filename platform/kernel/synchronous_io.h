// The blocking ("synchronous") I/O call a thread is in, so that another
// thread can cancel it (CancelSynchronousIo in platform/thread/thread.h).
//
// An object that blocks a caller's thread in I/O implements SynchronousIo and
// holds a SynchronousIoScope on that thread for the length of the call. The
// scope names the object in a slot of the calling thread; CancelSynchronousIoOf
// finds the slot by thread id and calls the object while holding the slot's
// lock, and the scope's end takes that lock too: the object is never called
// after the scope ended, so the caller's reference to it keeps it alive for
// every such call. Lock order: the registry, a thread's slot, then whatever
// the object locks; the object must not hold its own locks while a scope
// starts or ends.
#pragma once

namespace zyl::platform {

class SynchronousIo {
 public:
  // Ends the blocking call of thread `tid` on this object, if it is in one
  // (it completes with ERROR_OPERATION_ABORTED); returns whether one was
  // found.
  virtual bool CancelSynchronous(int tid) = 0;

 protected:
  ~SynchronousIo() = default;
};

// Marks the calling thread as blocked in I/O on `target` (not nested: one
// scope per thread at a time).
class SynchronousIoScope {
 public:
  explicit SynchronousIoScope(SynchronousIo* target);
  ~SynchronousIoScope();
  SynchronousIoScope(const SynchronousIoScope&) = delete;
  SynchronousIoScope& operator=(const SynchronousIoScope&) = delete;
};

// Cancels the blocking I/O call that thread `tid` of this process is in;
// false when it is in none (or not in one yet).
bool CancelSynchronousIoOf(int tid);

}  // namespace zyl::platform
