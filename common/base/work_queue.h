// CWorkQueue<T, Free>: the work queue of a long-running thread, holding owned,
// typed items. A first-in-first-out queue of std::unique_ptr<T, Free> over
// CThreadSafeQueue, so it keeps that queue's lock, its auto-reset not-empty
// event and its wake-up rules (one event per push; a wake-up may find the
// queue already drained, so consumers loop until empty).
//
// Ownership: Push takes the item; Pop and PopMany hand it to the caller.
// Items still queued when the queue is cleared or destroyed are freed with
// `Free`, so nothing pending leaks and nothing is freed twice. `Free` is a
// stateless deleter: std::default_delete<T> for plain objects, FreeWith<F>
// for an item that carries its own free function (a telegram buffer, a
// reference-counted object whose reference the queue holds).
//
// Threads: any number of producers; one consumer per queue. PeekHead and
// PeekTail lend the item without taking it: the pointer stays valid only
// while no other thread can take that item (the single consumer peeking, or
// a caller that serialises its producers and consumer under its own lock).
#pragma once

#include <cstdint>
#include <memory>

#include "common/base/thread_safe_queue.h"

// A deleter that frees an item with the function `F`.
template <auto F>
struct FreeWith {
  template <typename T>
  void operator()(T* item) const {
    F(item);
  }
};

// A deleter that lets go of the one reference the queue holds.
struct ReleaseReference {
  template <typename T>
  void operator()(T* item) const {
    item->Release();
  }
};

template <typename T, typename Free = std::default_delete<T>>
class CWorkQueue {
 public:
  using Item = std::unique_ptr<T, Free>;

  CWorkQueue() = default;
  ~CWorkQueue() { Clear(); }
  CWorkQueue(const CWorkQueue&) = delete;
  CWorkQueue& operator=(const CWorkQueue&) = delete;

  // Appends at the tail and sets the not-empty event; a null item is not
  // queued.
  void Push(Item item) {
    if (item) raw_.Push(item.release());
  }
  // Push without setting the event (CThreadSafeQueue::PushQuietly).
  void PushQuietly(Item item) {
    if (item) raw_.PushQuietly(item.release());
  }
  // Removes and returns the head item; null when empty.
  Item Pop() { return Item(static_cast<T*>(raw_.Pop())); }
  // Moves up to max_count items from the head into items[0..taken) and
  // returns how many it took (0 when empty).
  uint16_t PopMany(uint16_t max_count, Item* items) {
    constexpr uint16_t kChunk = 64;
    void* raw[kChunk];
    uint16_t total = 0;
    while (total < max_count) {
      const uint16_t want = static_cast<uint16_t>(max_count - total < kChunk ? max_count - total : kChunk);
      uint16_t got = 0;
      if (raw_.PopMany(want, &got, raw) != 0) break;
      for (uint16_t i = 0; i < got; ++i) items[total + i].reset(static_cast<T*>(raw[i]));
      total = static_cast<uint16_t>(total + got);
      if (got < want) break;
    }
    return total;
  }
  T* PeekHead() { return static_cast<T*>(raw_.PeekHead()); }
  T* PeekTail() { return static_cast<T*>(raw_.PeekTail()); }
  // Removes and frees the head item; nothing when empty.
  void RemoveHead() { Pop(); }
  // Frees every queued item, head first.
  void Clear() {
    while (Item item = Pop()) {
    }
  }
  bool IsEmpty() { return raw_.IsEmpty(); }
  size_t GetCount() { return raw_.GetCount(); }
  // The auto-reset not-empty event; valid for the queue's lifetime.
  HANDLE GetEvent() const { return raw_.GetEvent(); }

 private:
  CThreadSafeQueue raw_;
};
