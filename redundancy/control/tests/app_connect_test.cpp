// Applications and administrators of the redundancy control in processes of
// their own: the program Tandrel runs as the service of a fresh instance;
// a child process connects with the health-check library, this process
// connects raw ITandrel2/ITandrel3 sinks and administers through
// TandrelContainer.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/pellwin/application_health_check.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/running_object_table.h"
#include "redundancy/control/tests/harbek_service_double.h"
#include "redundancy/control/tests/tandrel_service_fixture.h"
#include "tests/support/process_stop.h"

namespace {

using namespace tandrel_test;

inline constexpr zyl::com::TypeLibrary kLib{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};
constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Halvorn\\ZYL\\Redundancy";

// ---- the application with the health-check library (a child process) ----

// Lines on stdin: "fault <text>", "healthy", "state"; answers the server
// state the library was last told as "state <n>".
ZYL_CHILD(health_check_application) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  zyl::platform::EnableRemoting();
  {
    CApplicationHealthCheck check(true, CApplicationHealthCheck::kNoTimeout);
    zyl::test::ChildSay("ready");
    for (;;) {
      std::optional<std::string> line = zyl::test::ChildHear(120s);
      if (!line || *line == "quit") break;
      if (line->rfind("fault ", 0) == 0) {
        check.SetApplicationState(QVAPPSTATE_FAULTY, line->substr(6).c_str());
      } else if (*line == "healthy") {
        check.SetApplicationState(QVAPPSTATE_HEALTHY);
      } else if (*line == "state") {
        zyl::test::ChildSay("state " + std::to_string(static_cast<int>(check.GetServerState())));
      }
    }
  }
  CoUninitialize();
  return 0;
}

// ---- raw sinks in this process ----

struct SinkScript {
  std::mutex lock;
  std::vector<std::string> calls;
  HRESULT health = S_OK;
  std::u16string reason;
  HRESULT events = S_OK;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& call : Calls()) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

class Sink2 : public zyl::com::ObjectRoot, public zyl::com::DualInterface<ITandrel2, kLib> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel2>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrel2>>;
  explicit Sink2(SinkScript* script) : script_(script) {}
  STDMETHODIMP StateNotification(TandrelEnum state) override {
    script_->Add("N" + std::to_string(static_cast<int>(state)));
    return S_OK;
  }
  STDMETHODIMP HealthCheck(VARIANT* reserved) override {
    script_->Add("H");
    std::lock_guard<std::mutex> hold(script_->lock);
    if (!script_->reason.empty() && reserved != nullptr) {
      VariantClear(reserved);
      reserved->vt = VT_BSTR;
      reserved->bstrVal = SysAllocString(script_->reason.c_str());
    }
    return script_->health;
  }

 private:
  SinkScript* script_;
};

class Sink3 : public zyl::com::ObjectRoot, public zyl::com::DualInterface<ITandrel3, kLib> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel3>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrel3>>;
  explicit Sink3(SinkScript* script) : script_(script) {}
  STDMETHODIMP QuerySetState(TandrelEnum state) override { return Add("Q", state); }
  STDMETHODIMP PrepareState(TandrelEnum state) override { return Add("P", state); }
  STDMETHODIMP SetState(TandrelEnum state) override { return Add("S", state); }
  STDMETHODIMP HealthCheck(VARIANT*) override {
    script_->Add("H");
    return S_OK;
  }

 private:
  HRESULT Add(const char* what, TandrelEnum state) {
    script_->Add(what + std::to_string(static_cast<int>(state)));
    return S_OK;
  }
  SinkScript* script_;
};

// An event sink of TandrelContainer.
class EventSink : public zyl::com::ObjectRoot, public ITandrel {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel>>;
  explicit EventSink(SinkScript* script) : script_(script) {}
  STDMETHODIMP QuerySetState(TandrelEnum state, BSTR) override {
    script_->Add("Q" + std::to_string(static_cast<int>(state)));
    return script_->events;
  }
  STDMETHODIMP PrepareState() override {
    script_->Add("P");
    return script_->events;
  }
  STDMETHODIMP SetState() override {
    script_->Add("S");
    return script_->events;
  }
  STDMETHODIMP QueryAlive() override {
    script_->Add("A");
    return script_->events;
  }

 private:
  SinkScript* script_;
};

BSTR Bstr(const char16_t* text) { return SysAllocString(text); }

