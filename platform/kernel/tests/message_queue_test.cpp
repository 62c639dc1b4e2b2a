// Thread message queues: posting, retrieval order, filters, quit, timers,
// platform callbacks and MsgWaitForMultipleObjects.
#include "platform/kernel/tests/kernel_test_bounds.h"
#include "platform/kernel/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"

namespace {

using zyl::test::kernel::kLong;

// A thread that owns a queue and runs `body` on it; the queue exists once
// ready() is signalled.
class QueueThread {
 public:
  template <class F>
  explicit QueueThread(F body) {
    // The event is manual-reset, so it stays signalled after the constructor's wait. It must exist
    // before the thread starts, because the thread's lambda sets it.
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, body] {
      MSG m;
      PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
      // The id is stored before the event is set, so tid() is valid as soon as the constructor has
      // seen the signal.
      tid_ = GetCurrentThreadId();
      SetEvent(ready_);
      body();
    });
    // Holding the constructor here, for at most kLong, lets a test post to tid() right after
    // construction without racing the queue's creation.
    EXPECT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
  }
  // Blocks until the body returns, so a body has to end by itself or be told to before its
  // QueueThread leaves scope. The joinable check covers tests that have already called Join(),
  // since joining twice throws. The event is closed last because the thread uses it.
  ~QueueThread() {
    if (thread_.joinable()) thread_.join();
    CloseHandle(ready_);
  }
  DWORD tid() const { return tid_; }
  // Once this returns, a test may read plain variables that the body wrote, as the join orders
  // those writes before the reads.
  void Join() { thread_.join(); }

 private:
  HANDLE ready_;
  std::atomic<DWORD> tid_{0};
  std::thread thread_;
};

TEST(MessageQueue, PostToThreadWithoutQueueFails) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> tid{0};
  std::thread t([&] {
    tid = GetCurrentThreadId();
    // The thread makes no message call, so it has an id but no queue. Waiting here keeps it alive
    // during the posts, which therefore fail for want of a queue and not because the thread has
    // ended.
    WaitForSingleObject(go, kLong);
  });
  while (tid.load() == 0) std::this_thread::yield();
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(zyl::platform::PostThreadCallback(tid, [] {}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  SetEvent(go);
  t.join();
  CloseHandle(go);
}

// A child whose main thread has a queue: its thread id is its pid.
ZYL_CHILD(queue_owner) {
  MSG m;
  // The queue has to exist before the parent hears "queue"; otherwise its post would fail for the
  // wrong reason.
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  zyl::test::ChildSay("queue");
  zyl::test::ChildHear(std::chrono::seconds(60));
  return 0;
}

TEST(MessageQueue, MessagesNeverCrossProcesses) {
  auto child = zyl::test::ChildProcess::Start("queue_owner");
  ASSERT_TRUE(child.WaitForLine("queue", std::chrono::seconds(10)));
  SetLastError(0);
  // A queue with this thread id does exist, but in the child, so the failure shows that ids are
  // looked up within the calling process only.
  EXPECT_FALSE(PostThreadMessageW(static_cast<DWORD>(child.pid()), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  child.CloseInput();
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
}

TEST(MessageQueue, QueueEndsWithItsThread) {
  DWORD tid;
  {
    // The empty body lets the thread finish at once, and the end of this scope joins it. The id is
    // copied out first because the object is gone by the time it is used.
    QueueThread q([] {});
    tid = q.tid();
  }
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

// What the queue functions answered when called after the thread's queue
// was destroyed.
struct LateCalls {
  // Each field that reports a result starts with a value the test does not expect, such as TRUE
  // for a call that must fail. If the destructor below did not run, the checks would fail instead
  // of passing by accident.
  BOOL kill = TRUE;
  DWORD kill_error = 0;
  UINT_PTR set = 1;
  BOOL peek = TRUE;
  DWORD wait = 0;
};

// Calls the queue functions from its destructor, which runs after the
// queue's: it is made before the queue, so it is destroyed after it.
struct LateTimerOwner {
  UINT_PTR timer = 0;
  LateCalls* out = nullptr;
  ~LateTimerOwner() {
    // Without a place to report to, the destructor makes no queue calls.
    if (!out) return;
    SetLastError(0);
    out->kill = KillTimer(nullptr, timer);
    out->kill_error = GetLastError();
    out->set = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, nullptr);
    MSG m;
    out->peek = PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
    // With no handles and a timeout of 0 this cannot block the ending thread, whatever the queue's
    // state.
    out->wait = MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0);
  }
};
thread_local LateTimerOwner t_late_owner;

TEST(MessageQueue, TimerCallsAfterTheQueueEndedFailCleanly) {
  LateCalls calls;
  std::thread t([&calls] {
    t_late_owner.out = &calls;  // constructs the owner before the queue
    t_late_owner.timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, nullptr);
    ASSERT_NE(t_late_owner.timer, 0u);
  });
  // Thread-local destructors run before the thread is finished, so after the join the late results
  // are complete and can be read without a lock.
  t.join();
  EXPECT_FALSE(calls.kill);
  EXPECT_EQ(calls.kill_error, static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  EXPECT_EQ(calls.set, 0u);
  EXPECT_FALSE(calls.peek);
  EXPECT_EQ(calls.wait, WAIT_FAILED);
}

// The main thread's queue ends before static objects are destroyed at exit:
// a static that kills its timer then must see a clean failure.
ZYL_CHILD(static_timer_owner) {
  struct StaticOwner {
    UINT_PTR timer = 0;
    ~StaticOwner() {
      SetLastError(0);
      BOOL killed = KillTimer(nullptr, timer);
      std::printf("kill %d %u\n", killed ? 1 : 0, static_cast<unsigned>(GetLastError()));
      std::fflush(stdout);
    }
  };
  // The owner's destructor runs during normal process exit, after the main thread's thread-local
  // objects are destroyed. Its output therefore follows the line sent below.
  static StaticOwner owner;
  owner.timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, nullptr);
  zyl::test::ChildSay(owner.timer != 0 ? "timer" : "no timer");
  return 0;
}

TEST(MessageQueue, StaticKillingItsTimerAtExitFailsCleanly) {
  auto child = zyl::test::ChildProcess::Start("static_timer_owner");
  ASSERT_TRUE(child.WaitForLine("timer", std::chrono::seconds(10)));
  auto line = child.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value());
  // The 0 is KillTimer's FALSE, followed by the error code that the child read right after the
  // call.
  EXPECT_EQ(*line, "kill 0 " + std::to_string(ERROR_INVALID_THREAD_ID));
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
}

