// The health check against the redundancy-control double in a process of
// its own (a local server started on demand), with the distribution
// configuration as an in-process double. This process is the application;
// it also plays the product runtime's named events.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/pellwin/application_health_check.h"
#include "diagnosis/pellwin/tests/health_check_test_support.h"
#include "diagnosis/pellwin/tests/tandrel_double.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/guid.h"
#include "platform/comkit/com_ptr.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/registry/registry_api.h"
#include "tandrel.h"
#include "tandrel_double_control.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

extern "C" HRESULT DllRegisterServer();

namespace {

using namespace std::chrono_literals;
using namespace pellwin_test;

constexpr auto kServerWait = zyl::test::kDefaultWait;
constexpr LONG kWaitMs = static_cast<LONG>(kServerWait.count());

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::u16string Text(BSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text, SysStringLen(text));
}

// A registration as the double in the other process reports it.
struct RemoteRegistration {
  LONG cookie = 0;
  std::u16string name;
  LONG options_type = -1;
};

// A health check as the double saw its answer.
struct CheckAnswer {
  HRESULT result = E_UNEXPECTED;
  std::u16string text;
};

class HealthCheckLocalServerTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The in-process doubles, then the redundancy control's classes move to
    // the local server: activation finds no in-process server for them.
    ASSERT_EQ(DllRegisterServer(), S_OK);
    for (const CLSID* clsid : {&CLSID_RedundancyConnect, &CLSID_TandrelContainer}) {
      std::u16string key = u"CLSID\\" + zyl::platform::FormatGuid(*clsid) + u"\\InprocServer32";
      ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()), ERROR_SUCCESS);
    }
    auto reg = zyl::test::ChildProcess::StartProgram(TANDREL_DOUBLE_SERVER, {"-RegServer"});
    ASSERT_EQ(reg.Wait(kServerWait), 0);

    WriteSetting(u"PollPeriod", kPollPeriodMs);
    WriteSetting(u"StopTimeout", 500);
    pellwin_test::ResetDoubles();
    pellwin_test::SetRedundantHosts({{u"PARTNER", ComputerName()}});
    events_.Create();
  }
  void TearDown() override {
    control_.reset();
    // The server ends with its last object: nothing of the application's
    // references stays behind.
    if (server_pid_ != 0) {
      EXPECT_TRUE(zyl::test::WaitUntil([&] { return !Alive(server_pid_); }, kServerWait))
          << "the double of the redundancy control did not end";
    }
    pellwin_test::ResetDoubles();
    pellwin_test::ShutdownDoubles();
    CoUninitialize();
    InstanceTest::TearDown();
  }

  // Starts the double's server (or finds it running) and keeps its control.
  void StartDouble() {
    control_.reset();
    ASSERT_EQ(CoCreateInstance(CLSID_TandrelDoubleControl, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_ITandrelDoubleControl, control_.out_void()),
              S_OK);
    LONG pid = 0;
    ASSERT_EQ(control_->ServerPid(&pid), S_OK);
    ASSERT_NE(pid, static_cast<LONG>(getpid()));
    server_pid_ = pid;
  }

  void KillDouble() {
    ASSERT_EQ(::kill(server_pid_, SIGKILL), 0);
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return !Alive(server_pid_); }, kServerWait));
    server_pid_ = 0;
    control_.reset();  // a proxy of the dead server; its release fails quietly
  }

  void ActivateRuntime() {
    HoldDeactivated(events_);
    events_.Activate();
  }

  RemoteRegistration WaitForRegistration() {
    RemoteRegistration found;
    BSTR name = nullptr;
    EXPECT_EQ(control_->WaitForRegistration(kWaitMs, &found.cookie, &name, &found.options_type),
              S_OK)
        << "no registration with the redundancy control";
    found.name = Text(name);
    SysFreeString(name);
    return found;
  }

  CheckAnswer RunHealthCheck(LONG cookie) {
    CheckAnswer answer;
    LONG result = 0;
    BSTR text = nullptr;
    EXPECT_EQ(control_->RunHealthCheck(cookie, kWaitMs, &result, &text), S_OK);
    answer.result = result;
    answer.text = Text(text);
    SysFreeString(text);
    return answer;
  }

  bool IsRegistered(LONG cookie) {
    VARIANT_BOOL active = VARIANT_FALSE;
    EXPECT_EQ(control_->IsRegistered(cookie, &active), S_OK);
    return active != VARIANT_FALSE;
  }

  // The double counts a registration before the application's Connect
  // call has returned to it. The health-check thread serves its messages
  // in order: once a server-state request posted now reaches the double
  // (its `count`th), that Connect has returned, and no kill or deactivation
  // that follows can meet it half-way (a Connect broken by a kill is tried
  // again at once, and may start a server of its own).
  void WaitUntilConnectReturned(CApplicationHealthCheck& health, LONG count) {
    health.SetServerState(QVSERVERSTATE_MASTER);
    EXPECT_EQ(AdminRequests(count).size(), static_cast<size_t>(count))
        << "the health-check thread did not come back from its Connect";
  }

  std::vector<LONG> AdminRequests(LONG count) {
    SAFEARRAY* states = nullptr;
    std::vector<LONG> out;
    EXPECT_EQ(control_->AdminRequests(count, kWaitMs, &states), S_OK);
    if (states == nullptr) return out;
    LONG low = 0, high = -1;
    SafeArrayGetLBound(states, 1, &low);
    SafeArrayGetUBound(states, 1, &high);
    for (LONG i = low; i <= high; ++i) {
      LONG value = 0;
      SafeArrayGetElement(states, &i, &value);
      out.push_back(value);
    }
    SafeArrayDestroy(states);
    return out;
  }

  RuntimeEvents events_;
  zyl::com::ComPtr<ITandrelDoubleControl> control_;
  pid_t server_pid_ = 0;
};

