// The automatic reboot's decision over an injected clock and a recording
// shutdown, in a fresh instance (its settings key); and one request through
// the platform's shutdown, which an instance that does not own the machine
// only records.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/base/utf.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/service/system_shutdown.h"
#include "redundancy/control/auto_reboot.h"
#include "redundancy/control/tandrel_settings.h"
#include "redundancy/control/tests/fault_services_host.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/scoped_env.h"

namespace zyl::redundancy {
namespace {

// FILETIME counts in units of 100 ns, so one second is 10,000,000 ticks and 1800 * kSecond is half
// an hour.
constexpr ULONGLONG kSecond = 10000000;
// Some day in 2026, as FILETIME ticks.
constexpr ULONGLONG kDay = 134100000000000000ull;

struct ShutdownCall {
  std::u16string message;
  DWORD delay;
  DWORD reason;
};

// The fixture passes its own clock and shutdown to the object under test. Both lambdas capture the
// fixture, so a test moves time by assigning now_, which is read at each call, and finds accepted
// requests in calls_. The recording shutdown answers true, so no test here sees a failing one.
class AutoRebootTest : public zyl::test::InstanceTest {
 protected:
  // The base class goes first because the instance has to exist before anything reads settings.
  // The variable for the share directory is set before the object is built, so no lookup can reach
  // another directory.
  void SetUp() override {
    InstanceTest::SetUp();
    // No language file: the messages are the defaults.
    share_ = zyl::test::MakeTempDirectory("zyl-share-");
    share_env_ = std::make_unique<zyl::test::ScopedEnv>("ZYL_SHARE_DIR", share_.c_str());
    reboot_ = std::make_unique<CAutomaticReboot>(
        &host_, [this] { return now_; },
        [this](const std::u16string& message, DWORD delay, DWORD reason) {
          calls_.push_back({message, delay, reason});
          return true;
        });
  }
  // Undoes SetUp in reverse: the object goes while its directory and instance still exist, and the
  // variable is restored before the directory it names is removed.
  void TearDown() override {
    reboot_.reset();
    share_env_.reset();
    zyl::test::RemoveTree(share_);
    InstanceTest::TearDown();
  }
  // Stores the raw eight bytes of the tick count as REG_BINARY, the form in which LastRebootTime()
  // reads them back.
  void SetLastRebootTime(ULONGLONG value) { WriteSetting(u"LastRebootTime", REG_BINARY, &value, sizeof(value)); }
  ULONGLONG LastRebootTime() {
    ULONGLONG value = 0;
    EXPECT_TRUE(ReadSettingBytes(u"LastRebootTime", &value, sizeof(value)));
    return value;
  }
  std::vector<DWORD> AlarmNumbers() {
    std::vector<DWORD> numbers;
    for (const auto& alarm : host_.alarms) numbers.push_back(alarm.number);
    return numbers;
  }

  RecordingFaultHost host_;
  ULONGLONG now_ = kDay;
  std::vector<ShutdownCall> calls_;
  std::unique_ptr<CAutomaticReboot> reboot_;
  std::string share_;
  std::unique_ptr<zyl::test::ScopedEnv> share_env_;
};

// The stored count of 2 has to be dropped: with no last reboot it starts again at 0, and the
// accepted request makes it 1. Had the old value been kept, 3 would be stored.
TEST_F(AutoRebootTest, WithoutALastRebootTheCountStartsAtZeroAndTheRebootIsRequested) {
  WriteSettingDword(u"CurrentRebootCount", 2);
  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kRequested);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].delay, 60u);
  EXPECT_EQ(calls_[0].reason, SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_HUNG);
  EXPECT_EQ(calls_[0].message, u"The redundancy control restarts this computer after a server fault.");
  // The fallback of 99 differs from every expected count, so a missing value cannot pass for a
  // stored one.
  EXPECT_EQ(ReadSettingDword(u"CurrentRebootCount", 99), 1u);
  EXPECT_EQ(LastRebootTime(), kDay);
  EXPECT_EQ(host_.alarms, (std::vector<RecordedAlarm>{{kAlarmRebooting, {u"60"}}}));
  EXPECT_EQ(host_.error_traces, std::vector<std::string>{"Rebooting computer in 60 s"});
  EXPECT_EQ(host_.traces.back(), "CServiceModule::RestartComputer - InitiateSystemShutdownEx: Succeeded ");
}

