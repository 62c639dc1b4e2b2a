// What the two road test programs share: binding an installed library's
// exported functions by name, the line conversation with the test on
// stdin/stdout, and the process's own memory and thread count.
// Header-only; the programs link no library of the product. One thread of
// a program talks to the test; Say may be called from any thread.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/base/errors.h"

namespace road {

// Loads `path` and binds `name`; null (and a line on stderr) when missing.
template <typename Fn>
Fn Bind(void* library, const char* name) {
  void* symbol = library ? dlsym(library, name) : nullptr;
  if (symbol == nullptr) std::fprintf(stderr, "road: %s is not exported\n", name);
  return reinterpret_cast<Fn>(symbol);
}

inline void Say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline std::string Hex(int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
  return text;
}

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// "<resident kB> <threads>" of a process ("self": this one).
inline std::string ProcessFigures(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line, rss = "0", threads = "0";
  while (std::getline(status, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "VmRSS:") in >> rss;
    if (key == "Threads:") in >> threads;
  }
  return rss + " " + threads;
}

// Counters that threads of the access layers raise and the talking thread
// waits on (bounded). Any thread.
template <size_t N>
class Counters {
 public:
  void Add(size_t which, uint64_t n = 1) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      values_[which] += n;
    }
    changed_.notify_all();
  }
  uint64_t Get(size_t which) const {
    std::lock_guard<std::mutex> hold(lock_);
    return values_[which];
  }
  // True when the counter reached `at_least` before the time-out.
  bool WaitAtLeast(size_t which, uint64_t at_least, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return values_[which] >= at_least; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  uint64_t values_[N] = {};
};

}  // namespace road