TEST_F(HealthCheckLocalServerTest, RegistersAnswersChecksAndDisconnectsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  auto health = std::make_unique<CApplicationHealthCheck>();
  ActivateRuntime();
  RemoteRegistration registration = WaitForRegistration();
  std::u16string prefix = u"pellwin_tests";
  ASSERT_EQ(registration.name.size(), prefix.size() + 9) << Utf8(registration.name);
  EXPECT_EQ(registration.name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(registration.options_type, VT_EMPTY);

  CheckAnswer healthy = RunHealthCheck(registration.cookie);
  EXPECT_EQ(healthy.result, S_OK);
  EXPECT_EQ(healthy.text, u"");

  LONG notified = E_UNEXPECTED;
  ASSERT_EQ(control_->NotifyState(registration.cookie, RCE_STANDBY, kWaitMs, &notified), S_OK);
  EXPECT_EQ(notified, S_OK);
  EXPECT_EQ(health->GetServerState(), QVSERVERSTATE_STANDBY);

  // Asked on the health-check thread, answered by the other process.
  health->SetServerState(QVSERVERSTATE_MASTER);
  EXPECT_EQ(AdminRequests(1), (std::vector<LONG>{RCE_MASTER}));

  health.reset();
  VARIANT_BOOL disconnected = VARIANT_FALSE;
  ASSERT_EQ(control_->WaitForDisconnectCalls(1, kWaitMs, &disconnected), S_OK);
  EXPECT_NE(disconnected, VARIANT_FALSE);
  EXPECT_FALSE(IsRegistered(registration.cookie));
}

TEST_F(HealthCheckLocalServerTest, FaultyApplicationFailsTheCheckWithItsText) {
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  CApplicationHealthCheck health;
  ActivateRuntime();
  RemoteRegistration registration = WaitForRegistration();

  health.SetApplicationState(QVAPPSTATE_FAULTY, "pump 3 stopped");
  CheckAnswer faulty = RunHealthCheck(registration.cookie);
  EXPECT_EQ(faulty.result, E_FAIL);
  EXPECT_EQ(faulty.text, u"pump 3 stopped");
  // The redundancy control ends a registration whose check failed.
  EXPECT_FALSE(IsRegistered(registration.cookie));
}

// The control dies while its health check waits for the application's
// answer: the answer goes nowhere, the application keeps running, and the
// next activation registers with a control started afresh.
TEST_F(HealthCheckLocalServerTest, DoubleKilledMidCheckIsSurvivedAndReplaced) {
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  ProbedHealthCheck health;
  ActivateRuntime();
  RemoteRegistration first = WaitForRegistration();
  WaitUntilConnectReturned(health, 1);

  health.SetApplicationState(QVAPPSTATE_FAULTY, "overheated");
  // The answer needs the state's lock: held here, the check cannot end.
  health.HoldLock();
  ASSERT_EQ(control_->StartHealthCheck(first.cookie), S_OK);
  VARIANT_BOOL begun = VARIANT_FALSE;
  EXPECT_EQ(control_->WaitForChecksBegun(1, kWaitMs, &begun), S_OK);
  EXPECT_NE(begun, VARIANT_FALSE);
  pid_t first_pid = server_pid_;
  ASSERT_NO_FATAL_FAILURE(KillDouble());
  health.ReleaseLock();

  EXPECT_TRUE(health.IsConnected());
  EXPECT_EQ(health.GetApplicationState(), QVAPPSTATE_FAULTY);

  // A new control runs before the runtime comes back; the deactivation
  // lasts until the application has dropped its registration with the
  // control that died.
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  EXPECT_NE(server_pid_, first_pid);
  EXPECT_TRUE(health.Registered());
  events_.Deactivate();
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return !health.Registered(); }, kServerWait))
      << "the deactivation did not end the registration";
  events_.Activate();
  RemoteRegistration second = WaitForRegistration();
  WaitUntilConnectReturned(health, 1);
  CheckAnswer faulty = RunHealthCheck(second.cookie);
  EXPECT_EQ(faulty.result, E_FAIL);
  EXPECT_EQ(faulty.text, u"overheated");

  health.SetApplicationState(QVAPPSTATE_HEALTHY);
  // The failed check ended the registration; the runtime stays deactivated
  // until the application has disconnected from this control.
  events_.Deactivate();
  VARIANT_BOOL disconnected = VARIANT_FALSE;
  ASSERT_EQ(control_->WaitForDisconnectCalls(1, kWaitMs, &disconnected), S_OK);
  ASSERT_NE(disconnected, VARIANT_FALSE) << "the deactivation did not disconnect the application";
  events_.Activate();
  RemoteRegistration third = WaitForRegistration();
  EXPECT_EQ(RunHealthCheck(third.cookie).result, S_OK);
}

