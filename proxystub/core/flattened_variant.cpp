#include "proxystub/core/flattened_variant.h"

#include <cstring>
#include <vector>

#include "platform/base/unknown.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/proxy_stub_work_base.h"
#include "proxystub/core/variant_holder.h"

namespace zyl::ferrox {
namespace {

constexpr VARTYPE kTypeMask = 0x0FFF;
// Vector and reserved bits: no VARIANT of this encoding has them.
constexpr VARTYPE kForeignBits = 0x1000 | 0x8000;

// Width of a plain value that travels as its bytes; 0 otherwise.
uint32_t ScalarWidth(VARTYPE base) {
  switch (base) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_BOOL: case VT_UI2: case VT_I4: case VT_R4:
    case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT: case VT_R8: case VT_CY: case VT_DATE:
    case VT_I8: case VT_UI8: case VT_DECIMAL:
      return ElementSize(base);
    default: return 0;
  }
}

bool IsInterface(VARTYPE base) { return base == VT_UNKNOWN || base == VT_DISPATCH; }

// Total elements of an array (every dimension), or false when too many.
bool CountElements(SAFEARRAY* a, uint32_t* count) {
  *count = 0;
  for (USHORT d = 0; d < a->cDims; ++d)
    if (a->rgsabound[d].cElements == 0) return true;  // empty, whatever the other bounds
  uint64_t n = 1;
  for (USHORT d = 0; d < a->cDims; ++d) {
    n *= a->rgsabound[d].cElements;
    if (n > kMaxWireSize) return false;
  }
  *count = a->cDims ? static_cast<uint32_t>(n) : 0;
  return true;
}

bool WriteValue(const VARIANT* v, WireWriter* w, CProxyStubWorkBase* work, bool multi, int depth);

bool WriteArray(const VARIANT* v, WireWriter* w, CProxyStubWorkBase* work, bool multi, int depth) {
  const VARTYPE base = v->vt & kTypeMask;
  // The element type first: an array of pointers or records is refused
  // without looking at its descriptor.
  const uint32_t width = ScalarWidth(base);
  if (base != VT_VARIANT && base != VT_BSTR && width == 0) return false;  // pointers, records
  SAFEARRAY* a = v->parray;
  uint32_t count = 0;
  if (a && !CountElements(a, &count)) return false;
  if (a && count && base != VT_VARIANT && base != VT_BSTR && a->cbElements != width) return false;
  if (!multi) {
    w->Put<uint32_t>(count);
    w->Put<int32_t>(a && a->cDims ? a->rgsabound[0].lLbound : 0);
  } else {
    const uint32_t dims = a ? a->cDims : 0;
    w->Put<uint32_t>(dims);
    for (uint32_t d = 1; d <= dims; ++d) {
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(a, d, &lo);
      SafeArrayGetUBound(a, d, &hi);
      w->Put<int32_t>(lo);
      w->Put<int32_t>(hi);
    }
  }
  if (!count) return true;
  const char* data = static_cast<const char*>(a->pvData);
  if (!data) return false;
  if (base == VT_VARIANT) {
    for (uint32_t i = 0; i < count; ++i)
      if (!WriteValue(reinterpret_cast<const VARIANT*>(data) + i, w, work, multi, depth + 1)) return false;
  } else if (base == VT_BSTR) {
    for (uint32_t i = 0; i < count; ++i) {
      BSTR s = reinterpret_cast<const BSTR*>(data)[i];
      uint32_t n = s ? SysStringLen(s) : 0;
      w->Put<uint32_t>(n);
      w->Bytes(s, n * sizeof(OLECHAR));
    }
  } else {
    w->Bytes(data, size_t(count) * width);
  }
  return true;
}

bool WriteValue(const VARIANT* v, WireWriter* w, CProxyStubWorkBase* work, bool multi, int depth) {
  if (depth > kMaxVariantNesting) return false;
  const VARTYPE vt = v->vt;
  const bool byref = vt & VT_BYREF;
  const VARTYPE base = vt & kTypeMask;
  if (((vt & VT_ARRAY) && byref) || (vt & kForeignBits)) return false;
  w->Put<uint16_t>(vt);
  if (vt & VT_ARRAY) return WriteArray(v, w, work, multi, depth);
  if (base == VT_BSTR) {
    BSTR s = byref ? (v->pbstrVal ? *v->pbstrVal : nullptr) : v->bstrVal;
    uint32_t n = s ? SysStringLen(s) : 0;
    w->Put<uint32_t>(n);
    w->Bytes(s, n * sizeof(OLECHAR));
    return true;
  }
  if (IsInterface(base)) {
    IUnknown* object = byref ? (v->ppunkVal ? *v->ppunkVal : nullptr) : v->punkVal;
    uint32_t flag = 0;
    GUID key{};
    if (object && work) work->KeyForObject(object, base == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &flag, &key);
    w->Put<uint32_t>(flag);
    w->Put<GUID>(key);
    return true;
  }
  if (base == VT_VARIANT) {
    if (!byref) return true;
    VARIANT empty;
    VariantInit(&empty);
    // The referenced value always travels in the single-bound form.
    return WriteValue(v->pvarVal ? v->pvarVal : &empty, w, work, false, depth + 1);
  }
  const uint32_t width = ScalarWidth(base);
  if (!width) return true;  // no body
  const void* src = nullptr;
  if (byref)
    src = v->byref;
  else
    src = base == VT_DECIMAL ? static_cast<const void*>(v) : static_cast<const void*>(&v->llVal);
  uint8_t zeros[16] = {};
  w->Bytes(src ? src : zeros, width);
  return true;
}

int Flatten(const VARIANT* v, WireWriter* w, CProxyStubWorkBase* work, bool multi) {
  if (!v) return 0;
  const size_t mark = w->buffer().size();
  if (WriteValue(v, w, work, multi, 0)) return 1;
  w->buffer().resize(mark);
  return 0;
}

bool ReadValue(WireReader* r, VARIANT* out, CProxyStubWorkBase* work, bool multi,
               VariantHolder* holder, int depth);

bool ReadArray(WireReader* r, VARTYPE vt, VARIANT* out, CProxyStubWorkBase* work, bool multi,
               VariantHolder* holder, int depth) {
  const VARTYPE base = vt & kTypeMask;
  const uint32_t width = ScalarWidth(base);
  if (base != VT_VARIANT && base != VT_BSTR && width == 0) return false;
  std::vector<SAFEARRAYBOUND> bounds;
  uint64_t count = 1;
  if (!multi) {
    uint32_t n;
    int32_t lo;
    if (!r->Get(&n) || !r->Get(&lo) || n > kMaxWireSize) return false;
    // The upper bound (lower bound - 1 for an empty array) must be a LONG
    // too, or the array cannot be described again: the other form carries
    // lower and upper bound.
    const int64_t upper = int64_t(lo) + n - 1;
    if (upper > INT32_MAX || upper < INT32_MIN) return false;
    bounds.push_back({n, lo});
    count = n;
  } else {
    uint32_t dims;
    if (!r->Get(&dims) || dims == 0 || dims > kMaxArrayDims) return false;
    for (uint32_t d = 0; d < dims; ++d) {
      int32_t lo, hi;
      if (!r->Get(&lo) || !r->Get(&hi)) return false;
      int64_t n = int64_t(hi) - lo + 1;
      if (n < 0 || n > kMaxWireSize) return false;
      count *= uint64_t(n);
      if (count > kMaxWireSize) return false;
      bounds.push_back({static_cast<ULONG>(n), lo});
    }
  }
  // Every element takes at least this many bytes: refuse counts the
  // telegram cannot hold before allocating.
  const uint64_t least = base == VT_VARIANT ? 2 : base == VT_BSTR ? 4 : width;
  if (count * least > r->left()) return false;
  SAFEARRAY* a = SafeArrayCreate(base, static_cast<UINT>(bounds.size()), bounds.data());
  if (!a) return false;
  char* data = static_cast<char*>(a->pvData);
  bool ok = true;
  if (base == VT_VARIANT) {
    for (uint64_t i = 0; ok && i < count; ++i)
      ok = ReadValue(r, reinterpret_cast<VARIANT*>(data) + i, work, multi, holder, depth + 1);
  } else if (base == VT_BSTR) {
    for (uint64_t i = 0; ok && i < count; ++i) {
      uint32_t n;
      ok = r->Get(&n) && n <= r->left() / sizeof(OLECHAR);
      if (!ok) break;
      BSTR s = SysAllocStringLen(nullptr, n);
      ok = s && r->Bytes(s, n * sizeof(OLECHAR));
      reinterpret_cast<BSTR*>(data)[i] = s;
    }
  } else if (count) {
    ok = r->Bytes(data, size_t(count) * width);
  }
  if (!ok) {
    SafeArrayDestroy(a);
    return false;
  }
  out->parray = a;
  out->vt = vt;
  return true;
}

bool ReadValue(WireReader* r, VARIANT* out, CProxyStubWorkBase* work, bool multi,
               VariantHolder* holder, int depth) {
  std::memset(out, 0, sizeof *out);  // VT_EMPTY with a zero value
  if (depth > kMaxVariantNesting) return false;
  uint16_t vt;
  if (!r->Get(&vt)) return false;
  const bool byref = vt & VT_BYREF;
  const VARTYPE base = vt & kTypeMask;
  if (((vt & VT_ARRAY) && byref) || (vt & kForeignBits)) return false;
  if (vt & VT_ARRAY) return ReadArray(r, vt, out, work, multi, holder, depth);
  if (base == VT_BSTR) {
    uint32_t n;
    if (!r->Get(&n) || n > r->left() / sizeof(OLECHAR)) return false;
    BSTR s = SysAllocStringLen(nullptr, n);
    if (!s) return false;
    r->Bytes(s, n * sizeof(OLECHAR));
    if (!byref) {
      out->bstrVal = s;
    } else {
      BSTR* slot = holder ? static_cast<BSTR*>(holder->Allocate(VT_BSTR)) : nullptr;
      if (slot)
        *slot = s;
      else
        SysFreeString(s);
      out->pbstrVal = slot;
    }
    out->vt = vt;
    return true;
  }
  if (IsInterface(base)) {
    uint32_t flag;
    GUID key;
    if (!r->Get(&flag) || !r->Get(&key)) return false;
    IUnknown* object = nullptr;
    if (work && (flag == 1 || key != GUID{}))
      object = work->ObjectForKey(flag, key, base == VT_DISPATCH ? IID_IDispatch : IID_IUnknown);
    if (!byref) {
      out->punkVal = object;
    } else {
      auto** slot = holder ? static_cast<IUnknown**>(holder->Allocate(base)) : nullptr;
      if (slot)
        *slot = object;
      else if (object)
        object->Release();
      out->ppunkVal = slot;
    }
    out->vt = vt;
    return true;
  }
  if (base == VT_VARIANT) {
    if (byref) {
      auto* inner = holder ? static_cast<VARIANT*>(holder->Allocate(VT_VARIANT)) : nullptr;
      VARIANT scratch;
      VARIANT* target = inner ? inner : &scratch;
      if (!ReadValue(r, target, work, false, holder, depth + 1)) return false;
      if (!inner) VariantClear(&scratch);  // passed over
      out->pvarVal = inner;
    }
    out->vt = vt;
    return true;
  }
  const uint32_t width = ScalarWidth(base);
  if (width) {
    uint8_t bytes[16];
    if (!r->Bytes(bytes, width)) return false;
    if (!byref) {
      if (base == VT_DECIMAL)
        std::memcpy(out, bytes, width);  // overlays the VARIANT's first 16 bytes
      else
        std::memcpy(&out->llVal, bytes, width);
    } else {
      void* slot = holder ? holder->Allocate(base) : nullptr;
      if (slot) std::memcpy(slot, bytes, width);
      out->byref = slot;
    }
  }
  out->vt = vt;
  return true;
}

int Unflatten(WireReader* r, VARIANT* out, CProxyStubWorkBase* work, VariantHolder* holder, bool multi) {
  if (!r || !out) return 0;
  if (ReadValue(r, out, work, multi, holder, 0)) return 1;
  VariantClear(out);
  VariantInit(out);
  return 0;
}

}  // namespace

int FlattenVariant(const VARIANT* v, WireWriter* w, CProxyStubWorkBase* work) {
  return Flatten(v, w, work, false);
}
int FlattenVariantMulti(const VARIANT* v, WireWriter* w, CProxyStubWorkBase* work) {
  return Flatten(v, w, work, true);
}
int UnflattenVariant(WireReader* r, VARIANT* out, CProxyStubWorkBase* work, bool, VariantHolder* holder) {
  return Unflatten(r, out, work, holder, false);
}
int UnflattenVariantMulti(WireReader* r, VARIANT* out, CProxyStubWorkBase* work, bool,
                          VariantHolder* holder) {
  return Unflatten(r, out, work, holder, true);
}

int FlattenedVariantSize(const VARIANT* v) {
  WireWriter w;
  return FlattenVariant(v, &w, nullptr) ? static_cast<int>(w.buffer().size()) : -1;
}
int FlattenedVariantSizeMulti(const VARIANT* v) {
  WireWriter w;
  return FlattenVariantMulti(v, &w, nullptr) ? static_cast<int>(w.buffer().size()) : -1;
}

}  // namespace zyl::ferrox
