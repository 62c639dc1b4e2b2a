// CPALObject: the reference-counted base of the provider's long-lived objects
// (connections, requests, operations, receive requests, queues, watchdog
// targets). An object starts with count 0; whoever first stores it takes the
// first reference, and the release that brings the count from 1 to 0
// destroys it. Counts change atomically, so any thread may take and release.
//
// CPALObjRef<T>: a counted reference to such an object (null allowed).
#pragma once

#include <atomic>
#include <utility>

#include "platform/base/types.h"

class CPALObject {
 public:
  CPALObject() = default;
  virtual ~CPALObject() = default;
  CPALObject(const CPALObject&) = delete;
  CPALObject& operator=(const CPALObject&) = delete;

  DWORD AddRef() { return ++references_; }
  DWORD Release() {
    const DWORD left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Takes a reference only while the object is alive (count above 0); false
  // once its last reference has gone and it is being destroyed.
  bool TryAddRef() {
    DWORD count = references_.load();
    while (count != 0)
      if (references_.compare_exchange_weak(count, count + 1)) return true;
    return false;
  }
  DWORD References() const { return references_.load(); }

 private:
  std::atomic<DWORD> references_{0};
};

template <typename T>
class CPALObjRef {
 public:
  CPALObjRef() = default;
  explicit CPALObjRef(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  CPALObjRef(const CPALObjRef& other) : CPALObjRef(other.object_) {}
  CPALObjRef(CPALObjRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  CPALObjRef& operator=(const CPALObjRef& other) {
    if (other.object_ != object_) {
      if (other.object_ != nullptr) other.object_->AddRef();
      T* old = std::exchange(object_, other.object_);
      if (old != nullptr) old->Release();
    }
    return *this;
  }
  CPALObjRef& operator=(CPALObjRef&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      if (old != nullptr) old->Release();
    }
    return *this;
  }
  ~CPALObjRef() {
    if (object_ != nullptr) object_->Release();
  }
  // Takes over a reference that the caller already holds.
  static CPALObjRef Adopt(T* object) {
    CPALObjRef ref;
    ref.object_ = object;
    return ref;
  }
  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};