// The control dies while the application waits in its Disconnect: the
// pending call fails at once rather than at the stop time-out.
TEST_F(HealthCheckLocalServerTest, DoubleKilledDuringDisconnectEndsTheWait) {
  WriteSetting(u"StopTimeout", 120000);
  ASSERT_NO_FATAL_FAILURE(StartDouble());
  CApplicationHealthCheck health;
  ActivateRuntime();
  WaitForRegistration();
  ASSERT_EQ(control_->SetDisconnectHangs(VARIANT_TRUE), S_OK);

  auto disconnect = std::async(std::launch::async, [&] { return health.Disconnect(); });
  VARIANT_BOOL hanging = VARIANT_FALSE;
  ASSERT_EQ(control_->WaitForHangingDisconnects(1, kWaitMs, &hanging), S_OK);
  ASSERT_NE(hanging, VARIANT_FALSE);
  ASSERT_NO_FATAL_FAILURE(KillDouble());
  ASSERT_EQ(disconnect.wait_for(kServerWait), std::future_status::ready)
      << "Disconnect still waits for a control that is gone";
  EXPECT_FALSE(disconnect.get());
  EXPECT_FALSE(health.IsConnected());
  events_.Deactivate();  // no new control is started for what follows
  EXPECT_TRUE(health.Connect()) << "the object is usable again";
}

}  // namespace