class ApplicationConnectTest : public TandrelServiceTest {
 protected:
  void SetUp() override {
    TandrelServiceTest::SetUp();
    // Health checks every 500 ms (the suspend limit keeps 500 x 400 above
    // three minutes); a call is late after the shortest time-out, 20 s.
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"HealthCheckInterval", 500);
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"MaxSuspendCycles", 400);
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"HealthCheckTimeout", 20000);
    // The supervision fails over while the central communication service
    // does not run.
    ASSERT_NO_FATAL_FAILURE(harbek_double::InstallHarbek());
    ASSERT_NO_FATAL_FAILURE(harbek_double::StartHarbek());
  }
  void TearDown() override {
    connect_.reset();
    harbek_double::StopHarbek();
    TandrelServiceTest::TearDown();
  }

  // A new container of the service, asked for `I`.
  template <typename I>
  zyl::com::ComPtr<I> NewContainer(REFIID iid) {
    zyl::com::ComPtr<I> container;
    EXPECT_EQ(CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER, iid,
                               container.out_void()),
              S_OK);
    return container;
  }
  // The event connection point of `container` with a new sink of `script`
  // advised (its cookie in `cookie`).
  zyl::com::ComPtr<IConnectionPoint> AdviseSink(IUnknown* container, SinkScript* script,
                                                DWORD* cookie) {
    zyl::com::ComPtr<IConnectionPointContainer> points;
    zyl::com::ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->QueryInterface(IID_IConnectionPointContainer, points.out_void()), S_OK);
    if (!points || points->FindConnectionPoint(IID_ITandrel, point.out()) != S_OK) {
      ADD_FAILURE() << "no connection point";
      return point;
    }
    zyl::com::ComPtr<ITandrel> sink;
    EXPECT_EQ(zyl::com::CreateObject<EventSink>(nullptr, sink.out(), script), S_OK);
    EXPECT_EQ(point->Advise(sink.get(), cookie), S_OK);
    return point;
  }
  std::string EventLog() {
    std::ifstream in(root() + "/log/eventlog.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Suspends or resumes the health checks of `cookie`. One that meets a
  // health-check cycle holding the application's lock answers ERROR_BUSY
  // (170) and is asked again (bounded), as a caller does.
  HRESULT SuspendChecks(LONG cookie, bool suspend) {
    HRESULT hr = ERROR_BUSY;
    WaitUntil(
        [&] {
          hr = suspend ? connect_->SuspendHealthCheck(cookie) : connect_->ResumeHealthCheck(cookie);
          return hr != static_cast<HRESULT>(ERROR_BUSY);
        },
        30s);
    return hr;
  }
  HRESULT Connect2(SinkScript* script, const char16_t* name, LONG* cookie, VARIANT* options = nullptr) {
    zyl::com::ComPtr<ITandrel2> sink;
    EXPECT_EQ(zyl::com::CreateObject<Sink2>(nullptr, sink.out(), script), S_OK);
    BSTR text = Bstr(name);
    VARIANT none;
    VariantInit(&none);
    HRESULT hr = connect_->Connect(sink.get(), cookie, text, options != nullptr ? options : &none);
    SysFreeString(text);
    return hr;
  }
};

TEST_F(ApplicationConnectTest, TheHealthCheckLibraryIsNotifiedAndItsErrorFailsOver) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  HANDLE server = CreateEventW(nullptr, TRUE, TRUE, u"Global\\OSTLIN_PROJECT_COMPUTER_IS_A_SERVER");
  HANDLE deactivate = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Deactivate_ApplicationHealthCheck");
  ResetEvent(deactivate);
  SetHosts({u"HOSTA", u"HOSTB"});  // what the library asks: a server of a pair
  ChildProcess app = ChildProcess::Start("health_check_application");
  ASSERT_TRUE(app.WaitForLine("ready", 30s));
  ASSERT_TRUE(LogHas("connected", 30s)) << Log();
  EXPECT_TRUE(WaitUntil(
      [&] {
        app.WriteLine("state");
        return app.WaitForLine("state 1", 1s);
      },
      30s)) << Log();
  EXPECT_TRUE(LogHas("CFire::NotifyThread - starting"));
  app.WriteLine("fault disk full");
  EXPECT_TRUE(LogHas("WM_HEALTHCHECK FAILED", 30s)) << Log();
  EXPECT_TRUE(LogHas("disconnected", 30s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 4; }, 30s)) << ExtendedState();
  EXPECT_NE(EventLog().find("Error Application Health Check in"), std::string::npos) << EventLog();
  app.WriteLine("quit");
  EXPECT_TRUE(app.Wait(70s).has_value());
  CloseHandle(server);
  CloseHandle(deactivate);
}


// The application hangs in its health check: the supervision fails over
// after "HealthCheckTimeout", and the connection ends once the call
// returns.
TEST_F(ApplicationConnectTest, AHangingHealthCheckIsAWatchdogTimeout) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  HANDLE server = CreateEventW(nullptr, TRUE, TRUE, u"Global\\OSTLIN_PROJECT_COMPUTER_IS_A_SERVER");
  HANDLE deactivate = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Deactivate_ApplicationHealthCheck");
  ResetEvent(deactivate);
  SetHosts({u"HOSTA", u"HOSTB"});
  ChildProcess app = ChildProcess::Start("health_check_application");
  ASSERT_TRUE(app.WaitForLine("ready", 30s));
  ASSERT_TRUE(LogHas("connected", 30s)) << Log();
  ASSERT_TRUE(LogHas("CFire::NotifyThread - starting"));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(zyl::test::StopOutsideExclusiveLocks(app.pid()));
  EXPECT_TRUE(LogHas("Supervise alert: appName:tandrel_app_tests", 60s)) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 19s);
  // The call the stopped application hangs in: its periodic health check,
  // or on a loaded machine a state notification of the connection's start
  // that it had not answered yet. Either is a watchdog timeout.
  EXPECT_TRUE(LogHas("pending C2_HEALTHCHECK", 1s) || LogHas("pending C2_STATENOTIFICATION", 1s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return EventLog().find("Error Watchdog timeout in tandrel_app_tests") != std::string::npos; }, 10s))
      << EventLog();
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 4; }, 30s)) << ExtendedState();
  ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
  EXPECT_TRUE(LogHas("disconnected", 30s)) << Log();
  app.WriteLine("quit");
  EXPECT_TRUE(app.Wait(70s).has_value());
  CloseHandle(server);
  CloseHandle(deactivate);
}

