/*
 * Keeps one worker thread that publishes a CWebPAL object and runs queued actions one at a time.
 * Start blocks until Main has reported through started_ whether registration worked; from then on
 * Post feeds actions_ until Stop queues a null entry behind the work already there. RunAction
 * chooses between the caller's own thread and this queue, and a queued caller sleeps on its
 * action, not on the thread. The list lock and each action's own lock are separate, and no action
 * runs with the list lock held.
 */
#include "transport/http/server/pal_thread.h"

#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"
#include "platform/remoting/running_object_table.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/server/web_pal.h"
#include "webpal_types.h"

void CAction::RunPosted() {
  const HRESULT hr = Run();
  // Run has finished before the lock is taken, so a waiter is blocked only by done_. Notifying
  // under the lock keeps the waiter from returning, and its action from leaving the stack, before
  // notify_all has been called.
  std::lock_guard<std::mutex> lock(lock_);
  result_ = hr;
  done_ = true;
  done_changed_.notify_all();
}

HRESULT CAction::WaitForCompletion() {
  std::unique_lock<std::mutex> lock(lock_);
  done_changed_.wait(lock, [&] { return done_; });
  return result_;
}

HRESULT CPALThread::Start() {
  std::unique_lock<std::mutex> lock(lock_);
  if (running_) return S_OK;
  // A thread that ended earlier stays joinable until joined, and assigning to a joinable
  // std::thread terminates the process.
  if (thread_.joinable()) thread_.join();
  started_ = false;
  start_result_ = S_OK;
  actions_.clear();
  thread_ = std::thread([this] { Main(); });
  // Bounded by the thread's own start: it sets started_ on every path.
  changed_.wait(lock, [&] { return started_; });
  if (FAILED(start_result_)) {
    // Main has skipped its loop and only cleans up now; joining here leaves thread_ ready for
    // another Start.
    lock.unlock();
    thread_.join();
    return start_result_;
  }
  return S_OK;
}

void CPALThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (running_) {
      actions_.push_back(nullptr);
      changed_.notify_all();
    }
  }
  // Joined outside the lock, because Main needs it to take the marker from the list.
  if (thread_.joinable()) thread_.join();
}

bool CPALThread::Running() {
  std::lock_guard<std::mutex> lock(lock_);
  return running_;
}

bool CPALThread::Post(CAction* action) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!running_) return false;
  actions_.push_back(action);
  changed_.notify_all();
  return true;
}

void CPALThread::Main() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A failure here is only traced; it does not fail the start.
  const HRESULT types = RegisterWebPalTypes();
  if (FAILED(types))
    haskel::Trace(haskel::kError, 1, "WebPALThreadProc: interface types not available, error 0x%08X",
                  static_cast<unsigned>(types));
  const bool entered = SUCCEEDED(hr);
  CWebPAL* object = entered ? new (std::nothrow) CWebPAL() : nullptr;
  IWebPAL* pal = nullptr;
  IRunningObjectTable* rot = nullptr;
  IMoniker* name = nullptr;
  DWORD cookie = 0;
  if (!entered) {
    start_result_ = hr;
  } else if (!object) {
    start_result_ = E_OUTOFMEMORY;
  } else if (object->AddRef(), FAILED(object->QueryInterface(IID_IWebPAL, reinterpret_cast<void**>(&pal)))) {
    object->Release();
    start_result_ = E_NOINTERFACE;
  } else {
    object->Release();  // `pal` keeps it
    hr = GetRunningObjectTable(0, &rot);
    if (SUCCEEDED(hr)) hr = CreateItemMoniker(u"!", u"QvEWebPAL", &name);
    if (SUCCEEDED(hr))
      hr = rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE | ROTFLAGS_ALLOWANYCLIENT, pal, name, &cookie);
    if (FAILED(hr)) {
      haskel::Trace(haskel::kError, 1, "WebPALThreadProc: Register PAL reports error 0x%08X!", static_cast<unsigned>(hr));
      start_result_ = hr;
    }
  }
  // A failed start skips the loop but passes through the same cleanup, hence the null checks
  // there.
  const bool ok = SUCCEEDED(start_result_);
  {
    std::lock_guard<std::mutex> lock(lock_);
    running_ = ok;
    started_ = true;
    changed_.notify_all();
  }
  while (ok) {
    CAction* action = nullptr;
    {
      std::unique_lock<std::mutex> lock(lock_);
      // Without a bound: the thread lives until the stop marker.
      changed_.wait(lock, [&] { return !actions_.empty(); });
      action = actions_.front();
      actions_.pop_front();
      if (!action) {
        // Cleared under the same lock as the swap, so Post either got its action into `rest` or
        // returns false.
        running_ = false;
        // Actions behind the marker were accepted: run them still.
        std::deque<CAction*> rest;
        rest.swap(actions_);
        lock.unlock();
        for (CAction* a : rest)
          if (a) a->RunPosted();
        break;
      }
    }
    action->RunPosted();
  }
  // The name is revoked first, so no new lookup finds the object while it is being disconnected.
  if (rot && cookie) rot->Revoke(cookie);
  if (pal) {
    CoDisconnectObject(pal, 0);
    pal->Release();
  }
  if (name) name->Release();
  if (rot) rot->Release();
  if (entered) CoUninitialize();
}

HRESULT RunAction(CAction* action, CPALThread* thread) {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE, for a thread already in this apartment, also counts as success and needs the matching
  // CoUninitialize. A single-threaded caller gets RPC_E_CHANGED_MODE and goes on to Post.
  if (SUCCEEDED(hr)) {
    const HRESULT result = action->Run();
    CoUninitialize();
    return result;
  }
  if (thread->Post(action)) return action->WaitForCompletion();
  return action->Run();
}
