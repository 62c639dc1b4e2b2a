// The system alarms: the queue in order, retries while the alarm server is
// missing or busy, refused alarms dropped after a few tries, the cap, and
// the runtime's alarm server found in the running-object table.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/apartment/co_init.h"
#include "platform/base/errors.h"
#include "platform/remoting/running_object_table.h"
#include "redundancy/control/system_alarms.h"
#include "redundancy/control/tests/fake_alarm_server.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using test::FakeAlarmServer;
using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

// Collects trace lines for the tests to search. The alarm thread may write while a test reads, so
// each access to lines_ takes lock_. Error traces are stored with the prefix "error ", which lets
// a test tell them from plain ones.
class RecordingAlarmHost : public IAlarmHost {
 public:
  void Trace(DWORD, const std::string& line) override { Add(line); }
  void ErrorTrace(const std::string& line) override { Add("error " + line); }
  HRESULT RaiseAlarm(DWORD, const std::vector<std::u16string>&) override { return S_OK; }
  std::u16string ComputerName() override { return u"HOST-A"; }
  // Matches a part of any line recorded so far. Lines are never removed, so an earlier match keeps
  // answering true.
  bool Saw(const std::string& part) {
    std::lock_guard hold(lock_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard hold(lock_);
    lines_.push_back(line);
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A server that can be there or not.
class SwitchedSource : public IAlarmServerSource {
 public:
  // Keeps the address of the fixture's pointer, not its value, so a later Present() changes what
  // the next Get() returns.
  explicit SwitchedSource(IAlarmData** server, std::mutex* lock) : server_(server), lock_(lock) {}
  HRESULT Get(IAlarmData** server) override {
    std::lock_guard hold(*lock_);
    *server = *server_;
    // With no server present the caller gets a null pointer along with the error code.
    if (*server == nullptr) return MK_E_UNAVAILABLE;
    (*server)->AddRef();
    // The caller owns the reference added above, taken while the lock still keeps Present() from
    // switching the pointer.
    return S_OK;
  }
  // Nothing is cached here, since Get() reads the current pointer afresh each time.
  void Forget() override {}

 private:
  IAlarmData** server_;
  std::mutex* lock_;
};

class SystemAlarmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zyl::com::CreateObject<FakeAlarmServer>(nullptr, &object_), S_OK);
    // The same object under its concrete type, without a reference of its own: valid only until
    // TearDown releases object_.
    server_ = static_cast<FakeAlarmServer*>(object_);
  }
  void TearDown() override {
    // Goes first, because the alarms use host_, the source and the server, which must all still
    // exist.
    alarms_.reset();
    object_->Release();
  }
  // Start(false) leaves current_ null, so the alarm thread begins without a server until
  // Present(true).
  void Start(bool server_present = true) {
    if (server_present) Present(true);
    alarms_ = std::make_unique<CSystemAlarms>(
        &host_, [this] { return std::make_unique<SwitchedSource>(&current_, &current_lock_); }, 20);
    ASSERT_TRUE(alarms_->Start());
  }
  void Present(bool present) {
    std::lock_guard hold(current_lock_);
    // Borrowed without AddRef; the reference in object_ keeps the server alive.
    current_ = present ? object_ : nullptr;
  }

  // Declared first so that it is constructed before, and destroyed after, the members that use
  // COM.
  CCoInit apartment_;
  RecordingAlarmHost host_;
  IAlarmData* object_ = nullptr;
  FakeAlarmServer* server_ = nullptr;
  std::mutex current_lock_;
  IAlarmData* current_ = nullptr;
  std::unique_ptr<CSystemAlarms> alarms_;
};

