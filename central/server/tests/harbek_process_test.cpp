// The Harbek program in a fresh instance: an application process installs
// through COM with its sink, the flag table decides the listeners, a
// registry change re-plans them, the end of the application removes its
// installation, the diagnosis file and the event log show the events; the
// switches of the frame, the start condition, a second instance and crash
// reports.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "central/common/qve_diag_file.h"
#include "central/server/harbek_program.h"
#include "central/server/phys_rpc_server.h"
#include "central/server/tests/harbek_test_support.h"
#include "central/server/tests/test_notify.h"
#include "harbek.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/registry/computer_name.h"
#include "platform/remoting/remoting.h"
#include "platform/remoting/server_lifetime.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using harbek_test::SetNumber;
using harbek_test::SetText;
using zyl::test::ChildProcess;

constexpr auto kWait = zyl::test::kDefaultWait;
// InstallApp hands this one id to each application child, so two children count as the same server
// application. The replacement test also spells it out in its event-log text, and the two must
// stay equal.
constexpr const char16_t* kHarbekApp = u"{5A1D2C11-0000-4000-8000-00000000B002}";

// A missing file gives an empty string, because the iterators of a stream that did not open are at
// their end at once. Pollers can therefore read a log before Harbek has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Signal 0 sends nothing and only asks whether the pid exists; a child that has ended but is not
// yet reaped still counts. Pid 0 is ruled out because kill would take it as the caller's own
// process group, and StartedHarbek returns 0 when it found no process.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The application: installs with its sink, says "installed <hr> <id>",
// then removes on "remove" or ends on end of input.
ZYL_CHILD(harbek_application) {
  // args[0] is the id the sink reports, args[1] the protocol flags.
  if (args.size() < 2) return 2;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  zyl::com::ComPtr<IQvEPhysRPCServerPAL> server;
  HRESULT hr = CoCreateInstance(CLSID_QvEPhysRPCServer, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IQvEPhysRPCServerPAL, server.out_void());
  if (FAILED(hr)) {
    zyl::test::ChildSay("activation " + std::to_string(hr));
    return 3;
  }
  std::u16string uuid = zyl::platform::Utf8ToUtf16Lossy(args[0]);
  // Pid 1 outlives this child, so a server watching only the reported pid would never see the
  // application end. The tests that kill the child thus need Harbek to notice its end in another
  // way.
  auto* notify = new harbek_test::TestNotify(uuid, 1);  // a pid that is not its own
  USHORT id = 0xFFFF;
  // Base 0 lets stoul take the prefix into account, so "0x5" gives 5. The id stays 0xFFFF unless
  // InstallService writes one.
  hr = server->InstallService(static_cast<ULONG>(std::stoul(args[1], nullptr, 0)), notify, &id);
  zyl::test::ChildSay("installed " + std::to_string(hr) + " " + std::to_string(id));
  // Only "remove" gets an answer; other lines are dropped silently, so a test must not wait for a
  // reply to them.
  while (auto line = zyl::test::ChildHear(60s)) {
    if (*line == "remove") {
      zyl::test::ChildSay("removed " + std::to_string(server->RemoveService(id)));
    }
  }
  // The proxy and the child's own reference to the sink go back while COM is still initialized;
  // CoUninitialize has to come last.
  server.reset();
  notify->Release();
  CoUninitialize();
  return 0;
}

