#include "common/security/sealed_record.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "common/security/cipher_header.h"

namespace zyl::tcp {

namespace {

constexpr uint32_t kAdlerBase = 65521;
// The most bytes whose sums fit 32 bits before they must be reduced.
constexpr size_t kAdlerMax = 5552;

#if defined(__x86_64__)
// 32 bytes per step: the byte sums with SAD, the position-weighted sums with
// multiply-add against the weights 32..1, reduced once per kAdlerMax bytes.
// Same result as zlib's adler32 for any input.
__attribute__((target("avx2"))) uint32_t Adler32Avx2(uint32_t adler, const BYTE* p, size_t n) {
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i taps = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                                        17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  size_t blocks = n / 32;
  n -= blocks * 32;
  while (blocks != 0) {
    size_t k = kAdlerMax / 32;
    if (k > blocks) k = blocks;
    blocks -= k;
    __m256i v_ps = _mm256_setr_epi32(static_cast<int>(s1 * k), 0, 0, 0, 0, 0, 0, 0);
    __m256i v_s2 = _mm256_setr_epi32(static_cast<int>(s2), 0, 0, 0, 0, 0, 0, 0);
    __m256i v_s1 = zero;
    do {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      p += 32;
      v_ps = _mm256_add_epi32(v_ps, v_s1);
      v_s1 = _mm256_add_epi32(v_s1, _mm256_sad_epu8(bytes, zero));
      v_s2 = _mm256_add_epi32(v_s2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, taps), ones));
    } while (--k != 0);
    v_s2 = _mm256_add_epi32(v_s2, _mm256_slli_epi32(v_ps, 5));
    alignas(32) uint32_t a1[8], a2[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a1), v_s1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(a2), v_s2);
    uint64_t t1 = s1, t2 = 0;
    for (int i = 0; i < 8; ++i) {
      t1 += a1[i];
      t2 += a2[i];
    }
    s1 = static_cast<uint32_t>(t1 % kAdlerBase);
    s2 = static_cast<uint32_t>(t2 % kAdlerBase);
  }
  while (n-- != 0) {
    s1 += *p++;
    s2 += s1;
  }
  s1 %= kAdlerBase;
  s2 %= kAdlerBase;
  return s1 | (s2 << 16);
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

DWORD SealedRecord::Adler32(const BYTE* data, size_t length) { return Adler32Update(1, data, length); }

DWORD SealedRecord::Adler32Update(DWORD adler, const BYTE* data, size_t length) {
#if defined(__x86_64__)
  if (length >= 64 && HasAvx2()) return Adler32Avx2(adler, data, length);
#endif
  if (length == 0) return adler;
  return static_cast<DWORD>(adler32_z(adler, data, length));
}

void SealedRecord::Build(ULONGLONG counter, const BYTE* data, size_t length, BYTE* out) {
  StoreU64(out, counter);
  StoreU32(out + 8, Adler32(data, length));
  if (length != 0) std::memmove(out + kPrefixSize, data, length);
}

bool SealedRecord::Parse(const BYTE* record, size_t record_length, SealedRecord* out) {
  if (record == nullptr || record_length < kPrefixSize) return false;
  const BYTE* data = record + kPrefixSize;
  const size_t length = record_length - kPrefixSize;
  if (LoadU32(record + 8) != Adler32(data, length)) return false;
  out->counter = LoadU64(record);
  out->data = data;
  out->length = length;
  return true;
}

}  // namespace zyl::tcp
