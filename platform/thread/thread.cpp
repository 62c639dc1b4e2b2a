#include "platform/thread/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits.h>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/base/errors.h"
#include "platform/base/waitable.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/synchronous_io.h"
#include "platform/thread/futex.h"

namespace zyl::platform {
namespace {

class ThreadObject final : public Waitable {
 public:
  ObjectType type() const override { return ObjectType::kThread; }
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    *shared = false;
    return &word_;
  }
  DWORD TryAcquire() override { return IsSignalled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  bool IsSignalled() override { return ended_.load(std::memory_order_acquire); }

  void MarkEnded(DWORD exit_code) {
    exit_code_.store(exit_code, std::memory_order_relaxed);
    ended_.store(true, std::memory_order_release);
    BumpAndWake(&word_, false);
  }
  DWORD ExitCode() const { return IsEnded() ? exit_code_.load(std::memory_order_relaxed) : STILL_ACTIVE; }
  bool IsEnded() const { return ended_.load(std::memory_order_acquire); }

  // Set once by the thread itself before anyone else learns of the object
  // (creator waits for it on tid_).
  std::atomic<uint32_t> tid_{0};
  std::atomic<int> priority_{THREAD_PRIORITY_NORMAL};

  LPTHREAD_START_ROUTINE start_ = nullptr;
  LPVOID parameter_ = nullptr;

  // Start gate for CREATE_SUSPENDED.
  std::mutex gate_lock_;
  std::condition_variable gate_;
  DWORD suspend_count_ = 0;
  bool running_ = false;

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> ended_{false};
  std::atomic<DWORD> exit_code_{STILL_ACTIVE};
};

// Threads of the process by id, for OpenThread. Entries go when the thread
// ends.
struct Registry {
  std::mutex lock;
  std::unordered_map<DWORD, std::weak_ptr<ThreadObject>> threads;
};
Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may end during exit
  return *registry;
}

void Register(const std::shared_ptr<ThreadObject>& object) {
  auto& r = TheRegistry();
  std::lock_guard guard(r.lock);
  r.threads[object->tid_.load()] = object;
}
void Unregister(DWORD tid, const ThreadObject* object) {
  auto& r = TheRegistry();
  std::lock_guard guard(r.lock);
  auto it = r.threads.find(tid);
  if (it != r.threads.end()) {
    auto current = it->second.lock();
    if (!current || current.get() == object) r.threads.erase(it);
  }
}

// The object of the calling thread: set by the trampoline on threads we
// started; adopted lazily for any other thread (the main thread included) and
// marked ended by the thread-local destructor when that thread ends.
thread_local std::weak_ptr<ThreadObject> t_self;
thread_local bool t_exit_called = false;
thread_local DWORD t_exit_code = 0;

// A started thread's end, kept until the thread's thread-specific data
// destructors have run.
struct PendingEnd {
  std::shared_ptr<ThreadObject> object;
  DWORD exit_code;
  bool rearmed;
};

void FinishEnd(void* value);

pthread_key_t EndKey() {
  static const pthread_key_t key = [] {
    pthread_key_t created;
    return pthread_key_create(&created, &FinishEnd) == 0 ? created : pthread_key_t(-1);
  }();
  return key;
}

// Destructor of EndKey. It arms itself once more, so that it runs in a later
// round than the destructors that libraries (the crypto library's per-thread
// state, for one) gave their keys: a waiter woken by the end may then exit the
// process without that state being cut off.
void FinishEnd(void* value) {
  auto* pending = static_cast<PendingEnd*>(value);
  if (!pending->rearmed) {
    pending->rearmed = true;
    if (pthread_setspecific(EndKey(), pending) == 0) return;
  }
  pending->object->MarkEnded(pending->exit_code);
  delete pending;
}

// Runs on the ending thread itself: `result` is its return value, unless it
// called ExitThread. A thread started here is marked ended only after its
// thread-specific data is released (the order a waiter sees elsewhere too);
// an adopted thread at once.
void EndThread(const std::shared_ptr<ThreadObject>& object, DWORD result, bool started_here) {
  Unregister(object->tid_.load(), object.get());
  // Whoever waited for the thread must find its mutexes abandoned.
  AbandonMutexesOfThisThread();
  const DWORD exit_code = t_exit_called ? t_exit_code : result;
  if (started_here && EndKey() != pthread_key_t(-1)) {
    auto* pending = new (std::nothrow) PendingEnd{object, exit_code, false};
    if (pending && pthread_setspecific(EndKey(), pending) == 0) return;
    delete pending;
  }
  object->MarkEnded(exit_code);
}

struct Adopted {
  std::shared_ptr<ThreadObject> object;
  ~Adopted() {
    if (object) EndThread(object, 0, false);
  }
};
thread_local Adopted t_adopted;

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (auto self = t_self.lock()) return self;
  if (!t_adopted.object) {
    auto object = std::make_shared<ThreadObject>();
    object->tid_.store(GetCurrentThreadId());
    object->running_ = true;
    t_adopted.object = object;
    t_self = object;
    Register(object);
  }
  return t_adopted.object;
}

std::shared_ptr<ThreadObject> ResolveThread(HANDLE handle) {
  if (handle == GetCurrentThread()) return CurrentThreadObject();
  return LookupHandleAs<ThreadObject>(handle);
}

int NiceFor(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_NORMAL: return 0;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    default: return INT_MIN;
  }
}

