// Events, semaphores, mutexes and the wait functions within one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/kernel/tests/kernel_test_bounds.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/waitable.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/semaphore.h"
#include "platform/kernel/sync_object.h"
#include "platform/kernel/wait.h"
#include "platform/kernel/waitable_timer.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::kDefaultWait;
using zyl::test::kernel::kLong;

// A time-out of 0 turns the wait into a poll that reports the state now without sleeping. The
// second poll after SetEvent is the real check: on an auto-reset event the first one would have
// cleared the signal.
TEST(Event, ManualResetStaysSignalledUntilReset) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  // Without the manual-reset flag the event is auto-reset. The initial-set flag makes it signalled
  // from the start, so the first poll succeeds with no SetEvent and the second finds the signal
  // used up.
  HANDLE e = CreateEventExW(nullptr, nullptr, CREATE_EVENT_INITIAL_SET, EVENT_ALL_ACCESS);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Event, CreateEventExRefusesUnknownFlags) {
  SetLastError(0);
  // The two defined flags are 1 (manual reset) and 2 (initially set), so 0x4 is the lowest bit
  // without a meaning.
  EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0x4, EVENT_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Event, SetFromAnotherThreadWakesWaiter) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The set may come before or during the wait. Both orders pass, because an auto-reset event
  // keeps its signal until a wait takes it.
  std::thread t([e] { SetEvent(e); });
  EXPECT_EQ(WaitForSingleObject(e, kLong), WAIT_OBJECT_0);
  t.join();
  CloseHandle(e);
}

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The stop event comes first because the lowest signalled index wins: a worker that finds
      // both signalled leaves its loop. Index 1 means the worker took a signal of e and goes back
      // to wait for another.
      HANDLE hs[2] = {stop, e};
      while (WaitForMultipleObjects(2, hs, FALSE, kLong) == WAIT_OBJECT_0 + 1) ++woken;
    });
  }
  SetEvent(e);
  // The first signal must be taken before the next SetEvent. Setting an auto-reset event that is
  // still signalled changes nothing, so two sets in a row could release one worker instead of two.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return woken.load() == 1; }, kDefaultWait));
  SetEvent(e);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return woken.load() == 2; }, kDefaultWait));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // consumed
  // This event is manual-reset, so a single set ends all four workers.
  SetEvent(stop);
  for (auto& t : threads) t.join();
  // Read again after the joins, when no worker can add to it any more, so a late extra wake would
  // show up as 3 or more.
  EXPECT_EQ(woken.load(), 2);
  CloseHandle(e);
  CloseHandle(stop);
}

TEST(Event, PulseReleasesWaitingThreadsAndLeavesEventReset) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(e, kLong) == WAIT_OBJECT_0) ++done;
    });
  // Pulse until all three were waiting at a pulse (a thread that was not yet
  // asleep misses one, as on Windows).
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        // Each check sends one pulse, and threads released by an earlier pulse stay counted in
        // done. The three may therefore be released by different pulses.
        PulseEvent(e);
        return done.load() == 3;
      },
      kDefaultWait));
  for (auto& t : threads) t.join();
  // The event is manual-reset, so a signal left behind by the pulse would still be there for this
  // poll.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

// A pulse must release only waiters asleep at that time, however long the
// event lives on. The fixture stands in for 2^31 changes of a busy event by
// moving its futex word forward directly, then lets one more set and reset
// happen as a busy event's would.
TEST(Event, OldPulseDoesNotReleaseAWaiterAfterTheWordWrapsAround) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Gives the later waiter a way to end that has nothing to do with e, so the index it returns
  // tells which object released it.
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto object = zyl::platform::LookupSync(e, zyl::platform::SyncKind::kEvent);
  ASSERT_NE(object, nullptr);
  std::thread pulsed([e] { EXPECT_EQ(WaitForSingleObject(e, kLong), WAIT_OBJECT_0); });
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        // Pulses only while a waiter is counted. The loop ends once that waiter has gone and
        // pulse_kind is still set, that is, with the trace of an old pulse left in the record for
        // the second half of the test.
        if (object->state()->waiters.load() != 0) PulseEvent(e);
        return object->state()->waiters.load() == 0 && object->state()->pulse_kind != 0;
      },
      kDefaultWait));
  pulsed.join();

  // Half of the 32-bit range: a word of 5 becomes 0x80000005. At that distance the signed
  // difference between an old and a new word value changes sign. No thread waits on e here, since
  // the pulsed one has been joined.
  object->state()->word.fetch_add(0x80000000u);
  ASSERT_TRUE(SetEvent(e));
  // Leaves e unsignalled, so the old pulse is the one thing that could still wrongly release a
  // waiter through e.
  ASSERT_TRUE(ResetEvent(e));

  std::thread waiter([&] {
    HANDLE hs[2] = {e, other};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, kLong), WAIT_OBJECT_0 + 1);
  });
  // Once the waiter is counted in e's record it has begun to wait on e. Setting the other event
  // earlier could end the wait before it ever got that far.
  ASSERT_TRUE(
      zyl::test::WaitUntil([&] { return object->state()->waiters.load() == 1; }, kDefaultWait));
  ASSERT_TRUE(SetEvent(other));
  waiter.join();
  CloseHandle(e);
  CloseHandle(other);
}

