// BSTR: the length-prefixed, NUL-terminated UTF-16 string of OLE Automation.
//
// A BSTR points at its first character; the 32-bit byte length sits in the
// four bytes just before it and a NUL follows the last byte. The length is
// counted in bytes, so a BSTR may hold an odd number of bytes
// (SysAllocStringByteLen) and embedded NULs. A null BSTR means the empty
// string in every function here.
//
// Ownership: the caller owns every BSTR these functions return and gives it
// back with SysFreeString. BSTRs are plain heap blocks: any thread may
// allocate or free them; a single BSTR is not shared by concurrent writers.
//
// Differences from Windows: there is no allocation cache; the characters of
// a string allocated without source text are zero-filled rather than left
// uninitialised; SysReAllocStringLen with a null source keeps the old text
// up to the new length.
#pragma once

#include "platform/base/types.h"

extern "C" BSTR SysAllocString(const OLECHAR* psz);
extern "C" BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
extern "C" void SysFreeString(BSTR bstrString);
extern "C" UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);
