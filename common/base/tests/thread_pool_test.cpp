/*
 * Runs a thread pool with chosen sizes and idle limit against jobs that report their start and
 * then block until released, so each test decides when a thread is busy. A job is usually started,
 * its handle closed while it still runs, and its release event set later. The ready and busy
 * counts, or the thread ids, then show growth, reuse and trimming. Where pool and job are both
 * locals, the job is declared after the pool, so it is destroyed first and releases its thread
 * before the pool's destructor waits for it.
 */
#include "common/base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::CThreadPool;
using zyl::ThreadJobHandle;

constexpr DWORD kWaitMs = 10000;

// Waits until the tick count has moved on by more than 1 ms, so that the
// ready threads have been idle longer than an idle threshold of 0.
bool TickCountMovedOn() {
  const DWORD start = GetTickCount();
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFFF to 1 it gives
  // 2, which ends the wait.
  return zyl::test::WaitUntil([&] { return GetTickCount() - start > 1; },
                              std::chrono::milliseconds(kWaitMs));
}

class TestPool : public CThreadPool {
 public:
  TestPool(DWORD initial, DWORD growth, DWORD idle_ms)
      : CThreadPool("TestPool", 0), m_initial(initial), m_growth(growth), m_idle(idle_ms) {
    // The threads are created here and not in the base constructor, because only now are the three
    // members set and the overrides below in force.
    EXPECT_EQ(CreateThreads(), S_OK);
  }
  DWORD GetInitialThreadCount() override { return m_initial; }
  DWORD GetThreadsPerGrowth() override { return m_growth; }
  DWORD GetIdleThreshold() override { return m_idle; }

 private:
  DWORD m_initial, m_growth, m_idle;
};

// A job that reports its start and then waits until the test lets it go.
// A job that started is waited for before it goes: its thread still reads
// the job after it has reported its start.
struct BlockingJob {
  // All three events are manual-reset: once set they stay set. A test can therefore set release
  // before the job starts, and check started again after Start has already waited on it.
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> thread{0};
  ~BlockingJob() {
    SetEvent(release);
    // A zero id means the job never ran, so ended would never be set and waiting for it would only
    // use up the ten seconds.
    if (thread.load() != 0) {
      EXPECT_EQ(WaitForSingleObject(ended, kWaitMs), WAIT_OBJECT_0);
    }
    CloseHandle(started);
    CloseHandle(release);
    CloseHandle(ended);
  }
  static void Run(void* user) {
    auto* job = static_cast<BlockingJob*>(user);
    // The id is stored before started is signalled, so whoever wakes on started reads the final
    // value.
    job->thread = GetCurrentThreadId();
    SetEvent(job->started);
    WaitForSingleObject(job->release, kWaitMs);
    SetEvent(job->ended);  // the job's last use
  }
};

