// Starting and stopping the program's redundancy from COM clients, and the
// removal of the service while it runs: a start that does not finish in
// time fails the activation without blocking later ones, an administration
// object that goes away leaves redundancy running, and removing the service
// ends its own process and no other of the same name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "redundancy/control/tandrel_module.h"
#include "redundancy/control/tests/tandrel_service_fixture.h"

namespace {

using namespace tandrel_test;
using Clock = std::chrono::steady_clock;

// The module's bound on a lock's wait for redundancy to run.
constexpr auto kRunningWait = std::chrono::milliseconds(zyl::redundancy::kRunningWaitMs);

class TandrelStartStopTest : public TandrelServiceTest {};

// The configuration's answer is held back, which here only the double
// does.
class TandrelHeldConfigurationTest : public TandrelServiceTest {
 protected:
  bool UsesConfigDouble() const override { return true; }
  void TearDown() override {
    if (release_ != nullptr) {
      SetEvent(release_);
      CloseHandle(release_);
      release_ = nullptr;
    }
    TandrelServiceTest::TearDown();
  }
  // The distribution configuration holds its answer until Release.
  void HoldTheConfiguration() {
    SetDword(HKEY_LOCAL_MACHINE, kDoubleKey, u"Hold", 1);
    release_ = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ZylTest:DistribConfigRelease");
    ASSERT_NE(release_, nullptr);
  }
  HANDLE release_ = nullptr;
};

TEST_F(TandrelHeldConfigurationTest, AStartThatDoesNotFinishInTimeFailsTheActivationAndTheNextOneWorks) {
  SetHosts({u"HOSTX", u"HOSTY"});
  ASSERT_NO_FATAL_FAILURE(HoldTheConfiguration());
  const auto begin = Clock::now();
  HRESULT hr = S_OK;
  zyl::com::ComPtr<ITandrelHelper> helper = Connect(&hr);
  const auto waited = Clock::now() - begin;
  EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
  EXPECT_FALSE(helper);
  EXPECT_GE(waited, kRunningWait - 1s);
  EXPECT_LT(waited, kRunningWait + 60s) << "failed, not blocked";
  EXPECT_FALSE(RunningEventSet());
  EXPECT_TRUE(LogHas("RC_Mod::Lock - redundancy not running after 30000 ms")) << Log();

  // The configuration answers: redundancy runs, and a new client is served
  // at once, not after another bounded wait.
  SetDword(HKEY_LOCAL_MACHINE, kDoubleKey, u"Hold", 0);
  ASSERT_TRUE(SetEvent(release_));
  ASSERT_TRUE(WaitUntil([] { return RunningEventSet(); }, 60s)) << Log();
  const auto again = Clock::now();
  helper = Connect(&hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_LT(Clock::now() - again, kRunningWait / 2) << "served at once, not after another wait";
  ASSERT_TRUE(helper);
  // Standalone (1): its own state, as a server without a partner has no
  // current states of a pair to report.
  zyl::com::ComPtr<IRedundancyConnect> connect;
  ASSERT_EQ(helper->QueryInterface(IID_IRedundancyConnect, connect.out_void()), S_OK);
  ULONG mine = 0;
  EXPECT_TRUE(WaitUntil([&] { return connect->GetExtendedState(&mine) == S_OK && mine == 1; }, 30s))
      << "standalone: " << mine;
}

TEST_F(TandrelStartStopTest, AnAdministrationObjectThatGoesAwayLeavesRedundancyRunning) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto begin = Clock::now();
    zyl::com::ComPtr<ITandrelAdmin2> admin;
    ASSERT_EQ(CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_ITandrelAdmin2, admin.out_void()),
              S_OK);
    EXPECT_LT(Clock::now() - begin, kRunningWait / 2) << "no lock waited for a running redundancy";
    VARIANT_BOOL ready = VARIANT_TRUE;
    EXPECT_EQ(admin->IsPartnerReadyToTakeOver(&ready), S_OK);
    admin.reset();
    EXPECT_TRUE(RunningEventSet());
  }
  EXPECT_EQ(ExtendedState(), 1u);
  EXPECT_EQ(LogCount("RC_Mod::CleanUpRedundancy..."), 0u) << Log();
  EXPECT_EQ(LogCount("redundancy not running"), 0u) << Log();
}

TEST_F(TandrelStartStopTest, RemovingTheRunningServiceEndsItsProcessAndNoOtherOfItsName) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  const pid_t service = static_cast<pid_t>(zyl::redundancy::test::ServiceProcessId());
  ASSERT_GT(service, 0);
  // Another process whose program file is called "Tandrel" too.
  const std::string folder = root() + "/other";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string other_path = folder + "/Tandrel";
  ASSERT_EQ(
      ChildProcess::StartProgram("/bin/cp", {"/bin/sleep", other_path}).Finish(nullptr, 30s).code,
      0);
  ChildProcess other = ChildProcess::StartProgram(other_path, {"300"});
  ASSERT_TRUE(other.valid());

  EXPECT_EQ(Run({"-UnregServer"}), 0);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kServiceKey));
  EXPECT_EQ(ServiceState(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(service, 0) != 0; }, 30s))
      << "the service process still runs";
  EXPECT_EQ(::kill(other.pid(), 0), 0) << "the other process was ended";
  EXPECT_FALSE(other.Wait(0ms).has_value());
  EXPECT_TRUE(LogHas("RC_Mod::CleanUpRedundancy - done")) << "stopped, not killed:\n" << Log();
  other.Kill();
  EXPECT_TRUE(other.Wait(30s).has_value());
  // The connection's server is gone with the service.
  connect_.reset();
}

}  // namespace
