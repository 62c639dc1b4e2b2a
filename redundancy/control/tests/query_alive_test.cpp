// One supervision cycle after the other against a helper process that owns
// the runtime's named events, and the service table of the instance.
#include "redundancy/control/query_alive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "platform/kernel/wait.h"
#include "redundancy/control/driver_queues.h"
#include "redundancy/control/tests/harbek_service_double.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using namespace harbek_double;

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

// Owns named events on request: "set NAME", "reset NAME", "close NAME"
// (each creates the manual-reset event when it does not hold it yet);
// answers "ok" after each line.
ZYL_CHILD(runtime_events) {
  (void)args;
  // Handles stay open between commands, because a named event lives only as long as some handle to
  // it does. A name no command has mentioned, or one that was closed, is therefore a missing event
  // as far as this child is concerned.
  std::map<std::string, HANDLE> events;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, name;
    words >> verb >> name;
    std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(name);
    if (verb == "close") {
      // Closing a name that is not held does nothing and is still answered with "ok".
      if (events.count(name)) CloseHandle(events[name]);
      events.erase(name);
    } else {
      // A new event starts unsignalled, so "reset NAME" on an unknown name yields an event that
      // exists but is not set. The tests rely on that differing from a missing event.
      if (!events.count(name)) events[name] = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
      if (verb == "set") SetEvent(events[name]);
      if (verb == "reset") ResetEvent(events[name]);
    }
    // std::endl flushes; without that the answer could stay in the buffer of a piped stdout while
    // Events() waits for it.
    std::cout << "ok" << std::endl;
  }
  for (auto& [name, event] : events) CloseHandle(event);
  return 0;
}

// Stands in for the program around CQueryAlive: the tests set delay and standalone before the
// cycles and read faults, posts and alarms after them.
struct Host : IQueryAliveHost {
  DWORD delay = 0;
  bool standalone = false;
  int faults = 0;
  std::vector<std::pair<UINT, WPARAM>> posts;
  std::vector<std::vector<std::u16string>> alarms;

  bool RedundancyRunning() override { return true; }
  int DriverState() override { return 3; }
  DWORD OstlinNotifyDelay() override { return delay; }
  bool StandaloneByConfig() override { return standalone; }
  bool PostToMain(UINT message, WPARAM wparam, LPARAM) override {
    // State broadcasts are accepted but not recorded, so that a test may expect posts to be empty
    // although cycles ran.
    if (message != WM_BROADCAST_STATE) posts.emplace_back(message, wparam);
    return true;
  }
  void DriverFault() override { ++faults; }
  HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) override {
    EXPECT_EQ(number, kApplicationHealthAlarm);
    alarms.push_back(texts);
    return S_OK;
  }
  bool ReadPostponedFault(PostponedFaultView*) override { return true; }
  void ApplyPostponedFault() override {}
  void ClearPostponeTick() override {}
  void AdapterProvider(bool) override {}
  void FireQueryAlive() override {}
  void RefreshDiagnosis(bool, bool) override {}
  void Trace(DWORD, const std::string&) override {}
  void ErrorTrace(const std::string&) override {}
};

class QueryAliveTest : public zyl::test::InstanceTest {
 protected:
  // Harbek runs before each test body begins, so a test on other events gets no fault from a
  // stopped service. TearDown undoes the steps in reverse, the base fixture last.
  void SetUp() override {
    InstanceTest::SetUp();
    events_ = ChildProcess::Start("runtime_events");
    InstallHarbek();
    StartHarbek();
  }
  void TearDown() override {
    StopHarbek();
    // End of input ends the child's read loop; without it the Wait below would run into its
    // timeout.
    events_.CloseInput();
    EXPECT_TRUE(events_.Wait(zyl::test::kDefaultWait).has_value());
    InstanceTest::TearDown();
  }
  // Returns once the child has answered, so the event already has its new state when the next
  // Cycle() looks at it.
  void Events(const std::string& command) {
    ASSERT_TRUE(events_.WriteLine(command));
    ASSERT_TRUE(events_.WaitForLine("ok", zyl::test::kDefaultWait));
  }
  // The runtime is active on a server of the project.
  void RuntimeActive(bool active) {
    // Only this event tells active from inactive; the server event is set in both cases.
    Events(std::string(active ? "set" : "reset") + " Ostlin_Event_Activated");
    Events("set Global\\OSTLIN_PROJECT_COMPUTER_IS_A_SERVER");
  }
  // Counts the WM_RUNTIME_STATE posts with this value: 1 is posted on binding, 0 on release.
  size_t RuntimePosts(WPARAM value) {
    size_t n = 0;
    for (auto& [message, wparam] : host_.posts) n += message == WM_RUNTIME_STATE && wparam == value;
    return n;
  }

