// Waitable timers: manual-reset ("notification") and synchronisation timers,
// one-shot or periodic, unnamed or named.
//
// A timer has no thread of its own: it becomes signalled when someone tests it
// at or after its due time, and every wait on a timer sleeps no longer than
// its due time (sync_object.h). Due times run on the monotonic clock; an
// absolute due time (FILETIME, UTC) is converted once, when the timer is set,
// so a later change of the wall clock does not move it.
//
// Differences from Windows: a completion routine is refused with
// ERROR_NOT_SUPPORTED (there are no APCs); fResume is ignored; access masks
// are not enforced per handle; bInheritHandle is ignored.
#pragma once

#include "platform/base/types.h"

#define TIMER_MODIFY_STATE 0x0002u
#define TIMER_ALL_ACCESS 0x001F0003u

using PTIMERAPCROUTINE = void (*)(LPVOID arg, DWORD timer_low, DWORD timer_high);

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, LPCWSTR name);
HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, LPCSTR name);
HANDLE OpenWaitableTimerW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
HANDLE OpenWaitableTimerA(DWORD desired_access, BOOL inherit_handle, LPCSTR name);
// `due_time`: negative = relative, in 100-ns units; otherwise an absolute
// FILETIME. `period` in ms (0 = once; negative fails with
// ERROR_INVALID_PARAMETER). Setting a timer makes it not signalled.
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period,
                      PTIMERAPCROUTINE completion_routine, LPVOID arg, BOOL resume);
// Deactivates the timer; its signalled state does not change.
BOOL CancelWaitableTimer(HANDLE timer);
