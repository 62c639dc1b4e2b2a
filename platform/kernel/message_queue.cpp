/*
 * Gives each thread a Win32-style message queue and emulates message-only use of windows on top of
 * it. Posting finds the target's queue in a registry by thread id, changes it under its mutex and
 * then bumps its futex word; a waiting owner wakes and looks again. Retrieval first answers
 * messages sent from other threads, then takes posted messages, a pending quit and due timers, in
 * that order. Windows and classes live in a separate table that maps a window to its owner thread
 * and procedure. Window procedures and callbacks run without any of these locks held, since they
 * may call back into this code.
 */
#include "platform/kernel/message_queue.h"

#include "platform/kernel/window.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <map>
#include <string>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/sleep_notice.h"
#include "platform/base/waitable.h"
#include "platform/base/win_time.h"
#include "platform/kernel/sync_object.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait_core.h"

namespace zyl::platform {
namespace {

struct ThreadTimer {
  UINT_PTR id;
  // Absolute, on the clock of MonotonicNowNs, so Get can hand it to the futex as a deadline.
  int64_t due_ns;
  // Must not be 0: RefreshTimers divides by it.
  int64_t period_ns;
  TIMERPROC proc;
  bool pending;  // a WM_TIMER waits to be retrieved
};

class MessageQueue;

// A message sent from another thread, waiting in the owner's queue.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT result = 0;
  std::atomic<bool> done{false};
  // A shared reference, so the sender's queue still exists when the answer comes, even if its
  // thread has ended.
  std::shared_ptr<MessageQueue> sender;  // woken when done
};

class MessageQueue {
 public:
  std::mutex mu;
  // A waiter reads the word before it checks the queue and sleeps only while the value is
  // unchanged. Changes must therefore be made first and Bump called after them, or a wake-up could
  // be lost.
  std::atomic<uint32_t> word{0};  // bumped on every post, quit and timer change
  std::deque<MSG> posted;
  bool quit_pending = false;
  int quit_code = 0;
  std::vector<ThreadTimer> timers;
  UINT_PTR next_timer_id = 1;
  uint32_t new_bits = 0;  // QS_* bits of input that arrived since the last Get/Peek
  // Functions given to PostThreadCallback, by the id that their posted message carries in wParam.
  std::unordered_map<WPARAM, std::function<void()>> callbacks;
  WPARAM next_callback = 1;
  std::deque<std::shared_ptr<SentMessage>> sent;  // from other threads
  // Set under mu. A sender that found the queue just before it left the registry must test this,
  // or it would wait for an answer that nobody gives.
  bool closed = false;                            // the thread ended

  void Bump() { BumpAndWake(&word, false); }

  // With mu held: marks due timers pending and moves them on.
  void RefreshTimers(int64_t now) {
    for (auto& t : timers) {
      if (now >= t.due_ns) {
        if (!t.pending) new_bits |= QS_TIMER;
        t.pending = true;
        int64_t late = now - t.due_ns;
        // Skips the ticks already missed, so a late thread gets one WM_TIMER and not a burst. With
        // due 100, period 30 and now 175, late is 75, 75 / 30 + 1 is 3, and the next due time is
        // 190.
        t.due_ns += (late / t.period_ns + 1) * t.period_ns;
      }
    }
  }

