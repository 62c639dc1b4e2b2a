/*
 * Converts text between UTF-8 and UTF-16 behind the Win32 conversion calls. Both directions check
 * the code page first, then the flags, then pointers and lengths, and the first check that fails
 * sets the error. The whole result is built in a local string before the output buffer is touched,
 * so a size query does the same conversion work as a real call and differs only in the last steps.
 */
#include "platform/base/code_page.h"

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"

namespace {

bool IsAnsiPage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP; }

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi_byte, int cb_multi_byte,
                        LPWSTR wide, int cch_wide) {
  if (code_page != CP_UTF8 && !IsAnsiPage(code_page)) return Fail(ERROR_INVALID_PARAMETER);
  DWORD allowed = MB_ERR_INVALID_CHARS | (IsAnsiPage(code_page) ? MB_PRECOMPOSED : 0u);
  if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  if (!multi_byte || cb_multi_byte == 0 || cb_multi_byte < -1 || cch_wide < 0 ||
      (!wide && cch_wide > 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // With -1 the terminator becomes part of the input, so "ab" gives n = 3. An explicit length is
  // taken as it stands, and no terminator is added to the output.
  size_t n = cb_multi_byte == -1 ? std::strlen(multi_byte) + 1 : static_cast<size_t>(cb_multi_byte);
  std::string_view in(multi_byte, n);
  std::u16string out;
  if (!zyl::platform::Utf8ToUtf16(in, &out)) {
    if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    out = zyl::platform::Utf8ToUtf16Lossy(in);
  }
  // The result is returned as an int, so a longer output could not be reported.
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (cch_wide == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cch_wide)) {
    std::memcpy(wide, out.data(), static_cast<size_t>(cch_wide) * sizeof(WCHAR));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int cch_wide, LPSTR multi_byte,
                        int cb_multi_byte, LPCSTR default_char, LPBOOL used_default_char) {
  bool ansi = IsAnsiPage(code_page);
  if (code_page != CP_UTF8 && !ansi) return Fail(ERROR_INVALID_PARAMETER);
  DWORD allowed = WC_ERR_INVALID_CHARS | (ansi ? WC_NO_BEST_FIT_CHARS : 0u);
  if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  if (!ansi && (default_char || used_default_char)) return Fail(ERROR_INVALID_PARAMETER);
  if (!wide || cch_wide == 0 || cch_wide < -1 || cb_multi_byte < 0 ||
      (!multi_byte && cb_multi_byte > 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t n = cch_wide == -1 ? zyl::platform::WideLength(wide) + 1 : static_cast<size_t>(cch_wide);
  std::u16string_view in(wide, n);
  std::string out;
  bool replaced = false;
  if (flags & WC_ERR_INVALID_CHARS) {
    if (!zyl::platform::Utf16ToUtf8(in, &out)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  } else {
    // Only the first byte of default_char is used: "?!" replaces with "?".
    const std::string_view replacement =
        default_char && *default_char ? std::string_view(default_char, 1) : "\xEF\xBF\xBD";
    out = zyl::platform::Utf16ToUtf8Replacing(in, replacement, &replaced);
  }
  // Set before the size checks, so a size query and a call with too small a buffer report
  // replacements too.
  if (used_default_char) *used_default_char = replaced ? TRUE : FALSE;
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (cb_multi_byte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cb_multi_byte)) {
    // The cut is made by bytes and may fall inside a multi-byte character.
    std::memcpy(multi_byte, out.data(), static_cast<size_t>(cb_multi_byte));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(multi_byte, out.data(), out.size());
  return static_cast<int>(out.size());
}

UINT GetACP() { return CP_UTF8; }
UINT GetOEMCP() { return CP_UTF8; }
