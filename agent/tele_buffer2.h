// CTeleBuffer2: the codec of the agents' discovery telegrams, read by every
// computer of the plant network (the bytes below must not change).
//
// A telegram is an ASCII header text and a UTF-16LE XML body with its
// terminating zero character:
//   V1  "zyl_ver01_<cast>_<kind>" + zero byte, padded to 32 bytes; the body
//       always splay coded; no check value, never encrypted.
//   V2  "zyl_v~$02_<cast>_<kind>_crKKSS_ck<adler>_h64_c<n>_cs<cs>_us<us>_
//       t<send time>_c<counter>" + zero byte + one pad byte (100 bytes); the
//       body compressed with n = 0 (none), 1 (zlib) or 2 (splay). The check
//       value is zlib's Adler-32 over bytes 34..end, so the cast bytes (10-11)
//       may be rewritten after encoding. With a cipher, bytes 23..end are
//       replaced by the cipher's output (AES-GCM: 72 more bytes).
//
// Received datagrams are untrusted: every field is checked against the
// datagram before it is used; the announced uncompressed size is capped at
// kMaxBodyBytes and only reserved after length and check value have passed.
// A decoder holding a cipher refuses V2 telegrams in the clear and telegrams
// whose send time is further than the maximum age from its own clock.
//
// Ownership: the codec owns one growable buffer, reused for every telegram;
// Data() after Encode and the text of Decode point into it and are valid
// until the codec is used again. It holds one reference on its cipher.
// Threads: one thread at a time per instance.
#pragma once

#include <vector>

#include "platform/base/types.h"

namespace zyl::agent {

class CTeleCrypto;

// HRESULT of a cipher whose kind differs from the telegram's.
inline constexpr HRESULT kBadProviderType = static_cast<HRESULT>(0x80090014u);  // NTE_BAD_PROV_TYPE
// HRESULT of an authenticated telegram outside the freshness window.
inline constexpr HRESULT kTelegramTooOld = static_cast<HRESULT>(0x80070576u);  // ERROR_TIME_SKEW

class CTeleBuffer2 {
 public:
  static constexpr WORD kHeaderLengthV1 = 32;
  static constexpr WORD kHeaderLengthV2 = 100;
  // Bytes before the encrypted region of a V2 telegram.
  static constexpr DWORD kClearPrefix = 23;
  // The largest uncompressed body a received V2 telegram may announce.
  static constexpr DWORD kMaxBodyBytes = 1u << 20;
  // Room granted to the splay decoder of a V1 body.
  static constexpr DWORD kV1BodyRoom = 256000;
  static constexpr LONGLONG kDefaultMaxTelegramAge = 120;

  // Seconds since 1970 UTC; replaceable for tests.
  using Clock = LONGLONG (*)();

  // 1: V1 codec; 0 or 2: V2 codec.
  explicit CTeleBuffer2(WORD version);
  ~CTeleBuffer2();
  CTeleBuffer2(const CTeleBuffer2&) = delete;
  CTeleBuffer2& operator=(const CTeleBuffer2&) = delete;

  // Takes a reference on `cipher` (may be null) and drops the one held.
  void SetCrypto(CTeleCrypto* cipher);
  CTeleCrypto* Crypto() const { return m_cipher; }
  void SetClock(Clock clock) { m_clock = clock; }
  // Seconds a decrypted telegram's send time may differ from the clock.
  void SetMaxTelegramAge(LONGLONG seconds) { m_maxAge = seconds; }
  LONGLONG MaxTelegramAge() const { return m_maxAge; }

  // Encodes `body` for `destination` ("*..." multicast, else unicast). On
  // success the telegram is Data()[0 .. *length).
  HRESULT Encode(const WCHAR* body, const WCHAR* destination, DWORD* length, ULONGLONG counter,
                 int compression);
  const BYTE* Data() const { return m_buffer.data(); }

  // Validates, decrypts in place (inside `bytes`) and decompresses one
  // datagram; *text then points at the body inside the codec's buffer.
  HRESULT Decode(BYTE* bytes, DWORD length, const WCHAR** text);

  void Reset();

  WORD Version() const { return m_version; }
  WORD HeaderLength() const { return m_headerLength; }
  int Compression() const { return m_compression; }
  int EncryptionKind() const { return m_encKind; }
  int EncryptionSubKind() const { return m_encSubKind; }
  DWORD CompressedSize() const { return m_compressedSize; }
  DWORD UncompressedSize() const { return m_uncompressedSize; }
  DWORD CheckValue() const { return m_checkValue; }
  LONGLONG SendTime() const { return m_sendTime; }
  ULONGLONG Counter() const { return m_counter; }
  const char* Cast() const { return m_cast; }
  const char* Kind() const { return m_kind; }

 private:
  HRESULT ParseClearPrefix(const BYTE* bytes, DWORD length);
  HRESULT ParseV2Sizes(const BYTE* bytes, DWORD length);
  HRESULT Decompress(const BYTE* body, const WCHAR** text);
  void PrintHeader(const char* cast, const char* kind);

  const WORD m_codecVersion;
  WORD m_version;
  WORD m_headerLength;
  int m_compression = 0;
  int m_encKind = 0;
  int m_encSubKind = 0;
  DWORD m_compressedSize = 0;
  DWORD m_uncompressedSize = 0;
  DWORD m_checkValue = 0;
  LONGLONG m_sendTime = 0;
  ULONGLONG m_counter = 0;
  char m_cast[3] = {};
  char m_kind[3] = {};
  char m_headerScratch[kHeaderLengthV2] = {};
  CTeleCrypto* m_cipher = nullptr;
  std::vector<BYTE> m_buffer;
  Clock m_clock;
  LONGLONG m_maxAge = kDefaultMaxTelegramAge;
};

// Kind code of a body text ("ci", "oi", "ol", "cd", "rc", "ct" or "nn").
const char* TelegramKindOf(const WCHAR* body);

}  // namespace zyl::agent
