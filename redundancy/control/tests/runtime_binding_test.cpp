// The program Tandrel as the service of a fresh instance with the product
// runtime in a process of its own (tests/fake_runtime.cpp): the runtime
// comes up and is bound, the tags follow the state, system alarms reach the
// runtime's alarm server, the "@RM_MASTER" tag asks for a role, and the
// high-load watchdog puts a blocked server into FAULT with a recorded
// reboot request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "redundancy/control/tests/harbek_service_double.h"
#include "redundancy/control/tests/tandrel_service_fixture.h"
#include "tests/support/process_stop.h"

namespace {

using namespace tandrel_test;

inline constexpr zyl::com::TypeLibrary kLib{&LIBID_TANDRELLib, 1, 0, u"tandrel.tlb"};

// The runtime's output, kept, so that lines can be looked for in any order.
class RuntimeProcess {
 public:
  RuntimeProcess() : child_(ChildProcess::StartProgram(FAKE_RUNTIME, {})) {}
  ~RuntimeProcess() { Quit(); }

  // A line containing `text` was written (now or within `wait`).
  bool Has(const std::string& text, std::chrono::milliseconds wait = kDefaultWait) {
    return HasTimes(text, 1, wait);
  }
  bool HasTimes(const std::string& text, size_t times, std::chrono::milliseconds wait = kDefaultWait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (Count(text) >= times) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<std::string> line = child_.ReadLine(std::min(left, std::chrono::milliseconds(200)));
      if (line) lines_.push_back(*line);
    }
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  void Say(const std::string& line) { child_.WriteLine(line); }
  void Quit() {
    if (!child_.valid() || ended_) return;
    ended_ = true;
    child_.WriteLine("quit");
    EXPECT_TRUE(Has("ended", 30s)) << All();
    EXPECT_EQ(child_.Wait(30s), 0);
  }

