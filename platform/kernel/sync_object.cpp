#include "platform/kernel/sync_object.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/random.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/named_object.h"
#include "platform/kernel/thread_id.h"

namespace zyl::platform {
namespace {

// A bijective mix of 64 bits (the finaliser of SplitMix64).
uint64_t Mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Keys are unique within a process (a bijection of distinct counter values)
// and random across processes (a seed drawn from the kernel once per
// process; a forked child draws its own, so it never repeats its parent's).
uint64_t NextOrderKey() {
  struct Seed {
    std::atomic<int> pid{0};
    std::atomic<uint64_t> base{0};
    std::atomic<uint64_t> counter{0};
    std::mutex lock;
  };
  static Seed* seed = new Seed;  // never destroyed: objects are made until the end
  const int pid = CurrentPid();
  if (seed->pid.load(std::memory_order_acquire) != pid) {
    std::lock_guard<std::mutex> guard(seed->lock);
    if (seed->pid.load(std::memory_order_relaxed) != pid) {
      uint64_t base = 0;
      if (getrandom(&base, sizeof base, 0) != sizeof base)
        base = (static_cast<uint64_t>(pid) << 32) ^ static_cast<uint64_t>(time(nullptr));
      seed->base.store(base, std::memory_order_relaxed);
      seed->counter.store(0, std::memory_order_relaxed);
      seed->pid.store(pid, std::memory_order_release);
    }
  }
  return Mix64(seed->base.load(std::memory_order_relaxed) +
               seed->counter.fetch_add(1, std::memory_order_relaxed));
}

// Start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat); 0 when the process does not exist or is a zombie.
uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // The command name may contain spaces and parentheses: fields start after
  // the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  p += 2;  // ") "
  if (*p == 'Z' || *p == 'X' || *p == 'x') return 0;
  // p points at field 3 (state); field 22 is 19 fields on.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return 0;
    ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

// Owners in other processes found alive, each with a pidfd of the process
// that had the owner's pid and start time when it was found: a later look
// at the same owner asks the pidfd (readable once the process has ended)
// instead of reading /proc again. A waiter that wakes often on objects of
// a long-lived owner (a service's exit mutex) then pays one poll a look.
class LiveOwners {
 public:
  // Whether the process `pid` that started at `start` still runs.
  bool Alive(pid_t pid, uint64_t start) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& entry : entries_) {
      if (entry.pidfd < 0 || entry.pid != pid || entry.start != start) continue;
      if (!Ended(entry.pidfd)) return true;
      Drop(&entry);
      return false;
    }
    // The pidfd first: the start time read after it is that of the process
    // it refers to, unless that process ended in between, which the pidfd
    // then tells.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const uint64_t now = ProcessStartTime(pid);
    const bool alive = now != 0 && now == start;
    if (pidfd < 0) return alive;
    if (!alive || Ended(pidfd)) {
      close(pidfd);
      return alive;
    }
    Entry& slot = entries_[next_++ % kEntries];
    Drop(&slot);
    slot = Entry{pid, start, pidfd};
    return true;
  }

 private:
  static constexpr size_t kEntries = 8;
  struct Entry {
    pid_t pid = 0;
    uint64_t start = 0;
    int pidfd = -1;
  };
  static bool Ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  }
  static void Drop(Entry* entry) {
    if (entry->pidfd >= 0) close(entry->pidfd);
    *entry = Entry{};
  }
  std::mutex lock_;
  Entry entries_[kEntries];
  size_t next_ = 0;
};

bool ForeignOwnerAlive(pid_t pid, uint64_t start) {
  // Never destroyed: waits may run while the process's statics go.
  static LiveOwners* owners = new LiveOwners;
  return owners->Alive(pid, start);
}

// The own process's start time, read once per process (a forked child has a
// new pid and reads its own).
uint64_t OwnStartTime() {
  static std::atomic<pid_t> cached_pid{0};
  static std::atomic<uint64_t> cached_start{0};
  pid_t pid = CurrentPid();
  if (cached_pid.load(std::memory_order_acquire) != pid) {
    cached_start.store(ProcessStartTime(pid), std::memory_order_relaxed);
    cached_pid.store(pid, std::memory_order_release);
  }
  return cached_start.load(std::memory_order_relaxed);
}

// The whole identity: a process that got a dead owner's pid (its main thread
// then has the dead main thread's id too) differs in its start time.
bool OwnedByCaller(const ObjectState* state) {
  return state->owner_tid == static_cast<uint32_t>(CurrentTid()) &&
         state->owner_pid == static_cast<uint32_t>(CurrentPid()) &&
         state->owner_start == OwnStartTime();
}

