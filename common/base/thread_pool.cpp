#include "common/base/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/module/module.h"
#include "platform/thread/critical_section.h"
#include "platform/thread/interlocked.h"
#include "platform/thread/thread.h"

namespace zyl {

namespace {

constexpr DWORD kIdleCheckPeriodMs = 60000;
constexpr DWORD kReadyThreadEndWaitMs = 5000;
constexpr size_t kMaxEventName = 260;

HRESULT LastErrorResult() {
  DWORD error = GetLastError();
  if (error == 0) return E_FAIL;
  return static_cast<HRESULT>(error | 0x80000000u);
}

std::atomic<CThreadPool::TraceSink> g_traceSink{nullptr};

}  // namespace

// One pooled thread: its events, its current job and its open-handle count.
// Reference counted: one reference per pool list entry and one held by the
// thread itself for its whole life.
class CThreadParams {
 public:
  explicit CThreadParams(CThreadPool* pool) : m_pool(pool), m_name(pool->name()) {
    InitializeCriticalSection(&m_lock);
  }

  LONG AddRef() { return InterlockedIncrement(&m_refs); }
  LONG Release() {
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) delete this;
    return refs;
  }

  HRESULT Start(DWORD stack_size) {
    m_doTheJobEvent = MakeEvent(" CThreadParams::DoTheJobEvent_");
    m_terminateEvent = MakeEvent(" CThreadParams::TerminateEvent_");
    m_jobDoneEvent = MakeEvent(" CThreadParams::JobDoneEvent_");
    if (m_doTheJobEvent == nullptr || m_terminateEvent == nullptr || m_jobDoneEvent == nullptr) {
      return LastErrorResult();
    }
    AddRef();  // the thread's own reference
    DWORD flags = CREATE_SUSPENDED | (stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0);
    m_thread =
        CreateThread(nullptr, stack_size, &CThreadPool::ThreadFunc, this, flags, &m_threadId);
    if (m_thread == nullptr) {
      HRESULT hr = LastErrorResult();
      Release();
      return hr;
    }
    m_lastActivity = GetTickCount();
    ResumeThread(m_thread);
    return S_OK;
  }

  // Readies the JobDone event for the next job. The event is kept from job
  // to job (reset here) rather than made again for each: making a named
  // event is far dearer than the rest of a job start.
  bool EnsureJobDoneEvent() {
    EnterCriticalSection(&m_lock);
    if (m_jobDoneEvent == nullptr) {
      m_jobDoneEvent = MakeEvent(" CThreadParams::JobDoneEvent_");
    } else {
      ResetEvent(m_jobDoneEvent);
    }
    bool ok = m_jobDoneEvent != nullptr;
    LeaveCriticalSection(&m_lock);
    return ok;
  }
  // False when there is an event and setting it failed.
  bool SetJobDone() {
    EnterCriticalSection(&m_lock);
    bool ok = m_jobDoneEvent == nullptr || SetEvent(m_jobDoneEvent);
    LeaveCriticalSection(&m_lock);
    return ok;
  }
  // A duplicate-free copy of the JobDone handle for waiting outside the lock.
  HANDLE JobDoneEvent() {
    EnterCriticalSection(&m_lock);
    HANDLE event = m_jobDoneEvent;
    LeaveCriticalSection(&m_lock);
    return event;
  }

  DWORD m_threadId = 0;
  HANDLE m_thread = nullptr;
  HANDLE m_doTheJobEvent = nullptr;
  HANDLE m_terminateEvent = nullptr;
  std::atomic<DWORD> m_lastActivity{0};
  CThreadPool* m_pool;
  ThreadJobProc m_job = nullptr;
  void* m_userData = nullptr;
  volatile LONG m_openCount = 0;
  // Handed out but not yet started (suspended job, or activation failed).
  std::atomic<bool> m_notStarted{false};

 private:
  ~CThreadParams() {
    if (m_doTheJobEvent != nullptr) {
      CloseHandle(m_doTheJobEvent);
    }
    if (m_terminateEvent != nullptr) CloseHandle(m_terminateEvent);
    if (m_jobDoneEvent != nullptr) CloseHandle(m_jobDoneEvent);
    if (m_thread != nullptr) CloseHandle(m_thread);
    DeleteCriticalSection(&m_lock);
  }

