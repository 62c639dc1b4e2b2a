#include "agent/tele_buffer2.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "agent/tele_crypto.h"
#include "commlib/splay_coder.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/win_time.h"

namespace zyl::agent {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WCHAR text is sent as it lies in memory");

namespace {

constexpr const char kPrefixV1[] = "zyl_ver";
constexpr const char kPrefixV2[] = "zyl_v~$";
constexpr size_t kPrefixLength = 7;
// The check value covers the telegram from the "h" field on.
constexpr DWORD kCheckedFrom = 34;
// Room behind a body for the cipher and the compressor's worst case.
constexpr DWORD kSpareRoom = 256;

LONGLONG SecondsSince1970() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<LONGLONG>(ticks / 10000000ull) - 11644473600ll;
}

bool SameNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits text[0 .. length) at '_' into exactly `count` tokens.
bool SplitTokens(const char* text, size_t length, const char** tokens, size_t* sizes,
                 size_t count) {
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || text[i] == '_') {
      if (n == count) return false;
      tokens[n] = text + start;
      sizes[n] = i - start;
      ++n;
      start = i + 1;
    }
  }
  return n == count;
}

bool HexValue(const char* text, size_t length, ULONGLONG* value) {
  if (length == 0 || length > 16) return false;
  ULONGLONG v = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<ULONGLONG>(d);
  }
  *value = v;
  return true;
}

// A token of exactly `size` characters that starts with `tag`, followed by
// hex digits.
bool TaggedHex(const char* token, size_t token_size, const char* tag, size_t size,
               ULONGLONG* value) {
  const size_t tag_length = std::strlen(tag);
  return token_size == size && std::memcmp(token, tag, tag_length) == 0 &&
         HexValue(token + tag_length, size - tag_length, value);
}

DWORD Adler32(const BYTE* data, size_t length) {
  uLong adler = adler32(0L, Z_NULL, 0);
  while (length > 0) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
    adler = adler32(adler, data, chunk);
    data += chunk;
    length -= chunk;
  }
  return static_cast<DWORD>(adler);
}

struct KindCode {
  const WCHAR* element;
  const char* code;
};
constexpr KindCode kKindCodes[] = {
    {u"<UBXComputer>", "ci"},  {u"<UBXObject>", "oi"},   {u"<UBXObjectList>", "ol"},
    {u"<UBXCommand>", "cd"},   {u"<REMOTECALL>", "rc"},  {u"<CentralTrace>", "ct"},
};

WCHAR Lower(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

}  // namespace

const char* TelegramKindOf(const WCHAR* body) {
  for (const KindCode& k : kKindCodes) {
    size_t i = 0;
    while (k.element[i] != 0 && body[i] != 0 && Lower(k.element[i]) == Lower(body[i])) ++i;
    if (k.element[i] == 0) return k.code;
  }
  return "nn";
}

CTeleBuffer2::CTeleBuffer2(WORD version)
    : m_codecVersion(version == 1 ? 1 : 2),
      m_version(m_codecVersion),
      m_headerLength(version == 1 ? kHeaderLengthV1 : kHeaderLengthV2),
      m_clock(&SecondsSince1970) {}

CTeleBuffer2::~CTeleBuffer2() { SetCrypto(nullptr); }

void CTeleBuffer2::SetCrypto(CTeleCrypto* cipher) {
  if (cipher != nullptr) cipher->AddRef();
  if (m_cipher != nullptr) m_cipher->Release();
  m_cipher = cipher;
}

void CTeleBuffer2::Reset() {
  m_version = 0;
  m_headerLength = 0;
  m_compression = 0;
  m_encKind = 0;
  m_encSubKind = 0;
  m_compressedSize = 0;
  m_uncompressedSize = 0;
  m_checkValue = 0;
  m_sendTime = 0;
  m_counter = 0;
  m_cast[0] = 0;
  m_kind[0] = 0;
}

