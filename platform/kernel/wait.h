// Waiting for kernel objects: WaitForSingleObject(Ex), WaitForMultipleObjects(Ex),
// SignalObjectAndWait. (MsgWaitForMultipleObjects(Ex) is in message_queue.h.)
//
// Works on every Waitable of any area (events, mutexes, semaphores, timers,
// threads, processes, ...) through its futex word: the waiter reads the words,
// tests the objects, and sleeps on all words at once with futex_waitv. A wait
// on more words than one futex_waitv takes (128) sleeps on them in groups,
// one helper thread per extra group; the first group to wake ends the sleep
// of all. Wait-any acquires the signalled object of lowest index; wait-all
// locks the records of all synchronisation objects (in one global order, so
// that concurrent wait-alls cannot deadlock), and acquires all or none.
//
// Any thread may call these. Differences from Windows:
//  - up to kMaxWaitObjects (1024) handles instead of MAXIMUM_WAIT_OBJECTS (64);
//  - there are no APCs, so an alertable wait never returns WAIT_IO_COMPLETION;
//  - in a wait-all, objects of other areas must not be consumed by acquiring
//    them (threads and processes are not): they are acquired first, then the
//    synchronisation objects under their locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/errors.h"  // WAIT_* results
#include "platform/base/types.h"

#define MAXIMUM_WAIT_OBJECTS 64

namespace zyl::platform {
inline constexpr DWORD kMaxWaitObjects = 1024;

// Waits as WaitForMultipleObjects does (wait-any; `count` may be 0) and also
// ends, with WAIT_OBJECT_0 + count, once `*word` differs from `value` (read
// before each sleep, so a change made after the caller read `value` is never
// slept through; a waker changes the word and then wakes it with FUTEX_WAKE).
// `shared`: the word lies in memory that other processes map.
DWORD WaitForObjectsOrWord(DWORD count, const HANDLE* handles, std::atomic<uint32_t>* word,
                           uint32_t value, bool shared, DWORD milliseconds);
}  // namespace zyl::platform

extern "C" {
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable);
// Signals `to_signal` (event: set; mutex: release; semaphore: release one),
// then waits for `to_wait_on`. When the signal fails nothing is waited for.
DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait_on, DWORD milliseconds, BOOL alertable);
}  // extern "C"
