#include "common/security/sealed_record.h"

#include <cstdint>
#include <cstring>

#include "common/base/adler32.h"
#include "common/security/cipher_header.h"

namespace zyl::tcp {

DWORD SealedRecord::Adler32(const BYTE* data, size_t length) { return Adler32Update(1, data, length); }

DWORD SealedRecord::Adler32Update(DWORD adler, const BYTE* data, size_t length) {
  return zyl::Adler32(adler, data, length);
}

void SealedRecord::Build(ULONGLONG counter, const BYTE* data, size_t length, BYTE* out) {
  StoreU64(out, counter);
  BYTE* place = out + kPrefixSize;
  // Data apart from the record are checksummed as they are copied.
  const auto from = reinterpret_cast<uintptr_t>(data);
  const auto to = reinterpret_cast<uintptr_t>(place);
  if (length != 0 && (from + length <= to || to + length <= from)) {
    StoreU32(out + 8, zyl::CopyAdler32(1, data, length, place));
    return;
  }
  StoreU32(out + 8, Adler32(data, length));
  if (length != 0) std::memmove(place, data, length);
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