  // Takes mu itself, so the caller must not hold it. The result 0 means that no timer needs a
  // wake-up; pending timers are left out because their message is already waiting.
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
    // Comes first because it is what turns an elapsed timer into a pending one and sets QS_TIMER.
    RefreshTimers(MonotonicNowNs());
    if (!all) return (new_bits & mask) != 0;
    if ((mask & QS_SENDMESSAGE) && !sent.empty()) return true;
    // A pending quit counts as a posted message, although it is kept as a flag outside `posted`.
    if ((mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && (!posted.empty() || quit_pending))
      return true;
    if (mask & QS_TIMER)
      for (auto& t : timers)
        if (t.pending) return true;
    return false;
  }
};

// The range 0 to 0 means no filter; otherwise both ends are included.
bool InRange(UINT message, UINT lo, UINT hi) {
  if (lo == 0 && hi == 0) return true;
  return message >= lo && message <= hi;
}

struct Registry {
  std::mutex mu;
  // Shared ownership lets a poster finish with a queue it has looked up even when the owner thread
  // ends meanwhile.
  std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: threads may end during exit
  return *r;
}

struct WindowClass {
  ATOM atom;
  std::string name;
  WNDPROC proc;
  UINT style;
};

struct Window {
  HWND hwnd;
  DWORD owner;
  // Points into Windows::classes. Map nodes do not move when others are added, and
  // UnregisterClassA refuses to remove a class that a window still uses, so the pointer stays
  // valid.
  const WindowClass* window_class;
};

// The process's window classes and windows. Handles are never reused.
struct Windows {
  std::mutex mu;
  std::map<std::string, WindowClass> classes;  // by lower-case name
  std::unordered_map<HWND, Window> windows;
  // Counts from 0xC000 to 0xFFFF, which gives 16384 atoms, then wraps to 0; RegisterClassA takes 0
  // as exhausted.
  ATOM next_atom = 0xC000;
  ULONG_PTR next_handle = 0x10000;
};

Windows& TheWindows() {
  static Windows* w = new Windows;  // never destroyed, as the queue registry
  return *w;
}

// Folds ASCII letters only, independent of the locale: "MyClass" and "MYCLASS" share one key,
// while other bytes are kept as they are.
std::string LowerName(LPCSTR name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// A class name below 0x10000 is an atom in pointer form and must not be read as a string, so test
// this before touching the characters. Null counts as an atom too.
bool IsAtom(LPCSTR name) { return reinterpret_cast<ULONG_PTR>(name) < 0x10000; }

// With TheWindows().mu held.
WindowClass* FindClassLocked(LPCSTR name) {
  auto& w = TheWindows();
  if (name == nullptr) return nullptr;
  if (IsAtom(name)) {
    const ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& [key, c] : w.classes)
      if (c.atom == atom) return &c;
    return nullptr;
  }
  auto it = w.classes.find(LowerName(name));
  return it == w.classes.end() ? nullptr : &it->second;
}

// The window's owner and procedure; false for no window.
bool LookUpWindow(HWND hwnd, DWORD* owner, WNDPROC* proc) {
  // Owner and procedure are copied out under the lock so that the caller can run the procedure
  // without it. The window may be destroyed as soon as this returns.
  auto& w = TheWindows();
  std::lock_guard<std::mutex> lock(w.mu);
  auto it = w.windows.find(hwnd);
  if (it == w.windows.end()) return false;
  if (owner) *owner = it->second.owner;
  if (proc) *proc = it->second.window_class->proc;
  return true;
}

// Forgets the windows of a thread that ended.
void ForgetWindowsOf(DWORD thread_id) {
  auto& w = TheWindows();
  std::lock_guard<std::mutex> lock(w.mu);
  for (auto it = w.windows.begin(); it != w.windows.end();) {
    if (it->second.owner == thread_id) {
      // The entries are dropped without WM_DESTROY or WM_NCDESTROY: the owner thread is already
      // ending.
      it = w.windows.erase(it);
    } else {
      ++it;
    }
  }
}

void CompleteSent(SentMessage* sent, LRESULT result) {
  // The result must be written before `done` is released, because SendMessageA reads it once it
  // sees the flag.
  sent->result = result;
  sent->done.store(true, std::memory_order_release);
  if (sent->sender) sent->sender->Bump();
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
    // The order matters. Leaving the registry stops new senders and posters from finding the
    // queue; setting `closed` turns away those that already hold it; whatever was sent before that
    // is answered with 0, so no sender is left waiting.
    auto& r = TheRegistry();
    {
      std::lock_guard<std::mutex> lock(r.mu);
      auto it = r.queues.find(tid);
      // Erases the entry only if it is still this queue, as the id may by now be registered for
      // another one.
      if (it != r.queues.end() && it->second == queue) r.queues.erase(it);
    }
    ForgetWindowsOf(tid);
    std::deque<std::shared_ptr<SentMessage>> unanswered;
    {
      std::lock_guard<std::mutex> lock(queue->mu);
      queue->closed = true;
      unanswered.swap(queue->sent);
    }
    // Done after the queue's lock is released, as each answer wakes another thread.
    for (auto& sent : unanswered) CompleteSent(sent.get(), 0);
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
  // Also makes a new queue when the stored id no longer matches the current thread's id. Until a
  // thread has come through here it is not registered, and posting to it fails.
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

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// A retrieval filter: null, (HWND)-1 or a window of the calling thread.
bool CheckWindow(HWND hwnd) {
  if (hwnd == nullptr || hwnd == kThreadMessagesOnly) return true;
  DWORD owner = 0;
  if (LookUpWindow(hwnd, &owner, nullptr) && owner == GetCurrentThreadId()) return true;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

bool MatchesWindow(HWND message_hwnd, HWND filter) {
  if (filter == nullptr) return true;
  // (HWND)-1 selects only messages without a window. A real window as filter conversely leaves out
  // thread messages, callbacks and timers, which all carry a null hwnd.
  if (filter == kThreadMessagesOnly) return message_hwnd == nullptr;
  return message_hwnd == filter;
}

// Runs the window procedures of the messages other threads sent to the
// calling thread's windows (without the queue's lock).
void ProcessSent(MessageQueue* q) {
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      if (q->sent.empty()) return;
      // Taken off the queue before it runs: the procedure may itself send or fetch messages and so
      // come back here, and must not find the same entry again.
      sent = std::move(q->sent.front());
      q->sent.pop_front();
    }
    WNDPROC proc = nullptr;
    LRESULT result = 0;
    // The window may have been destroyed since the message was sent; the sender then gets 0.
    if (LookUpWindow(sent->hwnd, nullptr, &proc)) {
      result = proc(sent->hwnd, sent->message, sent->wparam, sent->lparam);
    }
    CompleteSent(sent.get(), result);
  }
}

// Takes (or copies) the next message of the calling thread's queue matching
// the filter. Returns false when none is there.
bool Fetch(MessageQueue* q, MSG* msg, HWND hwnd, UINT lo, UINT hi, bool remove) {
  ProcessSent(q);
  std::lock_guard<std::mutex> lock(q->mu);
  // Everything present now counts as seen, even when the filter matches nothing or the message is
  // only peeked at. A later wait without MWMO_INPUTAVAILABLE reacts only to what arrives after
  // this.
  q->new_bits = 0;
  for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
    // WM_QUIT ignores both filters, so a filtered loop can still be ended.
    if (it->message == WM_QUIT || (InRange(it->message, lo, hi) && MatchesWindow(it->hwnd, hwnd))) {
      *msg = *it;
      if (remove) q->posted.erase(it);
      return true;
    }
  }
  // Looked at only after the posted messages, so those that match the filter are delivered before
  // the quit.
  if (q->quit_pending) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, GetTickCount(), {0, 0}};
    if (remove) q->quit_pending = false;
    return true;
  }
  // Timers belong to the thread and not to a window, hence the match against a null hwnd.
  if (!InRange(WM_TIMER, lo, hi) || !MatchesWindow(nullptr, hwnd)) return false;
  q->RefreshTimers(MonotonicNowNs());
  for (auto& t : q->timers) {
    if (!t.pending) continue;
    *msg = MSG{nullptr, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), GetTickCount(), {0, 0}};
    // A peek without removal leaves the timer pending, and the same WM_TIMER is found again. The
    // timer's procedure travels in lParam for DispatchMessageW.
    if (remove) t.pending = false;
    return true;
  }
  return false;
}

