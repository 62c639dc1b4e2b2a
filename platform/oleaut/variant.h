// VARIANT: the tagged value of OLE Automation, and its lifetime functions.
//
// Layout is the x64 one (24 bytes: the type word, three reserved
// words, then the value union; DECIMAL overlays the whole VARIANT), so a
// VARIANT can be handed to any code written for that layout.
//
// Ownership: a VARIANT owns what its value points at unless VT_BYREF is set:
// a BSTR, an interface reference, a SAFEARRAY. VariantClear releases it,
// VariantCopy duplicates it (a new BSTR, AddRef, SafeArrayCopy). A VT_BYREF
// value borrows its target and is never freed here. No function locks
// anything; a VARIANT is used by one thread at a time.
//
// Differences from Windows: VT_RECORD values are not supported (no record
// information interface here): VariantClear and VariantCopy report
// DISP_E_BADVARTYPE for them.
#pragma once

#include <cstddef>

#include "platform/base/types.h"
#include "platform/base/unknown.h"

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_CARRAY = 28,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_RECORD = 36,
  VT_INT_PTR = 37,
  VT_UINT_PTR = 38,
  VT_FILETIME = 64,
  VT_BLOB = 65,
  VT_STREAM = 66,
  VT_STORAGE = 67,
  VT_STREAMED_OBJECT = 68,
  VT_STORED_OBJECT = 69,
  VT_BLOB_OBJECT = 70,
  VT_CF = 71,
  VT_CLSID = 72,
  VT_VERSIONED_STREAM = 73,
  VT_BSTR_BLOB = 0x0FFF,
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_ILLEGAL = 0xFFFF,
  VT_ILLEGALMASKED = 0x0FFF,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAY;
using LPSAFEARRAY = SAFEARRAY*;

// The record pair of a VT_RECORD value.
struct VARIANT_RECORD {
  PVOID pvRecord;
  IRecordInfo* pRecInfo;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        VARIANT_RECORD brecVal;
      };
    };
    DECIMAL decVal;
  };
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;

static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes on x64");
static_assert(offsetof(VARIANT, vt) == 0);
static_assert(offsetof(VARIANT, wReserved1) == 2);
static_assert(offsetof(VARIANT, wReserved3) == 6);
static_assert(offsetof(VARIANT, llVal) == 8);
static_assert(offsetof(VARIANT, bstrVal) == 8);
static_assert(offsetof(VARIANT, brecVal) == 8);
static_assert(offsetof(VARIANT, brecVal) + offsetof(VARIANT_RECORD, pRecInfo) == 16);
static_assert(sizeof(DECIMAL) == 16 && offsetof(DECIMAL, scale) == 2 &&
              offsetof(DECIMAL, sign) == 3 && offsetof(DECIMAL, Hi32) == 4 &&
              offsetof(DECIMAL, Lo64) == 8);
static_assert(sizeof(CY) == 8);

#define DECIMAL_NEG (static_cast<BYTE>(0x80))
#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) (((v)->vt & VT_BYREF) != 0)
#define V_ISARRAY(v) (((v)->vt & VT_ARRAY) != 0)

// Sets the type to VT_EMPTY; the previous content is not released.
void VariantInit(VARIANTARG* pvarg);
// Releases the value (BSTR, interface, array) and sets VT_EMPTY. A VT_BYREF
// value is only forgotten. DISP_E_BADVARTYPE for a type a VARIANT cannot
// hold; DISP_E_ARRAYISLOCKED (VARIANT unchanged) when its array is locked.
HRESULT VariantClear(VARIANTARG* pvarg);
// Clears the destination, then makes it an independent copy of the source.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, but a VT_BYREF source is copied as the value it refers to.
// Destination and source may be the same VARIANT.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);

namespace zyl::platform {
// True if `vt` (flags included) is a type a VARIANT may hold.
bool IsValidVariantType(VARTYPE vt);
// Clears `dest` and moves the owned `value` into it. When `dest` cannot be
// cleared, that error is returned and `value` is cleared instead.
HRESULT ReplaceVariant(VARIANT* dest, VARIANT* value);
}  // namespace zyl::platform
