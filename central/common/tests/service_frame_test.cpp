// The central service frame through a probe program: registration
// switches, the run as a service with its stop, a refused start, the
// single-instance guard and crash reports named after the program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr auto kWait = std::chrono::milliseconds(10000);
constexpr const char16_t* kAppIdKey = u"AppID\\{6E0D51B2-3C11-4F0A-9E21-102233445566}";

class ServiceFrameTest : public zyl::test::InstanceTest {
 protected:
  // Lines until the program ends (or the bound passes).
  static std::vector<std::string> Lines(ChildProcess* child) {
    std::vector<std::string> lines;
    while (auto line = child->ReadLine(kWait)) lines.push_back(*line);
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string Program() { return FRAME_PROBE_PROGRAM; }
};

TEST_F(ServiceFrameTest, SwitchesCompareWithoutCaseAndOnlyAsTheLastArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  const Case cases[] = {
      {{"-RegServer"}, "register"},
      {{"/rEgSeRvEr"}, "register"},
      {{"-UnregServer"}, "unregister"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildProcess run = ChildProcess::StartProgram(Program(), c.args);
    std::vector<std::string> lines = Lines(&run);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, std::string(c.first_line).size()), c.first_line);
    EXPECT_EQ(run.Wait(kWait).value_or(-1), 0);
  }
  // Registered: the AppID names the service.
  ChildProcess reg = ChildProcess::StartProgram(Program(), {"-RegServer"});
  ASSERT_EQ(reg.Wait(kWait).value_or(-1), 0);
  WCHAR text[64] = {};
  DWORD bytes = sizeof text;
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService", RRF_RT_REG_SZ, nullptr,
                         text, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"FrameProbe");
  // A switch followed by more text is none: the program runs as a plain
  // local server (it is registered now) and waits for clients.
  ChildProcess runs = ChildProcess::StartProgram(Program(), {"-UnregServer", "more"});
  EXPECT_EQ(runs.ReadLine(kWait).value_or(""), "registered");
  runs.Kill(SIGKILL);
  runs.Wait(kWait);
  // Unregistration removed the AppID values it wrote.
  ChildProcess unreg = ChildProcess::StartProgram(Program(), {"-UnregServer"});
  ASSERT_EQ(unreg.Wait(kWait).value_or(-1), 0);
  bytes = sizeof text;
  EXPECT_NE(RegGetValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService", RRF_RT_REG_SZ, nullptr,
                         text, &bytes),
            ERROR_SUCCESS);
}

TEST_F(ServiceFrameTest, ServiceRunsUntilStoppedAndASecondInstanceDoesNotServe) {
  ChildProcess service = ChildProcess::StartProgram(Program(), {"-Service"});
  ASSERT_TRUE(service.WaitForLine("serving", kWait));
  ChildProcess second = ChildProcess::StartProgram(Program(), {"-Service"});
  std::vector<std::string> second_lines = Lines(&second);
  const std::optional<int> second_status = second.Wait(kWait);
  ASSERT_TRUE(second_status.has_value());
  EXPECT_NE(*second_status, 0) << "a start that did not serve reports a failure";
  EXPECT_FALSE(Has(second_lines, "registered")) << "a second instance registered class objects";
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  std::vector<std::string> lines = Lines(&service);
  EXPECT_EQ(service.Wait(kWait).value_or(-1), 0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "loop ended");
  EXPECT_EQ(lines[1], "revoked");
  EXPECT_EQ(lines[2], "event 4 Service stopped");
}

TEST_F(ServiceFrameTest, RefusedStartEndsAfterAWaitWithoutServing) {
  ChildProcess service =
      ChildProcess::StartProgram(Program(), {"-Service"}, {"FRAME_PROBE_REFUSE=1"});
  ASSERT_TRUE(service.WaitForLine("refused", kWait));
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.WaitForLine("revoked", kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  EXPECT_TRUE(service.Wait(kWait).has_value());
}

TEST_F(ServiceFrameTest, CrashReportCarriesTheProgramNameAndNoProcessId) {
  const std::string bin = root() + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const std::string program = bin + "/FrameProbe";
  std::filesystem::copy_file(Program(), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ChildProcess service = ChildProcess::StartProgram(program, {"-Service"});
  ASSERT_TRUE(service.WaitForLine("serving", kWait));
  ::kill(service.pid(), SIGSEGV);
  EXPECT_EQ(service.Wait(kWait).value_or(-1), 128 + SIGSEGV);
  std::regex pattern("FrameProbe_[0-9]{8}_[0-9]{6}\\.dmp");
  int reports = 0;
  // In the instance's own dump folder, not beside the program.
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/dump/Diagnosis"))
    reports += std::regex_match(entry.path().filename().string(), pattern) ? 1 : 0;
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(std::filesystem::exists(bin + "/Diagnosis"));
}

}  // namespace
