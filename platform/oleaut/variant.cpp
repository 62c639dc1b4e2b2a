/*
 * Checks, clears and copies VARIANTs, reading the type word first and touching the value only as
 * that type allows. Both copy functions build a complete copy in a local and only then hand it to
 * ReplaceVariant, which clears the destination and moves the bytes in. A failed copy therefore
 * leaves the destination as it was. A by-reference source is first turned into a plain value that
 * still borrows, so CopyValue does the duplicating in one place.
 */
#include "platform/oleaut/variant.h"

#include <cstring>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"

namespace zyl::platform {

// VT_VARIANT is valid only behind a reference or in an array, as in VT_BYREF | VT_VARIANT
// (0x400C); plain 12 fails. VT_EMPTY and VT_NULL are the reverse and take no flags.
bool IsValidVariantType(VARTYPE vt) {
  if (vt & (VT_VECTOR | VT_RESERVED)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  const bool byref = (vt & VT_BYREF) != 0;
  const bool array = (vt & VT_ARRAY) != 0;
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
      return !byref && !array;
    case VT_VARIANT:
      return byref || array;
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    case VT_RECORD:
      return !array;
    default:
      return false;
  }
}

HRESULT ReplaceVariant(VARIANT* dest, VARIANT* value) {
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(value);
    return hr;
  }
  // The bytes carry the ownership with them, so the caller must drop `value` without clearing it,
  // or the same BSTR, array or interface would be released twice.
  std::memcpy(static_cast<void*>(dest), value, sizeof(VARIANT));
  return S_OK;
}

}  // namespace zyl::platform

using zyl::platform::IsValidVariantType;
using zyl::platform::ReplaceVariant;

void VariantInit(VARIANTARG* pvarg) {
  if (pvarg) pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) {
    // Arrays go first because the flag stays in vt: an array of BSTRs is 0x2008 and would fall to
    // the default case below.
    if (vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(pvarg->parray);
      if (FAILED(hr)) return hr;
    } else {
      switch (vt) {
        case VT_BSTR:
          SysFreeString(pvarg->bstrVal);
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          if (pvarg->punkVal) pvarg->punkVal->Release();
          break;
        case VT_RECORD:
          return DISP_E_BADVARTYPE;
        default:
          break;
      }
    }
  }
  pvarg->vt = VT_EMPTY;
  pvarg->llVal = 0;
  return S_OK;
}

namespace {

// Makes `out` a deep copy of `src` (which is not VT_BYREF-dereferenced).
// `out` is written without being read.
HRESULT CopyValue(VARIANT* out, const VARIANT* src) {
  // All 24 bytes are taken first, which settles numbers and DECIMAL; the steps below then replace
  // a borrowed pointer with an owned one. On failure the type becomes VT_EMPTY, so that `out` does
  // not claim the source's pointer.
  std::memcpy(static_cast<void*>(out), src, sizeof(VARIANT));
  const VARTYPE vt = src->vt;
  if (vt & VT_BYREF) return S_OK;
  if (vt & VT_ARRAY) {
    HRESULT hr = SafeArrayCopy(src->parray, &out->parray);
    if (FAILED(hr)) out->vt = VT_EMPTY;
    return hr;
  }
  switch (vt) {
    case VT_BSTR:
      if (src->bstrVal) {
        // Copying by byte length keeps embedded zero characters and an odd last byte.
        out->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal),
                                             SysStringByteLen(src->bstrVal));
        if (!out->bstrVal) {
          out->vt = VT_EMPTY;
          return E_OUTOFMEMORY;
        }
      }
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (out->punkVal) out->punkVal->AddRef();
      break;
    case VT_RECORD:
      out->vt = VT_EMPTY;
      return DISP_E_BADVARTYPE;
    default:
      break;
  }
  return S_OK;
}

// Builds in `out` the value a VT_BYREF `src` refers to, as a deep copy.
HRESULT CopyReferent(VARIANT* out, const VARIANT* src) {
  const VARTYPE base = src->vt & ~VT_BYREF;
  if (!src->byref) return E_INVALIDARG;
  if (base == VT_VARIANT) {
    const VARIANT* inner = src->pvarVal;
    // Only one level is followed: a reference to a VARIANT that is itself a reference is refused.
    if (inner->vt & VT_BYREF) return E_INVALIDARG;
    if (!IsValidVariantType(inner->vt)) return DISP_E_BADVARTYPE;
    return CopyValue(out, inner);
  }
  VARIANT shallow;
  std::memset(static_cast<void*>(&shallow), 0, sizeof shallow);
  if (base & VT_ARRAY) {
    shallow.parray = *src->pparray;
  } else if (base == VT_DECIMAL) {
    shallow.decVal = *src->pdecVal;  // overlays vt, which is set below
  } else {
    // Numbers, dates, BSTRs and interface pointers: the referent's bytes are
    // the value (the union members share their first bytes).
    const ULONG size = zyl::platform::SafeArrayElementSize(base);
    // The value must fit the 8 bytes of llVal. For VT_BYREF | VT_I2 only 2 bytes are copied and
    // the rest stays zero.
    if (size == 0 || size > sizeof shallow.llVal) return DISP_E_BADVARTYPE;
    std::memcpy(&shallow.llVal, src->byref, size);
  }
  shallow.vt = base;
  // `shallow` still borrows the referent's pointers, so it is not cleared; CopyValue makes the
  // owned copy.
  return CopyValue(out, &shallow);
}

}  // namespace

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // The copy is made before the destination is cleared: the source may live
  // inside what the destination owns.
  VARIANT copy;
  HRESULT hr = CopyValue(&copy, pvargSrc);
  if (FAILED(hr)) return hr;
  return ReplaceVariant(pvargDest, &copy);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  VARIANT copy;
  HRESULT hr = CopyReferent(&copy, pvargSrc);
  if (FAILED(hr)) return hr;
  // A VT_BYREF destination borrows; clearing it only forgets the reference.
  return ReplaceVariant(pvarDest, &copy);
}
