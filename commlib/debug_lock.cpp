#include "commlib/debug_lock.h"

#include <atomic>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"

namespace {

// Other threads read the owner field while the owner writes it (Leave asks
// whether the caller holds the lock), so it is accessed atomically.
ULONG_PTR LoadOwner(QV_DEBUG_CRITICAL_SECTION* cs) {
  return std::atomic_ref<ULONG_PTR>(cs->owner).load(std::memory_order_relaxed);
}

void StoreOwner(QV_DEBUG_CRITICAL_SECTION* cs, ULONG_PTR owner) {
  std::atomic_ref<ULONG_PTR>(cs->owner).store(owner, std::memory_order_relaxed);
}

}  // namespace

extern "C" HANDLE DebugInitializeCriticalSection(QV_DEBUG_CRITICAL_SECTION* cs, void*, void*,
                                                 void*) {
  if (!cs) return nullptr;
  std::memset(cs, 0, sizeof *cs);
  cs->mutex = CreateMutexW(nullptr, FALSE, nullptr);
  return cs->mutex;
}

extern "C" BOOL DebugEnterCriticalSection(QV_DEBUG_CRITICAL_SECTION* cs, void*, const char* file,
                                          int line) {
  if (!cs || !cs->mutex) return FALSE;
  int failures = 0;
  for (;;) {
    // Bounded slices so that a hang shows up as repeated time-outs; the lock
    // itself is waited for as long as it exists.
    const DWORD rc = WaitForSingleObject(cs->mutex, kDebugLockWaitSlice);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) break;
    if (rc == WAIT_TIMEOUT) {
      failures = 0;
      continue;
    }
    if (++failures > kDebugLockMaxFailedWaits) return FALSE;
  }
  StoreOwner(cs, GetCurrentThreadId());
  ++cs->depth;
  cs->file = file;
  cs->line = line;
  return TRUE;
}

extern "C" void DebugLeaveCriticalSection(QV_DEBUG_CRITICAL_SECTION* cs) {
  if (!cs || !cs->mutex) return;
  if (LoadOwner(cs) != GetCurrentThreadId() || cs->depth <= 0) return;
  if (--cs->depth == 0) {
    cs->file = nullptr;
    cs->line = 0;
    StoreOwner(cs, 0);
  }
  ReleaseMutex(cs->mutex);
}

extern "C" void DebugDeleteCriticalSection(QV_DEBUG_CRITICAL_SECTION* cs) {
  if (!cs || !cs->mutex) return;
  CloseHandle(cs->mutex);
  cs->mutex = nullptr;
}
