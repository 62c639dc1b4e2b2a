// One client ID at the server: its state from RPC_Connect to its removal.
//
// Owners: reference-counted; the client table holds one reference, every
// lookup another, the client's listen call one for the whole call.
// Threads: any; `lock` guards the fields read by information queries (name,
// address); the flags are atomic. The association is fixed at creation: the
// connection of the client's RPC_Connect, to which every later request for
// this ID must belong.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/base/handle_table.h"
#include "platform/base/types.h"
#include "platform/kernel/event.h"

namespace varrow {

class CClientDescriptor {
 public:
  CClientDescriptor(USHORT client_id, ULONG64 association)
      : client_id(client_id),
        association(association),
        listen_ended(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  CClientDescriptor(const CClientDescriptor&) = delete;
  CClientDescriptor& operator=(const CClientDescriptor&) = delete;

  void AddRef() { references_.fetch_add(1); }
  void Release() {
    if (references_.fetch_sub(1) == 1) delete this;
  }

  std::mutex lock;
  const USHORT client_id;
  const ULONG64 association;
  const HANDLE listen_ended;  // manual reset: the listen call has ended
  const HANDLE stop;          // manual reset: the client was given up by the send time-out
  std::atomic<DWORD> refuse_all{0};
  std::atomic<DWORD> listen_thread{0};
  std::atomic<bool> old_form{true};  // until the client's version probe
  std::u16string computer_name;      // under lock; empty until the listen call
  DWORD address = 0;                 // under lock; first octet in the low byte

 private:
  ~CClientDescriptor() {
    CloseHandle(listen_ended);
    CloseHandle(stop);
  }
  std::atomic<LONG> references_{1};
};

// A reference held for a scope.
class DescriptorRef {
 public:
  DescriptorRef() = default;
  explicit DescriptorRef(CClientDescriptor* d) : d_(d) {}
  DescriptorRef(DescriptorRef&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  DescriptorRef& operator=(DescriptorRef&& o) noexcept {
    if (this != &o) {
      reset();
      d_ = o.d_;
      o.d_ = nullptr;
    }
    return *this;
  }
  ~DescriptorRef() { reset(); }
  void reset() {
    if (d_ != nullptr) d_->Release();
    d_ = nullptr;
  }
  CClientDescriptor* operator->() const { return d_; }
  CClientDescriptor* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  CClientDescriptor* d_ = nullptr;
};

}  // namespace varrow