// With "Graceful", or connected with RC_STANDBY_ONERROR, a failed
// application first gives the master role away (standby), and the server
// stays redundant.
TEST_F(ApplicationConnectTest, AFailedApplicationOfAGracefulMasterSendsItToStandby) {
  struct Case {
    const char* name;
    BYTE graceful;
    LONG flags;
  };
  const Case cases[] = {{"the setting Graceful", 1, RC_DEFAULT},
                        {"the connect flag", 0, RC_STANDBY_ONERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, u"Graceful", REG_BINARY, &c.graceful, 1),
        ERROR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
    SinkScript flaky;
    flaky.health = E_FAIL;
    flaky.reason = u"queue full";
    VARIANT flags;
    VariantInit(&flags);
    flags.vt = VT_I4;
    flags.lVal = c.flags;
    LONG cookie = 0;
    ASSERT_EQ(Connect2(&flaky, u"Flaky", &cookie, &flags), S_OK);
    EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 3; }, 60s)) << ExtendedState() << "\n"
                                                                      << Log();
    EXPECT_TRUE(LogHas("appName:\"Flaky\" (cookie:", 10s));
    EXPECT_TRUE(LogHas(") disconnected", 30s)) << Log();
    EXPECT_TRUE(WaitUntil(
        [&] {
          return EventLog().find("Error Application Health Check in Flaky causes failover") !=
                 std::string::npos;
        },
        10s))
        << EventLog();
    EXPECT_TRUE(LogHas("[queue full] [Flaky]")) << "the application's reason in the alarm";
    EXPECT_EQ(ExtendedState(), 3u) << "standby, not fault";
    // The setting is read at the service's start; each case has logs of
    // its own.
    connect_.reset();
    StopService();
    zyl::test::RemoveTree(root() + "/ubx/Diagnosis");
    std::remove((root() + "/log/eventlog.txt").c_str());
  }
}

// A server alone in its pair switches between its roles on request; the
// applications hear each state.
TEST_F(ApplicationConnectTest, ManualFailoverSwitchesTheRoleBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  SinkScript script;
  LONG cookie = 0;
  ASSERT_EQ(Connect2(&script, u"Watcher", &cookie), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return script.Count("N2") >= 1; }, 30s)) << Log();
  zyl::com::ComPtr<ITandrelAdmin> admin = NewContainer<ITandrelAdmin>(IID_ITandrelAdmin);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->ManualFailover(), S_OK);
  EXPECT_EQ(ExtendedState(), 3u);
  EXPECT_TRUE(LogHas("TandrelContainer::ManualFailover - Targetstate 3, ext State: 3: return, hr = 0x0"));
  EXPECT_TRUE(WaitUntil([&] { return script.Count("N3") >= 1; }, 30s)) << Log();
  EXPECT_EQ(admin->ManualFailover(), S_OK);
  EXPECT_EQ(ExtendedState(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return script.Count("N2") >= 2; }, 30s)) << Log();
  // Suspended health checks: the application is not asked meanwhile.
  EXPECT_EQ(SuspendChecks(cookie, true), S_OK);
  EXPECT_TRUE(LogHas("RedConnect::SuspendHealthCheck - appName:\"Watcher\" (cookie:"));
  const size_t checks = script.Count("H");
  EXPECT_FALSE(WaitUntil([&] { return script.Count("H") > checks + 1; }, 2s)) << "one may have been on its way";
  EXPECT_EQ(SuspendChecks(cookie, false), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return script.Count("H") > checks + 2; }, 10s));
  EXPECT_EQ(connect_->SuspendHealthCheck(cookie + 1), E_INVALIDARG);
  EXPECT_EQ(connect_->Disconnect(cookie), S_OK);
}

// "MaxSuspendCycles" 10 with "HealthCheckInterval" 5000 is raised to 36
// cycles of 5000 ms: the application may stay suspended for 36 cycles, the
// 37th fails over.
TEST_F(ApplicationConnectTest, The37thSuspendedCycleFailsOver) {
  SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"HealthCheckInterval", 5000);
  SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"MaxSuspendCycles", 10);
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  SinkScript sleepy;
  LONG cookie = 0;
  ASSERT_EQ(Connect2(&sleepy, u"Sleepy", &cookie), S_OK);
  ASSERT_EQ(SuspendChecks(cookie, true), S_OK);
  const auto suspended = std::chrono::steady_clock::now();
  ASSERT_TRUE(LogHas("max suspend HealthCheck cycles reached (36)", 240s)) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - suspended, 180s);
  EXPECT_EQ(sleepy.Count("H"), 0u);
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 4; }, 30s)) << ExtendedState();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return EventLog().find("Error Application Health Check : suspend excess in Sleepy causes failover") !=
               std::string::npos;
      },
      10s));
  EXPECT_TRUE(WaitUntil([&] { return connect_->Disconnect(cookie) == E_INVALIDARG; }, 30s));
}

