// SAFEARRAY: the self-describing n-dimensional array of OLE Automation.
//
// Dimension order: the bounds given to SafeArrayCreate and the index vectors
// given to SafeArrayPutElement/GetElement/PtrOfIndex list dimension 1 (the
// leftmost) first. The descriptor stores its bounds reversed: rgsabound[0]
// is the last dimension, rgsabound[cDims - 1] is dimension 1. Elements lie
// in memory with dimension 1 varying fastest (column-major), so
// SafeArrayRedim, which changes the last dimension, only appends or cuts
// elements at the end of the data.
//
// Ownership: the array owns its data and, by its feature flags, its elements
// (FADF_BSTR: BSTRs, FADF_UNKNOWN/FADF_DISPATCH: one reference each,
// FADF_VARIANT: VARIANTs). PutElement stores a copy of what it is given and
// GetElement hands out a copy that the caller owns. A locked array (cLocks
// above zero, by SafeArrayLock or SafeArrayAccessData) cannot be destroyed or
// resized: DISP_E_ARRAYISLOCKED. The lock count is changed atomically, so
// threads may lock one array concurrently; anything else on one array needs
// the caller's own serialisation.
//
// Differences from Windows: arrays of VT_RECORD are not supported
// (SafeArrayCreateEx returns null for them). SafeArrayRedim of an array with
// FADF_FIXEDSIZE fails with E_INVALIDARG. SafeArrayGetElement overwrites a
// VARIANT target without clearing it first (pass an empty or uninitialised
// one; it is never read).
#pragma once

#include <cstddef>

#include "platform/base/types.h"
#include "platform/oleaut/variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};

static_assert(sizeof(SAFEARRAYBOUND) == 8);
static_assert(offsetof(SAFEARRAY, cbElements) == 4);
static_assert(offsetof(SAFEARRAY, cLocks) == 8);
static_assert(offsetof(SAFEARRAY, pvData) == 16);
static_assert(offsetof(SAFEARRAY, rgsabound) == 24);
static_assert(sizeof(SAFEARRAY) == 32);

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800
#define FADF_RESERVED 0xF008

// Creation and destruction. Creation returns null for an element type that
// cannot form an array, zero dimensions, or a size that does not fit memory.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
// pvExtra: for VT_UNKNOWN/VT_DISPATCH an optional IID* recorded in the array.
SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra);
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
// Allocates zeroed data for the bounds and cbElements already in the descriptor.
HRESULT SafeArrayAllocData(SAFEARRAY* psa);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);

// Copies.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Target must have the same dimensions and element size; its old elements
// are released.
HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);

// Elements. For VT_BSTR, VT_UNKNOWN and VT_DISPATCH arrays `pv` is the BSTR
// or interface pointer itself (PutElement) or the address receiving it
// (GetElement); for VT_VARIANT a VARIANT*; otherwise the value's address.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);

// Locking.
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);

// Shape. nDim counts from 1 (the leftmost dimension); DISP_E_BADINDEX outside.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid);
HRESULT SafeArraySetIID(SAFEARRAY* psa, REFGUID guid);
// Changes the last dimension (the rightmost, rgsabound[0]); cut elements are
// released, new ones are zero.
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

namespace zyl::platform {
// Size of one array element of type `vt`, 0 when `vt` cannot form an array.
ULONG SafeArrayElementSize(VARTYPE vt);
}  // namespace zyl::platform
