// Critical section, guard and the event, mutex and semaphore handle wrappers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "common/auto_single_lock.h"
#include "common/critical_section.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/semaphore.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/semaphore.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::test::InstanceTest;

// The probe has to run on another thread, because a critical section lets its owner enter again. A
// successful entry is left at once, so the probe does not change the section's state.
bool TryEnterFromOtherThread(const zyl::CCriticalSection& section) {
  bool entered = false;
  std::thread other([&] {
    entered = section.TryEnter();
    if (entered) section.Leave();
  });
  // Joining first makes the write to entered visible here, so a plain bool is enough.
  other.join();
  return entered;
}

TEST(CriticalSectionTest, GuardHoldsTheSectionForItsScope) {
  zyl::CCriticalSection section;
  {
    zyl::CAutoSingleLock guard(&section);
    EXPECT_FALSE(TryEnterFromOtherThread(section));
  }
  EXPECT_TRUE(TryEnterFromOtherThread(section));
}

TEST(CriticalSectionTest, GuardOnNullLeavesNothing) {
  zyl::CCriticalSection section;
  // The section is entered by hand so that a guard which wrongly left it would be noticed: the
  // other thread could then get in.
  section.Enter();
  { zyl::CAutoSingleLock guard(nullptr); }
  // Still held once by this thread: a null guard did not leave it.
  EXPECT_FALSE(TryEnterFromOtherThread(section));
  section.Leave();
  EXPECT_TRUE(TryEnterFromOtherThread(section));
}

TEST(CriticalSectionTest, EnterNestsOnOneThread) {
  zyl::CCriticalSection section;
  section.Enter();
  // The owner gets in a second time, which makes two entries to undo. After one Leave the section
  // is still held; only the second one opens it to other threads.
  EXPECT_TRUE(section.TryEnter());
  section.Leave();
  EXPECT_FALSE(TryEnterFromOtherThread(section));
  section.Leave();
  EXPECT_TRUE(TryEnterFromOtherThread(section));
}

TEST(EventWrapperTest, EmptyWrapperFailsWithoutSystemCall) {
  zyl::CEvent event;
  // The number is a marker. A failing system call would replace the thread's last error, so
  // finding 1234 at the end shows that the empty wrapper returned false by itself.
  SetLastError(1234);
  EXPECT_FALSE(event.IsValid());
  EXPECT_FALSE(event.Set());
  EXPECT_FALSE(event.Reset());
  EXPECT_FALSE(event.Wait(0));
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(EventWrapperTest, ManualAndAutoReset) {
  zyl::CEvent manual;
  // The arguments are manual reset and initial state, so this event starts unsignaled and, once
  // set, stays signaled until Reset.
  ASSERT_TRUE(manual.Create(true, false));
  EXPECT_FALSE(manual.Wait(0));
  EXPECT_TRUE(manual.Set());
  EXPECT_TRUE(manual.Wait(0));
  // The second wait succeeds as well, because a wait does not consume the signal of a manual-reset
  // event.
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Reset());
  EXPECT_FALSE(manual.Wait(0));

  zyl::CEvent automatic;
  ASSERT_TRUE(automatic.Create(false, true));
  EXPECT_TRUE(automatic.Wait(0));
  // The event was created signaled, and the first wait consumed that signal.
  EXPECT_FALSE(automatic.Wait(0));
}

TEST(EventWrapperTest, CopyOwnsItsOwnHandleToTheSameEvent) {
  zyl::CEvent original;
  ASSERT_TRUE(original.Create(true, false));
  zyl::CEvent copy(original);
  ASSERT_TRUE(copy.IsValid());
  // The handle values differ but name one event: setting it through the original, after the copy
  // was made, is seen through the copy.
  EXPECT_NE(static_cast<HANDLE>(copy), static_cast<HANDLE>(original));
  EXPECT_TRUE(original.Set());
  original.Close();
  EXPECT_FALSE(original.IsValid());
  EXPECT_TRUE(copy.Wait(0));  // the object outlived the original's handle
  zyl::CEvent assigned;
  // Assignment must give a usable handle too. The wait on copy did not reset the manual-reset
  // event, so this wait succeeds at once.
  assigned = copy;
  EXPECT_TRUE(assigned.Wait(0));
}

TEST(MutexWrapperTest, ReleaseByNonOwnerFails) {
  zyl::CMutex mutex;
  ASSERT_TRUE(mutex.Create(false));
  // The mutex was created without an initial owner, so this thread has nothing to release yet.
  EXPECT_FALSE(mutex.Release());
  EXPECT_TRUE(mutex.Wait(0));
  EXPECT_TRUE(mutex.Release());
}

