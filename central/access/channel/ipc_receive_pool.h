// IpcReceivePool: the threads of one process that receive on all of its
// local channels, in place of one thread per channel.
//
// The channels are watched in groups (each thread that watches one, its
// leader, sleeps on up to kIpcGroupChannels "N" events at once plus one
// event of its own, or, for the channels whose senders ring the group's bell
// (ipc_doorbell.h), on the bell's one word, looking only at the channels
// whose bits were set; a group holds either such channels or roles woken
// by handles, so that the wake of a rung group's leader reads no other words). The leader that notices a channel with data runs it
// itself, at once, when no other channel waits in the queue; otherwise it
// queues the channel behind the others for the next free thread. A leader
// of handles passes the group's wait on to an idle thread of the pool (a
// follower), or to a new one, before it runs the channel. A leader of a
// rung group keeps the wait and leads on after the run; it passes the wait
// on only when a callback of the channel is about to sleep in a wait of the
// platform (sleep_notice.h) or calls Add or Remove (Remove waits for
// another channel's run to end), so that a callback that does not wait
// costs no follower's wake. A run that keeps the wait longer than a few
// milliseconds (blocking on a lock of the C++ library or in a system call,
// or working long) loses it to another thread by the pool's watch, a
// thread that ticks only while groups are kept. Running a channel means
// taking its blocks and running its callbacks. A channel is run by at most one thread at a time, so its
// messages keep their order; a thread that has taken a fair share of blocks
// puts the channel back at the end of the queue. Threads are started when
// channels or groups wait and none is free (at most kIpcMaxReceiveWorkers
// beyond one per group) and end after a while without work; a callback
// that blocks holds one thread only.
//
// Two ways let a channel's message wake one thread less. A thread that
// waits for a message of a sleeping channel may borrow the channel's run
// (Borrow): its senders then only set "N", which that thread waits on, and
// it runs the channel itself until it gives the run back. A callback that
// runs work which may block on the thread that received it (a handler run
// at once instead of waking a worker for it) lends the channel's run
// meanwhile (LendRun): the run goes on on another thread as soon as the
// work sleeps or outlasts the keep limit, as a kept group's wait does. The
// handler pool lends a role's turn the same way (handler_pool::LendRun),
// also inside a receiver's lent callback: one sleep hands both on.
//
// The pool lives as long as the process. Threads: Add and Remove from any
// thread but a worker running the same channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

inline constexpr size_t kIpcGroupChannels = 126;  // + its own event: one futex_waitv
inline constexpr size_t kIpcMaxReceiveWorkers = 32;
// Wake handles of one role woken by several.
inline constexpr size_t kIpcRoleHandles = 3;

// What the pool runs for one channel (a receiver), or for another serial
// role of a connection woken by an event (e.g. a send queue).
class IpcPooledRole {
 public:
  enum class Step {
    kSleep,  // nothing left; the event will be set for the next piece of work
    kAgain,  // there is more to do: queue again
    kEnded,  // stopping: run no more
    // Ended for good: the pool forgets the role at once, without a Remove
    // (none may follow); the role may be gone already when Drain returns.
    kFinished,
    // A callback lent the run (ipc_receive_pool::LendRun) and another
    // thread has taken it: this Drain touched nothing of the role after
    // the callback, and the pool does not either.
    kHandedOn,
  };
  // Whether Drain has something to do (blocks in the ring, queued items, a
  // stop). Called under the pool's lock: quick and lock-free or leaf locks only.
  virtual bool HasWork() const = 0;
  // Takes blocks or items and runs callbacks; called by one worker at a time.
  virtual Step Drain() = 0;

