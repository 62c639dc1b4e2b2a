// The cheap paths of the kernel objects: the cached process id in a forked
// child, wakes skipped only when no sleeper announced itself, and typed
// handle lookups by exact type with the dynamic_cast fallback.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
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
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::kDefaultWait;
using zyl::test::kernel::kLong;
constexpr auto kSlowLine = 20s;

// Waits (bounded) for the end of child `pid` and returns its exit code, or -1.
int ReapChild(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(kLong));
    close(fd);
    if (ready != 1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// args: mutex name. Fills the caches of the process and thread ids, then
// forks: the grandchild takes the mutex and ends holding it. It must have
// recorded its own pid, so that this process sees a dead owner.
ZYL_CHILD(fork_child_owns_mutex) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, args.at(0).c_str());
  if (!m) return 3;
  if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0 || !ReleaseMutex(m)) return 4;
  pid_t pid = fork();
  if (pid < 0) return 5;
  if (pid == 0) {
    bool ids = zyl::platform::CurrentPid() == getpid() &&
               GetCurrentThreadId() == static_cast<DWORD>(syscall(SYS_gettid)) &&
               GetCurrentProcessId() == static_cast<DWORD>(getpid());
    if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0) _exit(6);
    _exit(ids ? 0 : 7);  // no thread end: the mutex stays owned
  }
  int code = ReapChild(pid);
  DWORD r = WaitForSingleObject(m, kLong);
  ChildSay("grandchild " + std::to_string(code) + ", " +
           (r == WAIT_ABANDONED ? std::string("abandoned") : "wait " + std::to_string(r)));
  if (r == WAIT_ABANDONED) ReleaseMutex(m);
  return 0;
}

class FastPathTest : public zyl::test::InstanceTest {};

TEST_F(FastPathTest, ForkedChildRecordsItsOwnPidAsMutexOwner) {
  HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\ForkOwner");
  ASSERT_NE(m, nullptr);
  // The ids are cached in this process too before the child forks.
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(zyl::platform::CurrentPid(), getpid());
  auto child = ChildProcess::Start("fork_child_owns_mutex", {"Global\\ForkOwner"});
  auto line = child.ReadLine(kSlowLine);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "grandchild 0, abandoned");
  EXPECT_EQ(child.Wait(kSlowLine), 0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(FastPath, ForkedChildOfThisProcessHasFreshIds) {
  // Fill the caches, then fork: the child must report its own ids.
  ASSERT_EQ(zyl::platform::CurrentPid(), getpid());
  GetCurrentThreadId();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = zyl::platform::CurrentPid() == getpid() &&
              zyl::platform::CurrentTid() == static_cast<int>(syscall(SYS_gettid));
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(ReapChild(pid), 0);
  EXPECT_EQ(zyl::platform::CurrentPid(), getpid());
}

// Whether thread `tid` of this process is asleep (state 'S').
bool ThreadSleeps(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  return p && p[1] == ' ' && p[2] == 'S';
}

// Sleeps on `h`'s word as code outside the wait engine does (WaitWord, a
// snapshot, TryAcquire, FUTEX_WAIT) until it acquires; false when a sleep
// ran into its time-out, i.e. a change did not wake it.
bool AcquireOutsideTheEngine(HANDLE h, std::atomic<int>* tid) {
  auto object = zyl::platform::LookupHandleAs<zyl::platform::Waitable>(h);
  if (!object) return false;
  bool shared = false;
  std::atomic<uint32_t>* word = object->WaitWord(&shared);
  tid->store(static_cast<int>(syscall(SYS_gettid)));
  for (;;) {
    uint32_t snapshot = word->load(std::memory_order_acquire);
    if (object->TryAcquire() != WAIT_TIMEOUT) return true;
    timespec limit{kLong / 1000, 0};
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                      shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, snapshot, &limit, nullptr, 0);
    if (rc != 0 && errno == ETIMEDOUT) return false;
  }
}

// `h` is not signalled; `signal` makes it so. A sleeper outside the wait
// engine must be woken by the change.
void ExpectOutsideSleeperWoken(HANDLE h, const std::function<void()>& signal) {
  std::atomic<int> tid{0};
  bool acquired = false;
  std::thread sleeper([&] { acquired = AcquireOutsideTheEngine(h, &tid); });
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return tid.load() != 0 && ThreadSleeps(tid.load()); },
                                   kDefaultWait));
  signal();
  sleeper.join();
  EXPECT_TRUE(acquired);
}

