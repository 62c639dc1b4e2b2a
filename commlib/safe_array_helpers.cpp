/*
 * Builds zero-based SAFEARRAY vectors inside VARIANTs and locks and unlocks them for direct
 * element access. The locking pass records a result in each table entry, and the unlocking pass
 * reads it to find the arrays that hold a lock, so both need the same table, in that order.
 */
#include "commlib/safe_array_helpers.h"

#include "platform/base/errors.h"

extern "C" HRESULT QvCreateSafeArray(VARIANT* variant, VARTYPE vt, ULONG count) {
  if (variant == nullptr) return E_POINTER;
  SAFEARRAY* array = SafeArrayCreateVector(vt, 0, count);
  if (array == nullptr) return E_OUTOFMEMORY;
  variant->parray = array;
  // The type goes in last, once an array exists; VT_I4 (3), for example, becomes 0x2003.
  V_VT(variant) = static_cast<VARTYPE>(vt | VT_ARRAY);
  return S_OK;
}

extern "C" HRESULT QvCreateAndAccessSafeArrays(QvSafeArrayEntry* entries, ULONG entry_count,
                                               ULONG count) {
  if (entries == nullptr) return entry_count == 0 ? S_OK : E_POINTER;
  HRESULT overall = S_OK;
  for (ULONG i = 0; i < entry_count; ++i) {
    QvSafeArrayEntry& entry = entries[i];
    entry.result = S_OK;
    if (entry.variant == nullptr || entry.data == nullptr) {
      entry.result = E_POINTER;
      overall = E_FAIL;
      continue;
    }
    // Skipped with S_OK, its data pointer not written.
    if (V_VT(entry.variant) == VT_ERROR) continue;
    entry.result = QvCreateSafeArray(entry.variant, entry.type, count);
    if (SUCCEEDED(entry.result))
      entry.result = SafeArrayAccessData(entry.variant->parray, entry.data);
    if (FAILED(entry.result)) overall = E_FAIL;
  }
  return overall;
}

extern "C" HRESULT QvUnaccessSafeArrays(QvSafeArrayEntry* entries, ULONG entry_count) {
  if (entries == nullptr) return entry_count == 0 ? S_OK : E_POINTER;
  for (ULONG i = 0; i < entry_count; ++i) {
    QvSafeArrayEntry& entry = entries[i];
    if (FAILED(entry.result) || entry.variant == nullptr || entry.data == nullptr) continue;
    // parray shares a union with the other values, so it is an array pointer only under VT_ARRAY
    // without VT_BYREF.
    if (V_VT(entry.variant) == VT_ERROR || (V_VT(entry.variant) & VT_ARRAY) == 0 ||
        (V_VT(entry.variant) & VT_BYREF) != 0 || entry.variant->parray == nullptr)
      continue;
    SafeArrayUnaccessData(entry.variant->parray);
    *entry.data = nullptr;
  }
  return S_OK;
}
