// The keys that one pre-shared key gives a connection: an AES-256 key per
// direction for sealing packages and a key for the length-prefix check word,
// each derived from the pre-shared key with HKDF-SHA-256 (RFC 5869) under its
// own label. Separate direction keys make a package that is sent back to its
// sender fail authentication, and the check word never shows key bytes.
//
// Derived once per held pre-shared key (at start-up and when the settings
// thread reads a new key) and shared, immutable, by every connection that
// uses it (std::shared_ptr<const PskSessionKeys>); a connection keeps the
// keys it started with until it is reset. The key bytes are wiped when the
// last holder lets go. Refers to the engine's CBCryptApi, which must outlive
// it. Any thread may read it. A connection seals with keys of its own, made
// from these and both sides' fresh nonces (ForConnection), so that nothing
// recorded from one connection opens in another.
//
// Check words: a package prefix carries the check word of its 16-bit length,
// so each of the 65536 words is computed once per check-word key (HMAC-SHA-256
// through a keyed context kept for the key, absorbed label included, copied
// per computation) and then read from a table that the base keys and every
// connection made from them share.
#pragma once

#include <array>
#include <memory>

#include "common/security/bcrypt_api.h"
#include "platform/base/types.h"

namespace zyl::tcp {

class CheckWordTable;

// Which end of a TCP connection a side is: the one that connected or the
// one that accepted (the listening engine).
enum class ConnectionRole { kConnecting, kListening };

class PskSessionKeys {
 public:
  static constexpr DWORD kKeyLength = 32;

  // Derives the keys of `psk` (which must not be empty). Null, with *result
  // set, when the cryptography library cannot compute them.
  static std::shared_ptr<const PskSessionKeys> Derive(CBCryptApi& api, const BYTE* psk,
                                                      DWORD psk_length, HRESULT* result);
  // The keys of one connection: each direction's key becomes HMAC-SHA-256
  // under that key of a label and both sides' nonces (each
  // PskKeyAgreement::kNonceLength bytes); the check-word key stays, since
  // package prefixes are framed before the nonces are known. Null, with
  // *result set, when they cannot be computed.
  std::shared_ptr<const PskSessionKeys> ForConnection(const BYTE* connecting_nonce,
                                                      const BYTE* listening_nonce,
                                                      HRESULT* result) const;
  ~PskSessionKeys();
  PskSessionKeys(const PskSessionKeys&) = delete;
  PskSessionKeys& operator=(const PskSessionKeys&) = delete;

  // The key with which the side in `role` seals, and the one with which it
  // opens what its peer sealed.
  const BYTE* SealKey(ConnectionRole role) const;
  const BYTE* OpenKey(ConnectionRole role) const;
  // HMAC-SHA-256 under the check-word key of "length check word" and the
  // length (2 bytes, little-endian), cut to its first 16 bits (little-endian).
  // Computed on the first request for a length, from the shared table after.
  bool CheckWord(WORD length, WORD* word) const;

  CBCryptApi& api() const { return api_; }

 private:
  explicit PskSessionKeys(CBCryptApi& api) : api_(api) {}

  CBCryptApi& api_;
  std::array<BYTE, kKeyLength> connecting_to_listening_{};
  std::array<BYTE, kKeyLength> listening_to_connecting_{};
  std::array<BYTE, kKeyLength> check_word_{};
  std::shared_ptr<CheckWordTable> check_words_;  // of check_word_; never null
};

}  // namespace zyl::tcp
