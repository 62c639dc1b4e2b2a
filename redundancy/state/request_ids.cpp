#include "redundancy/state/request_ids.h"

namespace zyl::redundancy {

int32_t RequestIds::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  // At most as many live identifiers as memory allows, far fewer than 2^32:
  // the loop ends.
  uint32_t id = next_;
  while (id == 0 || live_.count(id) != 0) ++id;
  next_ = id + 1;
  live_.insert(id);
  return static_cast<int32_t>(id);
}

bool RequestIds::Free(int32_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  return live_.erase(static_cast<uint32_t>(id)) != 0;
}

bool RequestIds::IsLive(int32_t id) const {
  std::lock_guard<std::mutex> hold(lock_);
  return live_.count(static_cast<uint32_t>(id)) != 0;
}

}  // namespace zyl::redundancy
