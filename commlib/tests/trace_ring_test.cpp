#include "commlib/trace_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/thread_id.h"
#include "tests/support/child_process.h"

namespace {

using zyl::test::ChildProcess;

constexpr DWORD kEntries = (kTraceRingEndMark - kTraceRingFirstEntry) / 4;

// The write position: the entry slot that holds the newest-end mark. Event
// codes of these tests are never 0xBBBB, so no entry's first word equals it.
DWORD Position() {
  const DWORD* ring = QvGetTraceRing();
  for (DWORD w = kTraceRingFirstEntry; w < kTraceRingEndMark; w += 4)
    if (ring[w] == kTraceRingNewest) return w;
  return 0;
}

DWORD Previous(DWORD position) {
  return position == kTraceRingFirstEntry ? kTraceRingEndMark - 4 : position - 4;
}

// A fresh process: marks in place, the first entry at word 8 with sequence 0.
ZYL_CHILD(trace_ring_fresh) {
  AddTrace(0x1234, 0xCAFEF00D);
  const DWORD* ring = QvGetTraceRing();
  std::string words;
  for (DWORD w : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 11u, 12u, 4996u, 4997u, 4998u, 4999u}) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X ", ring[w]);
    words += text;
  }
  char head[32];
  std::snprintf(head, sizeof head, "%08X", (GetCurrentThreadId() << 16) + 0x1234);
  zyl::test::ChildSay(words);
  zyl::test::ChildSay(head);
  return 0;
}

TEST(TraceRingTest, FreshRingLayout) {
  ChildProcess child = ChildProcess::Start("trace_ring_fresh");
  auto words = child.ReadLine(std::chrono::seconds(10));
  auto head = child.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(words && head);
  // "   BEGIN" and "     END" as little-endian words.
  EXPECT_EQ(*words, "AAAAAAAA AAAAAAAA 42202020 4E494745 00000000 00000000 " + *head +
                        " CAFEF00D 00000000 BBBBBBBB BBBBBBBB BBBBBBBB 20202020 444E4520 ");
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
}

TEST(TraceRingTest, WrapsAfterAFullRingAndOverwritesTheOldest) {
  AddTrace(1, 0);
  const DWORD start = Position();
  ASSERT_NE(start, 0u);
  const DWORD* ring = QvGetTraceRing();
  const DWORD first_sequence = ring[Previous(start) + 3] + 1;
  for (DWORD i = 0; i < kEntries; ++i) AddTrace(2, i);
  EXPECT_EQ(kEntries, 1247u);
  EXPECT_EQ(Position(), start);
  // The oldest of the full ring sits at the position, then one more entry
  // overwrites it.
  EXPECT_EQ(ring[start + 1], 0u);
  EXPECT_EQ(ring[start + 3], first_sequence);
  AddTrace(3, 0x77);
  EXPECT_EQ(ring[start] & 0xFFFF, 3u);
  EXPECT_EQ(ring[start + 1], 0x77u);
  EXPECT_EQ(ring[start + 3], first_sequence + kEntries);
  EXPECT_EQ(Position(), start + 4 == kTraceRingEndMark ? kTraceRingFirstEntry : start + 4);
  // The end mark is never overwritten.
  EXPECT_EQ(ring[kTraceRingEndMark], kTraceRingNewest);
  EXPECT_EQ(ring[kTraceRingEndMark + 1], kTraceRingNewest);
}

// Writers on several threads: every entry is whole and the sequence numbers
// of the ring are one unbroken run.
TEST(TraceRingTest, ConcurrentWritersGetDistinctSequenceNumbers) {
  std::vector<std::thread> threads;
  for (WORD t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (DWORD i = 0; i < 400; ++i)
        AddTrace(static_cast<WORD>(0x100 + t), (static_cast<DWORD>(t) << 16) | i);
    });
  for (auto& th : threads) th.join();
  const DWORD* ring = QvGetTraceRing();
  std::vector<DWORD> sequence;
  for (DWORD w = kTraceRingFirstEntry; w < kTraceRingEndMark; w += 4) {
    if (ring[w] == kTraceRingNewest) continue;
    const DWORD code = ring[w] & 0xFFFF;
    if (code >= 0x100 && code < 0x104) {
      EXPECT_EQ(ring[w + 1] >> 16, code - 0x100);
    }
    sequence.push_back(ring[w + 3]);
  }
  std::sort(sequence.begin(), sequence.end());
  ASSERT_EQ(sequence.size(), kEntries - 1);  // one slot holds the newest-end mark
  for (size_t i = 1; i < sequence.size(); ++i) ASSERT_EQ(sequence[i], sequence[i - 1] + 1);
}

}  // namespace
