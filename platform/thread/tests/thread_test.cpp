// Threads: suspended start, exit codes, waits on thread handles, stack
// sizes, priorities, OpenThread and thread-local slots.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/thread/debugger.h"
#include "platform/thread/thread.h"
#include "platform/thread/tls.h"
#include "platform/thread/tests/thread_test_bounds.h"
#include "tests/support/child_process.h"

namespace {

using zyl::test::thread::kWaitMs;

// Shared between a test and the thread it starts. It lives on the test's stack, so the test has to
// wait for the thread before it returns.
struct Flag {
  std::atomic<bool> ran{false};
  HANDLE release = nullptr;  // event the thread waits for before it returns
};

// Returns 3 so that a delivered exit code differs from both the callers' initial 0 and
// STILL_ACTIVE. With a null `release` it ends at once; otherwise the wait is bounded, so a test
// that fails early cannot leave the thread blocked for good.
DWORD RunAndWait(LPVOID p) {
  auto* flag = static_cast<Flag*>(p);
  flag->ran = true;
  if (flag->release) WaitForSingleObject(flag->release, kWaitMs);
  return 3;
}

TEST(Thread, SuspendedThreadRunsOnlyAfterLastResume) {
  Flag flag;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, RunAndWait, &flag, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, nullptr);
  // The id is known although the thread is suspended: the trampoline publishes it before it stops
  // at the start gate, and CreateThread waits for that.
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(h), id);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // The 50 ms give a thread that wrongly passed the gate time to show itself in `ran`.
  EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(flag.ran.load());
  // Both calls return the count from before the call. CREATE_SUSPENDED starts it at 1; this call
  // returns 1 and leaves 2, the first resume returns 2 and leaves 1, and the second returns 1,
  // reaches 0 and opens the gate.
  EXPECT_EQ(SuspendThread(h), 1u);  // still before its start: counts up
  EXPECT_EQ(ResumeThread(h), 2u);
  EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(flag.ran.load());
  EXPECT_EQ(ResumeThread(h), 1u);
  ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
  EXPECT_TRUE(flag.ran.load());
  // The open handle still resolves after the thread's end. The count is already 0, so it is
  // returned and not lowered further.
  EXPECT_EQ(ResumeThread(h), 0u);
  // Suspension works only before the start: `running_` is set when the gate opens and stays set,
  // even after the end.
  EXPECT_EQ(SuspendThread(h), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Thread, ExitCodeIsStillActiveWhileRunningThenTheResult) {
  Flag flag;
  // The unset manual-reset event holds the thread inside RunAndWait, so the checks for
  // STILL_ACTIVE and WAIT_TIMEOUT do not depend on timing.
  flag.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(flag.release, nullptr);
  HANDLE h = CreateThread(nullptr, 0, RunAndWait, &flag, 0, nullptr);
  ASSERT_NE(h, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  SetEvent(flag.release);
  ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
  // Signalled for good: a second wait returns at once.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(h);
  CloseHandle(flag.release);
}

// Counts the frames that are really unwound: one step for each instance whose destructor runs.
struct Unwound {
  std::atomic<int>* count;
  ~Unwound() { ++*count; }
};
std::atomic<int> g_unwound{0};

// ExitThread ends in pthread_exit, which unwinds the stack, so `u` is destroyed here and then the
// one in the calling frame.
void DeepExit(DWORD code) {
  Unwound u{&g_unwound};
  ExitThread(code);
}
DWORD ReturnSeven(LPVOID) { return 7; }
DWORD CallsExitThread(LPVOID) {
  Unwound u{&g_unwound};
  DeepExit(42);
  // Not reached; if ExitThread came back, the exit code would be 1 instead of 42.
  return 1;
}
unsigned CallsEndThreadEx(void*) {
  _endthreadex(9);
}

TEST(Thread, ExitCodesOfTheWaysAThreadEnds) {
  // The counter is global, so it is reset for repeated runs in one process.
  g_unwound = 0;
  // All three threads are started while the array is initialised and may run side by side; the
  // loop then collects them one by one.
  struct Case {
    const char* name;
    HANDLE handle;
    DWORD expected;
  } cases[] = {
      {"return", CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr), 7},
      {"ExitThread", CreateThread(nullptr, 0, CallsExitThread, nullptr, 0, nullptr), 42},
      {"_endthreadex",
       reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CallsEndThreadEx, nullptr, 0, nullptr)), 9},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.handle, nullptr);
    ASSERT_EQ(WaitForSingleObject(c.handle, kWaitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(c.handle, &code));
    EXPECT_EQ(code, c.expected);
    CloseHandle(c.handle);
  }
  // Safe to read without a further wait: the handle is signalled from the trampoline's frame or
  // later, which lies outside both counted frames.
  EXPECT_EQ(g_unwound.load(), 2);  // ExitThread ran the destructors of both frames
}

