// ShmTableWriter: writes a shared table of string keys (a zyl::CShmStrHash
// block) the way its owner does, slot by slot and without the table's
// mutex, for tests of the readers: the agent for the resolver block, the
// monitor for the application map. It also writes what a hostile member of
// the product group could: any capacity word, keys that fill their field.
// Holds the block open while it lives.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "monitor/plonder/resolver_block.h"
#include "monitor/plonder/shared_maps.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"

namespace plonder::test {

template <class Table>
class ShmTableWriter {
 public:
  using Entry = typename Table::Entry;
  using Value = decltype(Entry::value);

  ShmTableWriter(const WCHAR* name, int capacity) {
    const size_t size = Table::BlockSize(capacity);
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  static_cast<DWORD>(size), name);
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (mapping_ != nullptr)
      view_ = static_cast<unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (view_ != nullptr && !existed) SetCapacityWord(static_cast<DWORD>(capacity));
  }
  ~ShmTableWriter() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }
  ShmTableWriter(const ShmTableWriter&) = delete;
  ShmTableWriter& operator=(const ShmTableWriter&) = delete;

  bool ok() const { return view_ != nullptr; }

  void SetCapacityWord(DWORD capacity) { std::memcpy(view_, &capacity, sizeof capacity); }

  // A used entry in `slot`: the key (cut to its field, unterminated when it
  // fills it) and the value.
  void Put(DWORD slot, const std::u16string& key, const Value& value) {
    Entry* entry = At(slot);
    std::memset(static_cast<void*>(entry), 0, sizeof(Entry));
    const size_t room = sizeof entry->key / sizeof entry->key[0];
    std::copy_n(key.begin(), std::min(key.size(), room), entry->key);
    std::memcpy(static_cast<void*>(&entry->value), &value, sizeof value);
    entry->used = 1;
  }
  void Free(DWORD slot) { std::memset(static_cast<void*>(At(slot)), 0, sizeof(Entry)); }

 private:
  Entry* At(DWORD slot) {
    return reinterpret_cast<Entry*>(view_ + Table::kHeaderSize + Table::kEntrySize * slot);
  }

  HANDLE mapping_ = nullptr;
  unsigned char* view_ = nullptr;
};

// The agent's computer-name cache.
class NameResolverWriter : public ShmTableWriter<NameResolverMap> {
 public:
  NameResolverWriter() : ShmTableWriter(kNameResolverName, kNameResolverCapacity) {}
  void PutAddress(DWORD slot, const std::u16string& key, DWORD address) { Put(slot, key, address); }
};

// The monitor's application map.
class ApplicationMapWriter : public ShmTableWriter<ApplicationMap> {
 public:
  ApplicationMapWriter() : ShmTableWriter(kApplicationMapName, kApplicationMapCapacity) {}
  void PutApplication(DWORD slot, const std::u16string& name, DWORD status) {
    vigrem::CApplication record{};
    record.m_dwStatus = status;
    Put(slot, name, record);
  }
};

}  // namespace plonder::test
