// The health check against test doubles of the redundancy control and the
// distribution configuration, in a fresh instance per test. The fixture
// plays the product runtime: it owns the named events that say "the
// redundancy control runs", "this computer is a server" and "the runtime is
// active".
#include "diagnosis/pellwin/application_health_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "diagnosis/pellwin/tests/health_check_test_support.h"
#include "diagnosis/pellwin/tests/tandrel_double.h"
#include "platform/oleaut/variant.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

extern "C" HRESULT DllRegisterServer();

namespace {

using namespace std::chrono_literals;
using namespace pellwin_test;

constexpr auto kWait = zyl::test::kDefaultWait;

class HealthCheckTest : public zyl::test::InstanceTest {
 protected:
  // The settings are in place before a test constructs its health check. This computer stands in
  // the second row and second column of the host table, so a lookup that stopped at the first row
  // or the first column would fail most tests here.
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(DllRegisterServer(), S_OK);
    WriteSetting(u"PollPeriod", kPollPeriodMs);
    // Bounds the wait for the thread, which keeps the test with a hanging Disconnect short.
    WriteSetting(u"StopTimeout", 500);
    pellwin_test::ResetDoubles();
    pellwin_test::SetRedundantHosts({{u"OTHERPAIR1", u"OTHERPAIR2"}, {u"PARTNER", ComputerName()}});
    events_.Create();
  }
  // Hanging disconnects are released first, so that a health-check thread left behind in the
  // double can return before the doubles are reset and shut down.
  void TearDown() override {
    pellwin_test::ReleaseHangingDisconnects();
    pellwin_test::ResetDoubles();
    pellwin_test::ShutdownDoubles();
    InstanceTest::TearDown();
  }

  // The runtime becomes active after it was seen inactive, which allows the
  // health check two fresh queries of the computer's role (the answers are
  // kept per process, also from earlier tests in this process).
  void ActivateRuntime() {
    // The poll timer samples the runtime's state, so the inactive phase has to last until a poll
    // can see it; a short dip between two polls would not count as a new activation.
    HoldDeactivated(events_);
    events_.Activate();
  }

  // The active registration, after waiting for one.
  Registration WaitForRegistration() {
    Registration found;
    // EXPECT is used because ASSERT needs a function returning void. After a failure the caller
    // goes on with a default Registration.
    EXPECT_TRUE(pellwin_test::WaitForActiveRegistration(&found, kWait))
        << "no registration with the redundancy control";
    return found;
  }

  RuntimeEvents events_;
};

TEST_F(HealthCheckTest, RegistersWhileActiveAnswersChecksAndDisconnectsCleanly) {
  auto health = std::make_unique<ProbedHealthCheck>();
  ASSERT_TRUE(health->IsConnected());
  EXPECT_NE(health->ThreadId(), 0u);
  // The object counts as connected once its thread runs; the registration with the redundancy
  // control is a separate, later step.
  EXPECT_EQ(pellwin_test::ConnectCalls(), 0) << "registered before the runtime was active";

  ActivateRuntime();
  Registration registration = WaitForRegistration();
  // The executable's name and the time of day: "pellwin_tests" + hhmmssmmm.
  std::u16string prefix = u"pellwin_tests";
  // 13 characters of name and 9 digits of time make 22.
  ASSERT_EQ(registration.name.size(), prefix.size() + 9) << Utf8(registration.name);
  EXPECT_EQ(registration.name.substr(0, prefix.size()), prefix);
  // The search starts behind the prefix, so npos means that the remaining nine characters are
  // digits.
  EXPECT_EQ(registration.name.find_first_not_of(u"0123456789", prefix.size()),
            std::u16string::npos);
  // An ordinary executable passes no connect options; the data manager's name, tested at the end,
  // passes a VT_I4.
  EXPECT_EQ(registration.options_type, VT_EMPTY);

  std::u16string text;
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, &text, kWait), S_OK);
  EXPECT_EQ(text, u"");

  EXPECT_EQ(pellwin_test::NotifyState(registration.cookie, 3, kWait), S_OK);
  EXPECT_EQ(health->GetServerState(), QVSERVERSTATE_STANDBY);

  // Destroying the object without calling Disconnect must still end the registration.
  health.reset();
  ASSERT_TRUE(pellwin_test::WaitForDisconnectCalls(1, kWait));
  EXPECT_FALSE(pellwin_test::Registrations().front().active);
}

