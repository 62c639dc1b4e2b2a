/*
 * Runs AES in counter mode over a record and folds the ciphertext into a running hash in the same
 * walk through the data. SetKey prepares the round keys and the powers of the hash key, which a
 * pass reads by reference at each call. Encrypt and Decrypt share Crypt, which carries the
 * counter, the hash and a partly used block from one piece to the next, so pieces may split
 * anywhere. Tag closes the hash with the lengths and masks it; CheckTag builds on Tag. On
 * processors other than x86-64, stubs take the place of this path and SetKey refuses every key.
 */
#include "platform/security/aes_gcm.h"

#include <string.h>

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// Lets single functions use these instructions without building the whole file for them. Nothing
// but the Supported() test in SetKey guards their execution, so a pass needs a key that SetKey
// accepted.
#define ZYL_GCM_TARGET __attribute__((target("aes,pclmul,sse4.1")))
#endif

namespace zyl::platform {

#if defined(__x86_64__)

namespace {

ZYL_GCM_TARGET inline __m128i LoadBlock(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZYL_GCM_TARGET inline void StoreBlock(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
// GHASH works on blocks in reversed byte order.
ZYL_GCM_TARGET inline __m128i ReverseBytes(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// One step of the key schedule: the previous round key's words chained by
// exclusive or, then the word that the assist instruction made.
ZYL_GCM_TARGET inline __m128i KeyScheduleStep(__m128i key, __m128i assist) {
  // Three rounds of shift and exclusive or turn the words a, b, c, d into a, a^b, a^b^c, a^b^c^d.
  // Two rounds would leave a, b, a^c, b^d, so none can be dropped.
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}
// A macro, not a function, because both instructions take rcon and word as immediates fixed at
// compile time. Word 0xff spreads the rotated, substituted top word with rcon mixed in; 0xaa
// spreads the one that is substituted only.
#define ZYL_GCM_ASSIST(key, rcon, word) \
  _mm_shuffle_epi32(_mm_aeskeygenassist_si128((key), (rcon)), (word))

ZYL_GCM_TARGET void ExpandAes128(const uint8_t* key, __m128i* rk) {
  rk[0] = LoadBlock(key);
#define ZYL_GCM_STEP(i, rcon) \
  rk[i] = KeyScheduleStep(rk[i - 1], ZYL_GCM_ASSIST(rk[i - 1], rcon, 0xff))
  ZYL_GCM_STEP(1, 0x01);
  ZYL_GCM_STEP(2, 0x02);
  ZYL_GCM_STEP(3, 0x04);
  ZYL_GCM_STEP(4, 0x08);
  ZYL_GCM_STEP(5, 0x10);
  ZYL_GCM_STEP(6, 0x20);
  ZYL_GCM_STEP(7, 0x40);
  ZYL_GCM_STEP(8, 0x80);
  // The round constant doubles in AES's byte field: 0x80 doubled overflows the byte and is reduced
  // to 0x1b, then 0x36.
  ZYL_GCM_STEP(9, 0x1b);
  ZYL_GCM_STEP(10, 0x36);
#undef ZYL_GCM_STEP
}

ZYL_GCM_TARGET void ExpandAes256(const uint8_t* key, __m128i* rk) {
  rk[0] = LoadBlock(key);
  rk[1] = LoadBlock(key + 16);
// Each step makes two round keys, the second from the first, so their order matters. The guard
// stops the step for 14 from writing rk[15], past the end of the array.
#define ZYL_GCM_STEP(i, rcon)                                                \
  rk[i] = KeyScheduleStep(rk[i - 2], ZYL_GCM_ASSIST(rk[i - 1], rcon, 0xff)); \
  if (i + 1 < 15) rk[i + 1] = KeyScheduleStep(rk[i - 1], ZYL_GCM_ASSIST(rk[i], 0x00, 0xaa))
  ZYL_GCM_STEP(2, 0x01);
  ZYL_GCM_STEP(4, 0x02);
  ZYL_GCM_STEP(6, 0x04);
  ZYL_GCM_STEP(8, 0x08);
  ZYL_GCM_STEP(10, 0x10);
  ZYL_GCM_STEP(12, 0x20);
  ZYL_GCM_STEP(14, 0x40);
#undef ZYL_GCM_STEP
}
#undef ZYL_GCM_ASSIST

// With 10 rounds this is an exclusive or with key 0, nine full rounds with keys 1 to 9 and the
// final round with key 10.
ZYL_GCM_TARGET inline __m128i EncryptBlock(const uint8_t (*rk)[16], int rounds, __m128i x) {
  x = _mm_xor_si128(x, LoadBlock(rk[0]));
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, LoadBlock(rk[r]));
  return _mm_aesenclast_si128(x, LoadBlock(rk[rounds]));
}

// Eight blocks at once: the rounds of independent blocks overlap (the
// instruction's latency is several times its throughput).
ZYL_GCM_TARGET inline void EncryptEightBlocks(const uint8_t (*rk)[16], int rounds, __m128i* x) {
  __m128i k = LoadBlock(rk[0]);
// Works on x and k by name, so k must hold the round's key before each use.
#define ZYL_GCM_ALL(op) \
  x[0] = op(x[0], k);   \
  x[1] = op(x[1], k);   \
  x[2] = op(x[2], k);   \
  x[3] = op(x[3], k);   \
  x[4] = op(x[4], k);   \
  x[5] = op(x[5], k);   \
  x[6] = op(x[6], k);   \
  x[7] = op(x[7], k)
  ZYL_GCM_ALL(_mm_xor_si128);
  for (int r = 1; r < rounds; ++r) {
    k = LoadBlock(rk[r]);
    ZYL_GCM_ALL(_mm_aesenc_si128);
  }
  k = LoadBlock(rk[rounds]);
  ZYL_GCM_ALL(_mm_aesenclast_si128);
#undef ZYL_GCM_ALL
}

// Multiplication in GF(2^128) as GHASH defines it, on byte-reversed
// operands: the 256-bit carry-less product (Product; products may be summed
// by exclusive or before they are reduced), then shifted one bit for the
// reflected bit order and reduced modulo x^128 + x^7 + x^2 + x + 1 (Reduce).
struct Wide {
  __m128i lo, hi;
};

// Four 64-bit products make the 256-bit one. The two crossed products straddle the middle: the low
// half of mid goes to the top of lo, its high half to the bottom of hi.
ZYL_GCM_TARGET inline Wide Product(__m128i a, __m128i b) {
  const __m128i mid =
      _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return {_mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x00), _mm_slli_si128(mid, 8)),
          _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x11), _mm_srli_si128(mid, 8))};
}

