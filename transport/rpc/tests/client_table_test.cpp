// Client IDs of the server provider: range, uniqueness, exhaustion and reuse.
#include "transport/rpc/varrow/client_table.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ClientTable, ShrunkenTableRunsOutAndReusesFreedIds) {
  varrow::CClientTable table(3);
  std::set<USHORT> ids;
  for (int i = 0; i < 3; ++i) {
    const USHORT id = table.GenerateEntry(7);
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 3);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  // Every ID in use: none is assigned, nothing is entered.
  EXPECT_EQ(table.GenerateEntry(7), 0);
  EXPECT_EQ(table.size(), 3u);
  // A freed ID is assigned again, with the new association.
  ASSERT_TRUE(table.RemoveEntry(2));
  EXPECT_FALSE(table.RemoveEntry(2));
  EXPECT_EQ(table.GenerateEntry(9), 2);
  varrow::DescriptorRef d = table.Find(2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->association, 9u);
  EXPECT_TRUE(d->old_form.load());
  EXPECT_FALSE(table.Find(4));
}

TEST(ClientTable, FullRangeNeverAssignsZeroOrNoneAndNeverRepeats) {
  varrow::CClientTable table;
  std::set<USHORT> ids;
  for (int i = 0; i < 5000; ++i) {
    const USHORT id = table.GenerateEntry(1);
    ASSERT_NE(id, 0);
    ASSERT_NE(id, 0xFFFF);
    ASSERT_TRUE(ids.insert(id).second) << id;
  }
  // The draw covers the range: some IDs land in its upper quarter.
  EXPECT_GT(*ids.rbegin(), 49000);
}

TEST(ClientTable, DescriptorOutlivesItsRemovalWhileReferenced) {
  varrow::CClientTable table(5);
  const USHORT id = table.GenerateEntry(3);
  varrow::DescriptorRef held = table.Find(id);
  ASSERT_TRUE(table.RemoveEntry(id));
  // Still usable by whoever holds it.
  held->refuse_all = 1;
  EXPECT_EQ(held->client_id, id);
  EXPECT_FALSE(table.Find(id));
}

}  // namespace
