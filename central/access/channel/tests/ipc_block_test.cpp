// The receiving side's checks and reassembly of the local channel's blocks.
#include "central/access/channel/ipc_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The table rows give these fields in order, and a row with four values keeps the default data
// start. The kinds used are 1 for a whole message, 2, 3 and 4 for its first, middle and last
// fragment, and 9 as one the reassembler does not know.
struct Block {
  uint32_t kind;
  uint32_t fragment;
  uint32_t total;
  uint32_t sequence;
  uint16_t data_start = kIpcDataStart;
};

// Writes a block into a fresh block image; data bytes are (offset + seed).
std::vector<uint8_t> Image(const Block& b, uint8_t seed) {
  // The filler marks bytes that no block wrote, so stale or misplaced data shows up in the byte
  // comparison.
  std::vector<uint8_t> m(kIpcBlockSize, 0xEE);
  IpcBlockHeader h{};
  h.BlockKind = b.kind;
  h.FragmentLength = b.fragment;
  h.TotalLength = b.total;
  h.DataStart = b.data_start;
  h.MaxFragment = kIpcMaxFragment;
  h.SequenceNumber = b.sequence;
  h.KindWord = 0x00050064;
  std::memcpy(m.data(), &h, sizeof h);
  // The header keeps the lengths the case claims, but the copy stops at the end of the image. A
  // data start of kIpcBlockSize therefore writes no data at all, and the bad header still reaches
  // the reassembler.
  for (uint32_t i = 0; i < b.fragment && b.data_start + i < m.size(); ++i) {
    m[b.data_start + i] = static_cast<uint8_t>(i + seed);
  }
  return m;
}

using R = IpcReassembler::Result;