// Makes the calling thread the mutex's owner at recursion level 1.
void SetOwnerToCaller(ObjectState* state) {
  state->owner_tid = static_cast<uint32_t>(CurrentTid());
  state->owner_pid = static_cast<uint32_t>(CurrentPid());
  state->owner_start = OwnStartTime();
  state->count = 1;
}

// The mutexes the current thread owns; abandoned when the thread ends.
struct OwnedMutexes {
  std::vector<std::shared_ptr<SyncObject>> list;
  ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;
// Whether t_owned is constructed and not yet destroyed (a trivial flag that
// code running late in the thread's end may test without touching t_owned).
thread_local bool t_owned_live = false;

OwnedMutexes::~OwnedMutexes() {
  auto owned = std::move(list);
  for (auto& m : owned) m->AbandonIfOwnedByCaller();
  t_owned_live = false;
}

// Two handles to one named mutex are two SyncObjects over one record: the
// record's key identifies the mutex.
void RememberOwned(const std::shared_ptr<SyncObject>& m) {
  t_owned_live = true;
  for (auto& o : t_owned.list)
    if (o->state()->order_key == m->state()->order_key) return;
  t_owned.list.push_back(m);
}

void ForgetOwned(SyncObject* m) {
  if (!t_owned_live) return;
  auto& l = t_owned.list;
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i]->state()->order_key == m->state()->order_key) {
      // Destroying the reference may close a named object: do it outside
      // the list.
      auto keep = std::move(l[i]);
      l.erase(l.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace

void WakeAll(std::atomic<uint32_t>* word, bool shared) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE,
          INT_MAX, nullptr, nullptr, 0);
}

void WakeSleepers(ObjectState* state, bool shared) {
  if (state->waiters.load(std::memory_order_seq_cst) == 0 &&
      state->outside_sleepers.load(std::memory_order_seq_cst) == 0)
    return;
  WakeAll(&state->word, shared);
}

void InitObjectState(ObjectState* state, SyncKind kind, bool /*shared*/) {
  std::memset(static_cast<void*>(state), 0, sizeof *state);
  state->kind = static_cast<uint32_t>(kind);
  state->order_key = NextOrderKey();
  state->magic = kObjectStateMagic;
}

namespace {

// Whether the thread a lock word names still exists. Ids above the kernel's
// largest are nobody; a thread of another user (EPERM) counts as alive.
bool LockHolderAlive(uint32_t tid) {
  constexpr uint32_t kLargestThreadId = 4u * 1024u * 1024u;  // PID_MAX_LIMIT
  if (tid == 0 || tid > kLargestThreadId) return false;
  return kill(static_cast<pid_t>(tid), 0) == 0 || errno == EPERM;
}

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

bool LockState(ObjectState* state) {
  const uint32_t self = static_cast<uint32_t>(CurrentTid());
  uint32_t seen = 0;
  if (state->lock.compare_exchange_strong(seen, self, std::memory_order_acquire)) return true;
  // The holder sleeps nowhere while it holds the lock, so a wait longer than
  // a slice means a holder that died, or a forged word.
  constexpr int64_t kSliceMs = 10;
  const int64_t deadline = MonotonicMs() + kStateLockBoundMs;
  bool slept_out = false;
  for (;;) {
    seen = state->lock.load(std::memory_order_relaxed);
    if (seen == 0) {
      // Whoever else sleeps here is woken by our unlock.
      if (state->lock.compare_exchange_weak(seen, self | kStateLockWaiters,
                                            std::memory_order_acquire))
        return true;
      continue;
    }
    if (slept_out && !LockHolderAlive(seen & ~kStateLockWaiters)) {
      if (state->lock.compare_exchange_strong(seen, self | kStateLockWaiters,
                                              std::memory_order_acquire))
        return true;
      continue;
    }
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      // A holder that never lets go: a forged or wedged record.
      SetLastError(ERROR_POSSIBLE_DEADLOCK);
      return false;
    }
    if ((seen & kStateLockWaiters) == 0 &&
        !state->lock.compare_exchange_weak(seen, seen | kStateLockWaiters,
                                           std::memory_order_relaxed))
      continue;
    const int64_t slice = std::min(left, kSliceMs);
    struct timespec timeout{0, static_cast<long>(slice * 1'000'000)};
    // Not private: the word may live in a shared mapping.
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state->lock), FUTEX_WAIT,
                      seen | kStateLockWaiters, &timeout, nullptr, 0);
    slept_out = rc != 0 && errno == ETIMEDOUT;
  }
}

void UnlockState(ObjectState* state) {
  if (state->lock.exchange(0, std::memory_order_release) & kStateLockWaiters)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state->lock), FUTEX_WAKE, 1, nullptr,
            nullptr, 0);
}

StateLock::StateLock(ObjectState* state) : state_(state), held_(LockState(state)) {}

StateLock::~StateLock() {
  if (held_) UnlockState(state_);
}

