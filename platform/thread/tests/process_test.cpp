// Processes: CreateProcess, waits on process handles, exit codes,
// OpenProcess of a child killed from outside, TerminateProcess, and the
// command-line rules a started program sees.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/kernel/wait.h"
#include "platform/thread/command_line.h"
#include "platform/thread/process.h"
#include "platform/thread/tests/thread_test_bounds.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::platform::SplitCommandLine;
using zyl::platform::Utf8ToUtf16Lossy;
using zyl::test::ChildProcess;

using zyl::test::thread::kWaitMs;

// Runs programs through the Windows process calls and checks what both sides see. The helper
// children come first: each test starts this same executable again with a child name, and the
// child answers through its exit code, a file or lines of text. Tests that need a process to be in
// a known state wait for its line before they act on it. Children started with CreateProcessW are
// waited on by handle, while those started by ChildProcess are opened by pid, which separates the
// starter's view from that of a second observer.
ZYL_CHILD(exit_with) { return std::atoi(args.at(0).c_str()); }

// Writes its working directory, one environment variable and its arguments
// into the file named by the first argument.
ZYL_CHILD(report) {
  std::ofstream out(args.at(0));
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof(cwd))) return 2;
  const char* var = std::getenv("ZYL_REPORT_VAR");
  out << cwd << "\n" << (var ? var : "<unset>") << "\n";
  // Brackets show where each argument begins and ends, so a wrong split, an empty argument or a
  // stray space shows up in the file.
  for (size_t i = 1; i < args.size(); ++i) out << "[" << args[i] << "]";
  out << "\n";
  return 0;
}

// Writes the numbers of its open descriptors (its own directory listing
// left out) into the file named by the first argument.
ZYL_CHILD(open_descriptors) {
  // The list is gathered in memory and the output file is opened only after the loop, since its
  // own descriptor would otherwise turn up in the listing.
  std::ostringstream list;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 2;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".." as well as the descriptor that opendir itself uses for this listing.
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
    list << e->d_name << " ";
  }
  closedir(dir);
  std::ofstream(args.at(0)) << list.str();
  return 0;
}

// Announces itself and then stays for up to 60 seconds, far longer than its tests need, so that
// its end comes from a kill and not from running out.
ZYL_CHILD(sleeper) {
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(std::chrono::milliseconds(60000));
  return 0;
}

// Starts a sleeper of its own (a grandchild of the test), reports its pid,
// and kills and reaps it when told to.
ZYL_CHILD(spawner) {
  ChildProcess grandchild = ChildProcess::Start("sleeper");
  if (!grandchild.WaitForLine("ready", std::chrono::milliseconds(10000))) return 1;
  zyl::test::ChildSay(std::to_string(grandchild.pid()));
  // A time-out becomes an empty string here, so silence and a wrong word both end the child with
  // code 2.
  if (zyl::test::ChildHear(std::chrono::milliseconds(20000)).value_or("") != "kill") return 2;
  grandchild.Kill(SIGKILL);
  // Reaped before "killed" is said: once the test reads that line, the exit status has already
  // gone to this process and nobody else can collect it.
  grandchild.Wait(std::chrono::milliseconds(10000));
  zyl::test::ChildSay("killed");
  // Stays alive until the test has finished with its handle and sends another line.
  zyl::test::ChildHear(std::chrono::milliseconds(20000));
  return 0;
}

// The program path is quoted so that a space in it does not split it. The rest is appended
// untouched, which leaves each test in control of its own quoting and backslashes.
std::u16string SelfCommand(const std::string& rest) {
  return Utf8ToUtf16Lossy("\"" + zyl::test::SelfExe() + "\" --zyl-child " + rest);
}

// Gives an empty string for a file that cannot be opened, so a child that wrote nothing fails the
// comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProcessTest : public zyl::test::InstanceTest {};

TEST_F(ProcessTest, ChildExitCodeThroughTheWaitedHandle) {
  // 255 is the largest code that fits the eight bits of a POSIX exit status; 0 and 17 cover
  // success and an ordinary failure.
  for (int expected : {0, 17, 255}) {
    SCOPED_TRACE(expected);
    // Kept in a variable because CreateProcessW takes a writable command line; the buffer must not
    // be a literal.
    std::u16string line = SelfCommand("exit_with " + std::to_string(expected));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    EXPECT_NE(pi.dwProcessId, 0u);
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    EXPECT_EQ(pi.dwThreadId, pi.dwProcessId);  // the main thread
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, kWaitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(expected));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

TEST_F(ProcessTest, AChildGetsTheStandardHandlesAndNoOtherDescriptor) {
  // Descriptors this process holds open across an exec, as a library or
  // the program that started the test may leave them.
  int kept = open("/dev/null", O_RDONLY);
  // Neither open nor pipe sets close-on-exec here, so a plain fork and exec would hand all three
  // descriptors to the child.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const std::string out = root() + "/descriptors.txt";
  std::u16string line = SelfCommand("open_descriptors " + out);
  PROCESS_INFORMATION pi{};
  // Handle inheritance is requested with TRUE, and even so only the three standard descriptors may
  // arrive.
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, nullptr, &pi))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
  // Starts at a value the child does not return, so a code that was never written cannot pass for
  // 0.
  DWORD code = 99;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(ReadFile(out), "0 1 2 ");
  for (int fd : {kept, pipe_ends[0], pipe_ends[1]}) close(fd);
}

