/*
 * Keeps a deque of pointers behind one lock, held for the whole of each deque access; only Push
 * signals the event and removals never reset it, so the deque, not the event, tells whether items
 * remain.
 */
#include "common/base/thread_safe_queue.h"

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"

CThreadSafeQueue::CThreadSafeQueue()
    : not_empty_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), lock_(false, false) {}

CThreadSafeQueue::~CThreadSafeQueue() {
  // Null when CreateEventW failed in the constructor.
  if (not_empty_ != nullptr) CloseHandle(not_empty_);
}

void CThreadSafeQueue::Push(void* item) {
  UbxLock hold(lock_);
  items_.push_back(item);
  SetEvent(not_empty_);
}

void CThreadSafeQueue::PushQuietly(void* item) {
  UbxLock hold(lock_);
  items_.push_back(item);
}

void* CThreadSafeQueue::Pop() {
  UbxLock hold(lock_);
  if (items_.empty()) return nullptr;
  void* head = items_.front();
  items_.pop_front();
  return head;
}

int CThreadSafeQueue::PopMany(uint16_t max_count, uint16_t* taken, void** items) {
  if (items == nullptr || taken == nullptr || max_count == 0) return 1;
  for (uint16_t i = 0; i < max_count; ++i) items[i] = nullptr;
  *taken = 0;
  uint16_t count = 0;
  {
    // One hold for the whole batch keeps the items consecutive: with 3 queued and max_count 5,
    // items[0..2] are filled, items[3] and items[4] stay null and count ends at 3.
    UbxLock hold(lock_);
    while (count < max_count && !items_.empty()) {
      items[count++] = items_.front();
      items_.pop_front();
    }
  }
  *taken = count;
  return count == 0 ? 1 : 0;
}

void* CThreadSafeQueue::PeekHead() {
  UbxLock hold(lock_);
  return items_.empty() ? nullptr : items_.front();
}

void* CThreadSafeQueue::PeekTail() {
  UbxLock hold(lock_);
  return items_.empty() ? nullptr : items_.back();
}

void CThreadSafeQueue::RemoveHead() {
  UbxLock hold(lock_);
  if (!items_.empty()) items_.pop_front();
}

bool CThreadSafeQueue::IsEmpty() {
  UbxLock hold(lock_);
  return items_.empty();
}

// A snapshot: other threads may change the size once the lock is released.
size_t CThreadSafeQueue::GetCount() {
  UbxLock hold(lock_);
  return items_.size();
}
