#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/process_guard.h"
#include "tests/support/process_stop.h"
#include "tests/support/sanitizer_reports.h"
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

// Starts a sleeper that leaves its parent at once: a double fork into a
// session of its own, as a service is started. Says the sleeper's pid.
ZYL_CHILD(detached_sleeper) {
  int ends[2];
  if (pipe(ends) != 0) return 2;
  const pid_t middle = fork();
  if (middle == 0) {
    setsid();
    const pid_t sleeper = fork();
    if (sleeper == 0) {
      execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    ssize_t ignored = write(ends[1], &sleeper, sizeof sleeper);
    (void)ignored;
    _exit(0);
  }
  pid_t sleeper = 0;
  if (read(ends[0], &sleeper, sizeof sleeper) != sizeof sleeper) return 3;
  waitpid(middle, nullptr, 0);
  zyl::test::ChildSay(std::to_string(sleeper));
  return 0;
}

// Starts a detached process and says its pid ("sleeper <pid>").
static void LeaveADetachedProcess() {
  auto child = zyl::test::ChildProcess::Start("detached_sleeper");
  auto line = child.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(child.Wait(10s), 0);
  std::printf("sleeper %s\n", line->c_str());
  std::fflush(stdout);
}

// Run only by the test below, in a process of its own: leaves a detached
// process behind.
TEST(ProcessGuardTest, DISABLED_LeavesAProcessRunning) { LeaveADetachedProcess(); }

TEST(ProcessGuardTest, ATestThatLeavesAProcessFailsAndTheProcessIsEnded) {
  auto run = zyl::test::ChildProcess::StartProgram(
      zyl::test::SelfExe(), {"--gtest_also_run_disabled_tests",
                             "--gtest_filter=ProcessGuardTest.DISABLED_LeavesAProcessRunning"},
      {"ZYL_LEFTOVER_GRACE_MS=500"});
  // The guard gives the detached process its time to end by itself first.
  const auto ended = run.Finish(nullptr, 60s);
  EXPECT_NE(ended.code, 0) << ended.output;
  EXPECT_NE(ended.output.find("left processes running"), std::string::npos) << ended.output;
  const size_t at = ended.output.find("sleeper ");
  ASSERT_NE(at, std::string::npos) << ended.output;
  const pid_t sleeper = std::atoi(ended.output.c_str() + at + 8);
  ASSERT_GT(sleeper, 0);
  // It went to the guard, not to init, and was ended there.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return kill(sleeper, 0) != 0; }, 10s));
}

// Run only by the test below, in a process of its own: leaves a detached
// process behind and waits (up to a minute) for its guard to be told to stop.
TEST(ProcessGuardTest, DISABLED_WaitsWithADetachedProcess) {
  ASSERT_NO_FATAL_FAILURE(LeaveADetachedProcess());
  pollfd input{0, POLLIN, 0};
  poll(&input, 1, 60000);
}

// CTest killed first, the test binary after it: the guard's output has no
// reader left when it is told to stop, and it still ends everything the
// test started.
TEST(ProcessGuardTest, AGuardToldToStopAfterItsReaderWentEndsWhatTheTestStarted) {
  auto run = zyl::test::ChildProcess::StartProgram(
      "/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", zyl::test::SelfExe(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=ProcessGuardTest.DISABLED_WaitsWithADetachedProcess"});
  std::optional<std::string> line;
  while ((line = run.ReadLine(30s)) && line->rfind("sleeper ", 0) != 0) {
  }
  ASSERT_TRUE(line.has_value()) << "the test never said which process it left";
  const pid_t sleeper = std::atoi(line->c_str() + 8);
  ASSERT_GT(sleeper, 0);
  run.CloseOutput();
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  EXPECT_TRUE(run.Wait(30s).has_value());
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return kill(sleeper, 0) != 0; }, 10s))
      << "the detached process outlived the guard";
}

TEST(ProcessGuardTest, EndingAProcessEndsWhatItStartedAndSaysWhatItsThreadsWereDoing) {
  auto child = zyl::test::ChildProcess::Start("detached_sleeper");
  auto line = child.ReadLine(10s);
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(child.Wait(10s), 0);
  const pid_t sleeper = std::atoi(line->c_str());
  // Orphaned, it is still below this test binary's processes.
  const auto below = zyl::test::ProcessesBelow(getppid());
  auto found = std::find_if(below.begin(), below.end(), [&](const auto& key) { return key.first == sleeper; });
  ASSERT_NE(found, below.end());
  const std::string ended = zyl::test::EndProcesses({*found}, 0ms, true);
  EXPECT_NE(ended.find(std::to_string(sleeper) + " sleep 120\n"), std::string::npos) << ended;
  // Its one thread, asleep, and where gdb is installed its stack in the
  // sleep.
  EXPECT_NE(ended.find("  thread " + std::to_string(sleeper) + " sleep S "), std::string::npos) << ended;
  if (access("/usr/bin/gdb", X_OK) == 0) EXPECT_NE(ended.find("nanosleep"), std::string::npos) << ended;
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return kill(sleeper, 0) != 0; }, 10s));
}

