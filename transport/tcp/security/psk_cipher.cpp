/*
 * Seals and opens the packages of one connection with AES-256-GCM. SetKeys must succeed first;
 * after that each record supplies only its nonce, and the key schedules stay in place. Seal and
 * Open allocate a buffer and hand over to SealInto and OpenInto, while OpenInto and OpenSplit both
 * end in OpenParts, which picks the direct cipher or the library's contexts by record length.
 * Plaintext reaches the output before the tag is checked, so Opened wipes it on failure and
 * callers may read it only after true.
 */
#include "transport/tcp/security/psk_cipher.h"

#include <openssl/evp.h>

#include <string.h>

#include <climits>
#include <cstring>

#include "common/security/cipher_header.h"
#include "common/security/sealed_record.h"
#include "platform/base/memory.h"

namespace zyl::tcp {

namespace {

constexpr DWORD kIvLength = 16;  // the AES block length, as the header has always said

// Asks for at least one byte, so that a record without data still gets a non-null buffer, which
// OpenParts requires.
BYTE* NewBytes(size_t length) {
  return static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, length == 0 ? 1 : length));
}

}  // namespace

PskCipher::~PskCipher() { Reset(); }

void PskCipher::Reset() {
  EVP_CIPHER_CTX_free(seal_);  // clears the key schedule
  EVP_CIPHER_CTX_free(open_);
  seal_ = open_ = nullptr;
  short_seal_.Clear();
  short_open_.Clear();
}

bool PskCipher::SetKeys(const BYTE* seal_key, const BYTE* open_key, const BYTE* nonce_base) {
  // A failed call leaves the object without keys, not with the old ones.
  Reset();
  if (seal_key == nullptr || open_key == nullptr || nonce_base == nullptr) return false;
  seal_ = EVP_CIPHER_CTX_new();
  open_ = EVP_CIPHER_CTX_new();
  // Only the keys are set here. GCM's default nonce length of 12 bytes matches nonce_base_, so no
  // length has to be configured.
  if (seal_ == nullptr || open_ == nullptr ||
      EVP_EncryptInit_ex(seal_, EVP_aes_256_gcm(), nullptr, seal_key, nullptr) != 1 ||
      EVP_DecryptInit_ex(open_, EVP_aes_256_gcm(), nullptr, open_key, nullptr) != 1) {
    Reset();
    return false;
  }
  // Without the processor's instructions every record goes through the
  // library's contexts.
  short_seal_.SetKey(seal_key, 32);
  short_open_.SetKey(open_key, 32);
  std::memcpy(nonce_base_.data(), nonce_base, nonce_base_.size());
  return true;
}

static_assert(PskCipher::kOverhead == CipherHeader::kSize + SealedRecord::kPrefixSize);

bool PskCipher::Seal(ULONGLONG counter, const BYTE* data, DWORD length, HeapBuffer* sealed) {
  // The cipher library takes int lengths, and the bound also keeps the added 84 bytes from
  // wrapping. An empty record passes here, but SealInto refuses it.
  if (sealed == nullptr || length > INT_MAX - kOverhead) return false;
  BYTE* out = NewBytes(SealedLength(length));
  if (out == nullptr) return false;
  HeapBuffer owner;
  // Owned before sealing starts, so a failure frees the buffer and leaves *sealed as it was.
  owner.Adopt(out, SealedLength(length));
  if (!SealInto(counter, data, length, out, SealedLength(length))) return false;
  *sealed = std::move(owner);
  return true;
}

bool PskCipher::SealInto(ULONGLONG counter, const BYTE* data, DWORD length, BYTE* out,
                         DWORD room) {
  if (!ready() || data == nullptr || length == 0 || out == nullptr ||
      length > INT_MAX - kOverhead || room < SealedLength(length))
    return false;
  // For 100 data bytes the record is 112 bytes long and the package 184.
  const DWORD record_length = SealedRecord::kPrefixSize + length;
  BYTE prefix[SealedRecord::kPrefixSize];
  SealedRecord::Build(counter, nullptr, 0, prefix);  // counter, then the checksum below
  StoreU32(prefix + 8, SealedRecord::Adler32(data, length));
  std::memset(out, 0, CipherHeader::kSize);
  BYTE* nonce = out + CipherHeader::kNonceOffset;
  std::memcpy(nonce, nonce_base_.data(), nonce_base_.size());
  // The counter goes into nonce bytes 4 to 11, low byte first: counter 0x0102 changes byte 4 by
  // 0x02 and byte 5 by 0x01. Distinct counters therefore give distinct nonces under one base.
  // Callers must not repeat a counter, since a reused GCM nonce breaks both secrecy and
  // authentication.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<BYTE>(counter >> (8 * i));
  StoreU32(out + CipherHeader::kIvLengthOffset, kIvLength);

  BYTE* cipher = out + CipherHeader::kSize;
  // Both paths must write the same format, since the opening side picks its path by its own
  // processor.
  if (record_length <= zyl::platform::AesGcmPass::kShortRecord && short_seal_.ready()) {
    zyl::platform::AesGcmPass pass(short_seal_, nonce);
    pass.Encrypt(prefix, cipher, SealedRecord::kPrefixSize);
    pass.Encrypt(data, cipher + SealedRecord::kPrefixSize, length);
    pass.Tag(out + CipherHeader::kTagOffset);
    StoreU32(out + CipherHeader::kCipherLengthOffset, record_length);
    return true;
  }
  int n1 = 0, n2 = 0, n3 = 0;
  if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(seal_, cipher, &n1, prefix, SealedRecord::kPrefixSize) != 1 ||
      EVP_EncryptUpdate(seal_, cipher + n1, &n2, data, static_cast<int>(length)) != 1 ||
      EVP_EncryptFinal_ex(seal_, cipher + n1 + n2, &n3) != 1 ||
      static_cast<DWORD>(n1 + n2 + n3) != record_length ||
      EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, CipherHeader::kTagLength,
                          out + CipherHeader::kTagOffset) != 1)
    return false;
  StoreU32(out + CipherHeader::kCipherLengthOffset, record_length);
  return true;
}

