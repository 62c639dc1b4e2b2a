#include "platform/kernel/wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <span>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sleep_notice.h"
#include "platform/base/waitable.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/semaphore.h"
#include "platform/kernel/sync_object.h"
#include "platform/kernel/wait_core.h"

namespace zyl::platform {
namespace {

constexpr uint32_t kFutex32 = 2;  // FUTEX2_SIZE_U32
constexpr size_t kWaitvMax = 128;

struct Entry {
  std::shared_ptr<Waitable> object;
  SyncObject* sync = nullptr;  // when the object is one of ours
  std::atomic<uint32_t>* word = nullptr;
  bool shared = false;
  uint32_t snapshot = 0;
  // The word value of the last sleep: a pulse newer than it releases us.
  bool slept = false;
  uint32_t slept_on = 0;
  // The record's lock-order key, read once: a named record may change under
  // us, and the sort needs keys that hold still.
  uint64_t order_key = 0;
};

futex_waitv MakeWaitv(std::atomic<uint32_t>* word, uint32_t value, bool shared) {
  futex_waitv w = {};
  w.val = value;
  w.uaddr = reinterpret_cast<uintptr_t>(word);
  w.flags = kFutex32 | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  return w;
}

long FutexWaitv(futex_waitv* v, size_t n, int64_t deadline_ns) {
  timespec ts;
  timespec* tp = nullptr;
  if (deadline_ns > 0) {
    ts.tv_sec = deadline_ns / 1'000'000'000;
    ts.tv_nsec = deadline_ns % 1'000'000'000;
    tp = &ts;
  }
  return syscall(SYS_futex_waitv, v, static_cast<unsigned>(n), 0u, tp, CLOCK_MONOTONIC);
}

// Sleeps until one of the words differs from its expected value, a wake-up,
// or the deadline (0 = none). More than kWaitvMax words: groups, one helper
// thread for each group after the first, all ended by a private stop word.
void SleepOnWords(std::span<futex_waitv> v, int64_t deadline_ns) {
  RunSleepNotice();
  if (v.size() <= kWaitvMax) {
    FutexWaitv(v.data(), v.size(), deadline_ns);
    return;
  }
  std::atomic<uint32_t> stop{0};
  constexpr size_t kGroup = kWaitvMax - 1;
  std::vector<std::vector<futex_waitv>> groups;
  for (size_t i = 0; i < v.size(); i += kGroup) {
    std::vector<futex_waitv> g(v.begin() + static_cast<ptrdiff_t>(i),
                               v.begin() + static_cast<ptrdiff_t>(std::min(v.size(), i + kGroup)));
    g.push_back(MakeWaitv(&stop, 0, false));
    groups.push_back(std::move(g));
  }
  auto end_all = [&stop] { BumpAndWake(&stop, false); };
  std::vector<std::thread> helpers;
  helpers.reserve(groups.size() - 1);
  for (size_t i = 1; i < groups.size(); ++i) {
    helpers.emplace_back([&, i] {
      FutexWaitv(groups[i].data(), groups[i].size(), deadline_ns);
      end_all();
    });
  }
  FutexWaitv(groups[0].data(), groups[0].size(), deadline_ns);
  end_all();
  for (auto& t : helpers) t.join();
}

DWORD TryWaitAny(std::span<Entry> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    DWORD r = e.sync ? e.sync->AcquireSince(e.slept_on, e.slept) : e.object->TryAcquire();
    if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    if (r == WAIT_FAILED) return WAIT_FAILED;  // a record's lock could not be taken
  }
  return WAIT_TIMEOUT;
}

// Holds the record locks of our objects of a wait-all, taken in lock order
// and released in reverse; no allocation. held() is false when one of them
// could not be taken (the ones taken before are released again).
class AllStateLocks {
 public:
  AllStateLocks(std::span<Entry> entries, std::span<const size_t> order)
      : entries_(entries), order_(order) {
    for (size_t i : order_) {
      if (!LockState(entries_[i].sync->state())) break;
      ++taken_;
    }
  }
  ~AllStateLocks() {
    for (size_t k = taken_; k-- > 0;) UnlockState(entries_[order_[k]].sync->state());
  }
  AllStateLocks(const AllStateLocks&) = delete;
  AllStateLocks& operator=(const AllStateLocks&) = delete;
  bool held() const { return taken_ == order_.size(); }