TEST_F(ApplicationConnectTest, NameRules) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  SinkScript script;
  struct Case {
    const char16_t* name;
    HRESULT expected;
  };
  const Case cases[] = {
      {u"!Ostlin!", E_INVALIDARG}, {u"a\\b", E_INVALIDARG}, {u"", S_OK},         {u"", S_OK},
      {u"Mixer", S_OK},            {u"Mixer", E_INVALIDARG}, {u"mixer", S_OK},
  };
  std::vector<LONG> cookies;
  for (const Case& c : cases) {
    SCOPED_TRACE(zyl::platform::Utf16ToUtf8Lossy(c.name));
    LONG cookie = 0;
    EXPECT_EQ(Connect2(&script, c.name, &cookie), c.expected);
    if (c.expected == S_OK) {
      EXPECT_NE(cookie, 0);
      cookies.push_back(cookie);
    }
  }
  EXPECT_TRUE(LogHas("appName:!Ostlin! not allowed!"));
  EXPECT_TRUE(LogHas("appName:Mixer already connected!"));
  // Neither sink, or no cookie.
  BSTR name = Bstr(u"Nobody");
  LONG cookie = 0;
  VARIANT none;
  VariantInit(&none);
  EXPECT_EQ(connect_->Connect(nullptr, &cookie, name, &none), E_INVALIDARG);
  EXPECT_EQ(connect_->Connect3(nullptr, &cookie, name, &none), E_INVALIDARG);
  SysFreeString(name);
  EXPECT_NE(EventLog().find("RedConnect::DoConnect - E_INVALIDARG : invalid interface pointer!"), std::string::npos);
  for (LONG c : cookies) EXPECT_EQ(connect_->Disconnect(c), S_OK);
  EXPECT_EQ(connect_->Disconnect(cookies.front()), E_INVALIDARG);
}

// A failing health check of an application that does not care, or while
// health checks are disabled: the state stays.
TEST_F(ApplicationConnectTest, DontCareAndDisabledHealthChecksChangeNoState) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  SinkScript dontcare;
  dontcare.health = E_FAIL;
  VARIANT flags;
  VariantInit(&flags);
  flags.vt = VT_I4;
  flags.lVal = RC_DONTCARE;
  LONG cookie = 0;
  ASSERT_EQ(Connect2(&dontcare, u"Careless", &cookie, &flags), S_OK);
  EXPECT_TRUE(LogHas("appName:\"Careless\" (cookie:", 10s));
  EXPECT_TRUE(LogHas("C2_HEALTHCHECK FAILED", 30s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return connect_->Disconnect(cookie) == E_INVALIDARG; }, 30s))
      << "disconnected by the failure";
  EXPECT_EQ(ExtendedState(), 1u);
  EXPECT_EQ(EventLog().find("causes failover"), std::string::npos) << EventLog();

  const size_t failures_before = LogCount("WM_HEALTHCHECK FAILED");
  SetDword(HKEY_LOCAL_MACHINE, kPolicyKey, u"DisableHealthcheck", 1);
  SinkScript failing;
  failing.health = E_FAIL;
  failing.reason = u"no disk";
  ASSERT_EQ(Connect2(&failing, u"Failing", &cookie), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return failing.Count("H") >= 3; }, 30s));
  EXPECT_EQ(ExtendedState(), 1u);
  EXPECT_EQ(connect_->Disconnect(cookie), S_OK) << "still connected";
  EXPECT_EQ(EventLog().find("causes failover"), std::string::npos) << EventLog();
  EXPECT_EQ(LogCount("WM_HEALTHCHECK FAILED"), failures_before) << "only the calls' own trace lines";
}

// Every broadcast reaches an ITandrel3 sink as QuerySetState, PrepareState,
// SetState of the same state, in this order.
TEST_F(ApplicationConnectTest, AnITandrel3SinkGetsEachBroadcastInThreeSteps) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  SinkScript script;
  zyl::com::ComPtr<ITandrel3> sink;
  ASSERT_EQ(zyl::com::CreateObject<Sink3>(nullptr, sink.out(), &script), S_OK);
  BSTR name = Bstr(u"Steps");
  VARIANT none;
  VariantInit(&none);
  LONG cookie = 0;
  ASSERT_EQ(connect_->Connect3(sink.get(), &cookie, name, &none), S_OK);
  SysFreeString(name);
  ASSERT_TRUE(WaitUntil([&] { return script.Count("S1") >= 1; }, 30s)) << Log();
  zyl::com::ComPtr<ITandrelAdmin> admin = NewContainer<ITandrelAdmin>(IID_ITandrelAdmin);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->SetState(4), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return script.Count("S4") >= 1; }, 30s)) << Log();
  std::vector<std::string> steps;
  for (const auto& call : script.Calls())
    if (call != "H") steps.push_back(call);
  ASSERT_EQ(steps.size() % 3, 0u);
  for (size_t i = 0; i < steps.size(); i += 3) {
    const std::string state = steps[i].substr(1);
    EXPECT_EQ(steps[i], "Q" + state);
    EXPECT_EQ(steps[i + 1], "P" + state);
    EXPECT_EQ(steps[i + 2], "S" + state);
  }
  EXPECT_EQ(steps.back(), "S4");
  EXPECT_EQ(connect_->Disconnect(cookie), S_OK);
}

