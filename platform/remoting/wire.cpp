/*
 * Turns automation values into bytes and back: a variant is its 16-bit type followed by the value,
 * an array its dimension count, element type, bounds and elements. The variant and array functions
 * call each other for nested values and pass on a growing depth, which kMaxNesting limits in both
 * directions. Interface pointers are left to the RefCodec, since an address means nothing in
 * another process. Readers check announced sizes against the bytes left before they allocate. Both
 * directions must keep the same field order, because nothing in the stream marks where a field
 * begins.
 */
#include "platform/remoting/wire.h"

#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::platform::remoting {

// Readers return this for malformed input; a failed allocation is reported as E_OUTOFMEMORY
// instead.
HRESULT BadData() { return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA); }

namespace {

// Size of a VARTYPE carried as raw bytes, or 0: the array element size of
// the fixed-size scalars. Pointers, DECIMAL and VARIANT travel their own way;
// VT_INT_PTR and VT_UINT_PTR do not travel.
size_t ScalarSize(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_DECIMAL:
    case VT_VARIANT:
    case VT_INT_PTR:
    case VT_UINT_PTR:
      // Zero sends callers on to their branch for the type, or to a refusal if there is none.
      return 0;
    default:
      return SafeArrayElementSize(vt);
  }
}

// Shared by the readers and writers, so both accept the same element types. A type added here also
// needs a branch in both element loops, whose default treats it as an interface pointer.
bool ElementTypeAllowed(VARTYPE vt) {
  return ScalarSize(vt) || vt == VT_BSTR || vt == VT_VARIANT || vt == VT_UNKNOWN ||
         vt == VT_DISPATCH || vt == VT_DECIMAL;
}

}  // namespace

// The length is in bytes, so u"deep" is written as 8 and then 8 bytes. The length 0xFFFFFFFF marks
// a null string, which keeps it distinct from an empty one with length 0.
HRESULT WriteBstr(Writer* w, BSTR s) {
  if (!s) {
    w->Put<std::uint32_t>(0xFFFFFFFFu);
    return S_OK;
  }
  std::uint32_t bytes = SysStringByteLen(s);
  w->Put(bytes);
  w->Bytes(s, bytes);
  return S_OK;
}

HRESULT ReadBstr(Reader* r, BSTR* out) {
  *out = nullptr;
  std::uint32_t bytes;
  if (!r->Get(&bytes)) return BadData();
  if (bytes == 0xFFFFFFFFu) return S_OK;
  // Must come before the allocation: a claimed length of 0x40000000 with one byte left fails here
  // at no cost. It also means the copy below cannot run short.
  if (bytes > r->left()) return BadData();
  BSTR s = SysAllocStringByteLen(nullptr, bytes);
  if (!s) return E_OUTOFMEMORY;
  r->Bytes(s, bytes);
  *out = s;
  return S_OK;
}

// A failure can leave the type or part of the value in the writer, so the buffer must not be sent
// then.
HRESULT WriteVariant(Writer* w, RefCodec* refs, const VARIANT* v, int depth) {
  if (depth > kMaxNesting) return DISP_E_BADVARTYPE;
  VARTYPE vt = v->vt;
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (vt & VT_ARRAY) {
    if (!ElementTypeAllowed(vt & VT_TYPEMASK)) return DISP_E_BADVARTYPE;
    w->Put(vt);
    return WriteSafeArray(w, refs, v->parray, depth + 1);
  }
  if (size_t n = ScalarSize(vt)) {
    w->Put(vt);
    // The members of the union share one address, so the first n bytes at llVal are the value
    // whatever its scalar type.
    w->Bytes(&v->llVal, n);
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      w->Put(vt);
      return S_OK;
    case VT_DECIMAL:
      w->Put(vt);
      // A DECIMAL overlays the whole VARIANT, and its first two bytes are the vt field. These are
      // skipped, which leaves 14 of 16 bytes to send.
      w->Bytes(reinterpret_cast<const char*>(&v->decVal) + 2, sizeof(DECIMAL) - 2);
      return S_OK;
    case VT_BSTR:
      w->Put(vt);
      return WriteBstr(w, v->bstrVal);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      w->Put(vt);
      return refs->WriteRef(w, v->punkVal, vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch);
    default:
      return DISP_E_BADVARTYPE;
  }
}