 private:
  std::span<Entry> entries_;
  std::span<const size_t> order_;
  size_t taken_ = 0;
};

// `order` lists the indices of our objects sorted by lock order.
DWORD TryWaitAll(std::span<Entry> entries, std::span<const size_t> order, WaitExtra* extra) {
  for (auto& e : entries)
    if (!e.sync && !e.object->IsSignalled()) return WAIT_TIMEOUT;
  if (extra && !extra->Ready()) return WAIT_TIMEOUT;
  AllStateLocks locks(entries, order);
  if (!locks.held()) return WAIT_FAILED;
  int64_t now = MonotonicNowNs();
  for (size_t i : order)
    if (!entries[i].sync->SignalledLocked(now)) return WAIT_TIMEOUT;
  for (auto& e : entries)
    if (!e.sync && e.object->TryAcquire() == WAIT_TIMEOUT) return WAIT_TIMEOUT;
  DWORD result = WAIT_OBJECT_0;
  for (size_t i : order) {
    DWORD r = entries[i].sync->AcquireLocked(now);
    if (r == WAIT_ABANDONED && result == WAIT_OBJECT_0)
      result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
  }
  return result;
}

}  // namespace

DWORD WaitCore(const HANDLE* handles, DWORD count, bool wait_all, DWORD milliseconds,
               WaitExtra* extra) {
  if ((count == 0 && !extra) || count > kMaxWaitObjects || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // A poll of one of our objects (a state flag kept in an event, the most
  // frequent wait of all) takes it, or finds it unsignalled, inside the
  // handle table's guard: no reference to the object is taken and dropped.
  if (count == 1 && milliseconds == 0 && !wait_all && !extra) {
    DWORD polled = WAIT_TIMEOUT;
    bool ours = false;
    auto poll = [&polled, &ours](KernelObject& object) {
      SyncObject* sync = AsSync(object);
      if (sync == nullptr) return;
      ours = true;
      polled = sync->TryAcquire();
    };
    if (!VisitHandleWith(handles[0], poll)) return WAIT_FAILED;
    if (ours) return polled == WAIT_ABANDONED ? WAIT_ABANDONED_0 : polled;
  }
  // Waits on a few handles, above all WaitForSingleObject(h, 0) polls of
  // other objects, keep their entries on the stack: no allocation unless the
  // wait has to sleep.
  constexpr DWORD kInlineEntries = 4;
  std::array<Entry, kInlineEntries> inline_entries;
  std::vector<Entry> heap_entries;
  std::span<Entry> entries(inline_entries.data(), count <= kInlineEntries ? count : 0);
  if (count > kInlineEntries) {
    heap_entries.resize(count);
    entries = heap_entries;
  }
  for (DWORD i = 0; i < count; ++i) {
    auto& e = entries[i];
    // Our own objects (the common case) first.
    auto any = LookupHandle(handles[i]);
    if (any && AsSync(*any) != nullptr) {
      auto sync = std::static_pointer_cast<SyncObject>(std::move(any));
      e.sync = sync.get();
      e.word = sync->EngineWord();
      e.shared = sync->shared();
      e.object = std::move(sync);
      continue;
    }
    auto object = any ? std::dynamic_pointer_cast<Waitable>(std::move(any)) : nullptr;
    if (!object) {
      SetInvalidHandleError();
      return WAIT_FAILED;
    }
    e.word = object->WaitWord(&e.shared);
    e.object = std::move(object);
  }
  // The indices of our objects in lock order (wait-all only); on the stack
  // for a few handles.
  std::array<size_t, kInlineEntries> inline_order;
  std::vector<size_t> heap_order;
  std::span<size_t> order;
  if (wait_all) {
    size_t n = 0;
    for (auto& e : entries)
      if (e.sync) ++n;
    if (n > kInlineEntries) heap_order.resize(n);
    order = n > kInlineEntries ? std::span<size_t>(heap_order)
                               : std::span<size_t>(inline_order.data(), n);
    n = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].sync) continue;
      entries[i].order_key = entries[i].sync->state()->order_key;
      order[n++] = i;
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return entries[a].order_key < entries[b].order_key;
    });
    for (size_t i = 1; i < order.size(); ++i) {
      if (entries[order[i]].order_key == entries[order[i - 1]].order_key) {
        SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice
        return WAIT_FAILED;
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      for (size_t j = i + 1; j < entries.size() && !entries[i].sync; ++j) {
        if (entries[j].object == entries[i].object) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }

  int64_t deadline = 0;  // 0: none
  if (milliseconds != INFINITE && milliseconds != 0)
    deadline = MonotonicNowNs() + static_cast<int64_t>(milliseconds) * 1'000'000;
  // The words a sleep waits on: on the stack for a few handles, so that the
  // sleeps of a thread that waits again and again (a receive loop) allocate
  // nothing either; filled only when the wait sleeps.
  constexpr size_t kInlineWords = 16;
  std::array<futex_waitv, kInlineWords> inline_waitv;
  std::vector<futex_waitv> heap_waitv;
  const size_t words = entries.size() + (extra ? 1 : 0);
  for (;;) {
    for (auto& e : entries) e.snapshot = e.word->load(std::memory_order_acquire);
    std::atomic<uint32_t>* extra_word = extra ? extra->Word() : nullptr;
    uint32_t extra_snapshot = extra_word ? extra_word->load(std::memory_order_acquire) : 0;

    DWORD r;
    if (wait_all) {
      r = TryWaitAll(entries, order, extra);
    } else {
      r = count ? TryWaitAny(entries) : WAIT_TIMEOUT;
      if (r == WAIT_TIMEOUT && extra && extra->Ready()) r = WAIT_OBJECT_0 + count;
    }
    if (r != WAIT_TIMEOUT) return r;
    if (milliseconds == 0) return WAIT_TIMEOUT;  // a poll reads no clock

    int64_t now = MonotonicNowNs();
    if (deadline != 0 && now >= deadline) return WAIT_TIMEOUT;
    int64_t wake_at = deadline;
    for (auto& e : entries) {
      if (!e.sync) continue;
      int64_t t = e.sync->RecheckAt(now);
      if (t > 0 && (wake_at == 0 || t < wake_at)) wake_at = t;
    }
    if (extra) {
      int64_t t = extra->WakeAt();
      if (t > 0 && (wake_at == 0 || t < wake_at)) wake_at = t;
    }
    if (words > kInlineWords && heap_waitv.empty()) heap_waitv.resize(words);
    const std::span<futex_waitv> waitv_room =
        words > kInlineWords ? std::span<futex_waitv>(heap_waitv)
                             : std::span<futex_waitv>(inline_waitv.data(), words);
    size_t n = 0;
    for (auto& e : entries) waitv_room[n++] = MakeWaitv(e.word, e.snapshot, e.shared);
    if (extra_word) waitv_room[n++] = MakeWaitv(extra_word, extra_snapshot, extra->Shared());
    const std::span<futex_waitv> waitv = waitv_room.first(n);
    // Announced before the sleep: a waker that finds no announcement skips
    // its FUTEX_WAKE (sync_object.h). After announcing, each word is read
    // again (seq_cst): a change the waker did not wake for is seen here, and
    // the wait goes round again instead of sleeping.
    for (auto& e : entries)
      if (e.sync) e.sync->state()->waiters.fetch_add(1, std::memory_order_seq_cst);
    for (auto& e : entries) {
      e.slept = true;
      e.slept_on = e.snapshot;
    }
    bool changed = false;
    for (auto& e : entries)
      if (e.sync && e.word->load(std::memory_order_seq_cst) != e.snapshot) changed = true;
    if (!changed) SleepOnWords(waitv, wake_at);
    for (auto& e : entries)
      if (e.sync) e.sync->state()->waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
}

namespace {
// The word condition of WaitForObjectsOrWord.
class WordChanged final : public WaitExtra {
 public:
  WordChanged(std::atomic<uint32_t>* word, uint32_t value, bool shared)
      : word_(word), value_(value), shared_(shared) {}
  std::atomic<uint32_t>* Word() override { return word_; }
  bool Ready() override { return word_->load(std::memory_order_seq_cst) != value_; }
  bool Shared() override { return shared_; }

 private:
  std::atomic<uint32_t>* word_;
  uint32_t value_;
  bool shared_;
};
}  // namespace

DWORD WaitForObjectsOrWord(DWORD count, const HANDLE* handles, std::atomic<uint32_t>* word,
                           uint32_t value, bool shared, DWORD milliseconds) {
  WordChanged changed(word, value, shared);
  return WaitCore(handles, count, false, milliseconds, &changed);
}

}  // namespace zyl::platform

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return zyl::platform::WaitCore(&handle, 1, false, milliseconds, nullptr);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL /*alertable*/) {
  return zyl::platform::WaitCore(&handle, 1, false, milliseconds, nullptr);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  return zyl::platform::WaitCore(handles, count, wait_all != FALSE, milliseconds, nullptr);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL /*alertable*/) {
  return zyl::platform::WaitCore(handles, count, wait_all != FALSE, milliseconds, nullptr);
}

DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait_on, DWORD milliseconds,
                          BOOL /*alertable*/) {
  auto object = zyl::platform::LookupHandleAs<zyl::platform::SyncObject>(to_signal);
  if (!object) return WAIT_FAILED;
  BOOL ok = FALSE;
  switch (object->kind()) {
    case zyl::platform::SyncKind::kEvent:
      ok = SetEvent(to_signal);
      break;
    case zyl::platform::SyncKind::kMutex:
      ok = ReleaseMutex(to_signal);
      break;
    case zyl::platform::SyncKind::kSemaphore:
      ok = ReleaseSemaphore(to_signal, 1, nullptr);
      break;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      break;
  }
  if (!ok) return WAIT_FAILED;
  return WaitForSingleObject(to_wait_on, milliseconds);
}