// Time-critical runs first-in first-out (real-time, lowest real-time
// priority, not passed on to child processes) where the process may;
// otherwise, and for every other priority, the thread runs in the ordinary
// class with the priority's nice value. Raising either needs CAP_SYS_NICE
// (or a real-time limit); without it the priority is only remembered.
void ApplyPriority(DWORD tid, int priority, int nice_value) {
  const pid_t id = static_cast<pid_t>(tid);
  sched_param param{};
  if (priority == THREAD_PRIORITY_TIME_CRITICAL) {
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(id, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return;
  } else if ((sched_getscheduler(id) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
    param.sched_priority = 0;
    sched_setscheduler(id, SCHED_OTHER, &param);
  }
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
}

// Ends the thread's object when the trampoline's frame goes, by return or by
// the unwinding of ExitThread.
class EndOfThread {
 public:
  EndOfThread(std::shared_ptr<ThreadObject> object, const DWORD* result)
      : object_(std::move(object)), result_(result) {}
  ~EndOfThread() { EndThread(object_, *result_, true); }

 private:
  std::shared_ptr<ThreadObject> object_;
  const DWORD* result_;
};

void* Trampoline(void* arg) {
  std::shared_ptr<ThreadObject> object(std::move(*static_cast<std::shared_ptr<ThreadObject>*>(arg)));
  delete static_cast<std::shared_ptr<ThreadObject>*>(arg);
  t_self = object;
  object->tid_.store(GetCurrentThreadId(), std::memory_order_release);
  Register(object);
  FutexWakePrivate(reinterpret_cast<uint32_t*>(&object->tid_), INT_MAX);
  {
    std::unique_lock guard(object->gate_lock_);
    object->gate_.wait(guard, [&] { return object->suspend_count_ == 0; });
    object->running_ = true;
  }
  DWORD result = 0;
  {
    EndOfThread end(object, &result);
    result = object->start_(object->parameter_);
  }
  return nullptr;
}

HANDLE StartThread(SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                   DWORD* thread_id, int* error_number) {
  *error_number = 0;
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    *error_number = EINVAL;
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->start_ = start;
  object->parameter_ = parameter;
  object->suspend_count_ = (flags & CREATE_SUSPENDED) ? 1 : 0;
  HANDLE handle = InsertHandle(object);
  if (!handle) {
    *error_number = EAGAIN;
    return nullptr;
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    SIZE_T size = (stack_size + page - 1) / page * page;
    if (size < static_cast<SIZE_T>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, size);
  }
  auto* arg = new std::shared_ptr<ThreadObject>(object);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, Trampoline, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    RemoveHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    *error_number = EAGAIN;
    return nullptr;
  }
  // The id is published by the new thread before it runs any caller code.
  auto* tid_word = reinterpret_cast<uint32_t*>(&object->tid_);
  while (object->tid_.load(std::memory_order_acquire) == 0) FutexWaitPrivate(tid_word, 0, INFINITE);
  if (thread_id) *thread_id = object->tid_.load();
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace
}  // namespace zyl::platform

using zyl::platform::ResolveThread;
using zyl::platform::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*security*/, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id) {
  int error_number;
  return zyl::platform::StartThread(stack_size, start, parameter, creation_flags, thread_id,
                                    &error_number);
}

uintptr_t _beginthreadex(void* /*security*/, unsigned stack_size, unsigned (*start)(void*), void* arglist,
                         unsigned init_flag, unsigned* thread_id) {
  int error_number;
  DWORD id = 0;
  HANDLE handle = zyl::platform::StartThread(stack_size, start, arglist, init_flag, &id, &error_number);
  if (!handle) {
    errno = error_number;
    return 0;
  }
  if (thread_id) *thread_id = id;
  return reinterpret_cast<uintptr_t>(handle);
}

void ExitThread(DWORD exit_code) {
  zyl::platform::t_exit_called = true;
  zyl::platform::t_exit_code = exit_code;
  pthread_exit(nullptr);
}

void _endthreadex(unsigned exit_code) { ExitThread(exit_code); }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto object = ResolveThread(thread);
  if (!object) return FALSE;
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exit_code = object->ExitCode();
  return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
  auto object = ResolveThread(thread);
  return object ? object->tid_.load() : 0;
}

BOOL CancelSynchronousIo(HANDLE thread) {
  auto object = ResolveThread(thread);
  if (!object) return FALSE;
  const int tid = object->tid_.load();
  if (tid == 0 || !zyl::platform::CancelSynchronousIoOf(tid)) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

HANDLE OpenThread(DWORD /*desired_access*/, BOOL /*inherit_handle*/, DWORD thread_id) {
  if (thread_id == GetCurrentThreadId()) zyl::platform::CurrentThreadObject();
  std::shared_ptr<ThreadObject> object;
  {
    auto& r = zyl::platform::TheRegistry();
    std::lock_guard guard(r.lock);
    auto it = r.threads.find(thread_id);
    if (it != r.threads.end()) object = it->second.lock();
  }
  if (!object || object->IsEnded()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return zyl::platform::InsertHandle(object);
}

DWORD ResumeThread(HANDLE thread) {
  auto object = ResolveThread(thread);
  if (!object) return static_cast<DWORD>(-1);
  std::lock_guard guard(object->gate_lock_);
  DWORD previous = object->suspend_count_;
  if (previous > 0 && --object->suspend_count_ == 0) object->gate_.notify_all();
  return previous;
}

DWORD SuspendThread(HANDLE thread) {
  auto object = ResolveThread(thread);
  if (!object) return static_cast<DWORD>(-1);
  std::lock_guard guard(object->gate_lock_);
  if (object->running_) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
  }
  return object->suspend_count_++;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  const int nice_value = zyl::platform::NiceFor(priority);
  if (nice_value == INT_MIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = ResolveThread(thread);
  if (!object) return FALSE;
  object->priority_.store(priority);
  if (!object->IsEnded()) zyl::platform::ApplyPriority(object->tid_.load(), priority, nice_value);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto object = ResolveThread(thread);
  if (!object) return THREAD_PRIORITY_ERROR_RETURN;
  return object->priority_.load();
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}
