// PooledWorker: one serial role of a connection run by the handler pool
// (handler_pool.h) in place of a thread of its own that served a work queue
// until a stop event: the role's turns run on a pool worker, one at a time
// and in the queue's order; between turns it holds no thread.
//
// Start registers the role; its first turn runs `begin`, every turn takes a
// batch of the queue, and once stop is asked the last turn runs `finish`,
// sets the ended event and runs `release` (which may give back the owner's
// reference and so free this object). Items still queued at the stop stay
// in the queue.
//
// The ended event is set before `release` runs, so the owner's stop returns
// while the release (code of the owner's library) may still run on a pool
// worker: a library calls WaitReleasesDone before it may be unloaded.
//
// Lent turns (a role started with SetLendable): the handler of an item may
// lend the role's turn (LendTurn) before work that may wait. From then on
// the role's next turn starts on a worker as soon as that handler sleeps in
// a wait of the platform or keeps the turn beyond the pool's keep limit,
// and the items behind it are handled there, in order, while the handler
// finishes on its own thread; a handler that returns first keeps the turn.
// Such a role is served one item at a time (no item waits behind a lent
// one on its thread). Its turns are over (WaitTurnsOver) once stop was
// seen; it ends (finish, ended event, release) only after the last item
// that lent its turn has returned, so that the owner, whom the role keeps
// alive until its release, outlives every handler.
//
// Threads: Start and Stop from any thread; Stop from the role's own turn
// (a handler ending its own connection) only asks, it cannot wait for
// itself. The owner serializes Start and Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "central/access/channel/handler_pool.h"
#include "central/access/channel/ipc_receive_pool.h"
#include "common/critical_section.h"
#include "platform/kernel/event.h"
#include "platform/base/types.h"

class PooledWorker final : private IpcPooledRole {
 public:
  // Longest wait of Stop for the role to end; then it is left to end alone.
  static constexpr DWORD kStopTimeout = 50000;

  struct Body {
    HANDLE wake = nullptr;                // set when there is work (the queue's event)
    // Optional: a waitable timer that also wakes the role (a turn that waits
    // for an answer up to a time-out sleeps meanwhile instead of holding a
    // worker); has_items tells whether its time has come.
    HANDLE timer = nullptr;
    std::function<bool()> has_items;      // quick: called under the pool's lock
    std::function<bool()> serve;          // one batch; false when there was none
    std::function<void()> begin;          // optional
    std::function<void()> finish;         // optional
    std::function<void()> release;        // optional; last, may free this
  };

  PooledWorker();
  ~PooledWorker();
  PooledWorker(const PooledWorker&) = delete;
  PooledWorker& operator=(const PooledWorker&) = delete;

  // S_OK also when the role runs already; E_FAIL when the pool cannot take it.
  HRESULT Start(Body body);
  // Before Start: the handlers of the role's items may lend its turn
  // (LendTurn). Not for a role served under an `order` lock.
  void SetLendable() { lendable_ = true; }
  // Serves `queue` (a CWorkQueue): up to 16 items per batch, each handed,
  // owned, to `handle(item, stopping)`; once stop is seen the rest of the
  // batch is handed with stopping = true. With `order`, each batch is taken
  // and handled while holding it.
  template <typename Queue, typename Handle>
  HRESULT StartServing(Queue& queue, Handle handle, const zyl::CCriticalSection* order = nullptr,
                       std::function<void()> begin = {}, std::function<void()> finish = {},
                       std::function<void()> release = {}) {
    Body body;
    body.wake = queue.GetEvent();
    body.has_items = [&queue] { return !queue.IsEmpty(); };
    body.serve = [this, &queue, handle, order]() mutable {
      constexpr uint16_t kBatch = 16;
      if (lendable_) {
        // One item at a time: the turn may go to another thread with any
        // item, and none may then be left behind on this one.
        uint16_t handled = 0;
        while (handled < kBatch && !StopAsked()) {
          typename Queue::Item item;
          if (queue.PopMany(1, &item) == 0) break;
          ++handled;
          LentItem lent(this);
          handle(std::move(item), false);
          // Lost: this thread's turn went on elsewhere; nothing of the role
          // is touched here any more but by Drain's last step.
          if (lent.End()) return true;
        }
        return handled != 0;
      }
      typename Queue::Item batch[kBatch];
      bool stopping = false;
      if (order) order->Enter();
      const uint16_t taken = queue.PopMany(kBatch, batch);
      for (uint16_t i = 0; i < taken; ++i) {
        handle(std::move(batch[i]), stopping);
        if (StopAsked()) stopping = true;
      }
      if (order) order->Leave();
      return taken != 0;
    };
    body.begin = std::move(begin);
    body.finish = std::move(finish);
    body.release = std::move(release);
    return Start(std::move(body));
  }

