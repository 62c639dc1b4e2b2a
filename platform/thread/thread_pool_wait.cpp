/*
 * Each registration is a Registration object shared by the handle table and one detached thread.
 * RegisterWaitForSingleObject fills it in, enters it in the table and starts the thread, which
 * loops in Run. UnregisterWaitEx takes the entry out, sets cancelled_ under lock_ and signals
 * cancel_ to wake the loop. Run reports its end through finished_ and, if one was left for it, the
 * completion event.
 */
#include "platform/thread/thread_pool_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread_id.h"

namespace zyl::platform {
namespace {

// The set-up fields, object_ to flags_, are written before the thread starts and not changed
// afterwards, so Run reads them without a lock. The members declared after lock_ are shared
// between Run and UnregisterWaitEx and need it.
class Registration final : public KernelObject {
 public:
  // Runs when the last shared_ptr goes, so neither handle is closed while Run or UnregisterWaitEx
  // still uses it.
  ~Registration() override {
    if (object_) CloseHandle(object_);
    if (cancel_) CloseHandle(cancel_);
  }
  ObjectType type() const override { return ObjectType::kWaitRegistration; }

  // The wait thread's loop.
  void Run() {
    for (;;) {
      HANDLE handles[2] = {object_, cancel_};
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeout_);
      BOOLEAN fired;
      if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
        fired = FALSE;
      } else if (r == WAIT_TIMEOUT) {
        fired = TRUE;
      } else {
        break;  // cancelled, or the wait failed
      }
      {
        // A cancel can arrive after the wait has already returned for the object. Testing
        // cancelled_ and setting running_ in one locked step means UnregisterWaitEx either sees
        // the callback as running or keeps it from starting.
        std::lock_guard guard(lock_);
        if (cancelled_) break;
        running_ = true;
        callback_tid_ = GetCurrentThreadId();
      }
      // Called without lock_, because the callback may itself unregister this registration, and
      // UnregisterWaitEx takes the same lock.
      callback_(context_, fired);
      {
        std::lock_guard guard(lock_);
        running_ = false;
        callback_tid_ = 0;
      }
      changed_.notify_all();
      if (flags_ & WT_EXECUTEONLYONCE) break;
    }
    HANDLE completion;
    {
      // Setting finished_ and taking completion_ together decides who signals the event: this
      // thread if UnregisterWaitEx stored it before, otherwise UnregisterWaitEx, which then sees
      // finished_.
      std::lock_guard guard(lock_);
      finished_ = true;
      completion = completion_;
      completion_ = nullptr;
    }
    changed_.notify_all();
    if (completion) {
      SetEvent(completion);
      CloseHandle(completion);
    }
  }

  HANDLE object_ = nullptr;  // our duplicate
  HANDLE cancel_ = nullptr;  // manual-reset event
  WAITORTIMERCALLBACK callback_ = nullptr;
  PVOID context_ = nullptr;
  DWORD timeout_ = INFINITE;
  ULONG flags_ = 0;

  std::mutex lock_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  bool running_ = false;
  bool finished_ = false;
  DWORD callback_tid_ = 0;
  HANDLE completion_ = nullptr;  // our duplicate of the completion event
};

}  // namespace
}  // namespace zyl::platform

using zyl::platform::Registration;

BOOL RegisterWaitForSingleObject(PHANDLE new_wait_object, HANDLE object, WAITORTIMERCALLBACK callback,
                                 PVOID context, ULONG milliseconds, ULONG flags) {
  if (!new_wait_object || !callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto registration = std::make_shared<Registration>();
  if (!DuplicateHandle(GetCurrentProcess(), object, GetCurrentProcess(), &registration->object_, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    registration->object_ = nullptr;
    return FALSE;
  }
  registration->cancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!registration->cancel_) return FALSE;
  registration->callback_ = callback;
  registration->context_ = context;
  registration->timeout_ = milliseconds;
  registration->flags_ = flags;
  HANDLE handle = zyl::platform::InsertHandle(registration);
  if (!handle) return FALSE;
  try {
    // The lambda's copy of the shared_ptr keeps the registration alive after its table entry is
    // removed.
    std::thread([registration] { registration->Run(); }).detach();
  } catch (const std::system_error&) {
    zyl::platform::RemoveHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *new_wait_object = handle;
  return TRUE;
}

BOOL UnregisterWaitEx(HANDLE wait_handle, HANDLE completion_event) {
  auto registration = zyl::platform::LookupHandleAs<Registration>(wait_handle);
  if (!registration) return FALSE;
  zyl::platform::RemoveHandle(wait_handle);

  HANDLE completion = nullptr;
  if (completion_event && completion_event != INVALID_HANDLE_VALUE &&
      !DuplicateHandle(GetCurrentProcess(), completion_event, GetCurrentProcess(), &completion, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    completion = nullptr;
  }
  bool running, from_callback, finished;
  {
    std::lock_guard guard(registration->lock_);
    registration->cancelled_ = true;
    running = registration->running_;
    from_callback = running && registration->callback_tid_ == GetCurrentThreadId();
    finished = registration->finished_;
    if (!finished) registration->completion_ = completion;
  }
  SetEvent(registration->cancel_);
  if (completion && finished) {
    SetEvent(completion);
    CloseHandle(completion);
  }

  if (completion_event == INVALID_HANDLE_VALUE) {
    if (from_callback) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    // Bounded by the callback's own run time: the caller asked to wait for it.
    std::unique_lock guard(registration->lock_);
    // Waits for finished_, not for running_ to clear, so the loop has been left as well.
    registration->changed_.wait(guard, [&] { return registration->finished_; });
    return TRUE;
  }
  if (!completion_event && running) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  return TRUE;
}

BOOL UnregisterWait(HANDLE wait_handle) { return UnregisterWaitEx(wait_handle, nullptr); }