 private:
  ChildProcess child_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

class RuntimeBindingTest : public TandrelServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TandrelServiceTest::SetUp());
    auto reg = ChildProcess::StartProgram(FAKE_RUNTIME, {"-RegServer"});
    ASSERT_EQ(reg.Wait(kDefaultWait), 0);
    // Supervision cycles every 500 ms (the suspend limit keeps 500 x 400
    // above three minutes).
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"HealthCheckInterval", 500);
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"MaxSuspendCycles", 400);
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"OstlinNotifyDelay", 2);
    // The supervision fails over while the central communication service
    // does not run.
    ASSERT_NO_FATAL_FAILURE(harbek_double::InstallHarbek());
    ASSERT_NO_FATAL_FAILURE(harbek_double::StartHarbek());
  }
  void TearDown() override {
    connect_.reset();
    StopService();
    harbek_double::StopHarbek();
    TandrelServiceTest::TearDown();
  }

  std::string ShutdownRequests() {
    std::ifstream in(root() + "/run/shutdown-requests.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Blocks the whole service process for `how_long` (the watchdog's view of
  // a system overload).
  void Freeze(std::chrono::seconds how_long) {
    const pid_t pid = static_cast<pid_t>(zyl::redundancy::test::ServiceProcessId());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(zyl::test::StopOutsideExclusiveLocks(pid));
    std::this_thread::sleep_for(how_long);  // the stimulus itself: the process stands still this long
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
  }
};

// A standalone server binds the running runtime after "OstlinNotifyDelay"
// cycles: the server name once, the state tags; it starts neither the AS
// handling nor the "@RM_MASTER" reader. The runtime's end releases it.
TEST_F(RuntimeBindingTest, AStandaloneServerBindsTheTagsOnly) {
  RuntimeProcess runtime;
  ASSERT_TRUE(runtime.Has("ready"));
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  EXPECT_TRUE(runtime.Has("tag @RM_SERVER_NAME=HOSTA", 60s)) << runtime.All() << Log();
  EXPECT_TRUE(runtime.Has("tag @RedundantServerState=ui2:4")) << runtime.All();
  EXPECT_TRUE(runtime.Has("tag @RM_MASTER=ui2:0")) << runtime.All();
  EXPECT_TRUE(LogHas("QueryAlive : m_sOstlinCountdown 1")) << "bound after two active cycles";
  EXPECT_EQ(LogCount("QueryAlive : m_sOstlinCountdown"), 2u) << Log();
  EXPECT_TRUE(LogHas("RC_Mod::InitOstlin - done, return hRet = 0")) << Log();
  EXPECT_EQ(runtime.Count("tag cyclic"), 0u);
  EXPECT_EQ(LogCount("SetupASHandling"), 0u);

  runtime.Quit();
  EXPECT_TRUE(LogHas("RC_Mod::ReleaseOstlin - done", 30s)) << Log();
}

// On a server of a pair the runtime's "@RM_MASTER" asks for the role: 0 on
// the master makes it standby, 1 master again; a value of bad quality is
// ignored. The release cancels the cyclic read.
TEST_F(RuntimeBindingTest, TheRmMasterTagSwitchesTheRoleOfAPairServer) {
  SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"CooldownTime", 1000);
  RuntimeProcess runtime;
  ASSERT_TRUE(runtime.Has("ready"));
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  ASSERT_TRUE(runtime.Has("tag cyclic @RM_MASTER", 60s)) << runtime.All() << Log();
  ASSERT_TRUE(runtime.Has("tag @RedundantServerState=ui2:1")) << runtime.All();
  EXPECT_TRUE(runtime.Has("tag @RM_MASTER_NAME=HOSTA")) << runtime.All();

  runtime.Say("rm_master 0 0");  // bad quality
  ASSERT_TRUE(runtime.Has("delivered")) << runtime.All();
  EXPECT_EQ(ExtendedState(), 2u);

  runtime.Say("rm_master 0 192");
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 3; }, 30s)) << ExtendedState() << "\n" << Log();
  EXPECT_TRUE(runtime.Has("tag @RedundantServerState=ui2:2")) << runtime.All();
  EXPECT_TRUE(runtime.Has("tag @RM_MASTER_NAME=HOSTB")) << runtime.All();

  runtime.Say("rm_master 1 192");
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 2; }, 30s)) << ExtendedState() << "\n" << Log();
  EXPECT_TRUE(runtime.Has("tag @RM_MASTER=ui2:1")) << runtime.All();
  // The state tags followed every change; the name was written once.
  EXPECT_GE(runtime.Count("tag @RedundantServerState"), 3u);
  EXPECT_EQ(runtime.Count("tag @RM_SERVER_NAME"), 1u);

  connect_.reset();
  StopService();
  EXPECT_TRUE(runtime.Has("tag cancel")) << runtime.All();
}

// The service process stands still for 6 s: the watchdog puts the server
// into FAULT with alarm 1012351 at the runtime's alarm server, and with the
// automatic reboot enabled one reboot request is recorded (the machine is
// not this instance's to restart). "@RM_MASTER" cannot make it master.
TEST_F(RuntimeBindingTest, ABlockedServerFaultsAndItsRebootIsRecorded) {
  SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"EnableAutoRebootOnFault", 1);
  RuntimeProcess runtime;
  ASSERT_TRUE(runtime.Has("ready"));
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  ASSERT_TRUE(runtime.Has("tag @RedundantServerState=ui2:1", 60s)) << runtime.All() << Log();

  ASSERT_NO_FATAL_FAILURE(Freeze(6s));
  EXPECT_TRUE(runtime.Has("alarm 1012351 32 HOSTA|CheckHighLoad", 30s)) << runtime.All() << Log();
  EXPECT_TRUE(WaitUntil([&] { return ExtendedState() == 4; }, 30s)) << ExtendedState();
  EXPECT_TRUE(runtime.Has("tag @RedundantServerState=ui2:3")) << runtime.All();
  EXPECT_TRUE(runtime.Has("alarm 1012362 32 60|")) << runtime.All();
  // In fault a request for the master role cannot be met: the tags are
  // written back with the state in force.
  const size_t written = runtime.Count("tag @RedundantServerState=ui2:3");
  runtime.Say("rm_master 1 192");
  EXPECT_TRUE(runtime.Has("delivered")) << runtime.All();
  EXPECT_TRUE(runtime.HasTimes("tag @RedundantServerState=ui2:3", written + 1)) << runtime.All() << Log();
  EXPECT_EQ(ExtendedState(), 4u);
  EXPECT_TRUE(WaitUntil([&] { return !ShutdownRequests().empty(); }, 30s)) << Log();
  const std::string requests = ShutdownRequests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;
  EXPECT_NE(requests.find("delay=60 force=1 reboot=1"), std::string::npos) << requests;
}