// With both handles closed at once, no caller can wait for the child any more; the platform has to
// collect it by itself or it would remain a zombie.
TEST_F(ProcessTest, AChildWhoseHandlesWereClosedIsStillReaped) {
  std::u16string line = SelfCommand("exit_with 0");
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // No event tells when the watcher reaped it: the zombie's /proc entry goes.
  const std::string stat_path = "/proc/" + std::to_string(pi.dwProcessId) + "/stat";
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return access(stat_path.c_str(), F_OK) != 0; },
                                   zyl::test::kDefaultWait));
}

TEST_F(ProcessTest, DirectoryEnvironmentAndArgumentsReachTheChild) {
  const std::string out = root() + "/report.txt";
  const std::string dir = root() + "/drive_c/work";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  std::u16string line =
      SelfCommand("report " + out + R"( "two words" a\\\"b "x""y" C:\dir\ \\\\"q r")");
  // The environment block is a run of NUL-terminated entries closed by one more NUL, hence the two
  // pushes after the last entry. The value holds a space to show that only NUL separates entries.
  std::u16string env = u"ZYL_REPORT_VAR=from block";
  env.push_back(u'\0');
  env += u"OTHER=1";
  env.push_back(u'\0');
  env.push_back(u'\0');
  STARTUPINFOW si{};
  PROCESS_INFORMATION pi{};
  // The block is UTF-16, which CREATE_UNICODE_ENVIRONMENT has to announce. C:\work is expected to
  // lead to drive_c/work under the test root, the directory made above.
  ASSERT_TRUE(CreateProcessW(Utf8ToUtf16Lossy(zyl::test::SelfExe()).c_str(), line.data(), nullptr, nullptr,
                             FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                             u"C:\\work", &si, &pi))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  char real[4096];
  // getcwd reports a path without symbolic links, so the expected path is resolved too; otherwise
  // a test root reached through a link would not compare equal.
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(ReadFile(out),
            std::string(real) + "\nfrom block\n[two words][a\\\"b][x\"y][C:\\dir\\][\\\\q r]\n");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, StartFailuresReportTheWindowsErrors) {
  // An empty app is passed as nullptr, which leaves the program to be taken from the first word of
  // line. The cases with a bad directory or flag name a program that exists, so the error can only
  // come from the field under test.
  struct Case {
    const char* name;
    std::u16string app;
    std::u16string line;
    const char16_t* dir;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"missing program", u"", u"no-such-program-here.exe arg", nullptr, 0, ERROR_FILE_NOT_FOUND},
      {"missing path", u"/no/such/dir/prog", u"prog", nullptr, 0, ERROR_FILE_NOT_FOUND},
      {"UNC program", u"", u"\\\\host\\share\\prog.exe", nullptr, 0, ERROR_BAD_NETPATH},
      {"missing directory", u"", u"true", u"/no/such/dir", 0, ERROR_DIRECTORY},
      {"suspended", u"", u"true", nullptr, CREATE_SUSPENDED, ERROR_NOT_SUPPORTED},
  };
  // Taken by non-const reference because the call needs c.line as a writable buffer.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(CreateProcessW(c.app.empty() ? nullptr : c.app.c_str(), c.line.data(), nullptr, nullptr,
                                FALSE, c.flags, nullptr, c.dir, nullptr, &pi));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A bare name is found in PATH, with or without ".exe".
  char line[] = "true.exe";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, kWaitMs), WAIT_OBJECT_0);
  // Starts as a failure, so the check for 0 proves that the code was really written.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(ProcessTest, OpenProcessOfAChildKilledFromOutsideBecomesSignalled) {
  ChildProcess child = ChildProcess::Start("sleeper");
  ASSERT_TRUE(child.WaitForLine("ready", std::chrono::milliseconds(kWaitMs)));
  // Opened without PROCESS_TERMINATE on purpose: the refusal near the end of the test depends on
  // that.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(child.pid()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcessId(h), static_cast<DWORD>(child.pid()));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A zero time-out only polls, which shows that the handle is not signalled while the child
  // lives.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  child.Kill(SIGKILL);
  ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
  // Our child (not reaped yet by its starter): the signal is reported.
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  // The shell convention for a death by signal: 128 plus 9 for SIGKILL gives 137.
  EXPECT_EQ(code, 128u + SIGKILL);
  EXPECT_FALSE(TerminateProcess(h, 1));  // no PROCESS_TERMINATE right
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The starter still gets its 137 here, so reading the code through the handle must not have
  // consumed the child's exit status.
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(kWaitMs)), 128 + SIGKILL);
  CloseHandle(h);
}

