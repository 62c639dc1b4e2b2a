// String helpers of the Windows C runtime and kernel32 for WCHAR (UTF-16)
// and narrow (UTF-8) text.
//
// The wcs* names are C++ overloads for const WCHAR* beside the C library's
// wchar_t functions (Linux wchar_t is 32-bit and never carries system text).
// Integer conversions keep Windows widths: wcstol returns a 32-bit LONG.
//
// Case mapping (towupper/towlower for WCHAR, _wcsicmp, CharUpperW, ...) is a
// simple one-to-one mapping covering ASCII, Latin-1 Supplement, Latin
// Extended-A, basic Greek (U+0386..U+03CE), basic Cyrillic (U+0400..U+045F)
// and full-width ASCII (U+FF21..U+FF5A). Other characters, and U+0130/U+0131
// (dotted/dotless i), map to themselves. Narrow case mapping (_stricmp,
// lstrcmpiA) folds ASCII letters only.
//
// Deliberate differences from Windows:
//   - lstrcmp(i)W/A compare ordinally (by code unit after case folding), not
//     by the user locale's word sort.
//   - The secure forms (*_s) return their error code (EINVAL, ERANGE) where
//     Windows would first call the invalid-parameter handler.
//   - lstrcpyW and friends do not catch access violations.
// All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cwchar>
#include <cwctype>

#include "platform/base/types.h"

using errno_t = int;
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#ifndef _TRUNCATE
#define _TRUNCATE (static_cast<size_t>(-1))
#endif

// kernel32 string functions (a null pointer counts as an empty string).
int lstrlenW(LPCWSTR s);
int lstrlenA(LPCSTR s);
LPWSTR lstrcpyW(LPWSTR dest, LPCWSTR src);
LPSTR lstrcpyA(LPSTR dest, LPCSTR src);
// Copies at most max_length - 1 characters and always terminates.
LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int max_length);
LPSTR lstrcpynA(LPSTR dest, LPCSTR src, int max_length);
LPWSTR lstrcatW(LPWSTR dest, LPCWSTR src);
LPSTR lstrcatA(LPSTR dest, LPCSTR src);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int lstrcmpA(LPCSTR a, LPCSTR b);
int lstrcmpiA(LPCSTR a, LPCSTR b);

// C runtime wide functions for WCHAR.
size_t wcslen(const WCHAR* s);
size_t wcsnlen(const WCHAR* s, size_t max);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
WCHAR* wcscpy(WCHAR* dest, const WCHAR* src);
// Copies at most n characters and pads with zeros up to n (not terminated
// when src has n or more characters), as the C function.
WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t n);
WCHAR* wcscat(WCHAR* dest, const WCHAR* src);
WCHAR* wcsncat(WCHAR* dest, const WCHAR* src, size_t n);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
const WCHAR* wcsstr(const WCHAR* haystack, const WCHAR* needle);
WCHAR* wcsstr(WCHAR* haystack, const WCHAR* needle);
size_t wcsspn(const WCHAR* s, const WCHAR* accept);
size_t wcscspn(const WCHAR* s, const WCHAR* reject);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
// malloc'd copy (free with free()); null for a null argument or no memory.
WCHAR* _wcsdup(const WCHAR* s);
char* _strdup(const char* s);

// Integer parsing as the C functions, with Windows widths: wcstol/wcstoul
// are 32-bit (saturating, errno ERANGE), _wcstoi64/_wcstoui64 64-bit.
// Leading white space, a sign and base prefixes (0x, 0) as for strtol.
LONG wcstol(const WCHAR* s, WCHAR** end, int base);
ULONG wcstoul(const WCHAR* s, WCHAR** end, int base);
LONGLONG _wcstoi64(const WCHAR* s, WCHAR** end, int base);
ULONGLONG _wcstoui64(const WCHAR* s, WCHAR** end, int base);
int _wtoi(const WCHAR* s);
LONG _wtol(const WCHAR* s);
LONGLONG _wtoi64(const WCHAR* s);
// Integer to text (radix 2..36). A negative value gets a '-' only in radix
// 10 (_itow, _ltow, _i64tow); other radices print the two's complement.
WCHAR* _itow(int value, WCHAR* buffer, int radix);
WCHAR* _ltow(LONG value, WCHAR* buffer, int radix);
WCHAR* _ultow(ULONG value, WCHAR* buffer, int radix);
WCHAR* _i64tow(LONGLONG value, WCHAR* buffer, int radix);
WCHAR* _ui64tow(ULONGLONG value, WCHAR* buffer, int radix);
errno_t _itow_s(int value, WCHAR* buffer, size_t size, int radix);
errno_t _ultow_s(ULONG value, WCHAR* buffer, size_t size, int radix);

// Secure copies. Return 0, EINVAL (null pointer or zero size; the
// destination is emptied when it can be), ERANGE (does not fit: destination
// emptied) or STRUNCATE (count _TRUNCATE and the text was cut).
errno_t wcscpy_s(WCHAR* dest, size_t size, const WCHAR* src);
errno_t wcsncpy_s(WCHAR* dest, size_t size, const WCHAR* src, size_t count);
errno_t wcscat_s(WCHAR* dest, size_t size, const WCHAR* src);
errno_t wcsncat_s(WCHAR* dest, size_t size, const WCHAR* src, size_t count);
errno_t strcpy_s(char* dest, size_t size, const char* src);
errno_t strncpy_s(char* dest, size_t size, const char* src, size_t count);
errno_t strcat_s(char* dest, size_t size, const char* src);
errno_t strncat_s(char* dest, size_t size, const char* src, size_t count);

int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t n);

// In place; EINVAL for a null string or one not terminated within `size`
// (the string is then emptied).
errno_t _wcsupr_s(WCHAR* s, size_t size);
errno_t _wcslwr_s(WCHAR* s, size_t size);
WCHAR* _wcsupr(WCHAR* s);
WCHAR* _wcslwr(WCHAR* s);
errno_t _strupr_s(char* s, size_t size);
errno_t _strlwr_s(char* s, size_t size);

WCHAR towupper(WCHAR c);
WCHAR towlower(WCHAR c);

// A pointer whose high bits are all zero is a single character in its low
// word, converted and returned in the same form (as Windows does).
LPWSTR CharUpperW(LPWSTR s);
LPWSTR CharLowerW(LPWSTR s);
DWORD CharUpperBuffW(LPWSTR s, DWORD length);
DWORD CharLowerBuffW(LPWSTR s, DWORD length);
LPSTR CharUpperA(LPSTR s);
LPSTR CharLowerA(LPSTR s);

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
// Lengths of -1 mean NUL-terminated. Returns 0 with ERROR_INVALID_PARAMETER
// for a null string or a length below -1.
int CompareStringOrdinal(LPCWSTR a, int length_a, LPCWSTR b, int length_b, BOOL ignore_case);
