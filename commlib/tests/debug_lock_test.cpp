#include "commlib/debug_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/base/handle_table.h"
#include "platform/kernel/thread_id.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::test::ChildProcess;

class DebugLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(DebugInitializeCriticalSection(&cs_, nullptr, nullptr, nullptr), nullptr);
  }
  void TearDown() override { DebugDeleteCriticalSection(&cs_); }
  QV_DEBUG_CRITICAL_SECTION cs_;
};

TEST_F(DebugLockTest, RecursionKeepsTheRecordUntilTheLastLeave) {
  EXPECT_EQ(cs_.owner, 0u);
  ASSERT_TRUE(DebugEnterCriticalSection(&cs_, nullptr, "first.cpp", 10));
  ASSERT_TRUE(DebugEnterCriticalSection(&cs_, nullptr, "second.cpp", 20));
  EXPECT_EQ(cs_.depth, 2);
  EXPECT_EQ(cs_.owner, GetCurrentThreadId());
  EXPECT_STREQ(cs_.file, "second.cpp");
  DebugLeaveCriticalSection(&cs_);
  EXPECT_EQ(cs_.depth, 1);
  EXPECT_EQ(cs_.owner, GetCurrentThreadId());
  EXPECT_STREQ(cs_.file, "second.cpp");
  EXPECT_EQ(cs_.line, 20);
  DebugLeaveCriticalSection(&cs_);
  EXPECT_EQ(cs_.depth, 0);
  EXPECT_EQ(cs_.owner, 0u);
  EXPECT_EQ(cs_.file, nullptr);
  EXPECT_EQ(cs_.line, 0);
}

// Two threads add to a plain counter under the lock: no increment is lost,
// and a thread that does not hold the lock cannot release it.
TEST_F(DebugLockTest, ExcludesOtherThreads) {
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(DebugEnterCriticalSection(&cs_, nullptr, __FILE__, __LINE__));
      long seen = counter;
      std::this_thread::yield();
      counter = seen + 1;
      DebugLeaveCriticalSection(&cs_);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 4000);

  ASSERT_TRUE(DebugEnterCriticalSection(&cs_, nullptr, "holder.cpp", 1));
  std::thread([this] { DebugLeaveCriticalSection(&cs_); }).join();
  EXPECT_EQ(cs_.depth, 1);
  EXPECT_EQ(cs_.owner, GetCurrentThreadId());
  // Still held by this thread: another thread cannot take it right now.
  std::promise<BOOL> got;
  auto taken = got.get_future();
  std::thread other(
      [&] { got.set_value(DebugEnterCriticalSection(&cs_, nullptr, "other.cpp", 2)); });
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  DebugLeaveCriticalSection(&cs_);
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(taken.get());
  other.join();
  EXPECT_STREQ(cs_.file, "other.cpp");  // the other thread's record; it never left
}

// A wait that keeps failing ends the attempt without recording an owner, and
// the matching Leave releases nothing.
TEST_F(DebugLockTest, FailedWaitsNeverRecordOwnership) {
  QV_DEBUG_CRITICAL_SECTION broken = cs_;
  broken.mutex = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFF0001));
  EXPECT_FALSE(DebugEnterCriticalSection(&broken, nullptr, "broken.cpp", 5));
  EXPECT_EQ(broken.owner, 0u);
  EXPECT_EQ(broken.depth, 0);
  EXPECT_EQ(broken.file, nullptr);
  DebugLeaveCriticalSection(&broken);
  EXPECT_EQ(broken.depth, 0);

  QV_DEBUG_CRITICAL_SECTION none{};
  EXPECT_FALSE(DebugEnterCriticalSection(&none, nullptr, "none.cpp", 6));
  DebugLeaveCriticalSection(&none);
  EXPECT_EQ(none.depth, 0);
}

TEST_F(DebugLockTest, DeleteClosesTheMutex) {
  HANDLE mutex = cs_.mutex;
  DebugDeleteCriticalSection(&cs_);
  EXPECT_EQ(cs_.mutex, nullptr);
  EXPECT_FALSE(CloseHandle(mutex));
  EXPECT_FALSE(DebugEnterCriticalSection(&cs_, nullptr, "gone.cpp", 1));
}

// The first lock of another process of the same instance holds its lock;
// this process's first lock is a different lock.
ZYL_CHILD(debug_lock_holder) {
  QV_DEBUG_CRITICAL_SECTION cs;
  if (!DebugInitializeCriticalSection(&cs, nullptr, nullptr, nullptr)) return 2;
  if (!DebugEnterCriticalSection(&cs, nullptr, "child.cpp", 1)) return 3;
  zyl::test::ChildSay("held");
  zyl::test::ChildHear(std::chrono::seconds(30));
  DebugLeaveCriticalSection(&cs);
  DebugDeleteCriticalSection(&cs);
  return 0;
}

ZYL_CHILD(debug_lock_taker) {
  QV_DEBUG_CRITICAL_SECTION cs;
  if (!DebugInitializeCriticalSection(&cs, nullptr, nullptr, nullptr)) return 2;
  std::promise<BOOL> got;
  auto taken = got.get_future();
  std::thread t([&] { got.set_value(DebugEnterCriticalSection(&cs, nullptr, "taker.cpp", 1)); });
  const bool ready = taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  zyl::test::ChildSay(ready && taken.get() ? "taken" : "blocked");
  t.detach();  // when blocked the process ends with the thread still waiting
  std::_Exit(0);
}

class DebugLockProcessTest : public zyl::test::InstanceTest {};

TEST_F(DebugLockProcessTest, LocksOfDifferentProcessesDoNotCollide) {
  ChildProcess holder = ChildProcess::Start("debug_lock_holder");
  ASSERT_TRUE(holder.WaitForLine("held", std::chrono::seconds(10)));
  // A fresh process: its first lock has the same position in its process as
  // the holder's lock.
  ChildProcess taker = ChildProcess::Start("debug_lock_taker");
  auto line = taker.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "taken");
  holder.WriteLine("done");
  EXPECT_EQ(holder.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(taker.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
