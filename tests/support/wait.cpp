/*
 * Polls a condition against a steady-clock deadline, and reads a thread's current system call from
 * procfs.
 */
#include "tests/support/wait.h"

#include <fstream>
#include <string>
#include <thread>

namespace zyl::test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

long SystemCallOf(int tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  // Text that is no number, such as "running", makes the extraction store 0, so -1 is given
  // explicitly.
  return file >> number ? number : -1;
}

}  // namespace zyl::test
