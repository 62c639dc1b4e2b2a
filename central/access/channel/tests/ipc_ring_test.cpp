// The ring of blocks in a channel's mapping, driven from both ends in one
// process: order, full and empty, the start again at slot 0, the counters'
// wrap, and indices that no sender of ours writes.
#include "central/access/channel/ipc_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using S = IpcRing::State;

class IpcRingTest : public ::testing::Test {
 protected:
  void SetIndices(uint32_t write, uint32_t read) {
    ring_.control()->indices.store(static_cast<uint64_t>(read) << 32 | write);
  }
  uint32_t SlotOf(const uint8_t* block) const {
    return static_cast<uint32_t>((block - view_.data() - kIpcRingControlSize) / kIpcBlockStride);
  }
  // Publishes one block that carries `mark` in its first word.
  void Put(uint32_t mark) {
    uint8_t* block = nullptr;
    ASSERT_EQ(ring_.NextFree(&block), S::kReady);
    std::memcpy(block, &mark, sizeof mark);
    ring_.Publish();
  }
  uint32_t Take() {
    const uint8_t* block = nullptr;
    EXPECT_EQ(ring_.NextFilled(&block), S::kReady);
    if (!block) return 0xFFFFFFFFu;
    uint32_t mark;
    std::memcpy(&mark, block, sizeof mark);
    ring_.Release();
    return mark;
  }

  std::vector<uint8_t> view_ = std::vector<uint8_t>(kIpcMappingSize);
  IpcRing ring_{view_.data()};
};

TEST_F(IpcRingTest, BlocksComeOutInOrderUntilFullAndEmpty) {
  const uint8_t* filled = nullptr;
  EXPECT_EQ(ring_.NextFilled(&filled), S::kEmpty);
  for (uint32_t i = 0; i < kIpcRingBlocks; ++i) Put(100 + i);
  uint8_t* free_block = nullptr;
  EXPECT_EQ(ring_.NextFree(&free_block), S::kFull);
  EXPECT_EQ(ring_.Filled(), kIpcRingBlocks);
  EXPECT_EQ(Take(), 100u);
  // One released block is room for one more, behind the others.
  Put(200);
  for (uint32_t i = 1; i < kIpcRingBlocks; ++i) EXPECT_EQ(Take(), 100 + i);
  EXPECT_EQ(Take(), 200u);
  EXPECT_EQ(ring_.NextFilled(&filled), S::kEmpty);
}

TEST_F(IpcRingTest, AnEmptyRingStartsAgainAtTheFirstSlot) {
  Put(1);
  Put(2);
  EXPECT_EQ(Take(), 1u);
  uint8_t* block = nullptr;
  ASSERT_EQ(ring_.NextFree(&block), S::kReady);
  EXPECT_EQ(SlotOf(block), 2u);  // not empty: the next slot
  EXPECT_EQ(Take(), 2u);
  ASSERT_EQ(ring_.NextFree(&block), S::kReady);
  EXPECT_EQ(SlotOf(block), 0u);
  EXPECT_EQ(ring_.Filled(), 0u);
}

TEST_F(IpcRingTest, CountersWrapAroundTheirWidth) {
  SetIndices(0xFFFFFFFEu, 0xFFFFFFFEu - 3);  // three blocks in flight across the wrap
  for (uint32_t i = 0; i < kIpcRingBlocks - 3; ++i) Put(i);
  uint8_t* block = nullptr;
  EXPECT_EQ(ring_.NextFree(&block), S::kFull);
  for (int i = 0; i < 3; ++i) Take();
  for (uint32_t i = 0; i < kIpcRingBlocks - 3; ++i) EXPECT_EQ(Take(), i);
  EXPECT_EQ(ring_.Filled(), 0u);
}

TEST_F(IpcRingTest, IndicesFurtherApartThanTheRingAreNeverUsed) {
  struct Case {
    const char* name;
    uint32_t write, read;
  };
  const Case cases[] = {
      {"one block more than the ring", kIpcRingBlocks + 1, 0},
      {"read index ahead of the write index", 5, 6},
      {"far apart", 0x80000000u, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetIndices(c.write, c.read);
    uint8_t* free_block = nullptr;
    const uint8_t* filled = nullptr;
    EXPECT_EQ(ring_.NextFree(&free_block), S::kCorrupt);
    EXPECT_EQ(ring_.NextFilled(&filled), S::kCorrupt);
    EXPECT_EQ(free_block, nullptr);
    EXPECT_EQ(filled, nullptr);
    // The receiver's repair: nothing to read, the sender goes on.
    ring_.SkipAll();
    EXPECT_EQ(ring_.NextFilled(&filled), S::kEmpty);
    Put(7);
    EXPECT_EQ(Take(), 7u);
  }
}

TEST_F(IpcRingTest, PublishCountsTheBlocksAndShowsWhetherTheReceiverSleeps) {
  uint8_t* block = nullptr;
  ASSERT_EQ(ring_.NextFree(&block), S::kReady);
  EXPECT_EQ(ring_.Publish(), 1u);
  EXPECT_FALSE(ring_.ReceiverSleeps());
  ring_.control()->receiver_waiting.store(1);
  ASSERT_EQ(ring_.NextFree(&block), S::kReady);
  EXPECT_EQ(ring_.Publish(), 2u);
  EXPECT_TRUE(ring_.ReceiverSleeps());
}

}  // namespace
