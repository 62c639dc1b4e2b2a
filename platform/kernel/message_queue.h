// Thread message queues: posted messages, the quit message, thread timers,
// and the platform's own callbacks run by DispatchMessage.
//
// A thread gets its queue on first use, as on Windows: GetMessage,
// PeekMessage, MsgWaitForMultipleObjects(Ex) or SetTimer create it, and
// PostThreadMessage to a thread without one fails with
// ERROR_INVALID_THREAD_ID. The queue ends with its thread (a thread-local
// holder removes it), after which posts fail the same way. Messages never
// cross processes: the queue registry is per process, so a thread id of
// another process is unknown here.
//
// Retrieval order, as on Windows: posted messages in order; when none (that
// matches the filter) is left, WM_QUIT of PostQuitMessage; then WM_TIMER of a
// due timer (one pending WM_TIMER per timer: a late timer is coalesced, not
// repeated). A WM_QUIT posted with PostThreadMessage is an ordinary posted
// message.
//
// Any thread may post; Get/Peek/Dispatch/SetTimer/KillTimer act on the
// calling thread's queue. Each queue has one mutex, held only briefly; a
// callback runs without it.
//
// Differences from Windows: there are no windows. A non-null hWnd other than
// (HWND)-1 fails with ERROR_INVALID_WINDOW_HANDLE; DispatchMessage runs only
// platform callbacks (PostThreadCallback) and TIMERPROCs of SetTimer, and
// returns 0 for every other message. There are no sent messages, input or
// paint messages, so the QS_* bits that matter are QS_POSTMESSAGE,
// QS_ALLPOSTMESSAGE and QS_TIMER. MWMO_ALERTABLE is accepted (there are no
// APCs).
#pragma once

#include <functional>

#include "platform/base/errors.h"  // WAIT_* results
#include "platform/base/types.h"

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR id, DWORD time);

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
// 1 for a message, 0 for WM_QUIT, -1 on error (bad hWnd, null msg). Waits
// without a time-out: the caller's loop ends on WM_QUIT.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
// Never waits. PM_REMOVE / PM_NOREMOVE, PM_NOYIELD (no effect). Filters as
// GetMessage: both 0 = all; WM_QUIT is returned whatever the filter.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
void PostQuitMessage(int exit_code);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
// hwnd must be null: returns the new timer's id (or `id` when it names an
// existing timer of this thread, which is then reset). 0 on failure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD milliseconds, DWORD wake_mask);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wake_mask, DWORD flags);

namespace zyl::platform {

// Posts `callback` to the queue of thread `thread_id` (of this process); the
// thread runs it when it dispatches the message (message kCallbackMessage).
// False with ERROR_INVALID_THREAD_ID when the thread has no queue. A callback
// whose message is never dispatched is destroyed with the queue.
bool PostThreadCallback(DWORD thread_id, std::function<void()> callback);

// The message number of platform callbacks (in the range Windows gives
// registered messages).
inline constexpr UINT kCallbackMessage = 0xC0DE;

}  // namespace zyl::platform
