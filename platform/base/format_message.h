// FormatMessageW / FormatMessageA.
//
// Sources: FORMAT_MESSAGE_FROM_STRING (the text in lpSource) and
// FORMAT_MESSAGE_FROM_SYSTEM (the table of error_text.h; every text ends in
// "\r\n" as on Windows; HRESULTs of FACILITY_WIN32 give their Win32 text;
// an unknown code fails with ERROR_MR_MID_NOT_FOUND). There are no message
// tables in modules: FORMAT_MESSAGE_FROM_HMODULE alone fails with
// ERROR_RESOURCE_TYPE_NOT_FOUND, together with FROM_SYSTEM it searches the
// system table. The language id is not checked: every language gets the
// English text.
//
// Escapes: %1..%99 inserts with an optional !printf format! (default !s!;
// '*' width/precision take the following insert numbers), %0 ends the text
// without a line break, %n hard line break ("\r\n"), %r CR, %t tab, %% %. %!
// and "% " give the character. FORMAT_MESSAGE_IGNORE_INSERTS copies inserts
// unchanged. Arguments: a va_list (each insert one pointer-sized argument,
// taken in order up to the highest number used) or, with
// FORMAT_MESSAGE_ARGUMENT_ARRAY, an array of DWORD_PTR passed as the
// va_list pointer. A text with inserts but no arguments (and without
// FORMAT_MESSAGE_IGNORE_INSERTS) fails with ERROR_INVALID_PARAMETER, as
// does an insert format the formatter refuses (such as !n!).
// FORMAT_MESSAGE_MAX_WIDTH_MASK bits: 0 keeps the text's line breaks;
// FORMAT_MESSAGE_MAX_WIDTH_MASK turns them into spaces and adds none;
// another value also wraps lines at blanks to at most that many characters
// (a word longer than that is not split).
// FORMAT_MESSAGE_ALLOCATE_BUFFER: lpBuffer is really a pointer to a pointer
// that receives a LocalAlloc'd buffer of at least nSize characters (free it
// with LocalFree). Otherwise the text and its terminator must fit nSize
// characters, else 0 and ERROR_INSUFFICIENT_BUFFER.
// Returns the characters stored without the terminator; 0 on failure.
#pragma once

#include <cstdarg>

#include "platform/base/types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))

extern "C" {
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer,
                     DWORD size, va_list* arguments);
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer,
                     DWORD size, va_list* arguments);
}  // extern "C"