// Sets vt only once the value is complete, so after a failure out is still VT_EMPTY and owns
// nothing.
HRESULT ReadVariant(Reader* r, RefCodec* refs, VARIANT* out, int depth) {
  VariantInit(out);
  if (depth > kMaxNesting) return BadData();
  VARTYPE vt;
  if (!r->Get(&vt)) return BadData();
  if (vt & VT_BYREF) return BadData();
  if (vt & VT_ARRAY) {
    if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) || !ElementTypeAllowed(vt & VT_TYPEMASK))
      return BadData();
    SAFEARRAY* a = nullptr;
    HRESULT hr = ReadSafeArray(r, refs, &a, depth + 1);
    if (FAILED(hr)) return hr;
    VARTYPE element = VT_EMPTY;
    // The element type is sent twice, in the variant's type and in the array, and the two must
    // agree or users of the variant would misread the elements. A null array carries no element
    // type and passes.
    if (a && (FAILED(SafeArrayGetVartype(a, &element)) || element != (vt & VT_TYPEMASK))) {
      SafeArrayDestroy(a);
      return BadData();
    }
    out->vt = vt;
    out->parray = a;
    return S_OK;
  }
  if (size_t n = ScalarSize(vt)) {
    if (!r->Bytes(&out->llVal, n)) return BadData();
    out->vt = vt;
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      out->vt = vt;
      return S_OK;
    case VT_DECIMAL:
      if (!r->Bytes(reinterpret_cast<char*>(&out->decVal) + 2, sizeof(DECIMAL) - 2))
        return BadData();
      out->vt = VT_DECIMAL;
      return S_OK;
    case VT_BSTR: {
      BSTR s;
      HRESULT hr = ReadBstr(r, &s);
      if (FAILED(hr)) return hr;
      out->vt = VT_BSTR;
      out->bstrVal = s;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      void* p = nullptr;
      HRESULT hr = refs->ReadRef(r, vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
      if (FAILED(hr)) return hr;
      out->vt = vt;
      out->punkVal = static_cast<IUnknown*>(p);
      return S_OK;
    }
    default:
      return BadData();
  }
}

HRESULT WriteSafeArray(Writer* w, RefCodec* refs, SAFEARRAY* a, int depth) {
  if (depth > kMaxNesting) return DISP_E_BADVARTYPE;
  // Zero dimensions stand for a null array, which is why a real array must have at least one.
  if (!a) {
    w->Put<std::uint16_t>(0);
    return S_OK;
  }
  VARTYPE vt;
  if (FAILED(SafeArrayGetVartype(a, &vt)) || !ElementTypeAllowed(vt)) return DISP_E_BADVARTYPE;
  UINT dims = SafeArrayGetDim(a);
  if (dims == 0 || dims > 0xFFFF) return E_INVALIDARG;
  w->Put(static_cast<std::uint16_t>(dims));
  w->Put(vt);
  size_t count = 1;
  // Bounds go out from dimension 1 upward, the order in which SafeArrayCreate takes them back.
  for (UINT d = 1; d <= dims; ++d) {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(a, d, &lo);
    SafeArrayGetUBound(a, d, &hi);
    // Computed in 64 bits because the difference of two LONG bounds can overflow 32. Bounds 3 and
    // 4 give 2; an empty dimension with 0 and -1 gives 0.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::int64_t>(hi) - lo + 1);
    w->Put(n);
    w->Put(static_cast<std::int32_t>(lo));
    count *= n;
  }
  void* data = nullptr;
  HRESULT hr = SafeArrayAccessData(a, &data);
  if (FAILED(hr)) return hr;
  if (size_t n = ScalarSize(vt)) {
    w->Bytes(data, n * count);
  } else {
    // Stops at the first failure without returning, because the array stays locked until
    // SafeArrayUnaccessData below.
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      switch (vt) {
        case VT_BSTR:
          hr = WriteBstr(w, static_cast<BSTR*>(data)[i]);
          break;
        case VT_VARIANT:
          hr = WriteVariant(w, refs, static_cast<VARIANT*>(data) + i, depth + 1);
          break;
        case VT_DECIMAL:
          // Inside an array a DECIMAL has no vt to share space with and travels whole, unlike in
          // WriteVariant.
          w->Bytes(static_cast<DECIMAL*>(data) + i, sizeof(DECIMAL));
          break;
        default:
          hr = refs->WriteRef(w, static_cast<IUnknown**>(data)[i],
                              vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch);
      }
    }
  }
  SafeArrayUnaccessData(a);
  return hr;
}