// SetUp prepares the registry, the tools folder and the registration but leaves no server running.
// Each test picks its own way to start one: StartHarbek, activation, the service manager or a
// directly started program.
class HarbekProcessTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    harbek_test::SetFakeProtocols();
    // Start condition: one value under the services key.
    SetNumber(kHarbekServicesKey, u"Harbek", 1);
    tools_ = root() + "/tools";
    ASSERT_EQ(::mkdir(tools_.c_str(), 0770), 0);
    ASSERT_EQ(::mkdir((tools_ + "/Diagnosis").c_str(), 0770), 0);
    // Harbek finds its tools folder through this value, and DiagText reads the diagnosis file
    // below the same folder. The directories and the value are in place before the program runs
    // for the first time.
    SetText(QvEDiagFile::kPathKey, u"Path", zyl::platform::Utf8ToUtf16Lossy(tools_));
    SetNumber(QvEDiagFile::kServerKey, u"DiagnoseFile", 2);
    // The start condition above is already set here. A fatal failure inside Run returns only from
    // Run, but googletest still counts it against SetUp and skips the test body.
    Run({"-RegServer"}, 0);
  }
  void TearDown() override {
    // The proxy must be released before CoUninitialize below, and while the server it points to
    // can still answer.
    server_.reset();
    // Only processes held in these two members are stopped here. A test that gets its Harbek by
    // activation, through the service manager or in a local ChildProcess has to see to its end
    // itself.
    for (ChildProcess* child : {&harbek_, &second_}) {
      if (child->valid() && Alive(child->pid())) {
        ::kill(child->pid(), SIGTERM);
        // A wait that runs out becomes -1, so a Harbek that ignores SIGTERM fails here just like
        // one with a nonzero exit code.
        EXPECT_EQ(child->Wait(kWait).value_or(-1), 0) << "Harbek did not stop cleanly";
      }
    }
    CoUninitialize();
    InstanceTest::TearDown();
  }

  static std::string Program() { return HARBEK_PROGRAM; }
  void Run(const std::vector<std::string>& args, int expected) {
    ChildProcess run = ChildProcess::StartProgram(Program(), args);
    auto code = run.Wait(kWait);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, expected);
  }
  std::string EventLog() { return ReadFile(zyl::platform::EventLogFilePath()); }
  // The pid of the Harbek that logged "Service started" after the first
  // `started` of them ("... Harbek[<pid>] 257/1: Service started"); 0 when
  // none came.
  pid_t StartedHarbek(size_t started) {
    // The caller takes `started` before it causes the start; taken later, it could already include
    // the new entry and this wait would run out.
    if (!zyl::test::WaitUntil([&] { return EventCount("Service started") > started; }, kWait)) return 0;
    std::string log = EventLog();
    // Searching from the end picks the newest start. In "Harbek[4711] 257/1: Service started",
    // `at` is the index of "]", 11, and `open` that of "[", 6, so the text taken is 11 - 6 - 1 = 4
    // characters long: "4711".
    size_t at = log.rfind("] 257/1: Service started");
    size_t open = log.rfind('[', at);
    return open == std::string::npos ? 0 : static_cast<pid_t>(std::stol(log.substr(open + 1, at - open - 1)));
  }
  // Counts the occurrences in the whole log, which is read anew on each call because other
  // processes write it. Comparing with an earlier count tells a new event from an old one with the
  // same text.
  size_t EventCount(const std::string& text) {
    std::string log = EventLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // Starts Harbek as a service in the foreground and waits until it serves.
  void StartHarbek() {
    // Counted before the program starts, so that a quick start is not missed.
    size_t started = EventCount("Service started");
    harbek_ = ChildProcess::StartProgram(Program(), {"-Service"});
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return EventCount("Service started") > started; }, kWait));
    // Activation can start a server by itself, as the activation tests below show, so the object
    // is requested only after this Harbek has logged its start.
    ASSERT_EQ(CoCreateInstance(CLSID_QvEPhysRPCServer, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IQvEPhysRPCServerPAL, server_.out_void()),
              S_OK);
  }
  // Probes an id by asking for one of its infos: S_OK means installed, and the value itself is
  // ignored. It goes through server_, which must have been obtained first.
  bool Installed(USHORT id) {
    VARIANT v;
    VariantInit(&v);
    return server_->GetClientInfo(id, 1, 1, &v) == S_OK;
  }
  // The protocols the fake providers in Harbek listen on.
  DWORD Listening() {
    // Bit n stands for the marker file p<n>, which the fake provider creates in PAL_Listen and
    // removes in PAL_StopListen. Files p0 and p3 give 1 + 8 = 0x9. By the expectations below, the
    // bits are RPC, TCP, HTTP and shared memory, from 0 to 3.
    DWORD flags = 0;
    for (int id = 0; id < 4; ++id) {
      if (Exists(root() + "/fakepal/p" + std::to_string(id))) flags |= 1u << id;
    }
    return flags;
  }
  USHORT InstallApp(ChildProcess* app, const std::string& flags) {
    *app = ChildProcess::Start("harbek_application",
                               {zyl::platform::Utf16ToUtf8Lossy(kHarbekApp), flags});
    // The child speaks only after InstallService has returned, so once this line is here the
    // installation is done and callers can check it without polling.
    auto line = app->ReadLine(kWait);
    EXPECT_TRUE(line.has_value());
    // 0xFFFF is the failure value. The checks here do not end the test, so callers compare the
    // result with it before they rely on the id.
    if (!line) return 0xFFFF;
    std::istringstream in(*line);
    std::string word;
    long hr = -1;
    int id = 0xFFFF;
    in >> word >> hr >> id;
    // "installed 0 3" gives hr 0 and id 3. A failed activation such as "activation -5" has no
    // third word: the id keeps 0xFFFF, and both the word and the hr are reported.
    EXPECT_EQ(word, "installed") << *line;
    EXPECT_EQ(hr, 0) << *line;
    return static_cast<USHORT>(id);
  }
  std::string DiagText() {
    WCHAR computer[64];
    DWORD chars = 64;
    if (!GetComputerNameW(computer, &chars)) return {};
    std::string path = tools_ + "/Diagnosis/HarbekW_" +
                       zyl::platform::Utf16ToUtf8Lossy(computer) + "_01.log";
    std::string bytes = ReadFile(path);
    // The file holds UTF-16, so two bytes make one unit. An odd last byte, possible while Harbek
    // is still writing, is left out: 7 bytes give 3 units and 6 copied bytes. An absent file gives
    // an empty text.
    std::u16string wide(bytes.size() / 2, u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    return zyl::platform::Utf16ToUtf8Lossy(wide);
  }
  // Tells a running Harbek that settings have changed, so the new values must be written before
  // the call. The counter is static and keeps rising across the tests of one process, so each
  // write differs from the one before.
  void Touch() {
    static DWORD revision = 0;
    SetNumber(CQvEPhysRPCServer::kSettingsRevisionKey, u"Revision", ++revision);
  }

  std::string tools_;
  // Members rather than locals, so that TearDown still stops the processes when a failed ASSERT
  // leaves the test early.
  ChildProcess harbek_;
  ChildProcess second_;
  zyl::com::ComPtr<IQvEPhysRPCServerPAL> server_;
};

