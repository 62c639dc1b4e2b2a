#include "commlib/msg_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

// An item ordered by its key; it records its own deletion in a shared set.
class Item : public CContObject {
 public:
  Item(int key, std::set<int>* deleted = nullptr, int tag = 0)
      : key_(key), tag_(tag), deleted_(deleted) {}
  ~Item() override {
    if (deleted_) deleted_->insert(key_ * 1000 + tag_);
  }
  int Compare(const CContObject* other) const override {
    const int k = static_cast<const Item*>(other)->key_;
    return key_ < k ? -1 : key_ > k ? 1 : 0;
  }
  int key() const { return key_; }
  int tag() const { return tag_; }

 private:
  int key_;
  int tag_;
  std::set<int>* deleted_;
};

int KeyAt(CMsgContainer& c, int i) { return static_cast<Item*>(c.GetAt(i))->key(); }

std::vector<int> Keys(CMsgContainer& c) {
  std::vector<int> keys;
  for (int i = 0; i < c.GetCount(); ++i) keys.push_back(c.GetAt(i) ? KeyAt(c, i) : -1);
  return keys;
}

TEST(MsgContainerTest, DefaultContainerIsSortedAndRefusesEqualItems) {
  CMsgContainer c;
  for (int key : {5, 1, 9, 3, 7}) EXPECT_TRUE(c.Add(new Item(key)));
  Item duplicate(3);
  int index = -1;
  EXPECT_FALSE(c.Add(&duplicate, &index));
  EXPECT_EQ(c.GetCount(), 5);
  EXPECT_EQ(Keys(c), (std::vector<int>{1, 3, 5, 7, 9}));
  EXPECT_FALSE(c.Add(nullptr));

  Item probe(7);
  EXPECT_EQ(c.Find(&probe, &index), c.GetAt(3));
  EXPECT_EQ(index, 3);
  Item missing(4);
  EXPECT_EQ(c.Find(&missing), nullptr);
  EXPECT_FALSE(c.Remove(&missing));
  EXPECT_LE(c.GetCompares(), 3u);  // binary, not linear
}

// Sorted insertion of many keys in random order keeps the order and finds
// every key with a logarithmic number of comparisons.
TEST(MsgContainerTest, SortedInsertionAndBinarySearch) {
  CMsgContainer c(16);
  std::vector<int> keys(500);
  for (int i = 0; i < 500; ++i) keys[i] = i * 3;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  for (int k : keys) ASSERT_TRUE(c.Add(new Item(k)));
  ASSERT_EQ(c.GetCount(), 500);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(KeyAt(c, i), i * 3);
  for (int probe = -1; probe < 1502; ++probe) {
    Item p(probe);
    int index = -1;
    CContObject* found = c.Find(&p, &index);
    if (probe >= 0 && probe % 3 == 0 && probe < 1500) {
      ASSERT_NE(found, nullptr) << probe;
      EXPECT_EQ(KeyAt(c, index), probe);
    } else {
      EXPECT_EQ(found, nullptr) << probe;
    }
  }
  Item p(300);
  int index = 0;
  EXPECT_TRUE(c.Remove(&p, &index));
  EXPECT_EQ(index, 100);
  EXPECT_LE(c.GetCompares(), 10u);
  EXPECT_EQ(c.Find(&p), nullptr);
}