TEST_F(ApplicationConnectTest, AdministrationTable) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  zyl::com::ComPtr<ITandrelAdmin> admin = NewContainer<ITandrelAdmin>(IID_ITandrelAdmin);
  ASSERT_TRUE(admin);
  zyl::com::ComPtr<ITandrelAdmin2> admin2;
  ASSERT_EQ(admin->QueryInterface(IID_ITandrelAdmin2, admin2.out_void()), S_OK);
  // A standalone server has no role to give away.
  EXPECT_EQ(admin->ManualFailover(), E_FAIL);
  EXPECT_EQ(admin->SetState(5), E_INVALIDARG);
  EXPECT_EQ(admin->SetEnable(1), S_OK);
  EXPECT_EQ(admin->SetEnable(1), S_OK);
  EXPECT_EQ(admin->SetEnable(0), E_FAIL);
  EXPECT_TRUE(LogHas("TandrelContainer::SetEnable - try set to 0 (cur enabled: 1)"));
  EXPECT_TRUE(LogHas("TandrelContainer::ManualFailover - caller uid:0 pid:" + std::to_string(::getpid())));
  // The lists.
  BSTR product = Bstr(u"Ostlin");
  EXPECT_EQ(admin2->SetAutoReboot(nullptr, VARIANT_TRUE, 10, nullptr), E_INVALIDARG);
  EXPECT_EQ(admin2->SetAutoReboot(product, VARIANT_TRUE, -5, nullptr), S_OK);
  EXPECT_TRUE(LogHas("TandrelContainer::ConfigureAutoReboot by Ostlin, bEnable=1 Reason:?"));
  EXPECT_EQ(admin2->DisableIsolation(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(admin2->DisableIsolation(product, nullptr), S_OK);
  EXPECT_TRUE(LogHas("TandrelContainer::DisableIsolation by Ostlin reason: ?"));
  SysFreeString(product);
  VARIANT_BOOL ready = VARIANT_TRUE;
  EXPECT_EQ(admin2->IsPartnerReadyToTakeOver(&ready), S_OK);
  EXPECT_EQ(ready, VARIANT_FALSE);
  // No mapping of the agent: nothing to append to.
  BSTR mac = Bstr(u"001B21AABBCC");
  EXPECT_EQ(admin2->AddNetworkAdapterForIsolation(mac), S_OK);
  SysFreeString(mac);

  // A standalone server has no partner to report.
  ULONG mine = 7, partner = 7;
  zyl::com::ComPtr<ITandrelHelper> helper = Connect();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->GetCurrentStates(&mine, &partner), E_ABORT);
  EXPECT_EQ(mine, 0u);
  EXPECT_EQ(partner, 0u);

  // An event sink that answers other than S_OK puts the server into fault.
  zyl::com::ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(admin->QueryInterface(IID_IConnectionPointContainer, container.out_void()), S_OK);
  zyl::com::ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_ITandrel, point.out()), S_OK);
  SinkScript events;
  // Advises that hold no sink do not count: the first real one is the
  // only sink, and the application string names the runtime's events only
  // from then on.
  zyl::com::ComPtr<ITandrel2> wrong;
  ASSERT_EQ(zyl::com::CreateObject<Sink2>(nullptr, wrong.out(), &events), S_OK);
  DWORD cookie = 5;
  EXPECT_EQ(point->Advise(wrong.get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_TRUE(LogHas("RedConnect::MakeAppString - lRefOstlin=0")) << Log();
  EXPECT_EQ(LogCount("CProxyITandrel::Advise"), 0u);
  zyl::com::ComPtr<ITandrel> sink;
  ASSERT_EQ(zyl::com::CreateObject<EventSink>(nullptr, sink.out(), &events), S_OK);
  ASSERT_EQ(point->Advise(sink.get(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_TRUE(
      LogHas("CProxyITandrel::Advise dwCookie = " + std::to_string(cookie) + ", refcount = 1"))
      << Log();
  EXPECT_TRUE(LogHas("RedConnect::MakeAppString - lRefOstlin=1, len:14, HOSTA\\!Ostlin!")) << Log();
  EXPECT_TRUE(WaitUntil([&] { return events.Count("A") >= 1 && events.Count("S") >= 1; }, 30s)) << Log();
  EXPECT_EQ(ExtendedState(), 1u);
  {
    std::lock_guard<std::mutex> hold(events.lock);
    events.events = S_FALSE;
  }
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 4; }, 30s)) << Log();
  EXPECT_NE(EventLog().find("Error 1 in OstlinFireThread causes failover"), std::string::npos) << EventLog();
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

// A server of a pair alone on the network: the administration moves it
// between its roles; in fault it has no role to give away. Its helper
// reports its own state and the partner's (none).
TEST_F(ApplicationConnectTest, AdministrationOfAPairServerAlone) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  zyl::com::ComPtr<ITandrelAdmin> admin = NewContainer<ITandrelAdmin>(IID_ITandrelAdmin);
  ASSERT_TRUE(admin);
  zyl::com::ComPtr<ITandrelHelper> helper = Connect();
  ASSERT_TRUE(helper);
  struct Step {
    const char* name;
    LONG set_state;  // 0: ManualFailover
    HRESULT expected;
    ULONG state_after;
  };
  const Step steps[] = {
      {"standby on request", 3, S_OK, 3},
      {"master on request", 2, S_OK, 2},
      {"fault on request", 4, S_OK, 4},
      {"no failover in fault", 0, E_FAIL, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.set_state != 0 ? admin->SetState(step.set_state) : admin->ManualFailover(),
              step.expected);
    EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == step.state_after; }, 30s))
        << ExtendedState();
    ULONG mine = 0, partner = 7;
    EXPECT_EQ(helper->GetCurrentStates(&mine, &partner), S_OK);
    EXPECT_EQ(mine, step.state_after);
    EXPECT_EQ(partner, 0u);
  }
  EXPECT_TRUE(LogHas("TandrelContainer::SetState - new state 3 set to 3, return hr = 0x0"))
      << Log();
}

