// The monitor program's command line and its run as a service of the
// instance (created with "-install", run by "zylsvc run", removed with
// "-remove").
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include <string>
#include <vector>

#include "common/registry_util.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;

ChildProcess::Run RunProgram(const std::string& path, const std::vector<std::string>& args) {
  ChildProcess child = ChildProcess::StartProgram(path, args);
  return child.Finish(nullptr, zyl::test::kDefaultWait);
}

std::string Query() { return RunProgram(ZYLSVC_PROGRAM, {"query", "ZylMonitor"}).output; }

class MonitorServiceTest : public zyl::test::InstanceTest {};

TEST_F(MonitorServiceTest, InstallSwitchesCreateTheServiceOthersDoNot) {
  struct Case {
    const char* arg;
    bool installs;
  };
  const Case cases[] = {{"-INSTALL", true}, {"/install", true}, {"-Service", true},
                        {"install", false}, {"-installx", false}, {"-debugx", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(RunProgram(VIGREM_PROGRAM, {c.arg}).code, 0);
    const bool installed = Query().find("SERVICE_NAME: ZylMonitor") != std::string::npos;
    EXPECT_EQ(installed, c.installs);
    if (installed) {
      EXPECT_NE(Query().find("START_TYPE: 2"), std::string::npos);  // automatic
      EXPECT_EQ(RunProgram(VIGREM_PROGRAM, {"-UnregServer"}).code, 0);
      EXPECT_EQ(Query().find("SERVICE_NAME: ZylMonitor"), std::string::npos);
    }
  }
}

TEST_F(MonitorServiceTest, StartedByHandWithoutSwitchItEndsAtOnce) {
  ChildProcess::Run run = RunProgram(VIGREM_PROGRAM, {});
  EXPECT_EQ(run.code, 0);
  EXPECT_FALSE(vigrem::test::MonitorRunning());
}

TEST_F(MonitorServiceTest, DebugBreakHoldsUpTheStart) {
  ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Services\\ZylMonitor",
                                         u"DebugBreak", 1500),
            S_OK);
  const auto started = std::chrono::steady_clock::now();
  ChildProcess monitor = vigrem::test::StartMonitor();
  ASSERT_TRUE(monitor.valid());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(vigrem::test::StopMonitor(monitor), 0);
}

TEST_F(MonitorServiceTest, RunsAsTheInstalledServiceUntilTheStopControl) {
  ASSERT_EQ(RunProgram(VIGREM_PROGRAM, {"-install"}).code, 0);
  ChildProcess service = ChildProcess::StartProgram(ZYLSVC_PROGRAM, {"run", "ZylMonitor"});
  ASSERT_TRUE(zyl::test::WaitUntil([] { return vigrem::test::MonitorRunning(); }, zyl::test::kDefaultWait));
  EXPECT_NE(Query().find("STATE: 4 RUNNING"), std::string::npos) << Query();
  // A second run of a running service is refused.
  EXPECT_NE(RunProgram(ZYLSVC_PROGRAM, {"run", "ZylMonitor"}).code, 0);
  service.Kill(SIGTERM);
  EXPECT_EQ(service.Wait(zyl::test::kDefaultWait), 0);
  EXPECT_FALSE(vigrem::test::MonitorRunning());
  EXPECT_NE(Query().find("STATE: 1 STOPPED"), std::string::npos) << Query();
  EXPECT_EQ(RunProgram(VIGREM_PROGRAM, {"-remove"}).code, 0);
  EXPECT_EQ(Query().find("SERVICE_NAME: ZylMonitor"), std::string::npos);
}

}  // namespace
