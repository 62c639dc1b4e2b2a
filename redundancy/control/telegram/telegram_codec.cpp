/*
 * Turns telegram texts into byte blocks and back without keeping state between calls.
 * EncodeForPeer writes the older form itself and hands the current form to EncodeTelegram. On the
 * way in, DecodeTelegram first lets ParseTelegramHeader judge the block, and that result selects
 * the older reader, an error return or the payload reader. The missing-header result is a success
 * code, so a caller has to compare for it before using FAILED.
 */
#include "redundancy/control/telegram/telegram_codec.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/base/code_page.h"
#include "platform/base/errors.h"

namespace zyl::redundancy {
namespace {

// Only A to Z change, whatever the locale; the bytes of a multi-byte UTF-8 character pass through
// unaltered.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Works on a counted block that need not end in a zero. A block shorter than the prefix is simply
// no match, so the four bytes "zyl_" count as older-form text.
bool HasPrefixN(const char* prefix, const BYTE* bytes, size_t length) {
  const size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(static_cast<char>(bytes[i])) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

// ANSI (UTF-8) bytes up to the first zero byte or the end, as UTF-16.
std::u16string FromAnsi(const BYTE* bytes, size_t length) {
  const void* zero = std::memchr(bytes, 0, length);
  const size_t n = zero ? static_cast<size_t>(static_cast<const BYTE*>(zero) - bytes) : length;
  if (n == 0) return {};
  // The conversion call counts in int; a longer block gives an empty text instead of a wrapped
  // length.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  const auto* text = reinterpret_cast<const char*>(bytes);
  // The first call only measures. Because the length is passed explicitly, no terminator is
  // counted and the string gets exactly the converted characters.
  const int chars = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), nullptr, 0);
  if (chars <= 0) return {};
  std::u16string out(static_cast<size_t>(chars), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), out.data(), chars);
  return out;
}

// One "_"-separated header token: `letters` followed by exactly `digits`
// digits of `base` (10 or 16).
bool ReadToken(const std::string& token, const char* letters, size_t digits, int base,
               DWORD* value) {
  const size_t n = std::strlen(letters);
  // The exact length keeps similar tokens apart: "cs00000008" cannot pass as "c" plus one digit.
  // Unlike the prefix test, the letters must match in case.
  if (token.size() != n + digits || token.compare(0, n, letters) != 0) return false;
  DWORD result = 0;
  for (size_t i = n; i < token.size(); ++i) {
    const char c = token[i];
    DWORD digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<DWORD>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<DWORD>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<DWORD>(c - 'A' + 10);
    } else {
      return false;
    }
    // For "h40" this gives 4 * 16 + 0 = 64. The callers ask for at most eight hex digits, so the
    // result fits in a DWORD.
    result = result * static_cast<DWORD>(base) + digit;
  }
  *value = result;
  return true;
}

}  // namespace

bool HasPrefix(const char* prefix, const char* text) {
  if (prefix == nullptr || text == nullptr) return false;
  for (; *prefix != '\0'; ++prefix, ++text) {
    // The end of the text is tested first, so a text shorter than the prefix is never read past
    // its zero.
    if (*text == '\0' || LowerAscii(*text) != LowerAscii(*prefix)) return false;
  }
  return true;
}

HRESULT EncodeTelegram(const WCHAR* text, std::vector<BYTE>* out, DWORD content_type) {
  if (text == nullptr || out == nullptr) return E_INVALIDARG;
  const size_t chars = std::char_traits<char16_t>::length(text);
  // Computed in 64 bits so that the limit check below sees the true size; "abc" needs (3 + 1) * 2
  // = 8 bytes.
  const uint64_t payload = (static_cast<uint64_t>(chars) + 1) * 2;
  if (payload > std::numeric_limits<DWORD>::max() - kTelegramHeaderSize) return E_INVALIDARG;
  if (content_type != kTelegramContentText) {
    out->assign(kTelegramHeaderSize, 0);
    return E_INVALIDARG;
  }
  // The zero fill also supplies the padding behind the header text.
  out->assign(kTelegramHeaderSize + payload, 0);
  // Little-endian UTF-16, the terminator included (already zero).
  for (size_t i = 0; i < chars; ++i) {
    (*out)[kTelegramHeaderSize + 2 * i] = static_cast<BYTE>(text[i] & 0xFF);
    (*out)[kTelegramHeaderSize + 2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
  }
  char header[kTelegramHeaderSize + 1] = {};
  std::snprintf(header, sizeof(header), "zyl_v%02u_ct%u_ck%08X_h%02X_c%u_cs%08X_us%08X",
                kTelegramFormatVersion, kTelegramCharUtf16, 0u,
                static_cast<unsigned>(kTelegramHeaderSize), kTelegramContentText,
                static_cast<unsigned>(payload), static_cast<unsigned>(payload));
  // Copies the 51 header characters without their terminator; bytes 51 to 63 stay zero from the
  // assign.
  std::memcpy(out->data(), header, std::strlen(header));
  return S_OK;
}

HRESULT EncodeForPeer(const WCHAR* text, std::vector<BYTE>* out, bool current_form) {
  if (current_form) return EncodeTelegram(text, out, kTelegramContentText);
  if (text == nullptr || out == nullptr) return E_INVALIDARG;
  const size_t chars = std::char_traits<char16_t>::length(text);
  // One UTF-16 unit becomes at most three UTF-8 bytes, so this bound keeps the converted length
  // within int.
  if (chars > static_cast<size_t>(std::numeric_limits<int>::max() / 4)) return E_INVALIDARG;
  // An empty text skips the conversion, which treats a zero length as an error, and becomes a
  // single zero byte.
  const int bytes = chars == 0 ? 0
                               : WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(chars),
                                                     nullptr, 0, nullptr, nullptr);
  if (bytes < 0) return E_INVALIDARG;
  out->assign(static_cast<size_t>(bytes) + 1, 0);
  if (bytes > 0) {
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(chars),
                        reinterpret_cast<char*>(out->data()), bytes, nullptr, nullptr);
  }
  return S_OK;
}

