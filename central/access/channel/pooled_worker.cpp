#include "central/access/channel/pooled_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "central/access/channel/handler_pool.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread_id.h"

namespace {

// The releases that run now, after their role's ended event: each is code
// of the role's owner, which may be a library that is about to unload.
std::mutex g_releases_lock;
std::condition_variable g_releases_done;
int g_releases = 0;
thread_local int t_releases = 0;  // those of them on this thread
// Items of lendable roles that lent their turn and have not returned
// through the role's code yet, and the ends of roles that wait for them:
// both run code of the owner later, as a release does.
std::atomic<int> g_lent{0};
thread_local int t_lent = 0;  // those items on this thread
std::atomic<int> g_release_waiters{0};

void CountLent() {
  ++t_lent;
  ++g_lent;
}

// One count of g_lent less; `own`: one of this thread's.
void UncountLent(bool own) {
  if (own) --t_lent;
  --g_lent;
  if (g_release_waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(g_releases_lock);
    g_releases_done.notify_all();
  }
}

// A release (or an end that runs the owner's finish and release) on its
// way on this thread: WaitReleasesDone waits for it.
void CountRelease() {
  {
    std::lock_guard<std::mutex> lock(g_releases_lock);
    ++g_releases;
  }
  ++t_releases;
}

void UncountRelease() {
  --t_releases;
  {
    std::lock_guard<std::mutex> lock(g_releases_lock);
    --g_releases;
  }
  g_releases_done.notify_all();
}

// The role whose turn this thread runs inline (RunInline), if any.
thread_local const PooledWorker* t_inline = nullptr;

}  // namespace

thread_local PooledWorker::LentItem* PooledWorker::current_item_ = nullptr;
thread_local bool PooledWorker::turn_lost_ = false;

bool PooledWorker::WaitReleasesDone(DWORD timeout) {
  ++g_release_waiters;
  std::unique_lock<std::mutex> lock(g_releases_lock);
  const bool done = g_releases_done.wait_for(lock, std::chrono::milliseconds(timeout), [] {
    return g_releases <= t_releases && g_lent.load() <= t_lent;
  });
  --g_release_waiters;
  return done;
}