TEST_F(HealthCheckTest, FaultyApplicationFailsTheCheckWithItsText) {
  CApplicationHealthCheck health;
  ActivateRuntime();
  Registration registration = WaitForRegistration();

  // The check follows without a wait, so the report has to be visible to the sink as soon as this
  // call returns.
  health.SetApplicationState(QVAPPSTATE_FAULTY, "pump 3 stopped");
  std::u16string text;
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, &text, kWait), E_FAIL);
  EXPECT_EQ(text, u"pump 3 stopped");
  // The redundancy control ends a registration whose check failed.
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, &text, kWait), E_INVALIDARG);
}

// A late-bound caller reaches the same answer through the type information
// of the registered type library.
TEST_F(HealthCheckTest, HealthCheckByNameThroughTheTypeLibrary) {
  CApplicationHealthCheck health;
  ActivateRuntime();
  Registration registration = WaitForRegistration();
  std::u16string text;
  // The healthy call comes first because a failed check ends the registration and would leave no
  // cookie for a second call.
  EXPECT_EQ(pellwin_test::RunHealthCheckByName(registration.cookie, &text, kWait), S_OK);
  health.SetApplicationState(QVAPPSTATE_FAULTY, "valve 7 jammed");
  EXPECT_EQ(pellwin_test::RunHealthCheckByName(registration.cookie, &text, kWait), E_FAIL);
  EXPECT_EQ(text, u"valve 7 jammed");
}

TEST_F(HealthCheckTest, ErrorTextIsCutTo255Characters) {
  CApplicationHealthCheck health;
  ActivateRuntime();
  Registration registration = WaitForRegistration();

  std::string long_text(300, 'x');
  // Index 254 is the 255th character, the last one that is kept. Finding 'y' at the end shows that
  // the text was cut exactly there and not merely padded or shortened to that size.
  long_text[254] = 'y';
  health.SetApplicationState(QVAPPSTATE_FAULTY, long_text.c_str());
  std::u16string text;
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, &text, kWait), E_FAIL);
  ASSERT_EQ(text.size(), 255u);
  EXPECT_EQ(text.back(), u'y');
}

TEST_F(HealthCheckTest, HealthyAgainAfterTheApplicationReportsIt) {
  CApplicationHealthCheck health;
  ActivateRuntime();
  Registration registration = WaitForRegistration();
  health.SetApplicationState(QVAPPSTATE_FAULTY, "busy");
  // A null text erases the earlier one, so "busy" must not come back with the healthy state.
  health.SetApplicationState(QVAPPSTATE_HEALTHY, nullptr);
  std::u16string text;
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, &text, kWait), S_OK);
  EXPECT_EQ(text, u"");
}

TEST_F(HealthCheckTest, MissedReportWithinTheCheckPeriodTurnsFaulty) {
  // Connects at once with a check period of 50 ms. The test makes no report, so the check timer
  // finds the reported flag clear and sets the faulty state itself.
  ProbedHealthCheck health(true, 50);
  ActivateRuntime();
  Registration registration = WaitForRegistration();
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return health.GetApplicationState() == QVAPPSTATE_FAULTY; }, kWait));
  EXPECT_EQ(health.ErrorText(), "internal timeout occurred");
  std::u16string text;
  // The time-out travels the same way as a fault reported by the application: through the shared
  // state to the sink.
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, &text, kWait), E_FAIL);
  EXPECT_EQ(text, u"internal timeout occurred");
}

TEST_F(HealthCheckTest, CheckPeriodSetWhileConnectedStartsChecking) {
  // The runtime is not activated in this test, so the check timer has to work without a
  // registration. The period is set after the thread has started, so the running thread must take
  // it up.
  ProbedHealthCheck health;
  ASSERT_TRUE(health.IsConnected());
  health.SetCheckTimer(50);
  EXPECT_EQ(health.GetTimeout(), 50u);
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return health.GetApplicationState() == QVAPPSTATE_FAULTY; }, kWait));
  EXPECT_EQ(health.ErrorText(), "internal timeout occurred");
}

