// The sleep notice: run once, on its own thread, right before a wait of the
// platform really sleeps, and never for a wait that returns without sleeping.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <thread>

#include "platform/base/handle_table.h"
#include "platform/base/sleep_notice.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/critical_section.h"

namespace sleep_notice_test {
namespace {

struct Counter {
  int runs = 0;
  HANDLE signal_on_run = nullptr;  // set by the notice when given
};

void CountRun(void* context) {
  auto* counter = static_cast<Counter*>(context);
  ++counter->runs;
  if (counter->signal_on_run) SetEvent(counter->signal_on_run);
}

struct SleepCase {
  const char* name;
  // Runs the waits of the case with the notice set on the calling thread.
  std::function<void(Counter*)> wait;
  int runs;
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class SleepNoticeTest : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepNoticeTest, RunsOnceBeforeTheFirstSleep) {
  Counter counter;
  zyl::platform::SetSleepNotice(&CountRun, &counter);
  GetParam().wait(&counter);
  // Cleared by its run, or cleared here for the next case on this thread.
  zyl::platform::SetSleepNotice(nullptr, nullptr);
  EXPECT_EQ(counter.runs, GetParam().runs);
}

const SleepCase kCases[] = {
    {"SignalledEvent",
     [](Counter*) {
       HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
       EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
       CloseHandle(e);
     },
     0},
    {"PollOfAnUnsignalledEvent",
     [](Counter*) {
       HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
       CloseHandle(e);
     },
     0},
    {"TwoWaitsThatSleep",
     [](Counter*) {
       HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       EXPECT_EQ(WaitForSingleObject(e, 5), static_cast<DWORD>(WAIT_TIMEOUT));
       HANDLE both[2] = {e, e};
       EXPECT_EQ(WaitForMultipleObjects(1, both, FALSE, 5), static_cast<DWORD>(WAIT_TIMEOUT));
       CloseHandle(e);
     },
     1},
    {"SleepOfOneMillisecond", [](Counter*) { Sleep(1); }, 1},
    {"SleepOfZero", [](Counter*) { Sleep(0); }, 0},
    {"EventSetByTheNotice",
     [](Counter* counter) {
       // The wait sleeps only after the notice ran: the notice's own set
       // ends it.
       HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       counter->signal_on_run = e;
       EXPECT_EQ(WaitForSingleObject(e, 20000), WAIT_OBJECT_0);
       CloseHandle(e);
     },
     1},
    {"ContendedCriticalSection",
     [](Counter* counter) {
       // Another thread holds the section until the notice has run.
       CRITICAL_SECTION cs;
       InitializeCriticalSection(&cs);
       HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       HANDLE noticed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       counter->signal_on_run = noticed;
       std::thread holder([&] {
         EnterCriticalSection(&cs);
         SetEvent(held);
         WaitForSingleObject(noticed, 20000);
         LeaveCriticalSection(&cs);
       });
       zyl::platform::SleepNotice notice = &CountRun;
       // The holder's own waits run no notice of this thread; the wait for
       // `held` is made before the notice is set again.
       zyl::platform::SetSleepNotice(nullptr, nullptr);
       EXPECT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
       zyl::platform::SetSleepNotice(notice, counter);
       EnterCriticalSection(&cs);
       LeaveCriticalSection(&cs);
       holder.join();
       DeleteCriticalSection(&cs);
       CloseHandle(held);
       CloseHandle(noticed);
     },
     1},
};

INSTANTIATE_TEST_SUITE_P(Waits, SleepNoticeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SleepNotice, IsOnlyTheSettingThreadsOwn) {
  Counter counter;
  zyl::platform::SetSleepNotice(&CountRun, &counter);
  std::thread other([] { Sleep(2); });
  other.join();
  EXPECT_EQ(counter.runs, 0);
  zyl::platform::SetSleepNotice(nullptr, nullptr);
}

}  // namespace
}  // namespace sleep_notice_test