// A library's per-thread state, released by its thread-specific data
// destructor; the release takes a while, as a crypto library's does.
std::atomic<int> g_released{0};
// The key is created once, on first use, and kept for the life of the process. Its destructor runs
// on each ending thread that holds a non-null value.
pthread_key_t ReleasingKey() {
  static const pthread_key_t key = [] {
    pthread_key_t created;
    pthread_key_create(&created, [](void*) {
      // Without this delay a handle signalled too early could go unnoticed, because the count
      // might rise before the waiter reads it.
      usleep(200 * 1000);
      ++g_released;
    });
    return created;
  }();
  return key;
}
DWORD HoldsStateAndReturns(LPVOID) {
  // The address serves only as a non-null value, without which the destructor would not be called;
  // the destructor ignores it.
  pthread_setspecific(ReleasingKey(), &g_released);
  return 0;
}
DWORD HoldsStateAndExits(LPVOID) {
  pthread_setspecific(ReleasingKey(), &g_released);
  ExitThread(0);
}

// A waiter woken by a thread's end may exit the process at once: the
// thread's per-thread state must be released by then.
TEST(Thread, HandleSignalsOnlyAfterThePerThreadStateIsReleased) {
  g_released = 0;
  const LPTHREAD_START_ROUTINE ways[] = {HoldsStateAndReturns, HoldsStateAndExits};
  // Counts up with the loop: 1 after the thread that returns, 2 after the one that calls
  // ExitThread.
  int expected = 0;
  for (auto way : ways) {
    HANDLE h = CreateThread(nullptr, 0, way, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
    // Read straight after the wait. The count is already there because FinishEnd sets its key
    // again in the first round of destructors and marks the thread ended only in the next.
    EXPECT_EQ(g_released.load(), ++expected);
    CloseHandle(h);
  }
}

// Measures the stack the running thread really has, not the size in the creation attributes. If
// the query fails, 0 is reported, which falls short of every `at_least`.
DWORD ReportStackSize(LPVOID p) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  *static_cast<size_t*>(p) = size;
  return 0;
}

TEST(Thread, StackSizeIsHonoured) {
  // StartThread rounds the size up to whole pages: with 4096-byte pages, 3145729 bytes become
  // 3149824. The odd size thus shows that rounding does not go down. The 1 MiB limit on the first
  // case shows that a small request is not replaced by a much larger default, and SIZE_MAX means
  // no upper limit.
  struct Case {
    SIZE_T asked;
    size_t at_least;
    size_t below;
  } cases[] = {
      {64 * 1024, 64 * 1024, 1024 * 1024},
      // Larger stacks may come from the run-time's cache of freed stacks and
      // be somewhat bigger than asked for; never smaller.
      {3 * 1024 * 1024 + 1, 3 * 1024 * 1024 + 1, SIZE_MAX},
      {32 * 1024 * 1024, 32 * 1024 * 1024, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    size_t size = 0;
    unsigned id = 0;
    auto h = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, static_cast<unsigned>(c.asked),
                       [](void* p) -> unsigned { return ReportStackSize(p); }, &size, 0, &id));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    // The thread writes into `size` on this stack, so it must have ended before the value is read
    // or the iteration is left.
    ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
    EXPECT_GE(size, c.at_least);
    EXPECT_LE(size, c.below);
    CloseHandle(h);
  }
}

TEST(Thread, ClosedHandleDetachesARunningThreadWhichRunsToItsEnd) {
  Flag flag;
  flag.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, RunAndWait, &flag, 0, &id);
  ASSERT_NE(h, nullptr);
  // The object outlives its last handle because the trampoline holds its own reference. The
  // registry keeps only a weak one, enough for OpenThread while the thread runs.
  ASSERT_TRUE(CloseHandle(h));
  // The thread lives on and can be found by its id.
  HANDLE again = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
  SetEvent(flag.release);
  ASSERT_EQ(WaitForSingleObject(again, kWaitMs), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(again, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(again);
  // An ended thread whose handles are gone cannot be opened.
  EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, id), nullptr);
  // The ending thread removes its registry entry before its handle is signalled, so after the wait
  // above the id is no longer found.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(flag.release);
}

