// The agent program's frame without a process: the switch table, the
// refusal of a start for COM soon after a stop (with a set clock), whether
// the agent is needed, and where the text trace goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/outside_components.h"
#include "agent/service_module.h"
#include "platform/base/win_time.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

// Tests the functions around the agent program in the test process itself, and starts a child only
// where a different library directory is needed. The registry and log folder of the test instance
// carry the state: a test writes the settings, calls the function, then reads the result, the
// trace file or the event log. Where a table's rows share that state, each row either sets it up
// afresh or builds on the row before, so the order of the step tables matters.
TEST(OstrigSwitchTest, TheFirstSwitchThatEndsTheLineDecides) {
  // A switch counts only as the last argument: `-RegServer x` gives none, `something -Debug` gives
  // kDebug. It needs a leading `-` or `/`, and case does not matter.
  struct Case {
    std::vector<const char*> args;
    OstrigSwitch expected;
  } cases[] = {
      {{"-RegServer"}, OstrigSwitch::kRegServer},
      {{"/regserver"}, OstrigSwitch::kRegServer},
      {{"-REGSERVER"}, OstrigSwitch::kRegServer},
      {{"-RegServer", "x"}, OstrigSwitch::kNone},
      {{"-UnregServer"}, OstrigSwitch::kUnregServer},
      {{"/Service"}, OstrigSwitch::kService},
      {{"-Install"}, OstrigSwitch::kInstall},
      {{"-start"}, OstrigSwitch::kStart},
      {{"-Debug"}, OstrigSwitch::kDebug},
      {{"-Embedding"}, OstrigSwitch::kNone},
      {{"something", "-Debug"}, OstrigSwitch::kDebug},
      {{"RegServer"}, OstrigSwitch::kNone},
      {{}, OstrigSwitch::kNone},
  };
  for (const Case& test : cases) {
    // The first element stands for the program's own name, so even the empty row passes an
    // argument count of 1.
    std::vector<const char*> argv{"Ostrig"};
    argv.insert(argv.end(), test.args.begin(), test.args.end());
    EXPECT_EQ(ParseOstrigSwitch(static_cast<int>(argv.size()), argv.data()), test.expected)
        << (test.args.empty() ? "(none)" : test.args.front());
  }
}

// A stop time `seconds_ago` before the clock's now.
TEST(OstrigComStartTest, AStartForComWithinSixtySecondsOfAStopIsRefused) {
  // The third field of SYSTEMTIME is the day of the week; the day of the month comes fourth.
  SYSTEMTIME base{2026, 12, 5, 18, 8, 30, 0, 0};
  FILETIME now{};
  ASSERT_TRUE(SystemTimeToFileTime(&base, &now));
  auto stopAt = [&](double seconds_ago) {
    ULONGLONG value = static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    // FILETIME counts in units of 100 ns, so a second is 1e7 of them and 59.9 s is 599,000,000.
    // The signed cast lets a negative age work: subtracting it moves the stop time past `now`.
    value -= static_cast<LONGLONG>(seconds_ago * 1e7);
    FILETIME stop{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    // The time is stored as a SYSTEMTIME, which resolves milliseconds only. The elapsed time is
    // therefore compared with a tolerance of 0.01 s.
    SYSTEMTIME stored{};
    FileTimeToSystemTime(&stop, &stored);
    return stored;
  };
  // Refused means an age from 0 up to but not including 60 seconds. A stop time in the future, as
  // after a clock set back, does not block the start.
  struct Case {
    double seconds_ago;
    bool refused;
  } cases[] = {{0.0, true}, {59.9, true}, {60.0, false}, {3600.0, false}, {-5.0, false}, {-86400.0, false}};
  for (const Case& test : cases) {
    SYSTEMTIME stored = stopAt(test.seconds_ago);
    // Preset to a value that is none of the expected ages, so the check below notices if the
    // function leaves it untouched.
    double elapsed = -1;
    EXPECT_EQ(RefuseComStart(reinterpret_cast<const BYTE*>(&stored), sizeof stored, now, &elapsed), test.refused)
        << test.seconds_ago;
    EXPECT_NEAR(elapsed, test.seconds_ago, 0.01);
  }
  SYSTEMTIME stored = stopAt(1.0);
  // A SYSTEMTIME has 16 bytes, so 15 can't be one and the start goes ahead. These two calls also
  // show that the elapsed-time pointer may be null.
  EXPECT_FALSE(RefuseComStart(reinterpret_cast<const BYTE*>(&stored), 15, now, nullptr)) << "wrong size: no stop";
  EXPECT_FALSE(RefuseComStart(nullptr, 0, now, nullptr));
}

// Gives the derived tests short ways to write registry values. An assertion that fails inside a
// helper ends only the helper, and the test goes on.
class OstrigFrameTest : public test::InstanceTest {
 protected:
  static void PutText(const WCHAR* key, const WCHAR* name) {
    static const WCHAR kValue[] = u"x";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, kValue, sizeof kValue), ERROR_SUCCESS);
  }
  static void PutDword(const WCHAR* key, const WCHAR* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  }
};

