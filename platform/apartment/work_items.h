// Work items of the process's thread pool (QueueUserWorkItem).
//
// A work item is a function and a context value that a worker of the pool
// runs once, soon, on a thread of the pool. Every item runs inside the
// multithreaded apartment: the worker enters the MTA (CoInitializeEx,
// COINIT_MULTITHREADED) before the item and leaves it afterwards, so an
// item may create and call COM objects and use proxies as any MTA thread.
//
// Workers: made when needed, never more than the limit (512, or what the
// last WT_SET_MAX_THREADPOOL_THREADS asked for), and ended after they have
// been idle a while (20 s). Items start in the order they were queued.
//   - An item without WT_EXECUTELONGFUNCTION is short: short items share as
//     many workers as the machine has processors (at least 2); when all of
//     those are busy the item waits for one of them. So that short items
//     that wait on each other cannot stall the pool, one more worker is
//     added whenever items have waited 500 ms without any item starting.
//   - An item with WT_EXECUTELONGFUNCTION may wait long: when no worker is
//     idle it gets a new one at once (up to the limit), and while it runs it
//     does not count against the short items' share.
//
// QueueUserWorkItem returns TRUE once the item is queued; it fails (FALSE,
// GetLastError) for a null function (ERROR_INVALID_PARAMETER) and when no
// worker exists and none can be made (ERROR_NOT_ENOUGH_MEMORY). The item's
// return value is ignored. An exception that leaves an item ends the
// process, as an unhandled exception on any thread does.
//
// Threads: any thread may queue, also an item. The pool lives for the whole
// process and is never torn down: workers that still run when the process
// exits end with it. A child made by fork starts with an empty pool.
//
// Differences from Windows: WT_EXECUTEINIOTHREAD and
// WT_EXECUTEINPERSISTENTTHREAD run the item on an ordinary worker (there are
// no asynchronous procedure calls that would need a thread that stays);
// WT_TRANSFER_IMPERSONATION is ignored (threads have no impersonation
// token); the other WT_ flags change nothing here. A limit lower than the
// workers running lets them finish their items; no item starts while as
// many items run as the limit allows.
#pragma once

#include <functional>

#include "platform/base/types.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_pool_wait.h"

#ifndef WT_SET_MAX_THREADPOOL_THREADS
#define WT_SET_MAX_THREADPOOL_THREADS(flags, limit) ((flags) |= static_cast<ULONG>(limit) << 16)
#endif

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags);

namespace zyl::platform {

// QueueUserWorkItem for an owned callable: the pool owns `work` until it has
// run and destroys it on the worker, before the worker takes its next item.
// False (GetLastError as QueueUserWorkItem) when it was not queued; `work`
// is then destroyed at once.
bool QueueWorkItem(std::function<void()> work, ULONG flags);

// What the pool holds at one moment, for tests and diagnosis.
struct WorkItemPoolState {
  DWORD workers = 0;       // threads of the pool
  DWORD idle = 0;          // of those, waiting for an item
  DWORD short_running = 0;
  DWORD long_running = 0;
  DWORD queued = 0;        // items not started yet
  DWORD limit = 0;
  DWORD short_share = 0;   // workers the short items share
};
WorkItemPoolState GetWorkItemPoolState();

// The pool's times: how long a worker stays idle before it ends, and how
// long queued items wait without progress before a worker is added
// (INFINITE: never). For tests; the defaults are 20000 and 500 ms.
void SetWorkItemPoolTiming(DWORD idle_ms, DWORD starvation_ms);

}  // namespace zyl::platform
