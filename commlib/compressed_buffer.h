// CompressedBuffer: the packed form of a telegram payload.
//
// A block is a 12-byte little-endian header {format mark = 1, method,
// uncompressed length} followed by the payload coded with method 1 (splay
// coding), 2 (zlib level 1), 3 (zlib level 9) or 4 (stored). Other computers
// read these blocks, so the layout is fixed byte for byte.
//
// Ownership: blocks returned by QvSplayCompressWithHeader and
// QvSplayDecompressWithHeader belong to the caller, who releases them with
// QvSplayFree and nothing else. All functions may run on any thread.
//
// Reading is bounded: the uncompressed length in a header comes from another
// computer, so a block with an unknown method, or one that declares more than
// the decompression limit (QvSplaySetDecompressLimit, 64 MiB by default) or
// more than its payload can restore to with its method, is refused before
// anything is allocated. A zlib payload must be one whole stream that
// restores to exactly the declared length.
#pragma once

#include "platform/base/types.h"

enum CompressionMethod : DWORD {
  kCompressAuto = 0,
  kCompressSplay = 1,
  kCompressZlibFast = 2,
  kCompressZlibBest = 3,
  kCompressStored = 4,
};

inline constexpr DWORD kCompressedHeaderSize = 12;

// The automatic choice: inputs under kAutoSplayFrom bytes are stored, those
// under kAutoZlibFrom splay-coded, longer ones zlib-coded at level 1. Below
// kAutoZlibFrom the coded form saves a few percent at best and costs more
// time to code and restore than those bytes take on any link, so a sender
// that may choose sends such payloads plain.
inline constexpr DWORD kAutoSplayFrom = 32;
inline constexpr DWORD kAutoZlibFrom = 200;
// From kAutoProbeFrom bytes on, the automatic choice first codes a sample:
// kAutoProbeSpots pieces of kAutoProbeSpot bytes spread over the input
// (its start, its end and evenly between). When the sample does not come
// out shorter, the input is stored at once (method 4) instead of being
// coded whole to the same end: incompressible data (packed files, random
// or encrypted bytes) costs zlib level 1 about a millisecond per 64 KiB.
// An input whose sampled pieces do not shrink but whose whole would (data
// that repeats only over distances longer than a piece) is stored too.
// The plain cases are told without coding: pieces of low byte entropy
// shrink, and so do pieces that largely repeat themselves; pieces of nearly
// full entropy without repeated strings do not; only the rest are coded.
// Past the sample, the automatic choice codes a long input slice by slice
// and stores it as soon as the code so far has not saved a sixteenth of it.
inline constexpr DWORD kAutoProbeFrom = 16u * 1024;
inline constexpr DWORD kAutoProbeSpots = 4;
inline constexpr DWORD kAutoProbeSpot = 2048;
inline constexpr DWORD kDefaultDecompressLimit = 64u * 1024 * 1024;

extern "C" {

// Packs `in` into a newly allocated block (*block, *block_len counts the
// header). Returns 1 for the splay and stored forms, the zlib stream length
// for methods 2 and 3; 0 (and *block null) only for a method above 4, an
// input too large for 32-bit block lengths, or an allocation failure.
int QvSplayCompressWithHeader(const BYTE* in, DWORD in_len, BYTE** block, DWORD* block_len,
                              DWORD method);

// Restores a block. Returns 1 and sets *data / *data_len on success. Returns
// 0 on failure; *data is then either untouched (block shorter than the header,
// wrong format mark, unknown method, declared length over the limit or over
// what the payload can hold) or holds a block that the caller must release
// with QvSplayFree.
int QvSplayDecompressWithHeader(const BYTE* block, DWORD block_len, BYTE** data, DWORD* data_len);

// Releases a block from either function above; null is ignored.
void QvSplayFree(void* block);

// Sets the largest uncompressed length that QvSplayDecompressWithHeader
// accepts (0 restores the default); returns the previous limit.
DWORD QvSplaySetDecompressLimit(DWORD max_bytes);

}  // extern "C"

// The same into blocks the caller provides, for callers that keep or pass on
// their buffers (the telegram layer packs into and restores into its own
// blocks, sparing a copy and an allocation per message).
//
// QvSplayCompressInto packs `in` into `out`, which must have room for the
// stored form (in_len + kCompressedHeaderSize bytes; 0 when it has not).
// Results as QvSplayCompressWithHeader.
int QvSplayCompressInto(const BYTE* in, DWORD in_len, BYTE* out, DWORD out_size,
                        DWORD* block_len, DWORD method);

inline constexpr DWORD kNoDeclaredLength = 0xFFFFFFFFu;
// The uncompressed length a block declares when it passes the checks of
// QvSplayDecompressWithHeader that come before restoring (format mark,
// method, limit, what the payload can hold); kNoDeclaredLength when not.
DWORD QvSplayDeclaredLength(const BYTE* block, DWORD block_len);

// Restores a block into `out` (out_size bytes); 0 when the block fails the
// checks, declares more than out_size or does not restore. *data_len is the
// restored length.
int QvSplayDecompressInto(const BYTE* block, DWORD block_len, BYTE* out, DWORD out_size,
                          DWORD* data_len);