TEST(MessageQueue, MessagesArriveInOrderThenQuit) {
  std::vector<UINT> got;
  int quit_code = 0;
  // 99 is not a result the loop can end with, so a final 0 proves that the value was stored by the
  // thread.
  BOOL last = 99;
  HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  QueueThread q([&] {
    // Reading starts only after all five messages are posted, so the order seen is the queue's and
    // does not depend on thread timing.
    WaitForSingleObject(posted, kLong);
    MSG m;
    BOOL r;
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) got.push_back(m.message);
    // Both 0 for a quit and -1 for an error end the loop, so the result is kept to tell them
    // apart. The message still holds the quit, whose wParam is the exit code 7.
    last = r;
    quit_code = static_cast<int>(m.wParam);
  });
  for (UINT i = 0; i < 3; ++i) ASSERT_TRUE(PostThreadMessageW(q.tid(), WM_USER + i, i, 0));
  ASSERT_TRUE(PostThreadMessageW(q.tid(), WM_QUIT, 7, 0));
  ASSERT_TRUE(PostThreadMessageW(q.tid(), WM_APP, 0, 0));  // after the quit: not read
  SetEvent(posted);
  q.Join();
  EXPECT_EQ(got, (std::vector<UINT>{WM_USER, WM_USER + 1, WM_USER + 2}));
  EXPECT_EQ(last, 0);
  EXPECT_EQ(quit_code, 7);
  CloseHandle(posted);
}

TEST(MessageQueue, PostQuitMessageComesAfterPostedMessagesAndBeforeTimers) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  UINT_PTR timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, nullptr);
  ASSERT_NE(timer, 0u);
  // Let the timer become due while other messages wait.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Nobody sets this event, so the wait is a plain 30 ms pause.
  WaitForSingleObject(never, 30);
  PostQuitMessage(3);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0);
  std::vector<UINT> order;
  // The test is >= 0 because the quit makes GetMessageW return 0 and must be collected too; only
  // an error stops the loop early. The quit was requested before WM_USER was posted, yet it is
  // expected second.
  while (order.size() < 3 && GetMessageW(&m, nullptr, 0, 0) >= 0) {
    order.push_back(m.message);
    if (m.message == WM_QUIT) {
      EXPECT_EQ(m.wParam, 3u);
    }
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER, WM_QUIT, WM_TIMER}));
  EXPECT_EQ(m.wParam, timer);
  EXPECT_TRUE(KillTimer(nullptr, timer));
  EXPECT_FALSE(KillTimer(nullptr, timer));
  // The tests on this thread share one queue, so it is left empty, with no timer message surviving
  // the kill.
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  CloseHandle(never);
}