TEST(Event, WrongHandleKindsFail) {
  HANDLE s = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  SetLastError(0);
  // A live handle of the wrong kind must give the same error as a value that is no handle at all,
  // such as 0x7770 below.
  EXPECT_FALSE(SetEvent(s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7770), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(s);
}

TEST(Wait, AnyReportsLowestSignalledIndex) {
  HANDLE hs[5];
  for (auto& h : hs) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Set in the order 4, then 2, so that the result 2 can only come from the index and not from the
  // order of the signals. The events are manual-reset, which keeps 4 signalled for the second
  // wait.
  SetEvent(hs[4]);
  SetEvent(hs[2]);
  EXPECT_EQ(WaitForMultipleObjects(5, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
  ResetEvent(hs[2]);
  EXPECT_EQ(WaitForMultipleObjects(5, hs, FALSE, 0), WAIT_OBJECT_0 + 4);
  for (auto h : hs) CloseHandle(h);
}

TEST(Wait, AllAcquiresAllOrNothing) {
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 5, nullptr);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE hs[2] = {sem, ev};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_TIMEOUT);
  // The semaphore was not taken by the failed wait-all.
  LONG prev = -1;
  // The previous count serves as a way to read the semaphore: 1 shows that it was untouched, and
  // this release raises it to 2.
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, &prev));
  EXPECT_EQ(prev, 1);
  SetEvent(ev);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_OBJECT_0);
  // The wait-all lowered the count from 2 to 1, so this release must report 1. A report of 2 would
  // mean that the semaphore was not taken.
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, &prev));
  EXPECT_EQ(prev, 1);  // one of the two was taken
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(sem);
  CloseHandle(ev);
}

TEST(Wait, AllCompletesWhenLastObjectIsSignalledLater) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread t([b] { SetEvent(b); });
  HANDLE hs[2] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, kLong), WAIT_OBJECT_0);
  t.join();
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Wait, AllRefusesTheSameObjectTwice) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE dup = nullptr;
  // The duplicate is a different handle value for the same object, so the refusal has to compare
  // objects and not handle values.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  HANDLE hs[2] = {a, dup};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Wait-any accepts the same object twice, as it needs just one of the entries, and reports the
  // first.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(dup);
}

TEST(Wait, TimeoutExpires) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
  HANDLE hs[1] = {e};
  EXPECT_EQ(WaitForMultipleObjects(1, hs, TRUE, 30), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Wait, BadArgumentsFail) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A count of 0 is refused even though the array pointer is valid; the call below has a good
  // count but no array.
  EXPECT_EQ(WaitForMultipleObjects(0, &e, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(2, nullptr, FALSE, 0), WAIT_FAILED);
  CloseHandle(e);
}

// 200 handles are more than one futex_waitv takes: the wait runs in groups,
// and a signal in any group (here the last) must end it.
TEST(Wait, TwoHundredHandles) {
  std::vector<HANDLE> hs(200);
  // Auto-reset events make each successful wait use up its signal. After the first wait 199 is
  // clear again, so only 130 can end the second one. Both lie beyond the 128 entries that one
  // futex_waitv accepts.
  for (auto& h : hs) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread t([&] { SetEvent(hs[199]); });
  EXPECT_EQ(WaitForMultipleObjects(200, hs.data(), FALSE, kLong), WAIT_OBJECT_0 + 199);
  t.join();
  std::thread t2([&] { SetEvent(hs[130]); });
  EXPECT_EQ(WaitForMultipleObjects(200, hs.data(), FALSE, kLong), WAIT_OBJECT_0 + 130);
  t2.join();
  for (size_t i = 0; i < hs.size(); ++i)
    if (i != 7) SetEvent(hs[i]);
  // With 7 missing, the wait-all must time out and leave the other 199 signals in place. Had it
  // taken any of them, the wait-all after SetEvent(hs[7]) could not complete.
  EXPECT_EQ(WaitForMultipleObjects(200, hs.data(), TRUE, 20), WAIT_TIMEOUT);
  SetEvent(hs[7]);
  EXPECT_EQ(WaitForMultipleObjects(200, hs.data(), TRUE, kLong), WAIT_OBJECT_0);
  // Nothing is left signalled, which shows that the wait-all took all 200.
  EXPECT_EQ(WaitForMultipleObjects(200, hs.data(), FALSE, 0), WAIT_TIMEOUT);
  for (auto h : hs) CloseHandle(h);
}