ZYL_GCM_TARGET inline void Accumulate(Wide* sum, const Wide& product) {
  sum->lo = _mm_xor_si128(sum->lo, product.lo);
  sum->hi = _mm_xor_si128(sum->hi, product.hi);
}

ZYL_GCM_TARGET inline __m128i Reduce(Wide w) {
  __m128i lo = w.lo, hi = w.hi;
  // The 256-bit product one bit to the left.
  __m128i lo_carry = _mm_srli_epi32(lo, 31);
  // SSE has no bit shift across 128 bits, so each 32-bit lane shifts alone and its lost top bit is
  // carried over: bit 31 of lo lands in bit 32.
  __m128i hi_carry = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  // Bit 127 of lo becomes bit 0 of hi. This must be taken before lo_carry itself is moved up
  // below, which drops that bit.
  const __m128i across = _mm_srli_si128(lo_carry, 12);
  hi_carry = _mm_slli_si128(hi_carry, 4);
  lo_carry = _mm_slli_si128(lo_carry, 4);
  lo = _mm_or_si128(lo, lo_carry);
  hi = _mm_or_si128(_mm_or_si128(hi, hi_carry), across);
  // Reduction.
  __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)),
                            _mm_slli_epi32(lo, 25));
  // t holds the bits that the right shifts by 1, 2 and 7 push out of each lane (32 - 1 = 31, 32 -
  // 2 = 30, 32 - 7 = 25). Its upper three words wait here for the second phase; its lowest word
  // goes into the top of lo first, since the shifts below must see it.
  const __m128i t_high = _mm_srli_si128(t, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(t, 12));
  __m128i u = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)),
                            _mm_srli_epi32(lo, 7));
  u = _mm_xor_si128(u, t_high);
  lo = _mm_xor_si128(lo, u);
  return _mm_xor_si128(hi, lo);
}