TEST(MessageQueue, LateTimerIsCoalescedIntoOneMessage) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  UINT_PTR timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, nullptr);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WaitForSingleObject(never, 60);  // several periods pass
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  // The missed periods left a single message, which the peek above removed.
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  // SetTimer with the id of an existing timer resets it and keeps the id.
  EXPECT_EQ(SetTimer(nullptr, timer, 50, nullptr), timer);
  KillTimer(nullptr, timer);
  CloseHandle(never);
}

TEST(MessageQueue, PeekFiltersAndNoRemove) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  DWORD me = GetCurrentThreadId();
  PostThreadMessageW(me, WM_USER + 1, 0, 0);
  PostThreadMessageW(me, WM_APP + 5, 0, 0);
  // The filter skips WM_USER + 1 although it was posted first. PM_NOREMOVE leaves the match in
  // place, so the next peek returns it again.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP, WM_APP + 10, PM_NOREMOVE | PM_NOYIELD));
  EXPECT_EQ(m.message, WM_APP + 5);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
  EXPECT_EQ(m.message, WM_APP + 5);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 1);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  // A window handle cannot be named: there are no windows.
  EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(MessageQueue, DispatchRunsCallbacksAndTimerProcsOnTheQueueThread) {
  // Static because the timer procedure is a lambda without captures, as conversion to a plain
  // function pointer requires, and so cannot reach an ordinary local.
  static std::atomic<int> timer_calls{0};
  std::atomic<DWORD> ran_on{0};
  DWORD queue_tid = 0;
  HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  QueueThread q([&] {
    WaitForSingleObject(posted, kLong);
    UINT_PTR t = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, [](HWND, UINT msg, UINT_PTR, DWORD) {
      if (msg == WM_TIMER) ++timer_calls;
    });
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
      // Quits only once both the callback and the timer procedure have run, in whichever order
      // they arrive.
      if (timer_calls.load() > 0 && ran_on.load() != 0) PostQuitMessage(0);
    }
    KillTimer(nullptr, t);
  });
  queue_tid = q.tid();
  // The callback writes to a local by reference, which stays valid because the thread is joined
  // before the test returns.
  ASSERT_TRUE(zyl::platform::PostThreadCallback(queue_tid, [&] { ran_on = GetCurrentThreadId(); }));
  SetEvent(posted);
  q.Join();
  EXPECT_EQ(ran_on.load(), queue_tid);
  EXPECT_GE(timer_calls.load(), 1);
  CloseHandle(posted);
}

TEST(MsgWait, WakesOnPostedMessage) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> result{0};
  HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event stays unsignalled, so only input can end the wait. Input is reported as the index
  // after the last handle, here 0 + 1, whether the post comes before or during the wait.
  QueueThread q([&] { result = MsgWaitForMultipleObjects(1, &e, FALSE, kLong, QS_ALLINPUT); });
  PostThreadMessageW(q.tid(), WM_USER, 0, 0);
  q.Join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  CloseHandle(e);
  CloseHandle(posted);
}

TEST(MsgWait, ObjectsComeBeforeInputAndMaskIsHonoured) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  // Both the event and a message are ready here, and the handle wins. After the reset only the
  // message is left, giving index 1, and a mask of QS_TIMER does not count a posted message.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_TIMER), WAIT_TIMEOUT);
  // Once the queue was looked at, the old message is no longer new input...
  PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_NOREMOVE);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  // ...but it is still available input.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
            WAIT_OBJECT_0 + 1);
  // No handles at all: a pure wait for input.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
            WAIT_OBJECT_0);
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  // The message has just been removed, so even MWMO_INPUTAVAILABLE finds nothing and the 20 ms run
  // out.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
            WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, 0x80), WAIT_FAILED);
  CloseHandle(e);
}

TEST(MsgWait, WaitAllNeedsObjectsAndInput) {
  // Signalled from the start and manual-reset, so the object half of the condition holds
  // throughout and the posted message alone decides the outcome.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, MWMO_WAITALL | MWMO_INPUTAVAILABLE),
            WAIT_TIMEOUT);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, MWMO_WAITALL | MWMO_INPUTAVAILABLE),
            WAIT_OBJECT_0);
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  CloseHandle(e);
}

TEST(MsgWait, WakesForThreadTimer) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  UINT_PTR t = SetTimer(nullptr, 0, 20, nullptr);
  // With no handles, input has index 0. The 20 ms timer should end the wait long before the bound
  // of kLong.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, kLong, QS_TIMER, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  // The timer would keep firing into the queue that later tests on this thread use.
  KillTimer(nullptr, t);
}

}  // namespace