  // Only for a role woken by several handles (handler_pool::AddWatching):
  // the handles to wait on while it sleeps (at most kIpcRoleHandles), asked
  // under the pool's lock each time it goes to sleep; its handles are not
  // waited on while it is queued or running.
  virtual size_t WakeHandles(HANDLE* out) const {
    (void)out;
    return 0;
  }
  // The most WakeHandles gives (room kept in a waiting thread's list).
  virtual size_t MaxWakeHandles() const { return kIpcRoleHandles; }
  // The pool's wait took the signal of WakeHandles' entry `index` (an
  // auto-reset event's or a timer's); for a mutex the waiting thread now
  // holds it (`abandoned`: its holder ended without giving it back) and
  // this call, on that thread, gives it back. Under the pool's lock. A
  // mutex so seen is free and stays signalled: the role stops watching it.
  virtual void Woken(size_t index, bool abandoned) {
    (void)index;
    (void)abandoned;
  }

 protected:
  ~IpcPooledRole() = default;
};

struct IpcReceiveSlot;

namespace ipc_receive_pool {
// Registers a role woken by `new_data` ("N" of a receiver, manual reset; or
// a queue's auto-reset event): the role is as at the end of a Drain that
// returned kSleep; its first Drain is scheduled at once if it already has
// work. Null when the pool could not start a thread.
IpcReceiveSlot* Add(IpcPooledRole* receiver, HANDLE new_data);
// As Add, for a receiver whose senders ring its group's bell
// (ipc_doorbell.h) after setting `new_data`: *bell_reference is the
// reference the receiver publishes to them, then it calls Ring once (a
// sender that published blocks before it saw the reference has not rung).
// *bell_reference is 0 when no bell could be had: `new_data` is waited on.
IpcReceiveSlot* AddRung(IpcPooledRole* receiver, HANDLE new_data, uint64_t* bell_reference);
// Rings the slot's bell as its senders do (nothing for a slot without one).
void Ring(IpcReceiveSlot* slot);
// Bell bits that named no channel of their group, since the process started
// (diagnosis and tests).
uint64_t RefusedBells();
// A thread that waits for a message of a sleeping receiver takes its run
// from the pool (false when the receiver is queued, running, borrowed or
// removed): the pool's threads leave it alone, and the borrower runs it
// (RunBorrowed) whenever its "N" is set, until it gives the run back. So a
// message that a thread waits for wakes that thread alone. Remove sets "N"
// of a borrowed receiver and waits for the GiveBack.
bool Borrow(IpcReceiveSlot* slot);
// Runs the borrowed receiver's Drain on this thread until it sleeps (true)
// or ends or is removed (false: the borrower gives the run back).
bool RunBorrowed(IpcReceiveSlot* slot);
// Ends a borrow: what arrived meanwhile is run by the pool.
void GiveBack(IpcReceiveSlot* slot);
// Called by a receiver's callback on the pool's thread that runs it, before
// work that may block (an application's handler): from here until EndLend
// the receiver's run may go on on another thread, while this one finishes
// the callback. That happens once the callback is about to sleep in a wait
// of the platform, calls Add or Remove, or keeps the run beyond a few
// milliseconds (the pool's watch); the group's wait, when this thread
// keeps it, goes on alike. So the messages that follow (an answer the
// handler waits for among them) are received meanwhile. The callback must
// have handed its message's work on to a serial role of its own (its order
// then is that role's). A Remove of the receiver meanwhile waits for the
// callback to return, as for any run, unless it is called by the callback
// itself. False when not on such a thread (nothing lent; no EndLend).
bool LendRun();
// Ends the lend. The run is this thread's again when no other took it;
// otherwise RunLost, asked by the receiver's Drain right after the
// callback, is true once, and the Drain returns kHandedOn at once.
void EndLend();
bool RunLost();
// Unregisters: when it returns, no Drain of the receiver runs or will run
// (a Drain whose callback lent the run included, on whichever thread).
// Must not be called from the receiver's own Drain but by a callback that
// lent the run (LendRun), which then finishes without the slot.
void Remove(IpcReceiveSlot* slot);
// The pool's threads now (leaders, running and idle), for diagnosis and tests.
size_t ThreadCount();
}  // namespace ipc_receive_pool