TEST_F(HarbekProcessTest, ApplicationInstallsAndItsEndRemovesTheInstallation) {
  StartHarbek();
  ChildProcess app;
  USHORT id = InstallApp(&app, "0x1");
  ASSERT_NE(id, 0xFFFF);
  EXPECT_TRUE(Installed(id));
  // Level 0, remote on: RPC and shared memory.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Listening() == 0x9; }, kWait)) << Listening();

  // SIGKILL leaves the application no chance to call RemoveService or release its proxy, so the
  // removal has to come from Harbek's own notice of its end. That takes a moment, hence the
  // polling.
  app.Kill(SIGKILL);
  ASSERT_TRUE(app.Wait(kWait).has_value());
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return !Installed(id); }, kWait))
      << "the installation outlived its application";
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Listening() == 0; }, kWait)) << Listening();
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return DiagText().find("Harbek COM-Service started") != std::string::npos; }, kWait));
}

TEST_F(HarbekProcessTest, SecureModeAndRegistryChangesPlanTheListeners) {
  // Set before the start, so the first plan is already made in secure mode.
  SetNumber(CQvEPhysRPCServer::kSecurityKey, u"Level", 1);
  StartHarbek();
  ChildProcess app;
  // 0x5 asks for bit 0 (RPC) and bit 2 (HTTP). Secure mode puts TCP, bit 1, in place of RPC, and
  // shared memory adds bit 3: 2 + 4 + 8 = 0xE.
  USHORT id = InstallApp(&app, "0x5");
  ASSERT_NE(id, 0xFFFF);
  // Secure mode: TCP instead of RPC, HTTP as requested, shared memory.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Listening() == 0xE; }, kWait)) << Listening();

  SetNumber(CQvEPhysRPCServer::kDiscoveryKey, u"RemoteCommunication", 0);
  Touch();
  // Without remote communication only shared memory, bit 3, is left. The installation itself
  // stays, which is why 0xE comes back below without a new InstallService.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Listening() == 0x8; }, kWait)) << Listening();
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return DiagText().find("Remote communication disabled") != std::string::npos; },
      kWait));
  SetNumber(CQvEPhysRPCServer::kDiscoveryKey, u"RemoteCommunication", 1);
  Touch();
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Listening() == 0xE; }, kWait)) << Listening();
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return DiagText().find("Remote communication enabled") != std::string::npos; },
      kWait));

  // The application removes its own installation.
  ASSERT_TRUE(app.WriteLine("remove"));
  // The child answers after RemoveService has returned, so the id can be checked at once. The
  // listeners may close a little later and are polled.
  EXPECT_EQ(app.ReadLine(kWait).value_or(""), "removed 0");
  EXPECT_FALSE(Installed(id));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Listening() == 0; }, kWait)) << Listening();
}

