// Named objects keep their state in a record that every member of the product
// group can write. These tests write into the record what a hostile or
// confused member, or a process that inherited a dead owner's pid, would
// leave there, and check that the calls on it stay bounded and sound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/sync_object.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/kernel/waitable_timer.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::platform::LookupSync;
using zyl::platform::ObjectState;
using zyl::platform::SyncKind;
using zyl::test::ChildProcess;

ObjectState* Record(HANDLE handle, SyncKind kind) {
  auto object = LookupSync(handle, kind);
  return object ? object->state() : nullptr;
}

// Whether another thread of this process can take the mutex now.
DWORD TakeOnOtherThread(HANDLE mutex) {
  DWORD result = WAIT_FAILED;
  std::thread other([&] {
    result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
  });
  other.join();
  return result;
}

class SharedRecordTest : public zyl::test::InstanceTest {};

// A process that got the pid of an owner that was killed (its main thread
// then also has the dead main thread's id) is not the owner: it gets the
// mutex abandoned, at recursion level one.
TEST_F(SharedRecordTest, OwnerWithTheCallersPidButAnotherStartIsDead) {
  struct Case {
    const char* name;
    bool own_thread_id;
  } cases[] = {{"the waiting thread's id", true}, {"another thread's id", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\PidReuse");
    ASSERT_NE(m, nullptr);
    ObjectState* s = Record(m, SyncKind::kMutex);
    ASSERT_NE(s, nullptr);
    {
      zyl::platform::StateLock lock(s);
      ASSERT_TRUE(lock.held());
      s->owner_tid = c.own_thread_id ? static_cast<uint32_t>(zyl::platform::CurrentTid()) : 0x7FFFFFF0u;
      s->owner_pid = static_cast<uint32_t>(getpid());
      s->owner_start += 12345;  // an earlier process with this pid
      if (s->owner_start == 0) s->owner_start = 1;
      s->count = 1;
    }
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m)) << "owned at one level only";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(TakeOnOtherThread(m), WAIT_OBJECT_0);
    CloseHandle(m);
  }
}

// A record lock word that names a thread of another process which never
// lets go: every call gives up within the bound.
ZYL_CHILD(shared_record_idle) {
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(60s);
  return 0;
}

TEST_F(SharedRecordTest, ForgedLockWordFailsWithinTheBound) {
  ChildProcess foreign = ChildProcess::Start("shared_record_idle");
  ASSERT_TRUE(foreign.WaitForLine("ready", 20s));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ForgedLock");
  HANDLE other = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, u"Global\\ForgedLockTimer");
  ASSERT_NE(event, nullptr);
  ASSERT_NE(timer, nullptr);
  for (HANDLE h : {event, timer}) {
    ObjectState* s = Record(h, h == event ? SyncKind::kEvent : SyncKind::kTimer);
    ASSERT_NE(s, nullptr);
    // The lock word holds its holder's thread id.
    s->lock.store(static_cast<uint32_t>(foreign.pid()));
  }
  struct Case {
    const char* name;
    bool (*call)(HANDLE event, HANDLE other, HANDLE timer);
  } cases[] = {
      {"wait with a time-out", [](HANDLE e, HANDLE, HANDLE) { return WaitForSingleObject(e, 100) == WAIT_FAILED; }},
      {"poll", [](HANDLE e, HANDLE, HANDLE) { return WaitForSingleObject(e, 0) == WAIT_FAILED; }},
      {"wait for all",
       [](HANDLE e, HANDLE o, HANDLE) {
         HANDLE both[] = {o, e};
         return WaitForMultipleObjects(2, both, TRUE, 100) == WAIT_FAILED;
       }},
      {"set", [](HANDLE e, HANDLE, HANDLE) { return SetEvent(e) == FALSE; }},
      {"cancel a timer", [](HANDLE, HANDLE, HANDLE t) { return CancelWaitableTimer(t) == FALSE; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.call(event, other, timer));
    EXPECT_EQ(GetLastError(), ERROR_POSSIBLE_DEADLOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(zyl::platform::kStateLockBoundMs) + 5s);
  }
  foreign.WriteLine("end");
  EXPECT_TRUE(foreign.Wait(20s).has_value());
  CloseHandle(event);
  CloseHandle(other);
  CloseHandle(timer);
}

