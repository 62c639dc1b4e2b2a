// Registered waits: once, repeated, time-outs, and the three ways of
// unregistering while a callback runs.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_pool_wait.h"
#include "platform/thread/tests/thread_test_bounds.h"

namespace {

using zyl::test::thread::kWaitMs;

// What a callback saw, and events to hand-shake with it.
struct Probe {
  // called resets itself, so each successful wait on it accounts for one finished callback.
  // entered and release are manual-reset and keep their state until a test changes it.
  Probe() {
    called = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // callbacks run through unless reset
  }
  ~Probe() {
    CloseHandle(called);
    CloseHandle(entered);
    CloseHandle(release);
  }
  // Atomic because the callbacks write these on other threads while the test reads them.
  std::atomic<int> signalled{0};
  std::atomic<int> timed_out{0};
  std::atomic<bool> finished{false};
  HANDLE called, entered, release;
};

// fired is true for a time-out and false for a signalled object. The order matters: entered is set
// before the callback blocks on release, and the count and finished are written before called is
// set, so a test woken by called reads final values.
void Callback(PVOID context, BOOLEAN fired) {
  auto* p = static_cast<Probe*>(context);
  p->finished = false;
  SetEvent(p->entered);
  WaitForSingleObject(p->release, kWaitMs);
  (fired ? p->timed_out : p->signalled)++;
  p->finished = true;
  SetEvent(p->called);
}

TEST(RegisteredWait, ExecuteOnlyOnceRunsOneCallbackPerRegistration) {
  Probe probe;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Callback, &probe, INFINITE, WT_EXECUTEONLYONCE));
  ASSERT_NE(wait, nullptr);
  SetEvent(event);
  ASSERT_EQ(WaitForSingleObject(probe.called, kWaitMs), WAIT_OBJECT_0);
  // The event resets itself, so a registration that was still active would consume this signal and
  // the poll below would time out.
  SetEvent(event);  // nobody waits any more: stays signalled
  // INVALID_HANDLE_VALUE makes the call wait until running callbacks have ended, so the counts are
  // final and probe can be destroyed.
  ASSERT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(probe.signalled.load(), 1);
  EXPECT_EQ(probe.timed_out.load(), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(RegisteredWait, RepeatsForEverySignalUntilUnregistered) {
  Probe probe;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Callback, &probe, INFINITE, WT_EXECUTEDEFAULT));
  for (int i = 0; i < 3; ++i) {
    SetEvent(event);
    // Waiting after each signal keeps them apart: two sets of an auto-reset event with no wait in
    // between would merge into one and lose a callback.
    ASSERT_EQ(WaitForSingleObject(probe.called, kWaitMs), WAIT_OBJECT_0);
  }
  ASSERT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(probe.signalled.load(), 3);
  // The registration handle is gone.
  EXPECT_FALSE(UnregisterWait(wait));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

TEST(RegisteredWait, TimeOutsCallWithTimerOrWaitFired) {
  Probe probe;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE once = nullptr, repeated = nullptr;
  // The event is never set, so only the 20 ms limit can start the callback.
  ASSERT_TRUE(RegisterWaitForSingleObject(&once, never, Callback, &probe, 20, WT_EXECUTEONLYONCE));
  ASSERT_EQ(WaitForSingleObject(probe.called, kWaitMs), WAIT_OBJECT_0);
  ASSERT_TRUE(UnregisterWaitEx(once, INVALID_HANDLE_VALUE));
  EXPECT_EQ(probe.timed_out.load(), 1);

  // A fresh probe keeps these counts apart from those of the first registration.
  Probe periodic;
  ASSERT_TRUE(RegisterWaitForSingleObject(&repeated, never, Callback, &periodic, 10, WT_EXECUTELONGFUNCTION));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(periodic.called, kWaitMs), WAIT_OBJECT_0);
  ASSERT_TRUE(UnregisterWaitEx(repeated, INVALID_HANDLE_VALUE));
  // At least three, not exactly three: further 10 ms periods may pass before the unregistering
  // takes effect.
  EXPECT_GE(periodic.timed_out.load(), 3);
  EXPECT_EQ(periodic.signalled.load(), 0);
  CloseHandle(never);
}