TEST_F(FastPathTest, SleepersOutsideTheWaitEngineAreWoken) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\Outside"}) {
    SCOPED_TRACE(name ? "named" : "unnamed");
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, name);
    ASSERT_NE(e, nullptr);
    ExpectOutsideSleeperWoken(e, [e] { SetEvent(e); });
    CloseHandle(e);

    HANDLE s = CreateSemaphoreW(nullptr, 0, 1, name ? u"Global\\OutsideSem" : nullptr);
    ASSERT_NE(s, nullptr);
    ExpectOutsideSleeperWoken(s, [s] { ReleaseSemaphore(s, 1, nullptr); });
    CloseHandle(s);

    HANDLE m = CreateMutexW(nullptr, TRUE, name ? u"Global\\OutsideMutex" : nullptr);
    ASSERT_NE(m, nullptr);
    ExpectOutsideSleeperWoken(m, [m] { ReleaseMutex(m); });
    CloseHandle(m);
  }
}

// A waiter of the wait engine that sleeps is counted in the record while it
// sleeps, on every kind of object, and a release wakes it.
TEST_F(FastPathTest, EngineSleepersAnnounceThemselves) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\Announce"}) {
    SCOPED_TRACE(name ? "named" : "unnamed");
    HANDLE m = CreateMutexW(nullptr, TRUE, name);
    HANDLE s = CreateSemaphoreW(nullptr, 0, 1, name ? u"Global\\AnnounceSem" : nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(m && s && done);
    auto mutex = zyl::platform::LookupSync(m, zyl::platform::SyncKind::kMutex);
    auto sem = zyl::platform::LookupSync(s, zyl::platform::SyncKind::kSemaphore);
    DWORD mutex_result = WAIT_FAILED;
    DWORD sem_result = WAIT_FAILED;
    std::thread waiter([&] {
      // Bounded well beyond the test's own bound: only a wake ends it in time.
      mutex_result = WaitForSingleObject(m, 6 * kLong);
      if (mutex_result == WAIT_OBJECT_0) ReleaseMutex(m);
      sem_result = WaitForSingleObject(s, 6 * kLong);
      SetEvent(done);
    });
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return mutex->state()->waiters.load() == 1; },
                                      kDefaultWait));
    EXPECT_TRUE(ReleaseMutex(m));
    ASSERT_TRUE(
        zyl::test::WaitUntil([&] { return sem->state()->waiters.load() == 1; }, kDefaultWait));
    EXPECT_EQ(mutex->state()->waiters.load(), 0u);
    EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
    waiter.join();
    EXPECT_EQ(mutex_result, WAIT_OBJECT_0);
    EXPECT_EQ(sem_result, WAIT_OBJECT_0);
    EXPECT_EQ(sem->state()->waiters.load(), 0u);
    for (HANDLE h : {m, s, done}) CloseHandle(h);
  }
}

struct PlainObject : zyl::platform::KernelObject {
  zyl::platform::ObjectType type() const override { return zyl::platform::ObjectType::kOther; }
};
struct BaseObject : zyl::platform::KernelObject {
  zyl::platform::ObjectType type() const override { return zyl::platform::ObjectType::kOther; }
};
struct DerivedObject : BaseObject {};

// A waitable that is not one of the kernel's synchronisation objects: the
// wait engine takes the general path for it.
class FlagObject : public zyl::platform::Waitable {
 public:
  zyl::platform::ObjectType type() const override { return zyl::platform::ObjectType::kOther; }
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    if (shared) *shared = false;
    return &word_;
  }
  DWORD TryAcquire() override { return set_.exchange(false) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  bool IsSignalled() override { return set_.load(); }
  void Set() {
    set_.store(true);
    zyl::platform::BumpAndWake(&word_, false);
  }

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> set_{false};
};

