/*
 * Builds a recursive lock from an atomic word and an owner id. Entering first checks the owner,
 * then spins on the word, then sleeps on it through the futex helpers; leaving undoes this in
 * reverse and wakes one sleeper if the word was marked contended.
 */
#include "platform/thread/critical_section.h"

#include <cstring>

#include "platform/thread/futex.h"
#include "platform/thread/thread_id.h"

namespace {

using zyl::platform::FutexWaitPrivate;
using zyl::platform::FutexWakePrivate;

uint32_t* Word(LPCRITICAL_SECTION cs) { return reinterpret_cast<uint32_t*>(&cs->LockCount); }

uintptr_t Owner(LPCRITICAL_SECTION cs) {
  // Relaxed order is enough: a thread finds its own id here only if it stored it itself. Ordering
  // of the protected data comes from the lock word.
  return reinterpret_cast<uintptr_t>(__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED));
}
void SetOwner(LPCRITICAL_SECTION cs, uintptr_t tid) {
  __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(tid), __ATOMIC_RELAXED);
}

bool TryLockWord(uint32_t* word) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  std::memset(cs, 0, sizeof(*cs));
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin_count) {
  InitializeCriticalSection(cs);
  // Keeps the low 24 bits, so flag bits passed in the top byte do not count as spins: 0x01000010
  // becomes 16.
  cs->SpinCount = spin_count & 0x00FFFFFFu;
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spin_count, DWORD /*flags*/) {
  return InitializeCriticalSectionAndSpinCount(cs, spin_count);
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD spin_count) {
  DWORD previous = static_cast<DWORD>(cs->SpinCount);
  cs->SpinCount = spin_count & 0x00FFFFFFu;
  return previous;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  const uintptr_t self = GetCurrentThreadId();
  if (Owner(cs) == self) {
    ++cs->RecursionCount;
    return;
  }
  uint32_t* word = Word(cs);
  bool locked = false;
  for (ULONG_PTR spin = cs->SpinCount; spin > 0 && !locked; --spin) {
    locked = TryLockWord(word);
    if (!locked) __builtin_ia32_pause();
  }
  // With a spin count of 0 this is the first attempt.
  if (!locked && !TryLockWord(word)) {
    // Held: mark it contended (2) and sleep until a Leave frees it; an
    // acquisition from here on keeps the mark, so no sleeper is forgotten.
    while (__atomic_exchange_n(word, 2u, __ATOMIC_ACQUIRE) != 0)
      FutexWaitPrivate(word, 2, INFINITE);
  }
  SetOwner(cs, self);
  // Plain access is enough, since only the owner touches the count.
  cs->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  const uintptr_t self = GetCurrentThreadId();
  if (Owner(cs) == self) {
    ++cs->RecursionCount;
    return TRUE;
  }
  if (!TryLockWord(Word(cs))) return FALSE;
  SetOwner(cs, self);
  cs->RecursionCount = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->RecursionCount > 0) return;
  cs->RecursionCount = 0;
  // The owner must be cleared before the word is released; afterwards it could wipe out the id of
  // the next owner.
  SetOwner(cs, 0);
  uint32_t* word = Word(cs);
  // The old value 2 means there may be sleepers; with 1 the system call is saved.
  if (__atomic_exchange_n(word, 0u, __ATOMIC_RELEASE) == 2) FutexWakePrivate(word, 1);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { std::memset(cs, 0, sizeof(*cs)); }