// "EnableHighLoadWatchdog" 0: the same standstill leaves the server as it
// was.
TEST_F(RuntimeBindingTest, AWatchdogSwitchedOffLeavesABlockedServerAlone) {
  SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"EnableHighLoadWatchdog", 0);
  RuntimeProcess runtime;
  ASSERT_TRUE(runtime.Has("ready"));
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  ASSERT_NO_FATAL_FAILURE(Freeze(6s));
  // The alarm of the standstill would come within the next watchdog cycle.
  EXPECT_FALSE(runtime.Has("alarm 1012351", 3s)) << runtime.All();
  EXPECT_EQ(ExtendedState(), 2u);
  EXPECT_EQ(ShutdownRequests(), "");
}

// An application of the product that is always healthy.
class HealthyApplication : public zyl::com::ObjectRoot,
                           public zyl::com::DualInterface<ITandrel2, kLib> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<ITandrel2>,
                                            zyl::com::ImplementsVia<IDispatch, ITandrel2>>;
  STDMETHODIMP StateNotification(TandrelEnum) override { return S_OK; }
  STDMETHODIMP HealthCheck(VARIANT*) override { return S_OK; }
};

// The application string that the redundancy state clients receive names
// the runtime ("!Ostlin!", and the application "OstlinRT") only while it is
// bound, and follows the binding both ways.
TEST_F(RuntimeBindingTest, TheApplicationStringFollowsTheRuntimeBinding) {
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTX", u"HOSTY"}, 1));
  zyl::com::ComPtr<ITandrel2> application;
  ASSERT_EQ(zyl::com::CreateObject<HealthyApplication>(nullptr, application.out()), S_OK);
  BSTR name = SysAllocString(u"OstlinRT");
  VARIANT none;
  VariantInit(&none);
  LONG cookie = 0;
  ASSERT_EQ(connect_->Connect(application.get(), &cookie, name, &none), S_OK);
  SysFreeString(name);
  const std::string without = "RedConnect::MakeAppString - lRefOstlin=0, len:5, HOSTA";
  const std::string with =
      "RedConnect::MakeAppString - lRefOstlin=0, len:23, HOSTA\\!Ostlin!\\OstlinRT";
  EXPECT_TRUE(LogHas(without)) << Log();
  {
    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.Has("ready"));
    EXPECT_TRUE(runtime.Has("tag @RM_SERVER_NAME=HOSTA", 60s)) << runtime.All() << Log();
    EXPECT_TRUE(LogHas(with, 30s)) << Log();
    runtime.Quit();
  }
  EXPECT_TRUE(LogHas("RC_Mod::ReleaseOstlin - done", 30s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return LogCount(without) >= 2; }, 30s)) << Log();
  EXPECT_EQ(connect_->Disconnect(cookie), S_OK);
}

}  // namespace

namespace {

using namespace tandrel_test;

VARIANT Text(const char16_t* text) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

VARIANT Number(LONG value) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  v.lVal = value;
  return v;
}