SyncObject::SyncObject(SyncKind kind)
    : private_state_(std::make_unique<ObjectState>()), state_(private_state_.get()) {
  InitObjectState(state_, kind, false);
}

SyncObject::SyncObject(std::unique_ptr<NamedObject> named)
    : named_(std::move(named)), state_(named_->state()) {}

SyncObject::~SyncObject() = default;

ObjectType SyncObject::type() const {
  switch (static_cast<SyncKind>(state_->kind)) {
    case SyncKind::kEvent:
      return ObjectType::kEvent;
    case SyncKind::kMutex:
      return ObjectType::kMutex;
    case SyncKind::kSemaphore:
      return ObjectType::kSemaphore;
    case SyncKind::kTimer:
      return ObjectType::kWaitableTimer;
    default:
      return ObjectType::kOther;
  }
}

std::atomic<uint32_t>* SyncObject::WaitWord(bool* shared) {
  if (shared) *shared = named_ != nullptr;
  // The flag, then a read-modify-write of the word that changes nothing:
  // every read of the word the caller makes afterwards sees at least the
  // value that RMW read, which is every increment ordered before the flag
  // (sync_object.h).
  state_->outside_sleepers.fetch_or(1, std::memory_order_seq_cst);
  state_->word.fetch_or(0, std::memory_order_seq_cst);
  return &state_->word;
}

void SyncObject::Wake() { BumpAndWake(&state_->word, named_ != nullptr); }

bool SyncObject::OwnerDeadLocked() {
  if (state_->owner_tid == 0) return false;
  // Our own threads are covered by the thread-exit hook; an owner with our
  // pid but another start time was an earlier process that had this pid.
  if (static_cast<pid_t>(state_->owner_pid) == CurrentPid())
    return state_->owner_start != OwnStartTime();
  return !ForeignOwnerAlive(static_cast<pid_t>(state_->owner_pid), state_->owner_start);
}

void SyncObject::FireTimerLocked(int64_t now_ns) {
  // A due time before the clock's origin is never written by SetWaitableTimer
  // (which stores 1 for "already due"): a forged record, taken as inactive.
  if (state_->due_ns <= 0) {
    state_->due_ns = 0;
    return;
  }
  if (now_ns < state_->due_ns) return;
  state_->count = 1;
  if (state_->period_ns > 0) {
    int64_t late = now_ns - state_->due_ns;
    int64_t steps = late / state_->period_ns + 1;
    // The record is shared memory: a period that would overflow ends the timer.
    if (steps > (INT64_MAX - state_->due_ns) / state_->period_ns)
      state_->due_ns = 0;
    else
      state_->due_ns += steps * state_->period_ns;
  } else {
    state_->due_ns = 0;
  }
  state_->word.fetch_add(1, std::memory_order_acq_rel);
}

bool SyncObject::SignalledLocked(int64_t now_ns) {
  switch (kind()) {
    case SyncKind::kEvent:
      return state_->count != 0;
    case SyncKind::kSemaphore:
      return state_->count > 0;
    case SyncKind::kTimer:
      FireTimerLocked(now_ns);
      return state_->count != 0;
    case SyncKind::kMutex:
      if (state_->owner_tid == 0) return true;
      if (OwnedByCaller(state_)) return state_->count >= 1 && state_->count < INT32_MAX;
      if (OwnerDeadLocked()) {
        state_->owner_tid = 0;
        state_->count = 0;
        state_->abandoned = 1;
        return true;
      }
      return false;
    default:
      return false;
  }
}

DWORD SyncObject::AcquireLocked(int64_t now_ns) {
  if (!SignalledLocked(now_ns)) return WAIT_TIMEOUT;
  switch (kind()) {
    case SyncKind::kEvent:
    case SyncKind::kTimer:
      if (!state_->manual_reset) state_->count = 0;
      return WAIT_OBJECT_0;
    case SyncKind::kSemaphore:
      --state_->count;
      return WAIT_OBJECT_0;
    case SyncKind::kMutex: {
      if (state_->owner_tid != 0) {
        ++state_->count;  // recursive acquisition by the owner (range checked above)
        return WAIT_OBJECT_0;
      }
      SetOwnerToCaller(state_);
      RememberOwned(shared_from_this());
      if (state_->abandoned) {
        state_->abandoned = 0;
        return WAIT_ABANDONED;
      }
      return WAIT_OBJECT_0;
    }
    default:
      return WAIT_TIMEOUT;
  }
}

int64_t SyncObject::ClockIfTimer() const {
  // Only timers look at the clock; polls of other objects skip the read.
  return kind() == SyncKind::kTimer ? MonotonicNowNs() : 0;
}

