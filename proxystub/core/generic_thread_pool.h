// CGenericThreadPool: the module's job pool (3 threads at start, one more
// whenever none is ready, surplus threads end after 50 ms idle), and the
// shared holder through which every generic proxy, channel and request of
// the module uses one instance of it.
//
// Ownership: the holder creates the pool on the first GetSharedPool and
// hands it, on the last PutSharedPool, to a reaper thread that destroys it
// (the pool's destructor waits for running jobs, so the last holder may be
// a job of the pool itself). The module waits for the reapers before it
// unloads (WaitForPoolReapers).
// Threads: any; the holder's lock guards the count and the pointer.
#pragma once

#include "platform/base/types.h"
#include "common/base/thread_pool.h"

namespace zyl::ferrox {

class CGenericThreadPool : public CThreadPool {
 public:
  CGenericThreadPool();
  DWORD GetInitialThreadCount() override { return 3; }
  DWORD GetThreadsPerGrowth() override { return 1; }
  DWORD GetIdleThreshold() override { return 50; }
};

// The shared pool with one holder count added (created when none exists);
// null when it cannot be made.
CGenericThreadPool* GetSharedPool();
// Gives one holder count back.
void PutSharedPool();
// True when no reaper thread is still destroying a pool (waits at most
// `milliseconds`).
bool WaitForPoolReapers(DWORD milliseconds);

// One holder count for the life of the object.
class SharedPoolUse {
 public:
  SharedPoolUse() : pool_(GetSharedPool()) {}
  ~SharedPoolUse() {
    if (pool_) PutSharedPool();
  }
  SharedPoolUse(const SharedPoolUse&) = delete;
  SharedPoolUse& operator=(const SharedPoolUse&) = delete;
  CGenericThreadPool* get() const { return pool_; }
  // Gives the count back early (idempotent).
  void Reset() {
    if (pool_) PutSharedPool();
    pool_ = nullptr;
  }

 private:
  CGenericThreadPool* pool_;
};

// Runs `job(user)` on a thread of the shared pool (the job handle is closed
// at once). S_OK, or the pool's error (the job then did not run).
HRESULT RunOnSharedPool(ThreadJobProc job, void* user, DWORD* thread_id = nullptr);

}  // namespace zyl::ferrox
