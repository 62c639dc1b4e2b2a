// The transports' work queue: order, PopMany's contract, wake-ups, and many
// producers against one consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/kernel/wait.h"
#include "common/base/thread_safe_queue.h"

namespace {

constexpr DWORD kBound = 10000;  // ms; waits that must succeed

// Turns a number into a pointer that is never dereferenced, only compared. Tests count from 1,
// because 0 would be null, the answer of an empty queue.
void* Item(uintptr_t n) { return reinterpret_cast<void*>(n); }

TEST(ThreadSafeQueue, EmptyQueueAnswersNull) {
  CThreadSafeQueue q;
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.GetCount(), 0u);
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.PeekHead(), nullptr);
  EXPECT_EQ(q.PeekTail(), nullptr);
  // Removing from an empty queue does nothing, and the event stays unset as nothing was pushed.
  q.RemoveHead();
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(WaitForSingleObject(q.GetEvent(), 0), WAIT_TIMEOUT);
}

TEST(ThreadSafeQueue, FirstInFirstOutWithPeeksAndRemoveHead) {
  CThreadSafeQueue q;
  for (uintptr_t i = 1; i <= 4; ++i) q.Push(Item(i));
  EXPECT_EQ(q.GetCount(), 4u);
  EXPECT_EQ(q.PeekHead(), Item(1));
  EXPECT_EQ(q.PeekTail(), Item(4));
  q.RemoveHead();
  EXPECT_EQ(q.Pop(), Item(2));
  EXPECT_EQ(q.Pop(), Item(3));
  EXPECT_EQ(q.Pop(), Item(4));
  EXPECT_EQ(q.Pop(), nullptr);
}

struct PopManyCase {
  const char* name;
  int queued;
  uint16_t max;
  bool pass_array;
  bool pass_count;
  // 0 when at least one item was taken, 1 when none was, be it for an empty queue or for refused
  // arguments.
  int result;
  uint16_t taken;        // expected taken count (when the count is written)
  bool count_written;    // false: the count variable keeps its sentinel
  bool array_written;    // false: the array keeps its sentinels
};

class PopManyTable : public testing::TestWithParam<PopManyCase> {};

TEST_P(PopManyTable, FollowsItsContract) {
  const PopManyCase& c = GetParam();
  CThreadSafeQueue q;
  for (int i = 1; i <= c.queued; ++i) q.Push(Item(static_cast<uintptr_t>(i)));
  void* array[5];
  // The sentinel differs from null and from the queued items 1 to 5, so an entry set to null can
  // be told from one left alone. No case may ask for more than the five entries.
  for (auto& a : array) a = Item(0xdead);
  uint16_t taken = 0xBEEF;
  int r = q.PopMany(c.max, c.pass_count ? &taken : nullptr, c.pass_array ? array : nullptr);
  EXPECT_EQ(r, c.result);
  if (c.count_written) {
    EXPECT_EQ(taken, c.taken);
  } else {
    EXPECT_EQ(taken, 0xBEEF);
  }
  if (c.array_written) {
    for (uint16_t i = 0; i < c.max; ++i) {
      // With 2 queued and a maximum of 3, the entries are 1, 2 and null, while the last two keep
      // the sentinel.
      void* expected = i < c.taken ? Item(i + 1u) : nullptr;
      EXPECT_EQ(array[i], expected) << "entry " << i;
    }
    for (uint16_t i = c.max; i < 5; ++i) EXPECT_EQ(array[i], Item(0xdead));
  } else {
    for (auto* a : array) EXPECT_EQ(a, Item(0xdead));
  }
  // Refused calls have a taken count of 0, so this also checks that they left the queue as it was.
  EXPECT_EQ(q.GetCount(), static_cast<size_t>(c.queued - c.taken));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopManyTable,
    testing::Values(PopManyCase{"ZeroMaximumTouchesNothing", 2, 0, true, true, 1, 0, false, false},
                    PopManyCase{"MissingArray", 2, 3, false, true, 1, 0, false, false},
                    PopManyCase{"MissingCount", 2, 3, true, false, 1, 0, false, false},
                    PopManyCase{"EmptyQueueNullsEntries", 0, 3, true, true, 1, 0, true, true},
                    PopManyCase{"FewerQueuedThanMaximum", 2, 3, true, true, 0, 2, true, true},
                    PopManyCase{"MoreQueuedThanMaximum", 5, 3, true, true, 0, 3, true, true},
                    PopManyCase{"ExactlyMaximum", 3, 3, true, true, 0, 3, true, true}),
    [](const testing::TestParamInfo<PopManyCase>& info) { return std::string(info.param.name); });

TEST(ThreadSafeQueue, SeveralPushesLeaveOneWakeUpAndAllItemsInOrder) {
  CThreadSafeQueue q;
  q.Push(Item(1));
  q.Push(Item(2));
  q.Push(Item(3));
  ASSERT_EQ(WaitForSingleObject(q.GetEvent(), kBound), WAIT_OBJECT_0);
  // The first wait consumed the signal, although three items are queued. A consumer therefore has
  // to drain the queue after each wake-up and not take one item per signal.
  EXPECT_EQ(WaitForSingleObject(q.GetEvent(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(q.Pop(), Item(1));
  EXPECT_EQ(q.Pop(), Item(2));
  EXPECT_EQ(q.Pop(), Item(3));
}

TEST(ThreadSafeQueue, NullItemIsQueuedButIndistinguishableFromEmpty) {
  CThreadSafeQueue q;
  q.Push(nullptr);
  // Only IsEmpty or the count reveals a queued null; a loop that stops at the first null from Pop
  // would stop early.
  EXPECT_FALSE(q.IsEmpty());
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(ThreadSafeQueue, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 20000;
  CThreadSafeQueue q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The producer goes into the upper 32 bits and a sequence number into the lower: the third
        // item of producer 2 is 0x200000003. Counting from 1 keeps the first item of producer 0
        // from being null.
        q.Push(Item((static_cast<uintptr_t>(p) << 32) | static_cast<uintptr_t>(i + 1)));
      }
    });
  }
  // Per producer the items arrive in the order pushed.
  std::vector<int> next(kProducers, 1);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    ASSERT_EQ(WaitForSingleObject(q.GetEvent(), kBound), WAIT_OBJECT_0) << received;
    void* batch[64];
    uint16_t taken = 0;
    // Takes batches until none is left, since one wake-up may stand for many pushes. A push after
    // the last empty answer sets the event again. A wake-up may also find its items already taken,
    // and the outer loop then simply waits again.
    while (q.PopMany(64, &taken, batch) == 0) {
      for (uint16_t i = 0; i < taken; ++i) {
        auto v = reinterpret_cast<uintptr_t>(batch[i]);
        int p = static_cast<int>(v >> 32);
        int n = static_cast<int>(v & 0xffffffffu);
        ASSERT_LT(p, kProducers);
        // Items of different producers may interleave freely, so order is checked per producer. A
        // lost, repeated or swapped item breaks the sequence at once.
        ASSERT_EQ(n, next[p]) << "producer " << p;
        ++next[p];
        ++received;
      }
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
