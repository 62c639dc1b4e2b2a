// The plaintext of every sealed payload: a counter, the Adler-32 (zlib,
// starting value 1) of the data, then the data. Integers little-endian:
//
//   0  8  counter (the sender's send counter for this package)
//   8  4  Adler-32 of the data
//  12  n  data
//
// Build writes a record; Parse checks the length and the checksum and gives
// the counter and a view of the data inside the caller's bytes. Plain
// functions on caller memory: no ownership, any thread.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

namespace zyl::tcp {

struct SealedRecord {
  static constexpr DWORD kPrefixSize = 12;

  ULONGLONG counter = 0;
  const BYTE* data = nullptr;  // inside the parsed bytes
  size_t length = 0;

  static DWORD Adler32(const BYTE* data, size_t length);
  // Continues the checksum `adler` (1 for none yet) over more bytes.
  static DWORD Adler32Update(DWORD adler, const BYTE* data, size_t length);
  // Writes the record of `data` into `out`, which holds at least
  // kPrefixSize + length bytes. `data` may be null when `length` is 0.
  static void Build(ULONGLONG counter, const BYTE* data, size_t length, BYTE* out);
  // False for fewer than 12 bytes or a checksum that does not match.
  static bool Parse(const BYTE* record, size_t record_length, SealedRecord* out);
};

}  // namespace zyl::tcp
