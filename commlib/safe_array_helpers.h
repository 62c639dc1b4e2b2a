// Creation and locking of one-dimensional SAFEARRAYs held in VARIANTs, alone
// or for a table of VARIANTs at once. C linkage; no state, any thread.
#pragma once

#include "platform/base/types.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

extern "C" {

// One entry of the table given to QvCreateAndAccessSafeArrays and
// QvUnaccessSafeArrays. An entry whose VARIANT already holds VT_ERROR is
// skipped by both.
struct QvSafeArrayEntry {
  VARIANT* variant;  // receives the new array
  VARTYPE type;      // element type of the array
  void** data;       // receives the locked data pointer
  HRESULT result;    // outcome for this entry
};

// A one-dimensional array of `count` elements of type `vt` with lower bound
// 0, stored in `variant` (its old content is not released: pass an empty or
// uninitialised VARIANT). E_POINTER for a null VARIANT; E_OUTOFMEMORY when
// the array cannot be made, and then the VARIANT is left unchanged.
HRESULT QvCreateSafeArray(VARIANT* variant, VARTYPE vt, ULONG count);

// For every entry: creates its array of `count` elements and locks it into
// the entry's data pointer; each entry keeps its own result. E_FAIL when any
// creation or lock failed (all entries are processed), E_POINTER for a null
// table with entries, else S_OK.
HRESULT QvCreateAndAccessSafeArrays(QvSafeArrayEntry* entries, ULONG entry_count, ULONG count);

// Unlocks the arrays that QvCreateAndAccessSafeArrays created and locked
// (entries with a failed result or VT_ERROR are left alone) and clears each
// such entry's data pointer. S_OK; E_POINTER for a null table with entries.
HRESULT QvUnaccessSafeArrays(QvSafeArrayEntry* entries, ULONG entry_count);
}