DWORD SyncObject::AcquireSince(uint32_t snapshot, bool use_snapshot) {
  StateLock lock(state_);
  if (!lock.held()) return WAIT_FAILED;
  DWORD r = AcquireLocked(ClockIfTimer());
  if (r != WAIT_TIMEOUT || !use_snapshot || kind() != SyncKind::kEvent) return r;
  // A pulse produced a word value newer than the waiter's snapshot.
  if (state_->pulse_kind != 0 && static_cast<int32_t>(state_->pulse_word - snapshot) > 0) {
    if (state_->pulse_kind == 2) state_->pulse_kind = 0;  // releases one waiter only
    return WAIT_OBJECT_0;
  }
  return WAIT_TIMEOUT;
}

DWORD SyncObject::TryAcquire() { return AcquireSince(0, false); }

bool SyncObject::IsSignalled() {
  StateLock lock(state_);
  if (!lock.held()) return false;
  return SignalledLocked(ClockIfTimer());
}

int64_t SyncObject::RecheckAt(int64_t now_ns) {
  if (kind() == SyncKind::kTimer) {
    StateLock lock(state_);
    return lock.held() ? state_->due_ns : 0;
  }
  if (kind() == SyncKind::kMutex && named_) {
    StateLock lock(state_);
    if (lock.held() && state_->owner_tid != 0 && static_cast<pid_t>(state_->owner_pid) != CurrentPid())
      return now_ns + kOwnerRecheckNs;
  }
  return 0;
}

bool SyncObject::ReleaseMutexOwnership() {
  bool freed = false;
  {
    StateLock lock(state_);
    if (!lock.held()) return false;
    if (!OwnedByCaller(state_)) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    // A count below 1 is a forged record: the last level is released.
    if (state_->count <= 1) {
      state_->count = 0;
      state_->owner_tid = 0;
      state_->owner_pid = 0;
      freed = true;
      state_->word.fetch_add(1, std::memory_order_seq_cst);
    } else {
      --state_->count;
    }
  }
  if (freed) {
    WakeSleepers(state_, named_ != nullptr);
    ForgetOwned(this);
  }
  return true;
}

void SyncObject::AdoptCreatorOwnership() {
  StateLock lock(state_);
  if (lock.held() && OwnedByCaller(state_)) RememberOwned(shared_from_this());
}

void InitMutexOwnedByCaller(ObjectState* state, const void* /*unused*/) {
  SetOwnerToCaller(state);
}

void AbandonMutexesOfThisThread() {
  if (!t_owned_live) return;
  auto owned = std::move(t_owned.list);
  t_owned.list.clear();
  for (auto& m : owned) m->AbandonIfOwnedByCaller();
}

void SyncObject::AbandonIfOwnedByCaller() {
  {
    StateLock lock(state_);
    if (!lock.held() || !OwnedByCaller(state_)) return;
    state_->owner_tid = 0;
    state_->owner_pid = 0;
    state_->count = 0;
    state_->abandoned = 1;
  }
  Wake();
}

std::shared_ptr<SyncObject> LookupSync(HANDLE handle, SyncKind kind) {
  auto object = LookupHandleAs<SyncObject>(handle);
  if (!object) return nullptr;
  if (object->kind() != kind) {
    SetInvalidHandleError();
    return nullptr;
  }
  return object;
}

HANDLE CreateSync(SyncKind kind, const WCHAR* name, const SECURITY_ATTRIBUTES* attributes,
                  void (*init)(ObjectState*, const void*), const void* init_arg, bool* created) {
  *created = false;
  std::shared_ptr<SyncObject> object;
  DWORD status = ERROR_SUCCESS;
  if (!name || !*name) {
    object = std::make_shared<SyncObject>(kind);
    if (init) init(object->state(), init_arg);
    *created = true;
  } else {
    bool existed = false;
    auto named =
        NamedObject::Acquire(name, kind, true, 0, attributes, init, init_arg, &existed, &status);
    if (!named) {
      SetLastError(status);
      return nullptr;
    }
    *created = !existed;
    object = std::make_shared<SyncObject>(std::move(named));
  }
  HANDLE h = InsertHandle(object);
  if (!h) return nullptr;
  SetLastError(status);
  return h;
}

HANDLE OpenSync(SyncKind kind, const WCHAR* name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!*name) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  bool existed = false;
  DWORD status = ERROR_SUCCESS;
  auto named =
      NamedObject::Acquire(name, kind, false, 0, nullptr, nullptr, nullptr, &existed, &status);
  if (!named) {
    SetLastError(status);
    return nullptr;
  }
  HANDLE h = InsertHandle(std::make_shared<SyncObject>(std::move(named)));
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

bool NameToWide(const char* name, std::u16string* out, const WCHAR** wide) {
  if (!name) {
    *wide = nullptr;
    return true;
  }
  if (!Utf8ToUtf16(name, out)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  *wide = out->c_str();
  return true;
}

}  // namespace zyl::platform