ZYL_GCM_TARGET inline __m128i GhashMultiply(__m128i a, __m128i b) { return Reduce(Product(a, b)); }

// One hash step: the new hash is (hash ^ block) times H. The block arrives in record order and is
// reversed here; ghash and hash_key are reversed already.
ZYL_GCM_TARGET inline void GhashBlock(uint8_t* ghash, const uint8_t* hash_key,
                                      const uint8_t* block) {
  StoreBlock(ghash, GhashMultiply(_mm_xor_si128(LoadBlock(ghash), ReverseBytes(LoadBlock(block))),
                                  LoadBlock(hash_key)));
}

// Replaces the last four bytes with the counter in big-endian order, so 2 becomes 00 00 00 02; the
// nonce in the first twelve stays.
ZYL_GCM_TARGET inline __m128i CounterBlock(__m128i base, uint32_t counter) {
  return _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(counter)), 3);
}

}  // namespace

bool AesGcmKey::Supported() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Zero means that the processor does not offer this CPUID leaf.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  constexpr unsigned kPclmul = 1u << 1, kSse41 = 1u << 19, kAes = 1u << 25;
  return (c & (kPclmul | kSse41 | kAes)) == (kPclmul | kSse41 | kAes);
}

// Takes any length other than 16 as 32, so the caller must have checked it.
ZYL_GCM_TARGET static void ExpandAesKey(const uint8_t* key, size_t length,
                                        uint8_t (*round_keys)[16], uint8_t (*hash_key)[16]) {
  __m128i rk[15];
  if (length == 16)
    ExpandAes128(key, rk);
  else
    ExpandAes256(key, rk);
  const int rounds = length == 16 ? 10 : 14;
  // Copies 11 or 15 keys; for a 16-byte key the rest of rk was never set. The copy must come
  // before the next line, which encrypts with the stored keys.
  for (int r = 0; r <= rounds; ++r) StoreBlock(round_keys[r], rk[r]);
  const __m128i h = ReverseBytes(EncryptBlock(round_keys, rounds, _mm_setzero_si128()));
  __m128i power = h;
  StoreBlock(hash_key[0], h);
  // Entry p holds H to the power p + 1, so entry 3 is H^4.
  for (int p = 1; p < 4; ++p) StoreBlock(hash_key[p], power = GhashMultiply(power, h));
  explicit_bzero(rk, sizeof rk);
}

bool AesGcmKey::SetKey(const uint8_t* key, size_t length) {
  // Clearing first means that a refused key also removes the one held before, and that a 16-byte
  // key leaves no round keys of an earlier 32-byte one.
  Clear();
  if (key == nullptr || (length != 16 && length != 32) || !Supported()) return false;
  ExpandAesKey(key, length, round_keys_, hash_key_);
  rounds_ = length == 16 ? 10 : 14;
  return true;
}

AesGcmPass::AesGcmPass(const AesGcmKey& key, const uint8_t* nonce) : key_(key) {
  std::memcpy(counter0_, nonce, 12);
  // Bytes 12 to 14 are zero from the member's initializer, so this completes the big-endian
  // counter 1. Data blocks start at counter 2, which keeps this block for the tag alone.
  counter0_[15] = 1;
}

