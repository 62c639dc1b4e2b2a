/*
 * Checks that the path of the running program is absolute, names a real file and is not cut off
 * when long. For the long case the test program is placed under a deep directory and started again
 * as a child, which prints the path it sees for itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/base/executable_path.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

ZYL_CHILD(print_executable_path) {
  zyl::test::ChildSay(zyl::platform::ExecutablePath());
  return 0;
}

TEST(ExecutablePathTest, NamesThisProgram) {
  std::string path = zyl::platform::ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(fs::path(path).filename(), "platform_base_tests");
  EXPECT_TRUE(fs::is_regular_file(path));
}

// A path longer than any first guess of its length comes back whole.
TEST(ExecutablePathTest, LongPathIsWhole) {
  fs::path dir = fs::temp_directory_path() / ("zyl_exe_path_" + std::to_string(getpid()));
  fs::path deep = dir;
  // Twelve parts of 41 characters with their separators make 492; the file name with its separator
  // adds 25, which already passes 512 without the temporary directory.
  for (int i = 0; i < 12; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  fs::create_directories(deep);
  fs::path program = deep / "program_with_a_long_path";
  std::error_code linked;
  fs::create_hard_link(zyl::platform::ExecutablePath(), program, linked);
  // A hard link cannot cross file systems, so a copy stands in when linking fails.
  if (linked) fs::copy_file(zyl::platform::ExecutablePath(), program);
  ASSERT_GT(program.string().size(), 512u);

  auto child = zyl::test::ChildProcess::StartProgram(
      program.string(), zyl::test::ChildArguments("print_executable_path", {}));
  auto line = child.ReadLine(std::chrono::seconds(30));
  EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
  // The tree is removed once the child has been waited for, and before the ASSERT, which would
  // leave the test early.
  fs::remove_all(dir);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, program.string());
}

}  // namespace