// The AS connections of the runtime's data manager reach the driver as the
// "Ostlin" provider (omitted and empty channels left out, state changes and
// online edits followed), and a provider in another process reports through
// the program's ASConnectionWatch class. The release unregisters them all.
TEST_F(RuntimeBindingTest, AsConnectionsOfTheRuntimeAndOfAnotherProcessReachTheDriver) {
  SetString(HKEY_LOCAL_MACHINE, u"Software\\HALVORN\\Redundancy\\Tandrel\\ASConnsOmitted", u"Conn#1", u"C2");
  RuntimeProcess runtime;
  ASSERT_TRUE(runtime.Has("ready"));
  for (const char* command : {"conn AS1 C1 0", "conn AS2 C2 0", "conn AS3 - 0", "conn AS4 C4 3"}) {
    runtime.Say(command);
    ASSERT_TRUE(runtime.Has(std::string("done ") + command + " 0")) << runtime.All();
  }
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  ASSERT_TRUE(LogHas("RC_Mod::EnumASConnections - conn list rebuilt !", 60s)) << Log();
  EXPECT_TRUE(LogHas("RC_Mod::EnumASConnections - \"AS1\" / channel \"C1\" registered"));
  EXPECT_TRUE(LogHas("RC_Mod::EnumASConnections - ignoring conn \"AS2\" / channel \"C2\""));
  EXPECT_TRUE(LogHas("RC_Mod::EnumASConnections - ignoring conn \"AS3\" / channel \"\""));
  EXPECT_TRUE(LogHas("RedDrv::ASInput - number of AS 1, 1 Providers")) << Log();

  runtime.Say("state AS4 0");
  EXPECT_TRUE(LogHas("RedDrv::ASInput - number of AS 2, 1 Providers")) << Log();
  runtime.Say("conn AS5 C5 0");  // added online
  EXPECT_TRUE(LogHas("RedDrv::ASInput - number of AS 3, 1 Providers")) << Log();
  runtime.Say("remove AS1");
  EXPECT_TRUE(WaitUntil([&] { return LogCount("RedDrv::ASInput - number of AS 2, 1 Providers") >= 2; }, kDefaultWait))
      << Log();

  {
    zyl::com::ComPtr<IASConnectionWatch> watch;
    ASSERT_EQ(CoCreateInstance(CLSID_ASConnectionWatch, nullptr, CLSCTX_LOCAL_SERVER, IID_IASConnectionWatch,
                               watch.out_void()),
              S_OK);
    BSTR name = SysAllocString(u"Ext");
    LONG cookie = -1;
    EXPECT_EQ(watch->RegisterProvider(name, &cookie), S_OK);
    SysFreeString(name);
    VARIANT names = Text(u"X1"), state = Number(1), errors;
    VariantInit(&errors);
    EXPECT_EQ(watch->Add(cookie, names, &errors), S_OK);
    VariantClear(&errors);
    EXPECT_EQ(watch->Update(cookie, names, state, &errors), S_OK);
    VariantClear(&errors);
    VariantClear(&names);
    EXPECT_TRUE(LogHas("RedDrv::ASInput - number of AS 3, 2 Providers")) << Log();
  }
  // The watch object went with its provider.
  EXPECT_TRUE(WaitUntil([&] { return LogCount("RedDrv::ASInput - number of AS 2, 1 Providers") >= 3; }, kDefaultWait))
      << Log();

  connect_.reset();
  StopService();
  runtime.Say("registered");
  EXPECT_TRUE(runtime.Has("registered 0")) << runtime.All();
}

// A binding of the runtime on a server of a pair starts the AS count over:
// a count that had settled is unstable again until the new connections
// settle. The runtime here has none, so nothing else moves the count: it
// has settled after the first binding and its release (two equal counts),
// and the second binding resets it.
TEST_F(RuntimeBindingTest, ANewBindingMakesASettledAsCountUnstable) {
  const std::string bound = "RC_Mod::InitOstlin - SetupASHandling returned";
  const std::string reset = "SetupASHandling - Reset AS-Stability";
  ASSERT_NO_FATAL_FAILURE(Start({u"HOSTA", u"HOSTB"}, 2));
  size_t resets = 0;
  for (size_t binding = 1; binding <= 2; ++binding) {
    SCOPED_TRACE(binding);
    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.Has("ready"));
    ASSERT_TRUE(WaitUntil([&] { return LogCount(bound) >= binding; }, 60s)) << Log();
    if (binding == 2) { EXPECT_EQ(LogCount(reset), resets + 1) << Log(); }
    resets = LogCount(reset);
    runtime.Quit();
    ASSERT_TRUE(WaitUntil([&] { return LogCount("RC_Mod::ReleaseOstlin - done") >= binding; }, 30s))
        << Log();
  }
  EXPECT_TRUE(LogHas("WM_AS_TRIGGER , RQ_UPDATE_AS")) << "the count settled again" << Log();
}

}  // namespace