BOOL Post(DWORD thread_id, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto q = FindQueue(thread_id);
  if (!q) {
    // With a window given, a missing queue means that its owner has ended, so the window is
    // reported as invalid instead of the thread.
    SetLastError(hwnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->posted.push_back(MSG{hwnd, message, wparam, lparam, GetTickCount(), {0, 0}});
    q->new_bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  // Called after mu is released, so the woken thread does not run straight into a held lock.
  q->Bump();
  return TRUE;
}

// Returns 1 for a message, 0 for WM_QUIT and -1 for an error, so a caller has to tell -1 from
// true.
BOOL Get(MSG* msg, HWND hwnd, UINT lo, UINT hi) {
  if (!msg || !CheckWindow(hwnd)) {
    if (!msg) SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  MessageQueue* q = OwnQueue();
  if (!q) return -1;
  for (;;) {
    // Must be read before Fetch. If a message arrives between Fetch and the futex call, the word
    // no longer equals the snapshot and the kernel returns at once instead of sleeping through it.
    uint32_t snapshot = q->word.load(std::memory_order_acquire);
    if (Fetch(q, msg, hwnd, lo, hi, true)) return msg->message == WM_QUIT ? 0 : 1;
    // No time-out: a message loop waits until it is given work or WM_QUIT.
    int64_t due = q->NextTimerDue();
    timespec ts;
    timespec* tp = nullptr;
    if (due > 0) {
      // FUTEX_WAIT_BITSET takes an absolute time where plain FUTEX_WAIT takes a duration, so the
      // due time is only split: 2500000000 ns becomes 2 s and 500000000 ns. With no timer tp stays
      // null and the wait has no limit.
      ts.tv_sec = due / 1'000'000'000;
      ts.tv_nsec = due % 1'000'000'000;
      tp = &ts;
    }
    zyl::platform::RunSleepNotice();
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&q->word), FUTEX_WAIT_BITSET_PRIVATE, snapshot,
            tp, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
}

// Lets WaitCore treat the queue as one more thing to wait for, beside the handles. It holds a
// plain pointer, which is enough because the queue is the waiting thread's own.
class QueueWait : public WaitExtra {
 public:
  QueueWait(MessageQueue* q, DWORD mask, bool all) : q_(q), mask_(mask), all_(all) {}
  std::atomic<uint32_t>* Word() override { return &q_->word; }
  bool Ready() override {
    std::lock_guard<std::mutex> lock(q_->mu);
    return q_->HasInput(mask_, all_);
  }
  // 0 stands for no deadline. Without QS_TIMER in the mask, timers need not end the wait.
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
    // The function and the message that names it are added under one lock, so the owner cannot
    // retrieve the message before the function is there. If the thread ends first, the function is
    // destroyed unrun with the queue.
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
  return zyl::platform::Post(thread_id, nullptr, message, wparam, lparam);
}

BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  // Both variants are the same, since wparam and lparam pass through as plain values and no text
  // is converted.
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
  // Never sleeps, but it still runs the window procedures of messages sent from other threads,
  // even when it returns FALSE.
  return zyl::platform::Fetch(q, msg, hwnd, filter_min, filter_max, (remove & PM_REMOVE) != 0)
             ? TRUE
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
    // Kept as a flag, not as a queue entry: messages posted earlier or later that match the filter
    // still come first, and a second call merely replaces the exit code.
    q->quit_pending = true;
    q->quit_code = exit_code;
    q->new_bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  q->Bump();
}

BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }  // no keyboard input exists

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  if (msg->hwnd) {
    WNDPROC proc = nullptr;
    if (!zyl::platform::LookUpWindow(msg->hwnd, nullptr, &proc)) return 0;  // destroyed
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  }
  if (msg->message == zyl::platform::kCallbackMessage) {
    std::function<void()> callback;
    {
      MessageQueue* q = zyl::platform::OwnQueue();
      if (!q) return 0;
      std::lock_guard<std::mutex> lock(q->mu);
      auto it = q->callbacks.find(msg->wParam);
      if (it == q->callbacks.end()) return 0;  // already run, or not ours
      // Taken out of the map under the lock and run after it is released. The callback may then
      // post or set timers, and dispatching the same message twice runs it only once.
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
  // Clamped first, so the period is in range before it becomes nanoseconds: 50 ms gives 50000000.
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
      // The entry starts as not pending; RefreshTimers changes that once a full period has passed.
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
  // With MWMO_INPUTAVAILABLE, input that an earlier Get or Peek left in the queue ends the wait;
  // without it, only input that is new since then does.
  zyl::platform::QueueWait extra(q, wake_mask,
                                 (flags & MWMO_INPUTAVAILABLE) != 0);
  return zyl::platform::WaitCore(handles, count, (flags & MWMO_WAITALL) != 0, milliseconds, &extra);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD milliseconds, DWORD wake_mask) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wake_mask,
                                     wait_all ? MWMO_WAITALL : 0);
}

