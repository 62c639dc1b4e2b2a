// Values derived from registry reads, kept for as long as no write has
// committed to the registry of the process's instance since they were read,
// so that asking again costs a look at the registry mark (registry_watch.h)
// instead of the reads. A write by any process of the instance, to any key,
// makes every later question derive afresh; so does a switch to another
// instance (the mark names its root). Where the registry has no mark,
// nothing is kept and every question derives.
//
// The mark is taken before the value is read, as the mark's contract asks: a
// write that commits while a value is being derived changes the mark, and
// the value kept with the older mark is not handed out again.
//
// RegistryKeptTable<Key, T> keeps one value per key (at most `most` of them;
// the table starts afresh when full); RegistryKept<T> keeps one value.
//
// Thread-safe: a mutex guards the kept values and is not held while a value
// is derived (two threads may derive the same key at once; either's value is
// kept). T must be copyable; questions hand out copies.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include "platform/registry/registry_watch.h"

namespace zyl::platform {

template <typename Key, typename T>
class RegistryKeptTable {
 public:
  explicit RegistryKeptTable(size_t most = 256) : most_(most) {}

  // The value kept for `key`, or the one `derive(T* value)` reads; derive
  // answers whether its value may be kept (false for a failure that is to
  // be met again at the next question).
  template <typename Derive>
  T Get(const Key& key, Derive&& derive) {
    RegistryMark mark;
    const bool markable = CurrentRegistryMark(&mark);
    if (markable) {
      std::lock_guard<std::mutex> guard(lock_);
      if (mark_ == mark) {
        const auto it = values_.find(key);
        if (it != values_.end()) return it->second;
      }
    }
    T value{};
    const bool keep = derive(&value);
    if (markable && keep) {
      std::lock_guard<std::mutex> guard(lock_);
      // Values kept with another mark are stale (or this one is): only the
      // values of one mark are kept.
      if (!(mark_ == mark)) {
        values_.clear();
        mark_ = std::move(mark);
      }
      if (values_.size() >= most_) values_.clear();
      values_[key] = value;
    }
    return value;
  }

  // Every later question derives afresh.
  void Forget() {
    std::lock_guard<std::mutex> guard(lock_);
    values_.clear();
  }

 private:
  const size_t most_;
  std::mutex lock_;
  RegistryMark mark_;
  std::map<Key, T> values_;
};

template <typename T>
class RegistryKept {
 public:
  // The kept value, or the one `derive()` reads (and keeps).
  template <typename Derive>
  T Get(Derive&& derive) {
    return table_.Get(0, [&derive](T* value) {
      *value = derive();
      return true;
    });
  }
  void Forget() { table_.Forget(); }

 private:
  RegistryKeptTable<int, T> table_{1};
};

}  // namespace zyl::platform
