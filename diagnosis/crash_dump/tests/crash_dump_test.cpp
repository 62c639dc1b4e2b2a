// The crash-dump writer in child processes that crash on purpose: the
// report's name, the trimming of this program's old reports, the previous
// filter, and the private folder.
#include "diagnosis/crash_dump/crash_dump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;

// Must equal the base name of the test binary, because the writer takes the report prefix from the
// program path and trims by it.
constexpr char kProgram[] = "crash_dump_tests";

// The volatile pointer keeps the compiler from seeing the null and dropping the store, and the
// attributes keep the function separate and the undefined-behaviour sanitizer from catching the
// write before the signal does.
__attribute__((noinline, no_sanitize_undefined)) void WriteThroughNull() {
  volatile int* volatile null_pointer = nullptr;
  *null_pointer = 1;
}

LONG g_answer = EXCEPTION_CONTINUE_SEARCH;
LONG EarlierFilter(EXCEPTION_POINTERS* info) {
  char line[48];
  int n = std::snprintf(line, sizeof line, "earlier filter %08x\n",
                        static_cast<unsigned>(info->ExceptionRecord->ExceptionCode));
  // Runs inside the signal handler, so it uses a bare write instead of buffered stdio, whose text
  // could be lost when the process dies. The newline ends the line that the parent waits for.
  ssize_t ignored = ::write(1, line, static_cast<size_t>(n));
  (void)ignored;
  return g_answer;
}

// args: folder, keep, [answer of an earlier filter].
ZYL_CHILD(crashing_program) {
  // The earlier filter has to be in place before the set-up, which saves whatever filter it
  // displaces.
  if (args.size() > 2) {
    g_answer = std::stoi(args[2]);
    SetUnhandledExceptionFilter(&EarlierFilter);
  }
  std::u16string folder = zyl::platform::Utf8ToUtf16Lossy(args.at(0));
  if (!zyl::diagnosis::InitializeCrashDump(folder.c_str(), std::stoul(args.at(1)), false))
    return 2;
  // Not expected to return. Exit code 2 means the set-up failed and 0 that the write did not
  // crash, so neither can pass for the crash codes the tests expect.
  WriteThroughNull();
  return 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names in the folder that are not in `earlier`; with an empty `earlier` this is the whole folder.
std::vector<std::string> FreshReports(const std::string& folder,
                                      const std::vector<std::string>& earlier) {
  std::vector<std::string> fresh;
  for (const std::string& name : zyl::test::DirectoryNames(folder)) {
    bool old = false;
    for (const std::string& e : earlier) old = old || e == name;
    if (!old) fresh.push_back(name);
  }
  return fresh;
}

class CrashDumpTest : public zyl::test::InstanceTest {};

TEST_F(CrashDumpTest, ACrashWritesOneReportAndTrimsOnlyThisProgramsOldOnes) {
  std::string folder = root() + "/Diagnosis";  // made by the set-up
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // mkdir's mode is narrowed by the umask, so chmod forces 0777. The later check for 0700 then
  // proves that the set-up tightened an existing folder.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  std::string p = kProgram;
  std::vector<std::string> earlier = {
      p + "_20200101_000000.dmp", p + "_20210101_000000.dmp", p + "_20220101_000000.dmp",
      p + "_20230101_000000.dmp", p + "_20240101_000000.dmp", "Vessany_20000101_000000.dmp",
      "Mossgrave_20190101_000000.dmp"};
  for (const std::string& name : earlier) std::ofstream(folder + "/" + name) << "x";

  // With keep = 3, the five old reports of this program lose the two oldest, 2020 and 2021. The
  // two reports of other programs are older than some that stay, yet must survive.
  ChildProcess child = ChildProcess::Start("crashing_program", {folder, "3"});
  auto code = child.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGSEGV);

  auto exists = [&](const std::string& n) { return ::access((folder + "/" + n).c_str(), F_OK) == 0; };
  EXPECT_FALSE(exists(earlier[0]));
  EXPECT_FALSE(exists(earlier[1]));
  for (size_t i = 2; i < earlier.size(); ++i) EXPECT_TRUE(exists(earlier[i])) << earlier[i];

  std::vector<std::string> fresh = FreshReports(folder, earlier);
  // Trimming happens at set-up, before the crash, so the new report comes on top of the three that
  // were kept.
  ASSERT_EQ(fresh.size(), 1u);
  // No "_PID=" part is allowed for, since the child passes false for with_process_id.
  EXPECT_TRUE(std::regex_match(fresh[0], std::regex(p + "_20[0-9]{6}_[0-9]{6}\\.dmp"))) << fresh[0];
  std::string report = ReadAll(folder + "/" + fresh[0]);
  EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
  EXPECT_NE(report.find("pid: " + std::to_string(child.pid())), std::string::npos) << report;

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/" + fresh[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashDumpTest, TheEarlierFilterRunsAfterTheReportAndDecides) {
  struct Case {
    LONG answer;
    int exit_code;
  };
  // EXCEPTION_EXECUTE_HANDLER ends the process with 5, the low byte of c0000005;
  // EXCEPTION_CONTINUE_SEARCH lets the signal's own result stand, 128 + 11 = 139.
  for (const Case& c : {Case{EXCEPTION_EXECUTE_HANDLER, 0x05}, Case{EXCEPTION_CONTINUE_SEARCH, 128 + SIGSEGV}}) {
    SCOPED_TRACE(c.answer);
    // One folder per case, so the count of reports at the end sees only this child's crash. It
    // does not exist yet; the set-up makes it.
    std::string folder = root() + "/Diagnosis" + std::to_string(c.answer);
    ChildProcess child =
        ChildProcess::Start("crashing_program", {folder, "3", std::to_string(c.answer)});
    auto line = child.ReadLine(kDefaultWait);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "earlier filter c0000005");
    auto code = child.Wait(kDefaultWait);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.exit_code);
    EXPECT_EQ(FreshReports(folder, {}).size(), 1u);
  }
}

