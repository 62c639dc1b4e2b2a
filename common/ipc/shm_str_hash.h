// zyl::CShmStrHash<CharT, KeyLength, Value>: a fixed-capacity table of text
// keys and fixed-size records in named shared memory, guarded by a named
// mutex; the one table type through which processes of a computer publish
// state to each other.
//
// Block layout (identical for every process; little-endian; no pointers):
//   offset 0  capacity (int32), 4 count (int32), 8 entries of E bytes:
//   key (KeyLength characters, zero-terminated), record, used flag (byte),
//   padding to the record's alignment. Room for capacity + 1 entries; the
//   last is never used. Lookups walk the used entries in index order and
//   compare keys exactly.
//
// The first process to construct a table creates and initialises the block
// (under the mutex); later ones open it unchanged. Nothing here locks by
// itself: callers bracket every consistent access with Lock/Unlock.
// Everything read from the block is bounded by this process's own view:
// the capacity by the capacity it mapped, the count by the capacity, keys by
// KeyLength. After a holder of the mutex died the block is rebuilt (see
// CShmTableBase) and RepairRecord is applied to each used record.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/ipc/shm_table_base.h"

namespace zyl {

template <class CharT, size_t KeyLength, class Value>
class CShmStrHash : public CShmTableBase {
 public:
  struct Entry {
    CharT key[KeyLength];
    Value value;
    uint8_t used;
  };
  static_assert(std::is_standard_layout_v<Value>, "records are copied bytewise");
  static_assert(alignof(Entry) <= 8, "entries start at offset 8");
  static constexpr size_t kEntrySize = sizeof(Entry);
  static constexpr size_t kHeaderSize = 8;
  static constexpr size_t BlockSize(int capacity) {
    return kHeaderSize + (static_cast<size_t>(capacity) + 1) * kEntrySize;
  }

  CShmStrHash() = default;

  // 0 created, ERROR_ALREADY_EXISTS opened, else the Win32 error (traced; the
  // object then behaves as an empty table).
  DWORD createHashTable(const WCHAR* name, int capacity, MappingCreator creator = nullptr) {
    Close();
    m_capacity = capacity > 0 ? capacity : 0;
    return CreateBlock(name, BlockSize(m_capacity), creator);
  }

  Entry* Find(const CharT* key) const {
    if (!key || !key[0] || !m_pView) return nullptr;
    const int capacity = Capacity();
    for (int i = 0; i < capacity; ++i) {
      Entry* e = At(i);
      if (e->used && KeyEquals(e->key, key)) return e;
    }
    return nullptr;
  }
  Value* FindValue(const CharT* key) const {
    Entry* e = Find(key);
    return e ? &e->value : nullptr;
  }
  // Adds a new entry (a present key is never overwritten): the record's
  // address, or null (empty or present key, full table, no view).
  Value* insertByPtr(const CharT* key, const Value* value) {
    if (!key || !key[0] || !m_pView || Find(key)) return nullptr;
    const int capacity = Capacity();
    for (int i = 0; i < capacity; ++i) {
      Entry* e = At(i);
      if (e->used) continue;
      size_t n = 0;
      for (; n < KeyLength && key[n]; ++n) e->key[n] = key[n];
      if (n < KeyLength) e->key[n] = 0;
      e->key[KeyLength - 1] = 0;
      e->used = 1;
      if (value) std::memcpy(static_cast<void*>(&e->value), value, sizeof(Value));
      Header()->count = Header()->count + 1;
      return &e->value;
    }
    return nullptr;
  }
  bool Remove(const CharT* key) {
    Entry* e = Find(key);
    if (!e) return false;
    e->key[0] = 0;
    e->used = 0;
    Header()->count = Header()->count - 1;
    return true;
  }
  bool Clear() {
    if (!m_pView) return false;
    Header()->count = 0;
    for (int i = 0; i < m_capacity; ++i) {
      At(i)->key[0] = 0;
      At(i)->used = 0;
    }
    return true;
  }
  int GetCount() const {
    if (!m_pView) return 0;
    int count = Header()->count;
    return count < 0 ? 0 : (count > Capacity() ? Capacity() : count);
  }
  Entry* GetFirstEntry() const { return GetNextEntry(nullptr); }
  Entry* GetNextEntry(const Entry* entry) const {
    if (!m_pView) return nullptr;
    int start = 0;
    if (entry) {
      auto offset = reinterpret_cast<const char*>(entry) - Entries();
      if (offset < 0) return nullptr;
      start = static_cast<int>(offset / static_cast<ptrdiff_t>(kEntrySize)) + 1;
    }
    const int capacity = Capacity();
    for (int i = start; i < capacity; ++i)
      if (At(i)->used) return At(i);
    return nullptr;
  }
  static Value* GetValuePtr(Entry* entry) { return entry ? &entry->value : nullptr; }
  // The capacity this process uses: the block's, bounded by its own view.
  int Capacity() const {
    if (!m_pView) return 0;
    int capacity = Header()->capacity;
    return capacity < 0 ? 0 : (capacity > m_capacity ? m_capacity : capacity);
  }

 protected:
  // Rebuild of one used record after a holder died; the default keeps it.
  virtual void RepairRecord(Value&) {}

  void InitBlock() override {
    Header()->capacity = m_capacity;
    Header()->count = 0;
    for (int i = 0; i < m_capacity; ++i) {
      At(i)->key[0] = 0;
      At(i)->used = 0;
    }
  }
  void RebuildBlock() override {
    int capacity = Header()->capacity;
    if (capacity <= 0 || capacity > m_capacity) {
      // Never initialised, or not a header this process can trust.
      std::memset(m_pView, 0, BlockSize(m_capacity));
      InitBlock();
      return;
    }
    int count = 0;
    for (int i = 0; i < capacity; ++i) {
      Entry* e = At(i);
      e->key[KeyLength - 1] = 0;
      if (e->used != 1 || e->key[0] == 0) {
        e->used = 0;
        e->key[0] = 0;
        continue;
      }
      RepairRecord(e->value);
      ++count;
    }
    Header()->count = count;
  }

 private:
  struct TableHeader {
    int32_t capacity;
    int32_t count;
  };
  TableHeader* Header() const { return static_cast<TableHeader*>(m_pView); }
  char* Entries() const { return static_cast<char*>(m_pView) + kHeaderSize; }
  Entry* At(int i) const { return reinterpret_cast<Entry*>(Entries() + i * kEntrySize); }
  static bool KeyEquals(const CharT* stored, const CharT* key) {
    for (size_t i = 0; i < KeyLength; ++i) {
      if (stored[i] != key[i]) return false;
      if (!key[i]) return true;
    }
    return false;  // a key of KeyLength characters or more is never stored whole
  }

  int m_capacity = 0;
};

}  // namespace zyl
