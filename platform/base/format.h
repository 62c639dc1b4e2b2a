// printf-style formatting with Windows rules, for UTF-16 and UTF-8 output.
//
// All functions share one engine (format_engine.h). Conversions:
//   %d %i %u %o %x %X, %c %C, %s %S, %e %E %f %F %g %G %a %A, %p, %%.
//   Sizes: hh h l (32-bit, Windows long) ll I64 I32 I (pointer size) z t j q
//   L (long double) w (wide, as l for %c/%s).
//   In wide functions %s/%c take WCHAR text and %S/%C narrow (UTF-8) text; in
//   narrow functions the reverse. %hs/%hc are always narrow, %ls/%ws/%lc
//   always wide. A null string prints "(null)" (cut by the precision).
//   %p prints the pointer as 16 upper-case hex digits (as Windows on x64).
//   Flags '-', '+', ' ', '#', '0', width and precision (also '*').
// Deliberate differences from Windows:
//   - %n is refused: the call fails (-1, errno EINVAL) instead of invoking the
//     invalid-parameter handler; the same for unknown conversion letters.
//   - Text crossing widths is converted UTF-8 <-> UTF-16; ill-formed input
//     becomes U+FFFD instead of failing the call. A narrow %C byte above 0x7F
//     (not a whole UTF-8 character) prints U+FFFD.
//   - Floating-point text is the C library's (inf, nan, %a digits).
//   - Where the secure forms (_s) would call the invalid-parameter handler,
//     they return -1 and set errno (EINVAL or ERANGE); the process goes on.
//   - wsprintf accepts every conversion above (Windows' own has no floats).
// All functions are thread-safe (no shared state).
#pragma once

#include <cstdarg>
#include <string>

#include "platform/base/types.h"

#ifndef _TRUNCATE
#define _TRUNCATE (static_cast<size_t>(-1))
#endif

// Wide. Truncation as _vsnwprintf documents: the number of characters
// written without terminator when they fit; exactly `count` characters:
// no terminator, returns count; more: the buffer holds the first `count`
// characters and the result is -1. A null buffer with count 0 returns the
// length needed.
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
// Length the output would have, without terminator (-1 when refused).
int _vscwprintf(const WCHAR* format, va_list args);
int _scwprintf(const WCHAR* format, ...);
// Output plus terminator must fit `size_in_words`; else buffer[0] = 0, -1.
int vswprintf_s(WCHAR* buffer, size_t size_in_words, const WCHAR* format, va_list args);
int swprintf_s(WCHAR* buffer, size_t size_in_words, const WCHAR* format, ...);
// At most `count` characters (or as many as fit when count is _TRUNCATE),
// always terminated; -1 when the output was cut.
int _vsnwprintf_s(WCHAR* buffer, size_t size_of_buffer, size_t count, const WCHAR* format,
                  va_list args);
int _snwprintf_s(WCHAR* buffer, size_t size_of_buffer, size_t count, const WCHAR* format, ...);
// At most 1024 characters including the terminator are stored; returns the
// number stored without terminator.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);

// Narrow (UTF-8), the same rules.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int _snprintf(char* buffer, size_t count, const char* format, ...);
int _vscprintf(const char* format, va_list args);
int _scprintf(const char* format, ...);
int vsprintf_s(char* buffer, size_t size_in_bytes, const char* format, va_list args);
int sprintf_s(char* buffer, size_t size_in_bytes, const char* format, ...);
int _vsnprintf_s(char* buffer, size_t size_of_buffer, size_t count, const char* format,
                 va_list args);
int _snprintf_s(char* buffer, size_t size_of_buffer, size_t count, const char* format, ...);
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args);
int wsprintfA(LPSTR buffer, LPCSTR format, ...);

// strsafe. Buffers hold at most STRSAFE_MAX_CCH characters. On
// STRSAFE_E_INSUFFICIENT_BUFFER the destination holds the cut, terminated
// text; on STRSAFE_E_INVALID_PARAMETER it is left alone (or emptied when
// a size is given but the source is bad, as strsafe does).
#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER (static_cast<HRESULT>(0x8007007Au))
#define STRSAFE_E_INVALID_PARAMETER (static_cast<HRESULT>(0x80070057u))
#define STRSAFE_E_END_OF_FILE (static_cast<HRESULT>(0x80070026u))

HRESULT StringCchVPrintfW(LPWSTR dest, size_t cch_dest, LPCWSTR format, va_list args);
HRESULT StringCchPrintfW(LPWSTR dest, size_t cch_dest, LPCWSTR format, ...);
HRESULT StringCbVPrintfW(LPWSTR dest, size_t cb_dest, LPCWSTR format, va_list args);
HRESULT StringCbPrintfW(LPWSTR dest, size_t cb_dest, LPCWSTR format, ...);
HRESULT StringCchCopyW(LPWSTR dest, size_t cch_dest, LPCWSTR src);
HRESULT StringCchCopyNW(LPWSTR dest, size_t cch_dest, LPCWSTR src, size_t cch_to_copy);
HRESULT StringCchCatW(LPWSTR dest, size_t cch_dest, LPCWSTR src);
HRESULT StringCchLengthW(LPCWSTR psz, size_t cch_max, size_t* pcch_length);
HRESULT StringCbCopyW(LPWSTR dest, size_t cb_dest, LPCWSTR src);
HRESULT StringCbCatW(LPWSTR dest, size_t cb_dest, LPCWSTR src);
HRESULT StringCbLengthW(LPCWSTR psz, size_t cb_max, size_t* pcb_length);

HRESULT StringCchVPrintfA(LPSTR dest, size_t cch_dest, LPCSTR format, va_list args);
HRESULT StringCchPrintfA(LPSTR dest, size_t cch_dest, LPCSTR format, ...);
HRESULT StringCbVPrintfA(LPSTR dest, size_t cb_dest, LPCSTR format, va_list args);
HRESULT StringCbPrintfA(LPSTR dest, size_t cb_dest, LPCSTR format, ...);
HRESULT StringCchCopyA(LPSTR dest, size_t cch_dest, LPCSTR src);
HRESULT StringCchCopyNA(LPSTR dest, size_t cch_dest, LPCSTR src, size_t cch_to_copy);
HRESULT StringCchCatA(LPSTR dest, size_t cch_dest, LPCSTR src);
HRESULT StringCchLengthA(LPCSTR psz, size_t cch_max, size_t* pcch_length);
HRESULT StringCbCopyA(LPSTR dest, size_t cb_dest, LPCSTR src);
HRESULT StringCbCatA(LPSTR dest, size_t cb_dest, LPCSTR src);
HRESULT StringCbLengthA(LPCSTR psz, size_t cb_max, size_t* pcb_length);

namespace zyl::platform {

// The whole formatted text (empty when the format is refused).
std::u16string FormatW(const WCHAR* format, ...);
std::u16string FormatVW(const WCHAR* format, va_list args);
std::string FormatA(const char* format, ...);
std::string FormatVA(const char* format, va_list args);

}  // namespace zyl::platform
