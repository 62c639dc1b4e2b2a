/*
 * Copies texts into newly made Automation arrays and hands each array over in a VARIANT.
 */
#include "distribution/service/dist_arrays.h"

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

HRESULT MakeDistList(const std::vector<std::u16string>& items, VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  BSTR* data = nullptr;
  SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
  for (size_t i = 0; i < items.size(); ++i)
    data[i] = SysAllocStringLen(items[i].data(), static_cast<UINT>(items[i].size()));
  SafeArrayUnaccessData(array);
  // The VARIANT is filled in only now, so the early return above leaves it as it was.
  out->vt = VT_ARRAY | VT_BSTR;
  out->parray = array;
  return S_OK;
}

HRESULT MakeDistTable(const std::vector<std::vector<std::u16string>>& rows, size_t columns, VARIANT* out) {
  // The first bound is the row count; Automation lets the leftmost dimension vary fastest, so the
  // data lies column by column.
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows.size()), 0}, {static_cast<ULONG>(columns), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) return E_OUTOFMEMORY;
  VARIANT* data = nullptr;
  SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
  const size_t n = rows.size();
  // A row shorter than `columns` leaves its remaining elements VT_EMPTY, since a new array is
  // zeroed.
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < columns && c < rows[i].size(); ++c) {
      // With n = 3 rows, row 1 of column 1 is at 1 + 1 * 3 = 4.
      VARIANT& element = data[i + c * n];
      element.vt = VT_BSTR;
      element.bstrVal = SysAllocStringLen(rows[i][c].data(), static_cast<UINT>(rows[i][c].size()));
    }
  SafeArrayUnaccessData(array);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}
