// The typed work queue: items are owned, so every item is freed exactly once
// whether a consumer takes it or it is still queued when the queue is
// cleared or destroyed; order, batches and wake-ups are those of the queue
// underneath.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/base/work_queue.h"
#include "platform/base/errors.h"
#include "platform/kernel/wait.h"

namespace {

constexpr DWORD kQueueBound = 10000;  // ms; waits that must succeed

// Counts the live items; each records the order in which it was made.
std::atomic<int> g_live{0};

struct Tracked {
  explicit Tracked(int n) : number(n) { ++g_live; }
  ~Tracked() { --g_live; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  int number;
};

// An item freed by a function of its own, as telegram blocks are.
std::vector<int>* g_freed = nullptr;
struct Block {
  int number;
};
void FreeBlock(Block* block) {
  if (g_freed != nullptr) g_freed->push_back(block->number);
  delete block;
}
using BlockQueue = CWorkQueue<Block, FreeWith<FreeBlock>>;

// A reference-counted item; the queue holds one reference.
struct Counted {
  explicit Counted(std::atomic<int>* references) : refs(references) { *refs = 1; }
  void AddRef() { ++*refs; }
  void Release() {
    if (--*refs == 0) delete this;
  }
  std::atomic<int>* refs;
};

class WorkQueueTest : public testing::Test {
 protected:
  void SetUp() override { g_live = 0; }
  void TearDown() override { EXPECT_EQ(g_live.load(), 0) << "items leaked"; }
};

TEST_F(WorkQueueTest, ItemsStillQueuedAreFreedWithTheQueue) {
  {
    CWorkQueue<Tracked> queue;
    for (int i = 0; i < 100; ++i) queue.Push(std::make_unique<Tracked>(i));
    // One taken and one dropped by the consumer before the shutdown.
    std::unique_ptr<Tracked> first = queue.Pop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->number, 0);
    queue.RemoveHead();
    EXPECT_EQ(g_live.load(), 99);
    EXPECT_EQ(queue.GetCount(), 98u);
  }
  // `first` is gone too: 0 live, and sanitizers see no double free.
}

TEST_F(WorkQueueTest, ClearFreesEachPendingItemOnceInOrder) {
  std::vector<int> freed;
  g_freed = &freed;
  {
    BlockQueue queue;
    for (int i = 1; i <= 5; ++i) queue.Push(BlockQueue::Item(new Block{i}));
    BlockQueue::Item taken = queue.Pop();
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(freed, (std::vector<int>{2, 3, 4, 5}));
    // Still usable after a clear; its destructor frees what is left.
    queue.Push(BlockQueue::Item(new Block{6}));
    taken.reset();
  }
  g_freed = nullptr;
  EXPECT_EQ(freed, (std::vector<int>{2, 3, 4, 5, 1, 6}));
}

TEST_F(WorkQueueTest, QueueLetsGoOfTheReferenceItHolds) {
  std::atomic<int> taken_refs{0};
  std::atomic<int> left_refs{0};
  auto* taken = new Counted(&taken_refs);
  auto* left = new Counted(&left_refs);
  {
    CWorkQueue<Counted, ReleaseReference> queue;
    taken->AddRef();
    queue.Push(CWorkQueue<Counted, ReleaseReference>::Item(taken));
    left->AddRef();
    queue.Push(CWorkQueue<Counted, ReleaseReference>::Item(left));
    EXPECT_EQ(queue.Pop().get(), taken);  // popped and released at once
    EXPECT_EQ(taken_refs.load(), 1);
    EXPECT_EQ(left_refs.load(), 2);
  }
  EXPECT_EQ(left_refs.load(), 1);
  taken->Release();
  left->Release();
}

TEST_F(WorkQueueTest, NullIsNotQueued) {
  CWorkQueue<Tracked> queue;
  queue.Push(nullptr);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(WaitForSingleObject(queue.GetEvent(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(queue.Pop(), nullptr);
}

TEST_F(WorkQueueTest, PeeksLendWithoutTaking) {
  CWorkQueue<Tracked> queue;
  EXPECT_EQ(queue.PeekHead(), nullptr);
  EXPECT_EQ(queue.PeekTail(), nullptr);
  queue.Push(std::make_unique<Tracked>(1));
  queue.Push(std::make_unique<Tracked>(2));
  ASSERT_NE(queue.PeekHead(), nullptr);
  EXPECT_EQ(queue.PeekHead()->number, 1);
  EXPECT_EQ(queue.PeekTail()->number, 2);
  EXPECT_EQ(queue.GetCount(), 2u);
}

struct BatchCase {
  const char* name;
  int queued;
  uint16_t max;
  std::vector<int> batches;  // sizes of the successive PopMany answers
};

class WorkQueueBatches : public testing::TestWithParam<BatchCase> {};

TEST_P(WorkQueueBatches, TakeInOrderUpToTheMaximum) {
  const BatchCase& c = GetParam();
  g_live = 0;
  CWorkQueue<Tracked> queue;
  for (int i = 0; i < c.queued; ++i) queue.Push(std::make_unique<Tracked>(i));
  std::vector<std::unique_ptr<Tracked>> items(c.max);
  int next = 0;
  for (int expected : c.batches) {
    const uint16_t taken = queue.PopMany(c.max, items.data());
    ASSERT_EQ(taken, expected);
    for (uint16_t i = 0; i < taken; ++i) {
      ASSERT_NE(items[i], nullptr);
      EXPECT_EQ(items[i]->number, next++);
      items[i].reset();
    }
  }
  EXPECT_EQ(queue.PopMany(c.max, items.data()), 0);
  EXPECT_EQ(g_live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkQueueBatches,
    testing::Values(BatchCase{"Empty", 0, 16, {0}},
                    BatchCase{"FewerThanMaximum", 3, 16, {3}},
                    BatchCase{"ExactlyMaximum", 16, 16, {16}},
                    BatchCase{"MoreThanMaximum", 40, 16, {16, 16, 8}},
                    BatchCase{"SingleItems", 3, 1, {1, 1, 1}},
                    // Above the internal step of 64: still one answer.
                    BatchCase{"LargeBatch", 300, 200, {200, 100}}),
    [](const testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

TEST_F(WorkQueueTest, SeveralPushesLeaveOneWakeUp) {
  CWorkQueue<Tracked> queue;
  for (int i = 0; i < 3; ++i) queue.Push(std::make_unique<Tracked>(i));
  ASSERT_EQ(WaitForSingleObject(queue.GetEvent(), kQueueBound), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(queue.GetEvent(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(queue.GetCount(), 3u);
}

// A consumer thread that stops part-way leaves items queued; the queue's end
// frees them, and together with the consumed ones every item is freed once.
TEST_F(WorkQueueTest, ProducersAgainstAConsumerThatStopsEarlyLoseAndLeakNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  constexpr int kConsume = kProducers * kPerProducer / 2;
  {
    CWorkQueue<Tracked> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&queue, p] {
        for (int i = 0; i < kPerProducer; ++i)
          queue.Push(std::make_unique<Tracked>(p * kPerProducer + i));
      });
    }
    std::vector<int> next(kProducers, 0);
    int consumed = 0;
    while (consumed < kConsume) {
      ASSERT_EQ(WaitForSingleObject(queue.GetEvent(), kQueueBound), WAIT_OBJECT_0) << consumed;
      std::unique_ptr<Tracked> batch[32];
      uint16_t taken = 0;
      while (consumed < kConsume && (taken = queue.PopMany(32, batch)) != 0) {
        for (uint16_t i = 0; i < taken; ++i) {
          const int p = batch[i]->number / kPerProducer;
          ASSERT_EQ(batch[i]->number % kPerProducer, next[p]) << "producer " << p;
          ++next[p];
          ++consumed;
        }
      }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(static_cast<int>(queue.GetCount()) + consumed, kProducers * kPerProducer);
    EXPECT_EQ(g_live.load(), static_cast<int>(queue.GetCount()));
  }
}

}  // namespace