TEST_F(CrashDumpTest, ASecondSetUpChangesNothingAndTheEndRestoresTheFilter) {
  std::string folder = root() + "/Diagnosis";
  std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(folder);
  // This test runs in the test process itself, so it remembers the filter it found and has to put
  // it back at the end.
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(&EarlierFilter);
  ASSERT_TRUE(zyl::diagnosis::InitializeCrashDump(wide.c_str(), 1, false));
  EXPECT_TRUE(zyl::diagnosis::CrashDumpIsSetUp());
  std::string p = kProgram;
  // Created after the first set-up. With keep = 1 another trimming would delete the 2020 file and
  // leave one name instead of two.
  std::vector<std::string> later = {p + "_20200101_000000.dmp", p + "_20210101_000000.dmp"};
  for (const std::string& name : later) std::ofstream(folder + "/" + name) << "x";
  EXPECT_TRUE(zyl::diagnosis::InitializeCrashDump(wide.c_str(), 1, false));
  EXPECT_EQ(zyl::test::DirectoryNames(folder).size(), 2u) << "no second trimming";
  zyl::diagnosis::UninitializeCrashDump();
  EXPECT_FALSE(zyl::diagnosis::CrashDumpIsSetUp());
  // The call returns the filter it replaces, so one line both checks that EarlierFilter came back
  // and reinstates `before`.
  EXPECT_EQ(SetUnhandledExceptionFilter(before), &EarlierFilter);
}

TEST_F(CrashDumpTest, AFolderThatCannotBeMadeLeavesNoWriter) {
  // Directories cannot be created under /proc, whatever the user's rights, so the set-up has to
  // fail.
  EXPECT_FALSE(zyl::diagnosis::InitializeCrashDump(u"/proc/self/no-such/Diagnosis", 3, false));
  EXPECT_FALSE(zyl::diagnosis::CrashDumpIsSetUp());
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
}

}  // namespace
