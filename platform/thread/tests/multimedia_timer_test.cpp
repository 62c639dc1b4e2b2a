// Multimedia timers: periodic and one-shot callbacks, event setting, and
// kills that wait for a running callback or are made from it.
#include "platform/thread/multimedia_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

// State shared between a test and the timer thread. Its address travels as the callback's user
// value, so a probe must outlive the last callback that uses it. Both events are manual-reset:
// `entered` stays set after the first call, and `release` starts set, so callbacks pass straight
// through until a test resets it.
struct TimerProbe {
  TimerProbe() {
    entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~TimerProbe() {
    CloseHandle(entered);
    CloseHandle(release);
  }
  std::atomic<int> calls{0};
  std::atomic<UINT> last_id{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> kill_self{false};
  // 0xFFFF means that no callback has killed its own timer yet; a test polls for the change.
  std::atomic<MMRESULT> self_kill_result{0xFFFF};
  HANDLE entered;
  HANDLE release;
};

// The order matters: `inside` is raised before `entered` is signalled and lowered as the last
// access to the probe. A test that has seen `entered` and then finds `inside` false knows that a
// one-shot callback is done with the probe.
void CALLBACK_Count(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* probe = reinterpret_cast<TimerProbe*>(user);
  probe->inside = true;
  probe->last_id = id;
  ++probe->calls;
  SetEvent(probe->entered);
  // Bounded, so a test that never sets `release` holds the timer thread for ten seconds at most.
  WaitForSingleObject(probe->release, 10000);
  // The exchange clears the request, so only one call makes the kill and a later one cannot
  // overwrite its result.
  if (probe->kill_self.exchange(false)) probe->self_kill_result = timeKillEvent(id);
  probe->inside = false;
}

TEST(MultimediaTimer, PeriodicRunsUntilKilled) {
  TimerProbe probe;
  const MMRESULT id = timeSetEvent(5, 1, &CALLBACK_Count, reinterpret_cast<DWORD_PTR>(&probe),
                                   TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(WaitUntil([&] { return probe.calls >= 3; }, kDefaultWait));
  EXPECT_EQ(probe.last_id, id);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  const int after_kill = probe.calls;
  // Nothing after the kill: a fresh one-shot timer fires after this one would
  // have fired several times.
  TimerProbe later;
  ASSERT_NE(timeSetEvent(30, 1, &CALLBACK_Count, reinterpret_cast<DWORD_PTR>(&later), TIME_ONESHOT),
            0u);
  ASSERT_EQ(WaitForSingleObject(later.entered, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(probe.calls, after_kill);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
  // The one-shot callback still runs on the timer thread after it said it
  // entered: `later` must outlive it.
  EXPECT_TRUE(WaitUntil([&] { return !later.inside; }, kDefaultWait));
}

TEST(MultimediaTimer, OneShotFiresOnceAndIsGone) {
  TimerProbe probe;
  const MMRESULT id =
      timeSetEvent(1, 1, &CALLBACK_Count, reinterpret_cast<DWORD_PTR>(&probe), TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(probe.entered, 10000), WAIT_OBJECT_0);
  // `entered` is signalled from within the callback, so the test waits for its end before it
  // expects the id to be gone.
  EXPECT_TRUE(WaitUntil([&] { return !probe.inside; }, kDefaultWait));
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
  EXPECT_EQ(probe.calls, 1);
}

// With this flag the callback argument carries an event handle instead of a function. The event is
// auto-reset: the first wait consumes the signal, so the second succeeds only if the timer fires
// again.
TEST(MultimediaTimer, EventSetFlagSetsTheEvent) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const MMRESULT id = timeSetEvent(2, 1, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                                   TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  CloseHandle(event);
}

TEST(MultimediaTimer, KillWaitsForTheRunningCallback) {
  TimerProbe probe;
  // Must precede timeSetEvent, or the first callback could slip through without being held.
  ResetEvent(probe.release);
  const MMRESULT id = timeSetEvent(1, 1, &CALLBACK_Count, reinterpret_cast<DWORD_PTR>(&probe),
                                   TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(probe.entered, 10000), WAIT_OBJECT_0);
  std::atomic<bool> killed{false};
  // The kill blocks its caller, so it runs on a second thread while this one keeps control of
  // `release`.
  std::thread killer([&] {
    timeKillEvent(id);
    killed = true;
  });
  // The kill cannot return while the callback is held inside.
  EXPECT_FALSE(WaitUntil([&] { return killed.load(); }, std::chrono::milliseconds(100)));
  EXPECT_TRUE(probe.inside);
  SetEvent(probe.release);
  killer.join();
  EXPECT_TRUE(killed);
  // The kill has returned by now, so a callback still inside would show that it did not wait.
  EXPECT_FALSE(probe.inside);
}

TEST(MultimediaTimer, KillFromTheCallbackDoesNotWaitForItself) {
  TimerProbe probe;
  // Set before the timer exists, since the first callback may come a millisecond later. A kill
  // that waited for the running callback would here wait for its own caller and never return.
  probe.kill_self = true;
  const MMRESULT id =
      timeSetEvent(1, 1, &CALLBACK_Count, reinterpret_cast<DWORD_PTR>(&probe), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(WaitUntil([&] { return probe.self_kill_result != 0xFFFF; }, kDefaultWait));
  EXPECT_EQ(probe.self_kill_result, TIMERR_NOERROR);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
  // The timer thread still serves other timers.
  TimerProbe other;
  const MMRESULT second =
      timeSetEvent(1, 1, &CALLBACK_Count, reinterpret_cast<DWORD_PTR>(&other), TIME_ONESHOT);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(WaitForSingleObject(other.entered, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitUntil([&] { return !other.inside; }, kDefaultWait));
}

TEST(MultimediaTimer, RefusedArguments) {
  TimerProbe probe;
  const auto user = reinterpret_cast<DWORD_PTR>(&probe);
  // A null callback, a zero delay and the pulse mode are each refused with id 0, which is why 0 is
  // no id that timeKillEvent accepts.
  EXPECT_EQ(timeSetEvent(10, 1, nullptr, user, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(0, 1, &CALLBACK_Count, user, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(10, 1, &CALLBACK_Count, user, TIME_CALLBACK_EVENT_PULSE), 0u);
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
}

}  // namespace
