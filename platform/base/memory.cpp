/*
 * Implements Windows heaps and Local/Global memory on top of malloc. Allocate, Release and Resize
 * do the work for both: they put a header before the data and record the data address in the
 * heap's set, under the heap's lock. The Local and Global functions share one heap of their own
 * and add a table of moveable records, whose addresses serve as handles; a call looks in that
 * table first and then treats its argument as a fixed block. Where both locks are held, the
 * table's is taken before the heap's. The CoTaskMem functions bypass all this and use malloc
 * directly.
 */
#include "platform/base/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/base/errors.h"

namespace {

constexpr uint64_t kHeapMagic = 0x5A594C4845415021ull;

struct Heap;

// Precedes every heap block; 16 bytes keep the data 16-byte aligned. Whether
// a pointer is a live block is known from its heap's set, never from here.
struct alignas(16) Block {
  // Bytes the caller asked for; malloc may have reserved more, which Resize makes use of.
  size_t size;
};
static_assert(sizeof(Block) == 16);

// A heap knows its live blocks, so that a pointer that is not one of them
// is refused without being dereferenced, and HeapDestroy frees them all.
struct Heap {
  uint64_t magic = kHeapMagic;
  // Stays false for the process heap, which makes HeapDestroy refuse it.
  bool destroyable = false;
  size_t maximum = 0;  // 0: growable
  // Sum of the blocks' data sizes. Headers are not counted, so they do not use up the maximum.
  size_t used = 0;
  std::mutex lock;
  std::unordered_set<const void*> blocks;  // data addresses
};

Heap& ProcessHeap() {
  static Heap* heap = new Heap;  // never destroyed: used until the process ends
  return *heap;
}
// The allocator behind Local* and Global*.
Heap& LocalHeap() {
  // Separate from the process heap: a LocalAlloc block passed to HeapFree with GetProcessHeap() is
  // not in that heap's set and is refused.
  static Heap* heap = new Heap;
  return *heap;
}

// Plain arithmetic without a check, so the address must already be known as a live block's data.
Block* BlockOf(const void* p) { return reinterpret_cast<Block*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(Block)); }
void* DataOf(Block* b) { return reinterpret_cast<char*>(b) + sizeof(Block); }

Heap* HeapFromHandle(HANDLE h) {
  auto* heap = static_cast<Heap*>(h);
  if (!heap || heap->magic != kHeapMagic) return nullptr;
  return heap;
}

// The block of `p` if it is a live block of `heap` (heap->lock held).
Block* ValidBlock(Heap* heap, const void* p) {
  // Looks the address up by value; the header is reached only after the set has confirmed the
  // block.
  if (!p || !heap->blocks.count(p)) return nullptr;
  return BlockOf(p);
}

void* Allocate(Heap* heap, size_t bytes, bool zero) {
  // Keeps the addition of the header size below from wrapping round to a small allocation.
  if (bytes > SIZE_MAX - sizeof(Block) - 64) return nullptr;
  std::lock_guard guard(heap->lock);
  if (heap->maximum && heap->used + bytes > heap->maximum) return nullptr;
  void* raw = zero ? std::calloc(1, sizeof(Block) + bytes) : std::malloc(sizeof(Block) + bytes);
  if (!raw) return nullptr;
  auto* b = static_cast<Block*>(raw);
  b->size = bytes;
  try {
    heap->blocks.insert(DataOf(b));
  } catch (const std::bad_alloc&) {
    // An unrecorded block could never be freed through the heap, so it is given back and the call
    // fails as if malloc had.
    std::free(b);
    return nullptr;
  }
  heap->used += bytes;
  return DataOf(b);
}

bool Release(Heap* heap, void* p) {
  std::lock_guard guard(heap->lock);
  // Lookup, erase and free happen under one lock, so of two threads that free the same block one
  // succeeds and the other gets false.
  Block* b = ValidBlock(heap, p);
  if (!b) return false;
  heap->blocks.erase(p);
  heap->used -= b->size;
  std::free(b);
  return true;
}

// Resizes; never moves the block when `in_place`. Null on failure (the old
// block is then unchanged).
void* Resize(Heap* heap, void* p, size_t bytes, bool zero, bool in_place) {
  if (bytes > SIZE_MAX - sizeof(Block) - 64) return nullptr;
  std::lock_guard guard(heap->lock);
  Block* b = ValidBlock(heap, p);
  if (!b) return nullptr;
  size_t old = b->size;
  // Only the growth counts: with a maximum of 100 and 60 used, growing a block from 30 to 80 would
  // need 110 and is refused.
  if (heap->maximum && bytes > old && heap->used + (bytes - old) > heap->maximum) return nullptr;
  if (in_place || bytes <= old) {
    // Shrinking stays in place, as does growth that fits the slack malloc left behind the block.
    // The address does not change, so the set needs no update.
    if (sizeof(Block) + bytes > malloc_usable_size(b)) return nullptr;
  } else {
    // After realloc succeeds the old block is gone, so no later step may fail. That is why the set
    // entry is moved over rather than inserted afresh.
    auto* moved = static_cast<Block*>(std::realloc(b, sizeof(Block) + bytes));
    if (!moved) return nullptr;
    b = moved;
    auto node = heap->blocks.extract(p);  // reuses the node: no allocation
    node.value() = DataOf(b);
    heap->blocks.insert(std::move(node));
  }
  // Starts at the recorded size, not at the largest size the block ever had: after 100, then 40, a
  // zeroing resize to 80 clears bytes 40 to 79, stale data included.
  if (zero && bytes > old) std::memset(static_cast<char*>(DataOf(b)) + old, 0, bytes - old);
  b->size = bytes;
  heap->used = heap->used - old + bytes;
  return DataOf(b);
}

