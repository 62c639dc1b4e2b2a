// The splay-tree prefix coder of the compressed-buffer format.
//
// A self-adjusting binary code over 257 symbols (the 256 byte values and an
// end mark): each coded symbol's leaf is semi-splayed towards the root, so
// frequent bytes get short codes. The tree is rebuilt for every call; the
// coder keeps no state, allocates nothing and may run on any thread.
//
// The bit stream and the tree moves are a wire format shared with other
// computers and must not change.
#pragma once

#include "platform/base/types.h"

extern "C" {

// Codes `in` followed by the end mark into `out`. *out_len: in = capacity,
// out = bytes written (result 1) or bytes the whole code needs (result 0, the
// buffer then holds the first `capacity` bytes of the code).
int QvSplayCompress(const BYTE* in, DWORD in_len, BYTE* out, DWORD* out_len);

// Decodes until the end mark. *out_len: in = capacity, out = bytes decoded.
// Returns 1 when the end mark came in time, 0 when the data would exceed the
// capacity (*out_len = capacity). Missing input bits read as 0.
int QvSplayDecompress(const BYTE* in, DWORD in_len, BYTE* out, DWORD* out_len);

}  // extern "C"
