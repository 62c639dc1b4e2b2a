// The id rule shared by ClientIDs, Srv-IDs and one-PAL ids: the next value
// after the cursor that is not taken, wrapping after 65519 to 0.
#include <gtest/gtest.h>

#include <set>

#include "central/client/server_proxy.h"

namespace {

TEST(CorvaleIdAllocation, NextFreeIdByTheTable) {
  struct Case {
    const char* name;
    uint16_t cursor;
    std::set<uint16_t> taken;
    uint16_t expected;
  } cases[] = {
      {"first_id_is_1", 0, {}, 1},
      {"skips_taken", 1, {2, 3}, 4},
      {"wraps_after_65519_to_0", 65519, {}, 0},
      {"wraps_past_taken_zero", 65518, {65519, 0}, 1},
      {"cursor_above_the_range_wraps", 65530, {}, 0},
      {"only_the_cursor_free", 7,
       [] {
         std::set<uint16_t> all;
         for (uint32_t i = 0; i <= 65519; ++i)
           if (i != 7) all.insert(static_cast<uint16_t>(i));
         return all;
       }(),
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        CServerProxy::NextFreeId(c.cursor, [&](uint16_t id) { return c.taken.count(id) != 0; }),
        c.expected);
  }
  // Every one of the 65520 ids taken: none.
  EXPECT_EQ(CServerProxy::NextFreeId(5, [](uint16_t) { return true; }), CServerProxy::kNoId);
}

}  // namespace
