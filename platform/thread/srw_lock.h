// Slim reader/writer locks and condition variables.
//
// Both fit in one pointer-sized word of the caller's memory and need neither
// initialisation beyond zero nor deletion. An SRW lock is not recursive (a
// thread that acquires it twice deadlocks, as on Windows). Waiting writers
// are preferred: a shared acquisition does not join readers while a writer
// waits, so writers do not starve. Condition variables may wake spuriously, as
// on Windows; callers re-check their predicate. Process-private; any thread.
#pragma once

#include "platform/base/types.h"
#include "platform/thread/critical_section.h"

struct RTL_SRWLOCK {
  PVOID Ptr;
};
using SRWLOCK = RTL_SRWLOCK;
using PSRWLOCK = RTL_SRWLOCK*;
#ifndef SRWLOCK_INIT
#define SRWLOCK_INIT {nullptr}
#endif

struct RTL_CONDITION_VARIABLE {
  PVOID Ptr;
};
using CONDITION_VARIABLE = RTL_CONDITION_VARIABLE;
using PCONDITION_VARIABLE = RTL_CONDITION_VARIABLE*;
#ifndef CONDITION_VARIABLE_INIT
#define CONDITION_VARIABLE_INIT {nullptr}
#endif
#ifndef CONDITION_VARIABLE_LOCKMODE_SHARED
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1u
#endif

void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);

void InitializeConditionVariable(PCONDITION_VARIABLE cv);
// Release the lock, sleep until woken or timeout_ms passed, re-acquire. FALSE
// with ERROR_TIMEOUT when the time-out passed. The critical section must be
// entered exactly once by the caller.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD timeout_ms);
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK lock, DWORD timeout_ms,
                               ULONG flags);
void WakeConditionVariable(PCONDITION_VARIABLE cv);
void WakeAllConditionVariable(PCONDITION_VARIABLE cv);