TEST_F(HealthCheckTest, DeactivationUnregistersAndActivationRegistersAgain) {
  CApplicationHealthCheck health;
  ActivateRuntime();
  Registration first = WaitForRegistration();

  events_.Deactivate();
  ASSERT_TRUE(pellwin_test::WaitForDisconnectCalls(1, kWait));
  // The call count and the registration's own flag are awaited separately, so the test does not
  // depend on which of them the double updates first.
  ASSERT_TRUE(
      zyl::test::WaitUntil([] { return !pellwin_test::Registrations().front().active; }, kWait));

  ActivateRuntime();
  // Waiting for the second Connect call first makes sure that the registration fetched next
  // belongs to the new activation.
  ASSERT_TRUE(pellwin_test::WaitForConnectCalls(2, kWait));
  Registration second = WaitForRegistration();
  EXPECT_NE(second.cookie, first.cookie);
}

TEST_F(HealthCheckTest, RefusedRegistrationIsRetriedWhileTheRuntimeStaysActive) {
  // Two refusals and one success give three Connect calls. They all fall within a single
  // activation, so the retries must come from the polling and not from a change of the runtime's
  // state.
  pellwin_test::RefuseConnects(2, E_INVALIDARG);
  CApplicationHealthCheck health;
  ActivateRuntime();
  ASSERT_TRUE(pellwin_test::WaitForConnectCalls(3, kWait));
  Registration registration = WaitForRegistration();
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, nullptr, kWait), S_OK);
}

TEST_F(HealthCheckTest, NoRegistrationOnAComputerThatIsNotAServer) {
  // Withdrawn before the health check is constructed, so that its thread has no chance to see this
  // computer as a server.
  events_.NotAServer();
  CApplicationHealthCheck health;
  ActivateRuntime();
  // Ten poll periods without a single look at the configuration or the
  // redundancy control.
  EXPECT_FALSE(
      pellwin_test::WaitForRedundantHostQueries(1, std::chrono::milliseconds(10 * kPollPeriodMs)));
  EXPECT_EQ(pellwin_test::ConnectCalls(), 0);
}

TEST_F(HealthCheckTest, OutsideARedundantPairQueriesTwiceThenWaitsForTheNextActivation) {
  // Replaces the fixture's table with one that does not name this computer.
  pellwin_test::SetRedundantHosts({{u"OTHERPAIR1", u"OTHERPAIR2"}});
  CApplicationHealthCheck health;
  ActivateRuntime();
  ASSERT_TRUE(pellwin_test::WaitForRedundantHostQueries(2, kWait));
  // The two queries allowed per activation are used up. Waiting ten poll periods for a third,
  // which must not come, shows that polling alone does not ask again.
  EXPECT_FALSE(
      pellwin_test::WaitForRedundantHostQueries(3, std::chrono::milliseconds(10 * kPollPeriodMs)));
  EXPECT_EQ(pellwin_test::ConnectCalls(), 0);

  // The project changes; the next activation asks again.
  pellwin_test::SetRedundantHosts({{ComputerName(), u"PARTNER"}});
  ActivateRuntime();
  WaitForRegistration();
  // Two queries from the first activation and one from the second, which finds this computer at
  // once and needs no further look.
  EXPECT_EQ(pellwin_test::RedundantHostQueries(), 3);
}

class MalformedHostsTest : public HealthCheckTest,
                           public ::testing::WithParamInterface<pellwin_test::HostsAnswer> {};

TEST_P(MalformedHostsTest, AnswerIsRefusedAndNothingRegisters) {
  // Takes the place of the valid table from SetUp, which would otherwise lead to a registration.
  pellwin_test::SetHostsAnswer(GetParam());
  CApplicationHealthCheck health;
  ActivateRuntime();
  // A refused answer uses up the same two queries as a table without this computer.
  ASSERT_TRUE(pellwin_test::WaitForRedundantHostQueries(2, kWait));
  EXPECT_FALSE(pellwin_test::WaitForConnectCalls(1, std::chrono::milliseconds(10 * kPollPeriodMs)));
  // A bad answer costs the registration but must not end the health-check thread.
  EXPECT_TRUE(health.IsConnected());
}

