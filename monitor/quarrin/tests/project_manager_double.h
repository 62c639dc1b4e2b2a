// The fake project manager (fake_project_manager.cpp) as a test sees it:
// registered as the local server of the project manager's class in the
// test's instance, its settings and call log in `folder`. Started on demand
// by the code under test; it runs until Stop (at the latest when the double
// goes).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "monitor/quarrin/project_manager.h"
#include "platform/base/access_rights.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace quarrin::test {

class ProjectManagerDouble {
 public:
  explicit ProjectManagerDouble(const std::string& folder)
      : folder_(folder), env_("QUARRIN_FAKE_PM_DIR", folder.c_str()) {
    auto registration = zyl::test::ChildProcess::StartProgram(FAKE_PROJECT_MANAGER, {"-RegServer"});
    registered_ = registration.Wait(zyl::test::kDefaultWait) == 0;
  }
  ~ProjectManagerDouble() { EXPECT_TRUE(Stop()) << "the fake project manager still runs"; }

  bool registered() const { return registered_; }
  void Set(const char* name, const std::string& value) const {
    std::ofstream(folder_ + "/" + name, std::ios::trunc) << value << '\n';
  }
  // The calls so far, one line each.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream file(folder_ + "/log");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // Ends the fake when it runs; true once it has ended.
  bool Stop() const {
    std::ifstream file(folder_ + "/pid");
    pid_t pid = 0;
    // Only the fake itself: the file may name a process that ended long ago.
    std::error_code error;
    if (file >> pid && pid > 0 &&
        std::filesystem::equivalent("/proc/" + std::to_string(pid) + "/exe", FAKE_PROJECT_MANAGER,
                                    error))
      kill(pid, SIGTERM);
    std::remove((folder_ + "/pid").c_str());
    return Ended();
  }
  // Waits until no process holds the running event (the fake has ended,
  // unless the test holds the event itself).
  static bool Ended() {
    return zyl::test::WaitUntil(
        [] {
          HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kProjectManagerRunningEvent);
          if (event == nullptr) return true;
          CloseHandle(event);
          return false;
        },
        zyl::test::kDefaultWait);
  }

 private:
  std::string folder_;
  zyl::test::ScopedEnv env_;
  bool registered_ = false;
};

}  // namespace quarrin::test
