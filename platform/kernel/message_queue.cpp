#include "platform/kernel/message_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/waitable.h"
#include "platform/base/win_time.h"
#include "platform/kernel/sync_object.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait_core.h"

namespace zyl::platform {
namespace {

struct ThreadTimer {
  UINT_PTR id;
  int64_t due_ns;
  int64_t period_ns;
  TIMERPROC proc;
  bool pending;  // a WM_TIMER waits to be retrieved
};

class MessageQueue {
 public:
  std::mutex mu;
  std::atomic<uint32_t> word{0};  // bumped on every post, quit and timer change
  std::deque<MSG> posted;
  bool quit_pending = false;
  int quit_code = 0;
  std::vector<ThreadTimer> timers;
  UINT_PTR next_timer_id = 1;
  uint32_t new_bits = 0;  // QS_* bits of input that arrived since the last Get/Peek
  std::unordered_map<WPARAM, std::function<void()>> callbacks;
  WPARAM next_callback = 1;

  void Bump() { BumpAndWake(&word, false); }

  // With mu held: marks due timers pending and moves them on.
  void RefreshTimers(int64_t now) {
    for (auto& t : timers) {
      if (now >= t.due_ns) {
        if (!t.pending) new_bits |= QS_TIMER;
        t.pending = true;
        int64_t late = now - t.due_ns;
        t.due_ns += (late / t.period_ns + 1) * t.period_ns;
      }
    }
  }

  int64_t NextTimerDue() {
    std::lock_guard<std::mutex> lock(mu);
    int64_t next = 0;
    for (auto& t : timers)
      if (!t.pending && (next == 0 || t.due_ns < next)) next = t.due_ns;
    return next;
  }

  // With mu held: whether input of `mask` is present (all of it, or only
  // what arrived since the last Get/Peek).
  bool HasInput(DWORD mask, bool all) {
    RefreshTimers(MonotonicNowNs());
    if (!all) return (new_bits & mask) != 0;
    if ((mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && (!posted.empty() || quit_pending))
      return true;
    if (mask & QS_TIMER)
      for (auto& t : timers)
        if (t.pending) return true;
    return false;
  }
};

bool InRange(UINT message, UINT lo, UINT hi) {
  if (lo == 0 && hi == 0) return true;
  return message >= lo && message <= hi;
}

struct Registry {
  std::mutex mu;
  std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: threads may end during exit
  return *r;
}

// Whether the calling thread's queue was destroyed: set by ~QueueHolder and
// tested before t_queue is touched, so that code running later in the
// thread's end (other thread-local destructors; on the main thread, static
// destructors at exit) finds no queue instead of a destroyed one. A trivial
// flag stays readable until the thread is gone.
thread_local bool t_queue_gone = false;

struct QueueHolder {
  std::shared_ptr<MessageQueue> queue;
  DWORD tid = 0;
  ~QueueHolder() {
    t_queue_gone = true;
    if (!queue) return;
    auto& r = TheRegistry();
    {
      std::lock_guard<std::mutex> lock(r.mu);
      auto it = r.queues.find(tid);
      if (it != r.queues.end() && it->second == queue) r.queues.erase(it);
    }
    queue.reset();
  }
};
thread_local QueueHolder t_queue;

// The calling thread's queue, made on first use; null once the thread's
// queue was destroyed at its end (the caller fails with
// ERROR_INVALID_THREAD_ID then).
MessageQueue* OwnQueue() {
  if (t_queue_gone) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return nullptr;
  }
  DWORD tid = GetCurrentThreadId();
  if (!t_queue.queue || t_queue.tid != tid) {
    t_queue.queue = std::make_shared<MessageQueue>();
    t_queue.tid = tid;
    auto& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.queues[tid] = t_queue.queue;
  }
  return t_queue.queue.get();
}

std::shared_ptr<MessageQueue> FindQueue(DWORD thread_id) {
  auto& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.queues.find(thread_id);
  return it == r.queues.end() ? nullptr : it->second;
}

bool CheckWindow(HWND hwnd) {
  if (hwnd == nullptr || hwnd == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return true;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

// Takes (or copies) the next message of the calling thread's queue matching
// the filter. Returns false when none is there.
bool Fetch(MessageQueue* q, MSG* msg, UINT lo, UINT hi, bool remove) {
  std::lock_guard<std::mutex> lock(q->mu);
  q->new_bits = 0;
  for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
    if (it->message == WM_QUIT || InRange(it->message, lo, hi)) {
      *msg = *it;
      if (remove) q->posted.erase(it);
      return true;
    }
  }
  if (q->quit_pending) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, GetTickCount(), {0, 0}};
    if (remove) q->quit_pending = false;
    return true;
  }
  if (!InRange(WM_TIMER, lo, hi)) return false;
  q->RefreshTimers(MonotonicNowNs());
  for (auto& t : q->timers) {
    if (!t.pending) continue;
    *msg = MSG{nullptr, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), GetTickCount(), {0, 0}};
    if (remove) t.pending = false;
    return true;
  }
  return false;
}

BOOL Post(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  auto q = FindQueue(thread_id);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->posted.push_back(MSG{nullptr, message, wparam, lparam, GetTickCount(), {0, 0}});
    q->new_bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  q->Bump();
  return TRUE;
}