TEST(Thread, CurrentThreadPseudoHandleAndOpenThreadOfSelf) {
  DWORD code = 0;
  // The test's own thread was not started by CreateThread. Its object is made on this first use
  // and entered in the registry, which is also how OpenThread finds it below.
  ASSERT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
  HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  CloseHandle(self);
  EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The scheduling class of a thread, without the reset-on-fork flag.
int PolicyOf(DWORD id) { return sched_getscheduler(static_cast<pid_t>(id)) & ~SCHED_RESET_ON_FORK; }

// Whether this process may run threads first-in first-out: asked of a
// throw-away thread, so that the test below knows which behaviour is due.
bool MayUseFifo() {
  bool allowed = false;
  // The policy change ends with the probe thread, so the caller's own scheduling stays as it was.
  // The join makes `allowed` ready to read.
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

TEST(Thread, TimeCriticalRunsFirstInFirstOutWhereAllowedAndLeavesItAgain) {
  Flag flag;
  flag.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  // A suspended thread already has its id, so its scheduling can be changed and inspected while it
  // cannot end.
  HANDLE h = CreateThread(nullptr, 0, RunAndWait, &flag, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, nullptr);
  const bool fifo = MayUseFifo();
  ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_TIME_CRITICAL);
  // Where real-time scheduling is refused, the call above still succeeds and the thread stays in
  // the ordinary class.
  EXPECT_EQ(PolicyOf(id), fifo ? SCHED_FIFO : SCHED_OTHER);
  if (fifo) {
    EXPECT_NE(sched_getscheduler(static_cast<pid_t>(id)) & SCHED_RESET_ON_FORK, 0);
  }
  ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_BELOW_NORMAL));
  // The class has to be left explicitly, since a nice value has no effect on a first-in first-out
  // thread.
  EXPECT_EQ(PolicyOf(id), SCHED_OTHER);
  errno = 0;
  // On Linux a thread id given to PRIO_PROCESS selects that one thread; 5 is the nice value for
  // below-normal.
  EXPECT_EQ(getpriority(PRIO_PROCESS, id), 5);
  ResumeThread(h);
  SetEvent(flag.release);
  ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(flag.release);
}

// Gives every privilege up (a root test runs it as "nobody"), then asks for
// time-critical priority.
ZYL_CHILD(time_critical_unprivileged) {
  // Real, effective and saved ids all change, so root cannot be regained. Each failing step has
  // its own exit code: 3 for this one, 1 if the priority is refused, 2 if it is not remembered, 4
  // if the scheduling changed.
  if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 3;
  HANDLE self = GetCurrentThread();
  if (!SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL)) return 1;
  if (GetThreadPriority(self) != THREAD_PRIORITY_TIME_CRITICAL) return 2;
  errno = 0;
  // The nice value is compared with >= 0 because the process may have inherited a positive one; a
  // priority that was applied would show -20.
  const bool untouched =
      PolicyOf(GetCurrentThreadId()) == SCHED_OTHER && getpriority(PRIO_PROCESS, GetCurrentThreadId()) >= 0;
  return untouched ? 0 : 4;
}

TEST(Thread, TimeCriticalWithoutThePrivilegeIsOnlyRemembered) {
  // Runs in a process of its own, as the privileges given up there could not be restored for the
  // remaining tests.
  auto child = zyl::test::ChildProcess::Start("time_critical_unprivileged");
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(kWaitMs)), 0);
}

