#include "commlib/compressed_buffer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/base/adler32.h"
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

// Slice of the level-1 coder's look at whether an input shrinks, the least
// share it must save (1 / kAbandonGain), and what the coder may hold back
// unwritten (symbols of its block in progress, at most about one block of
// literals).
constexpr DWORD kAbandonSlice = 64u * 1024;
// The zlib wrapper (RFC 1950) around deflate data, and zlib's default
// memory level, which deflateInit uses.
constexpr DWORD kZlibHeader = 2;
constexpr DWORD kZlibTrailer = 4;
constexpr int kZlibMemLevel = 8;
constexpr uint64_t kAbandonGain = 16;
constexpr uint64_t kAbandonLag = 20u * 1024;

// Deflates `in` into at most `capacity` bytes; returns the coded length, or
// `capacity` when deflate could not start, did not fit or, with
// `may_abandon` (the automatic choice), was given up (the caller then
// stores the input).
DWORD Deflate(const BYTE* in, DWORD in_len, BYTE* out, DWORD capacity, int level,
              bool may_abandon) {
  // Level 1 (the thread's coder) writes the stream's two-byte header and
  // its Adler-32 trailer itself around raw deflate data, the same bytes as
  // zlib's own wrapper but with the faster checksum; level 9 lets zlib wrap.
  const bool wrap_here = level == 1;
  if (wrap_here && capacity < kZlibHeader + kZlibTrailer) return capacity;
  z_stream own{};
  z_stream* zs = &own;
  if (wrap_here) {
    ThreadCoders& coders = Coders();
    zs = &coders.deflater;
    if (!coders.deflater_ready) {
      if (deflateInit2(zs, level, Z_DEFLATED, -MAX_WBITS, kZlibMemLevel, Z_DEFAULT_STRATEGY) !=
          Z_OK)
        return capacity;
      coders.deflater_ready = true;
    } else if (deflateReset(zs) != Z_OK) {
      return capacity;
    }
  } else if (deflateInit(zs, level) != Z_OK) {
    return capacity;
  }
  const DWORD header = wrap_here ? kZlibHeader : 0;
  const DWORD room = wrap_here ? capacity - kZlibHeader - kZlibTrailer : capacity;
  zs->next_in = const_cast<Bytef*>(in);
  zs->next_out = out + header;
  zs->avail_out = room;
  // Level 1 codes a long input slice by slice and gives up as soon as the
  // code so far has not shrunk the input by at least kAbandonGain (output
  // still held in the coder counts as written): a sampled input that turns
  // out not to shrink is then stored after a fraction of the coding time
  // instead of after all of it. Feeding the input in slices does not change
  // the stream deflate writes.
  int rc = Z_OK;
  DWORD fed = 0;
  if (level == 1 && may_abandon) {
    while (in_len - fed > kAbandonSlice) {
      zs->avail_in = kAbandonSlice;
      fed += kAbandonSlice;
      rc = deflate(zs, Z_NO_FLUSH);
      if (rc != Z_OK) break;
      unsigned pending = 0;
      int bits = 0;
      deflatePending(zs, &pending, &bits);
      const uint64_t written = zs->total_out + pending;
      const uint64_t consumed = zs->total_in;
      if (consumed >= 2 * static_cast<uint64_t>(kAbandonSlice) &&
          written + kAbandonLag > consumed - consumed / kAbandonGain) {
        rc = Z_BUF_ERROR;
        break;
      }
    }
  }
  // The rest (all input when it is short) in one call that ends the stream.
  if (rc == Z_OK) {
    zs->avail_in = in_len - fed;
    rc = deflate(zs, Z_FINISH);
  }
  DWORD produced = static_cast<DWORD>(zs->total_out);
  if (zs == &own) deflateEnd(zs);
  if (rc != Z_STREAM_END || produced == 0) return capacity;
  if (!wrap_here) return produced;
  // RFC 1950: deflate with a 32 KiB window, level flags 0 (the fastest
  // level), header check bits; the checksum big-endian behind the data.
  out[0] = 0x78;
  out[1] = 0x01;
  const uint32_t adler = zyl::Adler32(1, in, in_len);
  BYTE* trailer = out + header + produced;
  trailer[0] = static_cast<BYTE>(adler >> 24);
  trailer[1] = static_cast<BYTE>(adler >> 16);
  trailer[2] = static_cast<BYTE>(adler >> 8);
  trailer[3] = static_cast<BYTE>(adler);
  return produced + kZlibHeader + kZlibTrailer;
}

