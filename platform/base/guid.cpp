/*
 * Converts GUIDs between the struct and its text forms, and makes random ones. The exported
 * functions are thin wrappers: text going in ends at ParsePlain, text coming out is built by
 * Render, and new GUIDs come from RandomGuid. The templates serve both narrow and UTF-16 text, and
 * the wrappers differ in the form they accept, the error code they return and the allocator that
 * owns the result. No state is shared between calls.
 */
#include "platform/base/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/base/errors.h"
#include "platform/base/memory.h"

namespace zyl::platform {
namespace {

int Hex(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the 36-character plain form.
template <class C>
bool ParsePlain(std::basic_string_view<C> s, GUID* guid) {
  // The exact length is checked first, so the fixed offsets below, including i + 1, stay inside
  // the view.
  if (s.size() != 36) return false;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair read from i never straddles a
    // hyphen. The 32 digits fill exactly 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = Hex(static_cast<char16_t>(static_cast<std::make_unsigned_t<C>>(s[i])));
    int lo = Hex(static_cast<char16_t>(static_cast<std::make_unsigned_t<C>>(s[i + 1])));
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // Text has the most significant digit first: "01234567" gives bytes 01 23 45 67 and Data1
  // 0x01234567 on any byte order. The casts keep a first byte of 0x80 or more from being shifted
  // into the sign bit of an int. The output is written only from here on, so refused text leaves
  // it unchanged.
  guid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

template <class C>
bool ParseAny(std::basic_string_view<C> s, GUID* guid) {
  // The size test must come first, since front() and back() are undefined on an empty view.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return ParsePlain(s.substr(1, 36), guid);
  return ParsePlain(s, guid);
}

template <class C>
std::basic_string<C> Render(const GUID& g, GuidForm form) {
  bool braces = form == GuidForm::kBracedUpper || form == GuidForm::kBracedLower;
  const char* digits = (form == GuidForm::kBracedUpper || form == GuidForm::kPlainUpper) ? "0123456789ABCDEF"
                                                                                          : "0123456789abcdef";
  std::basic_string<C> out;
  out.reserve(38);
  // Emits the highest nibble first: put(0x89AB, 4) shifts by 12, 8, 4 and 0 and appends 8, 9, A,
  // B.
  auto put = [&](uint64_t v, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) out.push_back(static_cast<C>(digits[(v >> (4 * i)) & 0xF]));
  };
  if (braces) out.push_back('{');
  put(g.Data1, 8);
  out.push_back('-');
  put(g.Data2, 4);
  out.push_back('-');
  put(g.Data3, 4);
  out.push_back('-');
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out.push_back('-');
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  if (braces) out.push_back('}');
  return out;
}

bool RandomGuid(GUID* guid) {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop continues from
    // what it already has.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  std::memcpy(&guid->Data1, bytes, 4);
  std::memcpy(&guid->Data2, bytes + 4, 2);
  std::memcpy(&guid->Data3, bytes + 6, 2);
  std::memcpy(guid->Data4, bytes + 8, 8);
  // Sets the version and variant bits: 0xFFFF becomes 0x4FFF here, and a Data4[0] of 0xFF becomes
  // 0xBF below. The third text group thus starts with 4 and the fourth with 8, 9, A or B.
  guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
  return true;
}

HRESULT ToCoTaskString(const GUID& g, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*out) return E_OUTOFMEMORY;
  std::u16string s = Render<char16_t>(g, GuidForm::kBracedUpper);
  // 38 characters plus the terminator that c_str() supplies.
  std::memcpy(*out, s.c_str(), 39 * sizeof(OLECHAR));
  return S_OK;
}

// The caller's `error` is returned for malformed text only; a null output gives E_INVALIDARG
// whichever function was called.
HRESULT FromBraced(LPCOLESTR text, GUID* guid, HRESULT error) {
  if (!guid) return E_INVALIDARG;
  if (!text) {
    *guid = GUID_NULL;
    return S_OK;
  }
  std::u16string_view s(text);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}' && ParsePlain(s.substr(1, 36), guid)) return S_OK;
  *guid = GUID_NULL;
  return error;
}

template <class C>
RPC_STATUS UuidFrom(const C* text, UUID* uuid) {
  if (!uuid) return RPC_S_INVALID_STRING_UUID;
  if (!text) {
    *uuid = GUID_NULL;
    return RPC_S_OK;
  }
  // Unlike FromBraced, a refusal leaves *uuid as it was.
  return ParsePlain(std::basic_string_view<C>(text), uuid) ? RPC_S_OK : RPC_S_INVALID_STRING_UUID;
}

// The string comes from malloc, so it must be released through RpcStringFreeA or RpcStringFreeW,
// which call free.
template <class C>
RPC_STATUS UuidTo(const UUID* uuid, C** text) {
  if (!uuid || !text) return RPC_S_INVALID_ARG;
  std::basic_string<C> s = Render<C>(*uuid, GuidForm::kPlainLower);
  *text = static_cast<C*>(std::malloc((s.size() + 1) * sizeof(C)));
  if (!*text) return RPC_S_OUT_OF_MEMORY;
  std::memcpy(*text, s.c_str(), (s.size() + 1) * sizeof(C));
  return RPC_S_OK;
}

}  // namespace

// The null check belongs here because ParsePlain writes through the pointer unchecked.
bool ParseGuid(std::u16string_view text, GUID* guid) { return guid && ParseAny(text, guid); }
bool ParseGuid(std::string_view text, GUID* guid) { return guid && ParseAny(text, guid); }
std::u16string FormatGuid(const GUID& guid, GuidForm form) { return Render<char16_t>(guid, form); }
std::string FormatGuidA(const GUID& guid, GuidForm form) { return Render<char>(guid, form); }

}  // namespace zyl::platform

using namespace zyl::platform;

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cch_max) {
  // A short buffer is left untouched, not filled with truncated text.
  if (!buffer || cch_max < 39) return 0;
  std::u16string s = Render<char16_t>(guid, GuidForm::kBracedUpper);
  std::memcpy(buffer, s.c_str(), 39 * sizeof(OLECHAR));
  return 39;
}
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out) { return ToCoTaskString(clsid, out); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* out) { return ToCoTaskString(iid, out); }
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) { return FromBraced(text, clsid, CO_E_CLASSSTRING); }
HRESULT IIDFromString(LPCOLESTR text, LPIID iid) { return FromBraced(text, iid, E_INVALIDARG); }

RPC_STATUS UuidFromStringA(RPC_CSTR text, UUID* uuid) { return UuidFrom(reinterpret_cast<const char*>(text), uuid); }
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) { return UuidFrom(static_cast<const WCHAR*>(text), uuid); }
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
  return UuidTo(uuid, reinterpret_cast<char**>(text));
}
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text) { return UuidTo(uuid, text); }
RPC_STATUS RpcStringFreeA(RPC_CSTR* text) {
  if (text) {
    // A null string is accepted, as free ignores it; clearing the pointer makes a repeated call do
    // nothing.
    std::free(*text);
    *text = nullptr;
  }
  return RPC_S_OK;
}
RPC_STATUS RpcStringFreeW(RPC_WSTR* text) {
  if (text) {
    std::free(*text);
    *text = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS UuidCreate(UUID* uuid) {
  if (!uuid) return RPC_S_INVALID_ARG;
  return RandomGuid(uuid) ? RPC_S_OK : RPC_S_UUID_NO_ADDRESS;
}
HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  return RandomGuid(guid) ? S_OK : HRESULT_FROM_WIN32(RPC_S_UUID_NO_ADDRESS);
}