  ChildProcess events_;
  Host host_;
};

TEST_F(QueryAliveTest, TheRuntimeIsBoundAfterOstlinNotifyDelayActiveCycles) {
  struct Case {
    DWORD delay;
    int bound_in_cycle;
  };
  // Delays 0 and 1 both bind in the first cycle; delay 3 binds in the third.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.delay);
    host_.delay = c.delay;
    // host_ outlives the cases while the query is new in each, so the posts of the case before
    // must go or the counts of one would fail.
    host_.posts.clear();
    CQueryAlive query(&host_);
    RuntimeActive(true);
    for (int cycle = 1; cycle <= c.bound_in_cycle; ++cycle) {
      // Checked ahead of each cycle, which rules out binding too early: with delay 3 it is still
      // unbound after two cycles and bound only after the third.
      EXPECT_FALSE(query.RuntimeBound());
      query.Cycle();
    }
    EXPECT_TRUE(query.RuntimeBound());
    EXPECT_EQ(RuntimePosts(1), 1u);
    // Gone again: released at once.
    RuntimeActive(false);
    query.Cycle();
    EXPECT_FALSE(query.RuntimeBound());
    EXPECT_EQ(RuntimePosts(0), 1u);
  }
}

TEST_F(QueryAliveTest, ACountdownInterruptedByTheRuntimeGoingAwayStartsAgain) {
  host_.delay = 3;
  CQueryAlive query(&host_);
  RuntimeActive(true);
  query.Cycle();
  query.Cycle();
  RuntimeActive(false);
  query.Cycle();
  // Two active cycles of three never bound the runtime, so its going away posts no release either.
  EXPECT_TRUE(host_.posts.empty());
  RuntimeActive(true);
  query.Cycle();
  query.Cycle();
  // A count kept from before the gap would have reached three in the first of these cycles; still
  // unbound after two, it began again at zero.
  EXPECT_FALSE(query.RuntimeBound());
  query.Cycle();
  EXPECT_TRUE(query.RuntimeBound());
  EXPECT_EQ(RuntimePosts(1), 1u);
}

TEST_F(QueryAliveTest, AMissingActivationEventCountsAsCompletedAndAMissingDatabaseEventFaultsOnce) {
  // Neither the activation event nor the database event is created here, and the default delay of
  // 0 binds the runtime in the first cycle.
  CQueryAlive query(&host_);
  RuntimeActive(true);
  for (int cycle = 0; cycle < 3; ++cycle) query.Cycle();
  EXPECT_TRUE(query.ActivationCompleted());
  size_t activated = 0;
  for (auto& [message, wparam] : host_.posts) activated += message == WM_RUNTIME_ACTIVATED;
  EXPECT_EQ(activated, 1u);
  // Three cycles without the database event make one fault and one alarm, not three.
  EXPECT_EQ(host_.faults, 1);
  ASSERT_EQ(host_.alarms.size(), 1u);
  EXPECT_EQ(host_.alarms[0], (std::vector<std::u16string>{u"Application Health Check", u"SQL Server"}));
  // Recovered, then gone again: a second failover.
  Events("set Global\\sqlserverRecComplete$OSTLIN");
  // This cycle has to see the event set: it ends the first outage, so that the next loss counts as
  // a new one.
  query.Cycle();
  EXPECT_EQ(query.LastDatabaseState(), 1);
  Events("reset Global\\sqlserverRecComplete$OSTLIN");
  query.Cycle();
  EXPECT_EQ(host_.faults, 2);
}

