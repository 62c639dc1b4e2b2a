// Critical sections, SRW locks, condition variables and interlocked
// operations.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/wait.h"
#include "platform/thread/interlocked.h"
#include "platform/thread/srw_lock.h"
#include "platform/thread/thread.h"
#include "platform/thread/tests/thread_test_bounds.h"

namespace {

using zyl::test::thread::kWaitMs;

// Exercises the locks, condition variables and atomic operations, first step by step on one thread
// and then under contention. StartOn runs a local callable on a new thread and Join waits for it,
// closes its handle and returns its result. The callable is passed by address and captures locals
// by reference, so each test joins its threads before those locals go out of scope. The contended
// tests use plain counters guarded by the lock, so a failure of exclusion shows as a wrong total.
template <class Fn>
HANDLE StartOn(Fn* fn) {
  // The lambda captures nothing and so converts to a plain thread function; fn travels through the
  // context pointer.
  return CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<Fn*>(p))(); }, fn, 0, nullptr);
}

DWORD Join(HANDLE h) {
  EXPECT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
  // Stays 0 if the exit code cannot be read, so a caller that expects 1 notices the failure.
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  CloseHandle(h);
  return code;
}

TEST(CriticalSection, RecursiveOwnerAndTryEnterFromAnotherThread) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner enters again
  EnterCriticalSection(&cs);
  // Must run on another thread, because the owner's own attempt succeeds at any depth.
  auto try_other = [&]() -> DWORD {
    if (!TryEnterCriticalSection(&cs)) return 0;
    LeaveCriticalSection(&cs);
    return 1;
  };
  // Three entries less these two leaves keep the section held once, so the other thread is refused
  // until the third leave below.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(Join(StartOn(&try_other)), 0u);  // still held once
  LeaveCriticalSection(&cs);
  EXPECT_EQ(Join(StartOn(&try_other)), 1u);  // free now
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, SerialisesContendedIncrements) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 100));
  long counter = 0;  // deliberately not atomic
  auto work = [&]() -> DWORD {
    for (int i = 0; i < 20000; ++i) {
      EnterCriticalSection(&cs);
      // The nested entry checks that the inner leave does not free the section while the outer one
      // still counts.
      EnterCriticalSection(&cs);
      ++counter;
      LeaveCriticalSection(&cs);
      LeaveCriticalSection(&cs);
    }
    return 0;
  };
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) threads.push_back(StartOn(&work));
  for (HANDLE h : threads) Join(h);
  // Four threads of 20000 rounds each; a lost update would leave less.
  EXPECT_EQ(counter, 80000);
  DeleteCriticalSection(&cs);
}

TEST(SrwLock, ExclusiveExcludesAndSharedShares) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  // Both shared holds have to be given back before the exclusive attempt can succeed.
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&lock));
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  ReleaseSRWLockShared(&lock);
}

TEST(SrwLock, WritersAndReadersUnderContention) {
  SRWLOCK lock;
  InitializeSRWLock(&lock);
  long a = 0, b = 0;  // writers keep a == b; readers must never see them differ
  std::atomic<int> torn{0};
  auto writer = [&]() -> DWORD {
    for (int i = 0; i < 20000; ++i) {
      AcquireSRWLockExclusive(&lock);
      ++a;
      ++b;
      ReleaseSRWLockExclusive(&lock);
    }
    return 0;
  };
  auto reader = [&]() -> DWORD {
    for (int i = 0; i < 20000; ++i) {
      AcquireSRWLockShared(&lock);
      // Atomic because both readers can hold the lock in shared mode at once and count together.
      if (a != b) ++torn;
      ReleaseSRWLockShared(&lock);
    }
    return 0;
  };
  std::vector<HANDLE> threads{StartOn(&writer), StartOn(&reader), StartOn(&writer), StartOn(&reader)};
  for (HANDLE h : threads) Join(h);
  // Two writers of 20000 rounds each.
  EXPECT_EQ(a, 40000);
  EXPECT_EQ(b, 40000);
  EXPECT_EQ(torn.load(), 0);
}

