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

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 -> UTF-8; an unpaired surrogate is an error when `strict`, else it
// becomes `replacement` and *replaced is set.
bool EncodeUtf8(const WCHAR* in, size_t n, bool strict, const std::string& replacement,
                std::string* out, bool* replaced) {
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u), out);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      out->append(replacement);
      *replaced = true;
    } else {
      AppendUtf8(c, out);
    }
  }
  return true;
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
  size_t n = cb_multi_byte == -1 ? std::strlen(multi_byte) + 1 : static_cast<size_t>(cb_multi_byte);
  std::string_view in(multi_byte, n);
  std::u16string out;
  if (!zyl::platform::Utf8ToUtf16(in, &out)) {
    if (flags & MB_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    out = zyl::platform::Utf8ToUtf16Lossy(in);
  }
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
  std::string replacement = default_char && *default_char ? std::string(1, *default_char)
                                                          : std::string("\xEF\xBF\xBD");
  std::string out;
  bool replaced = false;
  if (!EncodeUtf8(wide, n, (flags & WC_ERR_INVALID_CHARS) != 0, replacement, &out, &replaced))
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (used_default_char) *used_default_char = replaced ? TRUE : FALSE;
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (cb_multi_byte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cb_multi_byte)) {
    std::memcpy(multi_byte, out.data(), static_cast<size_t>(cb_multi_byte));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(multi_byte, out.data(), out.size());
  return static_cast<int>(out.size());
}

UINT GetACP() { return CP_UTF8; }
UINT GetOEMCP() { return CP_UTF8; }
