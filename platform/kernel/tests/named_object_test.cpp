// Named events, mutexes and semaphores shared between real processes, their
// lifetime, their namespace and the security of their backing files.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/tests/kernel_test_bounds.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/kernel/semaphore.h"
#include "platform/kernel/wait.h"
#include "platform/kernel/waitable_timer.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::kernel::kLong;
using zyl::test::kernel::kLine;

// Creates, opens and closes the events "Churn0".."Churn7" from `threads`
// threads, `rounds` times each; how often an object that the thread held was
// not found by its name (a closer elsewhere removed the file under it).
int ChurnSharedNames(int threads, int rounds) {
  std::atomic<int> lost{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&lost, t, rounds] {
      for (int r = 0; r < rounds; ++r) {
        const std::u16string name = u"Churn" + std::u16string(1, static_cast<char16_t>(u'0' + (r + t) % 8));
        HANDLE made = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (!made) {
          ++lost;
          continue;
        }
        HANDLE found = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (found) {
          CloseHandle(found);
        } else {
          ++lost;
        }
        CloseHandle(made);
      }
    });
  }
  for (auto& w : workers) w.join();
  return lost.load();
}

ZYL_CHILD(churn_shared_names) { return ChurnSharedNames(4, 300) == 0 ? 0 : 2; }

// args: event name. Opens the event, sets it.
ZYL_CHILD(set_named_event) {
  HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, args.at(0).c_str());
  if (!e) return 10 + static_cast<int>(GetLastError());
  return SetEvent(e) ? 0 : 2;
}

// args: event name, stop event name. Waits for the auto-reset event once.
ZYL_CHILD(wait_named_event) {
  HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, args.at(0).c_str());
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, args.at(1).c_str());
  if (!e || !stop) return 3;
  ChildSay("ready");
  HANDLE hs[2] = {stop, e};
  DWORD r = WaitForMultipleObjects(2, hs, FALSE, kLong);
  ChildSay(r == WAIT_OBJECT_0 + 1 ? "woke" : r == WAIT_OBJECT_0 ? "stopped" : "timeout");
  return 0;
}

// args: mutex name. Takes the mutex and holds it until killed.
ZYL_CHILD(hold_named_mutex) {
  HANDLE m = CreateMutexA(nullptr, TRUE, args.at(0).c_str());
  if (!m) return 3;
  ChildSay("owned");
  ChildHear(60s);
  return 0;
}

// args: mutex name. A thread of this process takes the mutex and ends.
ZYL_CHILD(thread_abandons_mutex) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, args.at(0).c_str());
  if (!m) return 3;
  std::thread t([m] { WaitForSingleObject(m, kLong); });
  t.join();
  ChildSay("thread ended");
  ChildHear(60s);
  return 0;
}

// args: names. Creates a signalled manual event and a semaphore, then waits
// to be killed.
ZYL_CHILD(create_and_hold) {
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, args.at(0).c_str());
  HANDLE s = CreateSemaphoreA(nullptr, 3, 3, args.at(1).c_str());
  if (!e || !s) return 3;
  ChildSay("created");
  ChildHear(60s);
  return 0;
}

// args: timer name. Waits for the named timer.
ZYL_CHILD(wait_named_timer) {
  HANDLE t = OpenWaitableTimerA(SYNCHRONIZE, FALSE, args.at(0).c_str());
  if (!t) return 3;
  ChildSay("opened");
  return WaitForSingleObject(t, kLong) == WAIT_OBJECT_0 ? 0 : 4;
}

class NamedObjectTest : public zyl::test::InstanceTest {};

// The first named object of a fresh instance makes the runtime directory
// with the instance layout's mode, whichever part of the system comes first.
TEST_F(NamedObjectTest, FirstObjectMakesTheRuntimeDirectoryOfTheLayout) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\LayoutProbe");
  ASSERT_NE(event, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(instance_->Path("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  CloseHandle(event);
}

TEST_F(NamedObjectTest, EventSetInChildWakesParent) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"Global\\KernelTestWake");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  auto child = ChildProcess::Start("set_named_event", {"Global\\KernelTestWake"});
  EXPECT_EQ(WaitForSingleObject(e, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(child.Wait(kLine), 0);
  CloseHandle(e);
}

TEST_F(NamedObjectTest, AutoResetEventWakesExactlyOneOfSeveralProcesses) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"AutoOne");
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, u"AutoOneStop");
  std::vector<ChildProcess> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(ChildProcess::Start("wait_named_event", {"AutoOne", "AutoOneStop"}));
  }
  for (auto& c : children) ASSERT_TRUE(c.WaitForLine("ready", kLine));
  ASSERT_TRUE(SetEvent(e));
  // Wait until one child reports; then stop the others.
  int woke = 0, stopped = 0;
  std::vector<bool> reported(children.size(), false);
  auto collect = [&](std::chrono::milliseconds timeout) {
    for (size_t i = 0; i < children.size(); ++i) {
      if (reported[i]) continue;
      auto line = children[i].ReadLine(timeout);
      if (!line) continue;
      reported[i] = true;
      if (*line == "woke") ++woke;
      if (*line == "stopped") ++stopped;
    }
  };
  auto until = std::chrono::steady_clock::now() + kLine;
  while (woke == 0 && std::chrono::steady_clock::now() < until) collect(20ms);
  ASSERT_EQ(woke, 1);
  SetEvent(stop);
  collect(kLine);
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(stopped, 2);
  for (auto& c : children) EXPECT_EQ(c.Wait(kLine), 0);
  CloseHandle(e);
  CloseHandle(stop);
}

