/*
 * Hashes by plain addition, so order does not count: "ab" and "ba" both give 195.
 */
#include "common/hash.h"

namespace zyl {

std::uint32_t Hash_CalculateHashValue(std::uint32_t value) { return value; }

std::uint32_t Hash_CalculateHashValue(const std::u16string& value) {
  std::uint32_t sum = 0;
  for (char16_t unit : value) sum += static_cast<std::uint32_t>(unit);
  return sum;
}

}  // namespace zyl
