#include "platform/base/handle_table.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/errors.h"

namespace zyl::platform {
namespace {

// A handle value is ((generation << kSlotBits) | (slot + 1)) * 4: a multiple
// of four like a Windows handle value, never 0, never -1, and below 2^31, so
// that code which keeps a handle in 32 bits (as Windows allows) loses
// nothing. The generation is the slot's count of closes, modulo 2^8: a closed
// handle's value names nothing until its slot has been reused 256 times.
constexpr unsigned kSlotBits = 21;
constexpr unsigned kGenerationBits = 8;
constexpr uintptr_t kHandleStep = 4;
constexpr uintptr_t kValueLimit = uintptr_t{1} << (2 + kSlotBits + kGenerationBits);
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = (1u << kGenerationBits) - 1;
constexpr uint32_t kMaxSlots = kSlotMask;  // slot + 1 must fit in kSlotBits

// Slots come in chunks that are never freed or moved, so that a lookup finds
// its slot without a lock.
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kChunks = (kMaxSlots + kChunkSlots - 1) / kChunkSlots;

// A slot's state word: its generation in the high 32 bits, then whether it
// holds an object, then the count of lookups inside it right now that have
// no guard record (below).
constexpr unsigned kGenerationShift = 32;
constexpr uint64_t kLive = uint64_t{1} << 31;
constexpr uint64_t kReaderMask = kLive - 1;

uint32_t GenerationOf(uint64_t state) { return static_cast<uint32_t>(state >> kGenerationShift); }

// One cache line each, written only by inserts and closes: lookups read it.
//
// `object` is written by InsertHandle before the live bit is set and by
// RemoveHandle after the bit is cleared and the lookups in flight have left;
// a lookup reads it only while it guards the slot (below) and has seen the
// bit set with its handle's generation.
struct alignas(64) Slot {
  std::atomic<uint64_t> state{0};
  std::shared_ptr<KernelObject> object;
};

struct Chunk {
  Slot slots[kChunkSlots];
};

struct Table {
  std::atomic<Chunk*> chunks[kChunks] = {};
  // Guards the free list, the count of slots handed out and chunk creation;
  // lookups never take it.
  std::mutex lock;
  std::vector<uint32_t> free_slots;
  uint32_t slots_used = 0;
};

// A lookup guards the slot it reads by naming it in its thread's record: it
// names the slot, then reads the state; a close clears the live bit, then
// waits until no record names the slot (both sides in sequentially
// consistent order, so one of them sees the other). A record is its
// thread's alone and on a line of its own: a lookup writes no line that
// another thread writes. Records are never freed; a thread that ends hands
// its record on to a later thread.
struct alignas(64) GuardRecord {
  std::atomic<const Slot*> slot{nullptr};
  std::atomic<bool> taken{true};
  GuardRecord* next = nullptr;
};

std::atomic<GuardRecord*> g_records{nullptr};

GuardRecord* TakeRecord() {
  for (GuardRecord* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    bool free = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new GuardRecord;
  r->next = g_records.load(std::memory_order_relaxed);
  while (!g_records.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return r;
}

// The calling thread's record; nullptr while its thread-locals are being
// destroyed and afterwards (its lookups then count themselves in the slot's
// state instead). Trivially destructible, so that it can be read until the
// thread's end.
struct ThreadGuard {
  GuardRecord* record = nullptr;
  bool gone = false;
};
thread_local ThreadGuard t_guard;

struct RecordRelease {
  ~RecordRelease() {
    ThreadGuard& guard = t_guard;
    guard.gone = true;
    if (guard.record) guard.record->taken.store(false, std::memory_order_release);
    guard.record = nullptr;
  }
};

[[gnu::noinline]] GuardRecord* FirstRecordOfThisThread() {
  static thread_local RecordRelease release;
  t_guard.record = TakeRecord();
  return t_guard.record;
}

inline GuardRecord* ThisThreadsRecord() {
  ThreadGuard& guard = t_guard;
  if (guard.record) return guard.record;
  if (guard.gone) return nullptr;
  return FirstRecordOfThisThread();
}

// Constant-initialised, so that handles can be inserted from any static
// constructor, and never destroyed: handles may be closed from static
// destructors.
union TableHolder {
  constexpr TableHolder() : table() {}
  ~TableHolder() {}
  Table table;
};
constinit TableHolder g_table;

Table& TheTable() { return g_table.table; }

void LockForFork();
void UnlockAfterFork();
void ResetInChild();

void LockForFork() { TheTable().lock.lock(); }
void UnlockAfterFork() { TheTable().lock.unlock(); }

HANDLE HandleOf(uint32_t slot, uint32_t generation) {
  uintptr_t index = (uintptr_t{generation & kGenerationMask} << kSlotBits) | (slot + 1);
  return reinterpret_cast<HANDLE>(index * kHandleStep);
}

// The slot that `handle` names and the generation it was handed out with;
// nullptr for a value that no InsertHandle returns, or whose slot's chunk
// does not exist yet.
Slot* SlotOf(HANDLE handle, uint32_t* generation, uint32_t* index_out = nullptr) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value % kHandleStep != 0 || value >= kValueLimit) return nullptr;
  uintptr_t index = value / kHandleStep;
  uint32_t slot_plus_one = static_cast<uint32_t>(index) & kSlotMask;
  if (slot_plus_one == 0) return nullptr;
  uint32_t slot = slot_plus_one - 1;
  *generation = static_cast<uint32_t>(index >> kSlotBits);
  if (index_out) *index_out = slot;
  Chunk* chunk = TheTable().chunks[slot / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? &chunk->slots[slot % kChunkSlots] : nullptr;
}

bool Names(uint64_t state, uint32_t generation) {
  return (state & kLive) && (GenerationOf(state) & kGenerationMask) == generation;
}

void Pause(int spins) {
  if (spins < 128) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

// Lookups stay inside a slot for the copy of one shared_ptr, a visit for a
// poll or a set of an event; the wait for them is short unless one was
// preempted there.
void WaitForLookups(const Slot& slot) {
  for (int spins = 0; slot.state.load(std::memory_order_acquire) & kReaderMask; ++spins) Pause(spins);
  for (GuardRecord* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    for (int spins = 0; r->slot.load(std::memory_order_seq_cst) == &slot; ++spins) Pause(spins);
  }
}

// Runs `read(slot)` while the slot of `handle` is guarded and names the
// handle's object; false when it names none (no error set). The guard ends
// also when `read` throws.
template <class Read>
bool ReadGuarded(HANDLE handle, Read&& read) {
  uint32_t generation;
  Slot* slot = SlotOf(handle, &generation);
  if (!slot) return false;
  if (GuardRecord* record = ThisThreadsRecord()) {
    record->slot.store(slot, std::memory_order_seq_cst);
    struct Leave {
      GuardRecord* record;
      ~Leave() { record->slot.store(nullptr, std::memory_order_release); }
    } leave{record};
    if (!Names(slot->state.load(std::memory_order_seq_cst), generation)) return false;
    read(*slot);
    return true;
  }
  const uint64_t state = slot->state.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    Slot* slot;
    ~Leave() { slot->state.fetch_sub(1, std::memory_order_release); }
  } leave{slot};
  if (!Names(state, generation)) return false;
  read(*slot);
  return true;
}

// A child of fork has only the thread that forked: no other thread's lookup
// or insert is in flight there, whatever their records and counts said.
void ResetInChild() {
  auto& t = TheTable();
  for (GuardRecord* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    if (r == t_guard.record) continue;
    r->slot.store(nullptr, std::memory_order_relaxed);
    r->taken.store(false, std::memory_order_relaxed);
  }
  for (uint32_t i = 0; i < t.slots_used; ++i) {
    t.chunks[i / kChunkSlots].load(std::memory_order_relaxed)->slots[i % kChunkSlots].state.fetch_and(
        ~kReaderMask, std::memory_order_relaxed);
  }
  t.lock.unlock();
}

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  auto& t = TheTable();
  uint32_t index;
  Chunk* chunk;
  {
    std::lock_guard guard(t.lock);
    if (!t.free_slots.empty()) {
      index = t.free_slots.back();
      t.free_slots.pop_back();
    } else {
      if (t.slots_used >= kMaxSlots) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
      }
      index = t.slots_used++;
    }
    std::atomic<Chunk*>& place = t.chunks[index / kChunkSlots];
    chunk = place.load(std::memory_order_relaxed);
    if (!chunk) {
      if (index == 0) pthread_atfork(LockForFork, UnlockAfterFork, ResetInChild);
      chunk = new Chunk;
      place.store(chunk, std::memory_order_release);
    }
  }
  // The slot is this call's alone until the live bit is set. Stale lookups
  // may count themselves in and out meanwhile; the OR keeps their counts.
  Slot& slot = chunk->slots[index % kChunkSlots];
  slot.object = std::move(object);
  uint64_t prior = slot.state.fetch_or(kLive, std::memory_order_release);
  return HandleOf(index, GenerationOf(prior));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object;
  if (ReadGuarded(handle, [&object](const Slot& slot) { object = slot.object; }) && object)
    return object;
  SetInvalidHandleError();
  return nullptr;
}

bool VisitHandle(HANDLE handle, void (*visit)(KernelObject& object, void* context), void* context) {
  // A live slot always holds its object: InsertHandle stores it before it
  // sets the live bit.
  if (ReadGuarded(handle, [visit, context](const Slot& slot) { visit(*slot.object, context); }))
    return true;
  SetInvalidHandleError();
  return false;
}

bool RemoveHandle(HANDLE handle) {
  uint32_t generation, index;
  Slot* slot = SlotOf(handle, &generation, &index);
  if (!slot) {
    SetInvalidHandleError();
    return false;
  }
  // Clearing the live bit and advancing the generation in one step: of two
  // closes of one handle only one gets here, and no lookup that starts
  // afterwards reads the slot's object.
  uint64_t state = slot->state.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    if (!Names(state, generation)) {
      SetInvalidHandleError();
      return false;
    }
    next = (uint64_t{GenerationOf(state) + 1} << kGenerationShift) | (state & kReaderMask);
  } while (!slot->state.compare_exchange_weak(state, next, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
  WaitForLookups(*slot);
  std::shared_ptr<KernelObject> object = std::move(slot->object);
  {
    auto& t = TheTable();
    std::lock_guard guard(t.lock);
    t.free_slots.push_back(index);
  }
  // Outside the table lock: the hook and a destructor may take other locks.
  object->OnHandleClosed();
  object.reset();
  return true;
}

}  // namespace zyl::platform

BOOL CloseHandle(HANDLE handle) { return zyl::platform::RemoveHandle(handle) ? TRUE : FALSE; }

BOOL DuplicateHandle(HANDLE source_process, HANDLE source_handle, HANDLE target_process,
                     LPHANDLE target_handle, DWORD /*desired_access*/, BOOL /*inherit_handle*/,
                     DWORD options) {
  if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto object = zyl::platform::LookupHandle(source_handle);
  if (!object) return FALSE;
  if (target_handle) {
    HANDLE dup = zyl::platform::InsertHandle(object);
    if (!dup) return FALSE;
    *target_handle = dup;
  }
  if (options & DUPLICATE_CLOSE_SOURCE) zyl::platform::RemoveHandle(source_handle);
  return TRUE;
}
