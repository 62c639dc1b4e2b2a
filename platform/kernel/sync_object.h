// The state and the common code of events, mutexes, semaphores and waitable
// timers (internal to the kernel area).
//
// Every synchronisation object keeps its whole state in one ObjectState
// record. An unnamed object's record lives on the heap of its process; a named
// object's record lives in a shared file mapping (named_object.h) so that all
// processes of the machine instance that hold a handle see the same record.
// The record is guarded by a lock word of our own (`lock`: 0 when free, else
// the holder's thread id, kStateLockWaiters set while someone sleeps on it),
// held only for a few instructions. A process that dies while holding it
// leaves the record consistent enough (each operation writes its fields
// last), and a waiter that finds the holder's thread gone takes the lock
// over. A named record is writable by every member of the product group, so
// nothing read from it is trusted: the lock word is a plain number whose
// every value is handled (no library state such as a pthread mutex's kind
// or list pointers lives in the record), taking the lock is bounded by
// kStateLockBoundMs (a lock word forged to name a live thread would
// otherwise block for ever), and the operation then fails with
// ERROR_POSSIBLE_DEADLOCK (waits return WAIT_FAILED); counts, owners and due
// times are range-checked before any arithmetic.
//
// The futex word `word` is incremented on every change that may let a waiter
// proceed (Waitable contract). Waiters snapshot it before they test the
// object, so no wake-up is lost.
//
// The FUTEX_WAKE that follows an increment is skipped when nobody can be
// asleep on the word, which keeps the uncontended SetEvent, ReleaseMutex and
// ReleaseSemaphore free of system calls. Every sleeper announces itself
// before it sleeps: the wait engine (wait.cpp) counts itself in `waiters`
// for the time of its sleep; any other code gets the word only through
// SyncObject::WaitWord, which sets `outside_sleepers` for good. The waker
// increments the word (seq_cst) and then reads both fields (seq_cst). The
// engine increments `waiters` (seq_cst) and then reads the word again
// (seq_cst) before it sleeps; WaitWord sets the flag and then does an RMW of
// the word, before its caller reads the word at all. In the single total
// order of these seq_cst operations, either the waker's read comes after the
// announcement, so it sees it and wakes, or the waker's increment comes
// before the announcement, so the sleeper's later read of the word sees the
// increment and it does not sleep on the old value. A sleeper killed in its
// sleep leaves `waiters` too high, which only costs later wakes.
//
// Mutex ownership: the owner is (thread id, process id, process start time),
// always compared as a whole: a process that got a dead owner's pid (and
// whose main thread so has the dead main thread's id) is not the owner.
//  - Thread exit: every thread keeps a thread-local list of the mutexes it
//    owns; its destructor (run on any thread end, including the main thread
//    at exit) marks them abandoned and wakes the waiters.
//  - Process death (SIGKILL included): the waiter tests the owner's process
//    through /proc/<pid>/stat (gone, zombie, or a different start time means
//    dead) each time it tests the mutex, and a wait on a mutex that another
//    process owns re-tests at most every kOwnerRecheck (50 ms). So a dead
//    owner is noticed within that bound without any help from the dead
//    process. The first waiter that notices takes the mutex with
//    WAIT_ABANDONED.
//
// PulseEvent: the pulse records the futex word value it produced; a waiter
// whose snapshot predates the pulse is released by it (all such waiters of a
// manual-reset event, one of an auto-reset event). `waiters` counts the
// sleeping waiters of the wait engine (on every kind of object, see above), so
// that a pulse with nobody waiting leaves nothing behind; a waiter
// killed in its sleep leaves the count one too high, which only lets a later
// pulse record itself for nobody (no waiter's snapshot predates it).
//
// Waitable timers fire lazily: whoever tests a timer after its due time marks
// it signalled (and moves a periodic timer on); waiters bound their sleep by
// the earliest due time of the timers they wait on, so no timer thread exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/base/waitable.h"