TEST(Thread, DebuggerPresentWhileTraced) {
  // Holds only if the test program itself is not run under a debugger.
  EXPECT_FALSE(IsDebuggerPresent());
  // The child reports before and after its parent attached as tracer.
  int to_parent[2], to_child[2];
  // One pipe carries the child's two reports, the other the single byte that lets it go on.
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go = 0;
    char before = IsDebuggerPresent() ? 'y' : 'n';
    // The child leaves by _exit, so it does not run the exit handlers or flush the buffers it
    // inherited from the test program.
    if (write(to_parent[1], &before, 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(2);
    char after = IsDebuggerPresent() ? 'y' : 'n';
    _exit(write(to_parent[1], &after, 1) == 1 ? 0 : 2);
  }
  char before = 0, after = 0;
  // Blocks until the first report is in, so that check is certain to precede the attach.
  ASSERT_EQ(read(to_parent[0], &before, 1), 1);
  EXPECT_EQ(before, 'n');
  // PTRACE_SEIZE attaches without stopping the child, so nothing has to resume it; it is waiting
  // for the go byte meanwhile.
  ASSERT_EQ(ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0) << errno;
  char go = 'g';
  ASSERT_EQ(write(to_child[1], &go, 1), 1);
  EXPECT_EQ(read(to_parent[0], &after, 1), 1);
  EXPECT_EQ(after, 'y');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

TEST(Thread, PrioritiesAreRememberedAndAppliedAsNice) {
  Flag flag;
  flag.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, RunAndWait, &flag, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
  struct Case {
    int priority;
    int nice_value;
    } cases[] = {  // ever lower: needs no privilege
      {THREAD_PRIORITY_BELOW_NORMAL, 5}, {THREAD_PRIORITY_LOWEST, 10}, {THREAD_PRIORITY_IDLE, 19}};
  for (const auto& c : cases) {
    ASSERT_TRUE(SetThreadPriority(h, c.priority));
    EXPECT_EQ(GetThreadPriority(h), c.priority);
    errno = 0;
    // Each nice value is set outright, not added to the one before: 5, then 10, then 19.
    EXPECT_EQ(getpriority(PRIO_PROCESS, id), c.nice_value);
  }
  // 5 matches no case in NiceFor and is refused before anything is stored, so the idle priority of
  // the last case remains.
  EXPECT_FALSE(SetThreadPriority(h, 5));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_IDLE);
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
  ResumeThread(h);
  SetEvent(flag.release);
  ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(flag.release);
}

// A thread that ends owning mutexes abandons them before its handle is
// signalled: whoever waited for the thread finds them abandoned at once, by
// return and by ExitThread, with one mutex or several.
TEST(Thread, MutexesOfAnEndedThreadAreAbandonedWhenItsHandleSignals) {
  struct Owner {
    HANDLE mutexes[2];
    bool exit_thread;
  };
  // Ends while still owning both mutexes. They are new and unowned, so a zero timeout is enough,
  // and code 1 reports that one could not be taken.
  auto take_and_end = [](LPVOID p) -> DWORD {
    auto* o = static_cast<Owner*>(p);
    for (HANDLE m : o->mutexes)
      if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0) return 1;
    if (o->exit_thread) ExitThread(0);
    return 0;
  };
  // Many rounds give a wrong order of abandoning and signalling the chance to show. Even rounds
  // end by return, odd ones by ExitThread.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Owner owner{{CreateMutexW(nullptr, FALSE, nullptr), CreateMutexW(nullptr, FALSE, nullptr)},
                round % 2 == 1};
    HANDLE t = CreateThread(nullptr, 0, take_and_end, &owner, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kWaitMs), WAIT_OBJECT_0);
    // Starts at 1 so that a call that leaves it unwritten does not pass for exit code 0.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0u);
    for (HANDLE m : owner.mutexes) {
      // The zero timeout demands that the mutex is abandoned already, not soon after.
      EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
      // WAIT_ABANDONED also grants ownership, so the mutex is released before its handle is
      // closed.
      ReleaseMutex(m);
      CloseHandle(m);
    }
    CloseHandle(t);
    // A failed EXPECT does not leave the loop; this stops the same failure from being reported in
    // every later round.
    if (HasFailure()) break;
  }
}

TEST(Thread, InvalidHandlesAndArguments) {
  DWORD code;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ResumeThread(reinterpret_cast<HANDLE>(0x4444)), static_cast<DWORD>(-1));
  // A null start routine is refused before a handle or a thread is made.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(GetExitCodeThread(event, &code));  // not a thread
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

TEST(Tls, SlotsArePerThreadAndFreshWhenReused) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  // Null is also a legal slot value, so the last error is what tells an empty slot from a failed
  // call.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  int mine = 1;
  ASSERT_TRUE(TlsSetValue(slot, &mine));

  // `before` starts as a non-null pointer, so finding null there proves that the new thread read
  // its own empty slot. `after` starts null for the opposite reason.
  struct Seen {
    DWORD slot;
    void* before = reinterpret_cast<void*>(1);
    void* after = nullptr;
    int theirs = 2;
  } seen{slot};
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Seen*>(p);
        s->before = TlsGetValue(s->slot);
        TlsSetValue(s->slot, &s->theirs);
        s->after = TlsGetValue(s->slot);
        return 0;
      },
      &seen, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_EQ(seen.before, nullptr);
  EXPECT_EQ(seen.after, &seen.theirs);
  // The other thread's store to the same index has not touched this thread's value.
  EXPECT_EQ(TlsGetValue(slot), &mine);

  ASSERT_TRUE(TlsFree(slot));
  // Null again, but this time with an error, since the index is no longer allocated.
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TlsSetValue(slot, &mine));
  EXPECT_FALSE(TlsFree(slot));
  DWORD again = TlsAlloc();
  ASSERT_EQ(again, slot);  // lowest free index is reused...
  // This thread's slot held &mine until the free, so null shows that the old value does not carry
  // over.
  EXPECT_EQ(TlsGetValue(again), nullptr);  // ...and reads as null
  TlsFree(again);
  EXPECT_FALSE(TlsSetValue(5000, &mine));
}

}  // namespace
