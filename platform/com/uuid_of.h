// uuid_of<I>(): the interface identifier of an interface type, in place of
// the compiler extension __uuidof that Windows code uses.
//
// Every interface declared by the platform and every interface, dispinterface
// and coclass that zylidl generates specialises UuidOf<I>; asking for an
// interface that has none is a compile-time error.
#pragma once

#include "platform/base/types.h"

namespace zyl::platform {

template <typename I>
struct UuidOf;  // specialised per interface: static constexpr GUID value

template <typename I>
constexpr const GUID& uuid_of() {
  return UuidOf<I>::value;
}

}  // namespace zyl::platform

// Declares the UuidOf specialisation of interface `I` with identifier `iid`
// (a constexpr GUID); used at global scope after the interface.
#define ZYL_DECLARE_UUID_OF(I, iid)      \
  namespace zyl::platform {              \
  template <>                            \
  struct UuidOf<I> {                     \
    static constexpr GUID value = iid;   \
  };                                     \
  }
