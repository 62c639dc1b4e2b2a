// Event objects: manual-reset and auto-reset (synchronisation) events,
// unnamed or named (named_object.h explains the namespace and lifetime).
//
// Any thread may call these. Differences from Windows: access masks are
// accepted and not enforced per handle (the object file's owner, group and
// mode decide who may open a named object at all); inheritable handles do not
// exist (bInheritHandle is ignored).
#pragma once

#include "platform/base/access_rights.h"

#include "platform/base/types.h"

#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u

extern "C" {
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
// `flags`: CREATE_EVENT_MANUAL_RESET, CREATE_EVENT_INITIAL_SET; other bits
// fail with ERROR_INVALID_PARAMETER.
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                      DWORD desired_access);
HANDLE OpenEventW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
HANDLE OpenEventA(DWORD desired_access, BOOL inherit_handle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the threads waiting right now (all of them for a manual-reset
// event, one for an auto-reset event) and leaves the event not signalled.
BOOL PulseEvent(HANDLE event);
}  // extern "C"

namespace zyl::platform {
class SyncObject;
// Sets an event object directly (its handle may be closed by now): for I/O
// objects that complete overlapped operations.
void SetEventObject(SyncObject& event);
}  // namespace zyl::platform
