/*
 * Builds a thread pool from the numbers given at creation and makes its start threads in the
 * constructor.
 */
#include "commlib/thread_pool_read_var_async_cb.h"

#include "common/com_entry.h"

CThreadPoolReadVarAsyncCB::CThreadPoolReadVarAsyncCB(const char* name, DWORD stack_size,
                                                     DWORD initial_threads,
                                                     DWORD threads_per_growth, DWORD idle_ms)
    : CThreadPool(name, stack_size),
      m_initialThreads(initial_threads),
      m_threadsPerGrowth(threads_per_growth),
      m_idleMs(idle_ms) {
  // Comes after the initialisers, so the getters already return the given numbers. A constructor
  // returns nothing, so the result is kept for startResult().
  m_startResult = CreateThreads();
}

CThreadPoolReadVarAsyncCB::~CThreadPoolReadVarAsyncCB() = default;

void CThreadPoolReadVarAsyncCB::OnThreadStart() { zyl::EnterCom(zyl::kCoInitMultithreaded); }

void CThreadPoolReadVarAsyncCB::OnThreadEnd() { zyl::LeaveCom(); }