// Lock words no live holder left: a thread that is gone, ids no thread can
// have, bits beside the id, bytes over the whole record lock. Each is taken
// over or refused within the bound; none ends the process.
TEST_F(SharedRecordTest, ForgedLockWordsNeverEndTheProcess) {
  ChildProcess gone = ChildProcess::Start("shared_record_idle");
  ASSERT_TRUE(gone.WaitForLine("ready", 20s));
  const uint32_t dead_tid = static_cast<uint32_t>(gone.pid());
  gone.WriteLine("end");
  ASSERT_TRUE(gone.Wait(20s).has_value());
  struct Case {
    const char* name;
    uint32_t word;
  } cases[] = {
      {"a thread that ended", dead_tid},
      {"a thread that ended, with sleepers", dead_tid | zyl::platform::kStateLockWaiters},
      {"an id above the largest", 0x7FFFFFFFu},
      {"only the sleepers bit", zyl::platform::kStateLockWaiters},
      {"every bit", 0xFFFFFFFFu},
      {"owner-died and priority-inheritance style bits", 0x40000000u | dead_tid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\ForgedLockWord");
    ASSERT_NE(m, nullptr);
    ObjectState* s = Record(m, SyncKind::kMutex);
    ASSERT_NE(s, nullptr);
    s->lock.store(c.word);
    const auto start = std::chrono::steady_clock::now();
    const DWORD taken = WaitForSingleObject(m, 100);
    EXPECT_EQ(taken, WAIT_OBJECT_0) << "a lock nobody holds is taken over";
    if (taken == WAIT_OBJECT_0) { EXPECT_TRUE(ReleaseMutex(m)); }
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(zyl::platform::kStateLockBoundMs) + 5s);
    EXPECT_EQ(TakeOnOtherThread(m), WAIT_OBJECT_0) << "the lock was left free";
    CloseHandle(m);
  }
  // The calling thread's own id: it holds no lock, and cannot wait for
  // itself; the call fails within the bound.
  HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\ForgedLockWord");
  ASSERT_NE(m, nullptr);
  Record(m, SyncKind::kMutex)->lock.store(static_cast<uint32_t>(zyl::platform::CurrentTid()));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_POSSIBLE_DEADLOCK);
  Record(m, SyncKind::kMutex)->lock.store(0);
  EXPECT_EQ(TakeOnOtherThread(m), WAIT_OBJECT_0);
  CloseHandle(m);
}

// Counts and due times outside what the platform itself ever writes.
TEST_F(SharedRecordTest, ForgedMutexCountsReleaseTheMutex) {
  for (int32_t count : {INT32_MIN, -1, 0}) {
    SCOPED_TRACE(count);
    HANDLE m = CreateMutexW(nullptr, TRUE, u"Global\\ForgedCount");
    ASSERT_NE(m, nullptr);
    ObjectState* s = Record(m, SyncKind::kMutex);
    ASSERT_NE(s, nullptr);
    s->count = count;
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(TakeOnOtherThread(m), WAIT_OBJECT_0) << "freed by the release";
    CloseHandle(m);
  }
  HANDLE m = CreateMutexW(nullptr, TRUE, u"Global\\ForgedCount");
  ASSERT_NE(m, nullptr);
  Record(m, SyncKind::kMutex)->count = INT32_MAX;
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT) << "no level above the maximum";
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(SharedRecordTest, ForgedTimerDueTimesAreRangeChecked) {
  struct Case {
    const char* name;
    int64_t due_ns;
    int64_t period_ns;
    DWORD first;
    DWORD second;  // after an automatic reset
  } cases[] = {
      {"due before the clock's origin", INT64_MIN + 1, 1, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"negative due time and period", -5, -5, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"negative period", 1, INT64_MIN, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"largest period", 1, INT64_MAX, WAIT_OBJECT_0, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, u"Global\\ForgedTimer");
    ASSERT_NE(timer, nullptr);
    ObjectState* s = Record(timer, SyncKind::kTimer);
    ASSERT_NE(s, nullptr);
    s->due_ns = c.due_ns;
    s->period_ns = c.period_ns;
    EXPECT_EQ(WaitForSingleObject(timer, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(timer, 0), c.second);
    CloseHandle(timer);
  }
}

}  // namespace