ZYL_GCM_TARGET void AesGcmPass::AddAuthenticatedData(const uint8_t* data, size_t length) {
  aad_length_ += length;
  for (; length >= 16; data += 16, length -= 16) GhashBlock(ghash_, key_.hash_key_[0], data);
  if (length != 0) {
    // Zeros fill the last block, and a further call would start a new block after them. Data split
    // as 20 and 12 bytes would thus hash differently from 32 at once, hence the single call.
    uint8_t last[16] = {};
    std::memcpy(last, data, length);
    GhashBlock(ghash_, key_.hash_key_[0], last);
  }
}

void AesGcmPass::Encrypt(const uint8_t* in, uint8_t* out, size_t length) {
  Crypt(in, out, length, true);
}

// Plaintext reaches out before the tag has been compared, so the caller must not act on it until
// CheckTag returns true.
void AesGcmPass::Decrypt(const uint8_t* in, uint8_t* out, size_t length) {
  Crypt(in, out, length, false);
}

ZYL_GCM_TARGET void AesGcmPass::Crypt(const uint8_t* in, uint8_t* out, size_t length,
                                      bool encrypt) {
  const uint8_t(*rk)[16] = key_.round_keys_;
  const int rounds = key_.rounds_;
  const uint8_t* h = key_.hash_key_[0];
  const __m128i base = LoadBlock(counter0_);
  // Must be read before the length is added. Pieces of 20 and 30 bytes: the second finds at = 4,
  // finishes that block with 12 bytes, does one whole block and leaves 2 bytes open.
  size_t at = data_length_ % 16;
  data_length_ += length;
  size_t i = 0;
  // The rest of a block that an earlier piece began.
  if (at != 0) {
    for (; at < 16 && i < length; ++at, ++i) {
      // The input byte is read before the output is written, as both may be the same buffer.
      // partial_ gets the ciphertext in either direction, because that is what the hash covers.
      const uint8_t c = in[i];
      out[i] = static_cast<uint8_t>(c ^ keystream_[at]);
      partial_[at] = encrypt ? out[i] : c;
    }
    // The piece ended inside the block; it stays open and unhashed for the next call or Tag.
    if (at < 16) return;
    GhashBlock(ghash_, h, partial_);
  }
  const __m128i h1 = LoadBlock(key_.hash_key_[0]), h2 = LoadBlock(key_.hash_key_[1]);
  const __m128i h3 = LoadBlock(key_.hash_key_[2]), h4 = LoadBlock(key_.hash_key_[3]);
  // Loaded only now, since finishing the open block above changes ghash_. From here y is the
  // current hash until it is stored back after the loop.
  __m128i y = LoadBlock(ghash_);
  for (; length - i >= 128; i += 128) {
    __m128i k[8];
#pragma GCC unroll 8
    // counter_ names the last block used, so a fresh pass takes 2 to 9 here and then stands at 9.
    for (int b = 0; b < 8; ++b) k[b] = CounterBlock(base, counter_ + 1 + b);
    counter_ += 8;
    EncryptEightBlocks(rk, rounds, k);
    // Per four blocks: ((((y + c0) H + c1) H + c2) H + c3) H
    // = (y + c0) H^4 + c1 H^3 + c2 H^2 + c3 H, four products that do not
    // wait for each other, reduced once.
#pragma GCC unroll 2
    for (int g = 0; g < 8; g += 4) {
      __m128i c[4];
#pragma GCC unroll 4
      for (int b = 0; b < 4; ++b) {
        const __m128i data = LoadBlock(in + i + 16 * (g + b));
        const __m128i result = _mm_xor_si128(data, k[g + b]);
        StoreBlock(out + i + 16 * (g + b), result);
        c[b] = ReverseBytes(encrypt ? result : data);
      }
      // The hash so far joins the first block only and takes the highest power with it.
      Wide sum = Product(_mm_xor_si128(y, c[0]), h4);
      Accumulate(&sum, Product(c[1], h3));
      Accumulate(&sum, Product(c[2], h2));
      Accumulate(&sum, Product(c[3], h1));
      y = Reduce(sum);
    }
  }
  StoreBlock(ghash_, y);
  for (; length - i >= 16; i += 16) {
    const __m128i data = LoadBlock(in + i);
    const __m128i result =
        _mm_xor_si128(data, EncryptBlock(rk, rounds, CounterBlock(base, ++counter_)));
    StoreBlock(out + i, result);
    const __m128i cipher = encrypt ? result : data;
    StoreBlock(ghash_,
               GhashMultiply(_mm_xor_si128(LoadBlock(ghash_), ReverseBytes(cipher)), LoadBlock(h)));
  }
  // The start of a block that a later piece (or the tag) ends.
  if (i < length) {
    // The whole keystream block is made and kept, and its counter is spent once, however many
    // pieces fill the block.
    StoreBlock(keystream_, EncryptBlock(rk, rounds, CounterBlock(base, ++counter_)));
    // Tag hashes all 16 bytes of partial_, so those not yet filled must be zero, not left from an
    // earlier block.
    std::memset(partial_, 0, sizeof partial_);
    for (at = 0; i < length; ++at, ++i) {
      const uint8_t c = in[i];
      out[i] = static_cast<uint8_t>(c ^ keystream_[at]);
      partial_[at] = encrypt ? out[i] : c;
    }
  }
}

