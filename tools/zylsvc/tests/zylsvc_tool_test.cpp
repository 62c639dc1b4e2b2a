// The zylsvc tool drives a real service through its whole life.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/service/service_status_store.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;

struct Result {
  int code = -1;
  std::string out;
};

Result Zylsvc(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  ChildProcess child = ChildProcess::StartProgram(ZYLSVC_PATH, args, env);
  Result result;
  while (auto line = child.ReadLine(kDefaultWait)) result.out += *line + "\n";
  auto code = child.Wait(kDefaultWait);
  result.code = code ? *code : -1;
  return result;
}

class ZylsvcTest : public zyl::test::InstanceTest {
 protected:
  void TearDown() override {
    zyl::platform::ServiceStatusRecord record;
    if (zyl::platform::ReadServiceStatus(u"Demo", &record) && record.pid > 0 &&
        zyl::platform::IsSameProcessAlive(record.pid, record.start_time))
      ::kill(record.pid, SIGKILL);
    InstanceTest::TearDown();
  }
};

TEST_F(ZylsvcTest, CreateStartQueryStopDelete) {
  std::string program = std::string("\"") + ZYL_TEST_SERVICE_PROGRAM + "\"";
  Result r = Zylsvc({"create", "Demo", program, "--display", "Demo service", "--start", "auto"});
  ASSERT_EQ(r.code, 0) << r.out;

  r = Zylsvc({"list"});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Demo"), std::string::npos);
  EXPECT_NE(r.out.find("STOPPED"), std::string::npos);
  EXPECT_NE(r.out.find("Demo service"), std::string::npos);

  // The started service inherits the tool's environment.
  r = Zylsvc({"start", "Demo", "one"}, {"ZYL_TEST_SERVICE_NAME=Demo"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(zyl::test::WaitUntil(
      [] {
        return Zylsvc({"query", "Demo"}).out.find("STATE: 4 RUNNING") != std::string::npos;
      },
      kDefaultWait));
  r = Zylsvc({"query", "Demo"});
  EXPECT_NE(r.out.find("START_TYPE: 2"), std::string::npos) << r.out;

  r = Zylsvc({"stop", "Demo", "--wait", "10"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Demo STOPPED"), std::string::npos) << r.out;

  r = Zylsvc({"delete", "Demo"});
  EXPECT_EQ(r.code, 0);
  r = Zylsvc({"query", "Demo"});
  EXPECT_EQ(r.code, 1060 & 0xFF);  // ERROR_SERVICE_DOES_NOT_EXIST, cut to 8 bits
}

TEST_F(ZylsvcTest, BadUsageFails) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate"},
                                             {"create", "OnlyName"},
                                             {"create", "X", "/bin/true", "--start", "sometimes"},
                                             {"stop", "X", "--wait"},
                                             {"stop", "X", "--wait", "soon"},
                                             {"stop", "X", "--wait", "-1"}}) {
    EXPECT_EQ(Zylsvc(args).code, 87) << (args.empty() ? "" : args[0]);  // ERROR_INVALID_PARAMETER
  }
}

}  // namespace