HRESULT ParseTelegramHeader(const BYTE* bytes, size_t length, TelegramHeader* header) {
  if (bytes == nullptr) return E_POINTER;
  // Must come before the length check: a short older telegram such as "32768>p!srv1" is valid
  // text, not a truncated header.
  if (!HasPrefixN("zyl_v", bytes, length)) return kTelegramNoHeader;
  if (length < kTelegramHeaderSize) return E_INVALIDARG;

  // The extra byte guarantees a terminator for the string functions even when all 64 header bytes
  // are used.
  char ascii[kTelegramHeaderSize + 1] = {};
  std::memcpy(ascii, bytes, kTelegramHeaderSize);
  std::vector<std::string> tokens;
  // Splits at "_" and drops empty pieces; the zero padding ends the loop.
  for (const char* p = ascii; *p != '\0';) {
    const char* end = std::strchr(p, '_');
    if (end == nullptr) end = p + std::strlen(p);
    if (end != p) tokens.emplace_back(p, end);
    p = *end == '_' ? end + 1 : end;
  }
  // Case matters here, so a block starting with "ZYL_V03" is refused rather than read as older
  // text.
  if (tokens.size() != 8 || tokens[0] != "zyl") return E_INVALIDARG;
  TelegramHeader h;
  DWORD checksum = 0;
  if (!ReadToken(tokens[1], "v", 2, 10, &h.version) || h.version == 0 ||
      !ReadToken(tokens[2], "ct", 1, 10, &h.char_type) ||
      !ReadToken(tokens[3], "ck", 8, 16, &checksum) ||
      !ReadToken(tokens[4], "h", 2, 16, &h.header_size) ||
      !ReadToken(tokens[5], "c", 1, 10, &h.content_type) ||
      !ReadToken(tokens[6], "cs", 8, 16, &h.stored_size) ||
      !ReadToken(tokens[7], "us", 8, 16, &h.unpacked_size)) {
    return E_INVALIDARG;
  }
  if (h.version != kTelegramFormatVersion) return E_INVALIDARG;
  // The header must at least cover itself and lie inside the block before
  // anything behind it is read.
  if (h.header_size < kTelegramHeaderSize || h.header_size > length) return E_INVALIDARG;
  // Added in 64 bits: in 32 bits, 64 + 0xFFFFFFF8 would wrap to 56. Both missing and surplus bytes
  // are refused.
  if (static_cast<uint64_t>(h.header_size) + h.stored_size != length) {
    return HRESULT_FROM_WIN32(ERROR_BAD_LENGTH);
  }
  if (header != nullptr) *header = h;
  return S_OK;
}

HRESULT DecodeTelegram(const BYTE* bytes, size_t length, std::u16string* text) {
  if (bytes == nullptr || text == nullptr) return E_INVALIDARG;
  TelegramHeader h;
  const HRESULT hr = ParseTelegramHeader(bytes, length, &h);
  // Tested before FAILED, which does not catch this code; otherwise the default header fields
  // would be used.
  if (hr == kTelegramNoHeader) {
    *text = FromAnsi(bytes, length);
    return kTelegramNoHeader;
  }
  if (FAILED(hr)) return hr;
  if (h.content_type != kTelegramContentText) return E_INVALIDARG;
  // Starts at the stated header size, not at 64, so a longer header is skipped as a whole.
  const BYTE* payload = bytes + h.header_size;
  const size_t payload_bytes = length - h.header_size;
  if (h.char_type == kTelegramCharUtf16) {
    std::u16string out;
    // Rounds down, so five payload bytes give two characters and the loop never reads half a pair.
    const size_t chars = payload_bytes / 2;
    out.reserve(chars);
    for (size_t i = 0; i < chars; ++i) {
      const char16_t c = static_cast<char16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
      if (c == 0) break;
      out.push_back(c);
    }
    *text = std::move(out);
    return S_OK;
  }
  if (h.char_type == kTelegramCharAnsi) {
    *text = FromAnsi(payload, payload_bytes);
    return S_OK;
  }
  return E_INVALIDARG;
}

}  // namespace zyl::redundancy
