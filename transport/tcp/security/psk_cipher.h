// PskCipher: the AES-256-GCM contexts of one connection's pre-shared-key
// sealing, one per direction, keyed once when the connection takes its keys
// so that a package costs only the cipher itself.
//
// Sealed layout (unchanged on the wire): CipherHeader (72 bytes: IV area with
// IV length 16, GCM nonce, tag, cipher length) followed by the GCM ciphertext
// of the SealedRecord {counter, Adler-32, data}; no additional authenticated
// data. Nonces: a 96-bit value drawn once per connection and direction, with
// the package counter (which the record carries and the receiver checks)
// added into its low 64 bits by exclusive or. The counter never repeats on a
// connection, and the random part keeps two connections that share the
// pre-shared key (and so the keys) from using the same nonce. The IV area is
// not used by GCM and is sent as zeros.
//
// Owned by the connection's ConnectionSeal, which serialises the seals of the
// connection under its send lock; opens come one at a time from the package
// dispatch. Not thread-safe beyond that.
#pragma once

#include <array>

#include "platform/base/types.h"
#include "platform/security/aes_gcm.h"
#include "transport/tcp/security/heap_buffer.h"

struct evp_cipher_ctx_st;

namespace zyl::tcp {

class PskCipher {
 public:
  PskCipher() = default;
  ~PskCipher();
  PskCipher(const PskCipher&) = delete;
  PskCipher& operator=(const PskCipher&) = delete;

  // Keys both directions (32-byte AES-256 keys); `nonce_base` is the
  // sending direction's 12 random bytes. False when the cipher cannot be set up.
  bool SetKeys(const BYTE* seal_key, const BYTE* open_key, const BYTE* nonce_base);
  bool ready() const { return seal_ != nullptr && open_ != nullptr; }
  // Drops the contexts (the keys are wiped with them).
  void Reset();

  // The sealed length of `length` data bytes: header, record prefix, data.
  static constexpr DWORD SealedLength(DWORD length) { return kOverhead + length; }
  static constexpr DWORD kOverhead = 72 + 12;  // CipherHeader, SealedRecord prefix

  // Seals record {counter, Adler-32(data), data} into *sealed.
  bool Seal(ULONGLONG counter, const BYTE* data, DWORD length, HeapBuffer* sealed);
  // The same straight into out[0 .. SealedLength(length)), which `room`
  // must cover; `out` must not overlap `data`.
  bool SealInto(ULONGLONG counter, const BYTE* data, DWORD length, BYTE* out, DWORD room);
  // Opens a sealed package; *data receives the record's data and *counter
  // its counter. False when the package is malformed or fails authentication.
  bool Open(const BYTE* sealed, DWORD length, HeapBuffer* data, ULONGLONG* counter);
  // Opens the record's data into out[0 .. length - kOverhead), which `room`
  // must cover; `out` may be where the data's ciphertext stands (sealed +
  // kOverhead: opened in place) or apart from `sealed`. After a failure
  // `out` holds no plaintext (wiped).
  bool OpenInto(const BYTE* sealed, DWORD length, BYTE* out, DWORD room, DWORD* data_length,
                ULONGLONG* counter);
  // Opens a package that was received in two places: `head` holds its first
  // kOverhead bytes (the cipher header and the record prefix's ciphertext),
  // `data` the `length` bytes of the data's ciphertext, which are opened
  // where they stand. After a failure `data` holds no plaintext (wiped).
  bool OpenSplit(const BYTE* head, BYTE* data, DWORD length, ULONGLONG* counter);

 private:
  // Opens the data's ciphertext `in` of the package that `head` starts
  // (cipher header, then the record prefix's ciphertext; `sealed_length`
  // bytes in all) into `out`, which is `in` or apart from it.
  bool OpenParts(const BYTE* head, DWORD sealed_length, const BYTE* in, BYTE* out, DWORD room,
                 DWORD* data_length, ULONGLONG* counter);
  // The end of an opening: the record prefix wiped; on success *counter
  // from it and *data_length = written, else out[0 .. written) wiped.
  static bool Opened(bool ok, BYTE* prefix, BYTE* out, DWORD written, DWORD* data_length,
                     ULONGLONG* counter);

  // Short records (AesGcmPass::kShortRecord) are sealed and opened with the
  // direct cipher where the processor allows, longer ones and all on other
  // processors through the library's contexts.
  evp_cipher_ctx_st* seal_ = nullptr;
  evp_cipher_ctx_st* open_ = nullptr;
  zyl::platform::AesGcmKey short_seal_;
  zyl::platform::AesGcmKey short_open_;
  std::array<BYTE, 12> nonce_base_{};
};

}  // namespace zyl::tcp