TEST_F(OstrigFrameTest, TheAgentIsNeededWithDiscoveryOrCentralCommunicationAndNoSetup) {
  // Either installed component is enough, but the key must hold a value. A running set-up
  // overrides both, and only the exact value 1 means running; 0 and 2 do not.
  struct Case {
    const char* what;
    bool discovery_value;
    bool discovery_key_only;
    bool qve_value;
    int setup;  // -1: none
    bool needed;
  } cases[] = {
      {"nothing", false, false, false, -1, false},
      {"discovery key without values", false, true, false, -1, false},
      {"discovery", true, false, false, -1, true},
      {"central communication", false, false, true, -1, true},
      {"both, set-up running", true, false, true, 1, false},
      {"discovery, set-up 0", true, false, false, 0, true},
      {"discovery, set-up 2", true, false, false, 2, true},
  };
  for (const Case& test : cases) {
    // The rows share one registry, so what the previous row wrote is removed first.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services");
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\Shared Tools", u"SetupRunning");
    if (test.discovery_key_only) {
      // Creates the key with nothing in it, which must not count as installed.
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", 0, nullptr, 0,
                                KEY_WRITE, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    if (test.discovery_value) PutText(u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"path");
    if (test.qve_value) PutText(u"SOFTWARE\\Halvorn\\ZYL\\Services\\QvE", u"path");
    // A row with -1 leaves the value absent, which is a different case from 0.
    if (test.setup >= 0) PutDword(u"SOFTWARE\\Halvorn\\Shared Tools", u"SetupRunning", static_cast<DWORD>(test.setup));
    EXPECT_EQ(IsAgentNeeded(), test.needed) << test.what;
  }
}

TEST_F(OstrigFrameTest, TheTextTraceGoesToTheLogFolderOnlyWhenAsked) {
  const std::string path = TraceFilePath();
  EXPECT_EQ(path, root() + "/log/ostrig.txt");
  const std::string cwd = std::filesystem::current_path().string();
  // Moves into the instance's root so that a trace wrongly written to the current folder would
  // turn up as `ostrig.txt` there. The old folder is restored before the assertions that can end
  // the test early.
  std::filesystem::current_path(root());
  TraceToFile("line %d", 1);
  EXPECT_FALSE(std::filesystem::exists(path)) << "FileTrace missing";
  // The setting is changed between calls in one process, so it has to be read on each call and not
  // kept from the first.
  PutDword(u"Software\\Halvorn\\ZYL\\Discovery", u"FileTrace", 0);
  TraceToFile("line %d", 2);
  EXPECT_FALSE(std::filesystem::exists(path)) << "FileTrace 0";
  PutDword(u"Software\\Halvorn\\ZYL\\Discovery", u"FileTrace", 1);
  TraceToFile("line %d", 3);
  // Longer than the line buffer on purpose; the result must be one shortened line.
  TraceToFile("%s", std::string(3000, 'z').c_str());
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(root() + "/ostrig.txt")) << "not in the current folder";
  std::ifstream file(path);
  std::string first, second;
  ASSERT_TRUE(std::getline(file, first));
  ASSERT_TRUE(std::getline(file, second));
  EXPECT_EQ(first.size(), 15u + 6u);
  EXPECT_EQ(first.substr(12), " : line 3");
  EXPECT_LT(second.size(), 1024u) << "a line is cut to the buffer";
}

TEST_F(OstrigFrameTest, ShutdownAndPreShutdownAreToldFromAStopAndUnknownControlsAreRefused) {
  // The frame lives as long as the program: its stop thread may outlast the
  // test body.
  static CServiceModule* frame = new CServiceModule(nullptr);
  // Only the two shutdown controls may set the flag. Pause, continue and interrogate are accepted
  // without touching it, and 200 stands for a control the frame does not know.
  struct Case {
    DWORD control;
    DWORD result;
    bool shutting_down;
  } cases[] = {
      {SERVICE_CONTROL_STOP, NO_ERROR, false},
      {SERVICE_CONTROL_PAUSE, NO_ERROR, false},
      {SERVICE_CONTROL_CONTINUE, NO_ERROR, false},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, false},
      {SERVICE_CONTROL_SHUTDOWN, NO_ERROR, true},
      {SERVICE_CONTROL_PRESHUTDOWN, NO_ERROR, true},
      {200, ERROR_CALL_NOT_IMPLEMENTED, false},
  };
  for (const Case& test : cases) {
    // The flag belongs to the process and not to the frame, so a row would otherwise see the value
    // left by the one before. It is cleared once more after the loop for the tests that follow.
    SetSystemShuttingDown(false);
    EXPECT_EQ(frame->HandlerEx(test.control, 0, nullptr), test.result) << test.control;
    EXPECT_EQ(IsSystemShuttingDown(), test.shutting_down) << test.control;
  }
  SetSystemShuttingDown(false);
  std::ifstream log(root() + "/log/eventlog.txt");
  std::stringstream text;
  text << log.rdbuf();
  // The refused control must also leave a line in the event log.
  EXPECT_NE(text.str().find("Unknown service request dwControl(200)"), std::string::npos);
}

