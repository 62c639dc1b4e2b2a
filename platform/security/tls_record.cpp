/*
 * Protects TLS 1.3 records for one direction, encrypting or decrypting them in the caller's
 * buffers. Key stores a traffic secret and Derive expands it into a cipher key and an IV; NextKey
 * replaces the secret with its successor and derives again. Seal and Open mix the IV with a
 * running sequence number to get each record's nonce, and advance that number only on success, so
 * both ends must process records in the same order. No lock is taken here, so callers must
 * serialise their use of a direction.
 */
#include "platform/security/tls_record.h"

#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <cstring>
#include <limits>

namespace zyl::platform::tls {
namespace {

constexpr unsigned char kApplicationData = 23;
constexpr size_t kMaxInnerPlaintext = 16384 + 1;  // data and content type

}  // namespace

bool ExpandLabel(const EVP_MD* md, const unsigned char* secret, size_t secret_length,
                 const char* label, unsigned char* out, size_t length) {
  static constexpr char kPrefix[] = "tls13 ";
  const size_t label_length = sizeof(kPrefix) - 1 + std::strlen(label);
  // The label limit keeps the length byte from overflowing and bounds the copies into info, whose
  // 259 bytes fit the largest case exactly.
  if (md == nullptr || length > 0xFFFF || label_length > 255) return false;
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; }
  unsigned char info[2 + 1 + 255 + 1];
  // For label "key" and length 16 this builds 00 10, then 09, then "tls13 key", then 00: 13 bytes
  // in all.
  size_t at = 0;
  info[at++] = static_cast<unsigned char>(length >> 8);
  info[at++] = static_cast<unsigned char>(length);
  info[at++] = static_cast<unsigned char>(label_length);
  std::memcpy(info + at, kPrefix, sizeof(kPrefix) - 1);
  at += sizeof(kPrefix) - 1;
  std::memcpy(info + at, label, label_length - (sizeof(kPrefix) - 1));
  at += label_length - (sizeof(kPrefix) - 1);
  // A zero length byte stands for the empty context.
  info[at++] = 0;
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t made = length;
  // Expand-only mode, because the traffic secret is already a pseudorandom key and needs no
  // extract step. The chain stops at the first failure.
  const bool ok = kdf != nullptr && EVP_PKEY_derive_init(kdf) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_mode(kdf, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(kdf, md) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(kdf, secret, static_cast<int>(secret_length)) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(kdf, info, static_cast<int>(at)) == 1 &&
                  EVP_PKEY_derive(kdf, out, &made) == 1 && made == length;
  EVP_PKEY_CTX_free(kdf);
  return ok;
}

RecordDirection::~RecordDirection() { Clear(); }

// Leaves ctx_ null, which is what makes Seal, Open and NextKey refuse to work until Key succeeds
// again.
void RecordDirection::Clear() {
  EVP_CIPHER_CTX_free(ctx_);  // clears the key schedule
  ctx_ = nullptr;
  short_key_.Clear();
  OPENSSL_cleanse(secret_, sizeof(secret_));
  OPENSSL_cleanse(iv_, sizeof(iv_));
  secret_length_ = 0;
  sequence_ = 0;
}

bool RecordDirection::Key(bool seal, const EVP_CIPHER* cipher, const EVP_MD* md,
                          const unsigned char* secret, size_t secret_length) {
  // Clearing before the checks means a rejected call leaves the direction without a key, not on
  // its previous one.
  Clear();
  if (cipher == nullptr || md == nullptr || secret == nullptr ||
      secret_length != static_cast<size_t>(EVP_MD_get_size(md)) || secret_length > kMaxSecret ||
      EVP_CIPHER_get_iv_length(cipher) != static_cast<int>(sizeof(iv_)))
    return false;
  seal_ = seal;
  cipher_ = cipher;
  md_ = md;
  std::memcpy(secret_, secret, secret_length);
  secret_length_ = secret_length;
  return Derive();
}

bool RecordDirection::NextKey() {
  if (ctx_ == nullptr) return false;
  unsigned char next[kMaxSecret];
  const size_t length = secret_length_;
  // Expands into a separate buffer, since the current secret is the input of the expansion.
  const bool ok = ExpandLabel(md_, secret_, length, "traffic upd", next, length);
  // Derive assigns ctx_ without freeing it, so the old context has to go first.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  if (ok) std::memcpy(secret_, next, length);
  OPENSSL_cleanse(next, sizeof(next));
  if (!ok) {
    Clear();
    return false;
  }
  return Derive();
}

bool RecordDirection::Derive() {
  unsigned char key[EVP_MAX_KEY_LENGTH];
  const int key_length = EVP_CIPHER_get_key_length(cipher_);
  bool ok = key_length > 0 && static_cast<size_t>(key_length) <= sizeof(key) &&
            ExpandLabel(md_, secret_, secret_length_, "key", key, static_cast<size_t>(key_length)) &&
            ExpandLabel(md_, secret_, secret_length_, "iv", iv_, sizeof(iv_));
  if (ok) {
    ctx_ = EVP_CIPHER_CTX_new();
    // Only the key is set here; Seal and Open supply a nonce for each record.
    ok = ctx_ != nullptr &&
         (seal_ ? EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key, nullptr)
                : EVP_DecryptInit_ex(ctx_, cipher_, nullptr, key, nullptr)) == 1;
  }
  // Without the processor's instructions every record goes through the
  // context.
  const int nid = EVP_CIPHER_get_nid(cipher_);
  if (ok && (nid == NID_aes_128_gcm || nid == NID_aes_256_gcm))
    short_key_.SetKey(key, static_cast<size_t>(key_length));
  else
    short_key_.Clear();
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) Clear();
  // Numbering restarts with every new key, as the peer's does.
  sequence_ = 0;
  return ok;
}