// The opened process is a grandchild. Its end can be observed from here, but its exit status goes
// to the spawner alone, so the code is readable as STILL_ACTIVE while it runs and refused
// afterwards.
TEST_F(ProcessTest, ProcessOfAnotherParentIsWaitableButItsExitCodeUnknown) {
  ChildProcess spawner = ChildProcess::Start("spawner");
  auto pid_line = spawner.ReadLine(std::chrono::milliseconds(kWaitMs));
  ASSERT_TRUE(pid_line.has_value());
  const DWORD pid = static_cast<DWORD>(std::stoul(*pid_line));
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  ASSERT_NE(h, nullptr) << GetLastError();
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  spawner.WriteLine("kill");
  ASSERT_TRUE(spawner.WaitForLine("killed", std::chrono::milliseconds(kWaitMs)));
  ASSERT_EQ(WaitForSingleObject(h, kWaitMs), WAIT_OBJECT_0);
  EXPECT_FALSE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(h);
  spawner.WriteLine("bye");
  EXPECT_EQ(spawner.Wait(std::chrono::milliseconds(kWaitMs)), 0);
}

TEST_F(ProcessTest, TerminateProcessSetsTheExitCode) {
  ChildProcess child = ChildProcess::Start("sleeper");
  ASSERT_TRUE(child.WaitForLine("ready", std::chrono::milliseconds(kWaitMs)));
  // Two handles with separate rights: h may terminate but not query, and query may query but not
  // terminate.
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
  HANDLE query = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(query, nullptr);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(h, &code));  // no query right
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(TerminateProcess(h, 77));
  ASSERT_EQ(WaitForSingleObject(query, kWaitMs), WAIT_OBJECT_0);  // both handles: one process
  // The code is the 77 that was asked for, not a 128-plus-signal value as after a kill from
  // outside.
  ASSERT_TRUE(GetExitCodeProcess(query, &code));
  EXPECT_EQ(code, 77u);
  // This handle does have the terminate right, so the same error now comes from the process having
  // ended.
  EXPECT_FALSE(TerminateProcess(h, 1));  // already ended
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  CloseHandle(query);
}

TEST_F(ProcessTest, OpenProcessOfMissingOrOwnProcess) {
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // About 1.07 billion, above the Linux pid limit of 4194304, so no process can have this id.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x3FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  // A running process is not signalled, so only a poll makes sense on one's own handle; an endless
  // wait would never return.
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(self, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // GetCurrentProcess gives a pseudo handle, which needs no opening and no closing, unlike self.
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(getpid()));
  CloseHandle(self);
}

// Before a quote, each pair of backslashes gives one backslash, and an odd one left over makes the
// quote literal; backslashes elsewhere stay as they are. A blank line still yields one empty
// argument, and a quote left open runs to the end of the line.
TEST(CommandLine, SplitsByTheRunTimeRules) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog", {u"prog"}},
      {u"  ", {u""}},
      {u"\"C:\\Program Files\\x.exe\" a  b\t c", {u"C:\\Program Files\\x.exe", u"a", u"b", u"c"}},
      {u"C:\\dir\\p\\ a", {u"C:\\dir\\p\\", u"a"}},
      {u"p \"a b\" c\"d e\"f", {u"p", u"a b", u"cd ef"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},        // 3 backslashes + quote: \ and "
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},      // 2 backslashes + quote: \ and quoting
      {u"p a\\b\\\\c", {u"p", u"a\\b\\\\c"}},      // no quote: literal
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},           // "" inside quotes
      {u"p \"\"", {u"p", u""}},
      {u"p \"unterminated arg", {u"p", u"unterminated arg"}},
      {u"p trailing   ", {u"p", u"trailing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zyl::platform::Utf16ToUtf8Lossy(c.line));
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

}  // namespace

namespace {

TEST(ProcessImageNameTest, NamesTheProgramOfAProcessAndChecksTheBuffer) {
  HANDLE self = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  WCHAR name[4096];
  // The size goes in as the buffer's capacity and comes back as the length of the name, which is
  // why it can bound the string built below.
  DWORD size = 4096;
  ASSERT_TRUE(QueryFullProcessImageNameW(self, 0, name, &size));
  EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(std::u16string(name, size)), zyl::test::SelfExe());
  DWORD tiny = 3;
  EXPECT_FALSE(QueryFullProcessImageNameW(self, 0, name, &tiny));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Set back to the full capacity, as the first call replaced it by the length; the buffer is then
  // large enough and only the flag value 1 can be the cause of the refusal.
  size = 4096;
  EXPECT_FALSE(QueryFullProcessImageNameW(self, 1, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(self);
}

}  // namespace