void CTeleBuffer2::PrintHeader(const char* cast, const char* kind) {
  char* out = reinterpret_cast<char*>(m_buffer.data());
  if (m_version == 1) {
    std::memset(out, 0, kHeaderLengthV1);
    _snprintf(out, kHeaderLengthV1, "zyl_ver%02d_%s_%s", 1, cast, kind);
    return;
  }
  std::memset(out, 0, kHeaderLengthV2);
  _snprintf(out, kHeaderLengthV2,
            "zyl_v~$%02d_%s_%s_cr%04X_ck%08x_h%02X_c%d_cs%08X_us%08X_t%016I64X_c%016I64X", 2, cast,
            kind, static_cast<unsigned>((m_encKind & 0xFF) << 8 | (m_encSubKind & 0xFF)),
            m_checkValue, static_cast<unsigned>(kHeaderLengthV2), m_compression, m_compressedSize,
            m_uncompressedSize, m_sendTime, m_counter);
}

HRESULT CTeleBuffer2::Encode(const WCHAR* body, const WCHAR* destination, DWORD* length,
                             ULONGLONG counter, int compression) {
  if (body == nullptr || destination == nullptr || length == nullptr) return E_INVALIDARG;
  m_version = m_codecVersion;
  m_headerLength = m_version == 1 ? kHeaderLengthV1 : kHeaderLengthV2;
  *length = 0;
  const char* cast = destination[0] == u'*' ? "mc" : "uc";
  const char* kind = TelegramKindOf(body);
  std::memcpy(m_cast, cast, 3);
  std::memcpy(m_kind, kind, 3);

  m_compression = compression;
  m_encKind = m_cipher != nullptr ? m_cipher->Kind() : 0;
  m_encSubKind = m_cipher != nullptr ? m_cipher->SubKind() : 0;
  if (m_version == 1) {
    m_compression = 2;
    m_encKind = 0;
    m_encSubKind = 0;
  }
  m_counter = counter;
  m_sendTime = m_clock();
  m_checkValue = 0;

  size_t characters = 0;
  while (body[characters] != 0) ++characters;
  if (characters > (kMaxBodyBytes - 2) / 2) return E_INVALIDARG;
  m_uncompressedSize = static_cast<DWORD>(2 * characters + 2);
  const DWORD bound = static_cast<DWORD>(compressBound(m_uncompressedSize));
  const size_t needed = m_headerLength + std::max(m_uncompressedSize, bound) + kSpareRoom;
  if (m_buffer.size() < needed) m_buffer.resize(needed);
  BYTE* area = m_buffer.data() + m_headerLength;
  // WCHAR text in memory is UTF-16LE, the form on the wire.
  const BYTE* source = reinterpret_cast<const BYTE*>(body);
  switch (m_compression) {
    case 0:
      std::memcpy(area, source, m_uncompressedSize);
      m_compressedSize = m_uncompressedSize;
      break;
    case 1: {
      uLongf room = static_cast<uLongf>(m_buffer.size() - m_headerLength);
      if (compress(area, &room, source, m_uncompressedSize) != Z_OK) return E_FAIL;
      m_compressedSize = static_cast<DWORD>(room);
      break;
    }
    case 2: {
      DWORD room = m_uncompressedSize;
      if (QvSplayCompress(source, m_uncompressedSize, area, &room) != 1) return E_FAIL;
      m_compressedSize = room;
      break;
    }
    default:
      return E_INVALIDARG;
  }

  const DWORD total = m_headerLength + m_compressedSize;
  if (m_version == 2) {
    PrintHeader(cast, kind);
    m_checkValue = Adler32(m_buffer.data() + kCheckedFrom, total - kCheckedFrom);
  }
  PrintHeader(cast, kind);
  *length = total;

  if (m_encKind == 0) return S_OK;
  if (m_encKind != CTeleCrypto::kKindCryptoApi && m_encKind != CTeleCrypto::kKindBCrypt) {
    return E_INVALIDARG;
  }
  if (m_cipher == nullptr) return E_NOINTERFACE;
  DWORD region = total - kClearPrefix;
  const HRESULT hr = m_cipher->Encrypt(m_buffer.data() + kClearPrefix, &region,
                                       static_cast<DWORD>(m_buffer.size() - kClearPrefix));
  if (FAILED(hr)) return hr;
  *length = kClearPrefix + region;
  return S_OK;
}