TEST(FastPath, TypedLookupsByExactTypeAndThroughBaseClasses) {
  using zyl::platform::LookupHandleAs;
  HANDLE derived = zyl::platform::InsertHandle(std::make_shared<DerivedObject>());
  HANDLE base = zyl::platform::InsertHandle(std::make_shared<BaseObject>());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(derived && base && event);
  EXPECT_NE(LookupHandleAs<DerivedObject>(derived), nullptr);
  EXPECT_NE(LookupHandleAs<BaseObject>(derived), nullptr);
  EXPECT_NE(LookupHandleAs<zyl::platform::KernelObject>(derived), nullptr);
  EXPECT_NE(LookupHandleAs<BaseObject>(base), nullptr);
  SetLastError(0);
  EXPECT_EQ(LookupHandleAs<DerivedObject>(base), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(LookupHandleAs<PlainObject>(base), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  auto sync = LookupHandleAs<zyl::platform::SyncObject>(event);
  ASSERT_NE(sync, nullptr);
  auto waitable = LookupHandleAs<zyl::platform::Waitable>(event);
  EXPECT_EQ(waitable.get(), static_cast<zyl::platform::Waitable*>(sync.get()));
  SetLastError(0);
  EXPECT_EQ(LookupHandleAs<zyl::platform::SyncObject>(derived), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The wait functions refuse what is not waitable.
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(base, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {derived, base, event}) CloseHandle(h);
}

TEST(FastPath, WaitsMixOwnObjectsWithOtherWaitables) {
  auto flag = std::make_shared<FlagObject>();
  HANDLE f = zyl::platform::InsertHandle(flag);
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(f && e);
  HANDLE both[2] = {e, f};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  std::thread setter([&] { flag->Set(); });
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kLong), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(f, 0), WAIT_TIMEOUT);
  CloseHandle(f);
  CloseHandle(e);
}

// A poll of one handle (taken inside the handle table's guard for the
// kernel's own objects) gives what any wait that finds the object at once
// gives: it takes an auto-reset event, a semaphore's unit, a free mutex;
// it leaves a manual-reset event set; it fails for a closed handle.
TEST(FastPath, APollOfOneHandleTakesWhatAWaitWould) {
  struct Case {
    const char* name;
    std::function<HANDLE()> make;
    DWORD first, second;  // two polls in a row
    int mutex_levels = 0;  // the levels of a mutex the polls took
  };
  const Case cases[] = {
      {"manual-reset event, set", [] { return CreateEventW(nullptr, TRUE, TRUE, nullptr); },
       WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"manual-reset event, not set", [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); },
       WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"auto-reset event, set", [] { return CreateEventW(nullptr, FALSE, TRUE, nullptr); },
       WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"semaphore with one unit", [] { return CreateSemaphoreW(nullptr, 1, 2, nullptr); },
       WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"free mutex (owned again by the same thread)",
       [] { return CreateMutexW(nullptr, FALSE, nullptr); }, WAIT_OBJECT_0, WAIT_OBJECT_0, 2},
      {"a waitable that is not a kernel object",
       [] {
         auto flag = std::make_shared<FlagObject>();
         flag->Set();
         return zyl::platform::InsertHandle(flag);
       },
       WAIT_OBJECT_0, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    HANDLE h = c.make();
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(WaitForSingleObject(h, 0), c.first) << c.name;
    EXPECT_EQ(WaitForSingleObject(h, 0), c.second) << c.name;
    for (int level = 0; level < c.mutex_levels; ++level) EXPECT_TRUE(ReleaseMutex(h)) << c.name;
    EXPECT_TRUE(CloseHandle(h)) << c.name;
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << c.name << ", closed";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name << ", closed";
  }
  // A mutex that another thread owns is not taken by the poll.
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    if (WaitForSingleObject(m, kLong) != WAIT_OBJECT_0) return;
    SetEvent(owned);
    WaitForSingleObject(release, kLong);
    ReleaseMutex(m);
  });
  EXPECT_EQ(WaitForSingleObject(owned, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  SetEvent(release);
  owner.join();
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "free again after the owner let go";
  ReleaseMutex(m);
  for (HANDLE h : {m, owned, release}) CloseHandle(h);
}

// A wait that sleeps waits on the word of every handle and on the caller's
// word, whatever their number (the words of a few are kept on the stack,
// more on the heap): the last handle and the word each end the sleep.
TEST_F(FastPathTest, ASleepingWaitIsEndedByItsLastHandleAndByItsWord) {
  struct Case {
    DWORD handles;
    bool by_word;  // else the last handle is signalled
  };
  const Case cases[] = {{1, false},  {1, true},   {15, false}, {15, true},  {16, false},
                        {16, true},  {17, false}, {17, true},  {130, false}, {130, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.handles) + (c.by_word ? " handles, the word" : " handles, the last"));
    std::vector<HANDLE> hs(c.handles);
    for (auto& h : hs) {
      h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      ASSERT_NE(h, nullptr);
    }
    std::atomic<uint32_t> word{3};
    std::atomic<int> tid{0};
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
      tid.store(static_cast<int>(syscall(SYS_gettid)));
      result = zyl::platform::WaitForObjectsOrWord(c.handles, hs.data(), &word, 3, false, kLong);
    });
    const bool asleep =
        zyl::test::WaitUntil([&] { return tid.load() != 0 && ThreadSleeps(tid.load()); },
                             kDefaultWait);
    const auto woken_at = std::chrono::steady_clock::now();
    if (c.by_word)
      zyl::platform::BumpAndWake(&word, false);
    else
      SetEvent(hs.back());
    waiter.join();
    EXPECT_TRUE(asleep);
    EXPECT_EQ(result, WAIT_OBJECT_0 + (c.by_word ? c.handles : c.handles - 1));
    // Woken by the change, not found at the end of the wait's own bound.
    EXPECT_LT(std::chrono::steady_clock::now() - woken_at, std::chrono::milliseconds(kLong / 2));
    for (HANDLE h : hs) CloseHandle(h);
  }
}

}  // namespace
