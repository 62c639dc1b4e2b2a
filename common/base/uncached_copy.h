// CopyUncached: memcpy for a buffer that another core reads next and has
// read before, such as a slot of a ring in memory shared with another
// process.
//
// A plain copy into such a buffer first takes every line back from the
// reader's cache, which costs several times the copy itself once the buffer
// is larger than a core's first-level cache. CopyUncached writes the bulk
// of the destination with non-temporal stores instead: they bypass this
// core's caches and drop the line from every other core's, so the writer
// waits for no other cache and the reader later fetches the lines from
// memory. For small copies the reader's cache hit is worth more, so below
// kUncachedCopyMin bytes it is memcpy.
//
// The stores are complete (fenced) when it returns, so a release of the
// buffer that follows (the publication of a ring slot) orders after them
// as after a plain copy. Pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace zyl {

inline constexpr size_t kUncachedCopyMin = 32 * 1024;

// `plain_below`: the size under which a copy is plain memcpy; a caller that
// copies one large message in pieces passes 0 for every piece.
inline void CopyUncached(void* destination, const void* source, size_t size,
                         size_t plain_below = kUncachedCopyMin) {
#if defined(__x86_64__)
  if (size < plain_below || size < 64) {
    std::memcpy(destination, source, size);
    return;
  }
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  // Plain stores up to the first line boundary of the destination, whole
  // lines streamed, then the rest plain.
  const size_t head = (64 - (reinterpret_cast<uintptr_t>(to) & 63)) & 63;
  std::memcpy(to, from, head);
  to += head;
  from += head;
  size -= head;
  for (size_t lines = size / 64; lines != 0; --lines, to += 64, from += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
  }
  _mm_sfence();
  std::memcpy(to, from, size & 63);
#else
  std::memcpy(destination, source, size);
#endif
}

}  // namespace zyl
