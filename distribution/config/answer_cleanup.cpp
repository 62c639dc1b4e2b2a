#include "distribution/config/answer_cleanup.h"

#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"

namespace zyl::mirrick {

// A two-dimensional VARIANT array with no elements.
HRESULT EmptyTable(VARIANT* out) {
  VariantClear(out);
  SAFEARRAYBOUND bounds[2] = {{0, 0}, {0, 0}};
  SAFEARRAY* table = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (table == nullptr) return E_OUTOFMEMORY;
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = table;
  return S_OK;
}

bool IsLocalhost(BSTR text) { return text != nullptr && _wcsicmp(text, u"localhost") == 0; }

// See the header.
void ReplaceLocalhostInArray(VARIANT* value, const std::u16string& computer) {
  if (value == nullptr || value->vt != (VT_ARRAY | VT_VARIANT) || value->parray == nullptr) return;
  SAFEARRAY* array = value->parray;
  const UINT dims = SafeArrayGetDim(array);
  if (dims != 1 && dims != 2) return;
  LONG low = 0, high = -1, low2 = 0, high2 = -1;
  SafeArrayGetLBound(array, 1, &low);
  SafeArrayGetUBound(array, 1, &high);
  if (dims == 2) {
    SafeArrayGetLBound(array, 2, &low2);
    SafeArrayGetUBound(array, 2, &high2);
    if (high2 < low2 + 1) return;
  }
  for (LONG i = low; i <= high; ++i) {
    LONG at[2] = {i, low2 + 1};
    VARIANT element;
    VariantInit(&element);
    if (FAILED(SafeArrayGetElement(array, at, &element))) continue;
    if (element.vt == VT_BSTR && IsLocalhost(element.bstrVal)) {
      VARIANT name;
      name.vt = VT_BSTR;
      name.bstrVal = SysAllocString(computer.c_str());
      if (name.bstrVal != nullptr) SafeArrayPutElement(array, at, &name);
      VariantClear(&name);
    }
    VariantClear(&element);
  }
}

}  // namespace zyl::mirrick
