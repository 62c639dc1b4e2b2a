#include "platform/apartment/work_items.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/apartment/co_init.h"
#include "platform/base/errors.h"

namespace zyl::platform {
namespace {

constexpr DWORD kDefaultLimit = 512;
constexpr DWORD kDefaultIdleMs = 20000;
constexpr DWORD kDefaultStarvationMs = 500;

struct Item {
  LPTHREAD_START_ROUTINE function;
  PVOID context;
  bool long_function;
};

// The process's pool. All members are guarded by lock_.
class Pool {
 public:
  static Pool& Instance() {
    // Never destroyed: workers may still wait on it while the process exits.
    static Pool* pool = [] {
      Pool* made = new Pool;
      pthread_atfork([] { Instance().lock_.lock(); }, [] { Instance().lock_.unlock(); },
                     [] { Instance().ResetInChild(); });
      return made;
    }();
    return *pool;
  }

  // False with the Win32 error in *error when the item was not queued.
  bool Queue(const Item& item, DWORD limit, DWORD* error) {
    std::lock_guard<std::mutex> guard(lock_);
    if (limit != 0) limit_ = limit;
    queue_.push_back(item);
    if (idle_ > 0) work_.notify_one();
    if (queue_.size() <= idle_) return true;
    const bool wanted = workers_ < limit_ && (item.long_function || workers_ - long_running_ < share_);
    if (wanted && StartWorkerLocked()) return true;
    if (workers_ == 0) {
      queue_.pop_back();
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    StartSupervisorLocked();
    return true;
  }

  WorkItemPoolState State() {
    std::lock_guard<std::mutex> guard(lock_);
    WorkItemPoolState state;
    state.workers = workers_;
    state.idle = idle_;
    state.short_running = short_running_;
    state.long_running = long_running_;
    state.queued = static_cast<DWORD>(queue_.size());
    state.limit = limit_;
    state.short_share = share_;
    return state;
  }

  void SetTiming(DWORD idle_ms, DWORD starvation_ms) {
    std::lock_guard<std::mutex> guard(lock_);
    idle_ms_ = idle_ms;
    starvation_ms_ = starvation_ms;
    work_.notify_all();
    supervise_.notify_all();
  }

 private:
  Pool() {
    const unsigned processors = std::thread::hardware_concurrency();
    share_ = processors < 2 ? 2 : static_cast<DWORD>(processors);
  }

  DWORD Running() const { return short_running_ + long_running_; }

  bool StartWorkerLocked() {
    try {
      std::thread([this] { Work(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++workers_;
    ++starting_;
    return true;
  }

  void StartSupervisorLocked() {
    if (supervisor_) return;
    try {
      std::thread([this] { Supervise(); }).detach();
    } catch (const std::system_error&) {
      return;  // the items still run as workers become free
    }
    supervisor_ = true;
  }

  // One worker: takes items while any are queued and the limit allows,
  // waits idle otherwise, and ends after the idle time or when the limit
  // has fallen below the workers.
  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    --starting_;
    for (;;) {
      if (!queue_.empty() && Running() < limit_) {
        const Item item = queue_.front();
        queue_.pop_front();
        ++started_;
        if (queue_.empty()) supervise_.notify_all();
        ++(item.long_function ? long_running_ : short_running_);
        hold.unlock();
        {
          CCoInit apartment(COINIT_MULTITHREADED);
          item.function(item.context);
        }
        hold.lock();
        --(item.long_function ? long_running_ : short_running_);
        continue;
      }
      if (workers_ > limit_) break;
      ++idle_;
      bool woken = true;
      if (idle_ms_ == INFINITE) {
        work_.wait(hold);
      } else {
        woken = work_.wait_for(hold, std::chrono::milliseconds(idle_ms_)) == std::cv_status::no_timeout;
      }
      --idle_;
      if (!woken && (queue_.empty() || Running() >= limit_)) break;
    }
    --workers_;
  }

  // Adds a worker whenever queued items have waited a whole period without
  // any item starting; ends when the queue is empty.
  void Supervise() {
    std::unique_lock<std::mutex> hold(lock_);
    std::uint64_t seen = started_;
    while (!queue_.empty()) {
      if (starvation_ms_ == INFINITE) {
        supervise_.wait(hold);
        seen = started_;
        continue;
      }
      const auto status = supervise_.wait_for(hold, std::chrono::milliseconds(starvation_ms_));
      if (queue_.empty()) break;
      // A worker that has not taken its first item yet is on its way.
      if (status == std::cv_status::timeout && started_ == seen && idle_ == 0 && starting_ == 0 &&
          workers_ < limit_ && Running() < limit_)
        StartWorkerLocked();
      seen = started_;
    }
    supervisor_ = false;
  }

  // After fork only the forking thread exists: no worker, no supervisor, and
  // nothing of the parent's items.
  void ResetInChild() {
    new (&lock_) std::mutex;
    new (&work_) std::condition_variable;
    new (&supervise_) std::condition_variable;
    new (&queue_) std::deque<Item>;
    workers_ = idle_ = short_running_ = long_running_ = starting_ = 0;
    supervisor_ = false;
  }

  std::mutex lock_;
  std::condition_variable work_;       // idle workers wait here
  std::condition_variable supervise_;  // the supervisor waits here
  std::deque<Item> queue_;
  DWORD workers_ = 0;
  DWORD starting_ = 0;  // of those, not yet in their loop
  DWORD idle_ = 0;
  DWORD short_running_ = 0;
  DWORD long_running_ = 0;
  DWORD limit_ = kDefaultLimit;
  DWORD share_ = 2;
  DWORD idle_ms_ = kDefaultIdleMs;
  DWORD starvation_ms_ = kDefaultStarvationMs;
  std::uint64_t started_ = 0;
  bool supervisor_ = false;
};

}  // namespace

bool QueueWorkItem(std::function<void()> work, ULONG flags) {
  if (!work) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto* owned = new (std::nothrow) std::function<void()>(std::move(work));
  if (owned == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const auto run = [](LPVOID context) -> DWORD {
    auto* job = static_cast<std::function<void()>*>(context);
    (*job)();
    delete job;
    return 0;
  };
  if (!QueueUserWorkItem(run, owned, flags)) {
    delete owned;
    return false;
  }
  return true;
}

WorkItemPoolState GetWorkItemPoolState() { return Pool::Instance().State(); }

void SetWorkItemPoolTiming(DWORD idle_ms, DWORD starvation_ms) { Pool::Instance().SetTiming(idle_ms, starvation_ms); }

}  // namespace zyl::platform

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags) {
  if (function == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const zyl::platform::Item item{function, context, (flags & WT_EXECUTELONGFUNCTION) != 0};
  DWORD error = 0;
  if (!zyl::platform::Pool::Instance().Queue(item, flags >> 16, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
