// The contract between waitable kernel objects and the wait functions.
//
// Every object that WaitForSingleObject / WaitForMultipleObjects accept
// (events, mutexes, semaphores, timers, threads, processes, ...) derives from
// Waitable. A wait reads each object's futex word, tries to acquire the
// objects, and if none is signalled sleeps on all words at once (futex_waitv)
// until one of them changes. So an object must:
//   - change its word (increment) and FUTEX_WAKE it every time it may have
//     become signalled;
//   - acquire atomically in TryAcquire, consuming the signal where the object
//     type does (auto-reset event, mutex ownership, semaphore count).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/handle_table.h"

namespace zyl::platform {

class Waitable : public KernelObject {
 public:
  // The word that a waiter sleeps on. `shared` is set when the word lives in
  // memory shared between processes (FUTEX_PRIVATE_FLAG must then be clear).
  virtual std::atomic<uint32_t>* WaitWord(bool* shared) = 0;
  // Acquires the object if it is signalled: returns WAIT_OBJECT_0, or
  // WAIT_ABANDONED for a mutex whose owner died; WAIT_TIMEOUT when it is not
  // signalled. Must not block.
  virtual DWORD TryAcquire() = 0;
  // True when TryAcquire would succeed now (used by wait-all before it
  // acquires all objects together).
  virtual bool IsSignalled() = 0;
};

// Increments `word` and wakes every waiter sleeping on it.
void BumpAndWake(std::atomic<uint32_t>* word, bool shared);

}  // namespace zyl::platform