// Returns only once the job is running, so the caller can rely on one thread being busy unless
// release was already set. The handle comes back open and the caller has to close it.
ThreadJobHandle Start(CThreadPool& pool, BlockingJob& job) {
  HRESULT hr = E_FAIL;
  DWORD id = 0;
  ThreadJobHandle handle =
      pool.CreateThreadJob(&BlockingJob::Run, &job, zyl::kThreadJobRunNow, &id, &hr);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(WaitForSingleObject(job.started, kWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(job.thread.load(), id);
  return handle;
}

class ThreadPoolTest : public zyl::test::InstanceTest {};

TEST_F(ThreadPoolTest, JobRunsOnAPooledThreadAndTheThreadIsReusedAfterItsHandleIsClosed) {
  TestPool pool(1, 1, 300000);
  EXPECT_EQ(pool.GetReadyCount(), 1u);
  BlockingJob first;
  ThreadJobHandle handle = Start(pool, first);
  EXPECT_NE(first.thread.load(), GetCurrentThreadId());
  HRESULT hr;
  // Closing the handle of a running job succeeds and does not stop the job; it still waits for
  // release.
  EXPECT_EQ(pool.CloseJobHandle(handle, &hr), 1);
  SetEvent(first.release);
  // Without this wait the only thread could still be busy when the second job arrives. The pool
  // would then grow by one and the ids below would differ.
  ASSERT_TRUE(pool.WaitForThreadListEmpty(kWaitMs));

  BlockingJob second;
  SetEvent(second.release);
  ThreadJobHandle again = Start(pool, second);
  EXPECT_EQ(second.thread.load(), first.thread.load());
  EXPECT_EQ(pool.CloseJobHandle(again, &hr), 1);
}

TEST_F(ThreadPoolTest, AJobWhileAllThreadsAreBusyAddsExactlyOneThread) {
  TestPool pool(2, 1, 300000);
  BlockingJob a, b, c;
  HRESULT hr;
  pool.CloseJobHandle(Start(pool, a), &hr);
  pool.CloseJobHandle(Start(pool, b), &hr);
  EXPECT_EQ(pool.GetReadyCount(), 0u);
  // Both start threads are taken, so this job makes the pool grow by one: 3 busy, 0 ready. The
  // added thread stays after its job, which gives 3 ready at the end.
  pool.CloseJobHandle(Start(pool, c), &hr);
  EXPECT_EQ(pool.GetBusyCount(), 3u);
  EXPECT_EQ(pool.GetReadyCount(), 0u);
  SetEvent(a.release);
  SetEvent(b.release);
  SetEvent(c.release);
  ASSERT_TRUE(pool.WaitForThreadListEmpty(kWaitMs));
  EXPECT_EQ(pool.GetReadyCount(), 3u);
}

TEST_F(ThreadPoolTest, StartModesOtherThanNowAndSuspendedAreRefused) {
  TestPool pool(1, 1, 300000);
  for (DWORD mode : {1u, 2u, 3u, 5u, 0x10000u, 0xFFFFFFFFu}) {
    HRESULT hr = S_OK;
    // The null argument would crash Run, so a mode accepted by mistake does not go unnoticed. The
    // ready count after the loop shows that no refused call kept a thread.
    EXPECT_EQ(pool.CreateThreadJob(&BlockingJob::Run, nullptr, mode, nullptr, &hr), nullptr)
        << mode;
    EXPECT_EQ(hr, E_INVALIDARG) << mode;
  }
  EXPECT_EQ(pool.GetReadyCount(), 1u);
}

TEST_F(ThreadPoolTest, ClosingAHandleTwiceFailsTheSecondTime) {
  TestPool pool(1, 1, 300000);
  BlockingJob job;
  SetEvent(job.release);
  ThreadJobHandle handle = Start(pool, job);
  HRESULT hr = S_OK;
  EXPECT_EQ(pool.CloseJobHandle(handle, &hr), 1);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(pool.CloseJobHandle(handle, &hr), 0);
  EXPECT_EQ(hr, E_INVALIDARG);
}

TEST_F(ThreadPoolTest, SuspendedJobRunsOnlyWhenResumedAndCanBeWaitedFor) {
  TestPool pool(1, 1, 300000);
  BlockingJob job;
  SetEvent(job.release);
  HRESULT hr = E_FAIL;
  ThreadJobHandle handle =
      pool.CreateThreadJob(&BlockingJob::Run, &job, zyl::kThreadJobSuspended, nullptr, &hr);
  ASSERT_NE(handle, nullptr);
  // A suspended job cannot finish, so the wait runs into its 50 ms limit, and started is still
  // unset.
  EXPECT_EQ(pool.WaitForThreadJob(handle, 50, &hr), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(job.started, 0), WAIT_TIMEOUT);
  EXPECT_EQ(pool.ResumeThreadJob(handle, &hr), 0);
  EXPECT_EQ(pool.WaitForThreadJob(handle, kWaitMs, &hr), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(job.started, 0), WAIT_OBJECT_0);
  EXPECT_EQ(pool.CloseJobHandle(handle, &hr), 1);
  // After the close the handle is unknown: waiting yields all bits set, distinct from both
  // signalled and timed out, and resuming yields -1 where success gave 0.
  EXPECT_EQ(pool.WaitForThreadJob(handle, 0, &hr), static_cast<DWORD>(-1));
  EXPECT_EQ(hr, E_INVALIDARG);
  EXPECT_EQ(pool.ResumeThreadJob(handle, &hr), -1);
}

TEST_F(ThreadPoolTest, ClosingTheHandleOfAJobThatNeverStartedGivesTheThreadBack) {
  TestPool pool(1, 1, 300000);
  HRESULT hr;
  ThreadJobHandle handle =
      pool.CreateThreadJob(&BlockingJob::Run, nullptr, zyl::kThreadJobSuspended, nullptr, &hr);
  ASSERT_NE(handle, nullptr);
  // A suspended job already occupies its thread, so the single ready thread is gone before
  // anything runs. Closing the handle drops the job without calling Run, which could not cope with
  // the null argument.
  EXPECT_EQ(pool.GetReadyCount(), 0u);
  EXPECT_EQ(pool.CloseJobHandle(handle, &hr), 1);
  EXPECT_EQ(pool.GetReadyCount(), 1u);
}

TEST_F(ThreadPoolTest, IdleCheckKeepsTheStartCountPlusTheBusyThreads) {
  TestPool pool(6, 1, 0);
  BlockingJob busy;
  HRESULT hr;
  pool.CloseJobHandle(Start(pool, busy), &hr);
  ASSERT_EQ(pool.GetReadyCount(), 5u);
  ASSERT_TRUE(TickCountMovedOn());
  pool.RunIdleCheck();
  // 6 threads at start make the minimum 6: 5 ready + 1 busy keeps all.
  EXPECT_EQ(pool.GetReadyCount(), 5u);
}

TEST_F(ThreadPoolTest, IdleCheckWithFiveReadyOneBusyAndMinimumThreeEndsTheFirstReadyThread) {
  TestPool pool(3, 3, 0);
  BlockingJob a, b, c, d;
  HRESULT hr;
  // Three jobs take the start threads, the fourth grows the pool by three.
  pool.CloseJobHandle(Start(pool, a), &hr);
  pool.CloseJobHandle(Start(pool, b), &hr);
  pool.CloseJobHandle(Start(pool, c), &hr);
  // The pool now has 3 + 3 = 6 threads, 4 busy and 2 ready. Releasing a, b and c leaves d busy and
  // 5 ready.
  pool.CloseJobHandle(Start(pool, d), &hr);
  SetEvent(a.release);
  SetEvent(b.release);
  SetEvent(c.release);
  // Waiting for an empty thread list would not work here, since d keeps running until the end of
  // the test.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return pool.GetBusyCount() == 1; },
                                   std::chrono::milliseconds(kWaitMs)));
  ASSERT_EQ(pool.GetReadyCount(), 5u);
  ASSERT_TRUE(TickCountMovedOn());
  pool.RunIdleCheck();
  EXPECT_EQ(pool.GetReadyCount(), 4u);
  // The limit is 3 start threads plus 1 busy, so 4 ready threads stay. The second check shows that
  // 4 is a floor and not just one thread ended per call.
  pool.RunIdleCheck();
  EXPECT_EQ(pool.GetReadyCount(), 4u);
}

