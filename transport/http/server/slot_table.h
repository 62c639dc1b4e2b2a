// CSlotTable: the provider's table of listen registrations or of client
// sessions. A growable array of slots (10 more whenever every slot is in
// use), each with a 16-bit generation, an in-use flag and a record. The
// handle of a slot is generation << 16 | index; the generation grows each
// time the slot is taken, so a handle is never 0 and an old handle of a
// reused slot resolves to nothing. Records are reference counted
// (AddRef/Release); the table holds one reference per record in use and
// Resolve hands out one more, so a record stays valid for a thread that
// resolved it while another removes it.
//
// Threads: any. One mutex (the table lock) guards slots and count; Remove
// runs its hook under it (the session table sends the closing PDU there).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/base/types.h"

template <class Record>
class CSlotTable {
 public:
  static constexpr size_t kGrowBy = 10;
  static constexpr size_t kMaxSlots = 0xFFFF;  // index 0xFFFF with generation -1 would be -1

  CSlotTable() = default;
  CSlotTable(const CSlotTable&) = delete;
  CSlotTable& operator=(const CSlotTable&) = delete;
  ~CSlotTable() {
    for (Slot& s : slots_)
      if (s.record) s.record->Release();
  }

  // Takes the first free slot, makes its record with `make(handle)` (one
  // reference, kept by the table) and answers the handle; 0 when the table
  // is full or `make` answered null. `count_before` receives the count
  // before the addition.
  LONG Add(const std::function<Record*(LONG handle)>& make, int* count_before = nullptr) {
    std::lock_guard<std::mutex> lock(lock_);
    size_t index = 0;
    while (index < slots_.size() && slots_[index].in_use) ++index;
    if (index == slots_.size()) {
      if (slots_.size() + kGrowBy > kMaxSlots) return 0;
      slots_.resize(slots_.size() + kGrowBy);
    }
    Slot& slot = slots_[index];
    const int16_t generation = static_cast<int16_t>(static_cast<uint16_t>(slot.generation) + 1);
    const LONG handle = static_cast<LONG>(static_cast<uint32_t>(static_cast<uint16_t>(generation)) << 16 |
                                          static_cast<uint32_t>(index));
    Record* record = make(handle);
    if (!record) return 0;
    if (slot.record) slot.record->Release();
    slot.generation = generation;
    slot.in_use = true;
    slot.record = record;
    if (count_before) *count_before = count_;
    ++count_;
    return handle;
  }

  // The record of `handle` with a reference added, or null.
  Record* Resolve(LONG handle) {
    std::lock_guard<std::mutex> lock(lock_);
    Slot* slot = Find(handle);
    if (!slot || !slot->in_use || !slot->record) return nullptr;
    slot->record->AddRef();
    return slot->record;
  }

  // Takes the record of `handle` out; `hook` runs under the table lock
  // before the table's reference goes. False when no record in use has it.
  bool Remove(LONG handle, const std::function<void(Record*)>& hook = nullptr) {
    std::lock_guard<std::mutex> lock(lock_);
    Slot* slot = Find(handle);
    if (!slot || !slot->in_use) return false;
    slot->in_use = false;
    Record* record = slot->record;
    slot->record = nullptr;
    if (record) {
      if (hook) hook(record);
      record->Release();
    }
    --count_;
    return true;
  }

  // The records in use, in slot order, each with a reference added.
  std::vector<Record*> Snapshot() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Record*> out;
    for (Slot& s : slots_)
      if (s.in_use && s.record) {
        s.record->AddRef();
        out.push_back(s.record);
      }
    return out;
  }

  // The first record in use in slot order, with a reference, or null.
  Record* First() {
    std::lock_guard<std::mutex> lock(lock_);
    for (Slot& s : slots_)
      if (s.in_use && s.record) {
        s.record->AddRef();
        return s.record;
      }
    return nullptr;
  }

  int Count() {
    std::lock_guard<std::mutex> lock(lock_);
    return count_;
  }
  size_t Capacity() {
    std::lock_guard<std::mutex> lock(lock_);
    return slots_.size();
  }

 private:
  struct Slot {
    int16_t generation = 0;
    bool in_use = false;
    Record* record = nullptr;
  };

  Slot* Find(LONG handle) {
    if (handle == -1) return nullptr;
    const size_t index = static_cast<uint32_t>(handle) & 0xFFFFu;
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (slot.generation != static_cast<int16_t>(static_cast<uint32_t>(handle) >> 16)) return nullptr;
    return &slot;
  }

  std::mutex lock_;
  std::vector<Slot> slots_;
  int count_ = 0;
};
