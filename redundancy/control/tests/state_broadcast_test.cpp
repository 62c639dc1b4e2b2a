// The state broadcast: bursts within the notify delay, fault-like states,
// the master event and the state-change alarm, over recording targets.
#include "redundancy/control/state_broadcast.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using namespace std::chrono_literals;
using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

// Drives CStateBroadcast with messages and compares what reaches a recording implementation of its
// targets. A test sets the driver's state in rcei, public_state and committed, which the broadcast
// fetches through ReadDriverState; the outgoing calls are logged as text in their order, with
// master values and alarm texts in lists of their own. A delayed broadcast goes out after the
// message call has returned, while the fixture's thread serves, so the logs are written under a
// mutex.
struct Recording : IBroadcastTargets {
  std::mutex lock;
  int rcei = 2;
  int public_state = 2;
  DWORD committed = 4;
  bool standalone = false;
  bool bound = false;
  bool ended = false;
  std::vector<std::string> calls;
  std::vector<bool> master;
  std::vector<std::u16string> alarms;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  // Returns a copy made under the lock, so a test can compare it while the broadcast thread may
  // still be adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  bool ReadDriverState(int* r, int* p, DWORD* c) override {
    std::lock_guard<std::mutex> hold(lock);
    *r = rcei;
    *p = public_state;
    *c = committed;
    return true;
  }
  void SendState(int r, bool only_changes) override {
    Add("state " + std::to_string(r) + (only_changes ? " changes" : " all"));
  }
  void SendVersion(DWORD version) override { Add("version " + std::to_string(version)); }
  HRESULT NotifyApplications(int p) override {
    Add("applications " + std::to_string(p));
    return S_OK;
  }
  bool RuntimeBound() override { return bound; }
  HRESULT WriteRuntimeTags(int r) override {
    Add("tags " + std::to_string(r));
    return S_OK;
  }
  // Not entered in calls, so the expected call lists of the tests show no entry for the master
  // event.
  void SetMaster(bool m) override {
    std::lock_guard<std::mutex> hold(lock);
    master.push_back(m);
  }
  HRESULT RaiseAlarm(DWORD number, const std::u16string& text) override {
    // Add takes the lock and gives it back before the next line takes it again; std::mutex is not
    // recursive, so calling Add with the lock held would hang.
    Add("alarm " + std::to_string(number));
    std::lock_guard<std::mutex> hold(lock);
    alarms.push_back(text);
    return S_OK;
  }
  bool StandaloneByConfig() override { return standalone; }
  bool MainLoopEnded() override { return ended; }
  void Trace(DWORD, const std::string&) override {}
};

// A broadcast object with its thread serving.
class BroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Manual reset and already set, so the thread finds redundancy running and goes on to serve
    // without waiting.
    running_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { broadcast_.RunThread(running_, stop_, 3600000, nullptr); });
    // No test sends a message before the thread serves; otherwise a delayed broadcast could depend
    // on how fast the thread starts.
    ASSERT_TRUE(WaitUntil([this] { return broadcast_.Serving(); }, kDefaultWait));
  }
  void TearDown() override {
    // The stop comes before the join, which would otherwise wait for a thread nobody has told to
    // end. The handles are closed last because the thread uses them until it returns.
    SetEvent(stop_);
    thread_.join();
    CloseHandle(running_);
    CloseHandle(stop_);
  }
  Recording targets_;
  // Takes the address of targets_, which is declared first and therefore built before this object
  // and destroyed after it.
  CStateBroadcast broadcast_{&targets_, 0x07030000};
  HANDLE running_ = nullptr;
  HANDLE stop_ = nullptr;
  std::thread thread_;
};

TEST_F(BroadcastTest, ABurstWithinTheNotifyDelayGivesOneBroadcastWithTheFlagsOred) {
  broadcast_.OnBroadcastMessage(kBroadcastChangedClients, true, 400, 2);
  broadcast_.OnBroadcastMessage(kBroadcastApplications, true, 400, 2);
  broadcast_.OnBroadcastMessage(kBroadcastAllClients, true, 400, 2);
  EXPECT_TRUE(targets_.Calls().empty());
  // Still within the delay: the flags 4, 2 and 1 of the three messages are collected to 7, and
  // nothing has reached the targets.
  EXPECT_EQ(broadcast_.PendingFlags(), 7u);
  ASSERT_TRUE(WaitUntil([this] { return broadcast_.PendingFlags() == 0; }, kDefaultWait));
  // Flag 1 wins over 4; the applications hear the public state.
  std::vector<std::string> expected = {"state 2 all", "applications 2", "alarm 1012241"};
  EXPECT_EQ(targets_.Calls(), expected);
  EXPECT_EQ(targets_.alarms, std::vector<std::u16string>{u"Master"});
  // Longer than the delay of 400, so a broadcast left over from one of the three messages would
  // have shown up by the next check.
  std::this_thread::sleep_for(600ms);  // no second broadcast follows
  EXPECT_EQ(targets_.Calls().size(), 3u);
}

