/*
 * Exercises the Win32 heap, Local/Global and CoTaskMem allocators by taking blocks through
 * allocation, resizing, locking and release. Each test checks the returned pointer or handle
 * together with sizes, contents or error codes, since a refused call must leave its block usable.
 * The heap tests share the process heap, while the limit tests create heaps of their own and
 * destroy them at the end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/memory.h"

namespace {
// Reads exactly n bytes from p, so the block must be at least that long; n of 0 gives true.
bool AllZero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}
}  // namespace

TEST(MemoryTest, ProcessHeap) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);
  auto* p = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_TRUE(AllZero(p, 100));
  EXPECT_EQ(HeapSize(heap, 0, p), 100u);
  // A non-zero fill tells kept bytes from new ones: after growing from 100 to 200, byte 99 must
  // still be 0xAA and bytes 100 to 199 must be zero.
  std::memset(p, 0xAA, 100);
  p = static_cast<char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 200));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char>(p[99]), 0xAA);
  EXPECT_TRUE(AllZero(p + 100, 100)) << "grown part zeroed";
  EXPECT_EQ(HeapSize(heap, 0, p), 200u);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  EXPECT_FALSE(HeapDestroy(heap)) << "the process heap stays";
}

TEST(MemoryTest, ReallocInPlaceOnly) {
  HANDLE heap = GetProcessHeap();
  void* p = HeapAlloc(heap, 0, 64);
  // Shrinking from 64 to 32 keeps the address. Growing to 1 << 20 (1 MiB) would need a move, which
  // the flag forbids, so the call gives null and p remains valid at 32 bytes.
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 32), p);
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 1 << 20), nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 32u) << "a refused resize leaves the block";
  HeapFree(heap, 0, p);
}

TEST(MemoryTest, PrivateHeapLimitsAndDestroy) {
  // The third argument caps the heap at 1000 bytes: 600 + 600 is refused, while 600 + 300 = 900
  // fits.
  HANDLE heap = HeapCreate(0, 4096, 1000);
  ASSERT_NE(heap, nullptr);
  void* a = HeapAlloc(heap, 0, 600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(HeapAlloc(heap, 0, 600), nullptr) << "maximum size enforced";
  void* b = HeapAlloc(heap, 0, 300);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, b)) << "block of another heap";
  // The failure value of HeapSize is the largest SIZE_T, not 0, because 0 is a possible block
  // size.
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, b), static_cast<SIZE_T>(-1));
  // Both a and b die with the heap here, so neither is freed by itself and neither may be used
  // afterwards.
  EXPECT_TRUE(HeapDestroy(heap)) << "frees the remaining blocks";

  // A maximum of 0 lets the heap grow: the loop takes 100,000 bytes, far beyond the initial 4096.
  HANDLE growable = HeapCreate(0, 4096, 0);
  for (int i = 0; i < 100; ++i) ASSERT_NE(HeapAlloc(growable, 0, 1000), nullptr);
  EXPECT_TRUE(HeapDestroy(growable));
}

TEST(MemoryTest, LocalFixed) {
  HLOCAL p = LocalAlloc(LPTR, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, 64));
  EXPECT_EQ(LocalSize(p), 64u);
  EXPECT_EQ(LocalLock(p), p) << "a fixed block is its own address";
  // The moveable flag here permits the fixed block to change address, so from this point q
  // replaces p.
  HLOCAL q = LocalReAlloc(p, 4096, LMEM_MOVEABLE | LMEM_ZEROINIT);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(LocalSize(q), 4096u);
  EXPECT_TRUE(AllZero(q, 4096));
  EXPECT_EQ(LocalReAlloc(q, 1 << 24, LMEM_FIXED), nullptr) << "a fixed block grows in place only";
  EXPECT_EQ(LocalSize(q), 4096u);
  EXPECT_EQ(LocalReAlloc(q, 16, LMEM_FIXED), q) << "shrinking stays in place";
  EXPECT_EQ(LocalFree(q), nullptr);
  // A size of 0 still yields a real block that has to be freed.
  HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(GlobalFree(empty), nullptr) << "Local and Global memory are one";
  // Element 32 lies 128 bytes into the array, so the pointer is aligned to 16 as a block would be
  // and has readable zeros before it. Failure is reported by handing the argument back; success
  // would be null.
  alignas(16) int not_a_block[64] = {};
  SetLastError(0);
  EXPECT_EQ(LocalFree(&not_a_block[32]), &not_a_block[32]);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LocalAlloc(0x8000, 1), nullptr) << "unknown flag";
}

TEST(MemoryTest, GlobalMoveable) {
  HGLOBAL h = GlobalAlloc(GHND, 32);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 32u);
  auto* p = static_cast<char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(static_cast<void*>(p), h) << "a moveable handle is not the address";
  EXPECT_TRUE(AllZero(p, 32));
  std::strcpy(p, "kept");
  EXPECT_EQ(GlobalLock(h), p);
  EXPECT_TRUE(GlobalUnlock(h)) << "still locked once";
  // Two locks need two unlocks. The second returns FALSE although it worked, so NO_ERROR is what
  // tells it from the third, which had no lock to release. The preset 123 shows that NO_ERROR is
  // really written.
  SetLastError(123);
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);

  EXPECT_EQ(GlobalReAlloc(h, 100000, GMEM_ZEROINIT), h) << "the handle stays";
  // The data may have moved while the handle stayed the same, so the address must be fetched
  // again. Bytes from 32 on are the newly added ones.
  p = static_cast<char*>(GlobalLock(h));
  EXPECT_STREQ(p, "kept");
  EXPECT_TRUE(AllZero(p + 32, 100000 - 32));
  EXPECT_EQ(GlobalReAlloc(h, 1 << 24, 0), nullptr) << "locked: may not move";
  GlobalUnlock(h);
  // Size 0 with the moveable flag discards the contents but keeps the handle. The unlock just
  // before is needed, since a locked block cannot be discarded.
  EXPECT_EQ(GlobalReAlloc(h, 0, GMEM_MOVEABLE), h);
  EXPECT_EQ(GlobalSize(h), 0u);
  EXPECT_EQ(GlobalLock(h), nullptr) << "discarded";
  EXPECT_EQ(GetLastError(), ERROR_DISCARDED);
  EXPECT_EQ(GlobalFree(h), nullptr);
  EXPECT_EQ(GlobalFree(h), h) << "second free fails";
}

TEST(MemoryTest, FixedBlockMadeMoveable) {
  HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 16);
  // Four bytes include the terminator, which the string comparison after the conversion relies on.
  std::memcpy(fixed, "abc", 4);
  // With GMEM_MODIFY the call changes attributes and the size of 0 is ignored, so the contents
  // survive.
  HGLOBAL moveable = GlobalReAlloc(fixed, 0, GMEM_MODIFY | GMEM_MOVEABLE);
  ASSERT_NE(moveable, nullptr);
  EXPECT_STREQ(static_cast<char*>(GlobalLock(moveable)), "abc");
  GlobalUnlock(moveable);
  EXPECT_EQ(GlobalFree(moveable), nullptr);
}

TEST(MemoryTest, CoTaskMem) {
  void* p = CoTaskMemAlloc(10);
  ASSERT_NE(p, nullptr);
  p = CoTaskMemRealloc(p, 1000);
  ASSERT_NE(p, nullptr);
  // Reallocating to 0 frees the block and returns null, so p needs no further free.
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);
  CoTaskMemFree(nullptr);
  void* zero = CoTaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  CoTaskMemFree(zero);
}
