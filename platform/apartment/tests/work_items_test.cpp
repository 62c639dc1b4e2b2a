// Work items of the process's pool: where they run, how many workers short
// and long items get, the limit flag, the extra worker for stalled items,
// idle workers ending, and a forked child's own pool.
#include "platform/apartment/work_items.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/thread/thread_id.h"

namespace {

using namespace std::chrono_literals;
using zyl::platform::GetWorkItemPoolState;
using zyl::platform::SetWorkItemPoolTiming;

constexpr auto kBound = 10s;  // every wait of these tests ends by then

// True once `condition` holds, false when it did not within kBound.
bool Eventually(const std::function<bool()>& condition) {
  // The steady clock keeps the deadline right when the system time is changed. The condition is
  // tested before the deadline, so one that already holds returns without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Items that hold their worker until the gate opens (or kBound passes).
struct Gate {
  // Guards the fields below. Tests wait on `changed` for counts of items instead of sleeping for a
  // guessed time.
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int peak = 0;
  int done = 0;

  void Pass() {
    std::unique_lock<std::mutex> hold(lock);
    // `peak` keeps the highest number of items inside at once, which shows afterwards whether a
    // limit was ever exceeded.
    peak = std::max(peak, ++running);
    changed.notify_all();
    changed.wait_for(hold, kBound, [&] { return open; });
    --running;
    ++done;
    // Notifying with the lock held means a waiting test cannot return and destroy its Gate before
    // notify_all has finished.
    changed.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
  // The condition runs with the lock held, so it may read the fields directly but must not call
  // Open or Pass, which would lock again.
  bool WaitUntil(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kBound, condition);
  }
};

// The pool receives a bare pointer, so the Gate must outlive the items queued with it.
DWORD PassGate(LPVOID gate) {
  static_cast<Gate*>(gate)->Pass();
  return 0;
}

class WorkItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start from a pool without workers, so that none is idle.
    SetWorkItemPoolTiming(10, INFINITE);
    // The pool belongs to the process and keeps workers from earlier tests. An idle time of 10 ms
    // makes them end, and the infinite second value stops extra workers from being added.
    ASSERT_TRUE(Eventually([] { return GetWorkItemPoolState().workers == 0; }));
    // Twenty seconds keep idle workers alive through a test, so that worker counts stay exact.
    SetWorkItemPoolTiming(20000, INFINITE);
  }
  void TearDown() override {
    ULONG flags = WT_EXECUTEDEFAULT;
    // The limit travels in the upper 16 bits of the flags and changes when an item is queued, so
    // an item that does nothing carries the default of 512 back in.
    WT_SET_MAX_THREADPOOL_THREADS(flags, 512);
    QueueUserWorkItem([](LPVOID) -> DWORD { return 0; }, nullptr, flags);
    SetWorkItemPoolTiming(20000, 500);
  }
};

TEST_F(WorkItemTest, AnItemRunsOnceOnAPoolThreadInTheMultithreadedApartment) {
  // The initial values differ from the expected ones, so a field the item never wrote fails its
  // check. Opening `finished` comes after the writes, and its lock makes them visible to the test.
  struct Seen {
    std::atomic<int> runs{0};
    DWORD thread = 0;
    HRESULT apartment_hr = E_FAIL;
    APTTYPE type = APTTYPE_STA;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NA_ON_STA;
    Gate finished;
  } seen;
  ASSERT_TRUE(QueueUserWorkItem(
      [](LPVOID context) -> DWORD {
        auto* s = static_cast<Seen*>(context);
        s->thread = GetCurrentThreadId();
        s->apartment_hr = CoGetApartmentType(&s->type, &s->qualifier);
        ++s->runs;
        s->finished.Open();
        return 0;
      },
      &seen, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(seen.finished.WaitUntil([&] { return seen.finished.open; }));
  EXPECT_NE(seen.thread, GetCurrentThreadId());
  EXPECT_EQ(seen.apartment_hr, S_OK);
  EXPECT_EQ(seen.type, APTTYPE_MTA);
  EXPECT_EQ(seen.qualifier, APTTYPEQUALIFIER_NONE);  // entered, not implicit
  // An idle worker has finished its item and found the queue empty, so a repeated run would be
  // counted by now.
  ASSERT_TRUE(Eventually([] { return GetWorkItemPoolState().idle == 1; }));
  EXPECT_EQ(seen.runs.load(), 1);
}

TEST_F(WorkItemTest, ANullFunctionIsRefused) {
  // Clears the thread's last error, so the code checked next must come from this call.
  SetLastError(0);
  EXPECT_FALSE(QueueUserWorkItem(nullptr, nullptr, WT_EXECUTEDEFAULT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(zyl::platform::QueueWorkItem(nullptr, WT_EXECUTEDEFAULT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetWorkItemPoolState().queued, 0u);
}

TEST_F(WorkItemTest, AnOwnedCallableIsDestroyedOnTheWorkerOnceItHasRun) {
  // What the callable owns goes when it has run, before the caller hears
  // that the worker is idle again.
  auto owned = std::make_shared<int>(7);
  // Sees when the value is destroyed without keeping it alive; the callable takes over the one
  // owning pointer.
  std::weak_ptr<int> watch = owned;
  Gate gate;
  gate.Open();
  ASSERT_TRUE(zyl::platform::QueueWorkItem([owned = std::move(owned), &gate] { gate.Pass(); }, WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.done == 1; }));
  // `done` is counted inside the callable, a moment before the worker deletes it, so the end of
  // the value has to be waited for.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

TEST_F(WorkItemTest, ShortItemsShareAsManyWorkersAsTheMachineHasProcessors) {
  const DWORD share = GetWorkItemPoolState().short_share;
  ASSERT_GE(share, 2u);
  Gate gate;
  // Three times the share leaves a queue behind: with 8 processors, 24 items are queued, 8 run and
  // 16 wait.
  const int count = static_cast<int>(3 * share);
  for (int i = 0; i < count; ++i) ASSERT_TRUE(QueueUserWorkItem(PassGate, &gate, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.running == static_cast<int>(share); }));
  const auto state = GetWorkItemPoolState();
  EXPECT_EQ(state.workers, share);
  EXPECT_EQ(state.short_running, share);
  EXPECT_EQ(state.queued, 2 * share);
  gate.Open();
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.done == count; }));
  EXPECT_EQ(gate.peak, static_cast<int>(share));
  // Workers were reused for the waiting items and are idle now, not ended, so their number is
  // still the share.
  EXPECT_EQ(GetWorkItemPoolState().workers, share);
}

TEST_F(WorkItemTest, LongItemsGetAWorkerEachAndLeaveTheShortItemsTheirShare) {
  const DWORD share = GetWorkItemPoolState().short_share;
  Gate gate;
  // More than the share, to show that it does not bound long items: with a share of 8, all 11 run
  // at once.
  const int count = static_cast<int>(share + 3);
  for (int i = 0; i < count; ++i) ASSERT_TRUE(QueueUserWorkItem(PassGate, &gate, WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.running == count; }));
  EXPECT_EQ(GetWorkItemPoolState().long_running, static_cast<DWORD>(count));
  EXPECT_EQ(GetWorkItemPoolState().queued, 0u);

  // A short item still runs while every long one waits.
  Gate quick;
  quick.Open();
  // Long items do not count against the share. With 11 workers on 11 long items, 0 of 8 short
  // places are taken, so a new worker starts.
  ASSERT_TRUE(QueueUserWorkItem(PassGate, &quick, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(quick.WaitUntil([&] { return quick.done == 1; }));
  EXPECT_EQ(gate.running, count);

  gate.Open();
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.done == count; }));
}

