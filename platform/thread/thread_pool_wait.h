// Registered waits: a callback that runs when a kernel object is signalled
// or a time-out passes (RegisterWaitForSingleObject / UnregisterWait(Ex)).
//
// Each registration owns one wait thread that sleeps in
// WaitForMultipleObjects on the object and a private cancel event, and runs
// the callback on that same thread. The registration keeps its own duplicate
// of the object's handle, so closing the caller's handle while registered is
// harmless. The registration handle is an entry of the handle table (of type
// kWaitRegistration); UnregisterWait(Ex) removes it, and it must not be given
// to CloseHandle. Any thread may call these functions.
//
// Unregistering:
//   - completion INVALID_HANDLE_VALUE: cancels and returns once a running
//     callback has returned and the wait thread has let go of the object.
//     Called from inside the registration's own callback it cannot wait for
//     itself: it cancels and fails with ERROR_IO_PENDING.
//   - completion null (and UnregisterWait): cancels; fails with
//     ERROR_IO_PENDING when a callback is running at that moment (the
//     registration is gone all the same).
//   - completion an event: cancels; the event is set once a running callback
//     has returned.
// No callback starts after UnregisterWait(Ex) has returned.
//
// Differences from Windows: callbacks of one registration never overlap
// (they all run on its wait thread, in turn), so WT_EXECUTEINWAITTHREAD,
// WT_EXECUTELONGFUNCTION and WT_EXECUTEDEFAULT behave alike; the thread-pool
// flags that name special threads (WT_EXECUTEINIOTHREAD, WT_EXECUTEINPERSISTENTTHREAD,
// WT_EXECUTEINUITHREAD) are accepted and run the callback there too;
// WT_TRANSFER_IMPERSONATION is ignored.
#pragma once

#include "platform/base/types.h"

using WAITORTIMERCALLBACK = void (*)(PVOID context, BOOLEAN timer_or_wait_fired);

#ifndef WT_EXECUTEDEFAULT
#define WT_EXECUTEDEFAULT 0x00000000u
#endif
#ifndef WT_EXECUTEINIOTHREAD
#define WT_EXECUTEINIOTHREAD 0x00000001u
#endif
#ifndef WT_EXECUTEINUITHREAD
#define WT_EXECUTEINUITHREAD 0x00000002u
#endif
#ifndef WT_EXECUTEINWAITTHREAD
#define WT_EXECUTEINWAITTHREAD 0x00000004u
#endif
#ifndef WT_EXECUTEONLYONCE
#define WT_EXECUTEONLYONCE 0x00000008u
#endif
#ifndef WT_EXECUTELONGFUNCTION
#define WT_EXECUTELONGFUNCTION 0x00000010u
#endif
#ifndef WT_EXECUTEINTIMERTHREAD
#define WT_EXECUTEINTIMERTHREAD 0x00000020u
#endif
#ifndef WT_EXECUTEINPERSISTENTTHREAD
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080u
#endif
#ifndef WT_TRANSFER_IMPERSONATION
#define WT_TRANSFER_IMPERSONATION 0x00000100u
#endif

// `milliseconds` INFINITE: no time-outs. Otherwise the callback runs with
// TRUE each time that long passes without the object being signalled (once,
// with WT_EXECUTEONLYONCE). A signalled object gives FALSE.
BOOL RegisterWaitForSingleObject(PHANDLE new_wait_object, HANDLE object, WAITORTIMERCALLBACK callback,
                                 PVOID context, ULONG milliseconds, ULONG flags);
BOOL UnregisterWait(HANDLE wait_handle);
BOOL UnregisterWaitEx(HANDLE wait_handle, HANDLE completion_event);
