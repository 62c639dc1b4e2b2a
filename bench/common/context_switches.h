// Context switches of whole processes, for benchmarks that print the
// switches per operation beside its time, and the time their threads ran
// and waited for a processor (to tell a path's work and its hand-offs'
// run-queue waits on a loaded machine from a wait that ends by a time-out).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zyl_bench {

// The text of a small /proc file; empty when it cannot be read. A C stream:
// a process or thread that ends between opening and reading makes the read
// fail (ESRCH), which a C++ stream may throw for.
inline std::string ReadProcText(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

// `pids` and every process below them.
inline std::vector<pid_t> WithDescendants(std::vector<pid_t> pids) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string text = ReadProcText("/proc/" + std::string(entry->d_name) + "/stat");
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      children[parent].push_back(pid);
    }
    ::closedir(proc);
  }
  for (size_t i = 0; i < pids.size(); ++i)
    for (pid_t child : children[pids[i]]) pids.push_back(child);
  return pids;
}

// Calls `visit` with the /proc folder of every thread of `pids` (threads
// that end in between are not visited).
template <typename Visit>
void ForEachThread(const std::vector<pid_t>& pids, Visit visit) {
  for (pid_t pid : pids) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') visit(tasks + "/" + entry->d_name);
    }
    ::closedir(dir);
  }
}

// Voluntary and involuntary context switches of every thread of `pids`.
inline uint64_t ContextSwitches(const std::vector<pid_t>& pids) {
  uint64_t total = 0;
  ForEachThread(pids, [&total](const std::string& thread) {
    std::istringstream status(ReadProcText(thread + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
  });
  return total;
}

// Voluntary switches (its waits that blocked: one per wake-up) and
// involuntary ones of one thread.
struct ThreadSwitches {
  pid_t pid = 0;
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
};

// The switches of every thread of `pids`, by thread id.
inline std::map<pid_t, ThreadSwitches> SwitchesByThread(const std::vector<pid_t>& pids) {
  std::map<pid_t, ThreadSwitches> threads;
  for (pid_t pid : pids) {
    ForEachThread({pid}, [&](const std::string& thread) {
      ThreadSwitches& t =
          threads[static_cast<pid_t>(std::atoi(thread.c_str() + thread.rfind('/') + 1))];
      t.pid = pid;
      std::istringstream status(ReadProcText(thread + "/status"));
      std::string line;
      while (std::getline(status, line)) {
        const uint64_t n = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = n;
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.involuntary = n;
      }
    });
  }
  return threads;
}

// Nanoseconds the threads of `pids` ran on a processor and waited runnable
// for one (their schedstat).
struct SchedTimes {
  uint64_t run_ns = 0;
  uint64_t queued_ns = 0;
};

inline SchedTimes ThreadSchedTimes(const std::vector<pid_t>& pids) {
  SchedTimes total;
  ForEachThread(pids, [&total](const std::string& thread) {
    unsigned long long run = 0, queued = 0;
    if (std::sscanf(ReadProcText(thread + "/schedstat").c_str(), "%llu %llu", &run, &queued) == 2) {
      total.run_ns += run;
      total.queued_ns += queued;
    }
  });
  return total;
}

}  // namespace zyl_bench
