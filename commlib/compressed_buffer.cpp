#include "commlib/compressed_buffer.h"

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commlib/splay_coder.h"

namespace {

std::atomic<DWORD> g_decompress_limit{kDefaultDecompressLimit};

void PutLe32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

// The zlib coders of the calling thread for the automatic choice (level 1)
// and for restoring, set up on first use and reset for each block: a coder's
// state is some hundred kilobytes, and setting it up per block cost more than
// coding a block of a few kilobytes (allocation and the first touch of fresh
// pages). Level 9, asked for explicitly and rarely, sets up its own per block.
// Freed when the thread ends.
struct ThreadCoders {
  z_stream deflater = {};
  bool deflater_ready = false;
  z_stream inflater = {};
  bool inflater_ready = false;
  z_stream prober = {};
  bool prober_ready = false;
  ~ThreadCoders() {
    if (deflater_ready) deflateEnd(&deflater);
    if (inflater_ready) inflateEnd(&inflater);
    if (prober_ready) deflateEnd(&prober);
  }
};

ThreadCoders& Coders() {
  thread_local ThreadCoders coders;
  return coders;
}

// Deflates `in` into at most `capacity` bytes; returns the coded length, or
// `capacity` when deflate could not start or did not fit (the caller then
// stores the input).
DWORD Deflate(const BYTE* in, DWORD in_len, BYTE* out, DWORD capacity, int level) {
  z_stream own{};
  z_stream* zs = &own;
  if (level == 1) {
    ThreadCoders& coders = Coders();
    zs = &coders.deflater;
    if (!coders.deflater_ready) {
      if (deflateInit(zs, level) != Z_OK) return capacity;
      coders.deflater_ready = true;
    } else if (deflateReset(zs) != Z_OK) {
      return capacity;
    }
  } else if (deflateInit(zs, level) != Z_OK) {
    return capacity;
  }
  zs->next_in = const_cast<Bytef*>(in);
  zs->avail_in = in_len;
  zs->next_out = out;
  zs->avail_out = capacity;
  // All input is at hand: one call codes it and ends the stream.
  const int rc = deflate(zs, Z_FINISH);
  DWORD produced = static_cast<DWORD>(zs->total_out);
  if (zs == &own) deflateEnd(zs);
  if (rc != Z_STREAM_END || produced == 0) return capacity;
  return produced;
}

// Whether zlib level 1 shrinks a sample of `in` (at least kAutoProbeFrom
// bytes long): the sample's pieces coded as one stream, which must come
// out shorter than they are. Also true when the sample cannot be coded
// (the caller then codes the whole input, as without a sample).
bool SampleShrinks(const BYTE* in, DWORD in_len) {
  ThreadCoders& coders = Coders();
  z_stream* zs = &coders.prober;
  if (!coders.prober_ready) {
    if (deflateInit(zs, 1) != Z_OK) return true;
    coders.prober_ready = true;
  } else if (deflateReset(zs) != Z_OK) {
    return true;
  }
  constexpr DWORD kSample = kAutoProbeSpots * kAutoProbeSpot;
  BYTE out[kSample];
  zs->next_out = out;
  zs->avail_out = kSample;
  const DWORD step = (in_len - kAutoProbeSpot) / (kAutoProbeSpots - 1);
  for (DWORD spot = 0; spot < kAutoProbeSpots; ++spot) {
    zs->next_in = const_cast<Bytef*>(in + static_cast<size_t>(spot) * step);
    zs->avail_in = kAutoProbeSpot;
    const int rc = deflate(zs, spot + 1 == kAutoProbeSpots ? Z_FINISH : Z_NO_FLUSH);
    // The output is full (the sample did not shrink) or the coder failed.
    if (rc == Z_STREAM_END) return zs->total_out < kSample;
    if (rc != Z_OK || zs->avail_out == 0) return rc != Z_OK && rc != Z_BUF_ERROR;
  }
  return true;
}

// Inflates the payload into `out`, which holds exactly `length` bytes.
// True only when the payload is one whole zlib stream (its end and checksum
// reached, no bytes after it) that restores to exactly `length` bytes; a
// stream that is cut short, damaged, followed by other bytes or longer or
// shorter than `length` is refused.
bool Inflate(const BYTE* in, DWORD in_len, BYTE* out, DWORD length) {
  ThreadCoders& coders = Coders();
  z_stream& zs = coders.inflater;
  if (!coders.inflater_ready) {
    zs = z_stream{};
    if (inflateInit(&zs) != Z_OK) return false;
    coders.inflater_ready = true;
  } else if (inflateReset(&zs) != Z_OK) {
    return false;
  }
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = in_len;
  zs.next_out = out;
  zs.avail_out = length;
  // The output holds the whole result, so Z_FINISH: zlib then restores
  // straight into it without filling its own window first. Every Z_OK made
  // progress on input or output, both of which are finite; Z_BUF_ERROR (no
  // progress possible: input used up or output full) and every error end the
  // loop.
  int rc;
  do {
    rc = inflate(&zs, Z_FINISH);
  } while (rc == Z_OK);
  return rc == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == length;
}

// The most bytes a payload of `payload_len` bytes can restore to with
// `method`; a larger declared length cannot come from a writer of the
// format. Stored: the payload itself. Splay: every symbol takes at least one
// bit and the end mark lies inside the payload. zlib: deflate's densest code
// is a 258-byte match in two bits, 1032 bytes per byte of stream.
uint64_t MostRestorable(DWORD method, DWORD payload_len) {
  switch (method) {
    case kCompressStored:
      return payload_len;
    case kCompressSplay:
      return uint64_t{8} * payload_len;
    case kCompressZlibFast:
    case kCompressZlibBest:
      return uint64_t{1032} * payload_len;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int QvSplayCompressWithHeader(const BYTE* in, DWORD in_len, BYTE** block,
                                         DWORD* block_len, DWORD method) {
  if (!block || !block_len || (in_len > 0 && !in)) return 0;
  *block = nullptr;
  if (method > kCompressStored) return 0;
  if (method == kCompressAuto)
    method = in_len < kAutoSplayFrom                                ? kCompressStored
             : in_len < kAutoZlibFrom                               ? kCompressSplay
             : in_len < kAutoProbeFrom || SampleShrinks(in, in_len) ? kCompressZlibFast
                                                                    : kCompressStored;

  // A coded payload is kept only when it is shorter than the input, and the
  // stored form takes the input itself, so zlib codes into at most `in_len`
  // bytes and the block never needs more: the block is not over-allocated,
  // and no page is touched that the result does not use. The splay coder
  // keeps its working room.
  const uint64_t capacity = method == kCompressSplay
                                ? (in_len <= 200 ? 500 : static_cast<uint64_t>(in_len) * 3 / 2)
                                : in_len;
  if (capacity + kCompressedHeaderSize > 0xFFFFFFFFu) return 0;
  auto* out = static_cast<BYTE*>(std::malloc(capacity + kCompressedHeaderSize));
  if (!out) return 0;
  *block = out;

  BYTE* payload = out + kCompressedHeaderSize;
  DWORD cap = static_cast<DWORD>(capacity);
  DWORD coded = in_len;
  bool fitted = true;
  switch (method) {
    case kCompressSplay:
      coded = cap;
      fitted = QvSplayCompress(in, in_len, payload, &coded) == 1;
      break;
    case kCompressZlibFast:
    case kCompressZlibBest:
      coded = Deflate(in, in_len, payload, cap, method == kCompressZlibFast ? 1 : 9);
      break;
    default:
      break;
  }

  int result = 1;
  if (method != kCompressStored && fitted && coded < in_len) {
    PutLe32(out + 4, method);
    *block_len = coded + kCompressedHeaderSize;
    if (method == kCompressZlibFast || method == kCompressZlibBest)
      result = static_cast<int>(coded);
  } else {
    if (in_len > 0) std::memcpy(payload, in, in_len);
    PutLe32(out + 4, kCompressStored);
    *block_len = in_len + kCompressedHeaderSize;
  }
  PutLe32(out, 1);
  PutLe32(out + 8, in_len);
  return result;
}

extern "C" int QvSplayDecompressWithHeader(const BYTE* block, DWORD block_len, BYTE** data,
                                           DWORD* data_len) {
  if (!block || !data || !data_len || block_len < kCompressedHeaderSize) return 0;
  if (GetLe32(block) != 1) return 0;
  const DWORD method = GetLe32(block + 4);
  const DWORD length = GetLe32(block + 8);
  const DWORD payload_len = block_len - kCompressedHeaderSize;
  // Method and declared length are checked before anything is allocated:
  // the length comes from another computer.
  if (method < kCompressSplay || method > kCompressStored) return 0;
  if (length > g_decompress_limit.load(std::memory_order_relaxed)) return 0;
  if (length > MostRestorable(method, payload_len)) return 0;

  auto* out = static_cast<BYTE*>(std::malloc(length > 0 ? length : 1));
  if (!out) return 0;
  *data = out;
  const BYTE* payload = block + kCompressedHeaderSize;

  DWORD restored = 0;
  switch (method) {
    case kCompressStored:
      if (length > 0) std::memcpy(out, payload, length);
      restored = length;
      break;
    case kCompressSplay:
      restored = length;
      if (QvSplayDecompress(payload, payload_len, out, &restored) != 1) return 0;
      break;
    default:  // zlib, either level
      if (length == 0 || !Inflate(payload, payload_len, out, length)) return 0;
      restored = length;
      break;
  }
  *data_len = restored;
  return 1;
}

extern "C" void QvSplayFree(void* block) { std::free(block); }

extern "C" DWORD QvSplaySetDecompressLimit(DWORD max_bytes) {
  return g_decompress_limit.exchange(max_bytes == 0 ? kDefaultDecompressLimit : max_bytes);
}
