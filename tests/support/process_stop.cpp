#include "tests/support/process_stop.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

using Clock = std::chrono::steady_clock;

// The names of a /proc folder's entries that are numbers (a process's
// threads or open descriptors).
template <typename Visit>
void ForEachNumberedEntry(const std::string& folder, Visit visit) {
  for (const std::string& name : DirectoryNames(folder))
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) visit(name);
}

// The state letter of a /proc stat file ('T' stopped, 't' traced), 0 when
// it cannot be read.
char StateOf(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Every thread of `pid` has stopped; false when one runs or the process is
// gone.
bool AllThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  bool all = true;
  ForEachNumberedEntry(tasks, [&](const std::string& tid) {
    any = true;
    const char state = StateOf(tasks + "/" + tid + "/stat");
    if (state != 'T' && state != 't') all = false;
  });
  return any && all;
}

bool Alive(pid_t pid) {
  const char state = ProcessState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

}  // namespace

char ProcessState(pid_t pid) { return StateOf("/proc/" + std::to_string(pid) + "/stat"); }

bool HoldsExclusiveLock(pid_t pid) {
  const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  bool holds = false;
  ForEachNumberedEntry(fdinfo, [&](const std::string& fd) {
    std::ifstream in(fdinfo + "/" + fd);
    std::string line;
    while (std::getline(in, line)) {
      // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's
      // line has "->" before the kind.
      if (line.rfind("lock:", 0) != 0 || line.find("->") != std::string::npos) continue;
      if (line.find(" FLOCK ") != std::string::npos || line.find(" WRITE ") != std::string::npos) holds = true;
    }
  });
  return holds;
}

bool StopOutsideExclusiveLocks(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  while (Clock::now() < deadline) {
    if (kill(pid, SIGSTOP) != 0) return false;
    // The signal stops the threads one by one, each at its next way out of
    // the kernel.
    while (!AllThreadsStopped(pid)) {
      if (!Alive(pid) || Clock::now() >= deadline) {
        kill(pid, SIGCONT);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!HoldsExclusiveLock(pid)) return true;
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zyl::test