PooledWorker::PooledWorker()
    : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      ended_(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      turns_over_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

PooledWorker::~PooledWorker() {
  // An owner ends its role before it goes; one left running (a stop that
  // gave up) is given its time here rather than run on a freed object.
  if (Running() && !IsWorkerThread()) Stop(kStopTimeout);
  if (stop_) CloseHandle(stop_);
  if (ended_) CloseHandle(ended_);
  if (turns_over_) CloseHandle(turns_over_);
}

HRESULT PooledWorker::Start(Body body) {
  if (Running()) return S_OK;
  if (!stop_ || !ended_ || !turns_over_ || !body.wake || !body.has_items || !body.serve)
    return E_FAIL;
  ResetEvent(stop_);
  ResetEvent(ended_);
  ResetEvent(turns_over_);
  wake_ = body.wake;
  body_ = std::move(body);
  begun_ = false;
  // The first turn may run at once on a worker.
  IpcReceiveSlot* slot =
      body_.timer ? handler_pool::AddWatching(this) : handler_pool::Add(this, body_.wake);
  if (!slot) {
    body_ = Body{};
    SetEvent(turns_over_);
    SetEvent(ended_);
    return E_FAIL;
  }
  return S_OK;
}

void PooledWorker::RequestStop() {
  if (stop_) SetEvent(stop_);
  // A sleeping role hears the stop through its wake event.
  if (HANDLE wake = wake_.load()) SetEvent(wake);
}

bool PooledWorker::Stop(DWORD timeout) {
  RequestStop();
  if (!Running()) return true;
  if (IsWorkerThread()) return false;
  // On another role's worker the stopping turn runs here when no worker
  // runs it now.
  if (handler_pool::RunHere(this) && !Running()) return true;
  return WaitEnded(timeout);
}

bool PooledWorker::WaitEnded(DWORD timeout) {
  return !ended_ || WaitForSingleObject(ended_, timeout) == WAIT_OBJECT_0;
}

bool PooledWorker::Running() const {
  return ended_ && WaitForSingleObject(ended_, 0) != WAIT_OBJECT_0;
}

bool PooledWorker::IsWorkerThread() const {
  const DWORD id = thread_id_.load();
  if (id != 0 && id == GetCurrentThreadId()) return true;
  for (const LentItem* item = current_item_; item; item = item->outer_)
    if (item->role_ == this) return true;
  return false;
}

bool PooledWorker::WaitTurnsOver(DWORD timeout) {
  if (!turns_over_ || !ended_) return true;
  HANDLE over[2] = {turns_over_, ended_};
  const DWORD r = WaitForMultipleObjects(2, over, FALSE, timeout);
  return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1;
}

bool PooledWorker::TakesItems() const {
  return Running() && turns_over_ && WaitForSingleObject(turns_over_, 0) != WAIT_OBJECT_0;
}

PooledWorker::LentItem::LentItem(PooledWorker* role) : role_(role), outer_(current_item_) {
  current_item_ = this;
}

bool PooledWorker::LentItem::End() {
  current_item_ = outer_;
  if (!lent_ || ended_) return false;
  ended_ = true;
  handler_pool::EndLend();
  if (handler_pool::RunLost()) {
    turn_lost_ = true;
    return true;
  }
  // The turn stayed on this thread: no end of the role waits for the item.
  {
    std::lock_guard<std::mutex> lock(role_->lend_lock_);
    --role_->lenders_;
  }
  UncountLent(true);
  return false;
}

bool PooledWorker::LendTurn() {
  LentItem* item = current_item_;
  if (!item) return false;
  if (item->lent_) return true;
  PooledWorker* role = item->role_;
  // Counted before the turn can go: an end of the role that runs on another
  // thread then waits for this item.
  {
    std::lock_guard<std::mutex> lock(role->lend_lock_);
    ++role->lenders_;
  }
  CountLent();
  if (!handler_pool::LendRun(role)) {
    {
      std::lock_guard<std::mutex> lock(role->lend_lock_);
      --role->lenders_;
    }
    UncountLent(true);
    return false;
  }
  item->lent_ = true;
  return true;
}

void PooledWorker::LeaveLent() {
  bool ends = false;
  {
    std::lock_guard<std::mutex> lock(lend_lock_);
    ends = --lenders_ == 0 && end_waits_;
    if (ends) {
      // The waiting end takes this item's count over (the end runs the
      // owner's code still), and is woken while the lock keeps the role
      // from ending before.
      end_waits_ = false;
      end_holds_count_ = true;
      if (!handler_pool::Wake(this)) SetEvent(wake_.load());
    }
  }
  if (ends) {
    --t_lent;
  } else {
    UncountLent(true);
  }
}

bool PooledWorker::StopAsked() const { return WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

bool PooledWorker::RunInline(bool only_lent) {
  // One inline turn per thread at a time: a handler that ends up here again
  // (through another receiver's callback) queues its item.
  if (StopAsked() || t_inline) return false;
  const bool lent = ipc_receive_pool::LendRun();
  if (only_lent && !lent) return false;
  t_inline = this;
  const bool ran = handler_pool::RunInline(this);
  t_inline = nullptr;
  if (lent) ipc_receive_pool::EndLend();
  return ran;
}

bool PooledWorker::HasWork() const { return StopAsked() || body_.has_items(); }

size_t PooledWorker::WakeHandles(HANDLE* out) const {
  // Asked only of a role registered with a timer, while it sleeps.
  out[0] = body_.wake;
  out[1] = body_.timer;
  return 2;
}

IpcPooledRole::Step PooledWorker::Drain() {
  thread_id_ = GetCurrentThreadId();
  if (!begun_) {
    begun_ = true;
    if (body_.begin) body_.begin();
  }
  if (!StopAsked()) {
    const bool took = body_.serve();
    if (turn_lost_) {
      // Another thread runs the role now; this one only counts its item out.
      turn_lost_ = false;
      LeaveLent();
      return Step::kHandedOn;
    }
    if (!StopAsked()) {
      thread_id_ = 0;
      // An inline turn looks at the queue itself: a turn of a worker only
      // to find it empty would cost that worker's wake-up. An item pushed
      // after this look finds the role running and gets its turn.
      if (t_inline == this) return took && body_.has_items() ? Step::kAgain : Step::kSleep;
      return took ? Step::kAgain : Step::kSleep;
    }
  }
  if (t_inline == this) {
    // The caller of an inline turn is code of another role (a receiver's
    // callback), which must not see the owner go: a worker ends the role.
    thread_id_ = 0;
    return Step::kAgain;
  }
  // Counted as a release before the turns are over: an owner that waits
  // only for the turns (a channel's close) may then let its library go once
  // the releases are done, and the finish and the release below are the
  // owner's code.
  CountRelease();
  SetEvent(turns_over_);
  bool holds_count = false;
  bool sleeps = false;
  {
    std::lock_guard<std::mutex> lock(lend_lock_);
    if (lenders_ > 0) {
      // Items that lent their turn still run: the last one wakes the role
      // to end (LeaveLent), and counts for the owner's code meanwhile.
      end_waits_ = true;
      thread_id_ = 0;
      sleeps = true;
    } else {
      holds_count = std::exchange(end_holds_count_, false);
    }
  }
  if (sleeps) {
    UncountRelease();
    return Step::kSleep;
  }
  if (body_.finish) body_.finish();
  std::function<void()> release = std::move(body_.release);
  body_ = Body{};
  thread_id_ = 0;
  if (!release) {
    SetEvent(ended_);
    if (holds_count) UncountLent(false);
    UncountRelease();
    return Step::kFinished;
  }
  if (holds_count) UncountLent(false);
  SetEvent(ended_);
  // From here on this object may be gone. The release and its captures go
  // before the count does, for they are the owner's code.
  release();
  release = nullptr;
  UncountRelease();
  return Step::kFinished;
}