// The rows sit on both sides of the limits. 1800 s is below 3600 and refused, while exactly 3600 s
// passes and takes the count from 1 to 2. With a count of 3, 7200 s is still within the 10800 s
// span and refused; at exactly 10800 s the count starts over and ends at 1. Refusals leave the
// count as it was.
TEST_F(AutoRebootTest, TheLimitsOfTimeAndCount) {
  struct Case {
    const char* name;
    ULONGLONG last;  // 0: none
    DWORD count;
    RebootOutcome outcome;
    DWORD count_after;
    std::vector<RecordedAlarm> alarms;
  } cases[] = {
      {"30 minutes after the last", kDay - 1800 * kSecond, 1, RebootOutcome::kTooSoon, 1,
       {{kAlarmRebootTooSoon, {u"3600"}}}},
      {"an hour after the last", kDay - 3600 * kSecond, 1, RebootOutcome::kRequested, 2,
       {{kAlarmRebooting, {u"60"}}}},
      {"three reboots, two hours after the last", kDay - 7200 * kSecond, 3, RebootOutcome::kCountReached, 3,
       {{kAlarmRebootCountReached, {u"3", u"10800"}}}},
      {"three reboots, 10800 s after the last", kDay - 10800 * kSecond, 3, RebootOutcome::kRequested, 1,
       {{kAlarmRebooting, {u"60"}}}},
      // The clock was set back: the last reboot counts as now.
      {"a last reboot in the future", kDay + 86400 * kSecond, 0, RebootOutcome::kTooSoon, 0,
       {{kAlarmRebootTooSoon, {u"3600"}}}},
  };
  // The rows share one fixture, and an accepted request stores a new reboot time and count. Each
  // row therefore clears the records and writes both settings before it asks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Clear();
    calls_.clear();
    SetLastRebootTime(c.last);
    WriteSettingDword(u"CurrentRebootCount", c.count);
    EXPECT_EQ(reboot_->RestartComputer(), c.outcome);
    EXPECT_EQ(host_.alarms, c.alarms);
    EXPECT_EQ(calls_.size(), c.outcome == RebootOutcome::kRequested ? 1u : 0u);
    EXPECT_EQ(ReadSettingDword(u"CurrentRebootCount", 99), c.count_after);
  }
}

// Both lists are compared whole, so a refusal writes exactly one error trace and one trace.
TEST_F(AutoRebootTest, TheTracesOfARefusal) {
  SetLastRebootTime(kDay - 60 * kSecond);
  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kTooSoon);
  EXPECT_EQ(host_.error_traces,
            std::vector<std::string>{"Reboot of computer aborted because last reboot is less than 3600 s ago"});
  EXPECT_EQ(host_.traces, std::vector<std::string>{"CServiceModule::RestartComputer - Reboot of computer aborted "
                                                   "because last reboot is less than 3600 s ago"});
}

// Were the future time left in place, requests would be refused until an hour after that date, a
// year away. Written back as kDay, it lets the request at kDay + 3600 s through.
TEST_F(AutoRebootTest, AFutureLastRebootIsWrittenBackAsNowSoThatTheTimeSpanPasses) {
  SetLastRebootTime(kDay + 365 * 86400 * kSecond);
  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kTooSoon);
  EXPECT_EQ(LastRebootTime(), kDay);
  now_ = kDay + 3600 * kSecond;
  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kRequested);
}

// The delay is the maximum of the setting and the products' values: of 60, 30 and 120 it is 120.
// Brewmark's 30 does not shorten the setting's 60.
TEST_F(AutoRebootTest, TheLongestDelayOfTheProductsAndTheSetting) {
  WriteSettingDword(u"RebootDelay", 60);
  reboot_->SetAutoReboot(u"Brewmark", true, 30, u"");
  reboot_->SetAutoReboot(u"Wayfold", true, 120, u"");
  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kRequested);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].delay, 120u);
  EXPECT_EQ(host_.alarms, (std::vector<RecordedAlarm>{{kAlarmRebooting, {u"120"}}}));
}

