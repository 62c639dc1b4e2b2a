// CThreadSafeQueue: the work queue of every long-running thread of the
// transports and the central-communication processes. A first-in-first-out
// queue of opaque pointers behind one lock, with an auto-reset "not empty"
// event that the consumer puts into its wait list beside its stop event.
//
// Ownership: an item belongs to whoever pushed it until a consumer takes it
// out; the queue never frees items, not even in its destructor, so the owner
// drains the queue and frees what is left before destroying it.
//
// Threads: any number of producers; one consumer per queue (with several
// consumers on one event only one wakes per push). The event is set once per
// push while the lock is held, so several pushes may leave one wake-up and a
// wake-up may find the queue already drained: consumers loop until empty.
// Null items can be queued, but Pop cannot tell them from an empty queue, so
// producers do not push null.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/base/types.h"
#include "common/base/ubx_critical_section.h"

class CThreadSafeQueue {
 public:
  CThreadSafeQueue();
  virtual ~CThreadSafeQueue();
  CThreadSafeQueue(const CThreadSafeQueue&) = delete;
  CThreadSafeQueue& operator=(const CThreadSafeQueue&) = delete;

  // Appends at the tail and sets the not-empty event.
  void Push(void* item);
  // Appends at the tail without setting the event: for a producer that
  // wakes the consumer by other means (and sets the event when it cannot).
  void PushQuietly(void* item);
  // Removes and returns the head item; null when empty.
  void* Pop();
  // Moves up to max_count items from the head into items[], after nulling
  // items[0..max_count). Returns 1 when nothing was taken (also for a missing
  // array or count, or max_count 0, in which case nothing is touched), else 0.
  int PopMany(uint16_t max_count, uint16_t* taken, void** items);
  void* PeekHead();
  void* PeekTail();
  // Drops the head item without freeing it; nothing when empty.
  void RemoveHead();
  bool IsEmpty();
  size_t GetCount();
  // The auto-reset not-empty event; valid for the queue's lifetime.
  HANDLE GetEvent() const { return not_empty_; }

 private:
  HANDLE not_empty_;
  CUbxCriticalSection lock_;
  std::deque<void*> items_;
};
