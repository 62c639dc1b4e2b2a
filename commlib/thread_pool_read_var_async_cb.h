// The thread pool that callback objects in pool mode deliver on: a
// CThreadPool with the three numbers given at creation. Made and destroyed
// by the exports (QvCreateAsyncReadVarAsyncCBThreadPool[Ex],
// QvDeleteAsyncReadVarAsyncCBThreadPool); every callback object that uses it
// must be gone before it is deleted. Jobs enter the multithreaded apartment
// themselves; the thread hooks are not called by the pool.
#pragma once

#include "platform/base/errors.h"
#include "common/base/thread_pool.h"

class CThreadPoolReadVarAsyncCB : public zyl::CThreadPool {
 public:
  // `name` is the full pool name; the start threads are made at once.
  CThreadPoolReadVarAsyncCB(const char* name, DWORD stack_size, DWORD initial_threads,
                            DWORD threads_per_growth, DWORD idle_ms);
  ~CThreadPoolReadVarAsyncCB() override;

  void OnThreadStart() override;
  void OnThreadEnd() override;
  DWORD GetInitialThreadCount() override { return m_initialThreads; }
  DWORD GetThreadsPerGrowth() override { return m_threadsPerGrowth; }
  DWORD GetIdleThreshold() override { return m_idleMs; }

  // The result of making the start threads.
  HRESULT startResult() const { return m_startResult; }

 private:
  DWORD m_initialThreads;
  DWORD m_threadsPerGrowth;
  DWORD m_idleMs;
  HRESULT m_startResult = S_OK;
};