// The last argument names the cases in the test output; googletest accepts only letters, digits
// and underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Answers, MalformedHostsTest,
                         ::testing::Values(pellwin_test::HostsAnswer::kNotAnArray,
                                           pellwin_test::HostsAnswer::kOneColumn,
                                           pellwin_test::HostsAnswer::kFailure),
                         [](const auto& info) {
                           switch (info.param) {
                             case pellwin_test::HostsAnswer::kNotAnArray:
                               return std::string("NotAnArray");
                             case pellwin_test::HostsAnswer::kOneColumn:
                               return std::string("OneColumn");
                             case pellwin_test::HostsAnswer::kFailure:
                               return std::string("Failure");
                             default:
                               return std::string("Table");
                           }
                         });

TEST_F(HealthCheckTest, StateNotificationsOutsideTheEnumAreRefused) {
  CApplicationHealthCheck health;
  ActivateRuntime();
  // One notification: the state sent, the result the sink must return, and the server state the
  // application must read afterwards.
  struct Case {
    int state;
    HRESULT result;
    QVSERVERSTATEENUM after;
  };
  // Each refused value follows an accepted one, so an unchanged state can be told from the initial
  // 0: after 2 is stored, 5 is refused and the state stays 2; after 4 is stored, -1 is refused and
  // it stays 4.
  const Case cases[] = {{2, S_OK, QVSERVERSTATE_MASTER},
                        {5, E_INVALIDARG, QVSERVERSTATE_MASTER},
                        {4, S_OK, QVSERVERSTATE_FAULT},
                        {-1, E_INVALIDARG, QVSERVERSTATE_FAULT}};
  for (const Case& c : cases) {
    // A refused notification ends the registration in the double, as in the
    // real control; register again for the next case.
    Registration current = WaitForRegistration();
    EXPECT_EQ(pellwin_test::NotifyState(current.cookie, c.state, kWait), c.result) << c.state;
    EXPECT_EQ(health.GetServerState(), c.after) << c.state;
    if (c.result != S_OK) {
      // The inactive phase makes the health check drop its dead registration, and the new
      // activation makes it connect again with a new cookie.
      ActivateRuntime();
    }
  }
}

TEST_F(HealthCheckTest, ServerStateRequestsReachTheAdministrationObject) {
  CApplicationHealthCheck health;
  // Handled in order on the health-check thread: 4 asks nothing.
  health.SetServerState(QVSERVERSTATE_MASTER);
  health.SetServerState(QVSERVERSTATE_FAULT);
  health.SetServerState(QVSERVERSTATE_STANDBY);
  // The request for 3 was posted last, so once two requests have arrived the FAULT request has
  // already been handled. The exact list {2, 3} then shows both the order and that 4 was dropped.
  ASSERT_TRUE(pellwin_test::WaitForAdminRequests(2, kWait));
  EXPECT_EQ(pellwin_test::AdminStateRequests(), (std::vector<LONG>{2, 3}));
}

TEST_F(HealthCheckTest, CallsThatNeedAConnectionAreIgnoredWithoutOne) {
  // False leaves the object unconnected: no health-check thread exists until Connect.
  CApplicationHealthCheck health(false);
  EXPECT_FALSE(health.IsConnected());
  health.SetCheckTimer(100);
  EXPECT_EQ(health.GetTimeout(), CApplicationHealthCheck::kNoTimeout);
  // Has no visible effect here; the last line of the test checks that the request was not kept for
  // the later connection.
  health.SetServerState(QVSERVERSTATE_MASTER);

  ASSERT_TRUE(health.Connect());
  // False means that this call connected nothing new; the existing connection stays, as the
  // following calls show.
  EXPECT_FALSE(health.Connect()) << "a second Connect on a connected object";
  health.SetCheckTimer(100);
  EXPECT_EQ(health.GetTimeout(), 100u);
  // False is also what the test with a hanging control expects, so the result does not tell a
  // clean end from a time-out.
  EXPECT_FALSE(health.Disconnect());
  EXPECT_FALSE(health.IsConnected());
  EXPECT_TRUE(pellwin_test::AdminStateRequests().empty());
}

TEST_F(HealthCheckTest, ReportedFlagIsReadOnce) {
  CApplicationHealthCheck health(false);
  // The flag needs no connection, so it can be tested without a thread.
  EXPECT_FALSE(health.IsSetApplicationStateCalled());
  // A healthy report counts as a report too; the flag says that the application called, not what
  // it said.
  health.SetApplicationState(QVAPPSTATE_HEALTHY);
  EXPECT_TRUE(health.IsSetApplicationStateCalled());
  EXPECT_FALSE(health.IsSetApplicationStateCalled());
}

