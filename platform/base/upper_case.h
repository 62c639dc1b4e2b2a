// Upper-casing of a whole string with the rules of the Windows system
// (CharUpperBuffW, LCMapStringW with LCMAP_UPPERCASE and no linguistic
// casing): each UTF-16 code unit is mapped by itself to its simple Unicode
// upper case when that is one code unit of the Basic Multilingual Plane, and
// kept otherwise; the string keeps its length (no "SS" for U+00DF, no
// special casing by language). Surrogates and characters without upper case
// stay as they are. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zyl::platform {

std::u16string UpperCaseString(std::u16string_view text);
// In place.
void UpperCaseInPlace(std::u16string* text);
char16_t UpperCaseUnit(char16_t c);

}  // namespace zyl::platform
