/*
 * Allocates and frees blocks on one process-wide heap, reached through a shared helper.
 */
#include "diagnosis/private_heap.h"

#include "platform/base/memory.h"

namespace zyl::diag {

namespace {
HANDLE Heap() {
  // Initialised once even when threads race; a failed creation stays null for good.
  static const HANDLE heap = HeapCreate(0, 4096, 0);
  return heap;
}
}  // namespace

void* PrivateHeapAlloc(size_t bytes) {
  const HANDLE heap = Heap();
  if (heap == nullptr) return nullptr;
  // A zero-byte request takes one byte.
  return HeapAlloc(heap, 0, bytes == 0 ? 1 : bytes);
}

void PrivateHeapFree(void* block) {
  if (block == nullptr) return;
  const HANDLE heap = Heap();
  if (heap != nullptr) HeapFree(heap, 0, block);
}

}  // namespace zyl::diag