TEST_F(ThreadPoolTest, WaitForThreadListEmptyIsBoundedWhileAJobRuns) {
  TestPool pool(1, 1, 300000);
  BlockingJob job;
  HRESULT hr;
  pool.CloseJobHandle(Start(pool, job), &hr);
  EXPECT_FALSE(pool.WaitForThreadListEmpty(20));
  SetEvent(job.release);
  EXPECT_TRUE(pool.WaitForThreadListEmpty(kWaitMs));
}

TEST_F(ThreadPoolTest, DestroyingThePoolWaitsForTheRunningJob) {
  auto* pool = new TestPool(1, 1, 300000);
  BlockingJob job;
  HRESULT hr;
  pool->CloseJobHandle(Start(*pool, job), &hr);
  std::atomic<bool> destroyed{false};
  // The pool is deleted on a separate thread because its destructor blocks while the job runs, and
  // this thread has to stay free to observe that and release the job.
  HANDLE destroyer = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::pair<TestPool*, std::atomic<bool>*>*>(p);
        // The flag is set only after the delete returns, so a false value means the destructor is
        // still waiting. The thread owns the argument pair and frees it.
        delete args->first;
        *args->second = true;
        delete args;
        return 0;
      },
      new std::pair<TestPool*, std::atomic<bool>*>(pool, &destroyed), 0, nullptr);
  ASSERT_NE(destroyer, nullptr);
  EXPECT_EQ(WaitForSingleObject(destroyer, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(destroyed.load());
  SetEvent(job.release);
  EXPECT_EQ(WaitForSingleObject(destroyer, kWaitMs), WAIT_OBJECT_0);
  EXPECT_TRUE(destroyed.load());
  CloseHandle(destroyer);
}

// Linux lists one directory entry per thread of the process here, so this counts all threads and
// not just those of a pool.
size_t ThreadsOfThisProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST_F(ThreadPoolTest, DestroyingThePoolEndsEveryThreadAlsoOneHeldForAJobThatNeverStarted) {
  size_t before = ThreadsOfThisProcess();
  {
    TestPool pool(2, 1, 300000);
    HRESULT hr;
    ASSERT_NE(
        pool.CreateThreadJob(&BlockingJob::Run, nullptr, zyl::kThreadJobSuspended, nullptr, &hr),
        nullptr);
    EXPECT_GT(ThreadsOfThisProcess(), before);
  }
  // The count is polled because the kernel may list a thread for a moment after it has ended.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return ThreadsOfThisProcess() <= before; },
                                   std::chrono::milliseconds(kWaitMs)));
}

TEST_F(ThreadPoolTest, TracesNameTheModuleAndPool) {
  // The sink is a plain function pointer, so the lambda cannot capture; a static is reachable
  // without that. It outlives the test, hence the clear before use.
  static std::vector<std::string> lines;
  lines.clear();
  CThreadPool::TraceSink previous =
      CThreadPool::SetTraceSink([](const char* line) { lines.push_back(line); });
  {
    TestPool pool(1, 1, 300000);
    pool.EnableTrace(true);
    HRESULT hr;
    // The pool never issued this value. It is refused, and the trace prints it in hexadecimal
    // without a prefix, as 1234.
    pool.CloseJobHandle(reinterpret_cast<ThreadJobHandle>(0x1234), &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    pool.EnableTrace(false);
  }
  // The sink is shared by all pools, so the earlier one is put back for later tests.
  CThreadPool::SetTraceSink(previous);
  bool found = false;
  for (const std::string& line : lines) {
    if (line.find("ThreadPool 'TestPool' ERROR CloseJobHandle(): Thread handle 1234") !=
            std::string::npos &&
        line.ends_with("\r\n")) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
