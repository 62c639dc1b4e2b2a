// CopyUncached against memcpy: the same bytes for every size and alignment
// that takes a different path (below the streaming size, a head before the
// first line boundary, whole lines, a tail), and not one byte outside.
#include "common/base/uncached_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct CopyCase {
  size_t size;
  size_t to_offset;    // from a 64-byte boundary
  size_t from_offset;  // likewise
};

TEST(CopyUncached, CopiesExactlyTheBytesAskedForAtEveryAlignment) {
  const size_t min = zyl::kUncachedCopyMin;
  const CopyCase cases[] = {
      {0, 0, 0},           {1, 3, 5},           {min - 1, 8, 0},     {min, 0, 0},
      {min, 1, 0},         {min, 63, 17},       {min + 1, 40, 40},   {min + 63, 8, 1},
      {min + 64, 0, 33},   {65496, 8, 0},       {65496, 40, 16},     {32768, 40, 0},
      {61681, 296 % 64, 5}, {1u << 20, 24, 9},
  };
  constexpr size_t kGuard = 128;
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " to +" << c.to_offset
                                      << " from +" << c.from_offset);
    std::vector<uint8_t> from_storage(c.size + 2 * kGuard);
    std::vector<uint8_t> to_storage(c.size + 2 * kGuard, 0xA5);
    const auto align = [](uint8_t* at) {
      return at + ((64 - reinterpret_cast<uintptr_t>(at) % 64) % 64);
    };
    uint8_t* from = align(from_storage.data()) + c.from_offset;
    uint8_t* to = align(to_storage.data()) + c.to_offset;
    for (size_t i = 0; i < c.size; ++i) from[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 1);

    zyl::CopyUncached(to, from, c.size);

    for (size_t i = 0; i < c.size; ++i) {
      ASSERT_EQ(to[i], from[i]) << "byte " << i;
    }
    for (uint8_t* at = to_storage.data(); at < to; ++at) ASSERT_EQ(*at, 0xA5) << "before";
    for (uint8_t* at = to + c.size; at < to_storage.data() + to_storage.size(); ++at)
      ASSERT_EQ(*at, 0xA5) << "after";
  }
}

}  // namespace