TEST(MutexWrapperTest, WaitOnMutexAbandonedByEndedThreadOwnsIt) {
  zyl::CMutex mutex;
  ASSERT_TRUE(mutex.Create(false));
  std::thread owner([&] { ASSERT_TRUE(mutex.Wait(0)); });  // ends without releasing
  owner.join();
  bool abandoned = false;
  // An abandoned mutex still counts as acquired, so Wait returns true and reports the abandonment
  // only through the flag. A caller that ignored the flag would not learn that protected data may
  // be half changed.
  EXPECT_TRUE(mutex.Wait(5000, &abandoned));
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(mutex.Release());  // this thread owns it
  // The flag is still true from the previous wait, so this also checks that Wait clears it on a
  // normal acquisition.
  EXPECT_TRUE(mutex.Wait(0, &abandoned));
  EXPECT_FALSE(abandoned);
  EXPECT_TRUE(mutex.Release());
}

TEST(SemaphoreWrapperTest, ReleasePastMaximumFailsAndKeepsCount) {
  zyl::CSemaphore semaphore;
  // The count starts at 1 with a maximum of 2. Releasing 2 would make 3, so the whole call is
  // refused and not even one unit is added.
  ASSERT_TRUE(semaphore.Create(1, 2));
  EXPECT_FALSE(semaphore.Release(2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  LONG previous = -1;
  EXPECT_TRUE(semaphore.Release(1, &previous));
  // The previous count is 1, which proves that the failed release changed nothing. The count is
  // now 2: two waits succeed and the third fails.
  EXPECT_EQ(previous, 1);
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Wait(0));
}

// Re-creating a wrapper in place must close the handle it held: the first
// named object then has no holder left and cannot be opened any more.
struct Recreatable {
  // This interface hides the differing Create signatures and Open functions, so that one test body
  // can serve all three wrappers.
  virtual ~Recreatable() = default;
  virtual bool Create(const WCHAR* name) = 0;
  virtual HANDLE Open(const WCHAR* name) = 0;
};

template <typename Wrapper>
struct RecreatableWrapper : Recreatable {
  Wrapper wrapper;
};

struct EventCase : RecreatableWrapper<zyl::CEvent> {
  bool Create(const WCHAR* name) override { return wrapper.Create(true, false, name); }
  HANDLE Open(const WCHAR* name) override { return OpenEventW(EVENT_ALL_ACCESS, FALSE, name); }
};
struct MutexCase : RecreatableWrapper<zyl::CMutex> {
  bool Create(const WCHAR* name) override { return wrapper.Create(false, name); }
  HANDLE Open(const WCHAR* name) override { return OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name); }
};
struct SemaphoreCase : RecreatableWrapper<zyl::CSemaphore> {
  bool Create(const WCHAR* name) override { return wrapper.Create(0, 1, name); }
  HANDLE Open(const WCHAR* name) override {
    return OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name);
  }
};

struct RecreateCase {
  const char* label;
  // A factory, not a finished object, so that the test gets a fresh wrapper and frees it at its
  // end.
  std::function<std::unique_ptr<Recreatable>()> make;
  friend void PrintTo(const RecreateCase& c, std::ostream* os) { *os << c.label; }
};

class RecreateTest : public InstanceTest, public ::testing::WithParamInterface<RecreateCase> {};

TEST_P(RecreateTest, SecondCreateClosesTheFirstHandle) {
  std::unique_ptr<Recreatable> wrapper = GetParam().make();
  ASSERT_TRUE(wrapper->Create(u"Global\\HollinFirst"));
  HANDLE probe = wrapper->Open(u"Global\\HollinFirst");
  ASSERT_NE(probe, nullptr);
  // The probe must be closed before the second Create. An open probe would keep the first object
  // alive, and opening it by name would still succeed.
  CloseHandle(probe);
  ASSERT_TRUE(wrapper->Create(u"Global\\HollinSecond"));
  EXPECT_EQ(wrapper->Open(u"Global\\HollinFirst"), nullptr);
  // The last error is read directly after the failed open, before another call can replace it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE second = wrapper->Open(u"Global\\HollinSecond");
  EXPECT_NE(second, nullptr);
  if (second != nullptr) CloseHandle(second);
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, RecreateTest,
    ::testing::Values(
        RecreateCase{"event", [] { return std::unique_ptr<Recreatable>(new EventCase); }},
        RecreateCase{"mutex", [] { return std::unique_ptr<Recreatable>(new MutexCase); }},
        RecreateCase{"semaphore", [] { return std::unique_ptr<Recreatable>(new SemaphoreCase); }}),
    [](const ::testing::TestParamInfo<RecreateCase>& info) {
      return std::string(info.param.label);
    });

}  // namespace
