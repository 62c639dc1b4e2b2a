// Building blocks of the distribution tables: the keyed table that most of
// them are (entries under the upper-case form of a name, kept in the order
// of adding, which is the order of every walk, list and XML export), the
// reading of one section of a ".dcf" file, and the next free numbered key.
//
// DistKeyedTable<E> holds one reference to each entry and a re-entrant lock
// that every operation takes; E provides
//   bool MergeFrom(const E& other)   (under E's own lock)
//   bool Delete()                    (removes E's keys from its files)
//   void AppendXml(std::u16string*) const
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Hash and equality that let a table be asked with a string view.
struct DistKeyHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view key) const { return std::hash<std::u16string_view>()(key); }
};
struct DistKeyEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const { return a == b; }
};

template <typename E>
class DistKeyedTable {
 public:
  using Ptr = std::shared_ptr<E>;

  // Stores the entry under `map_key`, or merges it into the one stored
  // there (the answer of its MergeFrom).
  bool Add(const std::u16string& map_key, const Ptr& entry) {
    if (!entry) return false;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto found = map_.find(map_key);
    if (found != map_.end()) return found->second.entry->MergeFrom(*entry);
    uint64_t seq = next_seq_++;
    map_.emplace(map_key, Slot{seq, entry});
    order_.emplace(seq, map_key);
    return true;
  }
  // Stores the entry under `map_key` in place of the one there.
  void Replace(const std::u16string& map_key, const Ptr& entry) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto found = map_.find(map_key);
    if (found != map_.end()) {
      found->second.entry = entry;
      return;
    }
    Add(map_key, entry);
  }
  Ptr Find(std::u16string_view map_key) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto found = map_.find(map_key);
    return found == map_.end() ? nullptr : found->second.entry;
  }
  // Takes the entry out, deletes it from its files; false when absent.
  bool Remove(std::u16string_view map_key) {
    Ptr entry;
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      auto found = map_.find(map_key);
      if (found == map_.end()) return false;
      entry = found->second.entry;
      order_.erase(found->second.seq);
      map_.erase(found);
      entry->Delete();
    }
    return true;
  }
  void RemoveAll() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto& [seq, key] : order_) map_.find(key)->second.entry->Delete();
    map_.clear();
    order_.clear();
  }
  // Every entry, in the order of adding.
  std::vector<Ptr> All() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<Ptr> out;
    out.reserve(order_.size());
    for (const auto& [seq, key] : order_) out.push_back(map_.find(key)->second.entry);
    return out;
  }
  std::vector<std::u16string> MapKeys() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    std::vector<std::u16string> out;
    for (const auto& [seq, key] : order_) out.push_back(key);
    return out;
  }
  size_t Size() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return map_.size();
  }
  // "<collection>\n", each entry's XML, "</collection>\n".
  void AppendXml(const char16_t* collection, std::u16string* text) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    *text += u"<";
    *text += collection;
    *text += u">\n";
    for (const auto& [seq, key] : order_) map_.find(key)->second.entry->AppendXml(text);
    *text += u"</";
    *text += collection;
    *text += u">\n";
  }
  std::recursive_mutex& lock() const { return lock_; }

 private:
  struct Slot {
    uint64_t seq;
    Ptr entry;
  };
  mutable std::recursive_mutex lock_;
  std::unordered_map<std::u16string, Slot, DistKeyHash, DistKeyEqual> map_;
  std::map<uint64_t, std::u16string> order_;
  uint64_t next_seq_ = 0;
};

// Reads [section] of `file` whole (at most 32767 characters) and hands each
// line, up to the first empty one, to `line`; stops when it answers false.
// Answers false when a line was refused.
bool ReadDcfSection(const std::u16string& file, const std::u16string& section,
                    const std::function<bool(std::u16string_view line)>& line);

// "<name>" followed by the smallest number from 1 to 9999 that no key takes
// (a key counts by the decimal digits behind its first `drop` characters),
// or the empty text when every number is taken.
std::u16string NextFreeDcfKey(const std::vector<std::u16string>& keys, size_t drop,
                              const char16_t* name);

// "<Element attr=\"value\" ... />\n" with every value escaped.
void AppendXmlItem(std::u16string* text, const char16_t* element,
                   std::initializer_list<std::pair<const char16_t*, const std::u16string*>> attributes);