// Version, cast and kind (and for V2 the encryption marker) from the bytes
// that are never encrypted.
HRESULT CTeleBuffer2::ParseClearPrefix(const BYTE* bytes, DWORD length) {
  const bool v1 = SameNoCase(reinterpret_cast<const char*>(bytes), kPrefixV1, kPrefixLength);
  const char* tokens[5];
  size_t sizes[5];
  if (v1) {
    std::memcpy(m_headerScratch, bytes, kHeaderLengthV1);
    const void* zero = std::memchr(m_headerScratch, 0, kHeaderLengthV1);
    if (zero == nullptr) return E_INVALIDARG;
    const size_t text = static_cast<const char*>(zero) - m_headerScratch;
    if (!SplitTokens(m_headerScratch, text, tokens, sizes, 4)) return E_INVALIDARG;
  } else {
    // Bytes 0..22 stand in the clear: five tokens and the '_' before "ck".
    std::memcpy(m_headerScratch, bytes, kClearPrefix);
    if (m_headerScratch[kClearPrefix - 1] != '_') return E_INVALIDARG;
    if (!SplitTokens(m_headerScratch, kClearPrefix - 1, tokens, sizes, 5)) return E_INVALIDARG;
  }
  if (sizes[0] < 3 || !SameNoCase(tokens[0], "zyl", 3)) return E_INVALIDARG;
  if (sizes[1] != 5 || sizes[2] != 2 || sizes[3] != 2) return E_INVALIDARG;
  int version = 0;
  for (size_t i = 3; i < 5; ++i) {
    if (tokens[1][i] < '0' || tokens[1][i] > '9') return E_INVALIDARG;
    version = version * 10 + (tokens[1][i] - '0');
  }
  // The prefix decides the layout; a version token that contradicts it is
  // not a telegram of either form.
  if (version != (v1 ? 1 : 2)) return E_INVALIDARG;
  m_version = static_cast<WORD>(version);
  std::memcpy(m_cast, tokens[2], 2);
  m_cast[2] = 0;
  std::memcpy(m_kind, tokens[3], 2);
  m_kind[2] = 0;
  if (v1) {
    m_headerLength = kHeaderLengthV1;
    m_compression = 2;
    m_compressedSize = length - kHeaderLengthV1;
    m_uncompressedSize = kV1BodyRoom;
    return S_OK;
  }
  ULONGLONG marker = 0;
  if (!TaggedHex(tokens[4], sizes[4], "cr", 6, &marker)) return E_INVALIDARG;
  m_encKind = static_cast<int>(marker >> 8);
  m_encSubKind = static_cast<int>(marker & 0xFF);
  return S_OK;
}

// The V2 fields from "ck" on, in bytes[23 .. 100).
HRESULT CTeleBuffer2::ParseV2Sizes(const BYTE* bytes, DWORD length) {
  if (length < kHeaderLengthV2) return E_INVALIDARG;
  char* rest = m_headerScratch + kClearPrefix;
  std::memcpy(rest, bytes + kClearPrefix, kHeaderLengthV2 - kClearPrefix);
  const void* zero = std::memchr(rest, 0, kHeaderLengthV2 - kClearPrefix);
  if (zero == nullptr) return E_INVALIDARG;
  const char* tokens[7];
  size_t sizes[7];
  if (!SplitTokens(rest, static_cast<const char*>(zero) - rest, tokens, sizes, 7)) {
    return E_INVALIDARG;
  }
  ULONGLONG check, header, compression, cs, us, time, counter;
  if (!TaggedHex(tokens[0], sizes[0], "ck", 10, &check) ||
      !TaggedHex(tokens[1], sizes[1], "h", 3, &header) ||
      !TaggedHex(tokens[2], sizes[2], "c", 2, &compression) ||
      !TaggedHex(tokens[3], sizes[3], "cs", 10, &cs) ||
      !TaggedHex(tokens[4], sizes[4], "us", 10, &us) ||
      !TaggedHex(tokens[5], sizes[5], "t", 17, &time) ||
      !TaggedHex(tokens[6], sizes[6], "c", 17, &counter)) {
    return E_INVALIDARG;
  }
  // The body starts behind the fixed 100-byte header; nothing else is
  // written by any encoder.
  if (header != kHeaderLengthV2) return E_INVALIDARG;
  m_checkValue = static_cast<DWORD>(check);
  m_headerLength = kHeaderLengthV2;
  m_compression = static_cast<int>(compression);
  m_compressedSize = static_cast<DWORD>(cs);
  m_uncompressedSize = static_cast<DWORD>(us);
  m_sendTime = static_cast<LONGLONG>(time);
  m_counter = counter;
  return S_OK;
}