TEST(Semaphore, CountsAndMaximum) {
  HANDLE s = CreateSemaphoreW(nullptr, 0, 2, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  ASSERT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  SetLastError(0);
  // The count is already at its maximum of 2. The refused release must leave it there, so exactly
  // two of the three polls below succeed.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // Releasing 0 units is an error, not a way to query the count.
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(s);
}

TEST(Semaphore, InvalidCountsAreRefused) {
  // The pairs cover a maximum of zero, a negative initial count, an initial count above the
  // maximum, and a negative maximum.
  struct Case {
    LONG initial, maximum;
  } cases[] = {{0, 0}, {-1, 5}, {6, 5}, {0, -3}};
  for (auto c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr)
        << c.initial << "/" << c.maximum;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(Mutex, RecursiveOwnershipAndNotOwner) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion 2
  // Ownership belongs to a thread, so the refusals need a second one. A wait by the owner would
  // just add a recursion level.
  std::thread other([m] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(m));
  // One release takes the level from 2 to 1, so the mutex must still be closed to other threads.
  // The second release frees it and a third fails.
  std::thread still_owned([m] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); });
  still_owned.join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread free_now([m] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    // Without this release the thread would end as the owner and leave the mutex abandoned.
    EXPECT_TRUE(ReleaseMutex(m));
  });
  free_now.join();
  CloseHandle(m);
}

TEST(Mutex, ThreadEndingWhileOwningAbandonsIt) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  std::thread owner([m] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(m, kLong), WAIT_ABANDONED);
  // The abandoning is reported once; the new owner holds it normally.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// Process ids are reused: a mutex whose owner died is abandoned even when
// the waiter's process got the dead owner's pid. The fixture writes such an
// owner into the record (our pid, a thread that does not exist here, another
// process start time), as a named mutex's shared record would hold it.
TEST(Mutex, OwnerThatDiedUnderTheWaitersPidIsAbandoned) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  auto object = zyl::platform::LookupSync(m, zyl::platform::SyncKind::kMutex);
  ASSERT_NE(object, nullptr);
  {
    // The owner fields are written together under the record's lock. The block ends before the
    // wait below, which has to work on the same record.
    zyl::platform::StateLock lock(object->state());
    // Far above the largest thread id that Linux hands out (below 2^22), so no running thread can
    // match it.
    object->state()->owner_tid = 0x7FFFFFF0u;
    object->state()->owner_pid = static_cast<uint32_t>(getpid());
    object->state()->owner_start = 1;
    object->state()->count = 1;
  }
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(Mutex, WaiterIsWokenByAbandonment) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(m, 0);
    SetEvent(owned);
    WaitForSingleObject(finish, kLong);
  });
  // Waits until the owner really holds m; otherwise this thread could take the free mutex itself
  // and no abandonment would occur.
  ASSERT_EQ(WaitForSingleObject(owned, kLong), WAIT_OBJECT_0);
  HANDLE hs[2] = {owned, m};
  std::thread releaser([&] { SetEvent(finish); });
  // The array starts at &hs[1] with a count of 1, so m is the only object waited on and has index
  // 0 in the result.
  EXPECT_EQ(WaitForMultipleObjects(1, &hs[1], FALSE, kLong), WAIT_ABANDONED_0);
  owner.join();
  releaser.join();
  // An abandoned wait still makes the caller the owner, so the mutex has to be released as usual.
  ReleaseMutex(m);
  for (HANDLE h : {m, owned, finish}) CloseHandle(h);
}

TEST(WaitableTimer, RelativeOneShotSignalsOnce) {
  HANDLE t = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  LARGE_INTEGER due;
  // Negative due times are relative and count units of 100 ns: 20 * 10000 = 200,000 units, or 20
  // ms.
  due.QuadPart = -20 * 10000;  // 20 ms
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);  // synchronisation timer: consumed
  CloseHandle(t);
}