TEST_F(HarbekProcessTest, SecondInstallationOfTheSameServerReplacesTheFirst) {
  StartHarbek();
  ChildProcess first, second;
  USHORT a = InstallApp(&first, "0x4");
  USHORT b = InstallApp(&second, "0x4");
  ASSERT_NE(a, 0xFFFF);
  ASSERT_NE(b, 0xFFFF);
  EXPECT_NE(a, b);
  // No polling: the first installation has to be gone by the time the second InstallService
  // returns.
  EXPECT_FALSE(Installed(a));
  EXPECT_TRUE(Installed(b));
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        return EventLog().find("Server Application {5A1D2C11-0000-4000-8000-00000000B002} "
                               "installed twice. First installation was removed.") !=
               std::string::npos;
      },
      kWait));
  // The end of the first application does not touch the second's.
  first.Kill(SIGKILL);
  ASSERT_TRUE(first.Wait(kWait).has_value());
  second.Kill(SIGKILL);
  ASSERT_TRUE(second.Wait(kWait).has_value());
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return !Installed(b); }, kWait));
}

TEST_F(HarbekProcessTest, LocalServerStartedByActivationEndsWithItsLastClient) {
  size_t started = EventCount("Service started");
  ASSERT_EQ(CoCreateInstance(CLSID_QvEPhysRPCServer, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IQvEPhysRPCServerPAL, server_.out_void()),
            S_OK);
  // The process was started by activation, so there is no ChildProcess for it and its pid comes
  // from the event log.
  const pid_t pid = StartedHarbek(started);
  ASSERT_TRUE(Alive(pid));
  ChildProcess app;
  USHORT id = InstallApp(&app, "0x4");
  EXPECT_NE(id, 0xFFFF);
  app.Kill(SIGKILL);
  ASSERT_TRUE(app.Wait(kWait).has_value());
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return !Installed(id); }, kWait));
  EXPECT_TRUE(Alive(pid)) << "ended while a client held the object";
  // The application is already dead, so this releases the last client's reference, and the server
  // has to end by itself.
  server_.reset();
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return !Alive(pid); }, kWait))
      << "the local server kept running without clients";
}

TEST_F(HarbekProcessTest, LocalServerStartedByActivationEndsWhenEveryClientIsKilled) {
  // Both clients are applications: each activates Harbek and installs.
  size_t started = EventCount("Service started");
  ChildProcess first, second;
  USHORT a = InstallApp(&first, "0x4");
  USHORT b = InstallApp(&second, "0x4");
  EXPECT_NE(a, 0xFFFF);
  EXPECT_NE(b, 0xFFFF);
  const pid_t pid = StartedHarbek(started);
  ASSERT_TRUE(Alive(pid));
  // server_ stays empty in this test, so the two applications are the only clients. Killed, they
  // release nothing, and the server has to find out that they are gone.
  for (ChildProcess* app : {&first, &second}) {
    app->Kill(SIGKILL);
    ASSERT_TRUE(app->Wait(kWait).has_value());
  }
  // The bound for noticing a clientless server comes on top of the usual wait; kWait alone could
  // run out before the server is due to end.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return !Alive(pid); },
                                   zyl::platform::remoting::kClientlessBound + kWait))
      << "the local server outlived its clients";
}

