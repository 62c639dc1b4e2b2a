// Identifiers of client requests: nonzero 32-bit values, each unique among
// the requests alive at the same time. A counter gives them out, skipping 0
// and any value still in use after it wraps around.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace zyl::redundancy {

class RequestIds {
 public:
  explicit RequestIds(uint32_t first = 1) : next_(first) {}

  // A fresh identifier; it stays taken until Free.
  int32_t Take();
  // Gives an identifier back; unknown ones are ignored. True when it was live.
  bool Free(int32_t id);
  bool IsLive(int32_t id) const;

 private:
  mutable std::mutex lock_;
  uint32_t next_;
  std::unordered_set<uint32_t> live_;
};

}  // namespace zyl::redundancy
