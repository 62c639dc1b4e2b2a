/*
 * Writes and checks the packages that travel over a connection, working only on the caller's
 * buffers. The writers put down the prefix first and then the fields at their fixed offsets; apart
 * from the version package, they leave the payload to the caller. On the receiving side
 * HasValidPayload builds on HasValidHeader, which builds on PackageTypeOf, so each check relies on
 * the one before. None of these three looks at the check word; CheckLengthPrefix does that
 * separately.
 */
#include "transport/tcp/tcp_package.h"

namespace grendam {

namespace {

// With fewer than 4 bytes there is no prefix to read; the 0 returned then fails the length tests
// of the callers.
DWORD LengthAfterPrefix(const BYTE* package, DWORD used) {
  if (used < 4) return 0;
  return PrefixLength(ReadU32(package));
}

}  // namespace

DWORD MakeLengthPrefix(WORD length, const Keys* keys) {
  DWORD prefix = 0;
  if (!zyl::tcp::MakeLengthPrefix(length, keys, &prefix)) return length;
  return prefix;
}

bool CheckLengthPrefix(DWORD prefix, const Keys* keys) {
  return zyl::tcp::CheckLengthPrefix(prefix, keys);
}

DWORD PackageTypeOf(const BYTE* package, DWORD used) {
  const DWORD length = LengthAfterPrefix(package, used);
  // The type occupies bytes 4 to 7, so 8 bytes must be present before it is read.
  if (length < 8 || used < 8) return PT_INVALID;
  return ReadU32(package + off::kType);
}

const char* PackageTypeName(DWORD type) {
  switch (type) {
    case PT_INVALID: return "PT_INVALID";
    case PT_VERSION: return "PT_VERSION";
    case PT_ERRORMSG: return "PT_ERRORMSG";
    case PT_DATA: return "PT_DATA";
    case PT_DATA_PARTIAL: return "PT_DATA_PARTIAL";
    case PT_SSL_HANDSHAKE: return "PT_SSL_HANDSHAKE";
    case PT_CRED_HANDSHAKE: return "PT_CRED_HANDSHAKE";
    default: return "?";
  }
}

bool HasValidHeader(const BYTE* package, DWORD used) {
  const DWORD length = LengthAfterPrefix(package, used);
  // The whole package must be present in the buffer before any field is read.
  if (used < 4 || length + 4 > used) return false;
  switch (PackageTypeOf(package, used)) {
    case PT_VERSION: return length == kVersionLength;
    case PT_ERRORMSG: return length == kErrorLength;
    case PT_DATA:
    case PT_SSL_HANDSHAKE:
    case PT_CRED_HANDSHAKE: return length >= kDataHeaderLength;
    case PT_DATA_PARTIAL: return length >= kPartialHeaderLength;
    default: return false;
  }
}

bool HasValidPayload(const BYTE* package, DWORD used) {
  if (!HasValidHeader(package, used)) return false;
  const DWORD length = LengthAfterPrefix(package, used);
  switch (PackageTypeOf(package, used)) {
    case PT_DATA:
    case PT_SSL_HANDSHAKE:
    case PT_CRED_HANDSHAKE:
      // The sum is formed in 64 bits, so a declared length near the 32-bit limit cannot wrap
      // round.
      return static_cast<ULONG64>(kDataHeaderLength) + ReadU32(package + off::kDataLength) == length;
    case PT_DATA_PARTIAL:
      return static_cast<ULONG64>(kPartialHeaderLength) +
                 ReadU32(package + off::kPartialChunkLength) ==
             length;
    // Version and error packages declare no payload length, so they give false here even when
    // their header is valid.
    default: return false;
  }
}

void WriteVersionPackage(BYTE* out, const Keys* keys, DWORD product_version,
                         DWORD os_version, const std::u16string& computer_name) {
  std::memset(out, 0, 4 + kVersionLength);
  WriteU32(out, MakeLengthPrefix(kVersionLength, keys));
  WriteU32(out + off::kType, PT_VERSION);
  WriteU32(out + off::kVersionProduct, product_version);
  WriteU32(out + off::kVersionOs, os_version);
  // At most 15 characters are copied, so the zeros written above always end the name: one of 20
  // characters loses its last 5.
  const size_t chars = computer_name.size() < kComputerNameChars - 1 ? computer_name.size()
                                                                      : kComputerNameChars - 1;
  for (size_t i = 0; i < chars; ++i) {
    out[off::kVersionName + 2 * i] = static_cast<BYTE>(computer_name[i]);
    out[off::kVersionName + 2 * i + 1] = static_cast<BYTE>(computer_name[i] >> 8);
  }
}

void WriteDataHeader(BYTE* out, const Keys* keys, DWORD mode, DWORD payload_length) {
  // The length is cut to 16 bits, so the caller must keep header and payload within that. The
  // plain chunk limit gives 12 + 31440 = 31452.
  WriteU32(out, MakeLengthPrefix(static_cast<WORD>(kDataHeaderLength + payload_length), keys));
  WriteU32(out + off::kType, PT_DATA);
  WriteU32(out + off::kDataMode, mode);
  WriteU32(out + off::kDataLength, payload_length);
}

void WritePartialHeader(BYTE* out, const Keys* keys, const PartialHeader& header) {
  WriteU32(out, MakeLengthPrefix(static_cast<WORD>(kPartialHeaderLength + header.chunk_length), keys));
  WriteU32(out + off::kType, PT_DATA_PARTIAL);
  WriteU32(out + off::kPartialMode, header.mode);
  std::memcpy(out + off::kPartialId, header.message_id, 16);
  WriteU32(out + off::kPartialTotal, header.total_length);
  WriteU32(out + off::kPartialChunkLength, header.chunk_length);
  WriteU32(out + off::kPartialIndex, header.index);
  WriteU32(out + off::kPartialCount, header.count);
  WriteU32(out + off::kPartialOffset, header.offset);
}

// Checks nothing itself: all 48 bytes must be present, which HasValidHeader establishes for this
// type.
PartialHeader ReadPartialHeader(const BYTE* package) {
  PartialHeader header;
  header.mode = ReadU32(package + off::kPartialMode);
  std::memcpy(header.message_id, package + off::kPartialId, 16);
  header.total_length = ReadU32(package + off::kPartialTotal);
  header.chunk_length = ReadU32(package + off::kPartialChunkLength);
  header.index = ReadU32(package + off::kPartialIndex);
  header.count = ReadU32(package + off::kPartialCount);
  header.offset = ReadU32(package + off::kPartialOffset);
  return header;
}

void WriteHandshakeHeader(BYTE* out, const Keys* keys, DWORD type, DWORD code,
                          DWORD token_length) {
  WriteU32(out, MakeLengthPrefix(static_cast<WORD>(kHandshakeHeaderLength + token_length), keys));
  WriteU32(out + off::kType, type);
  // Code and token length stand at the same offsets as a data package's mode and payload length,
  // which lets HasValidPayload treat these types alike.
  WriteU32(out + off::kHandshakeCode, code);
  WriteU32(out + off::kHandshakeLength, token_length);
}

ChunkPlan PlanChunks(DWORD length, DWORD limit) {
  ChunkPlan plan;
  // An empty message or a zero limit gives a plan of no chunks and avoids dividing by zero.
  if (length == 0 || limit == 0) return plan;
  plan.count = (length + limit - 1) / limit;
  // Spreads the bytes evenly instead of leaving a small last chunk: 20000 bytes with limit 9440
  // give 3 chunks of size 6667, the last holding 6666.
  plan.size = (length + plan.count - 1) / plan.count;
  return plan;
}

}  // namespace grendam
