// ComPtr<I>: one owned reference to a COM interface.
//
// Owns exactly one reference while non-null and releases it when reset or
// destroyed. Not thread-safe itself (like any value); the interface it
// holds follows its own threading rules.
#pragma once

#include <utility>

#include "platform//base/unknown.h"
#include "platform/base/errors.h"
#include "platform/com/uuid_of.h"

namespace zyl::com {

template <typename I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference on `p`.
  explicit ComPtr(I* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Adopts a reference the caller already owns.
  static ComPtr Attach(I* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  I* Detach() { return std::exchange(p_, nullptr); }

  void reset() {
    if (I* p = std::exchange(p_, nullptr)) p->Release();
  }
  // For out-parameters: releases what is held and returns the slot.
  I** out() {
    reset();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }

  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  template <typename J>
  HRESULT As(ComPtr<J>* other) const {
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(zyl::platform::uuid_of<J>(), other->out_void());
  }

 private:
  I* p_ = nullptr;
};

}  // namespace zyl::com
