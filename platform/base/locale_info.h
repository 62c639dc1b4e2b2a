// The user's language: GetUserDefaultUILanguage, GetUserDefaultLangID and
// GetLocaleInfoW for the locale facts the system's code asks for.
//
// The user's language is that of the POSIX locale in the environment, read
// on every call: LC_ALL, else LC_MESSAGES, else LANG ("de_DE.UTF-8",
// "es_ES@euro", ...). Language and territory pick the locale of a table of
// the common ones; a known language with an unknown territory gets the
// language's main locale; an unset, "C" or "POSIX" locale, or an unknown
// language, is English (United States). Any thread.
//
// Deliberate differences from Windows: the user-interface language and the
// user's locale are the same; LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT
// both mean it. GetLocaleInfoW answers LOCALE_SABBREVLANGNAME (the
// three-letter language abbreviation, "ENU", "DEU", "ESN" ...) and
// LOCALE_SISO639LANGNAME / LOCALE_SISO3166CTRYNAME; other kinds fail with
// ERROR_INVALID_FLAGS, a locale outside the table with
// ERROR_INVALID_PARAMETER.
#pragma once

#include "platform/base/types.h"

using LANGID = WORD;
using LCTYPE = DWORD;

#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#endif
#ifndef LOCALE_USER_DEFAULT
#define LOCALE_USER_DEFAULT 0x0400u
#endif
#define LOCALE_SABBREVLANGNAME 0x00000003u
#define LOCALE_SISO639LANGNAME 0x00000059u
#define LOCALE_SISO3166CTRYNAME 0x0000005Au
#define LOCALE_NOUSEROVERRIDE 0x80000000u

LANGID GetUserDefaultUILanguage();
LANGID GetUserDefaultLangID();
// Returns the characters written with the terminator; `size` 0 asks for the
// size needed. Too small: 0 with ERROR_INSUFFICIENT_BUFFER.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