// The administration's lists decide a fault's actions. Products that
// disabled the isolation keep a faulted server on the network (each named
// in the event log and an alarm; the agent is not asked to isolate), and
// one product that does not allow the automatic reboot vetoes it.
// Redundancy's clean-up forgets the lists: the next fault isolates and asks
// for the reboot with the longest delay a product wants.
TEST_F(ApplicationConnectTest, TheAdministrationsListsDecideAFaultsIsolationAndReboot) {
  SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"EnableServerIsolationOnFault", 1);
  SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"EnableAutoRebootOnFault", 1);
  auto requests = [&] {
    std::ifstream in(root() + "/run/shutdown-requests.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The agent's event, which the service sets to isolate.
  HANDLE isolation = CreateEventW(nullptr, TRUE, FALSE, u"Global\\IsolateServerOnFault");
  ASSERT_NE(isolation, nullptr);
  // A server of a pair (a standalone server has no fault actions), alone.
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  {
    zyl::com::ComPtr<ITandrelAdmin2> admin2 = NewContainer<ITandrelAdmin2>(IID_ITandrelAdmin2);
    ASSERT_TRUE(admin2);
    BSTR ostlin = Bstr(u"Ostlin"), maintenance = Bstr(u"maintenance"), archive = Bstr(u"Archive"),
         backup = Bstr(u"backup running");
    EXPECT_EQ(admin2->DisableIsolation(ostlin, maintenance), S_OK);
    EXPECT_EQ(admin2->DisableIsolation(archive, nullptr), S_OK);
    EXPECT_EQ(admin2->SetAutoReboot(ostlin, VARIANT_TRUE, 120, nullptr), S_OK);
    EXPECT_EQ(admin2->SetAutoReboot(archive, VARIANT_FALSE, 0, backup), S_OK);
    for (BSTR text : {ostlin, maintenance, archive, backup}) SysFreeString(text);
    zyl::com::ComPtr<ITandrelAdmin> admin;
    ASSERT_EQ(admin2->QueryInterface(IID_ITandrelAdmin, admin.out_void()), S_OK);
    EXPECT_EQ(admin->SetState(4), S_OK);
  }
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 4; }, 30s)) << ExtendedState();
  for (const char* line :
       {"State changed to FAULT but server isolation is disabled by Archive, reason: ?",
        "State changed to FAULT but server isolation is disabled by Ostlin, reason: maintenance"})
    EXPECT_TRUE(WaitUntil([&] { return EventLog().find(line) != std::string::npos; }, 30s))
        << line << EventLog();
  EXPECT_TRUE(LogHas("number 1012355 [Ostlin] [maintenance]")) << Log();
  EXPECT_TRUE(LogHas("Reboot of computer disabled by Archive, reason: backup running", 30s))
      << Log();
  EXPECT_EQ(EventLog().find("server is isolated"), std::string::npos) << EventLog();
  EXPECT_EQ(WaitForSingleObject(isolation, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(requests(), "");

  connect_.reset();
  ASSERT_TRUE(WaitUntil([] { return !RunningEventSet(); }, 30s));
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  {
    zyl::com::ComPtr<ITandrelAdmin2> admin2 = NewContainer<ITandrelAdmin2>(IID_ITandrelAdmin2);
    ASSERT_TRUE(admin2);
    BSTR ostlin = Bstr(u"Ostlin");
    EXPECT_EQ(admin2->SetAutoReboot(ostlin, VARIANT_TRUE, 120, nullptr), S_OK);
    SysFreeString(ostlin);
    zyl::com::ComPtr<ITandrelAdmin> admin;
    ASSERT_EQ(admin2->QueryInterface(IID_ITandrelAdmin, admin.out_void()), S_OK);
    EXPECT_EQ(admin->SetState(4), S_OK);
  }
  EXPECT_TRUE(WaitUntil([&] { return WaitForSingleObject(isolation, 0) == WAIT_OBJECT_0; }, 30s))
      << Log();
  EXPECT_NE(EventLog().find("State changed to FAULT => server is isolated"), std::string::npos)
      << EventLog();
  ASSERT_TRUE(WaitUntil([&] { return !requests().empty(); }, 30s)) << Log();
  const std::string recorded = requests();
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
  EXPECT_NE(recorded.find("delay=120 "), std::string::npos)
      << "the longest delay of a product" << recorded;
  CloseHandle(isolation);
}

// The events go to the sinks of every container: a sink advised on one
// hears QueryAlive and the state changes while other clients' containers
// come and go, also after the newest of them went.
TEST_F(ApplicationConnectTest, ASinkHearsTheEventsWhileOtherContainersComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  zyl::com::ComPtr<IConnectionPointContainer> older =
      NewContainer<IConnectionPointContainer>(IID_IConnectionPointContainer);
  ASSERT_TRUE(older);
  SinkScript events;
  DWORD cookie = 0;
  zyl::com::ComPtr<IConnectionPoint> point = AdviseSink(older.get(), &events, &cookie);
  ASSERT_TRUE(point);
  ASSERT_TRUE(WaitUntil([&] { return events.Count("A") >= 1; }, 30s)) << Log();

  // A newer container, made and released (as every administrative command
  // and every parsed display name makes one).
  {
    zyl::com::ComPtr<ITandrelAdmin> newer = NewContainer<ITandrelAdmin>(IID_ITandrelAdmin);
    ASSERT_TRUE(newer);
  }
  const size_t alive = events.Count("A");
  EXPECT_TRUE(WaitUntil([&] { return events.Count("A") >= alive + 2; }, 30s)) << Log();

  // A state change made through the newest container reaches the sink of
  // the older one.
  zyl::com::ComPtr<ITandrelAdmin> newest = NewContainer<ITandrelAdmin>(IID_ITandrelAdmin);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->SetState(4), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return events.Count("Q4") >= 1; }, 30s)) << Log();
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// TandrelParse from another process: the name rule of the display names, and
// the moniker it gives binds to the container, whose events reach a sink.
TEST_F(ApplicationConnectTest, TandrelParseGivesTheContainerToAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  zyl::com::ComPtr<IParseDisplayName> parse;
  ASSERT_EQ(CoCreateInstance(CLSID_TandrelParse, nullptr, CLSCTX_LOCAL_SERVER, IID_IParseDisplayName,
                             parse.out_void()),
            S_OK);
  zyl::com::ComPtr<IBindCtx> bind;
  ASSERT_EQ(CreateBindCtx(0, bind.out()), S_OK);
  // The first name behind the colon holds for the server's life, in any case.
  struct NameCase {
    const char16_t* name;
    HRESULT expected;
  };
  zyl::com::ComPtr<IMoniker> moniker;
  for (const NameCase& c : {NameCase{u"Tandrel:A", S_OK}, NameCase{u"Tandrel:a", S_OK},
                            NameCase{u"Tandrel:b", E_ACCESSDENIED}, NameCase{u"Tandrel", E_INVALIDARG}}) {
    std::u16string name(c.name);
    ULONG eaten = 0;
    zyl::com::ComPtr<IMoniker> parsed;
    EXPECT_EQ(parse->ParseDisplayName(bind.get(), name.data(), &eaten, parsed.out()), c.expected)
        << zyl::platform::Utf16ToUtf8Lossy(name);
    if (c.expected != S_OK) continue;
    EXPECT_EQ(eaten, name.size());
    ASSERT_TRUE(parsed);
    moniker = parsed;
  }
  ASSERT_TRUE(moniker);
  DWORD kind = 0;
  EXPECT_EQ(moniker->IsSystemMoniker(&kind), S_OK);
  EXPECT_EQ(kind, MKSYS_POINTERMONIKER);
  zyl::com::ComPtr<ITandrelAdmin2> admin2;
  ASSERT_EQ(moniker->BindToObject(bind.get(), nullptr, IID_ITandrelAdmin2, admin2.out_void()), S_OK);
  VARIANT_BOOL ready = VARIANT_TRUE;
  EXPECT_EQ(admin2->IsPartnerReadyToTakeOver(&ready), S_OK);
  EXPECT_EQ(ready, VARIANT_FALSE) << "standalone";
  zyl::com::ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(moniker->BindToObject(bind.get(), nullptr, IID_IConnectionPointContainer,
                                  container.out_void()),
            S_OK);
  SinkScript events;
  DWORD cookie = 0;
  zyl::com::ComPtr<IConnectionPoint> point = AdviseSink(container.get(), &events, &cookie);
  ASSERT_TRUE(point);
  EXPECT_TRUE(WaitUntil([&] { return events.Count("A") >= 1; }, 30s)) << Log();
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_TRUE(LogHas("TandrelContainer::ParseDisplayName - caller uid:0 pid:" + std::to_string(::getpid())))
      << Log();
}