TEST(MsgContainerTest, GrowsAndShrinksInSteps) {
  CMsgContainer c(100, FALSE);
  EXPECT_EQ(c.GetCapacity(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.Add(new Item(i)));
  EXPECT_EQ(c.GetCapacity(), 100);
  int index = -1;
  ASSERT_TRUE(c.Add(new Item(100), &index));
  EXPECT_EQ(index, 100);
  EXPECT_EQ(c.GetCapacity(), 200);
  EXPECT_TRUE(c.RemoveAt(99, 2));
  EXPECT_EQ(c.GetCount(), 99);
  EXPECT_EQ(c.GetCapacity(), 100);
  c.RemoveAll();
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_EQ(c.GetCapacity(), 100);
}

TEST(MsgContainerTest, AddAtOnlyInsideAnUnsortedContainer) {
  CMsgContainer unsorted(4, FALSE);
  for (int k : {1, 2, 3}) unsorted.Add(new Item(k));
  Item extra(9);
  EXPECT_FALSE(unsorted.AddAt(&extra, 3));  // at the count: refused
  EXPECT_FALSE(unsorted.AddAt(&extra, -1));
  EXPECT_TRUE(unsorted.AddAt(new Item(0), 0));
  EXPECT_TRUE(unsorted.AddAt(new Item(5), 2));
  EXPECT_EQ(Keys(unsorted), (std::vector<int>{0, 1, 5, 2, 3}));

  CMsgContainer sorted;
  sorted.Add(new Item(1));
  EXPECT_FALSE(sorted.AddAt(&extra, 0));
  Item probe(1);
  EXPECT_FALSE(unsorted.Remove(&probe));  // needs a sorted container
  EXPECT_EQ(unsorted.Find(&probe), nullptr);
}

TEST(MsgContainerTest, RemoveAtDeletesExactlyTheRange) {
  std::set<int> deleted;
  CMsgContainer c(100, FALSE);
  for (int i = 0; i < 10; ++i) c.Add(new Item(i, &deleted));
  EXPECT_FALSE(c.RemoveAt(8, 3));
  EXPECT_FALSE(c.RemoveAt(-1, 1));
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(c.RemoveAt(2, 3));
  EXPECT_EQ(deleted, (std::set<int>{2000, 3000, 4000}));
  EXPECT_EQ(Keys(c), (std::vector<int>{0, 1, 5, 6, 7, 8, 9}));
}

TEST(MsgContainerTest, RemovalPhaseCompactsOnce) {
  std::set<int> deleted;
  CMsgContainer c(4);
  for (int i = 0; i < 10; ++i) c.Add(new Item(i, &deleted));
  c.StartRemove();
  Item p(7);
  EXPECT_TRUE(c.Remove(&p));
  EXPECT_TRUE(c.RemoveAt(2));
  EXPECT_TRUE(c.RemoveAt(5));
  EXPECT_TRUE(c.RemoveAt(5));  // the same slot again removes nothing more
  EXPECT_EQ(c.GetCount(), 10);
  EXPECT_EQ(c.GetAt(2), nullptr);
  EXPECT_EQ(deleted.size(), 3u);
  c.EndRemove();
  EXPECT_EQ(c.GetCount(), 7);
  EXPECT_EQ(Keys(c), (std::vector<int>{0, 1, 3, 4, 6, 8, 9}));
  EXPECT_EQ(c.GetCapacity(), 8);
  c.EndRemove();  // a second end does nothing
  EXPECT_EQ(c.GetCount(), 7);
}

TEST(MsgContainerTest, GetAndRemoveOnlyWhenNotOwning) {
  std::set<int> deleted;
  CMsgContainer c(10, FALSE);
  for (int i = 0; i < 3; ++i) c.Add(new Item(i, &deleted));
  EXPECT_EQ(c.GetAndRemove(1), nullptr);
  EXPECT_EQ(c.GetCount(), 3);
  c.SetDeleteOnDestruction(FALSE);
  EXPECT_EQ(c.GetAndRemove(3), nullptr);
  CContObject* taken = c.GetAndRemove(1);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(static_cast<Item*>(taken)->key(), 1);
  EXPECT_EQ(Keys(c), (std::vector<int>{0, 2}));
  delete taken;
  c.SetDeleteOnDestruction(TRUE);
  deleted.clear();
  {
    CMsgContainer owner;
    owner.Add(new Item(5, &deleted));
    owner.Add(new Item(6, &deleted));
  }
  EXPECT_EQ(deleted, (std::set<int>{5000, 6000}));
}

// Switching to sorted sorts with either algorithm; the merge sort keeps, of
// two equal items, the one from the right half first.
TEST(MsgContainerTest, SetSortedSortsWithQuickOrMergeSort) {
  for (BOOL merge : {FALSE, TRUE}) {
    SCOPED_TRACE(merge);
    CMsgContainer c(50, FALSE);
    std::mt19937 rng(11);
    for (int i = 0; i < 1000; ++i) c.Add(new Item(static_cast<int>(rng() % 100000)));
    EXPECT_FALSE(c.SetSorted(FALSE, merge));
    EXPECT_TRUE(c.SetSorted(TRUE, merge));
    std::vector<int> keys = Keys(c);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 1000u);
    EXPECT_FALSE(c.SetSorted(TRUE, merge));
  }
  CMsgContainer pair(4, FALSE);
  pair.Add(new Item(1, nullptr, 1));
  pair.Add(new Item(1, nullptr, 2));
  pair.SortPointers(TRUE);
  EXPECT_EQ(static_cast<Item*>(pair.GetAt(0))->tag(), 2);
}

TEST(MsgContainerTest, SwapListReversesAndCountsExchanges) {
  CMsgContainer c(10, FALSE);
  for (int k : {1, 2, 3, 4}) c.Add(new Item(k));
  const DWORD before = c.GetExchanges();
  c.SwapList();
  EXPECT_EQ(Keys(c), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(c.GetExchanges() - before, 2u);
}

TEST(MsgContainerTest, EmptySlotsOrderAfterEveryObject) {
  Item a(1);
  CContObject* some = &a;
  CContObject* none = nullptr;
  CMsgContainer c;
  EXPECT_EQ(c.CompareEx(&some, &none), -1);
  EXPECT_EQ(c.CompareEx(&none, &some), 1);
  EXPECT_EQ(c.CompareEx(&none, &none), 0);
  EXPECT_EQ(CMsgContainer::Compare(&none, &some), 1);
  // The base object orders everything equal.
  CContObject x, y;
  EXPECT_EQ(x.CompareEx(&y, 3), 0);
  EXPECT_EQ(x.IsA(), 0);
}

}  // namespace
