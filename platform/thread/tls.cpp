/*
 * One generation counter per slot is shared by all threads, while each thread has its own array of
 * cells pairing a value with the generation it was stored under. TlsAlloc and TlsFree step the
 * counter; TlsGetValue and TlsSetValue only read it.
 */
#include "platform/thread/tls.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/base/errors.h"

namespace {

constexpr DWORD kSlots = 1088;

// Generation per slot: odd while allocated, even while free.
std::atomic<uint32_t> g_generation[kSlots];
std::mutex g_alloc_lock;

struct Cell {
  uint32_t generation = 0;
  LPVOID value = nullptr;
};
thread_local std::unique_ptr<Cell[]> t_cells;

bool Allocated(DWORD index, uint32_t* generation) {
  if (index >= kSlots) return false;
  *generation = g_generation[index].load(std::memory_order_acquire);
  return (*generation & 1u) != 0;
}

}  // namespace

DWORD TlsAlloc() {
  std::lock_guard guard(g_alloc_lock);
  for (DWORD i = 0; i < kSlots; ++i) {
    uint32_t g = g_generation[i].load(std::memory_order_relaxed);
    if ((g & 1u) == 0) {
      // Example: a slot goes from 0 to 1 when allocated, 2 when freed and 3 when reused. A cell
      // stored under 1 no longer matches and reads as null.
      g_generation[i].store(g + 1, std::memory_order_release);
      return i;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  std::lock_guard guard(g_alloc_lock);
  uint32_t g;
  if (!Allocated(index, &g)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_generation[index].store(g + 1, std::memory_order_release);
  return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
  uint32_t g;
  if (!Allocated(index, &g)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  if (!t_cells || t_cells[index].generation != g) return nullptr;
  return t_cells[index].value;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  uint32_t g;
  if (!Allocated(index, &g)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The array is created on a thread's first store. New cells have generation 0, which is even and
  // so does not match a newly allocated slot.
  if (!t_cells) t_cells.reset(new Cell[kSlots]);
  t_cells[index] = Cell{g, value};
  return TRUE;
}
