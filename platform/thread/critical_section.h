// Critical sections: recursive, process-private locks owned by a thread.
//
// The record is the caller's memory; the lock needs no allocation, so
// InitializeCriticalSection cannot fail and DeleteCriticalSection frees
// nothing. The fields are private to this implementation (LockCount is the
// futex word: 0 free, 1 held, 2 held with sleepers; OwningThread holds the
// owner's thread id). Any thread may call the functions; Leave must be called
// by the owner, as on Windows (a Leave by another thread is undefined).
#pragma once

#include "platform/base/types.h"

struct RTL_CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
using CRITICAL_SECTION = RTL_CRITICAL_SECTION;
using LPCRITICAL_SECTION = RTL_CRITICAL_SECTION*;
using PCRITICAL_SECTION = RTL_CRITICAL_SECTION*;

#ifndef CRITICAL_SECTION_NO_DEBUG_INFO
#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000u
#endif

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin_count);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spin_count, DWORD flags);
DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD spin_count);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

namespace zyl::platform {

// Holds a critical section for the guard's scope.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(LPCRITICAL_SECTION cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~CriticalSectionGuard() { LeaveCriticalSection(cs_); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  LPCRITICAL_SECTION cs_;
};

}  // namespace zyl::platform