TEST_F(HarbekProcessTest, RunsAsTheServiceOfTheInstance) {
  // "-RegServer" (SetUp) created the service entry.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, u"Harbek", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr) << GetLastError();
  // A failed query gives 0, which is no service state (SERVICE_STOPPED is 1), so the polls below
  // simply go on.
  auto state = [&] {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0u;
  };
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return state() == SERVICE_RUNNING; }, kWait));
  ChildProcess app;
  USHORT id = InstallApp(&app, "0x4");
  EXPECT_NE(id, 0xFFFF);
  SERVICE_STATUS status{};
  // 200 lies in the range Windows leaves to user-defined control codes, 128 to 255. Harbek has no
  // use for it and must log it and keep running, since the stop request comes afterwards.
  ASSERT_TRUE(ControlService(service, 200, &status)) << GetLastError();
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return EventLog().find("Bad service request dwOpcode(200)") != std::string::npos; },
      kWait));
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return state() == SERVICE_STOPPED; }, kWait));
  // Read once without polling, so Harbek has to log its stop before the service is seen as
  // stopped.
  EXPECT_NE(EventLog().find("Service stopped"), std::string::npos);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(HarbekProcessTest, SecondHarbekEndsWhileTheFirstServes) {
  StartHarbek();
  second_ = ChildProcess::StartProgram(Program(), {"-Service"});
  EXPECT_TRUE(second_.Wait(kWait).has_value()) << "the second instance kept running";
  // The first must not only be alive but still serve, which the installation below shows.
  EXPECT_TRUE(Alive(harbek_.pid()));
  ChildProcess app;
  EXPECT_NE(InstallApp(&app, "0x1"), 0xFFFF);
}

TEST_F(HarbekProcessTest, StartConditionDecidesWhetherTheProcessServes) {
  struct Case {
    const char* what;
    bool services_value;
    DWORD setup_running;  // 0xFFFFFFFF: absent
    bool serves;
  };
  const Case cases[] = {
      {"no value under the services key", false, 0xFFFFFFFF, false},
      {"setup running", true, 1, false},
      {"setup finished", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a removed key, so neither the value from SetUp nor that of the case
    // before can satisfy the start condition.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kHarbekServicesKey);
    if (c.services_value) SetNumber(kHarbekServicesKey, u"Harbek", 1);
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kHarbekSharedToolsKey, u"SetupRunning");
    if (c.setup_running != 0xFFFFFFFF)
      SetNumber(kHarbekSharedToolsKey, u"SetupRunning", c.setup_running);
    size_t started = EventCount("Service started");
    ChildProcess run = ChildProcess::StartProgram(Program(), {"-Service"});
    // The event is expected in all three cases, also where the process then ends. Here it shows
    // only that the program came up, not that it serves.
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return EventCount("Service started") > started; }, kWait));
    // For a serving process the wait is meant to run out, so it is kept to 2 s. The others have
    // the full time to end, and has_value is then true exactly when the process ended.
    auto code = run.Wait(c.serves ? 2000ms : kWait);
    EXPECT_EQ(code.has_value(), !c.serves);
    if (c.serves) {
      ::kill(run.pid(), SIGTERM);
      EXPECT_TRUE(run.Wait(kWait).has_value());
    }
  }
}

