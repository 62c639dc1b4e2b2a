// The project manager reached as the local server of its class, started on
// demand: its running event, its start within 3000 ms, a command call,
// the current project's state, activation by DSN, and the fixed reply when
// it cannot be reached.
#include "monitor/quarrin/project_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "monitor/quarrin/tests/com_instance_test.h"
#include "monitor/quarrin/tests/project_manager_double.h"
#include "monitor/quarrin/tests/test_text.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/comkit/com_ptr.h"
#include "platform/oleaut/bstr.h"

namespace {

using namespace quarrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ProjectManagerTest : public test::ComInstanceTest {
 protected:
  static std::u16string Reply(BSTR* reply) {
    std::u16string text(*reply != nullptr ? *reply : u"", SysStringLen(*reply));
    SysFreeString(*reply);
    *reply = nullptr;
    return text;
  }
  static bool Logged(const test::ProjectManagerDouble& manager, const std::string& line) {
    const std::vector<std::string> log = manager.Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
};

TEST_F(ProjectManagerTest, WithoutTheProjectManagerEveryAccessFailsCleanly) {
  EXPECT_FALSE(IsProjectManagerRunning());
  const auto start = Clock::now();
  EXPECT_EQ(WaitForProjectManager(200), E_FAIL);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_FALSE(StartProjectManager());
  EXPECT_EQ(ConnectProjectManager(nullptr), E_POINTER);
  BSTR reply = nullptr;
  EXPECT_EQ(ProjectManagerCommand(u"<LoadProject><Path>/p</Path></LoadProject>", &reply),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(Reply(&reply), u"<Result>ProjectManager not Running</Result>");
  EXPECT_EQ(ProjectManagerCommand(u"<X/>", nullptr), E_POINTER);
  EXPECT_EQ(SetProjectActive(u"Plant1", u"Activate"), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(IsProjectOpen());
  EXPECT_EQ(CloseCurrentProject(u"Test"), S_OK);
}

TEST_F(ProjectManagerTest, StartedOnDemandItRunsWhileUsedAndTakesCommands) {
  test::ProjectManagerDouble manager(root());
  ASSERT_TRUE(manager.registered());
  EXPECT_FALSE(IsProjectManagerRunning());
  EXPECT_TRUE(StartProjectManager());

  zyl::com::ComPtr<IQvProjectCommands> held;
  ASSERT_EQ(ConnectProjectManager(held.out()), S_OK);
  EXPECT_TRUE(IsProjectManagerRunning());
  EXPECT_EQ(WaitForProjectManager(0), E_FAIL) << "no time at all is no wait";
  EXPECT_EQ(WaitForProjectManager(1000), S_OK);
  BSTR reply = nullptr;
  ASSERT_EQ(ProjectManagerCommand(u"<LoadProject><Path>/p/a b.qpj</Path></LoadProject>", &reply),
            S_OK);
  EXPECT_EQ(Reply(&reply), u"<Result>done</Result>");
  EXPECT_TRUE(Logged(manager, "Command <LoadProject><Path>/p/a b.qpj</Path></LoadProject>"));
  held.reset();
  EXPECT_TRUE(IsProjectManagerRunning()) << "it keeps running when unused";
  EXPECT_TRUE(manager.Stop());
  EXPECT_FALSE(IsProjectManagerRunning());
}

TEST_F(ProjectManagerTest, AnUnsignalledRunningEventIsWaitedForUpTo3000Ms) {
  test::ProjectManagerDouble manager(root());
  ASSERT_TRUE(manager.registered());
  struct Case {
    const char* signal;
    bool started;
    // The start of the program itself counts into both bounds.
    std::chrono::milliseconds at_least, below;
  } cases[] = {{"400", true, 350ms, 10s}, {"never", false, 3000ms, 15s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    manager.Set("signal", c.signal);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kProjectManagerRunningEvent);
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(IsProjectManagerRunning());
    const auto start = Clock::now();
    EXPECT_EQ(StartProjectManager(), c.started);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    CloseHandle(event);
    EXPECT_TRUE(manager.Stop());
  }
}

TEST_F(ProjectManagerTest, ActivationGoesToTheProjectManagerByDsn) {
  test::ProjectManagerDouble manager(root());
  ASSERT_TRUE(manager.registered());
  EXPECT_EQ(SetProjectActive(u"Plant1", u"activate"), S_OK);
  EXPECT_EQ(SetProjectActive(u"Plant 2", u"Deactivate"), S_OK);
  manager.Set("result", "80070005");
  EXPECT_EQ(SetProjectActive(u"Plant3", u"Activate"), E_ACCESSDENIED);
  const std::vector<std::string> expected{"Activate Plant1", "Deactivate Plant 2",
                                          "Activate Plant3"};
  EXPECT_EQ(manager.Log(), expected);
}

TEST_F(ProjectManagerTest, TheCurrentProjectIsClosedOnlyWhenOpen) {
  test::ProjectManagerDouble manager(root());
  ASSERT_TRUE(manager.registered());
  for (const auto& [state, open] : {std::pair{"0", false},
                                    {"1", true},
                                    {"2", true},
                                    {"3", true},
                                    {"4", false},
                                    {"-1", false}}) {
    manager.Set("state", state);
    EXPECT_EQ(IsProjectOpen(), open) << "state " << state;
  }
  manager.Set("state", "0");
  EXPECT_EQ(CloseCurrentProject(u"Caller()"), S_OK);
  for (const std::string& line : manager.Log())
    EXPECT_EQ(line.find("CloseCurrentProject"), std::string::npos) << line;

  manager.Set("state", "2");
  EXPECT_EQ(CloseCurrentProject(u"Caller()"), S_OK);
  EXPECT_TRUE(Logged(manager, "Command <CloseCurrentProject><Caller>Caller()</Caller><ProcessID>" +
                                  std::to_string(GetCurrentProcessId()) +
                                  "</ProcessID></CloseCurrentProject>"));
  const std::u16string long_caller(1000, u'c');
  EXPECT_EQ(CloseCurrentProject(long_caller.c_str()), E_OUTOFMEMORY);
}

}  // namespace