TEST_F(WorkItemTest, TheLimitFlagBoundsEveryWorker) {
  ULONG flags = WT_EXECUTELONGFUNCTION;
  // Puts 2 into the upper 16 bits. Long items would otherwise get a worker each, so the limit
  // alone holds three of the five back.
  WT_SET_MAX_THREADPOOL_THREADS(flags, 2);
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(QueueUserWorkItem(PassGate, &gate, flags));
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.running == 2; }));
  auto state = GetWorkItemPoolState();
  EXPECT_EQ(state.limit, 2u);
  EXPECT_EQ(state.workers, 2u);
  EXPECT_EQ(state.queued, 3u);
  // Items without the flag keep the limit that stands.
  ASSERT_TRUE(QueueUserWorkItem(PassGate, &gate, WT_EXECUTEDEFAULT));
  // Upper bits of zero mean no change, so this item joins the queue instead of getting a worker.
  EXPECT_EQ(GetWorkItemPoolState().workers, 2u);
  gate.Open();
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.done == 6; }));
  EXPECT_EQ(gate.peak, 2);
}

TEST_F(WorkItemTest, ShortItemsThatWaitOnAQueuedItemGetAnExtraWorker) {
  // Queued items now count as stalled after 50 ms without any item starting.
  SetWorkItemPoolTiming(20000, 50);
  const DWORD share = GetWorkItemPoolState().short_share;
  Gate gate;
  // Fills the short items' share with items that cannot finish until the gate opens.
  for (DWORD i = 0; i < share; ++i) ASSERT_TRUE(QueueUserWorkItem(PassGate, &gate, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.running == static_cast<int>(share); }));
  // The item that opens the gate waits behind the items that need it.
  ASSERT_TRUE(QueueUserWorkItem(
      [](LPVOID context) -> DWORD {
        static_cast<Gate*>(context)->Open();
        return 0;
      },
      &gate, WT_EXECUTEDEFAULT));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.done == static_cast<int>(share); }));
  // Items give up on a closed gate after 10 s. Ending within 5 s proves that the queued item
  // opened it, on the worker added after the stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(GetWorkItemPoolState().workers, share + 1);
}

TEST_F(WorkItemTest, IdleWorkersEnd) {
  // Long items may get a worker each, and workers now end after 30 ms without work.
  SetWorkItemPoolTiming(30, INFINITE);
  Gate gate;
  gate.Open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(QueueUserWorkItem(PassGate, &gate, WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.done == 3; }));
  EXPECT_TRUE(Eventually([] { return GetWorkItemPoolState().workers == 0; }));
  // A new item after that gets a new worker.
  ASSERT_TRUE(QueueUserWorkItem(PassGate, &gate, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.done == 4; }));
}

TEST_F(WorkItemTest, AForkedChildRunsItsItemsOnWorkersOfItsOwn) {
  // The parent's workers stay idle, and do not exist in the child.
  Gate gate;
  gate.Open();
  ASSERT_TRUE(QueueUserWorkItem(PassGate, &gate, WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(gate.WaitUntil([&] { return gate.done == 1; }));
  // Waits until the worker is idle, so the child is forked from a pool that has a worker and no
  // item running.
  ASSERT_TRUE(Eventually([] { return GetWorkItemPoolState().idle == 1; }));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Gate own;
    own.Open();
    // The count must be 0 although the parent has a worker: threads are not copied by fork, and an
    // item left to a worker that does not exist would never run.
    const bool ran = GetWorkItemPoolState().workers == 0 && QueueUserWorkItem(PassGate, &own, WT_EXECUTEDEFAULT) &&
                     own.WaitUntil([&] { return own.done == 1; });
    // Assertions in the child would not reach the parent, so the exit status carries the result.
    // _exit skips the exit handlers and buffers inherited from the parent.
    _exit(ran ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that was killed by a signal from one that ended with a status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
