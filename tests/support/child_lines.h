// The lines of a child process read by prefix: awaiting one line keeps the
// lines met on the way, so that a later wait for them finds them.
//
// Threads: one ChildLines is used by one test thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace zyl::test {

class ChildLines {
 public:
  explicit ChildLines(ChildProcess child) : child_(std::move(child)) {}

  ChildProcess& child() { return child_; }

  // The first line starting with `prefix`, kept or arriving within
  // `timeout`; "" when none came.
  std::string Await(const std::string& prefix,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].rfind(prefix, 0) == 0) {
        std::string found = kept_[i];
        kept_.erase(kept_.begin() + static_cast<long>(i));
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->rfind(prefix, 0) == 0) return *line;
      kept_.push_back(*line);
    }
    return "";
  }

  // Writes `command`, then awaits its answer.
  std::string Ask(const std::string& command, const std::string& prefix,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    child_.WriteLine(command);
    return Await(prefix, timeout);
  }

  // Whether a line starting with `prefix` has come so far (waits for none).
  bool Seen(const std::string& prefix) {
    while (auto line = child_.ReadLine(std::chrono::milliseconds(0))) kept_.push_back(*line);
    for (const auto& line : kept_)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  ChildProcess child_;
  std::vector<std::string> kept_;
};

}  // namespace zyl::test
