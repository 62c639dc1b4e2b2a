// HttpPdu: the unit that the HTTP client provider and the web bridge
// exchange. A 28-byte header (little-endian integers; the CRC over bytes 0 to
// 23 stored big-endian at 24) followed by `message count` entries, each a u32
// length and that many bytes, with no padding:
//
//   0 reserved | 4 code | 8 reserved | 12 body length | 16 result |
//   20 message count | 24 header CRC
//
// The client sends one PDU per POST body; the bridge writes PDUs back to back
// into the body of one long-running GET response per session. This header
// holds the codes, the field offsets, the session-identifier text and the
// walk over a body; building and holding a PDU is CParameterStream's job and
// reading one from a byte stream CPduReader's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/types.h"

namespace HttpPdu {

constexpr DWORD kHeaderSize = 28;

// Field offsets inside the header.
constexpr DWORD kCodeOffset = 4;
constexpr DWORD kBodyLengthOffset = 12;
constexpr DWORD kResultOffset = 16;
constexpr DWORD kMessageCountOffset = 20;
constexpr DWORD kCrcOffset = 24;

// Codes.
constexpr int32_t kServerData = 100000;  // bridge: messages of the server
constexpr int32_t kClientData = -1;      // client: messages for the server
constexpr int32_t kShutdown = -2;        // either side: end the session
constexpr int32_t kIdle = -4;            // bridge: nothing to deliver
constexpr int32_t kSessionOpen = -6;     // bridge: the session exists (16-byte id)
constexpr int32_t kOpenReceive = -7;     // bridge: open one more receive request
constexpr int32_t kServerDown = -8;      // bridge: the server provider is not running

constexpr DWORD kSessionIdSize = 16;

// Folding: a PDU below kFoldMaxNew bytes may be folded into a waiting PDU of
// the same code that is below kFoldMaxTarget bytes.
constexpr DWORD kFoldMaxNew = 1024;
constexpr DWORD kFoldMaxTarget = 8192;

inline uint32_t LoadU32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void StoreU32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

// "%08x%08x%08x%08x" of the four little-endian u32 words of a 16-byte id.
std::string SessionText(const BYTE id[kSessionIdSize]);
// The reverse; false unless the text is exactly 32 hexadecimal digits.
bool ParseSessionText(const std::string& text, BYTE id[kSessionIdSize]);

// Walks `count` entries of a body of `body_length` bytes in order, handing
// each to `entry` (data, length); `entry` answers false to stop. Answers
// true when all `count` entries were whole and delivered; false when an
// entry would end beyond the body (entries before it were delivered) or the
// callback stopped the walk.
bool WalkEntries(const BYTE* body, DWORD body_length, DWORD count,
                 const std::function<bool(const BYTE* data, DWORD length)>& entry);

}  // namespace HttpPdu
