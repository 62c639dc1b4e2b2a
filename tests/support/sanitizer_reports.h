// Sanitizer reports of child processes in files of the test instead of the
// standard error they inherit: a test can then tell that a child is writing
// a report, give it the time to finish (symbolizing a stack may take many
// seconds on a loaded machine) instead of killing it in the middle of the
// report, and show the whole report in its own failure.
//
// While the object lives, the children started by this process write the
// reports of AddressSanitizer (LeakSanitizer's too) and
// UndefinedBehaviorSanitizer to "<directory>/asan.<pid>" and
// "<directory>/ubsan.<pid>"; the options the process had before are kept
// and put back at the end. In a build without the sanitizers nothing is
// ever written there.
//
// Threads: the test's thread (it changes the process's environment).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"

namespace zyl::test {

class SanitizerReports {
 public:
  // The time a child that should end is given: a report is assembled
  // whole (its stacks symbolized) before anything of it is written, which
  // took over 10 s on a loaded machine.
  static constexpr std::chrono::seconds kReportWait{120};

  explicit SanitizerReports(const std::string& directory);
  SanitizerReports(const SanitizerReports&) = delete;
  SanitizerReports& operator=(const SanitizerReports&) = delete;

  // Whether any child has begun a report.
  bool Any() const;
  // Every report written so far, each after a line with its file's name;
  // empty when there is none.
  std::string Text() const;
  // Waits up to kReportWait for the child to end: the exit code as
  // ChildProcess::Wait gives it; nothing when the child still runs.
  static std::optional<int> WaitForEnd(ChildProcess& child);

 private:
  static std::string Options(const char* name, const std::string& path);

  std::string directory_;
  ScopedEnv asan_;
  ScopedEnv ubsan_;
};

}  // namespace zyl::test
