// The record protection of one direction of an established TLS 1.3 session
// with an AES-GCM cipher suite, keyed from that direction's application
// traffic secret: the record's nonce is the secret's IV with the record's
// sequence number, its additional data the record header, and the inner
// plaintext the data followed by its content type (no padding is added).
//
// The session hands its records to this object once the handshake is done,
// so that a record is sealed and opened where the caller's bytes stand, with
// one cipher context that is keyed once, and without passing the bytes
// through the session's own record buffers. The records are the ones the
// session would write itself; records of the peer's session open here as
// there.
//
// Owned by the TLS context; one thread at a time (the context locks each
// direction apart, so that a seal and an open may overlap). The secret and
// the key schedule are wiped when the object goes or takes a new key.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "platform/security/aes_gcm.h"

namespace zyl::platform::tls {

class RecordDirection {
 public:
  static constexpr size_t kHeader = 5;
  static constexpr size_t kTag = 16;
  // The encrypted content type and the tag follow the data.
  static constexpr size_t kTrailer = 1 + kTag;
  static constexpr size_t kMaxSecret = EVP_MAX_MD_SIZE;

  RecordDirection() = default;
  ~RecordDirection();
  RecordDirection(const RecordDirection&) = delete;
  RecordDirection& operator=(const RecordDirection&) = delete;

  // Keys the direction for sealing (`seal`) or opening from a traffic
  // secret of `md`'s size; the sequence starts at 0. False when the key or
  // the cipher context cannot be made (the direction is then unkeyed).
  bool Key(bool seal, const EVP_CIPHER* cipher, const EVP_MD* md, const unsigned char* secret,
           size_t secret_length);
  // The next generation of the traffic secret (a peer's key update); the
  // sequence starts again at 0.
  bool NextKey();
  bool keyed() const { return ctx_ != nullptr; }

  // Seals one record: writes its header to header[0 .. kHeader), encrypts
  // data[0 .. length) where it stands and writes the encrypted content type
  // and the tag to trailer[0 .. kTrailer). False when the cipher fails or
  // the sequence is used up; nothing is counted then.
  bool Seal(unsigned char content_type, unsigned char* header, unsigned char* data, size_t length,
            unsigned char* trailer);
  enum class Opened { kOk, kAltered, kNoContentType };
  // Opens the body of one record (ciphertext and tag, `length` bytes) where
  // it stands, authenticated with its `header`: *plain_length receives the
  // inner plaintext's length (content type and padding removed) and
  // *content_type its type. kAltered when the record fails authentication,
  // kNoContentType when its plaintext is only padding; the body then holds
  // no plaintext.
  Opened Open(const unsigned char* header, unsigned char* body, size_t length,
              size_t* plain_length, unsigned char* content_type);

 private:
  void Nonce(unsigned char* nonce) const;
  // Derives key and IV of the current secret into the cipher context.
  bool Derive();
  void Clear();

  EVP_CIPHER_CTX* ctx_ = nullptr;
  // The same key for short records, where the processor allows.
  AesGcmKey short_key_;
  const EVP_CIPHER* cipher_ = nullptr;
  const EVP_MD* md_ = nullptr;
  bool seal_ = false;
  unsigned char secret_[kMaxSecret] = {};
  size_t secret_length_ = 0;
  unsigned char iv_[12] = {};
  uint64_t sequence_ = 0;
};

// HKDF-Expand-Label of TLS 1.3 ("tls13 " + label, an empty context) into
// out[0 .. length); false on failure.
bool ExpandLabel(const EVP_MD* md, const unsigned char* secret, size_t secret_length,
                 const char* label, unsigned char* out, size_t length);

}  // namespace zyl::platform::tls