TEST(IpcReassemblerTest, BlockSequences) {
  constexpr uint32_t F = kIpcMaxFragment;
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    // One expected result per block, so both lists need the same length.
    std::vector<R> results;
    uint32_t delivered;  // message length of the last block's result, when complete
  } cases[] = {
      {"whole block", {{1, 100, 100, 7}}, {R::kComplete}, 100},
      {"whole block of 16384", {{1, F, F, 7}}, {R::kComplete}, F},
      {"first and last", {{2, F, F + 1, 7}, {4, 1, F + 1, 7}}, {R::kPending, R::kComplete}, F + 1},
      {"first, middle, last",
       {{2, F, 3 * F, 7}, {3, F, 3 * F, 7}, {4, F, 3 * F, 7}},
       {R::kPending, R::kPending, R::kComplete},
       3 * F},
      {"missing middle fragment",
       {{2, F, 3 * F, 7}, {4, F, 3 * F, 7}},
       {R::kPending, R::kDropped},
       0},
      {"middle that would end the message",
       {{2, F, 2 * F, 7}, {3, F, 2 * F, 7}},
       {R::kPending, R::kDropped},
       0},
      {"fragment of another message",
       {{2, F, 2 * F, 7}, {4, F, 2 * F, 8}},
       {R::kPending, R::kDropped},
       0},
      {"last fragment announcing another total",
       {{2, F, F + 10, 7}, {4, 10, F + 20, 7}},
       {R::kPending, R::kDropped},
       0},
      {"overflow of the announced length",
       {{2, F, F + 10, 7}, {4, 11, F + 10, 7}},
       {R::kPending, R::kDropped},
       0},
      {"last without first", {{4, 10, 10, 7}}, {R::kDropped}, 0},
      {"first longer than its total", {{2, 100, 50, 7}}, {R::kDropped}, 0},
      {"whole block with a different total", {{1, 100, 200, 7}}, {R::kDropped}, 0},
      {"fragment above the block capacity", {{1, F + 1, F + 1, 7}}, {R::kDropped}, 0},
      {"data start inside the header", {{1, 10, 10, 7, 8}}, {R::kDropped}, 0},
      {"data start beyond the block", {{1, 10, 10, 7, kIpcBlockSize}}, {R::kDropped}, 0},
      {"data running past the block", {{1, F, F, 7, 200}}, {R::kDropped}, 0},
      {"total above the message limit", {{2, F, 1u << 30, 7}}, {R::kDropped}, 0},
      {"whole block replaces a partial message",
       {{2, F, 2 * F, 7}, {1, 5, 5, 8}},
       {R::kPending, R::kComplete},
       5},
      {"unknown kind leaves the message in progress",
       {{2, F, 2 * F, 7}, {9, 0, 0, 7}, {4, F, 2 * F, 7}},
       {R::kPending, R::kDropped, R::kComplete},
       2 * F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a reassembler without earlier state. It reserves 32 bytes in front of the
    // message and accepts up to 16 MiB, which the total of 1u << 30 exceeds.
    IpcReassembler r(32, 16u * 1024u * 1024u);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      // The byte pattern repeats every 256 bytes and a full fragment is a multiple of that, so
      // without a seed per block, swapped or repeated fragments would look the same.
      std::vector<uint8_t> image = Image(c.blocks[i], static_cast<uint8_t>(i * 3));
      const WCHAR* why = nullptr;
      R got = r.Accept(image.data(), image.size(), &why);
      EXPECT_EQ(got, c.results[i]) << "block " << i;
      if (got == R::kDropped) {
        EXPECT_NE(why, nullptr);
      }
    }
    if (c.results.back() != R::kComplete) {
      // A refused fragment discards the partial message with it.
      EXPECT_FALSE(r.InProgress());
      continue;
    }
    IpcBlockHeader h;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    // The buffer passes to the caller here, which has to release it with IpcMemFree.
    r.TakeMessage(&h, &buffer, &length);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, 32 + c.delivered);
    EXPECT_EQ(h.KindWord, 0x00050064u);
    // Every delivered byte was written by a block, in order.
    uint32_t pos = 32;
    // Checking starts at the last block that opened a message. When a whole block replaces a
    // partial message, first is 1 and the five bytes are expected with seed 3, not those of the
    // abandoned fragment.
    size_t first = 0;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      if (c.blocks[i].kind == 1 || c.blocks[i].kind == 2) first = i;
    }
    for (size_t i = first; i < c.blocks.size(); ++i) {
      // The unknown block adds no bytes but still counts as an index, so the last fragment after
      // it carries seed 6.
      if (c.blocks[i].kind == 9) continue;
      for (uint32_t k = 0; k < c.blocks[i].fragment; ++k, ++pos) {
        ASSERT_EQ(buffer[pos], static_cast<uint8_t>(k + i * 3)) << "at " << pos;
      }
    }
    // For the first and last case this is 32 + 16384 + 1 = 16417.
    EXPECT_EQ(pos, length);
    IpcMemFree(buffer);
    EXPECT_FALSE(r.InProgress());
  }
}

TEST(IpcReassemblerTest, SmallMappingIsRefused) {
  // With no reserved prefix, the delivered length is the bare 10 data bytes.
  IpcReassembler r(0, 1024);
  std::vector<uint8_t> image = Image({1, 10, 10, 1}, 0);
  // Twenty bytes end before the data start at 48. The null third argument shows that a refusal
  // needs no place for its reason.
  EXPECT_EQ(r.Accept(image.data(), 20, nullptr), R::kDropped);
  // Data at 48 + 10 bytes does not fit into a 50-byte block.
  EXPECT_EQ(r.Accept(image.data(), 50, nullptr), R::kDropped);
  // Exactly 48 + 10 bytes is the smallest size that passes, and the two refusals before it leave
  // nothing behind that blocks it.
  EXPECT_EQ(r.Accept(image.data(), 58, nullptr), R::kComplete);
  IpcBlockHeader h;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  r.TakeMessage(&h, &buffer, &length);
  EXPECT_EQ(length, 10u);
  IpcMemFree(buffer);
}

}  // namespace
