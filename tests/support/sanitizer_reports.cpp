/*
 * Points the sanitizer runtimes of child processes at log files through two environment variables,
 * and finds the reports again by listing the directory. Children take the variables over when they
 * start, so only those started while the object lives write there.
 */
#include "tests/support/sanitizer_reports.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/instance_fixture.h"

namespace zyl::test {

// Options are joined by colons: an inherited "detect_leaks=0" gives
// "detect_leaks=0:log_path=<path>". Coming last, this log_path also wins over an inherited one.
std::string SanitizerReports::Options(const char* name, const std::string& path) {
  const char* inherited = std::getenv(name);
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ":";
  return options + "log_path=" + path;
}

SanitizerReports::SanitizerReports(const std::string& directory)
    : directory_(directory),
      asan_("ASAN_OPTIONS", Options("ASAN_OPTIONS", directory + "/asan").c_str()),
      ubsan_("UBSAN_OPTIONS", Options("UBSAN_OPTIONS", directory + "/ubsan").c_str()) {
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
}

bool SanitizerReports::Any() const { return !DirectoryNames(directory_).empty(); }

std::string SanitizerReports::Text() const {
  std::string text;
  for (const std::string& name : DirectoryNames(directory_)) {
    std::ifstream file(directory_ + "/" + name);
    std::ostringstream content;
    content << file.rdbuf();
    text += "--- " + name + "\n" + content.str();
  }
  return text;
}

std::optional<int> SanitizerReports::WaitForEnd(ChildProcess& child) {
  return child.Wait(kReportWait);
}

}  // namespace zyl::test