  // Appends `item` to `queue` (the queue the role serves) and schedules the
  // role at once (handler_pool::Wake): the item goes to an idle worker in
  // its turn, in the queue's order, and the thread that watches the
  // queue's event is not woken. Sets the event instead when the role is not
  // registered (not started, or ending).
  template <typename Queue>
  void PushAndWake(Queue& queue, typename Queue::Item item) {
    queue.PushQuietly(std::move(item));
    if (!handler_pool::Wake(this)) SetEvent(queue.GetEvent());
  }

  // Appends `item` to `queue` and, when the role sleeps, runs its turn on
  // the calling thread at once (handler_pool::RunInline): one thread's
  // wake-up less than PushAndWake. Called by a receiver's callback: its
  // channel's run is lent meanwhile (ipc_receive_pool::LendRun), so that
  // an item whose handling waits or works long holds up neither the
  // channel nor the pool. When the role is queued or running, or stop is
  // asked, as PushAndWake. A turn so run never ends the role: a stop seen
  // in it leaves the last turn to a worker of the pool.
  template <typename Queue>
  void PushAndRunHere(Queue& queue, typename Queue::Item item) {
    queue.PushQuietly(std::move(item));
    if (RunInline(false)) return;
    if (!handler_pool::Wake(this)) SetEvent(queue.GetEvent());
  }

  // As PushAndRunHere, but the turn runs here only when the channel's run
  // can be lent: on a thread that runs the channel for itself (a borrower
  // waiting for its answer) the item goes to a worker, because a handler
  // that waited there would wait for the very thread it blocks.
  template <typename Queue>
  void PushAndRunHereIfLent(Queue& queue, typename Queue::Item item) {
    queue.PushQuietly(std::move(item));
    if (RunInline(true)) return;
    if (!handler_pool::Wake(this)) SetEvent(queue.GetEvent());
  }

  // Called by the handler of an item of a lendable role, on its thread,
  // before work that may wait: lends the role's turn (see above). True when
  // the turn is lent (now or before by the same item); false when the
  // calling thread handles no item of a lendable role (nothing changes).
  static bool LendTurn();

  // Asks the role to stop and waits up to `timeout` ms for it to end. True
  // when it ended (or none ran); false when it was left running, or when
  // called from the role's own turn.
  bool Stop(DWORD timeout = kStopTimeout);
  // Asks the role to stop without waiting.
  void RequestStop();
  // Waits up to `timeout` ms for the role to end (true when it has ended).
  bool WaitEnded(DWORD timeout);
  bool Running() const;
  // Waits up to `timeout` ms until no ended role of this process still runs
  // its release (a release running on the calling thread is not waited
  // for). True when none runs. A library whose roles' code runs on the
  // shared pool calls it before it lets itself be unloaded.
  static bool WaitReleasesDone(DWORD timeout);
  // True on the pool worker while it runs one of the role's turns, and on a
  // thread whose item of this role lent its turn while the item runs.
  bool IsWorkerThread() const;
  // Waits up to `timeout` ms until the role's turns are over (stop seen, or
  // not running): items whose turn was lent may still run. True then.
  bool WaitTurnsOver(DWORD timeout);
  // Whether the role still takes items: running, and its turns not over.
  bool TakesItems() const;
  bool StopAsked() const;
  HANDLE StopEvent() const { return stop_; }
  // On while no role runs.
  HANDLE EndedEvent() const { return ended_; }

 private:
  // The item the calling thread handles now for a lendable role (one per
  // nesting level, innermost first).
  class LentItem {
   public:
    explicit LentItem(PooledWorker* role);
    LentItem(const LentItem&) = delete;
    LentItem& operator=(const LentItem&) = delete;
    // Ends the item's lend, if any: true when its turn went to another
    // thread meanwhile (Drain then returns Step::kHandedOn).
    bool End();

   private:
    friend class PooledWorker;
    PooledWorker* role_;
    LentItem* outer_;
    bool lent_ = false;
    bool ended_ = false;
  };

  // Drain's last step on a thread whose lent turn was lost: the item is
  // over; the last one lets a stopped role end.
  void LeaveLent();

  bool HasWork() const override;
  Step Drain() override;
  // PushAndRunHere's turn; false when the role was not so taken (or, with
  // `only_lent`, when the channel's run could not be lent).
  bool RunInline(bool only_lent);
  size_t WakeHandles(HANDLE* out) const override;
  size_t MaxWakeHandles() const override { return 2; }

  static thread_local LentItem* current_item_;
  // Set by LentItem::End when the turn was lost; read by Drain.
  static thread_local bool turn_lost_;

  HANDLE stop_;
  HANDLE ended_;
  HANDLE turns_over_;
  Body body_;
  bool lendable_ = false;
  // Items whose turn is lent and that have not returned; whether the role's
  // end waits for them (and a wake of the last one), and whether that wait
  // holds a count of WaitReleasesDone on behalf of the last item.
  std::mutex lend_lock_;
  int lenders_ = 0;
  bool end_waits_ = false;
  bool end_holds_count_ = false;
  std::atomic<HANDLE> wake_{nullptr};  // kept after the role ends
  bool begun_ = false;
  std::atomic<DWORD> thread_id_{0};
};