HRESULT ReadSafeArray(Reader* r, RefCodec* refs, SAFEARRAY** out, int depth) {
  *out = nullptr;
  if (depth > kMaxNesting) return BadData();
  std::uint16_t dims;
  if (!r->Get(&dims)) return BadData();
  if (dims == 0) return S_OK;
  VARTYPE vt;
  if (!r->Get(&vt) || !ElementTypeAllowed(vt)) return BadData();
  // Every element takes at least one byte, so no array can hold more
  // elements than bytes are left (after the bounds).
  if (static_cast<size_t>(dims) * 8 > r->left()) return BadData();
  std::vector<SAFEARRAYBOUND> bounds(dims);
  size_t count = 1;
  for (auto& b : bounds) {
    std::int32_t lo = 0;
    r->Get(&b.cElements);
    r->Get(&lo);
    b.lLbound = lo;
    // Dividing instead of multiplying keeps the product from overflowing: with 16 bytes left,
    // 0x7FFFFFFF elements fail because 1 is more than 16 / 0x7FFFFFFF, which is 0. The zero test
    // avoids a division by zero.
    if (b.cElements != 0 && count > r->left() / b.cElements) return BadData();
    count *= b.cElements;
  }
  size_t scalar = ScalarSize(vt);
  size_t unit = scalar ? scalar : vt == VT_DECIMAL ? sizeof(DECIMAL) : 1;
  // Checked again with the real element size, and after all bounds are consumed: ten VT_I4
  // elements need 40 bytes. This is why the bulk read below needs no check.
  if (count > r->left() / unit) return BadData();
  SAFEARRAY* a = SafeArrayCreate(vt, dims, bounds.data());
  if (!a) return E_OUTOFMEMORY;
  void* data = nullptr;
  SafeArrayAccessData(a, &data);
  HRESULT hr = S_OK;
  if (scalar || vt == VT_DECIMAL) {
    r->Bytes(data, unit * count);
  } else {
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      switch (vt) {
        case VT_BSTR:
          hr = ReadBstr(r, static_cast<BSTR*>(data) + i);
          break;
        case VT_VARIANT:
          hr = ReadVariant(r, refs, static_cast<VARIANT*>(data) + i, depth + 1);
          break;
        default: {
          void* p = nullptr;
          hr = refs->ReadRef(r, vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
          // Stored even on failure: p then is null unless the codec set it, and the loop ends.
          static_cast<IUnknown**>(data)[i] = static_cast<IUnknown*>(p);
        }
      }
    }
  }
  // The lock has to be released before the error path, since a locked array cannot be destroyed.
  // SafeArrayDestroy then frees the elements read so far.
  SafeArrayUnaccessData(a);
  if (FAILED(hr)) {
    SafeArrayDestroy(a);
    return hr;
  }
  *out = a;
  return S_OK;
}

}  // namespace zyl::platform::remoting
