// Starting and stopping the program's redundancy from COM clients, and the
// removal of the service while it runs: a start that does not finish in
// time fails the activation without blocking later ones, an administration
// object that goes away leaves redundancy running, and removing the service
// ends its own process and no other of the same name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "redundancy/control/tandrel_module.h"
#include "redundancy/control/tests/tandrel_service_fixture.h"
#include "tests/support/process_stop.h"
#include "zyldistservice.h"

namespace {

using namespace tandrel_test;
using Clock = std::chrono::steady_clock;

// The module's bound on a lock's wait for redundancy to run.
constexpr auto kRunningWait = std::chrono::milliseconds(zyl::redundancy::kRunningWaitMs);

class TandrelStartStopTest : public TandrelServiceTest {};

// The configuration's answer is held back: the distribution service runs
// (this test holds a reference) and its process is stopped, so the
// program's DistribConfig waits for it until the process goes on.
class TandrelHeldConfigurationTest : public TandrelServiceTest {
 protected:
  void TearDown() override {
    Release();
    service_.reset();
    TandrelServiceTest::TearDown();
  }
  void HoldTheConfiguration() {
    ASSERT_EQ(CoCreateInstance(CLSID_ZylDistService, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               service_.out_void()),
              S_OK);
    held_ = DistributionServiceProcess();
    ASSERT_GT(held_, 0);
    ASSERT_TRUE(zyl::test::StopOutsideExclusiveLocks(held_));
  }
  pid_t HeldProcess() const { return held_; }
  // Lets the service answer again; false when it was not held.
  bool Release() {
    if (held_ <= 0) return false;
    const bool resumed = ::kill(held_, SIGCONT) == 0;
    held_ = 0;
    return resumed;
  }

 private:
  // The process of this instance's distribution service, or 0.
  pid_t DistributionServiceProcess() const {
    char program[PATH_MAX];
    if (::realpath(VESSANY_PROGRAM, program) == nullptr) return 0;
    const std::string instance = "ZYL_ROOT=" + root();
    for (const std::string& name : zyl::test::DirectoryNames("/proc")) {
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      char exe[PATH_MAX];
      const ssize_t n = ::readlink(("/proc/" + name + "/exe").c_str(), exe, sizeof exe - 1);
      if (n <= 0 || std::string(exe, n) != program) continue;
      std::ifstream in("/proc/" + name + "/environ", std::ios::binary);
      std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (environment.find(instance + '\0') != std::string::npos || environment.rfind(instance) == 0)
        return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
  }

  zyl::com::ComPtr<IUnknown> service_;
  pid_t held_ = 0;
};

TEST_F(TandrelHeldConfigurationTest, AStartThatDoesNotFinishInTimeFailsTheActivationAndTheNextOneWorks) {
  SetHosts({u"HOSTX", u"HOSTY"});
  ASSERT_NO_FATAL_FAILURE(HoldTheConfiguration());
  const auto begin = Clock::now();
  HRESULT hr = S_OK;
  zyl::com::ComPtr<ITandrelHelper> helper = Connect(&hr);
  const auto waited = Clock::now() - begin;
  // The configuration was held all along: a held service that something
  // else resumed or ended meanwhile says so here rather than as a start
  // that came in time.
  EXPECT_EQ(zyl::test::ProcessState(HeldProcess()), 'T')
      << "the held distribution service " << HeldProcess() << " no longer stands still";
  EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
  EXPECT_FALSE(helper);
  EXPECT_GE(waited, kRunningWait - 1s);
  EXPECT_LT(waited, kRunningWait + 60s) << "failed, not blocked";
  EXPECT_FALSE(RunningEventSet());
  EXPECT_TRUE(LogHas("RC_Mod::Lock - redundancy not running after 30000 ms")) << Log();

  // The configuration answers: redundancy runs, and a new client is served
  // at once, not after another bounded wait.
  ASSERT_TRUE(Release());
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