namespace zyl::platform {

enum class SyncKind : uint32_t {
  kNone = 0,
  kEvent = 1,
  kMutex = 2,
  kSemaphore = 3,
  kTimer = 4,
  kMapping = 5,
};

struct ObjectState {
  std::atomic<uint32_t> word;  // futex word, bumped on every change
  uint32_t magic;
  uint32_t kind;          // SyncKind
  uint32_t manual_reset;  // events and timers
  std::atomic<uint32_t> lock;  // record lock word (see the top of this file)
  uint64_t order_key;     // total order for locking several objects at once
  int32_t count;          // event/timer: 0 or 1; semaphore: count; mutex: recursion
  int32_t maximum;        // semaphore
  uint32_t owner_tid;     // mutex: 0 when free
  uint32_t owner_pid;
  uint64_t owner_start;           // start time of the owner's process (clock ticks since boot)
  uint32_t abandoned;             // mutex: the last owner died holding it
  std::atomic<uint32_t> waiters;  // events: threads sleeping on the word
  uint32_t pulse_word;            // word value produced by the last PulseEvent
  uint32_t pulse_kind;            // 0 none, 1 manual pulse, 2 auto pulse pending
  int64_t due_ns;                 // timer: CLOCK_MONOTONIC due time, 0 when inactive
  int64_t period_ns;              // timer: period, 0 for one-shot
  uint64_t mapping_size;          // file mapping: bytes of data after the header page
  // Set for good once code other than the wait engine took the word to sleep
  // on it (SyncObject::WaitWord): every later change then wakes.
  std::atomic<uint32_t> outside_sleepers;
};

inline constexpr uint32_t kObjectStateMagic = 0x5a4b4f42;  // "ZKOB"

// Initialises a fresh record (the lock, the key and the kind); the caller
// fills in the kind-specific fields.
void InitObjectState(ObjectState* state, SyncKind kind, bool shared);

// How long taking a record's lock may take before the operation gives up.
inline constexpr int64_t kStateLockBoundMs = 2000;
// Set in the lock word while a waiter sleeps on it (the unlock then wakes).
inline constexpr uint32_t kStateLockWaiters = 0x80000000u;

// Takes the record's lock (taking it over when its holder's thread is gone), waiting
// at most kStateLockBoundMs; false with ERROR_POSSIBLE_DEADLOCK set when it
// could not be taken. UnlockState releases a lock that LockState took.
bool LockState(ObjectState* state);
void UnlockState(ObjectState* state);

// Holds the record's lock if held() (see LockState).
class StateLock {
 public:
  explicit StateLock(ObjectState* state);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  bool held() const { return held_; }

 private:
  ObjectState* state_;
  bool held_;
};

class NamedObject;

// One event, mutex, semaphore or waitable timer, named or not. The handle
// table owns it (through shared_ptr); a thread owning a mutex holds one more
// reference until it releases the mutex or ends.
// Final: the wait engine and LookupSync recognise it by its exact type.
class SyncObject final : public Waitable, public std::enable_shared_from_this<SyncObject> {
 public:
  // Unnamed object with its record on the heap.
  explicit SyncObject(SyncKind kind);
  // Named object whose record lives in `named`'s shared mapping.
  explicit SyncObject(std::unique_ptr<NamedObject> named);
  ~SyncObject() override;

  ObjectType type() const override;
  // For sleepers outside the wait engine: marks the record (outside_sleepers)
  // so that every later change wakes the word.
  std::atomic<uint32_t>* WaitWord(bool* shared) override;
  // For the wait engine, which announces its sleeps in `waiters`.
  std::atomic<uint32_t>* EngineWord() { return &state_->word; }
  DWORD TryAcquire() override;
  bool IsSignalled() override;

  SyncKind kind() const { return static_cast<SyncKind>(state_->kind); }
  ObjectState* state() { return state_; }
  bool shared() const { return named_ != nullptr; }

