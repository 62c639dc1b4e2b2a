#include "commlib/variant_convert.h"

#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant_change_type.h"

namespace {

// The address SafeArrayPutElement takes for a value of type `vt` held in
// `value`: the pointer itself for strings and interfaces, the VARIANT for a
// VARIANT element, else the address of the value.
void* ElementArgument(VARIANT& value, VARTYPE vt) {
  if (vt == VT_VARIANT) return &value;
  if (vt == VT_BSTR) return value.bstrVal;
  if (vt == VT_DISPATCH) return value.pdispVal;
  if (vt == VT_UNKNOWN) return value.punkVal;
  if (vt == VT_DECIMAL) return &value.decVal;
  return &value.llVal;
}

// Reads the element at `index` into `out` (empty on entry) as a VARIANT.
HRESULT ReadElement(SAFEARRAY* array, VARTYPE vt, LONG* index, VARIANT* out) {
  if (vt == VT_VARIANT) return SafeArrayGetElement(array, index, out);
  void* target =
      vt == VT_DECIMAL ? static_cast<void*>(&out->decVal) : static_cast<void*>(&out->llVal);
  HRESULT hr = SafeArrayGetElement(array, index, target);
  if (SUCCEEDED(hr)) V_VT(out) = vt;
  return hr;
}

// The array a VARIANT of array type holds (also by reference), or null.
SAFEARRAY* ArrayOf(const VARIANT* v) {
  if ((V_VT(v) & VT_ARRAY) == 0) return nullptr;
  if (V_VT(v) & VT_BYREF) return v->pparray != nullptr ? *v->pparray : nullptr;
  return v->parray;
}

// Puts `value` (of any type) into element `index` of `array`, converted to
// the element type `vt` unless the element type is VT_VARIANT.
HRESULT StoreConverted(SAFEARRAY* array, VARTYPE vt, LONG* index, VARIANT* value, USHORT flags) {
  if (vt == VT_VARIANT) {
    // The element gets the value itself, never a reference into the
    // caller's memory.
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopyInd(&copy, value);
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(array, index, &copy);
    VariantClear(&copy);
    return hr;
  }
  VARIANT converted;
  VariantInit(&converted);
  HRESULT hr = VariantChangeType(&converted, value, flags, vt);
  if (SUCCEEDED(hr)) hr = SafeArrayPutElement(array, index, ElementArgument(converted, vt));
  VariantClear(&converted);
  return hr;
}

HRESULT ArrayToArray(SAFEARRAY* source, VARTYPE source_vt, USHORT flags, VARTYPE target_vt,
                     VARIANT* work) {
  const UINT dims = SafeArrayGetDim(source);
  if (dims == 0) return DISP_E_TYPEMISMATCH;
  // Bounds and index vectors list dimension 1 first.
  std::vector<SAFEARRAYBOUND> bounds(dims);
  std::vector<LONG> lower(dims), upper(dims);
  bool empty = false;
  for (UINT d = 0; d < dims; ++d) {
    HRESULT hr = SafeArrayGetLBound(source, d + 1, &lower[d]);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(source, d + 1, &upper[d]);
    if (FAILED(hr)) return hr;
    bounds[d].lLbound = lower[d];
    bounds[d].cElements = upper[d] < lower[d] ? 0 : static_cast<ULONG>(upper[d] - lower[d] + 1);
    if (bounds[d].cElements == 0) empty = true;
  }
  SAFEARRAY* target = SafeArrayCreate(target_vt, dims, bounds.data());
  if (target == nullptr) return E_OUTOFMEMORY;
  V_VT(work) = static_cast<VARTYPE>(VT_ARRAY | target_vt);
  work->parray = target;
  if (empty) return S_OK;
  std::vector<LONG> index(lower);
  for (;;) {
    VARIANT element;
    VariantInit(&element);
    HRESULT hr = ReadElement(source, source_vt, index.data(), &element);
    if (SUCCEEDED(hr)) hr = StoreConverted(target, target_vt, index.data(), &element, flags);
    VariantClear(&element);
    if (FAILED(hr)) return hr;
    UINT d = 0;
    for (; d < dims; ++d) {
      if (index[d] < upper[d]) {
        ++index[d];
        break;
      }
      index[d] = lower[d];
    }
    if (d == dims) return S_OK;
  }
}

HRESULT ScalarToArray(const VARIANT* source, USHORT flags, VARTYPE target_vt, VARIANT* work) {
  SAFEARRAY* target = SafeArrayCreateVector(target_vt, 0, 1);
  if (target == nullptr) return E_OUTOFMEMORY;
  V_VT(work) = static_cast<VARTYPE>(VT_ARRAY | target_vt);
  work->parray = target;
  LONG index = 0;
  return StoreConverted(target, target_vt, &index, const_cast<VARIANT*>(source), flags);
}

HRESULT ArrayToScalar(const VARIANT* source, USHORT flags, VARTYPE vt, VARIANT* work) {
  SAFEARRAY* array = ArrayOf(source);
  if (array == nullptr) return DISP_E_TYPEMISMATCH;
  const UINT dims = SafeArrayGetDim(array);
  if (dims == 0) return DISP_E_TYPEMISMATCH;
  std::vector<LONG> index(dims);
  for (UINT d = 0; d < dims; ++d) {
    LONG upper = 0;
    HRESULT hr = SafeArrayGetLBound(array, d + 1, &index[d]);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array, d + 1, &upper);
    if (FAILED(hr)) return hr;
    if (upper != index[d]) return DISP_E_TYPEMISMATCH;  // not exactly one element
  }
  VARIANT element;
  VariantInit(&element);
  HRESULT hr =
      ReadElement(array, static_cast<VARTYPE>(V_VT(source) & VT_TYPEMASK), index.data(), &element);
  if (SUCCEEDED(hr)) hr = QvVariantChangeType(work, &element, flags, vt);
  VariantClear(&element);
  return hr;
}

}  // namespace

extern "C" HRESULT QvVariantChangeType(VARIANT* dest, const VARIANT* source, USHORT flags,
                                       VARTYPE vt) {
  if (source == nullptr || ((V_VT(source) & VT_ARRAY) == 0 && (vt & VT_ARRAY) == 0))
    return VariantChangeType(dest, source, flags, vt);
  if (dest == nullptr) return E_INVALIDARG;
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  const VARTYPE target_element = static_cast<VARTYPE>(vt & VT_TYPEMASK);
  if ((vt & VT_ARRAY) && zyl::platform::SafeArrayElementSize(target_element) == 0)
    return DISP_E_BADVARTYPE;

  // The result is built apart and replaces `dest` only on success, so that a
  // destination that is also the source stays readable throughout.
  VARIANT work;
  VariantInit(&work);
  HRESULT hr;
  if ((vt & VT_ARRAY) && (V_VT(source) & VT_ARRAY)) {
    SAFEARRAY* array = ArrayOf(source);
    hr = array == nullptr ? DISP_E_TYPEMISMATCH
                          : ArrayToArray(array, static_cast<VARTYPE>(V_VT(source) & VT_TYPEMASK),
                                         flags, target_element, &work);
  } else if (vt & VT_ARRAY) {
    hr = ScalarToArray(source, flags, target_element, &work);
  } else {
    hr = ArrayToScalar(source, flags, vt, &work);
  }
  if (FAILED(hr)) {
    VariantClear(&work);
    return hr;
  }
  VariantClear(dest);
  *dest = work;
  return S_OK;
}
