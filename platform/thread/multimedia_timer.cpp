/*
 * Runs timers on one background thread that sleeps in epoll on a timerfd per timer. Add creates
 * and arms the descriptor and files the timer under a fresh id; the thread looks that id up when
 * the descriptor fires and runs the callback with the lock released. Kill removes the timer and
 * then waits until its callback is no longer running. One mutex guards the map and the running id.
 */
#include "platform/thread/multimedia_timer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"

namespace {

struct Timer {
  UINT id = 0;
  int fd = -1;
  LPTIMECALLBACK callback = nullptr;
  DWORD_PTR user = 0;
  UINT flags = 0;
};

// The process's timers and their thread. Created on first use and never
// destroyed: the thread may still wait when static objects go away.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();
    return *service;
  }

  MMRESULT Add(UINT delay, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!Start()) return 0;
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return 0;
    itimerspec spec{};
    // A delay of 1500 ms becomes 1 s and 500,000,000 ns.
    spec.it_value.tv_sec = delay / 1000;
    spec.it_value.tv_nsec = static_cast<long>(delay % 1000) * 1000000L;
    // An interval left at zero makes the timerfd fire once.
    if (flags & TIME_PERIODIC) spec.it_interval = spec.it_value;
    do {
      // After the counter wraps, 0 is skipped because it means failure, and so are ids still in
      // use.
      ++next_id_;
    } while (next_id_ == 0 || timers_.count(next_id_) != 0);
    Timer timer{next_id_, fd, callback, user, flags};
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the id, not a pointer, so an event for a timer removed meanwhile just
    // finds nothing in the map.
    ev.data.u32 = timer.id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 ||
        timerfd_settime(fd, 0, &spec, nullptr) != 0) {
      close(fd);
      return 0;
    }
    timers_[timer.id] = timer;
    return timer.id;
  }

  MMRESULT Kill(UINT id) {
    std::unique_lock<std::mutex> hold(lock_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return MMSYSERR_INVALPARAM;
    Remove(it);
    // Wait for a running callback of this timer, unless it is the caller.
    if (GetCurrentThreadId() != thread_id_) {
      // The wait releases the lock, which the timer thread needs to report that the callback is
      // done. On the timer thread itself this wait would never end.
      idle_.wait(hold, [&] { return running_ != id; });
    }
    return TIMERR_NOERROR;
  }

 private:
  TimerService() = default;

  bool Start() {
    if (epoll_ >= 0) return true;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    // Add still holds the lock here, so the new thread waits at its first lock until Add returns.
    std::thread([this] { Run(); }).detach();
    return true;
  }

  void Remove(std::map<UINT, Timer>::iterator it) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    timers_.erase(it);
  }

  void Run() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      thread_id_ = GetCurrentThreadId();
    }
    epoll_event events[16];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 16, -1);
      for (int i = 0; i < n; ++i) Fire(events[i].data.u32);
    }
  }

  void Fire(UINT id) {
    std::unique_lock<std::mutex> hold(lock_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;  // killed after the wait returned
    uint64_t expirations = 0;
    // Reading resets the expiration count; without it epoll would report the descriptor again at
    // once. The descriptor is non-blocking, so the read cannot stall with the lock held.
    if (read(it->second.fd, &expirations, sizeof(expirations)) != sizeof(expirations)) return;
    // A copy, because the map entry may be erased once the lock is released.
    const Timer timer = it->second;
    if (!(timer.flags & TIME_PERIODIC)) Remove(it);
    running_ = id;
    // Released so that the callback can set or kill timers itself without deadlock.
    hold.unlock();
    if (timer.flags & TIME_CALLBACK_EVENT_SET) {
      SetEvent(reinterpret_cast<HANDLE>(timer.callback));
    } else {
      timer.callback(id, 0, timer.user, 0, 0);
    }
    hold.lock();
    running_ = 0;
    idle_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable idle_;
  std::map<UINT, Timer> timers_;
  UINT next_id_ = 0;
  // Id of the timer whose callback is running, or 0, which no timer has.
  UINT running_ = 0;
  int epoll_ = -1;
  DWORD thread_id_ = 0;
};

}  // namespace

MMRESULT timeSetEvent(UINT delay_ms, UINT /*resolution_ms*/, LPTIMECALLBACK callback,
                      DWORD_PTR user, UINT flags) {
  constexpr UINT kKnown = TIME_PERIODIC | TIME_CALLBACK_EVENT_SET | TIME_KILL_SYNCHRONOUS;
  // Unknown flag bits refuse the call rather than being ignored.
  if (callback == nullptr || delay_ms == 0 || (flags & ~kKnown) != 0) return 0;
  return TimerService::Get().Add(delay_ms, callback, user, flags);
}

MMRESULT timeKillEvent(UINT timer_id) { return TimerService::Get().Kill(timer_id); }