TEST_F(NamedObjectTest, MutexOfKilledChildIsAbandonedToTheNextWaiter) {
  auto child = ChildProcess::Start("hold_named_mutex", {"Global\\KilledOwner"});
  ASSERT_TRUE(child.WaitForLine("owned", kLine));
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\KilledOwner");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  // The parent is already waiting when the owner dies (and stays a zombie
  // until reaped).
  std::thread killer([&] { child.Kill(SIGKILL); });
  EXPECT_EQ(WaitForSingleObject(m, kLong), WAIT_ABANDONED);
  killer.join();
  child.Wait(kLine);
  std::thread other([m] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); });
  other.join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(NamedObjectTest, MutexAbandonedByEndedThreadOfLiveProcess) {
  HANDLE m = CreateMutexW(nullptr, FALSE, u"ThreadOwner");
  auto child = ChildProcess::Start("thread_abandons_mutex", {"ThreadOwner"});
  ASSERT_TRUE(child.WaitForLine("thread ended", kLine));
  EXPECT_EQ(WaitForSingleObject(m, kLong), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(NamedObjectTest, ObjectsOfKilledOnlyHolderAreGone) {
  auto child = ChildProcess::Start("create_and_hold", {"Global\\Orphan", "OrphanSem"});
  ASSERT_TRUE(child.WaitForLine("created", kLine));
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Orphan");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
  child.Kill(SIGKILL);
  child.Wait(kLine);

  SetLastError(0);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Orphan"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"OrphanSem"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Create starts from the initial state, not from the dead holder's.
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Orphan");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, u"OrphanSem");
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  CloseHandle(sem);
}

TEST_F(NamedObjectTest, CreateOpensExistingAndLastCloseRemoves) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"Shared");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE b =
      CreateEventW(nullptr, FALSE, TRUE, u"Shared");  // flags of an existing event are ignored
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual reset, as created
  CloseHandle(a);
  HANDLE c = OpenEventW(SYNCHRONIZE, FALSE, u"Shared");
  ASSERT_NE(c, nullptr);
  CloseHandle(b);
  CloseHandle(c);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedObjectTest, KindsShareOneNamespace) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Global\\OneName");
  ASSERT_NE(e, nullptr);
  struct Case {
    const char* what;
    HANDLE handle;
  } cases[] = {
      {"OpenMutexW", OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\OneName")},
      {"CreateMutexW", CreateMutexW(nullptr, FALSE, u"Global\\OneName")},
      {"OpenSemaphoreW", OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\OneName")},
      {"CreateSemaphoreW", CreateSemaphoreW(nullptr, 1, 1, u"Global\\OneName")},
      {"CreateWaitableTimerW", CreateWaitableTimerW(nullptr, FALSE, u"Global\\OneName")},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.handle, nullptr) << c.what;
  }
  SetLastError(0);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\OneName"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The event itself is untouched.
  HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\OneName");
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
  CloseHandle(e);
}

TEST_F(NamedObjectTest, GlobalAndLocalScopes) {
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, u"Local\\Scoped");
  ASSERT_NE(local, nullptr);
  HANDLE plain = CreateEventW(nullptr, TRUE, FALSE, u"Scoped");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);  // a plain name is a local one
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Scoped"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\a\\b"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Names that are not file-name material still work and stay distinct.
  HANDLE odd = CreateEventW(nullptr, TRUE, FALSE, u"../x y%2F\u00e9");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE odd2 = CreateEventW(nullptr, TRUE, FALSE, u"../x y/\u00e9");
  ASSERT_NE(odd2, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  for (HANDLE h : {local, plain, odd, odd2}) CloseHandle(h);
}

TEST_F(NamedObjectTest, TwoInstancesDoNotSeeEachOther) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, u"Global\\PerInstance");
  ASSERT_NE(a, nullptr);
  {
    zyl::test::TempInstance other;  // ZYL_ROOT now names another instance
    SetLastError(0);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\PerInstance"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"Global\\PerInstance");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    CloseHandle(b);
  }
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  CloseHandle(a);
}

