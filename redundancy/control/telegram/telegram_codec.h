// The byte forms of the texts that the redundancy programs send to another
// computer: partner telegrams, state messages and announcements.
//
// Current form: a 64-byte ASCII header
//   "zyl_v%02d_ct%d_ck%08X_h%02X_c%d_cs%08X_us%08X", zero-filled to 64 bytes,
// followed at offset 64 by the text in UTF-16 little-endian with its
// terminating zero (stored size = unpacked size = (characters + 1) * 2).
// Older form: the text in the ANSI code page with its terminating zero byte.
// The ANSI code page of this platform is UTF-8, so the older form is UTF-8.
//
// The sender chooses the form from the receiver's version; the receiver
// tells the forms apart by the "zyl_v" prefix. Pure functions, no state,
// nothing traced: callers trace and drop what fails here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zyl::redundancy {

constexpr size_t kTelegramHeaderSize = 64;
constexpr DWORD kTelegramFormatVersion = 3;
constexpr DWORD kTelegramCharUtf16 = 2;
constexpr DWORD kTelegramCharAnsi = 1;
constexpr DWORD kTelegramContentText = 1;
// ParseTelegramHeader/DecodeTelegram: the bytes carry no header (older form).
constexpr HRESULT kTelegramNoHeader = 1;

struct TelegramHeader {
  DWORD version = 0;
  DWORD char_type = 0;
  DWORD content_type = 0;
  DWORD header_size = 0;
  DWORD stored_size = 0;
  DWORD unpacked_size = 0;
};

// Current form of `text` into `out` (resized). E_INVALIDARG without text, for
// a content type other than 1 (out is then 64 zero bytes) or for a text too
// long for the 32-bit size fields.
HRESULT EncodeTelegram(const WCHAR* text, std::vector<BYTE>* out, DWORD content_type);
// The current form when `current_form`, else the older (ANSI) form.
HRESULT EncodeForPeer(const WCHAR* text, std::vector<BYTE>* out, bool current_form);

// E_POINTER without bytes; kTelegramNoHeader when they do not begin with
// "zyl_v" (any case); E_INVALIDARG for a short block, a malformed token, a
// version other than 3 or a header size outside 64..length;
// HRESULT_FROM_WIN32(ERROR_BAD_LENGTH) when length != header + stored size.
HRESULT ParseTelegramHeader(const BYTE* bytes, size_t length, TelegramHeader* header);
// The text of a block of either form: S_OK for the current form,
// kTelegramNoHeader for the older form, the header's error otherwise;
// E_INVALIDARG for a content type other than 1 or an unknown character type.
HRESULT DecodeTelegram(const BYTE* bytes, size_t length, std::u16string* text);

// True when both are given and `text` begins with `prefix`, compared without
// case (ASCII) over the prefix's length.
bool HasPrefix(const char* prefix, const char* text);

}  // namespace zyl::redundancy