HRESULT CTeleBuffer2::Decode(BYTE* bytes, DWORD length, const WCHAR** text) {
  Reset();
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  if (bytes == nullptr || length < kPrefixLength) return E_INVALIDARG;
  const char* prefix = reinterpret_cast<const char*>(bytes);
  const bool v1 = SameNoCase(prefix, kPrefixV1, kPrefixLength);
  const bool v2 = SameNoCase(prefix, kPrefixV2, kPrefixLength);
  if ((!v1 && !v2) || (v1 && length < kHeaderLengthV1) || (v2 && length < kHeaderLengthV2)) {
    return E_INVALIDARG;
  }
  HRESULT hr = ParseClearPrefix(bytes, length);
  if (FAILED(hr)) return hr;

  if (m_version == 2) {
    if (m_encKind == 0) {
      if (m_cipher != nullptr) return E_ACCESSDENIED;
    } else {
      if (m_encKind != CTeleCrypto::kKindCryptoApi && m_encKind != CTeleCrypto::kKindBCrypt) {
        return E_INVALIDARG;
      }
      if (m_cipher == nullptr) return E_NOINTERFACE;
      if (m_cipher->Kind() != m_encKind || m_cipher->SubKind() != m_encSubKind) {
        return kBadProviderType;
      }
      DWORD region = length - kClearPrefix;
      hr = m_cipher->Decrypt(bytes + kClearPrefix, &region);
      if (FAILED(hr)) return hr;
      length = kClearPrefix + region;
    }
    hr = ParseV2Sizes(bytes, length);
    if (FAILED(hr)) return hr;
  }

  const ULONGLONG expected = static_cast<ULONGLONG>(m_headerLength) + m_compressedSize;
  if (length > expected) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  if (length < expected) return E_PENDING;
  if (m_version == 2) {
    if (Adler32(bytes + kCheckedFrom, length - kCheckedFrom) != m_checkValue) {
      return HRESULT_FROM_WIN32(ERROR_CRC);
    }
    if (m_encKind != 0) {
      const LONGLONG age = m_clock() - m_sendTime;
      if (age > m_maxAge || age < -m_maxAge) return kTelegramTooOld;
    }
    if (m_uncompressedSize > kMaxBodyBytes) return E_INVALIDARG;
  }
  return Decompress(bytes + m_headerLength, text);
}

HRESULT CTeleBuffer2::Decompress(const BYTE* body, const WCHAR** text) {
  // Two spare bytes keep a terminating zero character after any output.
  if (m_buffer.size() < m_uncompressedSize + 2) m_buffer.resize(m_uncompressedSize + 2);
  BYTE* out = m_buffer.data();
  DWORD produced = 0;
  switch (m_compression) {
    case 0:
      if (m_compressedSize > m_uncompressedSize) return E_INVALIDARG;
      if (m_compressedSize != 0) std::memcpy(out, body, m_compressedSize);
      produced = m_compressedSize;
      break;
    case 1: {
      uLongf room = m_uncompressedSize;
      if (uncompress(out, &room, body, m_compressedSize) != Z_OK) return E_FAIL;
      produced = static_cast<DWORD>(room);
      break;
    }
    case 2: {
      DWORD room = m_uncompressedSize;
      if (QvSplayDecompress(body, m_compressedSize, out, &room) != 1) return E_FAIL;
      produced = room;
      break;
    }
    default:
      return E_INVALIDARG;
  }
  m_uncompressedSize = produced;
  // The text must end within what was produced; the wire is UTF-16LE.
  bool terminated = false;
  for (DWORD i = 0; i + 1 < produced; i += 2) {
    if (out[i] == 0 && out[i + 1] == 0) {
      terminated = true;
      break;
    }
  }
  if (!terminated) return E_INVALIDARG;
  *text = reinterpret_cast<const WCHAR*>(out);
  return S_OK;
}

}  // namespace zyl::agent
