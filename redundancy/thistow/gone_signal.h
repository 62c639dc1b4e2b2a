// GoneSignal: a one-way flag that one side sets and the other waits for
// with a bound, shared by both so that either may go first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zyl::redundancy {

class GoneSignal {
 public:
  void Set() {
    std::lock_guard<std::mutex> hold(lock_);
    set_ = true;
    changed_.notify_all();
  }
  // True when set within `bound`.
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, bound, [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace zyl::redundancy
