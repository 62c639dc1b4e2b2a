// The handler pool: the threads of one process that run the per-connection
// roles which call an application's handlers or wait on a peer (a
// connection's receive queue, its connect procedure, its delivery to the
// application), in place of one or two threads per connection.
//
// It is a second pool of the kind in ipc_receive_pool.h, kept apart so that
// a handler that blocks never holds back the channels' receivers: the
// threads that watch the roles' events run a role they notice themselves
// while no other waits and pass the watching on; a bounded set of threads
// (started when roles wait and none is free, ending after a while without
// work) runs the rest.
// A role is run by one worker at a time, in the order of its own queue; a
// handler that blocks holds its own connection and one worker, the others
// go on as long as fewer than kHandlerMaxWorkers handlers block at once.
// A thread is in the multithreaded COM apartment from the first role it
// runs until no role is left.
//
// Threads: Add and Remove from any thread but a worker running the same role.
#pragma once

#include <cstddef>

#include "central/access/channel/ipc_receive_pool.h"

inline constexpr size_t kHandlerMaxWorkers = 64;

namespace handler_pool {
// As ipc_receive_pool::Add, for a role woken by `wake`.
IpcReceiveSlot* Add(IpcPooledRole* role, HANDLE wake);
// Registers a role woken by several handles (IpcPooledRole::WakeHandles,
// Woken), as Add otherwise.
IpcReceiveSlot* AddWatching(IpcPooledRole* role);
// As ipc_receive_pool::Remove.
void Remove(IpcReceiveSlot* slot);
// Schedules `role` (registered with Add, woken by its event) as its event
// would, without waking the thread that watches the event: a sleeping role
// is queued for an idle or a new worker, a running one takes another turn
// after this one. False when the role is not so registered (the caller then
// sets the event).
bool Wake(IpcPooledRole* role);
// The pool's threads now (leaders, running and idle).
size_t ThreadCount();
// Called on a worker: runs the turns of `role` (registered, not running) on
// this thread at once; false otherwise (the caller waits as before). For a
// turn that stops another role and waits for its end: with every worker so
// waiting, the roles waited for would otherwise find no worker.
bool RunHere(IpcPooledRole* role);
// Called on any thread (a receiver's callback): runs one turn of `role`
// (registered with Add, sleeping: neither queued nor running) on this
// thread at once, as a worker of the pool would; what is left after it goes
// to the pool's workers. False when the role is not so taken (the caller
// then schedules it as usual, e.g. with Wake).
bool RunInline(IpcPooledRole* role);
// As ipc_receive_pool::LendRun, EndLend and RunLost, for the turn of
// `role` that runs on this thread (on a worker, or at once through
// RunInline, then inside a receiver's callback that lent its own run): from
// LendRun until EndLend the role's next turn may start on a worker of the
// pool once this one sleeps in a wait of the platform or keeps the turn
// beyond the keep limit. False when no turn of `role` runs here, or when
// it is lent already.
bool LendRun(const IpcPooledRole* role);
void EndLend();
bool RunLost();
}  // namespace handler_pool
