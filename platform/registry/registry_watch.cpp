/*
 * Runs registry change watches from one detached thread. WatchRegistryKey checks the handle, notes
 * the current journal position and adds a Watch to a list; the thread loops through sleeping on
 * futex words, reading new journal entries and matching them against that list. mu_ guards the
 * list but is not held while a journal is read or a callback runs. A watch leaves the list in the
 * same locked step that takes its callback, so a change and a handle close cannot both fire it.
 */
#include "platform/registry/registry_watch.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/waitable.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/registry_key.h"

namespace zyl::platform {
namespace {

struct Watch {
  std::shared_ptr<RegistryStore> store;
  const RegistryKey* owner;  // identity only; null for predefined roots
  std::u16string path;
  bool subtree;
  DWORD filter;
  int64_t last_seq;
  std::function<void()> fire;
};

// The backslash test keeps A\BC from counting as below A\B, and a path is not below itself.
bool Below(const std::u16string& path, const std::u16string& ancestor) {
  return path.size() > ancestor.size() && path[ancestor.size()] == u'\\' &&
         path.compare(0, ancestor.size(), ancestor) == 0;
}

bool Matches(const Watch& w, const RegChange& c) {
  // A deletion carries no filter bit, so it is judged first: deleting A fires a watch on A\B
  // whatever its filter, while deleting A\B\C needs a subtree watch that asks for name changes.
  if (c.kind & kRegChangeDeleted) {
    if (c.path == w.path || Below(w.path, c.path)) return true;
    return w.subtree && Below(c.path, w.path) && (w.filter & REG_NOTIFY_CHANGE_NAME);
  }
  if (!(c.kind & w.filter)) return false;
  return c.path == w.path || (w.subtree && Below(c.path, w.path));
}

// The process's watcher: registrations and the thread that serves them.
class Watcher {
 public:
  static Watcher& Get() {
    // Never destroyed: its thread runs until the process ends.
    static Watcher* watcher = new Watcher;
    return *watcher;
  }

  void Add(std::shared_ptr<Watch> w) {
    std::lock_guard guard(mu_);
    if (pid_ != getpid()) {
      // A forked child has no watcher thread and no business with the
      // parent's watches.
      watches_.clear();
      thread_started_ = false;
      pid_ = getpid();
    }
    watches_.push_back(std::move(w));
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The thread may be asleep on the words of an older set of stores; the bump makes it come
    // round and include the new one. The condition variable covers the other case, an empty list.
    Poke();
    cv_.notify_all();
  }

