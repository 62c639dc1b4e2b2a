// Mutex objects: recursive, owned by one thread, unnamed or named.
//
// Ownership and abandonment are explained in sync_object.h: a thread that
// ends, or a process that dies (SIGKILL included), while owning a mutex
// abandons it, and the next thread that acquires it gets WAIT_ABANDONED (and
// owns it). Any thread may call these. Differences from Windows: access masks
// are not enforced per handle; bInheritHandle is ignored; a thread that
// closes its last handle while owning the mutex keeps the object alive until
// it releases it or ends.
#pragma once

#include "platform/base/types.h"

#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u

extern "C" {
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name);
HANDLE OpenMutexW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
HANDLE OpenMutexA(DWORD desired_access, BOOL inherit_handle, LPCSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);
}  // extern "C"

namespace zyl::platform {
// Abandons every mutex the calling thread owns. For the end of a thread:
// called before its thread object is signalled, so that whoever waited for
// the thread finds its mutexes abandoned. (A thread-local hook does the same
// at the very end of any thread.)
void AbandonMutexesOfThisThread();
}  // namespace zyl::platform