ZYL_GCM_TARGET void AesGcmPass::Tag(uint8_t* tag) {
  const uint8_t* h = key_.hash_key_[0];
  // This changes ghash_, so a second call would hash the open block twice.
  if (data_length_ % 16 != 0) GhashBlock(ghash_, h, partial_);
  // The lengths block, in bits, byte-reversed as the hash takes it.
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(aad_length_ * 8),
                                         static_cast<long long>(data_length_ * 8));
  const __m128i y = GhashMultiply(_mm_xor_si128(LoadBlock(ghash_), lengths), LoadBlock(h));
  StoreBlock(tag, _mm_xor_si128(ReverseBytes(y), EncryptBlock(key_.round_keys_, key_.rounds_,
                                                              LoadBlock(counter0_))));
}

#else  // no AES instructions to use

bool AesGcmKey::Supported() { return false; }
bool AesGcmKey::SetKey(const uint8_t*, size_t) { return false; }
AesGcmPass::AesGcmPass(const AesGcmKey& key, const uint8_t*) : key_(key) {}
void AesGcmPass::AddAuthenticatedData(const uint8_t*, size_t) {}
void AesGcmPass::Encrypt(const uint8_t*, uint8_t*, size_t) {}
void AesGcmPass::Decrypt(const uint8_t*, uint8_t*, size_t) {}
void AesGcmPass::Crypt(const uint8_t*, uint8_t*, size_t, bool) {}
void AesGcmPass::Tag(uint8_t* tag) { std::memset(tag, 0, kTagLength); }

#endif

void AesGcmKey::Clear() {
  // explicit_bzero because the compiler may drop a plain memset of memory that is not read again.
  // A pass refers to this key rather than copying it, so clear it only once its passes are done.
  explicit_bzero(round_keys_, sizeof round_keys_);
  explicit_bzero(hash_key_, sizeof hash_key_);
  rounds_ = 0;
}

AesGcmPass::~AesGcmPass() {
  explicit_bzero(keystream_, sizeof keystream_);
  explicit_bzero(partial_, sizeof partial_);
  explicit_bzero(ghash_, sizeof ghash_);
}

bool AesGcmPass::CheckTag(const uint8_t* tag) {
  uint8_t own[kTagLength];
  Tag(own);
  uint8_t differ = 0;
  // Differences gather over the whole tag with no early exit, so the time does not tell where the
  // first wrong byte is.
  for (size_t i = 0; i < kTagLength; ++i) differ |= static_cast<uint8_t>(own[i] ^ tag[i]);
  explicit_bzero(own, sizeof own);
  return differ == 0;
}

}  // namespace zyl::platform