  void CancelOwner(const RegistryKey* owner) {
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard guard(mu_);
      for (auto it = watches_.begin(); it != watches_.end();) {
        if ((*it)->owner == owner) {
          fire.push_back(std::move((*it)->fire));
          it = watches_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : fire) f();
  }

 private:
  void Poke() { BumpAndWake(&local_word_, false); }

  void Run() {
    for (;;) {
      std::vector<struct futex_waitv> waits;
      std::map<RegistryStore*, std::shared_ptr<RegistryStore>> stores;
      {
        std::unique_lock lock(mu_);
        // Idle until there is something to watch; Add notifies.
        cv_.wait(lock, [this] { return !watches_.empty(); });
        for (auto& w : watches_) stores.emplace(w->store.get(), w->store);
      }
      // Read every word before its journal so no change slips in between.
      struct futex_waitv local {};
      local.val = local_word_.load();
      local.uaddr = reinterpret_cast<uintptr_t>(&local_word_);
      local.flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
      waits.push_back(local);
      for (auto& [raw, store] : stores) {
        std::atomic<uint32_t>* word = store->notify_word();
        // Slot 0 is the local word. A store without a word or beyond the limit is still scanned,
        // at the latest after the time-out.
        if (!word || waits.size() >= FUTEX_WAITV_MAX) continue;
        struct futex_waitv fw {};
        // If a write bumps the word from 7 to 8 during Scan, futex_waitv finds 8 where 7 is
        // expected and returns at once.
        fw.val = word->load();
        fw.uaddr = reinterpret_cast<uintptr_t>(word);
        fw.flags = FUTEX_32;
        waits.push_back(fw);
      }
      Scan(stores);
      stores.clear();
      // A bounded sleep: a writer that died between its commit and its wake
      // is noticed at the next round.
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += 1;
      syscall(SYS_futex_waitv, waits.data(), static_cast<unsigned>(waits.size()), 0, &deadline,
              CLOCK_MONOTONIC);
    }
  }

  void Scan(const std::map<RegistryStore*, std::shared_ptr<RegistryStore>>& stores) {
    std::vector<std::function<void()>> fire;
    for (const auto& [raw, store] : stores) {
      int64_t since = INT64_MAX;
      {
        std::lock_guard guard(mu_);
        for (auto& w : watches_)
          if (w->store.get() == raw && w->last_seq < since) since = w->last_seq;
      }
      if (since == INT64_MAX) continue;
      std::vector<RegChange> changes;
      bool gap = false;
      // One read from the lowest position serves the watches on this store. On an error the
      // positions stay put, so the next round asks for the same entries again.
      if (store->ChangesSince(since, &changes, &gap) != ERROR_SUCCESS) continue;
      if (changes.empty()) continue;
      std::lock_guard guard(mu_);
      for (auto it = watches_.begin(); it != watches_.end();) {
        Watch& w = **it;
        bool hit = false;
        if (w.store.get() == raw) {
          // With 50 as the oldest entry returned, a watch at 49 lost nothing, but one at 40 may
          // have missed a match among the pruned entries and fires to be sure.
          if (gap && w.last_seq < changes.front().seq - 1) hit = true;
          for (const auto& c : changes) {
            if (hit) break;
            if (c.seq > w.last_seq && Matches(w, c)) hit = true;
          }
          w.last_seq = std::max(w.last_seq, changes.back().seq);
        }
        if (hit) {
          fire.push_back(std::move(w.fire));
          it = watches_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : fire) f();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Watch>> watches_;
  bool thread_started_ = false;
  pid_t pid_ = 0;
  std::atomic<uint32_t> local_word_{0};
};

}  // namespace

DWORD WatchRegistryKey(HKEY key, bool subtree, DWORD filter, std::function<void()> fire) {
  constexpr DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                             REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
  if ((filter & ~(kFilters | REG_NOTIFY_THREAD_AGNOSTIC)) != 0 || (filter & kFilters) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  KeyRef ref;
  DWORD err = ResolveKey(key, &ref);
  if (err) return err;
  if (!(ref.access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  auto w = std::make_shared<Watch>();
  // The position is taken before the existence check. A deletion before the check is caught by it,
  // and a later one is journaled past the position; in the reverse order a deletion between the
  // two would go unnoticed.
  err = ref.store->LastChange(&w->last_seq);
  if (err) return err;
  if (!ref.store->Exists(ref.id)) return ERROR_KEY_DELETED;
  w->store = ref.store;
  w->owner = ref.object.get();
  w->path = ref.path;
  w->subtree = subtree;
  w->filter = filter & kFilters;
  w->fire = std::move(fire);
  Watcher::Get().Add(std::move(w));
  return ERROR_SUCCESS;
}

void CancelWatchesOf(const RegistryKey* key) { Watcher::Get().CancelOwner(key); }

// The store is looked up on each call, so after a change of ZYL_ROOT the marks differ by root even
// if the counts coincide.
bool CurrentRegistryMark(RegistryMark* mark) {
  DWORD err = ERROR_SUCCESS;
  std::shared_ptr<RegistryStore> store = RegistryStore::ForCurrentInstance(&err);
  if (!store || !store->notify_word()) return false;
  mark->writes = store->notify_word()->load();
  mark->root = store->root();
  return true;
}

}  // namespace zyl::platform