// The redundancy control stops answering: Disconnect returns after its
// time-out, the object can go, and the sink that the control still holds
// answers from the last state.
TEST_F(HealthCheckTest, UnansweringTandrelNeitherHangsDisconnectNorOutlivesTheState) {
  auto health = std::make_unique<CApplicationHealthCheck>();
  ActivateRuntime();
  Registration registration = WaitForRegistration();
  health->SetApplicationState(QVAPPSTATE_FAULTY, "shutting down");

  pellwin_test::SetDisconnectHangs(true);
  EXPECT_FALSE(health->Disconnect());
  EXPECT_FALSE(health->IsConnected());
  // Proves that the thread really is stuck in the control's Disconnect, so the object is destroyed
  // next while its thread is still running.
  ASSERT_TRUE(pellwin_test::WaitForHangingDisconnects(1, kWait));
  health.reset();

  std::u16string text;
  // The sink holds its own shared reference to the health state, so the answer does not need the
  // destroyed object.
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, &text, kWait), E_FAIL);
  EXPECT_EQ(text, u"shutting down");

  pellwin_test::ReleaseHangingDisconnects();
  // The thread left behind must get out of the double before TearDown resets it.
  EXPECT_TRUE(zyl::test::WaitUntil([] { return pellwin_test::HangingDisconnects() == 0; }, kWait));
}

