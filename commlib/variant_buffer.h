// VariantBuffer: OLE Automation VARIANTs packed into a flat byte stream.
//
// Method arguments and results travel between processes and computers in
// this form, so the bytes are fixed: every value is its u16 type word
// followed by the value bytes (little-endian, no padding); a BSTR is a u32
// character count and the UTF-16 code units; an array is its description
// followed by its elements. The one-dimensional form describes an array as
// {u32 element count, i32 lower bound}; the n-dimensional form as {u32
// dimension count d, then (i32 lower, i32 upper) for dimensions 1 to d}.
// Elements of VT_VARIANT arrays are complete values (nested arrays allowed),
// BSTR elements are count and code units, other elements the array data as
// it lies in memory. Types without a carried value (VT_DISPATCH, VT_UNKNOWN,
// VT_DECIMAL, VT_I8, VT_UI8, every VT_BYREF combination, ...) are written as
// the type word alone. A stream has no header, count or end mark.
//
// Writing refuses, with nothing written, what has no form on the wire:
// arrays of interface pointers or records (the pointers would mean nothing
// to the reader), a VT_ARRAY value without an array or whose array does not
// hold the elements its type word names, an array of more than one dimension
// in the one-dimensional form, and nesting deeper than kVariantBufferMaxDepth.
//
// Reading takes input from other computers and is bounded by the length the
// caller gives: a value that runs past the end, an unknown type word, an
// array of interface pointers or records, a description whose counts do not
// fit the remaining bytes, nesting deeper than kVariantBufferMaxDepth, or a
// value that would need more memory than the reader limit
// (QvVariantBufferSetLimit, 64 MiB by default) is refused with an error; the
// target then stays VT_EMPTY and the cursor where it was. A VT_ERROR value
// reads back as DISP_E_PARAMNOTFOUND whatever code was written (a carried
// error is a missing optional argument), and a type that carries no value
// reads back with a zeroed value (a null pointer, never a dangling one).
//
// Ownership: the reader creates BSTRs and SAFEARRAYs inside the target
// VARIANT, which the caller then owns (VariantClear). The target is
// overwritten without being cleared: pass an empty one. No shared state
// besides the reader limit; any thread. The unbounded writers write into a
// scratch buffer of their thread first (kept between calls, at most 1 MiB).
#pragma once

#include "platform/base/types.h"
#include "platform/oleaut/variant.h"

#ifndef ERROR_STACK_OVERFLOW
#define ERROR_STACK_OVERFLOW 1001u
#endif

inline constexpr DWORD kVariantBufferMaxDepth = 32;
inline constexpr DWORD kDefaultVariantBufferLimit = 64u * 1024 * 1024;

enum VariantBufferForm : DWORD {
  kVariantBufferOneDim = 0,
  kVariantBufferNDim = 1,
};

extern "C" {

// One-dimensional form. The writer writes one VARIANT at *cursor and
// advances it; the caller has allocated at least BufferSize4Variant bytes.
// Result 1, or 0 when the value cannot be written (nothing written).
int Variant2Buffer(const VARIANT* value, BYTE** cursor);
// Reads one VARIANT from at most *remaining bytes at *cursor; on success
// advances *cursor and lowers *remaining by the bytes read. Result 1, or 0
// when the input is refused (target VT_EMPTY, cursor unchanged).
int Buffer2Variant(const BYTE** cursor, VARIANT* target, DWORD* remaining);
// Bytes that Variant2Buffer writes (one more for a BSTR of odd byte length);
// 0 when the value cannot be written.
DWORD BufferSize4Variant(const VARIANT* value);

// The same for the n-dimensional form.
int Variant2BufferNDim(const VARIANT* value, BYTE** cursor);
int Buffer2VariantNDim(const BYTE** cursor, VARIANT* target, DWORD* remaining);
DWORD BufferSize4VariantNDim(const VARIANT* value);

// Writes each VARIANT* argument up to the terminating null pointer in the
// one-dimensional form. `buffer_len` is the number of bytes available from
// *cursor on. Result 0 on success; otherwise the failure HRESULT and nothing
// written (the values together do not fit, or one cannot be written).
int QvMarshalVariants(BYTE** cursor, DWORD buffer_len, ...);
// Reads into each VARIANT* argument up to the terminating null pointer.
// `buffer_len` is the number of bytes available from *cursor on. Result 0 on
// success; otherwise the failure HRESULT, every target VT_EMPTY and the
// cursor unchanged.
int QvUnmarshalVariants(const BYTE** cursor, DWORD buffer_len, ...);

// The same operations with the reason of a refusal:
//   HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)  the input ends inside a value,
//                                                  or the output does not hold it
//   DISP_E_BADVARTYPE                              unknown type word, or an array of
//                                                  interface pointers or records
//   HRESULT_FROM_WIN32(ERROR_INVALID_DATA)         an array description that is not
//                                                  sound (no dimensions, upper bound
//                                                  below lower - 1, counts beyond the
//                                                  remaining input, a VT_ARRAY value
//                                                  without a matching array)
//   HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW)      more memory than the reader limit
//   HRESULT_FROM_WIN32(ERROR_STACK_OVERFLOW)       nesting deeper than the maximum
//   E_INVALIDARG                                   null arguments, or an array of more
//                                                  than one dimension in the
//                                                  one-dimensional form
//   E_OUTOFMEMORY                                  an allocation failed
HRESULT QvVariantBufferSize(const VARIANT* value, DWORD form, DWORD* size);
HRESULT QvVariantBufferWrite(const VARIANT* value, DWORD form, BYTE** cursor, DWORD* remaining);
HRESULT QvVariantBufferRead(const BYTE** cursor, DWORD* remaining, DWORD form, VARIANT* target);

// Sets the most memory (array data and string bytes) that reading one
// VARIANT may allocate (0 restores the default); returns the previous limit.
DWORD QvVariantBufferSetLimit(DWORD max_bytes);

}  // extern "C"
