// A pool of job threads: callers hand a job procedure and a user value to a
// ready pooled thread and get a job handle back; the thread runs the job and
// returns to the ready list. An idle-check thread ends surplus ready threads
// that have been idle longer than the derived class's threshold.
//
// Ownership: the pool owns its threads' parameter blocks through its lists
// (one reference per list entry); every pooled thread also holds one
// reference to its own block, so a thread that outlives the pool touches
// nothing freed. A job handle is the thread's parameter block; the caller
// owns the handle until CloseJobHandle (normally right after creation; the
// job runs on).
//
// Threads: every public function may be called on any thread, also from a
// job. A derived class's constructor calls CreateThreads once to make the
// start threads; its destructor runs before this one, so the count queries
// are never called during destruction.
//
// Locks: the ready, busy and open-handle lists each have their own lock; the
// pool never holds two of them at once. A parameter block's own lock guards
// only its JobDone event.
#pragma once

#include <deque>

#include "platform/base/types.h"
#include "platform/thread/critical_section.h"

namespace zyl {

class CThreadParams;

// A job procedure: runs on a pooled thread with the caller's user value.
using ThreadJobProc = void (*)(void* user_data);
// A job handle as returned by CThreadPool::CreateThreadJob.
using ThreadJobHandle = CThreadParams*;

// Modes of CreateThreadJob.
inline constexpr DWORD kThreadJobRunNow = 0;
inline constexpr DWORD kThreadJobSuspended = 4;  // CREATE_SUSPENDED

class CThreadPool {
 public:
  // `name`: ANSI text, at most 199 characters are kept (null: no name).
  // `stack_size`: 0 for the default, else the reservation of every thread.
  CThreadPool(const char* name, DWORD stack_size);
  // Stops the idle check, closes the open job handles, waits until no job
  // runs, ends the ready threads.
  virtual ~CThreadPool();
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // Hooks for a derived class; the pool's own thread procedure calls neither.
  virtual void OnThreadStart() {}
  virtual void OnThreadEnd() {}
  // Threads made at start and kept at least.
  virtual DWORD GetInitialThreadCount() = 0;
  // Threads added when a job finds no ready thread (0 counts as 1).
  virtual DWORD GetThreadsPerGrowth() = 0;
  // Idle time in ms after which threads above the minimum end.
  virtual DWORD GetIdleThreshold() = 0;
  // Called at destruction for a ready thread that still holds user data.
  virtual void OnReleaseUserData(void* /*user_data*/) {}

  // Makes the threads: the initial count on the first call (which also reads
  // the three numbers and starts the idle check), threads-per-growth later.
  // `first` (may be null) receives the first new thread, which is then not
  // put into the ready list.
  HRESULT CreateThreads(CThreadParams** first = nullptr);

  // Hands `job`(`user_data`) to a ready thread, making threads when none is
  // ready. `mode`: kThreadJobRunNow or kThreadJobSuspended (then
  // ResumeThreadJob starts it). Returns the job handle, or null with the
  // error in *hr (E_INVALIDARG for another mode or a null procedure).
  ThreadJobHandle CreateThreadJob(ThreadJobProc job, void* user_data, DWORD mode, DWORD* thread_id,
                                  HRESULT* hr);
  // Starts a suspended job: 0, or -1 with the error in *hr.
  int ResumeThreadJob(ThreadJobHandle handle, HRESULT* hr);
  // Waits for the job's end: the wait result, (DWORD)-1 for a handle that is
  // not open (E_INVALIDARG in *hr).
  DWORD WaitForThreadJob(ThreadJobHandle handle, DWORD milliseconds, HRESULT* hr);
  // Gives up the handle; the job runs on. 1, or 0 with E_INVALIDARG in *hr
  // for a handle that is closed or unknown.
  int CloseJobHandle(ThreadJobHandle handle, HRESULT* hr);

  size_t GetBusyCount();
  size_t GetReadyCount();

  // Waits until no job runs (the busy list is empty), at most `timeout_ms`.
  // True when it is empty.
  bool WaitForThreadListEmpty(DWORD timeout_ms);

  // One pass of the idle check, which the pool's check thread runs every
  // 60 s: surplus ready threads idle longer than the threshold end.
  void RunIdleCheck();

  // Trace lines of the pool go to the debugger output (standard error) when
  // switched on; off at construction.
  void EnableTrace(bool on) { m_trace = on; }
  // Replaces where trace lines go (null: standard error); process-wide.
  using TraceSink = void (*)(const char* line);
  static TraceSink SetTraceSink(TraceSink sink);

  const char* name() const { return m_name; }

 private:
  friend class CThreadParams;
  static DWORD ThreadFunc(LPVOID parameter);
  static DWORD IdleCheckFunc(LPVOID parameter);

  HRESULT ActivateThreadJob(CThreadParams* params);
  // The job of an open handle with a reference for the caller; null for a
  // handle that is not open.
  CThreadParams* AddRefOpenJob(ThreadJobHandle handle);
  void InsertInReadyList(CThreadParams* params);
  void RemoveFromBusyList(CThreadParams* params);
  void CheckIdleThreads(DWORD min_ready);
  HRESULT StartIdleCheck(DWORD min_ready);
  void Trace(const char* format, ...);

  CRITICAL_SECTION m_busyLock;
  CRITICAL_SECTION m_readyLock;
  CRITICAL_SECTION m_openLock;
  CRITICAL_SECTION m_traceLock;
  CRITICAL_SECTION m_createLock;  // serialises CreateThreads' first call
  std::deque<CThreadParams*> m_busy;
  std::deque<CThreadParams*> m_ready;
  std::deque<CThreadParams*> m_open;
  HANDLE m_busyEmptyEvent = nullptr;  // manual reset: set while no job runs

  char m_name[200] = {};
  DWORD m_threadsPerGrowth = 1;
  DWORD m_idleThreshold = 300000;
  DWORD m_minReady = 0;

  HANDLE m_idleThread = nullptr;
  DWORD m_idleThreadId = 0;
  HANDLE m_idleStopEvent = nullptr;
  HANDLE m_idleStartedEvent = nullptr;

  DWORD m_stackSize = 0;
  bool m_initialised = false;
  bool m_trace = false;
  char m_moduleName[64] = {};
};

}  // namespace zyl
