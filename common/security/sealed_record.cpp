#include "common/security/sealed_record.h"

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