// ---- callers of another account ----

// Reports the results of an administrator's call, an application's call,
// a display name parsed by TandrelParse, an event sink advised to the
// container and a provider registered with the AS connection watch as
// "admin <hr> connect <hr> parse <hr> advise <hr> watch <hr>".
ZYL_CHILD(foreign_caller) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  zyl::platform::EnableRemoting();
  char line[128];
  {
    zyl::com::ComPtr<ITandrelAdmin> admin;
    HRESULT created = CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITandrelAdmin,
                                       admin.out_void());
    HRESULT administered = admin ? admin->SetState(4) : created;
    zyl::com::ComPtr<IRedundancyConnect> connect;
    created = CoCreateInstance(CLSID_RedundancyConnect, nullptr, CLSCTX_LOCAL_SERVER, IID_IRedundancyConnect,
                               connect.out_void());
    ULONG state = 0;
    HRESULT asked = connect ? connect->GetExtendedState(&state) : created;
    zyl::com::ComPtr<IParseDisplayName> parse;
    created = CoCreateInstance(CLSID_TandrelParse, nullptr, CLSCTX_LOCAL_SERVER, IID_IParseDisplayName,
                               parse.out_void());
    zyl::com::ComPtr<IBindCtx> bind;
    CreateBindCtx(0, bind.out());
    std::u16string name = u"Tandrel:A";
    ULONG eaten = 0;
    zyl::com::ComPtr<IMoniker> moniker;
    HRESULT parsed = parse ? parse->ParseDisplayName(bind.get(), name.data(), &eaten, moniker.out()) : created;
    zyl::com::ComPtr<IConnectionPointContainer> container;
    created = CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                               container.out_void());
    zyl::com::ComPtr<IConnectionPoint> point;
    if (container) created = container->FindConnectionPoint(IID_ITandrel, point.out());
    SinkScript events;
    zyl::com::ComPtr<ITandrel> sink;
    zyl::com::CreateObject<EventSink>(nullptr, sink.out(), &events);
    DWORD cookie = 0;
    HRESULT advised = point ? point->Advise(sink.get(), &cookie) : created;
    if (advised == S_OK) point->Unadvise(cookie);
    zyl::com::ComPtr<IASConnectionWatch> watch;
    created = CoCreateInstance(CLSID_ASConnectionWatch, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IASConnectionWatch, watch.out_void());
    BSTR provider = SysAllocString(u"Foreign");
    LONG provider_cookie = -1;
    HRESULT registered = watch ? watch->RegisterProvider(provider, &provider_cookie) : created;
    SysFreeString(provider);
    if (registered == S_OK) watch->UnregisterProvider(provider_cookie);
    std::snprintf(line, sizeof line, "admin %08X connect %08X parse %08X advise %08X watch %08X",
                  static_cast<unsigned>(administered), static_cast<unsigned>(asked),
                  static_cast<unsigned>(parsed), static_cast<unsigned>(advised),
                  static_cast<unsigned>(registered));
  }
  zyl::test::ChildSay(line);
  CoUninitialize();
  return 0;
}