// Runs the shell-extension synchronisation (and the firewall call) with the
// library directory the parent chose, and says the synchronisation's result.
ZYL_CHILD(ostrig_outside_components) {
  // Both calls are made in every run, so one child serves the tests of both libraries; each test
  // looks at its own call counters.
  const HRESULT hr = SyncShellExtensionRegistration();
  EnableFirewallAccess();
  char line[32];
  std::snprintf(line, sizeof line, "sync 0x%08x", static_cast<unsigned>(hr));
  test::ChildSay(line);
  return 0;
}

class OstrigOutsideComponentsTest : public OstrigFrameTest {
 protected:
  // The synchronisation's result line with the stand-ins of `kind`
  // ("full", "partial", or "none": an empty directory).
  std::string Run(const std::string& kind) {
    const std::string dir = std::string(OUTSIDE_LIBS_DIR) + "/outside-" + kind;
    // Needed for "none", whose directory must exist and be empty. For the other kinds the call
    // changes nothing if the directory is there.
    std::filesystem::create_directories(dir);
    test::ChildProcess child = test::ChildProcess::StartProgram(
        test::SelfExe(), test::ChildArguments("ostrig_outside_components", {}), {"ZYL_LIB_DIR=" + dir});
    const std::string said = child.ReadLine(std::chrono::seconds(30)).value_or("no answer");
    // Waiting for the exit also makes sure that the child's registry writes are finished before a
    // counter is read.
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), std::optional<int>(0));
    return said;
  }
  // A missing counter reads as 0, since a library that was not called has written nothing.
  static DWORD Calls(const WCHAR* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZylTest\\OutsideCalls", name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
      return 0;
    return value;
  }
  static void SetInstalled(bool installed) {
    if (installed) {
      PutText(u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path");
    } else {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery");
    }
  }
};

TEST_F(OstrigOutsideComponentsTest, TheShellExtensionsRegistrationFollowsTheDiscoveryInstallation) {
  // The steps build on each other: the registration left by one is the starting state of the next,
  // and the counters are running totals. The second step registers (1, 0), the third finds that
  // done, the fourth fails without any call, and the fifth unregisters (1, 1). Changing the order
  // changes the expected numbers.
  const struct {
    const char* what;
    const char* libraries;
    bool installed;
    const char* said;
    DWORD registrations;
    DWORD unregistrations;
  } steps[] = {
      {"no shell extension installed", "none", true, "sync 0x80004005", 0, 0},
      {"installed, not registered: registered", "full", true, "sync 0x00000000", 1, 0},
      {"installed and registered: nothing to do", "full", true, "sync 0x00000000", 1, 0},
      {"an export missing: its error", "partial", false, "sync 0x8002802f", 1, 0},
      {"registered, not installed: unregistered", "full", false, "sync 0x00000000", 1, 1},
      {"neither: nothing to do", "full", false, "sync 0x00000000", 1, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    SetInstalled(step.installed);
    EXPECT_EQ(Run(step.libraries), step.said);
    EXPECT_EQ(Calls(u"DllRegisterServer"), step.registrations);
    EXPECT_EQ(Calls(u"DllUnregisterServer"), step.unregistrations);
  }
}

TEST_F(OstrigOutsideComponentsTest, TheFirewallLibraryIsCalledOnlyWhenAskedAndComplete) {
  // `calls` is a running total as well. Only the second step reaches the function; the later ones
  // keep the 1, which shows that an incomplete or absent library is not called.
  const struct {
    const char* what;
    DWORD admin;
    const char* libraries;
    DWORD calls;
  } steps[] = {
      {"not asked", 0, "full", 0},
      {"asked", 1, "full", 1},
      {"asked, a function missing", 1, "partial", 1},
      {"asked, not installed", 1, "none", 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    PutDword(u"Software\\Halvorn\\ZYL\\Discovery", u"ZylFireWallAdmin", step.admin);
    // The synchronisation's answer is ignored here; this test is about the firewall call made by
    // the same child.
    Run(step.libraries);
    EXPECT_EQ(Calls(u"EnableZylForXPFireWall"), step.calls);
  }
  // The setting is reported every time.
  std::ifstream log(platform::EventLogFilePath());
  const std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("RegValue(ZylFireWallAdmin) == 0"), std::string::npos) << all;
  EXPECT_NE(all.find("RegValue(ZylFireWallAdmin) == 1"), std::string::npos) << all;
}

}  // namespace
}  // namespace zyl::agent
