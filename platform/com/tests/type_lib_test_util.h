// Helpers shared by the type-library tests: RAII owners for what ITypeLib and
// ITypeInfo hand out.
#pragma once

#include <string>

#include "platform/com/type_lib.h"
#include "platform/oleaut/bstr.h"

namespace zyl::test {

// An owned interface reference.
template <typename I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* p) : p_(p) {}
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  I** out() {
    reset();
    return &p_;
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  I* p_ = nullptr;
};

// An owned BSTR.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR* out() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  std::u16string str() const { return b_ == nullptr ? std::u16string() : std::u16string(b_, SysStringLen(b_)); }
  BSTR get() const { return b_; }

 private:
  BSTR b_ = nullptr;
};

inline std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

}  // namespace zyl::test
