#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>

#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

ZYL_CHILD(echo_root) {
  zyl::test::ChildSay(std::getenv("ZYL_ROOT") ? std::getenv("ZYL_ROOT") : "");
  auto line = zyl::test::ChildHear(5s);
  if (!line) return 3;
  zyl::test::ChildSay("got " + *line);
  return args.empty() ? 0 : std::atoi(args[0].c_str());
}

TEST(TempInstanceTest, ExportsAFreshRootAndRemovesIt) {
  std::string root;
  {
    zyl::test::TempInstance instance;
    root = instance.root();
    struct stat st;
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(std::string(std::getenv("ZYL_ROOT")), root);
  }
  struct stat st;
  EXPECT_NE(stat(root.c_str(), &st), 0);
}

TEST(ChildProcessTest, ChildSeesRootTalksAndReturnsItsCode) {
  zyl::test::TempInstance instance;
  auto child = zyl::test::ChildProcess::Start("echo_root", {"7"});
  auto first = child.ReadLine(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, instance.root());
  ASSERT_TRUE(child.WriteLine("ping"));
  EXPECT_TRUE(child.WaitForLine("got ping", 10s));
  EXPECT_EQ(child.Wait(10s), std::optional<int>(7));
}

// A variable given to the child replaces the inherited one of that name
// (the KDC programs of the Kerberos tests must use the test's files, not
// those of the calling shell).
TEST(ChildProcessTest, GivenVariablesReplaceInheritedOnes) {
  ::setenv("ZYL_SUPPORT_TEST_VALUE", "inherited", 1);
  auto child = zyl::test::ChildProcess::StartProgram("/usr/bin/printenv", {"ZYL_SUPPORT_TEST_VALUE"},
                                                     {"ZYL_SUPPORT_TEST_VALUE=given"});
  ::unsetenv("ZYL_SUPPORT_TEST_VALUE");
  auto run = child.Finish(nullptr, 10s);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.output, "given\n");
}

TEST(ChildProcessTest, KilledChildReportsSignal) {
  auto child = zyl::test::ChildProcess::Start("echo_root");
  ASSERT_TRUE(child.ReadLine(10s).has_value());
  EXPECT_FALSE(child.Wait(50ms).has_value());
  child.Kill(9);
  EXPECT_EQ(child.Wait(10s), std::optional<int>(128 + 9));
}

// Waits for a child that does not end while a timer interrupts it every few
// milliseconds; says "timed out" when the wait kept its bound.
ZYL_CHILD(interrupted_waiter) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART: calls see EINTR
  itimerval every{{0, 5000}, {0, 5000}};
  setitimer(ITIMER_REAL, &every, nullptr);
  auto sleeper = zyl::test::ChildProcess::Start("echo_root");
  if (!sleeper.ReadLine(5s)) return 2;
  bool bounded = !sleeper.Wait(100ms).has_value();
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  zyl::test::ChildSay(bounded ? "timed out" : "ended");
  return 0;
}

TEST(ChildProcessTest, WaitKeepsItsBoundWhenSignalsInterruptIt) {
  auto waiter = zyl::test::ChildProcess::Start("interrupted_waiter");
  EXPECT_TRUE(waiter.WaitForLine("timed out", 10s));
  EXPECT_EQ(waiter.Wait(10s), std::optional<int>(0));
}

TEST(WaitUntilTest, ReturnsFalseAfterTimeoutAndTrueWhenMet) {
  int calls = 0;
  EXPECT_FALSE(zyl::test::WaitUntil([&] { return ++calls < 0; }, 30ms));
  EXPECT_GT(calls, 1);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return ++calls > 5; }, 1s));
}