// While Disconnect waits for a thread stuck in the redundancy control, the
// application's other threads keep reporting.
TEST_F(HealthCheckTest, ReportingGoesOnWhileDisconnectWaits) {
  // Replaces the fixture's 500 before the object is constructed, so that Disconnect is still
  // waiting while the other thread reports.
  WriteSetting(u"StopTimeout", 30000);
  CApplicationHealthCheck health;
  ActivateRuntime();
  Registration registration = WaitForRegistration();
  pellwin_test::SetDisconnectHangs(true);

  auto disconnect = std::async(std::launch::async, [&] { return health.Disconnect(); });
  // Only from here on is it certain that the health-check thread hangs and that Disconnect has to
  // wait for it.
  ASSERT_TRUE(pellwin_test::WaitForHangingDisconnects(1, kWait));
  // Runs on its own thread, so a report that blocks shows up as a time-out of wait_for instead of
  // stopping the test at the call.
  auto report = std::async(std::launch::async, [&] {
    health.SetApplicationState(QVAPPSTATE_FAULTY, "still here");
    return health.IsSetApplicationStateCalled();
  });
  ASSERT_EQ(report.wait_for(kWait), std::future_status::ready) << "reporting blocked by Disconnect";
  EXPECT_TRUE(report.get());
  std::u16string text;
  // The hanging call has not ended the registration yet, so the control can still ask and must get
  // the new text.
  EXPECT_EQ(pellwin_test::RunHealthCheck(registration.cookie, &text, kWait), E_FAIL);
  EXPECT_EQ(text, u"still here");

  pellwin_test::ReleaseHangingDisconnects();
  // Once the thread is free, Disconnect has to return promptly and not sit out its long time-out.
  ASSERT_EQ(disconnect.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(disconnect.get());
}

TEST_F(HealthCheckTest, ExportsManageTheirOwnObject) {
  ASSERT_TRUE(ConnectToApplicationHealthCheck());
  // Unlike a second Connect on an object, a second call of the export succeeds; the single Connect
  // call counted at the end shows that it did not register twice.
  EXPECT_TRUE(ConnectToApplicationHealthCheck());
  ActivateRuntime();
  WaitForRegistration();
  DisconnectFromApplicationHealthCheck();
  ASSERT_TRUE(pellwin_test::WaitForDisconnectCalls(1, kWait));
  EXPECT_EQ(pellwin_test::ConnectCalls(), 1);
}

TEST_F(HealthCheckTest, ExportsOnlyDisconnectAnObjectOfTheApplication) {
  // Exists before the exports are called, so they are expected to work on this object and not to
  // make their own.
  CApplicationHealthCheck health(false);
  EXPECT_TRUE(ConnectToApplicationHealthCheck());
  EXPECT_TRUE(health.IsConnected());
  DisconnectFromApplicationHealthCheck();
  EXPECT_FALSE(health.IsConnected());
  // The export ended the connection but left the object alive, since the application owns it.
  EXPECT_TRUE(health.Connect()) << "the application's object is still usable";
}

// The runtime and the redundancy control are other processes: the
// application starts first and waits for them.
ZYL_CHILD(pellwin_runtime) {
  RuntimeEvents events;
  events.Create();
  HoldDeactivated(events);
  events.Activate();
  zyl::test::ChildSay("active");
  // Keeps the process, and with it the runtime's named events, alive until the parent closes the
  // input, for at most 30 seconds if the parent does not.
  zyl::test::ChildHear(std::chrono::seconds(30));
  return 0;
}

// Does not use the fixture, because that would create the runtime's events in this process. The
// needed parts of its set-up are repeated here.
TEST(HealthCheckCrossProcessTest, RegistersOnceTheRuntimeInAnotherProcessIsActive) {
  zyl::test::TempInstance instance;
  ASSERT_EQ(DllRegisterServer(), S_OK);
  WriteSetting(u"PollPeriod", kPollPeriodMs);
  pellwin_test::ResetDoubles();
  pellwin_test::SetRedundantHosts({{ComputerName(), u"PARTNER"}});

  CApplicationHealthCheck health;
  // No runtime exists yet: the thread is already running and waits for the event that the child
  // creates later.
  ASSERT_TRUE(health.IsConnected());
  auto runtime = zyl::test::ChildProcess::Start("pellwin_runtime");
  ASSERT_TRUE(runtime.WaitForLine("active", kWait));
  ASSERT_TRUE(pellwin_test::WaitForConnectCalls(1, kWait));
  // Checked before the child's input is closed, because the runtime's events may disappear with
  // the child.
  EXPECT_TRUE(pellwin_test::Registrations().front().active);
  runtime.CloseInput();
  EXPECT_EQ(runtime.Wait(kWait), 0);
  EXPECT_FALSE(health.Disconnect());
  pellwin_test::ResetDoubles();
  pellwin_test::ShutdownDoubles();
}

// An executable named like the runtime's own data manager connects with
// "don't care" flags; letter case does not matter.
ZYL_CHILD(pellwin_dontcare) {
  RuntimeEvents events;
  events.Create();
  pellwin_test::ResetDoubles();
  pellwin_test::SetRedundantHosts({{ComputerName(), u"PARTNER"}});
  // Stays 1 when no Connect call arrives in time, which tells the parent why no line was printed.
  int code = 1;
  {
    CApplicationHealthCheck health;
    HoldDeactivated(events);
    events.Activate();
    if (pellwin_test::WaitForConnectCalls(1, kWait)) {
      Registration r = pellwin_test::Registrations().front();
      // Nine characters are the length of "RAVOVAVAR"; the time digits behind it change with each
      // run and are left out.
      zyl::test::ChildSay(Utf8(r.name.substr(0, 9)) + " " + std::to_string(r.options_type) + " " +
                          std::to_string(r.options_value));
      code = 0;
    }
  }
  // The inner block has destroyed the health check by now, so the doubles are reset after its
  // disconnect.
  pellwin_test::ResetDoubles();
  pellwin_test::ShutdownDoubles();
  return code;
}

TEST_F(HealthCheckTest, RuntimeDataManagerNameConnectsWithDontCare) {
  std::string link = instance_->Path("RAVOVAVAR");
  // The name under test comes from the executable, so this test program is copied under the data
  // manager's name and started as a child.
  std::filesystem::copy_file(zyl::test::SelfExe(), link);
  std::filesystem::permissions(link, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  auto child = zyl::test::ChildProcess::StartProgram(
      link, zyl::test::ChildArguments("pellwin_dontcare", {}));
  auto line = child.ReadLine(kWait);
  // Without a line, the child's exit code is the only clue to what went wrong, so it goes into the
  // message.
  ASSERT_TRUE(line.has_value()) << "child ended with " << child.Wait(kWait).value_or(-1);
  EXPECT_EQ(*line, "RAVOVAVAR 3 2");  // VT_I4, RC_DONTCARE
  EXPECT_EQ(child.Wait(kWait), 0);
}

}  // namespace
