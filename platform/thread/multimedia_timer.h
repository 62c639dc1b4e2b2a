// Multimedia timers: timeSetEvent / timeKillEvent.
//
// Every timer of the process runs on one timer thread, which waits on one
// timerfd per timer (CLOCK_MONOTONIC, millisecond resolution whatever the
// requested resolution) and calls the callbacks one after the other; a slow
// callback delays the others. A periodic timer whose callback overran its
// period is called once for the missed expirations, not once per expiration.
//
// Flags: TIME_ONESHOT or TIME_PERIODIC, with TIME_CALLBACK_FUNCTION (the
// callback gets id, 0, user, 0, 0) or TIME_CALLBACK_EVENT_SET (the callback
// argument is an event handle that is set). TIME_KILL_SYNCHRONOUS is accepted:
// timeKillEvent always waits for a running callback of the timer unless it is
// called from that callback (on the timer thread), and no callback of the
// timer starts after it returns. A one-shot timer is gone after its callback.
//
// Deliberate differences from Windows: TIME_CALLBACK_EVENT_PULSE is refused
// (0); the delay must be 1 ms or more. The timer thread is started on first
// use and lives as long as the process.
#pragma once

#include "platform/base/types.h"

using MMRESULT = UINT;
using LPTIMECALLBACK = void (*)(UINT timer_id, UINT message, DWORD_PTR user, DWORD_PTR reserved1,
                                DWORD_PTR reserved2);

#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_CALLBACK_EVENT_SET 0x0010u
#define TIME_CALLBACK_EVENT_PULSE 0x0020u
#define TIME_KILL_SYNCHRONOUS 0x0100u

#define TIMERR_NOERROR 0u
#define MMSYSERR_INVALPARAM 11u

// The timer's id (never 0), or 0 when the arguments are refused or no timer
// could be created.
MMRESULT timeSetEvent(UINT delay_ms, UINT resolution_ms, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT flags);
// TIMERR_NOERROR, or MMSYSERR_INVALPARAM for an id that names no timer.
MMRESULT timeKillEvent(UINT timer_id);