enum class SampleLook { kShrinks, kDoesNotShrink, kUnclear };

uint32_t Load32(const BYTE* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A look at the sample's pieces that settles the plain cases at a small
// fraction of what coding them costs. Deflate gains from two things: bytes
// of uneven frequency (its Huffman codes) and repeated strings (its
// matches). Bytes whose order-0 entropy is at most 7 bits shrink by an
// eighth without any match. A sample of which a quarter or more lies in
// repeats of 4 bytes or more shrinks by its matches whatever its byte
// entropy (tables, images and counters whose byte values are all equally
// common); an input that then does not shrink as a whole is still stored,
// by the coding of the whole. Bytes of nearly full entropy (7.95 bits and
// more: random, packed or encrypted data) in which at most 1 % of the sample
// lies in such repeats cannot shrink by the little deflate's block headers
// and checksum cost. Everything between is left to zlib.
SampleLook LookAtSample(const BYTE* in, DWORD step) {
  constexpr DWORD kSample = kAutoProbeSpots * kAutoProbeSpot;
  static_assert(kSample <= 0xFFFF && (kAutoProbeSpot & (kAutoProbeSpot - 1)) == 0);
  const BYTE* spots[kAutoProbeSpots];
  for (DWORD spot = 0; spot < kAutoProbeSpots; ++spot)
    spots[spot] = in + static_cast<size_t>(spot) * step;

  // Repeats of 4 bytes in the first half of each piece, over those halves
  // as one stream (as deflate sees the pieces): the table holds the last
  // place of each 4-byte hash. The first halves stand for the pieces: the
  // whole would cost twice.
  constexpr DWORD kScanned = kAutoProbeSpot / 2;
  constexpr DWORD kEvidentRepeats = kAutoProbeSpots * kScanned / 4;
  constexpr DWORD kFewRepeats = kAutoProbeSpots * kScanned / 100;
  constexpr int kHashBits = 12;
  constexpr uint16_t kNone = 0xFFFF;
  constexpr int kSpotBits = std::countr_zero(kAutoProbeSpot);
  uint16_t last[1u << kHashBits];
  std::memset(last, 0xFF, sizeof last);
  DWORD repeated = 0;
  for (DWORD spot = 0; spot < kAutoProbeSpots; ++spot) {
    const BYTE* p = spots[spot];
    for (DWORD i = 0; i + 4 <= kScanned;) {
      const uint32_t v = Load32(p + i);
      const uint32_t h = (v * 2654435761u) >> (32 - kHashBits);
      const uint16_t before = last[h];
      last[h] = static_cast<uint16_t>((spot << kSpotBits) | i);
      if (before != kNone &&
          Load32(spots[before >> kSpotBits] + (before & (kAutoProbeSpot - 1))) == v) {
        repeated += 4;
        if (repeated >= kEvidentRepeats) return SampleLook::kShrinks;
        i += 4;
      } else {
        ++i;
      }
    }
  }

  // Four tallies, so that runs of one byte value do not wait on each other.
  uint32_t counts[4][256] = {};
  for (const BYTE* p : spots)
    for (DWORD i = 0; i < kAutoProbeSpot; i += 4) {
      ++counts[0][p[i]];
      ++counts[1][p[i + 1]];
      ++counts[2][p[i + 2]];
      ++counts[3][p[i + 3]];
    }
  double sum = 0;
  for (int v = 0; v < 256; ++v) {
    const uint32_t c = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
    if (c != 0) sum += c * std::log2(static_cast<double>(c));
  }
  const double entropy = std::log2(static_cast<double>(kSample)) - sum / kSample;
  if (entropy <= 7.0) return SampleLook::kShrinks;
  return entropy >= 7.95 && repeated <= kFewRepeats ? SampleLook::kDoesNotShrink
                                                    : SampleLook::kUnclear;
}

// Whether zlib level 1 shrinks a sample of `in` (at least kAutoProbeFrom
// bytes long): the sample's pieces coded as one stream, which must come
// out shorter than they are. Also true when the sample cannot be coded
// (the caller then codes the whole input, as without a sample).
bool SampleShrinks(const BYTE* in, DWORD in_len) {
  const DWORD step = (in_len - kAutoProbeSpot) / (kAutoProbeSpots - 1);
  switch (LookAtSample(in, step)) {
    case SampleLook::kShrinks: return true;
    case SampleLook::kDoesNotShrink: return false;
    case SampleLook::kUnclear: break;
  }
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
  // The wrapper is checked here and the data restored raw, so that the
  // checksum is the fast one: a header of method 8 with a window of at most
  // 32 KiB, valid check bits and no preset dictionary; behind the data
  // exactly the four bytes of the restored bytes' Adler-32.
  if (in_len < kZlibHeader + kZlibTrailer) return false;
  const unsigned cmf = in[0];
  const unsigned flg = in[1];
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || (cmf << 8 | flg) % 31 != 0 ||
      (flg & 0x20) != 0)
    return false;
  ThreadCoders& coders = Coders();
  z_stream& zs = coders.inflater;
  if (!coders.inflater_ready) {
    zs = z_stream{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    coders.inflater_ready = true;
  } else if (inflateReset(&zs) != Z_OK) {
    return false;
  }
  zs.next_in = const_cast<Bytef*>(in + kZlibHeader);
  zs.avail_in = in_len - kZlibHeader;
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
  if (rc != Z_STREAM_END || zs.avail_in != kZlibTrailer || zs.total_out != length) return false;
  const BYTE* t = zs.next_in;
  const uint32_t stated = static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 |
                          static_cast<uint32_t>(t[2]) << 8 | t[3];
  return stated == zyl::Adler32(1, out, length);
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

DWORD ChooseMethod(const BYTE* in, DWORD in_len, DWORD method) {
  if (method != kCompressAuto) return method;
  return in_len < kAutoSplayFrom                                ? kCompressStored
         : in_len < kAutoZlibFrom                               ? kCompressSplay
         : in_len < kAutoProbeFrom || SampleShrinks(in, in_len) ? kCompressZlibFast
                                                                : kCompressStored;
}

// Writes the block of `in` coded with `method` (already chosen) into
// `out`, which has room for the header and `payload_room` bytes of
// payload: at least `in_len`, so that the stored form fits, and for the
// splay coder its working room. Returns as QvSplayCompressWithHeader.
int WriteBlock(const BYTE* in, DWORD in_len, DWORD method, bool automatic, BYTE* out,
               DWORD payload_room, DWORD* block_len) {
  BYTE* payload = out + kCompressedHeaderSize;
  DWORD coded = in_len;
  bool fitted = true;
  switch (method) {
    case kCompressSplay:
      coded = payload_room;
      fitted = QvSplayCompress(in, in_len, payload, &coded) == 1;
      break;
    case kCompressZlibFast:
    case kCompressZlibBest:
      coded = Deflate(in, in_len, payload, in_len, method == kCompressZlibFast ? 1 : 9, automatic);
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

// The splay coder's working room for `in_len` bytes.
uint64_t SplayRoom(DWORD in_len) {
  return in_len <= 200 ? 500 : static_cast<uint64_t>(in_len) * 3 / 2;
}

// The checks of a received block before anything is restored: format mark,
// method, and a declared length within the limit and within what the
// payload can hold. The declared length, or false.
bool CheckBlock(const BYTE* block, DWORD block_len, DWORD* method, DWORD* length) {
  if (!block || block_len < kCompressedHeaderSize) return false;
  if (GetLe32(block) != 1) return false;
  *method = GetLe32(block + 4);
  *length = GetLe32(block + 8);
  if (*method < kCompressSplay || *method > kCompressStored) return false;
  if (*length > g_decompress_limit.load(std::memory_order_relaxed)) return false;
  return *length <= MostRestorable(*method, block_len - kCompressedHeaderSize);
}

// Restores the payload of a checked block into `out` (room for `length`,
// the declared length); the restored length, or false.
bool RestoreBlock(const BYTE* block, DWORD block_len, DWORD method, DWORD length, BYTE* out,
                  DWORD* restored) {
  const BYTE* payload = block + kCompressedHeaderSize;
  const DWORD payload_len = block_len - kCompressedHeaderSize;
  BYTE spare = 0;
  if (out == nullptr) out = &spare;  // nothing to restore, no room needed
  switch (method) {
    case kCompressStored:
      if (length > 0) std::memcpy(out, payload, length);
      *restored = length;
      return true;
    case kCompressSplay:
      *restored = length;
      return QvSplayDecompress(payload, payload_len, out, restored) == 1;
    default:  // zlib, either level
      if (length == 0 || !Inflate(payload, payload_len, out, length)) return false;
      *restored = length;
      return true;
  }
}

}  // namespace

extern "C" int QvSplayCompressWithHeader(const BYTE* in, DWORD in_len, BYTE** block,
                                         DWORD* block_len, DWORD method) {
  if (!block || !block_len || (in_len > 0 && !in)) return 0;
  *block = nullptr;
  if (method > kCompressStored) return 0;
  const bool automatic = method == kCompressAuto;
  method = ChooseMethod(in, in_len, method);

  // A coded payload is kept only when it is shorter than the input, and the
  // stored form takes the input itself, so zlib codes into at most `in_len`
  // bytes and the block never needs more: the block is not over-allocated,
  // and no page is touched that the result does not use. The splay coder
  // keeps its working room.
  const uint64_t capacity = method == kCompressSplay ? SplayRoom(in_len) : in_len;
  if (capacity + kCompressedHeaderSize > 0xFFFFFFFFu) return 0;
  auto* out = static_cast<BYTE*>(std::malloc(capacity + kCompressedHeaderSize));
  if (!out) return 0;
  *block = out;
  return WriteBlock(in, in_len, method, automatic, out, static_cast<DWORD>(capacity), block_len);
}

int QvSplayCompressInto(const BYTE* in, DWORD in_len, BYTE* out, DWORD out_size,
                        DWORD* block_len, DWORD method) {
  if (!out || !block_len || (in_len > 0 && !in)) return 0;
  if (method > kCompressStored) return 0;
  if (static_cast<uint64_t>(in_len) + kCompressedHeaderSize > out_size) return 0;
  const bool automatic = method == kCompressAuto;
  method = ChooseMethod(in, in_len, method);
  if (method != kCompressSplay)
    return WriteBlock(in, in_len, method, automatic, out, out_size - kCompressedHeaderSize,
                      block_len);
  // The splay coder may need more room than the block it leaves.
  BYTE* block = nullptr;
  DWORD length = 0;
  const int result = QvSplayCompressWithHeader(in, in_len, &block, &length, kCompressSplay);
  if (result != 0) {
    std::memcpy(out, block, length);
    *block_len = length;
  }
  QvSplayFree(block);
  return result;
}

extern "C" int QvSplayDecompressWithHeader(const BYTE* block, DWORD block_len, BYTE** data,
                                           DWORD* data_len) {
  if (!data || !data_len) return 0;
  DWORD method = 0, length = 0;
  // Method and declared length are checked before anything is allocated:
  // the length comes from another computer.
  if (!CheckBlock(block, block_len, &method, &length)) return 0;
  auto* out = static_cast<BYTE*>(std::malloc(length > 0 ? length : 1));
  if (!out) return 0;
  *data = out;
  DWORD restored = 0;
  if (!RestoreBlock(block, block_len, method, length, out, &restored)) return 0;
  *data_len = restored;
  return 1;
}

DWORD QvSplayDeclaredLength(const BYTE* block, DWORD block_len) {
  DWORD method = 0, length = 0;
  return CheckBlock(block, block_len, &method, &length) ? length : kNoDeclaredLength;
}

int QvSplayDecompressInto(const BYTE* block, DWORD block_len, BYTE* out, DWORD out_size,
                          DWORD* data_len) {
  if (!data_len) return 0;
  DWORD method = 0, length = 0;
  if (!CheckBlock(block, block_len, &method, &length)) return 0;
  if (length > out_size || (length > 0 && !out)) return 0;
  DWORD restored = 0;
  if (!RestoreBlock(block, block_len, method, length, out, &restored)) return 0;
  *data_len = restored;
  return 1;
}

extern "C" void QvSplayFree(void* block) { std::free(block); }

extern "C" DWORD QvSplaySetDecompressLimit(DWORD max_bytes) {
  return g_decompress_limit.exchange(max_bytes == 0 ? kDefaultDecompressLimit : max_bytes);
}