TEST_F(NamedObjectTest, SemaphoreMaximumHoldsAcrossHandles) {
  HANDLE a = CreateSemaphoreW(nullptr, 1, 2, u"Sem");
  HANDLE b = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, u"Sem");
  ASSERT_NE(b, nullptr);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(b, 1, &prev));
  EXPECT_EQ(prev, 1);
  EXPECT_FALSE(ReleaseSemaphore(a, 1, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(NamedObjectTest, DefaultSecurityOfBackingFile) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Secured");
  ASSERT_NE(e, nullptr);
  struct stat st;
  ASSERT_EQ(stat((zyl::test::ObjectScopeDir(root(), "global") + "/Secured").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_gid, zyl::platform::ProductGroupId());
  ASSERT_EQ(stat((zyl::test::ObjectScopeDir(root(), "global")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);
  CloseHandle(e);
}

// CreateMutex with an initial owner must own the mutex from the moment the
// name exists: a thread (or process) that opens the new name at once must find
// it owned. Each round uses a fresh name that a second thread keeps trying to
// open and take.
TEST_F(NamedObjectTest, InitialOwnerOwnsTheMutexBeforeAnyoneCanOpenIt) {
  constexpr int kRounds = 200;
  std::atomic<int> round{-1};
  std::atomic<int> stolen{0};
  std::atomic<bool> done{false};
  std::thread opener([&] {
    while (!done.load()) {
      int r = round.load();
      if (r < 0) {
        std::this_thread::yield();
        continue;
      }
      std::u16string name = u"InitialOwner" + zyl::platform::Utf8ToUtf16Lossy(std::to_string(r));
      HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
      if (!m) continue;
      if (WaitForSingleObject(m, 0) == WAIT_OBJECT_0) {
        ++stolen;
        ReleaseMutex(m);
      }
      CloseHandle(m);
      round.compare_exchange_strong(r, -1);  // one try per name
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    std::u16string name = u"InitialOwner" + zyl::platform::Utf8ToUtf16Lossy(std::to_string(r));
    round.store(r);
    HANDLE m = CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(m, nullptr) << "error " << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
    // Bounded: the opener gives up a name after one try.
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return round.load() != r; }, zyl::test::kDefaultWait));
    EXPECT_TRUE(ReleaseMutex(m)) << "round " << r << ": the creator did not own its mutex";
    CloseHandle(m);
  }
  done.store(true);
  opener.join();
  EXPECT_EQ(stolen.load(), 0);
}

// The scope lock file lives in a directory the product group may write: a
// link planted there must not make us create a file where it points.
TEST_F(NamedObjectTest, LinkPlantedAsTheScopeLockIsNotFollowed) {
  // Held, so that the directory stays.
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"MakesTheDirectories");
  ASSERT_NE(first, nullptr);
  std::string lock = zyl::test::ObjectScopeDir(root(), "local") + "/.lock";
  std::string target = root() + "/planted-target";
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"ThroughTheLink");
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "a file was created through the planted link";
  if (e) CloseHandle(e);
  CloseHandle(first);
}

// Creation, opening and closing exclude each other across the threads of a
// process, across processes, and in a child forked from a process that has
// taken the scope lock before (it shares the parent's open files): however
// they interleave, an object held is always found by its name.
TEST_F(NamedObjectTest, ObjectsHeldAreFoundWhileThreadsAndProcessesCreateAndCloseTheSameNames) {
  ASSERT_EQ(ChurnSharedNames(1, 8), 0);  // the scope lock has been taken here
  ChildProcess other = ChildProcess::Start("churn_shared_names");
  const pid_t forked = fork();
  if (forked == 0) _exit(ChurnSharedNames(2, 300) == 0 ? 0 : 2);
  ASSERT_GT(forked, 0);
  EXPECT_EQ(ChurnSharedNames(4, 300), 0);
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, forked, 0));
  pollfd watch{ended, POLLIN, 0};
  if (ended < 0 || poll(&watch, 1, 60000) != 1) {
    kill(forked, SIGKILL);
    ADD_FAILURE() << "the forked child did not end";
  }
  if (ended >= 0) close(ended);
  int status = -1;
  waitpid(forked, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(other.Wait(60s), 0);
}

TEST_F(NamedObjectTest, MutexTakenThroughOneHandleIsReleasedThroughAnother) {
  HANDLE a = CreateMutexW(nullptr, FALSE, u"TwoHandles");
  HANDLE b = OpenMutexW(SYNCHRONIZE, FALSE, u"TwoHandles");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // recursive through the other handle
  EXPECT_TRUE(ReleaseMutex(b));
  EXPECT_TRUE(ReleaseMutex(b));
  EXPECT_FALSE(ReleaseMutex(a));
  CloseHandle(a);
  CloseHandle(b);
  // Nothing keeps the mutex alive once both handles are closed.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"TwoHandles"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedObjectTest, TimerSetInOneProcessFiresInAnother) {
  HANDLE t = CreateWaitableTimerW(nullptr, TRUE, u"Global\\SharedTimer");
  ASSERT_NE(t, nullptr);
  auto child = ChildProcess::Start("wait_named_timer", {"Global\\SharedTimer"});
  ASSERT_TRUE(child.WaitForLine("opened", kLine));
  LARGE_INTEGER due;
  due.QuadPart = -20 * 10000;  // 20 ms from now
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(child.Wait(kLine), 0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // manual: still signalled here
  CloseHandle(t);
}

}  // namespace