TEST(WaitableTimer, PeriodicManualTimerAndCancel) {
  HANDLE t = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  LARGE_INTEGER due;
  // One unit of 100 ns from now, so the first signal is due almost at once; the period of 10 is in
  // milliseconds.
  due.QuadPart = -1;
  ASSERT_TRUE(SetWaitableTimer(t, &due, 10, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // manual: stays signalled
  ASSERT_TRUE(SetWaitableTimer(t, &due, 10, nullptr, nullptr, FALSE));
  ASSERT_TRUE(CancelWaitableTimer(t));
  // 40 ms spans four periods, so a timer that still ran after the cancel would be noticed.
  EXPECT_EQ(WaitForSingleObject(t, 40), WAIT_TIMEOUT);
  CloseHandle(t);
}

TEST(WaitableTimer, AbsoluteDueTimeInThePastFiresAtOnce) {
  HANDLE t = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  LARGE_INTEGER due;
  // Due times that are not negative are absolute, in units of 100 ns since 1601. The poll follows
  // without a sleep, so a past time must count as reached right away.
  due.QuadPart = 116444736000000000LL;  // 1970-01-01
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(SetWaitableTimer(t, &due, -1, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  auto routine = [](LPVOID, DWORD, DWORD) {};
  // A completion routine is refused with an error of its own, so a caller learns that it will not
  // be called.
  EXPECT_FALSE(SetWaitableTimer(t, &due, 0, routine, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(t);
}

// Due times at the ends of the 64-bit range: the nanosecond arithmetic must
// neither overflow nor turn a time long past into one far ahead (or back).
TEST(WaitableTimer, DueTimesAtTheEndsOfTheRange) {
  // INT64_MIN has no positive counterpart in 64 bits, so plain negation overflows. INT64_MAX / 100
  // units times 100 ns still fits with 7 ns to spare, but adding the current clock would not. Zero
  // is not negative and so counts as an absolute time.
  struct Case {
    const char* what;
    LONGLONG due;
    bool fires_at_once;
  } cases[] = {
      {"absolute 1601-01-01", 0, true},
      {"absolute 1601 plus one tick", 1, true},
      {"absolute 1700", 3'155'760'000'000'000LL, true},
      {"relative, most negative", INT64_MIN, false},
      {"relative, 29000 years", -(INT64_MAX / 100), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE t = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    ASSERT_NE(t, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = c.due;
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), c.fires_at_once ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    CloseHandle(t);
  }
}

TEST(SignalObjectAndWait, SignalsThenWaits) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread t([&] {
    if (WaitForSingleObject(a, kLong) == WAIT_OBJECT_0) SetEvent(b);
  });
  // The thread sets b only after a has been signalled, so the wait can succeed only if the signal
  // comes first.
  EXPECT_EQ(SignalObjectAndWait(a, b, kLong, FALSE), WAIT_OBJECT_0);
  t.join();
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  // Signalling a mutex means releasing it, which this thread may not do. Polling the unsignalled b
  // would give WAIT_TIMEOUT, so WAIT_FAILED shows that the failed signal ends the call.
  EXPECT_EQ(SignalObjectAndWait(m, b, 0, FALSE), WAIT_FAILED);  // not owner
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  for (HANDLE h : {a, b, m}) CloseHandle(h);
}

// A wait on handles and a word: the word ends it once it differs from the
// value the caller read (before the wait or while it sleeps), a handle with
// its own index, neither within the time-out.
TEST(WaitForObjectsOrWord, EndsOnTheWordOrAHandle) {
  struct Case {
    const char* name;
    bool set_event;        // the handle is signalled before the wait
    bool changed_before;   // the word moved on after the caller read it
    bool changed_later;    // another thread moves it on during the wait
    // The word's index follows the handles: with one handle, WAIT_OBJECT_0 is the handle and
    // WAIT_OBJECT_0 + 1 the word.
    DWORD expected;
  };
  const Case cases[] = {
      {"word changed before", false, true, false, WAIT_OBJECT_0 + 1},
      {"word changed while asleep", false, false, true, WAIT_OBJECT_0 + 1},
      {"handle signalled", true, false, false, WAIT_OBJECT_0},
      {"neither", false, false, false, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE event = CreateEventW(nullptr, TRUE, c.set_event, nullptr);
    std::atomic<uint32_t> word{7};
    const uint32_t seen = word.load();
    // The caller's value stays 7 while the word becomes 8, so the wait must notice the difference
    // instead of sleeping.
    if (c.changed_before) word.fetch_add(1);
    std::thread bumper;
    if (c.changed_later) {
      bumper = std::thread([&] {
        // Gives the main thread time to fall asleep. If it is slower than that, the wait finds the
        // word already changed and the result is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        zyl::platform::BumpAndWake(&word, false);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    // The long time-out lies well above the 10 s limit checked below, so a missed wake that ended
    // only when 20 s ran out would fail the test.
    const DWORD timeout = c.expected == WAIT_TIMEOUT ? 100 : 20000;
    EXPECT_EQ(zyl::platform::WaitForObjectsOrWord(1, &event, &word, seen, false, timeout),
              c.expected);
    if (c.expected != WAIT_TIMEOUT) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // The thread uses the local word, so it must end before the word goes away. It exists only in
    // the case that changes the word later, hence the check.
    if (bumper.joinable()) bumper.join();
    CloseHandle(event);
  }
}

}  // namespace
