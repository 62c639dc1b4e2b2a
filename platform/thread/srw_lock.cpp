#include "platform/thread/srw_lock.h"

#include <climits>

#include "platform/base/errors.h"
#include "platform/thread/futex.h"

namespace {

using zyl::platform::FutexWaitPrivate;
using zyl::platform::FutexWakePrivate;

// The lock word holds two 32-bit halves: the state and a wake sequence that
// sleepers wait on. State: bit 31 writer, bit 30 someone sleeps, bits 0-29
// reader count. The sleeper bit is only set while the lock is held, and the
// release that frees the lock clears it and bumps the sequence.
constexpr uint32_t kWriter = 1u << 31;
constexpr uint32_t kSleepers = 1u << 30;
constexpr uint32_t kReaders = kSleepers - 1;

uint32_t* State(PSRWLOCK lock) { return reinterpret_cast<uint32_t*>(&lock->Ptr); }
uint32_t* Sequence(PSRWLOCK lock) { return reinterpret_cast<uint32_t*>(&lock->Ptr) + 1; }

void WakeSleepers(PSRWLOCK lock) {
  __atomic_add_fetch(Sequence(lock), 1u, __ATOMIC_RELEASE);
  FutexWakePrivate(Sequence(lock), INT_MAX);
}

bool CanShare(uint32_t s) { return (s & (kWriter | kSleepers)) == 0 && (s & kReaders) < kReaders; }

template <class Acquirable, class Next>
void Acquire(PSRWLOCK lock, Acquirable acquirable, Next next) {
  uint32_t* state = State(lock);
  for (;;) {
    uint32_t seq = __atomic_load_n(Sequence(lock), __ATOMIC_ACQUIRE);
    uint32_t s = __atomic_load_n(state, __ATOMIC_RELAXED);
    if (acquirable(s)) {
      if (__atomic_compare_exchange_n(state, &s, next(s), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
      continue;
    }
    if (!(s & kSleepers) &&
        !__atomic_compare_exchange_n(state, &s, s | kSleepers, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      continue;
    FutexWaitPrivate(Sequence(lock), seq, INFINITE);
  }
}

}  // namespace

void InitializeSRWLock(PSRWLOCK lock) { lock->Ptr = nullptr; }

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  Acquire(
      lock, [](uint32_t s) { return (s & ~kSleepers) == 0; },
      [](uint32_t s) { return s | kWriter; });
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  Acquire(lock, CanShare, [](uint32_t s) { return s + 1; });
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(State(lock), &expected, kWriter, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)
             ? 1
             : 0;
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  uint32_t s = __atomic_load_n(State(lock), __ATOMIC_RELAXED);
  while (CanShare(s)) {
    if (__atomic_compare_exchange_n(State(lock), &s, s + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return 1;
  }
  return 0;
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  if (__atomic_exchange_n(State(lock), 0u, __ATOMIC_RELEASE) & kSleepers) WakeSleepers(lock);
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  uint32_t s = __atomic_load_n(State(lock), __ATOMIC_RELAXED);
  for (;;) {
    uint32_t next = s - 1;
    if ((next & kReaders) == 0) next = 0;  // last reader: the lock is free, sleepers go
    if (__atomic_compare_exchange_n(State(lock), &s, next, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
      break;
  }
  if ((s & kReaders) == 1 && (s & kSleepers)) WakeSleepers(lock);
}

namespace {
uint32_t* CvWord(PCONDITION_VARIABLE cv) { return reinterpret_cast<uint32_t*>(&cv->Ptr); }

template <class Release, class Reacquire>
BOOL SleepOn(PCONDITION_VARIABLE cv, DWORD timeout_ms, Release release, Reacquire reacquire) {
  // The sequence is read before the lock is let go, so a wake that follows
  // the release changes it and the sleep returns at once: no wake is lost.
  uint32_t seq = __atomic_load_n(CvWord(cv), __ATOMIC_ACQUIRE);
  release();
  bool woken = FutexWaitPrivate(CvWord(cv), seq, timeout_ms);
  reacquire();
  if (!woken) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}
}  // namespace

void InitializeConditionVariable(PCONDITION_VARIABLE cv) { cv->Ptr = nullptr; }

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD timeout_ms) {
  return SleepOn(
      cv, timeout_ms, [cs] { LeaveCriticalSection(cs); }, [cs] { EnterCriticalSection(cs); });
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK lock, DWORD timeout_ms,
                               ULONG flags) {
  const bool shared = (flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
  return SleepOn(
      cv, timeout_ms,
      [lock, shared] { shared ? ReleaseSRWLockShared(lock) : ReleaseSRWLockExclusive(lock); },
      [lock, shared] { shared ? AcquireSRWLockShared(lock) : AcquireSRWLockExclusive(lock); });
}

void WakeConditionVariable(PCONDITION_VARIABLE cv) {
  __atomic_add_fetch(CvWord(cv), 1u, __ATOMIC_RELEASE);
  FutexWakePrivate(CvWord(cv), 1);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE cv) {
  __atomic_add_fetch(CvWord(cv), 1u, __ATOMIC_RELEASE);
  FutexWakePrivate(CvWord(cv), INT_MAX);
}
