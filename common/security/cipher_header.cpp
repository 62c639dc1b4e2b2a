#include "common/security/cipher_header.h"

#include <cstring>

namespace zyl::tcp {

bool CipherHeader::Read(const BYTE* sealed, size_t sealed_length, CipherHeader* header) {
  if (sealed == nullptr || header == nullptr || sealed_length < kSize) return false;
  CipherHeader h;
  h.cipher_length = LoadU32(sealed + kCipherLengthOffset);
  h.iv_length = LoadU32(sealed + kIvLengthOffset);
  if (h.cipher_length != sealed_length - kSize || h.iv_length > kMaxIvLength) return false;
  std::memcpy(h.iv_area.data(), sealed, kMaxIvLength);
  std::memcpy(h.nonce.data(), sealed + kNonceOffset, kNonceLength);
  std::memcpy(h.tag.data(), sealed + kTagOffset, kTagLength);
  *header = h;
  return true;
}

void CipherHeader::Write(BYTE* out) const {
  std::memset(out, 0, kSize);
  std::memcpy(out, iv_area.data(), kMaxIvLength);
  StoreU32(out + kIvLengthOffset, iv_length);
  std::memcpy(out + kNonceOffset, nonce.data(), kNonceLength);
  std::memcpy(out + kTagOffset, tag.data(), kTagLength);
  StoreU32(out + kCipherLengthOffset, cipher_length);
}

}  // namespace zyl::tcp
