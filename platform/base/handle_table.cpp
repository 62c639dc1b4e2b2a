#include "platform/base/handle_table.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/base/errors.h"

namespace zyl::platform {
namespace {

// Handles are (slot + 1) * 4, like Windows handle values: multiples of four,
// never 0 and never -1. Freed slots are reused, the most recently freed
// first (Windows reuses handle values too).
constexpr uintptr_t kHandleStep = 4;
constexpr size_t kMaxHandles = 1u << 24;

struct Table {
  std::shared_mutex lock;
  std::vector<std::shared_ptr<KernelObject>> slots;
  std::vector<size_t> free_slots;
};

Table& TheTable() {
  // Never destroyed: handles may be closed from static destructors.
  static Table* table = new Table;
  return *table;
}

bool SlotOf(HANDLE handle, size_t* slot) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value % kHandleStep != 0) return false;
  *slot = value / kHandleStep - 1;
  return true;
}

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  auto& t = TheTable();
  std::unique_lock guard(t.lock);
  size_t slot;
  if (!t.free_slots.empty()) {
    slot = t.free_slots.back();
    t.free_slots.pop_back();
    t.slots[slot] = std::move(object);
  } else {
    if (t.slots.size() >= kMaxHandles) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return nullptr;
    }
    slot = t.slots.size();
    t.slots.push_back(std::move(object));
  }
  return reinterpret_cast<HANDLE>((slot + 1) * kHandleStep);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  size_t slot;
  auto& t = TheTable();
  if (SlotOf(handle, &slot)) {
    std::shared_lock guard(t.lock);
    if (slot < t.slots.size() && t.slots[slot]) return t.slots[slot];
  }
  SetInvalidHandleError();
  return nullptr;
}

bool RemoveHandle(HANDLE handle) {
  size_t slot;
  std::shared_ptr<KernelObject> object;
  auto& t = TheTable();
  if (SlotOf(handle, &slot)) {
    std::unique_lock guard(t.lock);
    if (slot < t.slots.size() && t.slots[slot]) {
      object = std::move(t.slots[slot]);  // leaves the slot empty
      t.free_slots.push_back(slot);
    }
  }
  if (!object) {
    SetInvalidHandleError();
    return false;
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
