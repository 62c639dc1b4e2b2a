// Byte storage whose growth leaves the new bytes uninitialised: a receive
// or a seal fills them. MessageBytes holds a message being put together,
// BatchBytes the packages of one send.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/base/types.h"

template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using MessageBytes = std::vector<BYTE, UninitialisedAllocator<BYTE>>;
using BatchBytes = std::vector<BYTE, UninitialisedAllocator<BYTE>>;
