// AES-GCM (128- or 256-bit keys, 96-bit nonces, 16-byte tags) computed
// straight with the processor's AES and carry-less multiplication
// instructions, for short records.
//
// A record sealed or opened through the cryptography library's generic
// cipher interface walks that library's dispatch, parameter and provider
// layers before and after the cipher itself; on a busy machine, where those
// are no longer in the cache between two records, that walk costs several
// times the cipher's own work on a record of a few hundred bytes. This code
// touches its key (round keys and the hash key: 16 lines of the cache), the
// record and a few pages of its own code, nothing else. Its results are
// those of any AES-GCM: a record may be sealed here and opened by the
// library, and the other way round. Long records go on through the library,
// whose bulk code is faster.
//
// AesGcmKey holds one key's round keys and hash key; it is usable only where
// the processor has the instructions (Supported(); otherwise SetKey fails and
// the caller uses the library). An AesGcmPass is one record: additional data
// first (at most once), then the data in as many pieces as the caller has,
// then the tag. Not thread-safe: one pass of a key at a time per thread; a
// key may be read by several passes at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::platform {

class AesGcmKey {
 public:
  AesGcmKey() = default;
  ~AesGcmKey() { Clear(); }
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;

  // True when this processor has the AES, carry-less multiplication and
  // SSE4.1 instructions.
  static bool Supported();
  // Expands a 16- or 32-byte key; false (nothing kept) for another length or
  // without the instructions.
  bool SetKey(const uint8_t* key, size_t length);
  // Wipes the round keys and the hash key.
  void Clear();
  bool ready() const { return rounds_ != 0; }

 private:
  friend class AesGcmPass;
  // Round keys, then the hash key H = AES(0) and its powers H^2, H^3, H^4
  // (four blocks are hashed at once), byte-reversed; 16-byte blocks.
  alignas(16) uint8_t round_keys_[15][16] = {};
  alignas(16) uint8_t hash_key_[4][16] = {};
  int rounds_ = 0;  // 10 or 14; 0: no key
};

class AesGcmPass {
 public:
  static constexpr size_t kTagLength = 16;
  // Up to this many encrypted bytes a record is done faster here than
  // through the library even when both are in the cache; above, the
  // library's bulk code is faster.
  static constexpr size_t kShortRecord = 2048;
  // `key` must be ready and outlive the pass; `nonce` is 12 bytes.
  AesGcmPass(const AesGcmKey& key, const uint8_t* nonce);
  ~AesGcmPass();
  AesGcmPass(const AesGcmPass&) = delete;
  AesGcmPass& operator=(const AesGcmPass&) = delete;

  // Authenticated, not encrypted; before any data, at most once.
  void AddAuthenticatedData(const uint8_t* data, size_t length);
  // Encrypts (Decrypts) `length` bytes from `in` to `out`, which is `in` or
  // does not overlap it.
  void Encrypt(const uint8_t* in, uint8_t* out, size_t length);
  void Decrypt(const uint8_t* in, uint8_t* out, size_t length);
  // The tag of the record so far (ends the pass).
  void Tag(uint8_t* tag);
  // True when `tag` (kTagLength bytes) is the record's tag, compared in
  // constant time (ends the pass).
  bool CheckTag(const uint8_t* tag);

 private:
  void Crypt(const uint8_t* in, uint8_t* out, size_t length, bool encrypt);

  const AesGcmKey& key_;
  alignas(16) uint8_t ghash_[16] = {};      // running hash, byte-reversed
  alignas(16) uint8_t counter0_[16] = {};   // nonce || 1: masks the tag
  alignas(16) uint8_t keystream_[16] = {};  // of the block now partly used
  alignas(16) uint8_t partial_[16] = {};    // ciphertext of that block so far
  uint32_t counter_ = 1;                    // of the last block encrypted
  uint64_t aad_length_ = 0;
  uint64_t data_length_ = 0;
};

}  // namespace zyl::platform
