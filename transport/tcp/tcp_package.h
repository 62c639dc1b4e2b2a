// TcpPackage: the unit that two engines exchange over one TCP connection, and
// the only description of its bytes. A 4-byte length prefix (low 16 bits: the
// length L of everything after it; high 16 bits: a check word of L), a u32
// type, a header that depends on the type, and a payload. All integers are
// little-endian; offsets count from the first byte of the prefix.
//
// The functions here are pure: they read and write byte arrays and hold no
// state, so both the engine and the wire tests use them. Any thread.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "transport/tcp/security/length_check.h"
#include "transport/tcp/security/psk_session_keys.h"

namespace grendam {

inline constexpr DWORD MAXIMUMPACKAGESIZE = 32000;  // whole package, prefix included
inline constexpr DWORD MINIMUMPACKAGESIZE = 4;      // the prefix
inline constexpr DWORD kMaxPackageLength = MAXIMUMPACKAGESIZE - MINIMUMPACKAGESIZE;  // 31996

// Product version carried in every version package (never 0).
inline constexpr DWORD kProductVersion = 0x07030100u;

// Check word of the length prefix: without a pre-shared key it is
// L ^ kPrefixCheckConstant; with one it is a keyed hash of L under the
// check-word key derived from it (zyl::tcp::LengthCheckWord), so the prefix
// shows nothing of the key. `keys` null below means no key is held.
inline constexpr WORD kPrefixCheckConstant = zyl::tcp::kUnkeyedCheckConstant;

enum PackageType : DWORD {
  PT_NONE = 0,
  PT_INVALID = 1,
  PT_VERSION = 2,
  PT_ERRORMSG = 3,
  PT_DATA = 4,
  PT_DATA_PARTIAL = 5,
  PT_SSL_HANDSHAKE = 6,
  PT_CRED_HANDSHAKE = 7,
};

enum EncryptionMode : DWORD { kEncryptionNone = 0, kEncryptionSspi = 1, kEncryptionPsk = 2 };

enum HandshakeCode : DWORD {
  kHandshakeToken = 0,
  kHandshakeAccessDenied = 1,
  kHandshakeFailed = 2,
  kHandshakeSwitchToPskWithCredentials = 3,
  kHandshakeRequestPsk = 4,
  kHandshakeSwitchToPsk = 5,
  // The proof of a connection's pre-shared-key session keys: a sealed
  // PT_CRED_HANDSHAKE package (PskKeyAgreement).
  kHandshakeKeyConfirm = 6,
};

// Header sizes after the prefix (type included).
inline constexpr DWORD kVersionLength = 44;
inline constexpr DWORD kErrorLength = 8;
inline constexpr DWORD kDataHeaderLength = 12;
inline constexpr DWORD kPartialHeaderLength = 44;
inline constexpr DWORD kHandshakeHeaderLength = 12;
// The version package's computer-name field: 16 UTF-16 characters.
inline constexpr size_t kComputerNameChars = 16;

// Unsealed bytes of one data package: 32000 - 560, or 10000 - 560 on an SSPI
// connection, so that prefix, header and sealing stay within one buffer.
inline constexpr DWORD kChunkLimitPlain = 31440;
inline constexpr DWORD kChunkLimitSspi = 9440;

// Field offsets (from the prefix).
namespace off {
inline constexpr size_t kType = 4;
inline constexpr size_t kVersionProduct = 8;
inline constexpr size_t kVersionOs = 12;
inline constexpr size_t kVersionName = 16;
inline constexpr size_t kErrorCode = 8;
inline constexpr size_t kDataMode = 8;
inline constexpr size_t kDataLength = 12;
inline constexpr size_t kDataPayload = 16;
inline constexpr size_t kPartialMode = 8;
inline constexpr size_t kPartialId = 12;
inline constexpr size_t kPartialTotal = 28;
inline constexpr size_t kPartialChunkLength = 32;
inline constexpr size_t kPartialIndex = 36;
inline constexpr size_t kPartialCount = 40;
inline constexpr size_t kPartialOffset = 44;
inline constexpr size_t kPartialPayload = 48;
inline constexpr size_t kHandshakeCode = 8;
inline constexpr size_t kHandshakeLength = 12;
inline constexpr size_t kHandshakeToken = 16;
}  // namespace off

inline DWORD ReadU32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
         static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}
inline void WriteU32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

using Keys = zyl::tcp::PskSessionKeys;
// Length prefix of a package whose part after the prefix has `length` bytes.
// When the keyed hash cannot be computed the check word is 0 (and the
// receiver refuses the package).
DWORD MakeLengthPrefix(WORD length, const Keys* keys);
// True when the prefix's check word matches its length under `keys`.
bool CheckLengthPrefix(DWORD prefix, const Keys* keys);
inline DWORD PrefixLength(DWORD prefix) { return prefix & 0xFFFFu; }

// Type of a package of `used` bytes (prefix included): PT_INVALID when L < 8.
DWORD PackageTypeOf(const BYTE* package, DWORD used);
// Name of a type for traces ("?" for unknown values).
const char* PackageTypeName(DWORD type);
// Header check: the length suits the type's header.
bool HasValidHeader(const BYTE* package, DWORD used);
// Payload check: the header check and L = header + the declared payload length.
bool HasValidPayload(const BYTE* package, DWORD used);

// Writes a whole version package (48 bytes) to `out`.
void WriteVersionPackage(BYTE* out, const Keys* keys, DWORD product_version,
                         DWORD os_version, const std::u16string& computer_name);
// Writes prefix and header of a PT_DATA package with `payload_length` bytes
// to follow (16 bytes).
void WriteDataHeader(BYTE* out, const Keys* keys, DWORD mode, DWORD payload_length);

struct PartialHeader {
  DWORD mode = 0;
  BYTE message_id[16] = {};
  DWORD total_length = 0;
  DWORD chunk_length = 0;
  DWORD index = 0;
  DWORD count = 0;
  DWORD offset = 0;
};
// Writes prefix and header of a PT_DATA_PARTIAL package (48 bytes).
void WritePartialHeader(BYTE* out, const Keys* keys, const PartialHeader& header);
PartialHeader ReadPartialHeader(const BYTE* package);
// Writes prefix and header of a handshake package (16 bytes).
void WriteHandshakeHeader(BYTE* out, const Keys* keys, DWORD type, DWORD code,
                          DWORD token_length);

// How a message of `length` bytes is cut: count = ceil(length / limit),
// size = ceil(length / count); chunk i starts at i * size.
struct ChunkPlan {
  DWORD count = 0;
  DWORD size = 0;
};
ChunkPlan PlanChunks(DWORD length, DWORD limit);

}  // namespace grendam