TEST_F(QueryAliveTest, AnActivationEventNotYetSignalledIsWaitedFor) {
  // Creates the event unsignalled, which holds completion back; were it missing, it would count as
  // completed.
  Events("reset Global\\Ostlin_Event_RTActivation_Completed");
  // Keeps the database check from adding a fault to the count expected to be 0.
  Events("set Global\\sqlserverRecComplete$OSTLIN");
  CQueryAlive query(&host_);
  RuntimeActive(true);
  query.Cycle();
  EXPECT_FALSE(query.ActivationCompleted());
  Events("set Global\\Ostlin_Event_RTActivation_Completed");
  query.Cycle();
  EXPECT_TRUE(query.ActivationCompleted());
  EXPECT_EQ(host_.faults, 0);
}

TEST_F(QueryAliveTest, HarbekNotRunningCausesOneFailover) {
  struct Case {
    const char* name;
    bool standalone;
    size_t alarms;
  };
  // Stopped as an operator stops it, with the service tool.
  const ChildProcess::Run stop =
      ChildProcess::StartProgram(ZYLSVC_PATH, {"stop", "Harbek", "--wait", "30"})
          .Finish(nullptr, 60s);
  ASSERT_EQ(stop.code, 0) << stop.output;
  for (const Case& c : {Case{"redundant", false, 1}, Case{"standalone", true, 0}}) {
    SCOPED_TRACE(c.name);
    // The assignment keeps the address of host_ but empties its records, so each case counts from
    // zero.
    host_ = Host();
    host_.standalone = c.standalone;
    CQueryAlive query(&host_);
    // Stopped with the service table (the entry stays).
    query.Cycle();
    // The second cycle shows that a service that stays stopped is not reported again.
    query.Cycle();
    EXPECT_EQ(query.LastHarbekState(), 2);
    EXPECT_EQ(host_.faults, 1);
    // Standalone still gets the fault but no alarm.
    ASSERT_EQ(host_.alarms.size(), c.alarms);
    if (c.alarms == 1) {
      EXPECT_EQ(host_.alarms[0], (std::vector<std::u16string>{u"Application Health Check", u"Harbek"}));
    }
  }
  // Missing from the service table counts the same.
  RemoveHarbek();
  host_ = Host();
  CQueryAlive query(&host_);
  query.Cycle();
  EXPECT_EQ(host_.faults, 1);
}

TEST_F(QueryAliveTest, HarbekRunningCausesNoFailover) {
  // The runtime is not made active here, so the missing database event causes no fault either.
  CQueryAlive query(&host_);
  query.Cycle();
  query.Cycle();
  EXPECT_EQ(query.LastHarbekState(), 1);
  EXPECT_EQ(host_.faults, 0);
  EXPECT_TRUE(host_.alarms.empty());
}

TEST_F(QueryAliveTest, SynchronisationFlagsFollowTheProductsEvents) {
  CQueryAlive query(&host_);
  query.Cycle();
  // With no product event present there is nothing to wait for, which counts as synchronized.
  EXPECT_TRUE(query.ApplicationsSynchronized());
  Events("reset Global\\Brewmark_Synchronized");
  query.Cycle();
  // The event's existence alone asks for synchronisation; its signal says that it is done.
  EXPECT_TRUE(query.NeedSync(1));
  EXPECT_FALSE(query.IsSync(1));
  EXPECT_FALSE(query.ApplicationsSynchronized());
  Events("set Global\\Brewmark_Synchronized");
  query.Cycle();
  EXPECT_TRUE(query.ApplicationsSynchronized());
  query.ClearSynchronization();
  EXPECT_FALSE(query.NeedSync(1));
}

}  // namespace
}  // namespace zyl::redundancy
