// VariantChangeType and the Var* conversion helpers of OLE Automation.
//
// Conversions among the numeric types, VT_BOOL, VT_DATE, VT_CY, VT_DECIMAL
// and VT_BSTR follow the Automation rules: floating values become integers
// and currency by banker's rounding (half to even), values that do not fit
// the target fail with DISP_E_OVERFLOW, conversions that have no meaning with
// DISP_E_TYPEMISMATCH. VT_EMPTY converts to zero, the empty string, FALSE or
// VT_NULL; VT_NULL and VT_ERROR convert to nothing but themselves; anything
// converts to VT_EMPTY. An object converts to a scalar
// through its value property (DISPID_VALUE) unless VARIANT_NOVALUEPROP is
// given; VT_UNKNOWN and VT_DISPATCH convert into each other by
// QueryInterface.
//
// Text is that of the invariant ("C") locale whatever the LCID: '.' is the
// decimal point, ',' may group integer digits, leading and trailing blanks
// are ignored, "&H" and "&O" introduce hexadecimal and octal integers.
// Doubles print with 15 significant digits, floats with 7 ("%G" form).
// VT_BOOL prints "True"/"False" with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL,
// else "-1"/"0"; text converts to VT_BOOL from "True"/"False" (any case) or
// from a number.
//
// Differences from Windows: no locale-specific text (currency symbols,
// localised boolean words, other separators); hexadecimal and octal text is
// an unsigned magnitude, so "&HFFFF" overflows VT_I2; arrays convert only to
// their own type (anything else is DISP_E_TYPEMISMATCH; array-aware
// conversion is built on top of SAFEARRAY by the callers that need it);
// VarBstrCmp compares code units (ordinal, NORM_IGNORECASE folds ASCII and
// Latin-1 letters) instead of by locale collation; the Hijri and Thai
// calendars are not available (VARIANT_CALENDAR_HIJRI/THAI give
// E_INVALIDARG); VARIANT_NOUSEROVERRIDE and VARIANT_USE_NLS change nothing
// since there are no user or national settings. All functions are stateless
// and may run on any thread.
#pragma once

#include "platform/base/types.h"
#include "platform/oleaut/variant.h"

#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10
#define VARIANT_CALENDAR_THAI 0x20
#define VARIANT_CALENDAR_GREGORIAN 0x40
#define VARIANT_USE_NLS 0x80

#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3

#ifndef NORM_IGNORECASE
#define NORM_IGNORECASE 0x00000001u
#endif

// Destination and source may be the same VARIANT. On failure the destination
// is unchanged.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                            USHORT wFlags, VARTYPE vt);

HRESULT VarI4FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, LONG* plOut);
HRESULT VarR8FromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, DOUBLE* pdblOut);
HRESULT VarBstrFromR8(DOUBLE dblIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarBstrFromI4(LONG lIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarI4FromR8(DOUBLE dblIn, LONG* plOut);

// Null and empty strings are equal. Result VARCMP_LT, VARCMP_EQ or VARCMP_GT.
HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);
// Concatenates the bytes of both (a null BSTR is empty) into a new BSTR.
HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, BSTR* pbstrResult);