// Exactly nine trailing digits are cut, and only if something stands before them: "1234567890"
// leaves "1", while "123456789" stays whole. Eight digits, or a letter after the digits, change
// nothing.
TEST(SystemAlarmsText, TheNineDigitRuleOfTheSecondText) {
  struct Case {
    std::u16string text, expected;
  } cases[] = {
      {u"Brewmark123456789", u"Brewmark"}, {u"123456789", u"123456789"},   {u"Brewmark12345678", u"Brewmark12345678"},
      {u"1234567890", u"1"},               {u"Brewmark12345678x", u"Brewmark12345678x"}, {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(CSystemAlarms::WithoutNumberSuffix(c.text), c.expected);
}

TEST_F(SystemAlarmsTest, TheArgumentsOfCreate) {
  Start();
  ASSERT_EQ(alarms_->CreateAlarm(kAlarmStateCome, 1012240, u"Application Health Check", u"Brewmark123456789"), S_OK);
  ASSERT_EQ(alarms_->CreateAlarmEx(kAlarmStateGo, 1012241, u"", u"", u"third"), S_OK);
  ASSERT_EQ(alarms_->CreateAlarm(kAlarmStateCome, 1012362, u"", u""), S_OK);
  // S_OK from CreateAlarm only means queued; delivery happens on the alarm thread, hence the wait.
  ASSERT_TRUE(WaitUntil([&] { return server_->Received().size() == 3; }, kDefaultWait));
  const auto received = server_->Received();
  EXPECT_EQ(received[0].number, 1012240);
  EXPECT_EQ(received[0].state, 0x20);
  EXPECT_EQ(received[0].server, u"@default::GMT_InterfaceCall");
  EXPECT_EQ(received[0].computer, u"HOST-A");
  EXPECT_GT(received[0].time, 40000.0);  // a DATE of this century
  // Eleven places: the second text has lost its nine digits, unused places are empty and the
  // computer name comes last, at index 10.
  EXPECT_EQ(received[0].texts, (std::vector<std::u16string>{u"Application Health Check", u"Brewmark", u"", u"", u"",
                                                            u"", u"", u"", u"", u"", u"HOST-A"}));
  // A clear with only a third text has texts; a raise without texts has none.
  EXPECT_EQ(received[1].state, 0x21);
  EXPECT_EQ(received[1].texts.at(2), u"third");
  EXPECT_TRUE(received[2].texts.empty());
}

TEST_F(SystemAlarmsTest, QueuedWhileNoServerThenDeliveredInOrder) {
  Start(false);
  for (DWORD n = 1; n <= 5; ++n) ASSERT_EQ(alarms_->CreateAlarm(kAlarmStateCome, n, u"t", u""), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return alarms_->Queued() == 5; }, kDefaultWait));
  // Makes sure the thread has already met the missing server before it appears, so that the
  // delivery below is a real retry.
  ASSERT_TRUE(WaitUntil([&] { return host_.Saw("RC_Mod::AlarmThread - retry"); }, kDefaultWait));
  Present(true);
  ASSERT_TRUE(WaitUntil([&] { return server_->Received().size() == 5; }, kDefaultWait));
  EXPECT_EQ(server_->Numbers(), (std::vector<LONG>{1, 2, 3, 4, 5}));
  EXPECT_EQ(alarms_->Queued(), 0u);
}

TEST_F(SystemAlarmsTest, BusyServerIsRetriedWithoutLosingOrder) {
  // Set before Start so that the first calls can meet these results. A refused alarm is dropped
  // after three tries, yet here all three alarms must arrive, so these four codes must not count
  // as refusals.
  server_->Script({static_cast<HRESULT>(0x80044700u), RPC_E_RETRY, static_cast<HRESULT>(0x80044000u),
                   RPC_E_DISCONNECTED});
  Start();
  for (DWORD n = 1; n <= 3; ++n) ASSERT_EQ(alarms_->CreateAlarm(kAlarmStateCome, n, u"", u""), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return server_->Received().size() == 3; }, kDefaultWait));
  EXPECT_EQ(server_->Numbers(), (std::vector<LONG>{1, 2, 3}));
}