void RecordDirection::Nonce(unsigned char* nonce) const {
  std::memcpy(nonce, iv_, sizeof(iv_));
  // XORs the big-endian sequence number into the last eight bytes. For sequence 258 (0x0102),
  // nonce[11] is XORed with 2 and nonce[10] with 1.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
}

bool RecordDirection::Seal(unsigned char content_type, unsigned char* header, unsigned char* data,
                           size_t length, unsigned char* trailer) {
  // Up to 16384 data bytes fit, as the content type takes one more. Stopping at the highest
  // sequence number keeps the counter from wrapping and repeating a nonce under the same key.
  if (ctx_ == nullptr || !seal_ || length + 1 > kMaxInnerPlaintext ||
      sequence_ == std::numeric_limits<uint64_t>::max())
    return false;
  // The header must be complete before encryption because it is authenticated too. A body of 300
  // bytes is written as 1, 44.
  const size_t body = length + kTrailer;
  header[0] = kApplicationData;  // the outer type of every protected record
  header[1] = 3;
  header[2] = 3;
  header[3] = static_cast<unsigned char>(body >> 8);
  header[4] = static_cast<unsigned char>(body);
  unsigned char nonce[12];
  Nonce(nonce);
  if (length + 1 <= AesGcmPass::kShortRecord && short_key_.ready()) {
    AesGcmPass pass(short_key_, nonce);
    pass.AddAuthenticatedData(header, kHeader);
    pass.Encrypt(data, data, length);
    // The content type is the last plaintext byte, so it continues the same encryption after the
    // data. Its ciphertext goes to trailer[0] and the tag follows it.
    pass.Encrypt(&content_type, trailer, 1);
    pass.Tag(trailer + 1);
    ++sequence_;
    return true;
  }
  unsigned char end[16];
  int n = 0;
  // Same layout as the short path. An empty record skips the data update and encrypts just the
  // type byte.
  const bool ok =
      EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
      EVP_EncryptUpdate(ctx_, nullptr, &n, header, static_cast<int>(kHeader)) == 1 &&
      (length == 0 || (EVP_EncryptUpdate(ctx_, data, &n, data, static_cast<int>(length)) == 1 &&
                       n == static_cast<int>(length))) &&
      EVP_EncryptUpdate(ctx_, trailer, &n, &content_type, 1) == 1 && n == 1 &&
      EVP_EncryptFinal_ex(ctx_, end, &n) == 1 && n == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), trailer + 1) == 1;
  if (ok) ++sequence_;
  return ok;
}

RecordDirection::Opened RecordDirection::Open(const unsigned char* header, unsigned char* body,
                                              size_t length, size_t* plain_length,
                                              unsigned char* content_type) {
  // The minimum length leaves room for a type byte and the tag, and is tested first so that the
  // subtraction cannot wrap. Wrong state is reported as kAltered as well.
  if (ctx_ == nullptr || seal_ || length < kTrailer || length - kTag > kMaxInnerPlaintext + 255 ||
      sequence_ == std::numeric_limits<uint64_t>::max())
    return Opened::kAltered;
  const size_t inner = length - kTag;
  unsigned char nonce[12];
  Nonce(nonce);
  unsigned char tag[kTag];
  std::memcpy(tag, body + inner, kTag);
  unsigned char end[16];
  int n = 0;
  // Both paths decrypt in place before the tag is verified, so body must not be used until ok is
  // known.
  bool ok = false;
  if (inner <= AesGcmPass::kShortRecord && short_key_.ready()) {
    AesGcmPass pass(short_key_, nonce);
    pass.AddAuthenticatedData(header, kHeader);
    pass.Decrypt(body, body, inner);
    ok = pass.CheckTag(tag);
  } else {
    ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(ctx_, nullptr, &n, header, static_cast<int>(kHeader)) == 1 &&
         EVP_DecryptUpdate(ctx_, body, &n, body, static_cast<int>(inner)) == 1 &&
         n == static_cast<int>(inner) &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx_, end, &n) == 1;
  }
  if (!ok) {
    OPENSSL_cleanse(body, inner);  // nothing unauthenticated stays readable
    return Opened::kAltered;
  }
  ++sequence_;
  // Padding zeros follow the content type, so the scan runs backwards. For inner bytes 65, 66, 23,
  // 0, 0 it stops at type_at 3, giving type 23 and a plain length of 2.
  size_t type_at = inner;
  while (type_at != 0 && body[type_at - 1] == 0) --type_at;
  // An authentic record of nothing but zeros still uses up its sequence number, and both output
  // parameters stay unset.
  if (type_at == 0) return Opened::kNoContentType;
  *content_type = body[type_at - 1];
  *plain_length = type_at - 1;
  return Opened::kOk;
}

}  // namespace zyl::platform::tls
