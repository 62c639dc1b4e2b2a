// Shared vocabulary of the generic proxy and stub: the base-type codes that
// extend the VARTYPE numbers, element sizes, the limits every reader of
// another process's bytes applies, and the small reference-count base of the
// model and frame classes.
//
// Threads: constants and pure functions; RefCounted counts atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/comkit/com_ptr.h"
#include "platform/oleaut/variant.h"

namespace zyl::ferrox {

// Base types beyond the VARTYPE numbers.
inline constexpr USHORT kBaseDispParams = 256;  // IDispatch::Invoke's pdispparams
inline constexpr USHORT kBaseNames = 257;       // GetIDsOfNames's rgszNames
inline constexpr USHORT kBaseVariantArray = 258;  // IEnumVARIANT::Next's rgvar
inline constexpr USHORT kBaseUserDefined = VT_USERDEFINED;  // 29

inline constexpr USHORT kNoIndex = 0xFFFF;

// Direction flags of a parameter.
inline constexpr USHORT kDirIn = 1;
inline constexpr USHORT kDirOut = 2;

// No single size, count or length read from a telegram may reach this many
// bytes (or elements); larger values are refused before anything is
// allocated.
inline constexpr uint32_t kMaxWireSize = 0x8000000;
// The layer's compress argument for a telegram of `length` bytes: 1 (pack
// in the connection's telegram mode, compressed unless the Compression
// setting says otherwise), or 0 (plain) for a telegram so short that the
// coder's work would cost more than any bytes it could save. The receiver
// unpacks every telegram by the mode its block names.
inline constexpr size_t kPlainTelegramBytes = 256;
inline constexpr uint32_t CompressArgument(size_t length) { return length > kPlainTelegramBytes ? 1 : 0; }
// VARIANT arrays and by-reference VARIANTs nest at most this deep.
inline constexpr int kMaxVariantNesting = 16;
// A SAFEARRAY read from a telegram has at most this many dimensions.
inline constexpr uint32_t kMaxArrayDims = 64;

// Bytes of one value of a parameter's base type as it lies in memory in this
// (64-bit) process; 0 for types that have no fixed element (strings have
// their own encodings). Structures (29, 256) take their described size and
// are not answered here.
inline uint32_t ElementSize(unsigned vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_BOOL: case VT_UI2: return 2;
    case VT_I4: case VT_R4: case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT: case VT_HRESULT:
      return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8: case VT_BSTR: case VT_DISPATCH:
    case VT_UNKNOWN: case VT_VOID: case VT_PTR: case VT_SAFEARRAY: case VT_CARRAY: case VT_LPSTR:
    case VT_LPWSTR: case VT_INT_PTR: case VT_UINT_PTR: case kBaseNames: case kBaseVariantArray:
      return 8;
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
  }
}

// Reads an element count stored in a value of type `vt`; 0 for types that
// hold no count (a negative count also reads as 0).
inline uint32_t ReadCount(unsigned vt, const void* p) {
  if (!p) return 0;
  switch (vt) {
    case VT_I1: { int8_t v = *static_cast<const int8_t*>(p); return v < 0 ? 0 : uint32_t(v); }
    case VT_UI1: return *static_cast<const uint8_t*>(p);
    case VT_I2: { int16_t v = *static_cast<const int16_t*>(p); return v < 0 ? 0 : uint32_t(v); }
    case VT_UI2: return *static_cast<const uint16_t*>(p);
    case VT_I4: case VT_INT: { int32_t v = *static_cast<const int32_t*>(p); return v < 0 ? 0 : uint32_t(v); }
    case VT_UI4: case VT_UINT: return *static_cast<const uint32_t*>(p);
    default: return 0;
  }
}

// Intrusive, atomic reference count starting at 1; Release deletes at 0.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  ULONG AddRef() { return ++refs_; }
  ULONG Release() {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Gives one reference back unless it is the last one; false (and the
  // reference kept) when it is, for a thread that must not run the
  // destructor.
  bool ReleaseUnlessLast() {
    ULONG n = refs_.load();
    while (n > 1)
      if (refs_.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// One counted reference to a RefCounted object (or any type with
// AddRef/Release).
using com::ComPtr;

}  // namespace zyl::ferrox
