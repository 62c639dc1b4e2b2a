// The test side of Ketterly's cross-process tests: a child process of the
// test binary that loads Ketterly with the test's fresh instance root and
// runs the exports on command (one line in, result lines out), pumping its
// thread's messages so that the orphan timer can fire.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zyl::ketterly::test {

class Driver {
 public:
  Driver();
  ~Driver();

  // Sends a command and returns its first answer line ("" on time-out).
  std::string Call(const std::string& command);
  // Sends a command and returns the lines up to "end".
  std::vector<std::string> CallList(const std::string& command);
  // Next line the child printed on its own (callbacks).
  std::string NextLine(std::chrono::milliseconds timeout);
  pid_t pid() const { return m_child.pid(); }
  zyl::test::ChildProcess& child() { return m_child; }

 private:
  zyl::test::ChildProcess m_child;
};

}  // namespace zyl::ketterly::test
