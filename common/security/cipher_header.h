// The 72-byte header in front of every AES-sealed payload, followed at once
// by the ciphertext. Integers are little-endian:
//
//   0  32  IV area (the first `iv_length` bytes hold the random IV, the rest 0)
//  32   4  IV length (16 for AES, never above 32)
//  36  12  GCM nonce (CBC: 0)
//  48   4  reserved, 0
//  52  16  GCM tag (CBC: 0)
//  68   4  cipher length = sealed length - 72
//
// A value type: Read checks the parts of the layout that a receiver relies
// on before it touches the ciphertext; Write produces the bytes.
#pragma once

#include <array>
#include <cstddef>

#include "platform/base/types.h"

namespace zyl::tcp {

struct CipherHeader {
  static constexpr DWORD kSize = 72;
  static constexpr DWORD kMaxIvLength = 32;
  static constexpr DWORD kNonceLength = 12;
  static constexpr DWORD kTagLength = 16;
  static constexpr DWORD kIvLengthOffset = 32;
  static constexpr DWORD kNonceOffset = 36;
  static constexpr DWORD kReservedOffset = 48;
  static constexpr DWORD kTagOffset = 52;
  static constexpr DWORD kCipherLengthOffset = 68;

  std::array<BYTE, kMaxIvLength> iv_area{};
  DWORD iv_length = 0;
  std::array<BYTE, kNonceLength> nonce{};
  std::array<BYTE, kTagLength> tag{};
  DWORD cipher_length = 0;

  // Parses the header of a sealed buffer of `sealed_length` bytes. False when
  // the buffer is shorter than the header, the cipher length is not the
  // sealed length minus 72, or the IV length exceeds 32.
  static bool Read(const BYTE* sealed, size_t sealed_length, CipherHeader* header);
  void Write(BYTE* out) const;
};

// Little-endian helpers shared by the package layouts of this folder.
inline void StoreU32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline DWORD LoadU32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
inline void StoreU64(BYTE* p, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline ULONGLONG LoadU64(const BYTE* p) {
  ULONGLONG v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace zyl::tcp