  HANDLE MakeEvent(const char* text) {
    char name[kMaxEventName + 1];
    _snprintf(name, kMaxEventName, "%s PID=%d%s%x", m_name.c_str(),
              static_cast<int>(GetCurrentProcessId()), text,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xFFFFFFFFu));
    name[kMaxEventName] = 0;
    return CreateEventA(nullptr, FALSE, FALSE, name);
  }

  volatile LONG m_refs = 1;
  std::string m_name;
  CRITICAL_SECTION m_lock;
  HANDLE m_jobDoneEvent = nullptr;
};

CThreadPool::CThreadPool(const char* name, DWORD stack_size) : m_stackSize(stack_size) {
  InitializeCriticalSection(&m_busyLock);
  InitializeCriticalSection(&m_readyLock);
  InitializeCriticalSection(&m_openLock);
  InitializeCriticalSection(&m_traceLock);
  InitializeCriticalSection(&m_createLock);
  if (name != nullptr) {
    std::strncpy(m_name, name, sizeof(m_name) - 1);
  }
  m_busyEmptyEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  const char* base = std::strrchr(path, '/');
  // The name is cut to the field's length.
  std::snprintf(m_moduleName, sizeof(m_moduleName), "%.*s", static_cast<int>(sizeof(m_moduleName) - 1),
                base != nullptr ? base + 1 : path);
}

CThreadPool::~CThreadPool() {
  // 1. The idle check ends at once when told; it only ever takes short locks.
  if (m_idleThread != nullptr) {
    SetEvent(m_idleStopEvent);
    WaitForSingleObject(m_idleThread, INFINITE);
    CloseHandle(m_idleThread);
  }
  if (m_idleStopEvent != nullptr) CloseHandle(m_idleStopEvent);
  if (m_idleStartedEvent != nullptr) CloseHandle(m_idleStartedEvent);

  // 2. Open job handles are given up.
  std::deque<CThreadParams*> open;
  {
    platform::CriticalSectionGuard lock(&m_openLock);
    open.swap(m_open);
  }
  for (CThreadParams* params : open) {
    InterlockedDecrement(&params->m_openCount);
    // A thread whose job never started is in no other list: it ends here.
    if (params->m_notStarted.exchange(false)) SetEvent(params->m_terminateEvent);
    params->Release();
  }

  // 3. A running job may use the pool (it returns its thread to the lists),
  // so the pool cannot go before the last job has ended; jobs end by
  // themselves and there is nothing to cut them short with.
  WaitForSingleObject(m_busyEmptyEvent, INFINITE);
  { platform::CriticalSectionGuard lock(&m_busyLock); }  // the last thread has left the lock

  // 4. Ready threads end; each holds its own parameter block, so one that
  // is late touches nothing of the pool.
  std::deque<CThreadParams*> ready;
  {
    platform::CriticalSectionGuard lock(&m_readyLock);
    ready.swap(m_ready);
  }
  for (CThreadParams* params : ready) SetEvent(params->m_terminateEvent);
  for (CThreadParams* params : ready) {
    DWORD result = WaitForSingleObject(params->m_thread, kReadyThreadEndWaitMs);
    if (result != WAIT_OBJECT_0) {
      Trace("~CThreadPool(): Thread %d did not end in time (wait result %u)",
            static_cast<int>(params->m_threadId), result);
    }
  }
  // 5.
  for (CThreadParams* params : ready) {
    if (params->m_userData != nullptr) OnReleaseUserData(params->m_userData);
    params->Release();
  }
  CloseHandle(m_busyEmptyEvent);
  DeleteCriticalSection(&m_busyLock);
  DeleteCriticalSection(&m_readyLock);
  DeleteCriticalSection(&m_openLock);
  DeleteCriticalSection(&m_traceLock);
  DeleteCriticalSection(&m_createLock);
}

CThreadPool::TraceSink CThreadPool::SetTraceSink(TraceSink sink) {
  return g_traceSink.exchange(sink);
}