bool PskCipher::Open(const BYTE* sealed, DWORD length, HeapBuffer* data, ULONGLONG* counter) {
  // Checked before the subtraction below, which would wrap for a shorter package.
  if (data == nullptr || length < kOverhead) return false;
  const DWORD data_length = length - kOverhead;
  BYTE* plain = NewBytes(data_length);
  if (plain == nullptr) return false;
  HeapBuffer owner;
  owner.Adopt(plain, data_length);
  DWORD opened = 0;
  if (!OpenInto(sealed, length, plain, data_length, &opened, counter)) return false;
  *data = std::move(owner);
  return true;
}

bool PskCipher::OpenInto(const BYTE* sealed, DWORD length, BYTE* out, DWORD room,
                         DWORD* data_length, ULONGLONG* counter) {
  if (sealed == nullptr || length < kOverhead) return false;
  return OpenParts(sealed, length, sealed + kOverhead, out, room, data_length, counter);
}

bool PskCipher::OpenSplit(const BYTE* head, BYTE* data, DWORD length, ULONGLONG* counter) {
  if (head == nullptr || data == nullptr || length > INT_MAX - kOverhead) return false;
  DWORD opened = 0;
  // The header must account for the whole of `data`: with 100 bytes it has to state a cipher
  // length of 112.
  return OpenParts(head, kOverhead + length, data, data, length, &opened, counter) &&
         opened == length;
}

bool PskCipher::OpenParts(const BYTE* head, DWORD sealed_length, const BYTE* in, BYTE* out,
                          DWORD room, DWORD* data_length, ULONGLONG* counter) {
  CipherHeader header;
  // The minimum cipher length is tested before the subtraction in the room test, so that cannot
  // wrap. A refusal here leaves `out` untouched.
  if (!ready() || out == nullptr || data_length == nullptr || counter == nullptr ||
      !CipherHeader::Read(head, sealed_length, &header) ||
      header.cipher_length < SealedRecord::kPrefixSize || header.cipher_length > INT_MAX ||
      room < header.cipher_length - SealedRecord::kPrefixSize)
    return false;
  // The record's prefix is opened into a buffer of its own and the data
  // straight into place, each part checksummed while it is still in the
  // cache; nothing is moved afterwards.
  const DWORD plain_length = header.cipher_length - SealedRecord::kPrefixSize;
  BYTE prefix[SealedRecord::kPrefixSize];
  if (header.cipher_length <= zyl::platform::AesGcmPass::kShortRecord && short_open_.ready()) {
    zyl::platform::AesGcmPass pass(short_open_, header.nonce.data());
    pass.Decrypt(head + CipherHeader::kSize, prefix, SealedRecord::kPrefixSize);
    pass.Decrypt(in, out, plain_length);
    const bool ok = pass.CheckTag(header.tag.data()) &&
                    LoadU32(prefix + 8) == SealedRecord::Adler32(out, plain_length);
    return Opened(ok, prefix, out, plain_length, data_length, counter);
  }
  BYTE tail[16];  // GCM's final step writes nothing
  int n = 0;
  bool ok = EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, header.nonce.data()) == 1 &&
            EVP_DecryptUpdate(open_, prefix, &n, head + CipherHeader::kSize,
                              SealedRecord::kPrefixSize) == 1 &&
            n == static_cast<int>(SealedRecord::kPrefixSize);
  DWORD adler = 1;
  // A step takes a whole chunk's data (31440 bytes): each one costs the
  // cipher a call and the partial blocks at its ends, and 32 KiB are still
  // in the cache when they are checksummed.
  constexpr DWORD kStep = 32 * 1024;
  DWORD done = 0;
  // 70000 bytes are opened in steps of 32768, 32768 and 4464.
  while (ok && done < plain_length) {
    const DWORD step = plain_length - done < kStep ? plain_length - done : kStep;
    ok = EVP_DecryptUpdate(open_, out + done, &n, in + done, static_cast<int>(step)) == 1 &&
         n == static_cast<int>(step);
    if (ok) adler = SealedRecord::Adler32Update(adler, out + done, step);
    // Counted even when the step failed, so that Opened also wipes what that step may have
    // written.
    done += step;
  }
  // The tag must be set before the final call, which compares it.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, CipherHeader::kTagLength,
                           header.tag.data()) == 1 &&
       EVP_DecryptFinal_ex(open_, tail, &n) == 1 && n == 0 && LoadU32(prefix + 8) == adler;
  return Opened(ok, prefix, out, done, data_length, counter);
}

bool PskCipher::Opened(bool ok, BYTE* prefix, BYTE* out, DWORD written, DWORD* data_length,
                       ULONGLONG* counter) {
  const ULONGLONG value = LoadU64(prefix);
  explicit_bzero(prefix, SealedRecord::kPrefixSize);
  // On failure *counter and *data_length keep their old values.
  if (!ok) {
    explicit_bzero(out, written);  // nothing unauthenticated stays readable
    return false;
  }
  *counter = value;
  *data_length = written;
  return true;
}

}  // namespace zyl::tcp
