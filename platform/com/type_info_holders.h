// Scoped holders for type information: a TYPEATTR given back with
// ReleaseTypeAttr, and an ITypeInfo reference given back with Release, when
// the holder goes out of scope. For code that walks type libraries (generic
// proxies, dispatch). Not thread-safe; one holder per walk.
#pragma once

#include "platform/com/type_lib_interfaces.h"

namespace zyl::platform {

class ScopedTypeAttr {
 public:
  explicit ScopedTypeAttr(ITypeInfo* ti) : ti_(ti) {
    if (FAILED(ti->GetTypeAttr(&attr_))) attr_ = nullptr;
  }
  ~ScopedTypeAttr() {
    if (attr_) ti_->ReleaseTypeAttr(attr_);
  }
  ScopedTypeAttr(const ScopedTypeAttr&) = delete;
  ScopedTypeAttr& operator=(const ScopedTypeAttr&) = delete;
  const TYPEATTR* operator->() const { return attr_; }
  explicit operator bool() const { return attr_ != nullptr; }

 private:
  ITypeInfo* ti_;
  TYPEATTR* attr_ = nullptr;
};

// Owns one reference to `ti` (set it through the out-parameter of
// GetRefTypeInfo and friends).
struct ScopedTypeInfo {
  ITypeInfo* ti = nullptr;
  ScopedTypeInfo() = default;
  ScopedTypeInfo(const ScopedTypeInfo&) = delete;
  ScopedTypeInfo& operator=(const ScopedTypeInfo&) = delete;
  ~ScopedTypeInfo() {
    if (ti) ti->Release();
  }
};

}  // namespace zyl::platform