void CThreadPool::Trace(const char* format, ...) {
  if (!m_trace) return;
  platform::CriticalSectionGuard lock(&m_traceLock);
  char line[500];
  int prefix = _snprintf(line, sizeof(line) - 1, "%s : ThreadPool '%s' ", m_moduleName, m_name);
  if (prefix < 0) prefix = 0;
  va_list args;
  va_start(args, format);
  _vsnprintf(line + prefix, sizeof(line) - 3 - prefix, format, args);
  va_end(args);
  line[sizeof(line) - 3] = 0;
  std::strcat(line, "\r\n");
  TraceSink sink = g_traceSink.load();
  if (sink != nullptr) {
    sink(line);
  } else {
    std::fputs(line, stderr);
  }
}

HRESULT CThreadPool::StartIdleCheck(DWORD min_ready) {
  m_minReady = min_ready;
  m_idleStopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_idleStartedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (m_idleStopEvent == nullptr || m_idleStartedEvent == nullptr) return LastErrorResult();
  m_idleThread = CreateThread(nullptr, 0, &CThreadPool::IdleCheckFunc, this, 0, &m_idleThreadId);
  if (m_idleThread == nullptr) return LastErrorResult();
  // The check thread sets the event first thing; a bound keeps a start-up
  // that the system delays from blocking the caller.
  WaitForSingleObject(m_idleStartedEvent, 10000);
  return S_OK;
}

DWORD CThreadPool::IdleCheckFunc(LPVOID parameter) {
  auto* pool = static_cast<CThreadPool*>(parameter);
  SetEvent(pool->m_idleStartedEvent);
  for (;;) {
    DWORD result = WaitForSingleObject(pool->m_idleStopEvent, kIdleCheckPeriodMs);
    if (result == WAIT_OBJECT_0) break;
    if (result == WAIT_TIMEOUT) {
      pool->RunIdleCheck();
    } else {
      pool->Trace(
          "Error in CThreadPool::CheckIdleThread: not suspected return code of "
          "WaitForSingleObject");
      // The stop event is valid for the thread's life; a failing wait must
      // not spin, so the check ends here.
      break;
    }
  }
  return 0;
}

void CThreadPool::RunIdleCheck() { CheckIdleThreads(m_minReady); }

void CThreadPool::CheckIdleThreads(DWORD min_ready) {
  size_t busy = GetBusyCount();
  std::vector<CThreadParams*> ended;
  {
    platform::CriticalSectionGuard lock(&m_readyLock);
    size_t keep = static_cast<size_t>(min_ready) + busy;
    if (keep < m_ready.size()) {
      size_t examine = m_ready.size() - keep;
      DWORD now = GetTickCount();
      auto it = m_ready.begin();
      for (size_t i = 0; i < examine && it != m_ready.end(); ++i) {
        CThreadParams* params = *it;
        DWORD idle = now - params->m_lastActivity.load();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (idle > m_idleThreshold && params->m_openCount == 0) {
          SetEvent(params->m_terminateEvent);
          it = m_ready.erase(it);
          ended.push_back(params);
        } else {
          ++it;
        }
      }
    }
  }
  for (CThreadParams* params : ended) params->Release();
}

