#include "proxystub/core/generic_thread_pool.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

namespace zyl::ferrox {
namespace {

std::mutex g_holder_lock;
size_t g_holders = 0;
CGenericThreadPool* g_pool = nullptr;

// Reaper threads still running; the last one to end sets the event.
std::atomic<int> g_reapers{0};
HANDLE ReapersDone() {
  static HANDLE done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  return done;
}

DWORD Reap(void* parameter) {
  delete static_cast<CGenericThreadPool*>(parameter);
  if (--g_reapers == 0) SetEvent(ReapersDone());
  return 0;
}

// Bounded: a job that never ends must not hold the module's unload for ever.
constexpr DWORD kUnloadWait = 10000;

struct UnloadWait {
  ~UnloadWait() { WaitForPoolReapers(kUnloadWait); }
} g_unload_wait;

}  // namespace

CGenericThreadPool::CGenericThreadPool() : CThreadPool(nullptr, 0) { CreateThreads(); }

CGenericThreadPool* GetSharedPool() {
  std::lock_guard<std::mutex> lock(g_holder_lock);
  if (g_holders == 0) g_pool = new CGenericThreadPool();
  ++g_holders;
  return g_pool;
}

void PutSharedPool() {
  CGenericThreadPool* dead = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_holder_lock);
    if (g_holders == 0) return;
    if (--g_holders == 0) dead = std::exchange(g_pool, nullptr);
  }
  if (!dead) return;
  if (g_reapers++ == 0) ResetEvent(ReapersDone());
  HANDLE thread = CreateThread(nullptr, 0, Reap, dead, 0, nullptr);
  if (thread) {
    CloseHandle(thread);
    return;
  }
  // No thread for the reaper: the pool lives on rather than being destroyed
  // under a job that may be running on it.
  if (--g_reapers == 0) SetEvent(ReapersDone());
}

bool WaitForPoolReapers(DWORD milliseconds) {
  return WaitForSingleObject(ReapersDone(), milliseconds) == WAIT_OBJECT_0;
}

HRESULT RunOnSharedPool(ThreadJobProc job, void* user, DWORD* thread_id) {
  SharedPoolUse use;
  if (!use.get()) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  DWORD id = 0;
  ThreadJobHandle handle = use.get()->CreateThreadJob(job, user, kThreadJobRunNow, &id, &hr);
  if (!handle) return FAILED(hr) ? hr : E_FAIL;
  use.get()->CloseJobHandle(handle, &hr);
  if (thread_id) *thread_id = id;
  return S_OK;
}

}  // namespace zyl::ferrox