// Takes a lock on the file args[0] as args[1] says: "flock" takes and gives
// up a flock lock over and over (held half of the time), "hold" keeps one,
// "read" keeps a read lock; says "locked" once it first holds it.
ZYL_CHILD(lock_holder) {
  if (args.size() != 2) return 2;
  const int fd = open(args[0].c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 3;
  if (args[1] == "read") {
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLKW, &range) != 0) return 4;
  } else if (flock(fd, LOCK_EX) != 0) {
    return 4;
  }
  zyl::test::ChildSay("locked");
  if (args[1] != "flock") pause();
  for (;;) {
    usleep(3000);
    flock(fd, LOCK_UN);
    usleep(3000);
    flock(fd, LOCK_EX);
  }
}

class StopOutsideLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "stop_outside_locks_" + std::to_string(getpid());
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { unlink(path_.c_str()); }
  zyl::test::ChildProcess StartHolder(const std::string& mode) {
    auto child = zyl::test::ChildProcess::Start("lock_holder", {path_, mode});
    EXPECT_EQ(child.ReadLine(10s).value_or(""), "locked");
    return child;
  }
  // Whether this process gets the flock lock at once.
  bool LockIsFree() {
    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
  }
  std::string path_;
};

// Each stop finds the process outside its locked stretch: the lock is free
// while it stands still (stopped at random, it would hold it every other
// time).
TEST_F(StopOutsideLocksTest, AProcessIsStoppedOnlyBetweenItsLockedStretches) {
  auto child = StartHolder("flock");
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(zyl::test::StopOutsideExclusiveLocks(child.pid(), 10s));
    EXPECT_EQ(zyl::test::ProcessState(child.pid()), 'T');
    EXPECT_FALSE(zyl::test::HoldsExclusiveLock(child.pid()));
    EXPECT_TRUE(LockIsFree());
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  }
  child.Kill();
}

TEST_F(StopOutsideLocksTest, AProcessThatKeepsItsLockIsLeftRunningAfterTheBound) {
  auto child = StartHolder("hold");
  EXPECT_TRUE(zyl::test::HoldsExclusiveLock(child.pid()));
  EXPECT_FALSE(zyl::test::StopOutsideExclusiveLocks(child.pid(), 300ms));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return zyl::test::ProcessState(child.pid()) != 'T'; }, 10s));
  EXPECT_FALSE(LockIsFree());
  child.Kill();
}

// A read lock is what a process keeps on the files it has open for long:
// it does not keep the process from being stopped.
TEST_F(StopOutsideLocksTest, AReadLockDoesNotCount) {
  auto child = StartHolder("read");
  EXPECT_FALSE(zyl::test::HoldsExclusiveLock(child.pid()));
  EXPECT_TRUE(zyl::test::StopOutsideExclusiveLocks(child.pid(), 10s));
  EXPECT_EQ(zyl::test::ProcessState(child.pid()), 'T');
  kill(child.pid(), SIGCONT);
  child.Kill();
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Frees a value and reads it again on a thread of its own.
ZYL_CHILD(late_reader) {
  int* value = new int(7);
  delete value;
  std::thread([value] {
    volatile int seen = *value;
    (void)seen;
  }).join();
  return 0;
}

TEST(SanitizerReportsTest, AChildsReportGoesToTheFilesAndTheOptionsArePutBack) {
  if (!kAddressSanitizer) { GTEST_SKIP() << "a build without AddressSanitizer writes no report"; }
  zyl::test::TempInstance instance;
  const char* before = std::getenv("ASAN_OPTIONS");
  const std::string previous = before != nullptr ? before : "<unset>";
  {
    const zyl::test::SanitizerReports reports(instance.Path("reports"));
    EXPECT_FALSE(reports.Any());
    auto child = zyl::test::ChildProcess::Start("late_reader");
    EXPECT_NE(zyl::test::SanitizerReports::WaitForEnd(child).value_or(0), 0);
    ASSERT_TRUE(reports.Any());
    const std::string text = reports.Text();
    // The file's name depends on the runtime: gcc's address sanitizer keeps
    // its own log path, clang's combined runtime takes the last one it reads.
    EXPECT_TRUE(text.find("--- asan.") != std::string::npos || text.find("--- ubsan.") != std::string::npos)
        << text;
    EXPECT_NE(text.find("heap-use-after-free"), std::string::npos) << text;
    EXPECT_NE(text.find("late_reader"), std::string::npos) << text;
  }
  const char* after = std::getenv("ASAN_OPTIONS");
  EXPECT_EQ(after != nullptr ? after : "<unset>", previous);
}

}  // namespace
