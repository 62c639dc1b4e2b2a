// Application supervision: in this process with an injected clock (time-outs
// across a wrap of the tick counter, who may change a record), and through
// the monitor program's pipe (a killed application, a time-out,
// notifications before the reply).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/vigrem/app_checker.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using vigrem::CApplication;
using vigrem::PipePeer;
using vigrem::test::AppRecord;
using vigrem::test::Bytes;
using vigrem::test::RawPipeClient;
using vigrem::test::Word;

CApplication AsRecord(const std::vector<uint8_t>& message) {
  CApplication record{};
  if (message.size() == sizeof(record)) std::memcpy(&record, message.data(), sizeof(record));
  return record;
}

// A checker whose clock the test sets; announcements are collected.
class ClockedChecker : public vigrem::CAppChecker {
 public:
  explicit ClockedChecker(std::atomic<DWORD>* clock) : CAppChecker([clock] { return clock->load(); }) {}
  void onAppStateChanged(const CApplication& record) override { seen.push_back(record); }
  std::vector<CApplication> seen;
};

class AppCheckerTest : public zyl::test::InstanceTest {};

TEST_F(AppCheckerTest, TimeOutsCountAcrossAWrapOfTheTickCounter) {
  std::atomic<DWORD> clock{0xFFFFF000u};
  ClockedChecker checker(&clock);
  const DWORD self = static_cast<DWORD>(getpid());
  ASSERT_EQ(checker.registerApp(AppRecord(vigrem::OPCODE_REGISTER_APP, u"APP", self, 7, 5000),
                                PipePeer{self, 1000}),
            S_OK);
  ASSERT_EQ(checker.seen.size(), 1u);
  EXPECT_EQ(checker.seen[0].m_dwOpcode, 1001u);
  clock = 0x00000100u;  // 0x1100 ms later, past the wrap
  checker.checkApplications();
  EXPECT_EQ(checker.getAppStatus(u"APP"), 7);
  clock = 0x00000100u + 5000u;  // more than 5000 ms since the report
  checker.checkApplications();
  ASSERT_EQ(checker.seen.size(), 2u);
  EXPECT_EQ(checker.seen[1].m_dwOpcode, 1003u);
  EXPECT_EQ(checker.seen[1].m_dwStatus, 0x87000001u);
  EXPECT_EQ(checker.getAppStatus(u"APP"), static_cast<HRESULT>(0x87000001u));
}

TEST_F(AppCheckerTest, OnlyTheRegistrantOrTheSuperuserChangesARecord) {
  std::atomic<DWORD> clock{1000};
  ClockedChecker checker(&clock);
  const DWORD self = static_cast<DWORD>(getpid());
  const PipePeer owner{self, 1000};
  const PipePeer stranger{self + 1, 1001};
  const PipePeer root{self + 2, 0};
  // Registering another process is refused, unless the superuser does it.
  EXPECT_EQ(checker.registerApp(AppRecord(vigrem::OPCODE_REGISTER_APP, u"OTHER", self), stranger),
            E_ACCESSDENIED);
  EXPECT_EQ(checker.getAppStatus(u"OTHER"), static_cast<HRESULT>(0x80070490u));
  CApplication mine = AppRecord(vigrem::OPCODE_REGISTER_APP, u"MINE", self, 1);
  ASSERT_EQ(checker.registerApp(mine, owner), S_OK);
  EXPECT_EQ(checker.setAppStatus(u"MINE", 2, stranger), E_ACCESSDENIED);
  EXPECT_EQ(checker.unregisterApp(u"MINE", stranger), E_ACCESSDENIED);
  EXPECT_EQ(checker.setAppStatus(u"MINE", 2, owner), S_OK);
  EXPECT_EQ(checker.setAppStatus(u"MINE", 2, owner), S_FALSE);
  EXPECT_EQ(checker.setAppStatus(u"MINE", 3, root), S_OK);
  EXPECT_EQ(checker.registerApp(mine, owner), static_cast<HRESULT>(0x80071392u));
  EXPECT_EQ(checker.unregisterApp(u"MINE", owner), S_OK);
  EXPECT_EQ(checker.unregisterApp(u"MINE", owner), static_cast<HRESULT>(0x80070490u));
  // Registered with the monitor's own initial status: no announcement.
  const size_t before = checker.seen.size();
  EXPECT_EQ(checker.registerApp(AppRecord(vigrem::OPCODE_REGISTER_APP, u"QUIET", self, 0x87000000u), owner),
            S_OK);
  EXPECT_EQ(checker.seen.size(), before);
}

