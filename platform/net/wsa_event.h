// Winsock event objects (WSACreateEvent): manual-reset events in the process
// handle table, set by WSASetEvent, by network events of WSAEventSelect and by
// overlapped operations that carry them in OVERLAPPED.hEvent. They are
// Waitables, so the kernel area's wait functions accept them too;
// WSAWaitForMultipleEvents waits on any Waitable handles.
//
// Threads: any. State is one atomic flag plus the futex word.
#pragma once

#include <atomic>
#include <memory>

#include "platform/base/waitable.h"

namespace zyl::platform {

class WsaEvent : public Waitable {
 public:
  ObjectType type() const override { return ObjectType::kEvent; }
  std::atomic<uint32_t>* WaitWord(bool* shared) override {
    *shared = false;
    return &word_;
  }
  DWORD TryAcquire() override;
  bool IsSignalled() override { return signalled_.load(std::memory_order_acquire); }

  void Set();
  void Reset();

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> signalled_{false};
};

// The WsaEvent behind `handle`, or null (no last error set).
std::shared_ptr<WsaEvent> LookupWsaEvent(HANDLE handle);

}  // namespace zyl::platform
