// Adler32: the Adler-32 checksum (RFC 1950) that ends every zlib stream, the
// same value as zlib's adler32() for the same bytes and start value.
//
// zlib computes it a byte at a time; here sixteen bytes go at once (SSE2:
// their sum and their position-weighted sum per step), about ten times
// faster, which is a sizeable share of coding and restoring a block at
// zlib's fastest level. Other processors use the bytewise loop.
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace zyl {

inline constexpr uint32_t kAdlerBase = 65521;
// The most bytes whose sums fit 32 bits before they must be reduced.
inline constexpr size_t kAdlerRun = 5552;

inline uint32_t Adler32(uint32_t adler, const uint8_t* p, size_t n) {
  uint64_t s1 = adler & 0xFFFF;
  uint64_t s2 = adler >> 16;
#if defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i first_weights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i last_weights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  const auto lanes = [](__m128i v) {
    alignas(16) uint32_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), v);
    return static_cast<uint64_t>(w[0]) + w[1] + w[2] + w[3];
  };
  while (n >= 16) {
    size_t steps = (n < kAdlerRun ? n : kAdlerRun) / 16;
    n -= steps * 16;
    // Each step adds s1 (as it stood before the step) sixteen times to s2,
    // then every byte times its distance from the step's end.
    s2 += s1 * steps * 16;
    __m128i sums = zero;      // s1's growth
    __m128i before = zero;    // sum over steps of s1's growth before each
    __m128i weighted = zero;  // the bytes' weighted sums
    while (steps-- > 0) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      p += 16;
      before = _mm_add_epi32(before, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), first_weights));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), last_weights));
    }
    s1 += lanes(sums);
    s2 += 16 * lanes(before) + lanes(weighted);
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
#endif
  while (n > 0) {
    size_t run = n < kAdlerRun ? n : kAdlerRun;
    n -= run;
    while (run-- > 0) {
      s1 += *p++;
      s2 += s1;
    }
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
  return static_cast<uint32_t>(s2 << 16 | s1);
}

}  // namespace zyl