TEST(ConditionVariable, HandsOverItemsUnderCsAndSrw) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  SRWLOCK srw = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  int items = 0, taken = 0;
  constexpr int kItems = 2000;
  auto consumer_cs = [&]() -> DWORD {
    for (int i = 0; i < kItems / 2; ++i) {
      EnterCriticalSection(&cs);
      // Tested again after every wake-up, since a wake can be spurious or the other consumer may
      // have taken the item first. The test and the start of the sleep both happen under the
      // section, so an item added in between is not missed.
      while (items == 0)
        if (!SleepConditionVariableCS(&cv, &cs, kWaitMs)) break;
      // After a time-out the loop is left with no item; this check keeps items from going below
      // zero, and the shortfall shows in taken.
      if (items > 0) {
        --items;
        ++taken;
      }
      LeaveCriticalSection(&cs);
    }
    return 0;
  };
  auto producer = [&]() -> DWORD {
    for (int i = 0; i < kItems; ++i) {
      EnterCriticalSection(&cs);
      ++items;
      LeaveCriticalSection(&cs);
      // Woken after the leave, so the consumer does not wake only to block on a section the
      // producer still holds. One item needs one consumer, hence the single wake.
      WakeConditionVariable(&cv);
    }
    return 0;
  };
  std::vector<HANDLE> threads{StartOn(&consumer_cs), StartOn(&consumer_cs), StartOn(&producer)};
  for (HANDLE h : threads) Join(h);
  EXPECT_EQ(taken, kItems);
  EXPECT_EQ(items, 0);

  // Time-outs under either lock report ERROR_TIMEOUT and hold the lock again.
  EnterCriticalSection(&cs);
  SetLastError(0);
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 20));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // Exactly one entry, the same depth as before the sleep.
  EXPECT_EQ(cs.RecursionCount, 1);
  LeaveCriticalSection(&cs);
  AcquireSRWLockShared(&srw);
  EXPECT_FALSE(SleepConditionVariableSRW(&cv, &srw, 20, CONDITION_VARIABLE_LOCKMODE_SHARED));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // Fails only because the shared hold is back after the time-out.
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&srw));
  ReleaseSRWLockShared(&srw);

  // WakeAll releases every sleeper.
  bool go = false;
  std::atomic<int> woken{0};
  auto sleeper = [&]() -> DWORD {
    AcquireSRWLockExclusive(&srw);
    // A sleeper that starts late finds go already set and skips the sleep, so it does not depend
    // on having been asleep when the wake came.
    while (!go)
      if (!SleepConditionVariableSRW(&cv, &srw, kWaitMs, 0)) break;
    if (go) ++woken;
    ReleaseSRWLockExclusive(&srw);
    return 0;
  };
  std::vector<HANDLE> sleepers{StartOn(&sleeper), StartOn(&sleeper), StartOn(&sleeper)};
  AcquireSRWLockExclusive(&srw);
  // Set under the lock, so it cannot fall between a sleeper's test of go and its going to sleep,
  // where the wake would be lost.
  go = true;
  ReleaseSRWLockExclusive(&srw);
  WakeAllConditionVariable(&cv);
  for (HANDLE h : sleepers) Join(h);
  EXPECT_EQ(woken.load(), 3);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, ResultsFollowTheWindowsRules) {
  volatile LONG v = 5;
  // Each row runs op on start, then compares the returned value with result and the variable with
  // after. ExchangeAdd of -7 on 5 returns the old 5 and leaves -2; Or with 0x30 returns 5 and
  // leaves 0x35.
  struct Case {
    const char* name;
    LONG (*op)(volatile LONG*);
    LONG start, result, after;
  } cases[] = {
      {"Increment returns new", [](volatile LONG* p) { return InterlockedIncrement(p); }, 5, 6, 6},
      {"Decrement returns new", [](volatile LONG* p) { return InterlockedDecrement(p); }, 5, 4, 4},
      {"Increment wraps", [](volatile LONG* p) { return InterlockedIncrement(p); }, 0x7FFFFFFF,
       static_cast<LONG>(0x80000000u), static_cast<LONG>(0x80000000u)},
      {"Exchange returns old", [](volatile LONG* p) { return InterlockedExchange(p, 9); }, 5, 5, 9},
      {"ExchangeAdd returns old", [](volatile LONG* p) { return InterlockedExchangeAdd(p, -7); }, 5, 5, -2},
      {"CompareExchange hit", [](volatile LONG* p) { return InterlockedCompareExchange(p, 1, 5); }, 5, 5, 1},
      {"CompareExchange miss", [](volatile LONG* p) { return InterlockedCompareExchange(p, 1, 4); }, 5, 5, 5},
      {"Or returns old", [](volatile LONG* p) { return InterlockedOr(p, 0x30); }, 5, 5, 0x35},
      {"And returns old", [](volatile LONG* p) { return InterlockedAnd(p, 4); }, 5, 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v = c.start;
    EXPECT_EQ(c.op(&v), c.result);
    EXPECT_EQ(v, c.after);
  }

  // Starts above 32 bits so that a cut-off upper half would show: adding one and then 0x100000000
  // gives 0x200000001, which the compare matches in full and replaces by 1.
  volatile LONG64 w = 0x100000000LL;
  EXPECT_EQ(InterlockedIncrement64(&w), 0x100000001LL);
  EXPECT_EQ(InterlockedExchangeAdd64(&w, 0x100000000LL), 0x100000001LL);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 1, 0x200000001LL), 0x200000001LL);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(InterlockedDecrement64(&w), 0);

  int x = 0, y = 0;
  PVOID volatile p = &x;
  // The new value comes before the comparand. Here p holds &x and the comparand is &y, so nothing
  // is stored.
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &y, &y), &x);  // miss
  EXPECT_EQ(p, &x);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &y, &x), &x);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &y);
  EXPECT_EQ(p, nullptr);
}

TEST(Interlocked, ConcurrentIncrementsAreNotLost) {
  volatile LONG counter = 0;
  auto work = [&]() -> DWORD {
    for (int i = 0; i < 50000; ++i) InterlockedIncrement(&counter);
    return 0;
  };
  std::vector<HANDLE> threads{StartOn(&work), StartOn(&work), StartOn(&work), StartOn(&work)};
  for (HANDLE h : threads) Join(h);
  // Four threads of 50000 increments, with no lock around them.
  EXPECT_EQ(counter, 200000);
}

}  // namespace
