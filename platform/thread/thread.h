// Threads as kernel objects: creation, suspended start, exit codes,
// priorities and lookup by id.
//
// A thread handle refers to a thread object in the process's handle table.
// The object is Waitable: it becomes signalled, for good, when the thread
// ends, so WaitForSingleObject/WaitForMultipleObjects work on it, and it lives
// on after the thread ended for as long as a handle refers to it. Closing all
// handles of a running thread detaches it: it runs on to its end and cleans up
// after itself. Every function may be called from any thread.
//
// Deliberate differences from Windows:
//   - The thread id is the Linux thread id (gettid).
//   - There is no forced termination (TerminateThread does not exist) and
//     SuspendThread works only on a thread that has not started running yet
//     (created with CREATE_SUSPENDED); on a running thread it fails with
//     ERROR_NOT_SUPPORTED.
//   - ExitThread unwinds the thread's stack (destructors run); code that
//     swallows every exception with catch (...) without rethrowing must not
//     sit between ExitThread and the thread's start routine.
//   - Priorities are remembered and applied as the thread's nice value
//     (IDLE 19, LOWEST 10, BELOW_NORMAL 5, NORMAL 0, ABOVE_NORMAL -5,
//     HIGHEST -10, TIME_CRITICAL -20). TIME_CRITICAL is first of all the
//     real-time class SCHED_FIFO at its lowest priority (child processes
//     start in the ordinary class); where that is not allowed it falls back
//     to nice -20, and leaving TIME_CRITICAL returns the thread to the
//     ordinary class. Where the process may not raise its priority (no
//     CAP_SYS_NICE) the value is only remembered: GetThreadPriority still
//     returns it and SetThreadPriority succeeds.
//   - SwitchToThread yields the processor and always returns TRUE (Linux does
//     not tell whether another thread ran).
//   - OpenThread finds threads started by CreateThread/_beginthreadex and
//     threads that used GetCurrentThread with a function of this file; other
//     threads of the process fail with ERROR_INVALID_PARAMETER. Access rights
//     are not checked within the process.
//   - Security attributes are accepted and ignored (handles are not inherited
//     by child processes).
#pragma once

#include "platform/base/access_rights.h"

#include <cstdint>

#include "platform/base/handle_table.h"
#include "platform/base/types.h"
#include "platform/thread/thread_id.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004u
#endif
#ifndef STACK_SIZE_PARAM_IS_A_RESERVATION
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#endif

#ifndef THREAD_PRIORITY_IDLE
#define THREAD_PRIORITY_IDLE (-15)
#endif
#ifndef THREAD_PRIORITY_LOWEST
#define THREAD_PRIORITY_LOWEST (-2)
#endif
#ifndef THREAD_PRIORITY_BELOW_NORMAL
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#endif
#ifndef THREAD_PRIORITY_NORMAL
#define THREAD_PRIORITY_NORMAL 0
#endif
#ifndef THREAD_PRIORITY_ABOVE_NORMAL
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#endif
#ifndef THREAD_PRIORITY_HIGHEST
#define THREAD_PRIORITY_HIGHEST 2
#endif
#ifndef THREAD_PRIORITY_TIME_CRITICAL
#define THREAD_PRIORITY_TIME_CRITICAL 15
#endif
#ifndef THREAD_PRIORITY_ERROR_RETURN
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#endif

#ifndef THREAD_TERMINATE
#define THREAD_TERMINATE 0x0001u
#endif
#ifndef THREAD_SUSPEND_RESUME
#define THREAD_SUSPEND_RESUME 0x0002u
#endif
#ifndef THREAD_QUERY_INFORMATION
#define THREAD_QUERY_INFORMATION 0x0040u
#endif
#ifndef THREAD_SET_INFORMATION
#define THREAD_SET_INFORMATION 0x0020u
#endif
#ifndef THREAD_QUERY_LIMITED_INFORMATION
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800u
#endif
#ifndef THREAD_SET_LIMITED_INFORMATION
#define THREAD_SET_LIMITED_INFORMATION 0x0400u
#endif
#ifndef THREAD_ALL_ACCESS
#define THREAD_ALL_ACCESS 0x001FFFFFu
#endif

extern "C" {
// Stack size 0 takes the default; any other size is rounded up to whole
// pages and to the system minimum. Flags: CREATE_SUSPENDED,
// STACK_SIZE_PARAM_IS_A_RESERVATION (the size is used either way).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);

// The run-time's thread start: as CreateThread; returns the handle as an
// integer, 0 on failure (errno set to EAGAIN or EINVAL as well).
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*), void* arglist,
                         unsigned init_flag, unsigned* thread_id);
[[noreturn]] void _endthreadex(unsigned exit_code);
[[noreturn]] void ExitThread(DWORD exit_code);

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
DWORD GetThreadId(HANDLE thread);
HANDLE OpenThread(DWORD desired_access, BOOL inherit_handle, DWORD thread_id);
// Ends the blocking I/O call the thread is in (it fails with
// ERROR_OPERATION_ABORTED); FALSE with ERROR_NOT_FOUND when it is in none.
// Blocking calls on pipe handles can be cancelled (within 50 ms); other
// handles' blocking calls are not found.
BOOL CancelSynchronousIo(HANDLE thread);

// Previous suspend count, or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);

BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL SwitchToThread();
}  // extern "C"
