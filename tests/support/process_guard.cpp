#include "tests/support/process_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

namespace zyl::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the processes left by a test get to end by themselves (a local
// server notices that its clients are gone); ZYL_LEFTOVER_GRACE_MS sets
// another time.
std::chrono::milliseconds Grace() {
  const char* text = std::getenv("ZYL_LEFTOVER_GRACE_MS");
  return std::chrono::milliseconds(text ? std::atol(text) : 20000);
}

struct ProcessInfo {
  pid_t parent = 0;
  unsigned long long start = 0;
  bool zombie = false;
};

struct ProcessEntry {
  pid_t pid;
  ProcessInfo info;
};
// Every process of the system, sorted by pid: one block, not a node per
// process (each sanitized allocation records its stack).
using ProcessTable = std::vector<ProcessEntry>;

const ProcessInfo* Find(const ProcessTable& all, pid_t pid) {
  auto it = std::lower_bound(all.begin(), all.end(), pid,
                             [](const ProcessEntry& entry, pid_t wanted) { return entry.pid < wanted; });
  return it != all.end() && it->pid == pid ? &it->info : nullptr;
}

// Every process of the system. Read at the start and end of every test
// with all the machine's processes, so without a stream, a string or a node
// per process: a sanitized allocation each cost a trivial test half of its
// time.
ProcessTable AllProcesses() {
  ProcessTable all;
  DIR* proc = opendir("/proc");
  if (!proc) return all;
  all.reserve(1024);
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) continue;
    line[got] = '\0';
    // The name may hold spaces and parentheses: the fields start after the
    // last ')'.
    char* at = std::strrchr(line, ')');
    if (at == nullptr || at[1] != ' ') continue;
    at += 2;
    // Fields after the name: state (3), parent (4), ..., start time (22).
    ProcessInfo info;
    info.zombie = *at == 'Z' || *at == 'X';
    bool complete = false;
    for (int field = 3; *at != '\0'; ++field) {
      if (field == 4) info.parent = static_cast<pid_t>(std::atol(at));
      if (field == 22) {
        info.start = std::strtoull(at, nullptr, 10);
        complete = true;
        break;
      }
      at = std::strchr(at, ' ');
      if (at == nullptr) break;
      ++at;
    }
    if (!complete) continue;
    all.push_back({static_cast<pid_t>(pid), info});
  }
  closedir(proc);
  std::sort(all.begin(), all.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return all;
}

std::set<ProcessKey> Below(const ProcessTable& all, pid_t ancestor, pid_t except) {
  // (parent, index in all), sorted by parent.
  std::vector<std::pair<pid_t, size_t>> children;
  children.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) children.emplace_back(all[i].info.parent, i);
  std::sort(children.begin(), children.end());
  std::set<ProcessKey> below;
  std::vector<pid_t> pending{ancestor};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    auto it = std::lower_bound(children.begin(), children.end(), std::make_pair(parent, size_t{0}));
    for (; it != children.end() && it->first == parent; ++it) {
      const ProcessEntry& child = all[it->second];
      pending.push_back(child.pid);
      if (child.pid != except && !child.info.zombie) below.insert({child.pid, child.info.start});
    }
  }
  return below;
}

bool Running(const ProcessTable& all, const ProcessKey& key) {
  const ProcessInfo* info = Find(all, key.first);
  return info != nullptr && info->start == key.second && !info->zombie;
}

std::string CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What the threads of `pid` are doing: per thread its name, state and
// kernel wait; then their stacks when gdb is installed (bounded in time and
// length). The process is still running and not yet stopped.
std::string Threads(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string text;
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = base + "/task/" + entry->d_name;
      const std::string stat = FirstLine(task + "/stat");
      const size_t close = stat.rfind(')');
      const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
      text += "  thread " + std::string(entry->d_name) + " " + FirstLine(task + "/comm") + " " + state + " " +
              FirstLine(task + "/wchan") + "\n";
    }
    closedir(tasks);
  }
  if (access("/usr/bin/gdb", X_OK) != 0) return text;
  const std::string command = "timeout -s KILL 60 /usr/bin/gdb -batch -nx -q -p " + std::to_string(pid) +
                              " -ex 'thread apply all bt 24' 2>/dev/null";
  if (FILE* gdb = popen(command.c_str(), "r")) {
    constexpr size_t kLimit = 64 * 1024;
    char buffer[4096];
    size_t taken = 0;
    while (size_t n = fread(buffer, 1, sizeof buffer, gdb)) {
      if (taken < kLimit) text.append(buffer, std::min(n, kLimit - taken));
      taken += n;
    }
    pclose(gdb);
    if (taken > kLimit) text += "\n  ... (stacks cut)\n";
  }
  return text;
}

// The guard: the process the tests run below, or 0 when there is none.
pid_t g_guard = 0;

// The processes a test may not leave: those below the guard (the test
// process's own and those whose parent ended), the test process left out.
std::set<ProcessKey> TestProcesses() {
  return g_guard != 0 ? Below(AllProcesses(), g_guard, getpid()) : Below(AllProcesses(), getpid(), 0);
}

class LeftoverListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_ = TestProcesses(); }
  void OnTestStart(const ::testing::TestInfo&) override { test_ = TestProcesses(); }
  void OnTestEnd(const ::testing::TestInfo&) override { Check(test_, "the test"); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { Check(suite_, "the test suite"); }

 private:
  static void Check(const std::set<ProcessKey>& before, const char* who) {
    std::set<ProcessKey> left;
    for (const ProcessKey& key : TestProcesses())
      if (!before.count(key)) left.insert(key);
    if (left.empty()) return;
    const std::string ended = EndProcesses(left, Grace(), true);
    if (!ended.empty())
      ADD_FAILURE() << who << " left processes running; they were ended now:\n" << ended;
  }

  std::set<ProcessKey> suite_;
  std::set<ProcessKey> test_;
};

[[noreturn]] void EndGuard(pid_t test, int status) {
  // What the test process left: a short while to end, then it is ended.
  const std::string ended = EndProcesses(Below(AllProcesses(), getpid(), 0), Grace(), true);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  if (!ended.empty())
    std::fprintf(stderr, "[ guard ] the test process %d left processes running; they were ended now:\n%s",
                 static_cast<int>(test), ended.c_str());
  std::fflush(stderr);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    raise(WTERMSIG(status));
    _exit(128 + WTERMSIG(status));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  _exit(code != 0 ? code : (ended.empty() ? 0 : 1));
}

// The guard's life: reaps every process that comes to it, and ends the
// test when its time is nearly spent or the guard is told to stop.
[[noreturn]] void RunGuard(pid_t test, sigset_t waited) {
  std::chrono::seconds bound{0};
  if (const char* timeout = std::getenv("ZYL_TEST_TIMEOUT")) {
    const long seconds = std::atol(timeout);
    // Ten seconds before CTest's own end, or at nine tenths of short times.
    if (seconds > 0) bound = std::chrono::seconds(seconds > 100 ? seconds - 10 : seconds * 9 / 10);
  }
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
      if (pid == test) EndGuard(test, status);
    const char* reason = nullptr;
    timespec wait{0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&waited, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) reason = "the guard was told to stop";
    if (!reason && bound.count() > 0 && Clock::now() >= deadline) reason = "the test ran out of its time";
    if (!reason) continue;
    // Everything ends before a word is written: the reader of the output
    // (CTest) may be gone, and the tree must not wait on a write.
    kill(test, SIGKILL);
    while (waitpid(test, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string ended = EndProcesses(Below(AllProcesses(), getpid(), 0), std::chrono::milliseconds(0));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::fprintf(stderr, "[ guard ] %s: ended the test process %d and everything it started\n%s", reason,
                 static_cast<int>(test), ended.c_str());
    _exit(1);
  }
}

}  // namespace

std::set<ProcessKey> ProcessesBelow(pid_t ancestor) { return Below(AllProcesses(), ancestor, 0); }

std::string EndProcesses(const std::set<ProcessKey>& processes, std::chrono::milliseconds grace,
                         bool describe) {
  const auto deadline = Clock::now() + grace;
  auto running = [&] {
    const auto all = AllProcesses();
    std::set<ProcessKey> still;
    for (const ProcessKey& key : processes)
      if (Running(all, key)) still.insert(key);
    return still;
  };
  std::set<ProcessKey> still = running();
  while (!still.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    still = running();
  }
  // Described while they still run as they were held (a stopped thread
  // shows only its stop).
  std::map<ProcessKey, std::string> described;
  if (describe)
    for (const ProcessKey& key : still) described[key] = Threads(key.first);
  std::string ended;
  // Stopped first, so that none starts another while the tree is ended.
  for (int round = 0; round < 10 && !still.empty(); ++round) {
    const auto all = AllProcesses();
    std::set<ProcessKey> tree = still;
    for (const ProcessKey& key : still) {
      const auto below = Below(all, key.first, 0);
      tree.insert(below.begin(), below.end());
    }
    for (const ProcessKey& key : tree) {
      if (round == 0 && still.count(key)) {
        ended += std::to_string(key.first) + " " + CommandLine(key.first) + "\n" + described[key];
      }
      kill(key.first, SIGSTOP);
    }
    for (const ProcessKey& key : tree) kill(key.first, SIGKILL);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      const auto now = AllProcesses();
      bool any = false;
      for (const ProcessKey& key : tree) any = any || Running(now, key);
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    still = running();
  }
  return ended;
}

void GuardTestProcess(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) return;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
  std::fflush(nullptr);
  const pid_t guard = getpid();
  const pid_t test = fork();
  if (test < 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    return;
  }
  if (test == 0) {
    // The test process ends with its guard.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard) _exit(1);
    g_guard = guard;
    return;
  }
  // A write to an output whose reader is gone fails instead of ending the
  // guard, which would leave the test's processes to init.
  signal(SIGPIPE, SIG_IGN);
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, sig);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  RunGuard(test, waited);
}

pid_t GuardPid() { return g_guard; }

void FailTestsThatLeaveProcesses() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverListener);
}

}  // namespace zyl::test