BOOL Get(MSG* msg, HWND hwnd, UINT lo, UINT hi) {
  if (!msg || !CheckWindow(hwnd)) {
    if (!msg) SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  MessageQueue* q = OwnQueue();
  if (!q) return -1;
  for (;;) {
    uint32_t snapshot = q->word.load(std::memory_order_acquire);
    if (Fetch(q, msg, lo, hi, true)) return msg->message == WM_QUIT ? 0 : 1;
    // No time-out: a message loop waits until it is given work or WM_QUIT.
    int64_t due = q->NextTimerDue();
    timespec ts;
    timespec* tp = nullptr;
    if (due > 0) {
      ts.tv_sec = due / 1'000'000'000;
      ts.tv_nsec = due % 1'000'000'000;
      tp = &ts;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&q->word), FUTEX_WAIT_BITSET_PRIVATE, snapshot,
            tp, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
}

class QueueWait : public WaitExtra {
 public:
  QueueWait(MessageQueue* q, DWORD mask, bool all) : q_(q), mask_(mask), all_(all) {}
  std::atomic<uint32_t>* Word() override { return &q_->word; }
  bool Ready() override {
    std::lock_guard<std::mutex> lock(q_->mu);
    return q_->HasInput(mask_, all_);
  }
  int64_t WakeAt() override { return (mask_ & QS_TIMER) ? q_->NextTimerDue() : 0; }

 private:
  MessageQueue* q_;
  DWORD mask_;
  bool all_;
};

}  // namespace

bool PostThreadCallback(DWORD thread_id, std::function<void()> callback) {
  auto q = FindQueue(thread_id);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(q->mu);
    WPARAM id = q->next_callback++;
    q->callbacks.emplace(id, std::move(callback));
    q->posted.push_back(MSG{nullptr, kCallbackMessage, id, 0, GetTickCount(), {0, 0}});
    q->new_bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  q->Bump();
  return true;
}

}  // namespace zyl::platform

using zyl::platform::MessageQueue;

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == zyl::platform::kCallbackMessage) {
    SetLastError(ERROR_INVALID_PARAMETER);  // reserved for platform callbacks
    return FALSE;
  }
  return zyl::platform::Post(thread_id, message, wparam, lparam);
}

BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  return PostThreadMessageW(thread_id, message, wparam, lparam);
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  return zyl::platform::Get(msg, hwnd, filter_min, filter_max);
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  return zyl::platform::Get(msg, hwnd, filter_min, filter_max);
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!zyl::platform::CheckWindow(hwnd)) return FALSE;
  MessageQueue* q = zyl::platform::OwnQueue();
  if (!q) return FALSE;
  return zyl::platform::Fetch(q, msg, filter_min, filter_max, (remove & PM_REMOVE) != 0) ? TRUE
                                                                                         : FALSE;
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  return PeekMessageW(msg, hwnd, filter_min, filter_max, remove);
}

void PostQuitMessage(int exit_code) {
  MessageQueue* q = zyl::platform::OwnQueue();
  if (!q) return;  // the thread is ending: no loop is left to quit
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->quit_pending = true;
    q->quit_code = exit_code;
    q->new_bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  q->Bump();
}

BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }  // no keyboard input exists

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || msg->hwnd) return 0;
  if (msg->message == zyl::platform::kCallbackMessage) {
    std::function<void()> callback;
    {
      MessageQueue* q = zyl::platform::OwnQueue();
      if (!q) return 0;
      std::lock_guard<std::mutex> lock(q->mu);
      auto it = q->callbacks.find(msg->wParam);
      if (it == q->callbacks.end()) return 0;  // already run, or not ours
      callback = std::move(it->second);
      q->callbacks.erase(it);
    }
    callback();
    return 0;
  }
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(nullptr, WM_TIMER, msg->wParam, GetTickCount());
  }
  return 0;
}

LRESULT DispatchMessageA(const MSG* msg) { return DispatchMessageW(msg); }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  if (hwnd) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (elapse_ms < USER_TIMER_MINIMUM) elapse_ms = USER_TIMER_MINIMUM;
  if (elapse_ms > USER_TIMER_MAXIMUM) elapse_ms = USER_TIMER_MAXIMUM;
  int64_t period = static_cast<int64_t>(elapse_ms) * 1'000'000;
  MessageQueue* q = zyl::platform::OwnQueue();
  if (!q) return 0;
  UINT_PTR result;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    int64_t due = zyl::platform::MonotonicNowNs() + period;
    zyl::platform::ThreadTimer* existing = nullptr;
    for (auto& t : q->timers)
      if (id != 0 && t.id == id) existing = &t;
    if (existing) {
      existing->due_ns = due;
      existing->period_ns = period;
      existing->proc = proc;
      result = id;
    } else {
      result = q->next_timer_id++;
      q->timers.push_back({result, due, period, proc, false});
    }
  }
  q->Bump();  // a waiter recomputes its deadline
  return result;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  if (hwnd) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A thread whose queue is gone has no timers left: its timers went with it.
  MessageQueue* q = zyl::platform::OwnQueue();
  if (!q) return FALSE;
  std::lock_guard<std::mutex> lock(q->mu);
  for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
    if (it->id == id) {
      q->timers.erase(it);  // a pending WM_TIMER goes with it
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wake_mask, DWORD flags) {
  if (flags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  MessageQueue* q = zyl::platform::OwnQueue();
  if (!q) return WAIT_FAILED;
  zyl::platform::QueueWait extra(q, wake_mask,
                                 (flags & MWMO_INPUTAVAILABLE) != 0);
  return zyl::platform::WaitCore(handles, count, (flags & MWMO_WAITALL) != 0, milliseconds, &extra);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD milliseconds, DWORD wake_mask) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wake_mask,
                                     wait_all ? MWMO_WAITALL : 0);
}
