// Adler32: the Adler-32 checksum (RFC 1950) of zlib streams and of the
// sealed records of the secured transport, the same value as zlib's
// adler32() for the same bytes and start value (1 for none yet).
//
// zlib computes it a byte at a time; on processors with AVX2, 32 bytes go
// at once (their sum and their position-weighted sum per step), several
// times faster, which is a sizeable share of sealing a record and of coding
// and restoring a block at zlib's fastest level. Other processors, and runs
// under 64 bytes, use zlib's own.
// Pure function; any thread.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zyl {

namespace adler32_detail {

inline constexpr uint32_t kBase = 65521;
// The most bytes whose sums fit 32 bits before they must be reduced.
inline constexpr size_t kRun = 5552;

#if defined(__x86_64__)
// 32 bytes per step: the byte sums with SAD, the position-weighted sums with
// multiply-add against the weights 32..1, reduced once per kRun bytes. With
// kCopy the bytes are also stored to `out` as they pass.
template <bool kCopy>
__attribute__((target("avx2"))) inline uint32_t Avx2Pass(uint32_t adler, const uint8_t* p, size_t n,
                                                         uint8_t* out) {
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i taps = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                                        17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  size_t blocks = n / 32;
  n -= blocks * 32;
  while (blocks != 0) {
    size_t k = kRun / 32;
    if (k > blocks) k = blocks;
    blocks -= k;
    __m256i v_ps = _mm256_setr_epi32(static_cast<int>(s1 * k), 0, 0, 0, 0, 0, 0, 0);
    __m256i v_s2 = _mm256_setr_epi32(static_cast<int>(s2), 0, 0, 0, 0, 0, 0, 0);
    __m256i v_s1 = zero;
    do {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      p += 32;
      if constexpr (kCopy) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
        out += 32;
      }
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
    s1 = static_cast<uint32_t>(t1 % kBase);
    s2 = static_cast<uint32_t>(t2 % kBase);
  }
  while (n-- != 0) {
    if constexpr (kCopy) *out++ = *p;
    s1 += *p++;
    s2 += s1;
  }
  s1 %= kBase;
  s2 %= kBase;
  return s1 | (s2 << 16);
}

inline uint32_t Avx2(uint32_t adler, const uint8_t* p, size_t n) {
  return Avx2Pass<false>(adler, p, n, nullptr);
}

inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace adler32_detail

inline uint32_t Adler32(uint32_t adler, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (n >= 64 && adler32_detail::HasAvx2()) return adler32_detail::Avx2(adler, p, n);
#endif
  if (n == 0) return adler;
  return static_cast<uint32_t>(adler32_z(adler, p, n));
}

// The same while copying the bytes to out[0 .. n), in one pass over them;
// `out` must not overlap them.
inline uint32_t CopyAdler32(uint32_t adler, const uint8_t* p, size_t n, uint8_t* out) {
#if defined(__x86_64__)
  if (n >= 64 && adler32_detail::HasAvx2()) return adler32_detail::Avx2Pass<true>(adler, p, n, out);
#endif
  if (n == 0) return adler;
  std::memcpy(out, p, n);
  return static_cast<uint32_t>(adler32_z(adler, p, n));
}

}  // namespace zyl