// Brewmark's consent with 300 s does not outweigh Wayfold's refusal, and the alarm names the
// product that refused with its reason.
TEST_F(AutoRebootTest, OneProductVetoesWhateverTheOthersSetAndClearingForgetsIt) {
  reboot_->SetAutoReboot(u"Brewmark", true, 300, u"");
  reboot_->SetAutoReboot(u"Wayfold", false, 0, u"archive running");
  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kVetoed);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(host_.alarms, (std::vector<RecordedAlarm>{{kAlarmRebootVetoed, {u"Wayfold", u"archive running"}}}));
  EXPECT_EQ(host_.error_traces,
            std::vector<std::string>{"Reboot of computer disabled by Wayfold, reason: archive running"});
  // The value read is 0 and not the fallback 99: the count was already started at zero when the
  // veto ended the request.
  EXPECT_EQ(ReadSettingDword(u"CurrentRebootCount", 99), 0u);

  reboot_->ClearEntries();
  host_.Clear();
  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kRequested);
  // ClearEntries drops the consents as well as the veto: the delay is 60 again, not Brewmark's
  // 300.
  EXPECT_EQ(calls_.at(0).delay, 60u);
}

// The file is written after SetUp has built the object, so the texts must be read no earlier than
// the request. Entry 101 is the usual message, 102 the one used while the isolation event is set.
TEST_F(AutoRebootTest, MessagesFromTheLanguageFileAndAfterIsolation) {
  std::ofstream(share_ + "/TandrelEnu.lng") << "101=Restart now\n102=Restart after isolation\n";
  zyl::test::ScopedEnv lang("LC_ALL", "en_US.UTF-8");
  // Manual reset keeps the event signalled after a successful wait, so the checks below do not
  // change what they look at.
  HANDLE reboot_event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\InitiateAutomaticReboot");
  HANDLE isolated = CreateEventW(nullptr, TRUE, FALSE, u"Global\\IsolateServerOnFault");
  ASSERT_NE(reboot_event, nullptr);
  ASSERT_NE(isolated, nullptr);

  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kRequested);
  EXPECT_EQ(calls_.at(0).message, u"Restart now");
  // A timeout of zero only polls: the request itself must have set the event before it returned.
  EXPECT_EQ(WaitForSingleObject(reboot_event, 0), WAIT_OBJECT_0);

  SetEvent(isolated);
  // The first request stored kDay as the last reboot. Without this hour the second would be
  // refused as too soon and calls_.at(1) would throw.
  now_ += 3600 * kSecond;
  EXPECT_EQ(reboot_->RestartComputer(), RebootOutcome::kRequested);
  EXPECT_EQ(calls_.at(1).message, u"Restart after isolation");
  // Asking did not reset the isolation event.
  EXPECT_EQ(WaitForSingleObject(isolated, 0), WAIT_OBJECT_0);
  CloseHandle(isolated);
  CloseHandle(reboot_event);
}

// Built with the host alone, the object uses its own clock and the platform's shutdown in place of
// the fixture's lambdas.
TEST_F(AutoRebootTest, ThroughThePlatformTheRequestIsRecordedAndTheMachineLeftAlone) {
  if (!zyl::platform::MayShutDownMachine()) { GTEST_SKIP() << "needs root or CAP_SYS_BOOT"; }
  // This must stay an ASSERT ahead of the request: it ends the test before an instance that owns
  // the machine could really restart it.
  ASSERT_FALSE(zyl::platform::InstanceOwnsMachine());
  CAutomaticReboot system(&host_);
  EXPECT_EQ(system.RestartComputer(), RebootOutcome::kRequested);
  std::ifstream in(zyl::platform::ShutdownRequestFilePath());
  std::stringstream text;
  text << in.rdbuf();
  // The reason 0x00040005 is SHTDN_REASON_MAJOR_APPLICATION (0x00040000) combined with
  // SHTDN_REASON_MINOR_HUNG (0x5), the same pair the recording shutdown gets.
  EXPECT_NE(text.str().find(" delay=60 force=1 reboot=1 reason=0x00040005 message=The redundancy control "
                            "restarts this computer after a server fault.\n"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(host_.traces.back(), "CServiceModule::RestartComputer - InitiateSystemShutdownEx: Succeeded ");
}

}  // namespace
}  // namespace zyl::redundancy