HRESULT CThreadPool::CreateThreads(CThreadParams** first) {
  if (first != nullptr) *first = nullptr;
  DWORD count;
  {
    platform::CriticalSectionGuard lock(&m_createLock);
    if (!m_initialised) {
      count = GetInitialThreadCount();
      m_threadsPerGrowth = GetThreadsPerGrowth();
      m_idleThreshold = GetIdleThreshold();
      m_initialised = true;
      HRESULT hr = StartIdleCheck(count);
      if (FAILED(hr)) Trace("CreateThreads(): idle check not started, hr = %x", hr);
    } else {
      count = m_threadsPerGrowth;
    }
  }
  if (count == 0 && first != nullptr) count = 1;
  for (DWORD i = 0; i < count; ++i) {
    auto* params = new (std::nothrow) CThreadParams(this);
    if (params == nullptr) {
      if (i == 0) return E_OUTOFMEMORY;
      continue;
    }
    HRESULT hr = params->Start(m_stackSize);
    if (FAILED(hr)) {
      params->Release();
      if (i == 0) return hr;
      continue;
    }
    Trace("CreateThreads(): Thread %d(=%x hex), handle = %x started",
          static_cast<int>(params->m_threadId), params->m_threadId,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
    if (i == 0 && first != nullptr) {
      *first = params;  // the creation reference goes to the caller
    } else {
      InsertInReadyList(params);
      params->Release();
    }
  }
  return S_OK;
}

void CThreadPool::InsertInReadyList(CThreadParams* params) {
  params->AddRef();
  platform::CriticalSectionGuard lock(&m_readyLock);
  m_ready.push_back(params);
  Trace("InsertInReadyList(): Thread %d(=%x hex), handle = %x inserted in ReadyList",
        static_cast<int>(params->m_threadId), params->m_threadId,
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
}

void CThreadPool::RemoveFromBusyList(CThreadParams* params) {
  {
    platform::CriticalSectionGuard lock(&m_busyLock);
    auto it = std::find(m_busy.begin(), m_busy.end(), params);
    if (it != m_busy.end()) m_busy.erase(it);
    Trace("RemoveFromBusyList(): Thread %d(=%x hex), handle = %x removed from BusyList",
          static_cast<int>(params->m_threadId), params->m_threadId,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
    if (m_busy.empty()) SetEvent(m_busyEmptyEvent);
  }
  params->Release();
}

HRESULT CThreadPool::ActivateThreadJob(CThreadParams* params) {
  params->m_notStarted = false;
  params->AddRef();
  {
    platform::CriticalSectionGuard lock(&m_busyLock);
    m_busy.push_back(params);
    ResetEvent(m_busyEmptyEvent);
    Trace("ActivateThreadJob(): Thread %d(=%x hex), handle = %x inserted in BusyList",
          static_cast<int>(params->m_threadId), params->m_threadId,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
  }
  if (!SetEvent(params->m_doTheJobEvent)) {
    HRESULT hr = LastErrorResult();
    params->m_notStarted = true;
    RemoveFromBusyList(params);
    return hr;
  }
  return S_OK;
}

DWORD CThreadPool::ThreadFunc(LPVOID parameter) {
  auto* params = static_cast<CThreadParams*>(parameter);
  HANDLE handles[2] = {params->m_doTheJobEvent, params->m_terminateEvent};
  for (;;) {
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);  // ended by Terminate
    if (result != WAIT_OBJECT_0) break;  // Terminate, or a wait that cannot work: the thread ends
    params->m_lastActivity = GetTickCount();
    if (params->m_job != nullptr) params->m_job(params->m_userData);
    params->m_lastActivity = GetTickCount();
    CThreadPool* pool = params->m_pool;
    // JobDone belongs to this job: it is set before the thread can be handed
    // out again for the next one.
    if (!params->SetJobDone()) {
      pool->Trace("ERROR ThreadFunc() at SetEvent: Couldn't set JobDoneEvent, LastError = %x",
                  GetLastError());
    }
    pool->InsertInReadyList(params);
    pool->RemoveFromBusyList(params);  // after this the pool may be gone
  }
  params->Release();
  return 0;
}

ThreadJobHandle CThreadPool::CreateThreadJob(ThreadJobProc job, void* user_data, DWORD mode,
                                             DWORD* thread_id, HRESULT* hr) {
  HRESULT ignored;
  if (hr == nullptr) hr = &ignored;
  *hr = S_OK;
  if ((mode != kThreadJobRunNow && mode != kThreadJobSuspended) || job == nullptr) {
    *hr = E_INVALIDARG;
    return nullptr;
  }
  CThreadParams* params = nullptr;
  {
    platform::CriticalSectionGuard lock(&m_readyLock);
    for (auto it = m_ready.begin(); it != m_ready.end(); ++it) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if ((*it)->m_openCount == 0) {
        params = *it;
        m_ready.erase(it);
        break;
      }
    }
  }
  if (params != nullptr) {
    if (!params->EnsureJobDoneEvent()) {
      *hr = LastErrorResult();
      InsertInReadyList(params);
      params->Release();
      return nullptr;
    }
    Trace("CreateThreadJob: Got ready thread job handle %x",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
  } else {
    *hr = CreateThreads(&params);
    if (FAILED(*hr) || params == nullptr) {
      if (SUCCEEDED(*hr)) *hr = E_FAIL;
      Trace("ERROR CreateThreadJob(): Could not create thread job handle");
      return nullptr;
    }
    Trace("CreateThreadJob: Created thread %d for thread job handle %x",
          static_cast<int>(params->m_threadId),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
  }
  // The reference taken from the ready list (or of the creation) now
  // belongs to the open-handle list entry.
  InterlockedIncrement(&params->m_openCount);
  params->m_job = job;
  params->m_userData = user_data;
  params->m_notStarted = true;
  {
    platform::CriticalSectionGuard lock(&m_openLock);
    m_open.push_back(params);
  }
  if (thread_id != nullptr) *thread_id = params->m_threadId;
  if (mode == kThreadJobRunNow) {
    *hr = ActivateThreadJob(params);
    if (FAILED(*hr)) {
      HRESULT close_hr;
      CloseJobHandle(params, &close_hr);  // back to an unused ready thread
      Trace("ERROR CreateThreadJob(): Could not create thread job handle");
      return nullptr;
    }
  }
  Trace("CreateThreadJob(): Thread job handle %x created",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
  return params;
}

CThreadParams* CThreadPool::AddRefOpenJob(ThreadJobHandle handle) {
  platform::CriticalSectionGuard lock(&m_openLock);
  auto it = std::find(m_open.begin(), m_open.end(), handle);
  if (it == m_open.end() || (*it)->m_openCount == 0) return nullptr;
  (*it)->AddRef();
  return *it;
}

int CThreadPool::ResumeThreadJob(ThreadJobHandle handle, HRESULT* hr) {
  HRESULT ignored;
  if (hr == nullptr) hr = &ignored;
  CThreadParams* params = AddRefOpenJob(handle);
  if (params == nullptr) {
    *hr = E_INVALIDARG;
    Trace("ERROR ResumeThreadJob(): Thread job handle %x invalid",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return -1;
  }
  *hr = ActivateThreadJob(params);
  params->Release();
  return SUCCEEDED(*hr) ? 0 : -1;
}

DWORD CThreadPool::WaitForThreadJob(ThreadJobHandle handle, DWORD milliseconds, HRESULT* hr) {
  HRESULT ignored;
  if (hr == nullptr) hr = &ignored;
  *hr = S_OK;
  CThreadParams* params = AddRefOpenJob(handle);
  if (params == nullptr) {
    *hr = E_INVALIDARG;
    return static_cast<DWORD>(-1);
  }
  // The handle stays open while the caller waits (only the caller closes
  // it), so the event is not closed under the wait.
  HANDLE event = params->JobDoneEvent();
  DWORD result = event != nullptr ? WaitForSingleObject(event, milliseconds) : WAIT_FAILED;
  if (result == WAIT_FAILED) *hr = LastErrorResult();
  params->Release();
  return result;
}

int CThreadPool::CloseJobHandle(ThreadJobHandle handle, HRESULT* hr) {
  HRESULT ignored;
  if (hr == nullptr) hr = &ignored;
  *hr = S_OK;
  unsigned handle_value = static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
  Trace("Start of CloseJobHandle(): Thread handle %x", handle_value);
  CThreadParams* params = nullptr;
  size_t open_count = 0;
  {
    platform::CriticalSectionGuard lock(&m_openLock);
    auto it = std::find(m_open.begin(), m_open.end(), handle);
    if (it != m_open.end()) {
      params = *it;
      m_open.erase(it);
    }
    open_count = m_open.size();
  }
  if (params == nullptr) {
    // An entry is only in the list while its handle is open, so a handle
    // closed before is unknown here.
    *hr = E_INVALIDARG;
    Trace("ERROR CloseJobHandle(): Thread handle %x already closed or invalid, SizeOpenedList = %d",
          handle_value, static_cast<int>(open_count));
    return 0;
  }
  InterlockedDecrement(&params->m_openCount);
  Trace("CloseJobHandle(): Thread handle %x closed", handle_value);
  // A thread whose job never started is in no other list: it is ready again.
  if (params->m_notStarted.exchange(false)) InsertInReadyList(params);
  params->Release();
  return 1;
}

size_t CThreadPool::GetBusyCount() {
  platform::CriticalSectionGuard lock(&m_busyLock);
  return m_busy.size();
}

size_t CThreadPool::GetReadyCount() {
  platform::CriticalSectionGuard lock(&m_readyLock);
  return m_ready.size();
}

bool CThreadPool::WaitForThreadListEmpty(DWORD timeout_ms) {
  return WaitForSingleObject(m_busyEmptyEvent, timeout_ms) == WAIT_OBJECT_0;
}

}  // namespace zyl