TEST_F(BroadcastTest, WhatIsBroadcastAtOnce) {
  struct Case {
    const char* name;
    int rcei;
    DWORD delay;
    WPARAM flags;
  };
  const Case cases[] = {
      {"notify delay 0", 2, 0, kBroadcastChangedClients},
      {"fault", 4, 5000, kBroadcastChangedClients},
      {"disabled", 5, 5000, kBroadcastChangedClients},
      {"switching up", 6, 5000, kBroadcastChangedClients},
      {"switching down", 7, 5000, kBroadcastChangedClients},
      {"version alone", 2, 5000, kBroadcastVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    targets_.calls.clear();
    targets_.rcei = c.rcei;
    broadcast_.OnBroadcastMessage(c.flags, true, c.delay, 2);
    // Checked right after the call, without waiting. In the rows with a delay of 5000, cleared
    // flags and a recorded call show that the delay was skipped.
    EXPECT_EQ(broadcast_.PendingFlags(), 0u);
    ASSERT_FALSE(targets_.Calls().empty());
    // The version is logged in decimal, so 0x07030000 is expected as 117637120. Only the first
    // call is compared, as a state alarm can follow it.
    EXPECT_EQ(targets_.Calls()[0], c.flags == kBroadcastVersion
                                       ? "version " + std::to_string(0x07030000)
                                       : "state " + std::to_string(c.rcei) + " changes");
  }
}

TEST_F(BroadcastTest, NothingIsBroadcastWithoutAStableDecision) {
  struct Case {
    const char* name;
    bool enabled;
    int rcei;
    DWORD committed;
    int default_state;
  };
  // Each row spoils one condition and leaves the others good: enabled is false, rcei is 0 or
  // committed is 0. The delay passed below is 0, so an empty call list cannot be a broadcast that
  // is merely waiting.
  const Case cases[] = {{"not enabled", false, 2, 4, 2},
                        {"uninitialised", true, 0, 4, 2},
                        {"no first evaluation", true, 2, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    targets_.rcei = c.rcei;
    targets_.committed = c.committed;
    broadcast_.OnBroadcastMessage(kBroadcastAllClients, c.enabled, 0, c.default_state);
    EXPECT_TRUE(targets_.Calls().empty());
    EXPECT_EQ(broadcast_.PendingFlags(), 0u);
  }
  // A standalone server broadcasts before any evaluation (and raises no
  // state alarm).
  targets_.standalone = true;
  // The last row above left committed at 0, so this state goes out although no evaluation is on
  // record.
  targets_.rcei = 1;
  targets_.public_state = 1;
  broadcast_.OnBroadcastMessage(kBroadcastAllClients, true, 0, 1);
  EXPECT_EQ(targets_.Calls(), std::vector<std::string>{"state 1 all"});
}

TEST_F(BroadcastTest, TheMasterEventFollowsThePublicStateAndAChangeRaisesTheAlarm) {
  struct Step {
    const char* name;
    int rcei;
    int public_state;
    bool standalone;
    bool master;
    std::vector<std::u16string> alarms;  // all so far
    bool applications;                   // notified in this step
  };
  // The order of the rows matters, because the last public state carries over from one to the
  // next. Going from 2 to 3 adds Standby. The switching row goes from 3 back to 2 without an
  // alarm, but the 2 is remembered, so the row after it sees no change and adds no second Master.
  // The last row goes from 2 to 4, yet raises nothing because the server is standalone.
  const Step steps[] = {
      {"master", 2, 2, false, true, {u"Master"}, true},
      {"master again", 2, 2, false, true, {u"Master"}, true},
      {"standby", 3, 3, false, false, {u"Master", u"Standby"}, true},
      // While switching the applications hear nothing and no alarm comes,
      // but the master event follows and the state is remembered.
      {"switching up", 6, 2, false, true, {u"Master", u"Standby"}, false},
      {"master after the switch", 2, 2, false, true, {u"Master", u"Standby"}, true},
      {"fault, standalone by configuration", 4, 4, true, false, {u"Master", u"Standby"}, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Only calls starts afresh in each step; alarms keeps growing, which is why every row lists
    // the alarms so far.
    targets_.calls.clear();
    targets_.rcei = s.rcei;
    targets_.public_state = s.public_state;
    targets_.standalone = s.standalone;
    broadcast_.OnBroadcastMessage(kBroadcastApplications, true, 0, 2);
    EXPECT_EQ(targets_.master.back(), s.master);
    EXPECT_EQ(targets_.alarms, s.alarms);
    bool notified = false;
    // Searching backwards from position 0 matches only at the start of the text, so "applications
    // 2" counts whatever state number follows.
    for (const auto& call : targets_.Calls()) notified |= call.rfind("applications", 0) == 0;
    EXPECT_EQ(notified, s.applications);
    EXPECT_EQ(broadcast_.LastState(), s.public_state);
  }
}

TEST_F(BroadcastTest, AfterTheMainLoopEndedNothingIsBroadcast) {
  targets_.ended = true;
  broadcast_.OnBroadcastMessage(kBroadcastAllClients, true, 0, 2);
  EXPECT_TRUE(targets_.Calls().empty());
  EXPECT_EQ(broadcast_.Broadcast(), E_FAIL);
  targets_.ended = false;
  // No new message comes in between: S_OK shows that the refused broadcast left its flags pending,
  // and S_FALSE on the next call that nothing remains to be sent.
  EXPECT_EQ(broadcast_.Broadcast(), S_OK);
  EXPECT_EQ(broadcast_.Broadcast(), S_FALSE);
}

TEST(BroadcastThread, AStopBeforeRedundancyRunsEndsTheThread) {
  Recording targets;
  CStateBroadcast broadcast(&targets, 1);
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The running event is never set, so only the stop can end the thread; if it were ignored, the
  // join below would hang. The callback fails the test should it be called at all.
  std::thread thread([&] { broadcast.RunThread(running, stop, 10, [] { ADD_FAILURE(); }); });
  SetEvent(stop);
  thread.join();
  EXPECT_FALSE(broadcast.Serving());
  CloseHandle(running);
  CloseHandle(stop);
}

}  // namespace
}  // namespace zyl::redundancy
