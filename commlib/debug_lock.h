// Debug critical sections: locks on mutexes that record which thread holds
// them, how deep, and from which source line they were last taken, so that a
// hang can be read from a debugger or a dump.
//
// The record belongs to the caller (usually a static or a member);
// DebugInitializeCriticalSection fills it and creates its mutex,
// DebugDeleteCriticalSection closes the mutex. The mutex is unnamed and so
// private to the process: two processes never share a debug lock, whatever
// order they create their locks in. Entering waits without giving up while
// the mutex exists (in slices of 60 s); an abandoned mutex counts as taken.
// When the wait itself fails 21 times in a row, Enter gives up and returns
// FALSE without recording an owner, and Leave only releases a lock that the
// calling thread holds, so a failed Enter can never be mistaken for
// ownership. The recorded fields are written by the owning thread only. Any
// thread.
#pragma once

#include "platform/base/types.h"

struct QV_DEBUG_CRITICAL_SECTION {
  const char* file;  // source file of the last acquisition
  LONG line;         // its line
  LONG depth;        // recursion depth of the owner
  ULONG_PTR owner;   // owning thread id, 0 when free
  HANDLE mutex;
  ULONG_PTR reserved;
};

inline constexpr DWORD kDebugLockWaitSlice = 60000;
inline constexpr int kDebugLockMaxFailedWaits = 20;

extern "C" {

// Clears the record and creates its mutex; returns the mutex handle (null
// when it could not be created, and then Enter and Leave do nothing). The
// three further arguments are not used.
HANDLE DebugInitializeCriticalSection(QV_DEBUG_CRITICAL_SECTION* cs, void* unused1, void* unused2,
                                      void* unused3);
// Takes the lock and records owner, depth, file and line. TRUE when taken;
// FALSE when the record has no mutex or waiting failed more than
// kDebugLockMaxFailedWaits times in a row (nothing recorded then).
BOOL DebugEnterCriticalSection(QV_DEBUG_CRITICAL_SECTION* cs, void* unused, const char* file,
                               int line);
// Lowers the depth (clearing owner, file and line at 0) and releases the
// mutex once. Does nothing when the calling thread does not hold the lock.
void DebugLeaveCriticalSection(QV_DEBUG_CRITICAL_SECTION* cs);
// Closes the mutex and clears the handle.
void DebugDeleteCriticalSection(QV_DEBUG_CRITICAL_SECTION* cs);

}  // extern "C"