// ---- Local / Global ----

struct Moveable {
  // Address of a block in LocalHeap(), owned by this record and freed with it.
  void* data = nullptr;  // null: discarded (0 bytes)
  unsigned locks = 0;
};

struct MoveableTable {
  std::mutex lock;
  std::unordered_set<Moveable*> handles;
};
MoveableTable& Handles() {
  static MoveableTable* table = new MoveableTable;
  return *table;
}

constexpr UINT kKnownFlags = GMEM_MOVEABLE | GMEM_NOCOMPACT | GMEM_NODISCARD | GMEM_ZEROINIT |
                             GMEM_MODIFY | LMEM_DISCARDABLE | GMEM_DISCARDABLE | GMEM_SHARE;

// Returns the moveable record behind `h` (Handles().lock must be held).
Moveable* FindMoveable(void* h) {
  // The cast pointer is compared with the table and not dereferenced, so callers may pass a fixed
  // block's address or null here.
  auto* m = static_cast<Moveable*>(h);
  return Handles().handles.count(m) ? m : nullptr;
}

void* MemAlloc(UINT flags, SIZE_T bytes) {
  // GMEM_MODIFY has a meaning for reallocation alone, so it is refused here although it is a known
  // flag.
  if (flags & ~kKnownFlags || (flags & GMEM_MODIFY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool zero = flags & GMEM_ZEROINIT;
  if (!(flags & GMEM_MOVEABLE)) {
    void* p = Allocate(&LocalHeap(), bytes, zero);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
  }
  auto* m = new (std::nothrow) Moveable;
  if (!m) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (bytes > 0) {
    m->data = Allocate(&LocalHeap(), bytes, zero);
    if (!m->data) {
      delete m;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  std::lock_guard guard(Handles().lock);
  Handles().handles.insert(m);
  return m;
}

void* MemFree(void* h) {
  if (!h) return nullptr;
  {
    std::lock_guard guard(Handles().lock);
    if (Moveable* m = FindMoveable(h)) {
      Handles().handles.erase(m);
      // Release takes the heap's lock while the table's is held; code that took them the other way
      // round could deadlock with this.
      if (m->data) Release(&LocalHeap(), m->data);
      delete m;
      return nullptr;
    }
  }
  if (Release(&LocalHeap(), h)) return nullptr;
  SetLastError(ERROR_INVALID_HANDLE);
  return h;
}

SIZE_T MemSize(void* h) {
  {
    std::lock_guard guard(Handles().lock);
    if (Moveable* m = FindMoveable(h)) return m->data ? BlockOf(m->data)->size : 0;
  }
  std::lock_guard guard(LocalHeap().lock);
  if (Block* b = ValidBlock(&LocalHeap(), h)) return b->size;
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

void* MemLock(void* h) {
  {
    std::lock_guard guard(Handles().lock);
    if (Moveable* m = FindMoveable(h)) {
      if (!m->data) {
        SetLastError(ERROR_DISCARDED);
        return nullptr;
      }
      // The count makes MemReAlloc keep the block where it is unless the caller passes
      // GMEM_MOVEABLE.
      ++m->locks;
      return m->data;
    }
  }
  std::lock_guard guard(LocalHeap().lock);
  if (ValidBlock(&LocalHeap(), h)) return h;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL MemUnlock(void* h) {
  {
    std::lock_guard guard(Handles().lock);
    if (Moveable* m = FindMoveable(h)) {
      if (m->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
      }
      if (--m->locks > 0) return TRUE;
      // FALSE is also the result of a failure, so the last error is reset to let the caller tell
      // the final unlock from one.
      SetLastError(NO_ERROR);
      return FALSE;
    }
  }
  std::lock_guard guard(LocalHeap().lock);
  if (ValidBlock(&LocalHeap(), h)) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

void* MemReAlloc(void* h, SIZE_T bytes, UINT flags) {
  if (flags & ~kKnownFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool zero = flags & GMEM_ZEROINIT;
  std::lock_guard guard(Handles().lock);
  Moveable* m = FindMoveable(h);
  if (flags & GMEM_MODIFY) {
    // Attributes only: a fixed block becomes moveable on request.
    if (m) return h;
    {
      std::lock_guard heap_guard(LocalHeap().lock);
      if (!ValidBlock(&LocalHeap(), h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
    }
    if (!(flags & GMEM_MOVEABLE)) return h;
    auto* created = new (std::nothrow) Moveable;
    if (!created) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // The record takes over the block without copying. The data keeps its address, but from now on
    // the caller must use the returned handle.
    created->data = h;
    Handles().handles.insert(created);
    return created;
  }
  if (m) {
    if (!m->data) {
      if (bytes == 0) return h;
      m->data = Allocate(&LocalHeap(), bytes, zero);
      if (!m->data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      return h;
    }
    // A locked block is not discarded: it goes on to Resize, which shrinks it to 0 bytes at the
    // same address, so the locked pointer stays valid.
    if (bytes == 0 && m->locks == 0) {  // discard
      Release(&LocalHeap(), m->data);
      m->data = nullptr;
      return h;
    }
    bool in_place = m->locks > 0 && !(flags & GMEM_MOVEABLE);
    void* p = Resize(&LocalHeap(), m->data, bytes, zero, in_place);
    if (!p) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    m->data = p;
    return h;
  }
  {
    std::lock_guard heap_guard(LocalHeap().lock);
    // Resize returns null both for an unknown block and for lack of room; this check gives the
    // first its own error. The inner scope ends before Resize, which locks the same non-recursive
    // mutex.
    if (!ValidBlock(&LocalHeap(), h)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  void* p = Resize(&LocalHeap(), h, bytes, zero, !(flags & GMEM_MOVEABLE));
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

}  // namespace

HANDLE GetProcessHeap() { return &ProcessHeap(); }

HANDLE HeapCreate(DWORD options, SIZE_T /*initial_size*/, SIZE_T maximum_size) {
  if (options & ~(HEAP_NO_SERIALIZE | HEAP_GENERATE_EXCEPTIONS | HEAP_CREATE_ENABLE_EXECUTE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* heap = new (std::nothrow) Heap;
  if (!heap) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  heap->destroyable = true;
  heap->maximum = maximum_size;
  return heap;
}

BOOL HeapDestroy(HANDLE h) {
  Heap* heap = HeapFromHandle(h);
  if (!heap || !heap->destroyable) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The set holds data addresses, while free needs the start of the header.
  for (const void* p : heap->blocks) std::free(BlockOf(p));
  heap->magic = 0;
  delete heap;
  return TRUE;
}

LPVOID HeapAlloc(HANDLE h, DWORD flags, SIZE_T bytes) {
  Heap* heap = HeapFromHandle(h);
  if (!heap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = Allocate(heap, bytes, flags & HEAP_ZERO_MEMORY);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

LPVOID HeapReAlloc(HANDLE h, DWORD flags, LPVOID memory, SIZE_T bytes) {
  Heap* heap = HeapFromHandle(h);
  if (!heap || !memory) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = Resize(heap, memory, bytes, flags & HEAP_ZERO_MEMORY, flags & HEAP_REALLOC_IN_PLACE_ONLY);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

BOOL HeapFree(HANDLE h, DWORD /*flags*/, LPVOID memory) {
  Heap* heap = HeapFromHandle(h);
  if (!heap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!memory) return TRUE;
  if (!Release(heap, memory)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

SIZE_T HeapSize(HANDLE h, DWORD /*flags*/, LPCVOID memory) {
  Heap* heap = HeapFromHandle(h);
  if (!heap) return static_cast<SIZE_T>(-1);
  // The size is read under the lock, since a resize in another thread may move the block or change
  // it.
  std::lock_guard guard(heap->lock);
  Block* b = ValidBlock(heap, memory);
  return b ? b->size : static_cast<SIZE_T>(-1);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return MemAlloc(flags, bytes); }
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) { return MemReAlloc(mem, bytes, flags); }
HLOCAL LocalFree(HLOCAL mem) { return MemFree(mem); }
SIZE_T LocalSize(HLOCAL mem) { return MemSize(mem); }
LPVOID LocalLock(HLOCAL mem) { return MemLock(mem); }
BOOL LocalUnlock(HLOCAL mem) { return MemUnlock(mem); }

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return MemAlloc(flags, bytes); }
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) { return MemReAlloc(mem, bytes, flags); }
HGLOBAL GlobalFree(HGLOBAL mem) { return MemFree(mem); }
SIZE_T GlobalSize(HGLOBAL mem) { return MemSize(mem); }
LPVOID GlobalLock(HGLOBAL mem) { return MemLock(mem); }
BOOL GlobalUnlock(HGLOBAL mem) { return MemUnlock(mem); }

// malloc(0) may return null, which would look like a failure; one byte gives a real pointer.
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }
LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T bytes) {
  if (memory && bytes == 0) {
    std::free(memory);
    return nullptr;
  }
  // Reached with 0 bytes only when memory is null; it then allocates one byte, as CoTaskMemAlloc
  // does.
  return std::realloc(memory, bytes ? bytes : 1);
}
void CoTaskMemFree(LPVOID memory) { std::free(memory); }