TEST(RegisteredWait, BlockingUnregisterWaitsForTheRunningCallback) {
  Probe probe;
  // Closes the gate, so the callback stays inside until the test sets release.
  ResetEvent(probe.release);
  // Created signalled, so the callback starts without a further SetEvent.
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Callback, &probe, INFINITE, WT_EXECUTEONLYONCE));
  // The callback must be inside before unregistering starts; otherwise the registration could be
  // cancelled first and there would be nothing to wait for.
  ASSERT_EQ(WaitForSingleObject(probe.entered, kWaitMs), WAIT_OBJECT_0);

  struct Unregister {
    HANDLE wait;
    Probe* probe;
    std::atomic<bool> finished_when_returned{false};
  } u{wait, &probe};
  // Unregistering blocks here, so it runs on a second thread and leaves this one free to open the
  // gate.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* u = static_cast<Unregister*>(p);
        BOOL ok = UnregisterWaitEx(u->wait, INVALID_HANDLE_VALUE);
        // Read straight after the return: true shows that the callback had got past its last count
        // by then.
        u->finished_when_returned = u->probe->finished.load();
        return ok;
      },
      &u, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // 100 ms without the thread ending shows that the call is held; the time-out is the expected
  // result.
  EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);  // held up by the callback
  SetEvent(probe.release);
  ASSERT_EQ(WaitForSingleObject(t, kWaitMs), WAIT_OBJECT_0);
  DWORD ok = 0;
  GetExitCodeThread(t, &ok);
  EXPECT_EQ(ok, 1u);
  EXPECT_TRUE(u.finished_when_returned.load());
  CloseHandle(t);
  CloseHandle(event);
}

// The callback is held inside by release while the registration is cancelled. With an event the
// call succeeds and signals done later; without one it returns false with ERROR_IO_PENDING, which
// means that the cancelling is accepted while a callback still runs.
TEST(RegisteredWait, NonBlockingUnregisterWhileACallbackRuns) {
  for (bool with_event : {false, true}) {
    SCOPED_TRACE(with_event ? "completion event" : "no completion event");
    Probe probe;
    ResetEvent(probe.release);
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Callback, &probe, INFINITE, 0));
    ASSERT_EQ(WaitForSingleObject(probe.entered, kWaitMs), WAIT_OBJECT_0);
    if (with_event) {
      EXPECT_TRUE(UnregisterWaitEx(wait, done));
      // Not set yet, since the callback is still blocked on release.
      EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
    } else {
      EXPECT_FALSE(UnregisterWait(wait));
      EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    SetEvent(probe.release);
    ASSERT_EQ(WaitForSingleObject(probe.called, kWaitMs), WAIT_OBJECT_0);
    if (with_event) {
      // called is set from within the callback, so done may follow a little later and needs a wait
      // of its own.
      ASSERT_EQ(WaitForSingleObject(done, kWaitMs), WAIT_OBJECT_0);
    }
    SetEvent(event);  // cancelled: no further callback takes it
    EXPECT_EQ(probe.signalled.load(), 1);
    CloseHandle(done);
    CloseHandle(event);
  }
}

TEST(RegisteredWait, WaitsOnAThreadHandleAndRejectsBadArguments) {
  Probe probe;
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The thread lasts until gate is set, so its handle becomes signalled at a moment the test
  // chooses.
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID g) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(g), kWaitMs); },
      gate, 0, nullptr);
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, t, Callback, &probe, INFINITE, WT_EXECUTEONLYONCE));
  CloseHandle(t);  // the registration holds its own reference
  SetEvent(gate);
  ASSERT_EQ(WaitForSingleObject(probe.called, kWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(probe.signalled.load(), 1);
  EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));

  // One bad argument at a time: first no object to wait on, then no callback, each with its own
  // error code.
  EXPECT_FALSE(RegisterWaitForSingleObject(&wait, nullptr, Callback, &probe, INFINITE, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(RegisterWaitForSingleObject(&wait, gate, nullptr, &probe, INFINITE, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(gate);
}

}  // namespace