class ForeignCallerTest : public ApplicationConnectTest {
 protected:
  void SetUp() override {
    // The instance belongs to the group "users", so that a process of
    // another account in that group reaches the program.
    setenv("ZYL_GROUP", "users", 1);
    const group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr);
    users_ = users->gr_gid;
    ApplicationConnectTest::SetUp();
    ASSERT_EQ(::chown(root().c_str(), 0, users_), 0);
    ASSERT_EQ(::chmod(root().c_str(), 0750), 0);
  }
  void TearDown() override {
    ApplicationConnectTest::TearDown();
    unsetenv("ZYL_GROUP");
  }
  // The caller's answer line, run as "nobody" in the group `gid`.
  std::string Call(gid_t gid) {
    std::string command = "exec /usr/bin/setpriv --reuid=65534 --regid=" + std::to_string(gid) +
                          " --clear-groups '" + zyl::test::SelfExe() + "'";
    for (const std::string& arg : zyl::test::ChildArguments("foreign_caller", {})) command += " '" + arg + "'";
    ChildProcess child = ChildProcess::StartProgram("/bin/sh", {"-c", command});
    std::string line = child.ReadLine(60s).value_or("<none>");
    EXPECT_TRUE(child.Wait(30s).has_value());
    return line;
  }
  gid_t users_ = 0;
};

TEST_F(ForeignCallerTest, OnlyAdministratorsAdministerAndTheProductGroupConnects) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  // A member of the product group: an application, no administrator.
  EXPECT_EQ(Call(users_),
            "admin 80070005 connect 00000000 parse 80070005 advise 80070005 watch 00000000");
  EXPECT_TRUE(LogHas("TandrelContainer::SetState - caller uid:65534 pid:")) << Log();
  EXPECT_TRUE(LogHas("-> E_ACCESSDENIED"));
  EXPECT_EQ(ExtendedState(), 1u) << "nothing changed";
  // The groups named in the registry take the place of the defaults.
  SetString(HKEY_LOCAL_MACHINE, kPolicyKey, u"AdminGroups", u"root;users");
  EXPECT_EQ(Call(users_),
            "admin 00000000 connect 00000000 parse 00000000 advise 00000000 watch 00000000");
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 4; }, 30s));
  SetString(HKEY_LOCAL_MACHINE, kPolicyKey, u"AdminGroups", u"root");
  SetString(HKEY_LOCAL_MACHINE, kPolicyKey, u"ConnectGroups", u"root");
  EXPECT_EQ(Call(users_),
            "admin 80070005 connect 80070005 parse 80070005 advise 80070005 watch 80070005");
  EXPECT_TRUE(LogHas("ASConnectionWatch::RegisterProvider - E_ACCESSDENIED: caller uid:65534 pid:"))
      << Log();
}

}  // namespace
