// Strict UTF-8 <-> UTF-16 conversion.
//
// The "ANSI code page" of this platform is UTF-8, so these functions are what
// every A/W twin uses. Conversion is strict: an ill-formed input (overlong or
// truncated UTF-8, surrogates encoded in UTF-8, unpaired UTF-16 surrogates)
// fails with ERROR_NO_UNICODE_TRANSLATION unless the lossy variants are used,
// which put U+FFFD in place of each ill-formed sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace zyl::platform {

// Returns false (and leaves *out unspecified) on ill-formed input.
bool Utf8ToUtf16(std::string_view in, std::u16string* out);
bool Utf16ToUtf8(std::u16string_view in, std::string* out);

// Lossy forms: ill-formed sequences become U+FFFD. For texts that must not
// fail (trace lines, diagnostics).
std::u16string Utf8ToUtf16Lossy(std::string_view in);
std::string Utf16ToUtf8Lossy(std::u16string_view in);
// Each unpaired surrogate becomes `replacement`; *replaced tells whether
// there was any.
std::string Utf16ToUtf8Replacing(std::u16string_view in, std::string_view replacement,
                                 bool* replaced);

// One code point at a time, for readers that handle ill-formed input their
// own way. DecodeUtf8 decodes the sequence at in[i] and advances i past the
// bytes it consumed (at least one); -1 when the sequence is ill-formed.
int32_t DecodeUtf8(std::string_view in, size_t& i);
void AppendUtf16(int32_t cp, std::u16string* out);
void AppendUtf8(uint32_t cp, std::string* out);

// Length of a NUL-terminated UTF-16 string (0 for nullptr).
size_t WideLength(const WCHAR* s);

}  // namespace zyl::platform