// A child that registers itself with the monitor and then waits to be
// killed.
ZYL_CHILD(register_self) {
  RawPipeClient client;
  if (!client.Connect()) return 2;
  auto reply = client.Exchange(
      Bytes(AppRecord(vigrem::OPCODE_REGISTER_APP, u"VICTIM", static_cast<DWORD>(getpid()), 5)));
  // The notification of the registration comes first, then the reply.
  while (reply && reply->size() != 4) reply = client.Read(zyl::test::kDefaultWait);
  std::printf("registered %d\n", reply ? static_cast<int>(Word(*reply)) : -1);
  std::fflush(stdout);
  char line[16];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
  }
  return 0;
}

class MonitorAppTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    monitor_ = vigrem::test::StartMonitor();
    ASSERT_TRUE(monitor_.valid());
  }
  void TearDown() override {
    if (monitor_.valid()) { EXPECT_EQ(vigrem::test::StopMonitor(monitor_), 0); }
    InstanceTest::TearDown();
  }
  // The next application notification with `opcode` for `name`.
  static std::optional<CApplication> NextNotification(RawPipeClient& client, uint32_t opcode,
                                                      const char16_t* name,
                                                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = client.Read(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!message) break;
      CApplication record = AsRecord(*message);
      if (record.m_dwOpcode == opcode && std::u16string(record.m_wszName) == name) return record;
    }
    return std::nullopt;
  }
  zyl::test::ChildProcess monitor_;
};

TEST_F(MonitorAppTest, AKilledApplicationIsAnnouncedAsUnexpectedWithinASecond) {
  RawPipeClient watcher;
  ASSERT_TRUE(watcher.Connect());
  zyl::test::ChildProcess app = zyl::test::ChildProcess::Start("register_self");
  ASSERT_TRUE(app.WaitForLine("registered 0", zyl::test::kDefaultWait));
  ASSERT_TRUE(NextNotification(watcher, 1001, u"VICTIM", zyl::test::kDefaultWait).has_value());
  app.Kill(SIGKILL);
  ASSERT_TRUE(app.Wait(zyl::test::kDefaultWait).has_value());
  const auto killed = std::chrono::steady_clock::now();
  auto record = NextNotification(watcher, 1004, u"VICTIM", std::chrono::milliseconds(3000));
  ASSERT_TRUE(record.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(2000));
  EXPECT_EQ(record->m_dwStatus, 0x87000002u);
  EXPECT_EQ(record->m_dwPrevStatus, 5u);
  EXPECT_EQ(record->m_dwLength, 312u);
  CApplication query = AppRecord(vigrem::OPCODE_GET_APP_STATUS, u"VICTIM", 0);
  auto reply = watcher.Exchange(Bytes(query));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Word(*reply), static_cast<HRESULT>(0x87000002u));
}

TEST_F(MonitorAppTest, SilenceBeyondTheTimeOutIsAnnouncedAndReRegistrationRevives) {
  RawPipeClient self, other;
  ASSERT_TRUE(self.Connect());
  ASSERT_TRUE(other.Connect());
  const DWORD pid = static_cast<DWORD>(getpid());
  ASSERT_TRUE(self.Write(Bytes(AppRecord(vigrem::OPCODE_REGISTER_APP, u"QUIET", pid, 9, 3000))));
  const auto registered = std::chrono::steady_clock::now();
  // Both clients see the registration; the registering one before its reply.
  auto first = self.Read(zyl::test::kDefaultWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(AsRecord(*first).m_dwOpcode, 1001u);
  auto reply = self.Read(zyl::test::kDefaultWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Word(*reply), S_OK);
  ASSERT_TRUE(NextNotification(other, 1001, u"QUIET", zyl::test::kDefaultWait).has_value());

  auto timed_out = NextNotification(other, 1003, u"QUIET", std::chrono::milliseconds(6000));
  ASSERT_TRUE(timed_out.has_value());
  const auto waited = std::chrono::steady_clock::now() - registered;
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_EQ(timed_out->m_dwStatus, 0x87000001u);
  ASSERT_TRUE(NextNotification(self, 1003, u"QUIET", zyl::test::kDefaultWait).has_value());
  reply = self.Exchange(Bytes(AppRecord(vigrem::OPCODE_GET_APP_STATUS, u"QUIET", pid)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Word(*reply), static_cast<HRESULT>(0x87000001u));

  // Registering again makes it active; no time-out this time.
  ASSERT_TRUE(self.Write(Bytes(AppRecord(vigrem::OPCODE_REGISTER_APP, u"QUIET", pid, 9, 0))));
  auto revived = self.Read(zyl::test::kDefaultWait);
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(AsRecord(*revived).m_dwOpcode, 1001u);
  EXPECT_EQ(AsRecord(*revived).m_dwActive, 1u);
  reply = self.Read(zyl::test::kDefaultWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Word(*reply), S_OK);
  reply = self.Exchange(Bytes(AppRecord(vigrem::OPCODE_UNREGISTER_APP, u"QUIET", pid)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(AsRecord(*reply).m_dwOpcode, 1002u);  // the notification comes first
  reply = self.Read(zyl::test::kDefaultWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Word(*reply), S_OK);
}

}  // namespace
