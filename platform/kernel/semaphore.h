// Semaphore objects: a count between 0 and a maximum, unnamed or named.
//
// Any thread may call these. Differences from Windows: access masks are not
// enforced per handle; bInheritHandle is ignored.
#pragma once

#include "platform/base/types.h"

#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u

extern "C" {
// ERROR_INVALID_PARAMETER unless 0 <= initial <= maximum and maximum > 0.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name);
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCSTR name);
HANDLE OpenSemaphoreW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
HANDLE OpenSemaphoreA(DWORD desired_access, BOOL inherit_handle, LPCSTR name);
// Adds `release_count` (> 0); FALSE with ERROR_TOO_MANY_POSTS, count unchanged,
// when that would pass the maximum. *previous_count (if given) gets the count
// before the call.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count);
}  // extern "C"
