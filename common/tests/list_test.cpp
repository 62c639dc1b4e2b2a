// The thread-safe list of shared objects and the string hash.
#include "common/list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"

namespace {

class Element : public zyl::CThreadSafeObject {
 public:
  explicit Element(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Element() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  // The count as it stands (AddRef then Release).
  ULONG Count() const {
    const ULONG count = AddRef();
    Release();
    return count - 1;
  }

 private:
  int* destroyed_;
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list_ = new zyl::CList();
    for (auto*& e : elements_) e = new Element(&destroyed_);
  }
  void TearDown() override {
    if (list_ != nullptr) list_->Release();
    for (auto* e : elements_) e->Release();
  }
  void AddAll() {
    for (auto* e : elements_) ASSERT_TRUE(list_->Add(e));
  }
  zyl::CList* list_ = nullptr;
  Element* elements_[3] = {};
  int destroyed_ = 0;
};

TEST_F(ListTest, AddTakesAReferenceAndRemoveAllGivesItBack) {
  ASSERT_TRUE(list_->Add(elements_[0]));
  EXPECT_EQ(elements_[0]->Count(), 2u);
  EXPECT_EQ(list_->GetSize(), 1u);
  list_->RemoveAll();
  EXPECT_EQ(elements_[0]->Count(), 1u);
  EXPECT_TRUE(list_->IsEmpty());
}

TEST_F(ListTest, EmptyListHandsOutNothing) {
  zyl::CList::Position position;
  EXPECT_EQ(list_->GetFirst(position), nullptr);
  EXPECT_EQ(list_->GetLast(position), nullptr);
}

TEST_F(ListTest, WalkForwardAndBackward) {
  AddAll();
  zyl::CList::Position position;
  std::vector<zyl::CThreadSafeObject*> seen;
  for (zyl::CThreadSafeObject* e = list_->GetFirst(position); e != nullptr;
       e = list_->GetNext(position)) {
    seen.push_back(e);
    EXPECT_EQ(static_cast<Element*>(e)->Count(), 3u);  // creator, list, walker
    e->Release();
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], elements_[0]);
  EXPECT_EQ(seen[2], elements_[2]);

  zyl::CThreadSafeObject* last = list_->GetLast(position);
  EXPECT_EQ(last, elements_[2]);
  last->Release();
  EXPECT_EQ(list_->GetNext(position), nullptr);  // from the last: the end

  zyl::CThreadSafeObject* first = list_->GetFirst(position);
  first->Release();
  EXPECT_EQ(list_->GetPrevious(position), nullptr);
  // The position stayed on the first element.
  zyl::CThreadSafeObject* second = list_->GetNext(position);
  EXPECT_EQ(second, elements_[1]);
  second->Release();
  zyl::CThreadSafeObject* back = list_->GetPrevious(position);
  EXPECT_EQ(back, elements_[0]);
  back->Release();
}

TEST_F(ListTest, InsertAroundAPosition) {
  ASSERT_TRUE(list_->Add(elements_[1]));
  zyl::CList::Position position;
  list_->GetFirst(position)->Release();
  ASSERT_TRUE(list_->InsertBefore(position, elements_[0]));
  ASSERT_TRUE(list_->InsertAfter(position, elements_[2]));
  zyl::CThreadSafeObject* e = list_->GetFirst(position);
  EXPECT_EQ(e, elements_[0]);
  e->Release();
  e = list_->GetLast(position);
  EXPECT_EQ(e, elements_[2]);
  e->Release();
  EXPECT_EQ(elements_[0]->Count(), 2u);
  EXPECT_EQ(elements_[2]->Count(), 2u);
}

TEST_F(ListTest, RemoveOneAndRangeReleaseEachOnce) {
  AddAll();
  zyl::CList::Position position;
  list_->GetFirst(position)->Release();
  list_->Remove(position);
  EXPECT_EQ(elements_[0]->Count(), 1u);
  EXPECT_EQ(list_->GetSize(), 2u);

  zyl::CList::Position first;
  list_->GetFirst(first)->Release();
  zyl::CList::Position end = first;
  list_->GetNext(end)->Release();
  list_->GetNext(end);  // the end position
  list_->Remove(first, end);
  EXPECT_TRUE(list_->IsEmpty());
  EXPECT_EQ(elements_[1]->Count(), 1u);
  EXPECT_EQ(elements_[2]->Count(), 1u);
}

TEST_F(ListTest, DestroyingTheListReleasesElementsOnce) {
  AddAll();
  EXPECT_EQ(list_->Release(), 0u);
  list_ = nullptr;
  for (auto* e : elements_) EXPECT_EQ(e->Count(), 1u);
  EXPECT_EQ(destroyed_, 0);
}

TEST_F(ListTest, ElementWhoseLastReferenceWasTheListIsDestroyedOnRemoval) {
  ASSERT_TRUE(list_->Add(elements_[0]));
  elements_[0]->Release();  // the list holds the only reference now
  elements_[0] = new Element(&destroyed_);
  list_->RemoveAll();
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(ListTest, ConcurrentAddersAndReaders) {
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) list_->Add(elements_[t]);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      // Nothing is removed meanwhile, so the walker's position stays valid.
      zyl::CList::Position position;
      for (auto* e = list_->GetFirst(position); e != nullptr; e = list_->GetNext(position))
        e->Release();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(list_->GetSize(), 3u * kPerThread);
  list_->RemoveAll();
  for (auto* e : elements_) EXPECT_EQ(e->Count(), 1u);
}

struct HashCase {
  std::u16string text;
  std::uint32_t expected;
};

TEST(HashTest, StringHashIsTheSumOfAllUnits) {
  const HashCase cases[] = {
      {u"", 0},
      {u"ab", 195},
      {std::u16string(u"a\0b", 3), 195},
      {std::u16string(70000, u'\xFFFF'), static_cast<std::uint32_t>(70000ull * 0xFFFF)},
  };
  for (const auto& c : cases) EXPECT_EQ(zyl::Hash_CalculateHashValue(c.text), c.expected);
  EXPECT_EQ(zyl::Hash_CalculateHashValue(7u), 7u);
}

}  // namespace