  // Acquires as TryAcquire does (taking the record's lock), and, when
  // `use_snapshot` is set, also takes a pulse that happened after the waiter
  // went to sleep on the word value `snapshot`. WAIT_FAILED when the lock
  // could not be taken.
  DWORD AcquireSince(uint32_t snapshot, bool use_snapshot);
  // With the lock held: whether an acquire would succeed / doing it.
  bool SignalledLocked(int64_t now_ns);
  DWORD AcquireLocked(int64_t now_ns);
  // Earliest CLOCK_MONOTONIC time (ns) at which the waiter should re-test this
  // object even without a wake-up: a timer's due time, or the owner re-check
  // of a mutex owned by another process. 0 when there is none.
  int64_t RecheckAt(int64_t now_ns);

  // Mutex: releases one level of ownership; false with ERROR_NOT_OWNER.
  bool ReleaseMutexOwnership();
  // Thread exit: abandons the mutex if the calling thread owns it.
  void AbandonIfOwnedByCaller();
  // Mutex created already owned by the calling thread (InitMutexOwnedByCaller):
  // enters it in the thread's list so that the thread's end abandons it.
  void AdoptCreatorOwnership();

 private:
  void Wake();
  bool OwnerDeadLocked();
  void FireTimerLocked(int64_t now_ns);
  // The time for SignalledLocked / AcquireLocked: read only for timers.
  int64_t ClockIfTimer() const;

  std::unique_ptr<NamedObject> named_;
  std::unique_ptr<ObjectState> private_state_;
  ObjectState* state_;
};

// Looks `handle` up as a synchronisation object of `kind`; nullptr with
// ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<SyncObject> LookupSync(HANDLE handle, SyncKind kind);

// `object` as one of the kernel's own synchronisation objects, recognised by
// its exact type (SyncObject is final, so no dynamic_cast is needed), or
// nullptr.
inline SyncObject* AsSync(KernelObject& object) {
  return typeid(object) == typeid(SyncObject) ? static_cast<SyncObject*>(&object) : nullptr;
}

// Runs `use(object)` on the synchronisation object of `kind` behind
// `handle` without taking a reference to it (VisitHandle: `use` is short
// and neither looks up nor closes a handle). False with
// ERROR_INVALID_HANDLE when the handle names no such object.
template <class Use>
bool VisitSync(HANDLE handle, SyncKind kind, Use&& use) {
  bool matched = false;
  auto visit = [&](KernelObject& object) {
    SyncObject* sync = AsSync(object);
    if (sync == nullptr || sync->kind() != kind) return;
    matched = true;
    use(*sync);
  };
  if (!VisitHandleWith(handle, visit)) return false;
  if (!matched) SetInvalidHandleError();
  return matched;
}

// FUTEX_WAKE of every waiter on `word` (no increment: see BumpAndWake).
void WakeAll(std::atomic<uint32_t>* word, bool shared);

// After a change whose increment of state->word (seq_cst) is done: wakes the
// word unless no sleeper has announced itself (see the top of this file).
void WakeSleepers(ObjectState* state, bool shared);

// Creates the object (unnamed when `name` is null or empty) or opens the live
// object of that name. `init` fills a fresh record. Sets the last error as
// Create* does on Windows: 0, or ERROR_ALREADY_EXISTS with *created false.
// Returns null with the last error set on failure.
HANDLE CreateSync(SyncKind kind, const WCHAR* name, const SECURITY_ATTRIBUTES* attributes,
                  void (*init)(ObjectState*, const void*), const void* init_arg, bool* created);
// Opens the live named object; ERROR_FILE_NOT_FOUND when nobody holds it,
// ERROR_INVALID_HANDLE when the name belongs to another kind.
HANDLE OpenSync(SyncKind kind, const WCHAR* name);

// For the A twins: UTF-8 name -> UTF-16 (null stays null). False with
// ERROR_NO_UNICODE_TRANSLATION set on ill-formed input.
bool NameToWide(const char* name, std::u16string* out, const WCHAR** wide);

// Mutex init for CreateMutex with an initial owner: the record starts owned
// by the calling thread, so that no other thread or process can take the new
// mutex between its creation and the creator's ownership.
void InitMutexOwnedByCaller(ObjectState* state, const void* unused);

inline constexpr int64_t kOwnerRecheckNs = 50'000'000;

}  // namespace zyl::platform