TEST_F(HarbekProcessTest, SwitchesRegisterAndUnregister) {
  const std::u16string clsid_key = u"CLSID\\" + zyl::platform::FormatGuid(CLSID_QvEPhysRPCServer);
  const std::u16string app_key = u"AppID\\" + zyl::platform::FormatGuid(kHarbekAppId);
  // Registered means here that the class key can be opened; its contents are not looked at.
  auto registered = [&] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, clsid_key.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  };
  ASSERT_TRUE(registered());  // by SetUp's "-RegServer"
  // The event-log source the program registers when it starts.
  const std::u16string source = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Harbek";
  for (auto [name, expected] : {std::pair{u"TypesSupported", 3u}, std::pair{u"CategoryCount", 1u}}) {
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, source.c_str(), name, RRF_RT_REG_DWORD, nullptr,
                           &value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, expected);
  }
  WCHAR service[64] = {};
  DWORD bytes = sizeof service;
  EXPECT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, app_key.c_str(), u"LocalService", RRF_RT_REG_SZ,
                         nullptr, service, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(service), u"Harbek");

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool registered_after;
  };
  // The order matters, as each case starts from the registration the one before left: removed,
  // still removed, registered again, still registered. The first and third also show that the case
  // of a switch does not count.
  const Case cases[] = {
      {{"/UNREGSERVER"}, 0, false},
      // Not last on the line: no switch; the program, not registered, ends
      // with the registry's "not found".
      {{"-RegServer", "now"}, static_cast<int>(ERROR_FILE_NOT_FOUND), false},
      {{"-regserver"}, 0, true},
      {{"-unregserver", "x"}, 0, true},  // runs as the registered local server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ChildProcess run = ChildProcess::StartProgram(Program(), c.args);
    // The condition holds only for the last case, where the program is expected to keep running
    // and the short wait to run out. The second case also has two arguments but leaves nothing
    // registered, so it gets the full wait and an exit code check.
    auto code = run.Wait(c.registered_after && c.args.size() > 1 ? 1500ms : kWait);
    if (c.registered_after && c.args.size() > 1) {
      // A plain local server without clients keeps waiting for them.
      EXPECT_FALSE(code.has_value());
      ::kill(run.pid(), SIGTERM);
      run.Wait(kWait);
    } else {
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(*code, c.exit_code);
    }
    EXPECT_EQ(registered(), c.registered_after);
  }
}

TEST_F(HarbekProcessTest, CrashLeavesANamedReportAndKeepsThree) {
  // Reports go to the instance's dump folder, whichever installation the
  // program runs from.
  const std::string bin = root() + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const std::string program = bin + "/Harbek";
  {
    // The inner block closes the copy before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ifstream in(Program(), std::ios::binary);
    std::ofstream out(program, std::ios::binary);
    out << in.rdbuf();
  }
  // Copying through streams carries over the bytes only, not the permission to execute.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string dumps = root() + "/dump/Diagnosis";
  ASSERT_TRUE(std::filesystem::create_directories(dumps));
  // Four older reports and one file with a different prefix. The crash adds a fifth report, after
  // which only the oldest may be gone: three old ones stay beside the new one, and the other file
  // is left alone.
  const char* old[] = {"dump_20200101_000000_PID=1.dmp", "dump_20200102_000000_PID=1.dmp",
                       "dump_20200103_000000_PID=1.dmp", "dump_20200104_000000_PID=1.dmp",
                       "other_20200101_000000.dmp"};
  for (const char* name : old) std::ofstream(dumps + "/" + name) << "x";

  size_t started = EventCount("Service started");
  ChildProcess run = ChildProcess::StartProgram(program, {"-Service"});
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return EventCount("Service started") > started; }, kWait));
  ::kill(run.pid(), SIGSEGV);
  auto code = run.Wait(kWait);
  ASSERT_TRUE(code.has_value());
  // 128 plus the signal number is the shell's convention for death by a signal; SIGSEGV is 11 on
  // Linux, so this is 139.
  EXPECT_EQ(*code, 128 + SIGSEGV);

  EXPECT_FALSE(Exists(dumps + "/dump_20200101_000000_PID=1.dmp"));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(Exists(dumps + "/" + old[i])) << old[i];
  std::vector<std::string> fresh;
  // The pid in the name separates the new report from the planted ones, which carry PID=1.
  // regex_match compares the whole name, so a longer name does not count.
  std::regex pattern("dump_[0-9]{8}_[0-9]{6}_PID=" + std::to_string(run.pid()) + "\\.dmp");
  for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, pattern)) fresh.push_back(name);
  }
  EXPECT_EQ(fresh.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(dumps.c_str(), &st), 0);
  // create_directories asks for 0777 less the umask, so under a usual umask the narrower 0700
  // comes from the program.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "reports readable by others";
}

}  // namespace