TEST_F(SystemAlarmsTest, APermanentlyRefusedAlarmDoesNotBlockLaterOnes) {
  server_->Refuse(2, E_INVALIDARG);
  Start();
  for (DWORD n = 1; n <= 4; ++n) ASSERT_EQ(alarms_->CreateAlarm(kAlarmStateCome, n, u"", u""), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return server_->Received().size() == 3; }, kDefaultWait));
  EXPECT_EQ(server_->Numbers(), (std::vector<LONG>{1, 3, 4}));
  EXPECT_TRUE(host_.Saw("error RC_Mod::AlarmThread - alarm 2 refused 3 times (hr=0x80070057), dropped"));
  // One call each for alarms 1, 3 and 4, plus kMaxTries for alarm 2.
  EXPECT_EQ(server_->Calls(), 3 + CSystemAlarms::kMaxTries);
}

TEST_F(SystemAlarmsTest, TheQueueIsCapped) {
  Start(false);
  // Five more than fit. With no server nothing leaves by delivery, so alarms 1 to 5 must be
  // dropped and 6 to total remain, exactly kMaxQueued of them.
  const DWORD total = static_cast<DWORD>(CSystemAlarms::kMaxQueued) + 5;
  for (DWORD n = 1; n <= total; ++n) ASSERT_EQ(alarms_->CreateAlarm(kAlarmStateCome, n, u"", u""), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return host_.Saw("alarm 5 dropped"); }, kDefaultWait));
  EXPECT_EQ(alarms_->Queued(), CSystemAlarms::kMaxQueued);
  Present(true);
  ASSERT_TRUE(WaitUntil([&] { return alarms_->Queued() == 0; }, kDefaultWait));
  const auto numbers = server_->Numbers();
  ASSERT_EQ(numbers.size(), CSystemAlarms::kMaxQueued);
  EXPECT_EQ(numbers.front(), 6);  // the oldest five went
  EXPECT_EQ(numbers.back(), static_cast<LONG>(total));
}

// Covers both cases: an object never started, and one started and then stopped.
TEST_F(SystemAlarmsTest, RequestsWithoutTheAlarmThreadAreRefused) {
  CSystemAlarms alarms(&host_);
  EXPECT_EQ(alarms.CreateAlarm(kAlarmStateCome, 1, u"", u""), E_FAIL);
  Start();
  alarms_->Stop();
  EXPECT_EQ(alarms_->CreateAlarm(kAlarmStateCome, 1, u"", u""), E_FAIL);
}

class RuntimeAlarmServerTest : public zyl::test::InstanceTest {};

TEST_F(RuntimeAlarmServerTest, FoundInTheRunningObjectTableOnceRegistered) {
  CCoInit apartment;
  RecordingAlarmHost host;
  // No source is passed here, so the object's own lookup in the running-object table is under
  // test.
  CSystemAlarms alarms(&host, nullptr, 20);
  ASSERT_TRUE(alarms.Start());
  for (DWORD n = 1; n <= 3; ++n) ASSERT_EQ(alarms.CreateAlarm(kAlarmStateCome, n, u"", u""), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return host.Saw("QvAlgRTServer not found in ROT"); }, kDefaultWait));
  EXPECT_EQ(alarms.Queued(), 3u);

  IAlarmData* object = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<FakeAlarmServer>(nullptr, &object), S_OK);
  IRunningObjectTable* table = nullptr;
  ASSERT_EQ(GetRunningObjectTable(0, &table), S_OK);
  IMoniker* moniker = nullptr;
  // The item name must be the one the lookup asks for, as seen in the trace line above.
  ASSERT_EQ(CreateItemMoniker(u"!", u"QvAlgRTServer", &moniker), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(table->Register(0, object, moniker, &cookie), S_OK);
  auto* server = static_cast<FakeAlarmServer*>(object);
  // EXPECT rather than ASSERT, so that a timeout still reaches the clean-up below.
  EXPECT_TRUE(WaitUntil([&] { return server->Received().size() == 3; }, kDefaultWait));
  EXPECT_EQ(server->Numbers(), (std::vector<LONG>{1, 2, 3}));
  // Stopped first, so the thread no longer uses the server or the table entry while they are taken
  // down.
  alarms.Stop();
  table->Revoke(cookie);
  moniker->Release();
  table->Release();
  object->Release();
}

}  // namespace
}  // namespace zyl::redundancy