// Windows.

ATOM RegisterClassA(const WNDCLASSA* window_class) {
  // The test for an atom has to precede the look at the first character, since an atom is not an
  // address that can be read.
  if (window_class == nullptr || window_class->lpfnWndProc == nullptr ||
      window_class->lpszClassName == nullptr || zyl::platform::IsAtom(window_class->lpszClassName) ||
      window_class->lpszClassName[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& w = zyl::platform::TheWindows();
  std::lock_guard<std::mutex> lock(w.mu);
  const std::string key = zyl::platform::LowerName(window_class->lpszClassName);
  if (w.classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // next_atom has wrapped after 0xFFFF. Going on would give out 0, which callers read as failure.
  if (w.next_atom == 0) {  // every atom given out
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const ATOM atom = w.next_atom++;
  w.classes.emplace(key, zyl::platform::WindowClass{atom, window_class->lpszClassName,
                                                     window_class->lpfnWndProc,
                                                     window_class->style});
  return atom;
}

BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE /*instance*/) {
  auto& w = zyl::platform::TheWindows();
  std::lock_guard<std::mutex> lock(w.mu);
  zyl::platform::WindowClass* found = zyl::platform::FindClassLocked(class_name);
  if (found == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  for (const auto& [hwnd, window] : w.windows) {
    if (window.window_class == found) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
  }
  // Uses the stored name, because class_name may be an atom. LowerName builds its own string, so
  // the key does not depend on the entry being erased.
  w.classes.erase(zyl::platform::LowerName(found->name.c_str()));
  return TRUE;
}

HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  // Has to happen before the table is locked: IsWindow takes the same mutex, which is not
  // recursive.
  if (parent != nullptr && parent != HWND_MESSAGE && !IsWindow(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // The window's messages need the creating thread's queue.
  if (zyl::platform::OwnQueue() == nullptr) return nullptr;
  HWND hwnd = nullptr;
  WNDPROC proc = nullptr;
  {
    auto& w = zyl::platform::TheWindows();
    std::lock_guard<std::mutex> lock(w.mu);
    // Lookup and insertion share one lock, so the class cannot be unregistered before the new
    // window refers to it.
    const zyl::platform::WindowClass* found = zyl::platform::FindClassLocked(class_name);
    if (found == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    hwnd = reinterpret_cast<HWND>(w.next_handle);
    // Only ever moves upwards: 0x10000, 0x10004, 0x10008 and so on. A stale handle therefore does
    // not come to mean a newer window.
    w.next_handle += 4;
    w.windows.emplace(hwnd, zyl::platform::Window{hwnd, GetCurrentThreadId(), found});
    proc = found->proc;
  }
  CREATESTRUCTA create{};
  create.lpCreateParams = param;
  create.hInstance = instance;
  create.hMenu = menu;
  create.hwndParent = parent;
  create.cy = height;
  create.cx = width;
  create.y = y;
  create.x = x;
  create.style = static_cast<LONG>(style);
  create.lpszName = window_name;
  create.lpszClass = class_name;
  create.dwExStyle = ex_style;
  // `create` lives on this stack frame, so a window procedure may use the pointer only during
  // these two messages and must copy what it wants to keep.
  const LPARAM create_param = reinterpret_cast<LPARAM>(&create);
  // The window is already in the table, so the procedure can use its handle. FALSE from
  // WM_NCCREATE or -1 from WM_CREATE cancels the creation; after FALSE, WM_CREATE is not sent.
  if (proc(hwnd, WM_NCCREATE, 0, create_param) == FALSE ||
      proc(hwnd, WM_CREATE, 0, create_param) == -1) {
    DestroyWindow(hwnd);
    // Set after DestroyWindow, which may leave an error of its own.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  DWORD owner = 0;
  WNDPROC proc = nullptr;
  if (!zyl::platform::LookUpWindow(hwnd, &owner, &proc)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only the owner may destroy a window, as its procedure has to run on that thread.
  if (owner != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Both messages go out while the window is still in the table, so the procedure can still use
  // the handle. The table is unlocked meanwhile.
  proc(hwnd, WM_DESTROY, 0, 0);
  proc(hwnd, WM_NCDESTROY, 0, 0);
  {
    auto& w = zyl::platform::TheWindows();
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.windows.erase(hwnd) == 0) return TRUE;  // destroyed by its own WM_DESTROY
  }
  if (MessageQueue* q = zyl::platform::OwnQueue()) {
    std::lock_guard<std::mutex> lock(q->mu);
    for (auto it = q->posted.begin(); it != q->posted.end();) {
      // Drops posted messages for the dead window so that they are not retrieved later. Messages
      // already sent by other threads stay queued, and ProcessSent answers them with 0.
      it = it->hwnd == hwnd ? q->posted.erase(it) : it + 1;
    }
  }
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  return hwnd != nullptr && zyl::platform::LookUpWindow(hwnd, nullptr, nullptr) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id) {
  DWORD owner = 0;
  if (!zyl::platform::LookUpWindow(hwnd, &owner, nullptr)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The table holds this process's windows only, so the process id is the caller's own.
  if (process_id) *process_id = GetCurrentProcessId();
  return owner;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Without a window the message goes to the calling thread itself, which fails if that thread has
  // no queue yet.
  if (hwnd == nullptr) return PostThreadMessageA(GetCurrentThreadId(), message, wparam, lparam);
  DWORD owner = 0;
  if (message == zyl::platform::kCallbackMessage ||
      !zyl::platform::LookUpWindow(hwnd, &owner, nullptr)) {
    SetLastError(message == zyl::platform::kCallbackMessage ? ERROR_INVALID_PARAMETER
                                                             : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return zyl::platform::Post(owner, hwnd, message, wparam, lparam);
}

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD owner = 0;
  WNDPROC proc = nullptr;
  if (!zyl::platform::LookUpWindow(hwnd, &owner, &proc)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Within one thread the procedure is called directly, ahead of anything queued. Going through
  // the queue would make the thread wait for itself.
  if (owner == GetCurrentThreadId()) return proc(hwnd, message, wparam, lparam);
  // The sender needs a queue of its own as well: its word is what CompleteSent bumps to end the
  // wait below.
  MessageQueue* own = zyl::platform::OwnQueue();
  auto target = zyl::platform::FindQueue(owner);
  if (own == nullptr || !target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto sent = std::make_shared<zyl::platform::SentMessage>();
  sent->hwnd = hwnd;
  sent->message = message;
  sent->wparam = wparam;
  sent->lparam = lparam;
  sent->sender = zyl::platform::t_queue.queue;
  {
    std::lock_guard<std::mutex> lock(target->mu);
    // The owner may have ended between FindQueue and this lock; its queue no longer answers
    // anything.
    if (target->closed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    target->sent.push_back(sent);
    target->new_bits |= QS_SENDMESSAGE;
  }
  target->Bump();
  // Waits for the answer, handling what is sent to this thread's windows
  // meanwhile.
  for (;;) {
    // Read before both checks, as in Get, so an answer or a message arriving after them changes
    // the word and prevents the sleep.
    const uint32_t snapshot = own->word.load(std::memory_order_acquire);
    // Needed when two threads send to each other at the same time: each answers the other's
    // message while it waits, and neither blocks for good. It also means that this thread's window
    // procedures can run inside SendMessageA.
    zyl::platform::ProcessSent(own);
    if (sent->done.load(std::memory_order_acquire)) return sent->result;
    zyl::platform::RunSleepNotice();
    // There is no time limit: the wait ends when the target handles the message or its thread
    // ends.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&own->word), FUTEX_WAIT_PRIVATE, snapshot,
            nullptr, nullptr, 0);
  }
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM /*wparam*/, LPARAM /*lparam*/) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_NCCREATE:
      // A procedure that passes WM_NCCREATE here lets the creation go on; the 0 of the default
      // branch would make CreateWindowExA give up.
      return TRUE;
    default:
      return 0;
  }
}
