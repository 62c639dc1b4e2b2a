// The progress callback of the copy tests: records each call and answers 1
// (stop) at the code `BreakAt()` names.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quarrin::test {

using ProgressCalls = std::vector<std::pair<uint32_t, uint32_t>>;

inline ProgressCalls& Calls() {
  static ProgressCalls calls;
  return calls;
}
inline uint32_t& BreakAt() {
  static uint32_t code = 0;
  return code;
}
inline int32_t Record(uint32_t code, uint32_t value) {
  Calls().emplace_back(code, value);
  return code == BreakAt() ? 1 : 0;
}
inline void ResetProgress() {
  Calls().clear();
  BreakAt() = 0;
}

}  // namespace quarrin::test
