/*
 * Starts one thread at a time and ends it through events. Start returns only after the thread has
 * called Entered; Stop sets the stop event, waits for Leaving and then for the thread handle,
 * because the thread still has its owner to release after Leaving. The ended event begins set, so
 * a worker that was never started counts as not running.
 */
#include "central/client/corvale_worker.h"

#include "common/trace_helper.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_id.h"

CorvaleWorker::CorvaleWorker()
    : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      started_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      ended_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

CorvaleWorker::~CorvaleWorker() {
  // By the lifetime rule the thread has ended (it held its owner).
  if (thread_) CloseHandle(thread_);
  CloseHandle(stop_);
  CloseHandle(started_);
  CloseHandle(ended_);
}

bool CorvaleWorker::Running() const { return WaitForSingleObject(ended_, 0) != WAIT_OBJECT_0; }

bool CorvaleWorker::IsWorkerThread() const {
  return thread_id_ != 0 && thread_id_ == GetCurrentThreadId();
}

HRESULT CorvaleWorker::Start(DWORD (*proc)(void*), void* context) {
  if (Running()) return S_OK;
  if (!stop_ || !started_ || !ended_) return E_FAIL;
  if (thread_) {
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  ResetEvent(stop_);
  ResetEvent(started_);
  // Reset before the thread exists, so that the Leaving of a thread that ends at once is not wiped
  // out.
  ResetEvent(ended_);
  DWORD id = 0;
  thread_ = CreateThread(nullptr, 0, proc, context, 0, &id);
  if (!thread_) {
    // Undoes the reset above; otherwise Running would stay true and the next Start would return
    // S_OK without a thread.
    SetEvent(ended_);
    return E_FAIL;
  }
  thread_id_ = id;
  // The thread's first action is Entered; it cannot block before that.
  WaitForSingleObject(started_, INFINITE);
  return S_OK;
}

void CorvaleWorker::RequestStop() { SetEvent(stop_); }

bool CorvaleWorker::Stop(DWORD timeout) {
  SetEvent(stop_);
  if (!Running()) {
    // The ended event is set while the thread is still finishing, so its handle is waited for too,
    // except on the worker itself, which would wait for its own end.
    if (thread_ && !IsWorkerThread()) WaitForSingleObject(thread_, timeout);
    return true;
  }
  if (IsWorkerThread()) return false;
  if (WaitForSingleObject(ended_, timeout) != WAIT_OBJECT_0) {
    zyl::QvDTraceHelper::logError(2,
                                  u"<QVE> CorvaleWorker::Stop - thread TID=%u not Responding(%u "
                                  u"ms) ==> Leave thread orphaned",
                                  thread_id_, timeout);
    return false;
  }
  // The thread has passed Leaving; its last step is giving back its owner.
  WaitForSingleObject(thread_, timeout);
  return true;
}

void CorvaleWorker::Entered() { SetEvent(started_); }

void CorvaleWorker::Leaving() { SetEvent(ended_); }
