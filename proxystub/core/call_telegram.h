// The call telegram: one message between a generic proxy and a generic
// stub. A 76-byte header (little endian; bytes 12 to 19 zero), then for
// telegrams with parameter data a table of one 4-byte size entry per
// parameter and the carried parameters without gaps:
//
//   0 kind | 4 sender work kind | 8 method index (-1: release, query) |
//   12 reserved | 20 interface IID | 36 request id | 52 object id |
//   68 result | 72 parameter count | 76 size table ...
//
// The frame <-> telegram conversion is CProxyStubWorkBase's; this header
// holds the layout and the small special telegrams (hello, query-interface,
// release, replies without data) with their checked readers.
//
// Threads: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace zyl::ferrox {

inline constexpr size_t kTelegramHeaderSize = 76;

inline constexpr uint32_t kKindRelease = 0x01;
inline constexpr uint32_t kKindQueryInterface = 0x02;
inline constexpr uint32_t kKindReply = 0x04;
inline constexpr uint32_t kKindCall = 0x08;
inline constexpr uint32_t kKindCallWithInterface = 0x10;
inline constexpr uint32_t kKindAsyncCall = 0x28;
inline constexpr uint32_t kKindHello = 0x40;

inline constexpr size_t kOffKind = 0;
inline constexpr size_t kOffWorkKind = 4;
inline constexpr size_t kOffMethod = 8;
inline constexpr size_t kOffIid = 20;
inline constexpr size_t kOffRequestId = 36;
inline constexpr size_t kOffObjectId = 52;
inline constexpr size_t kOffResult = 68;
inline constexpr size_t kOffParamCount = 72;

// Longest computer name a hello carries.
inline constexpr uint32_t kMaxHelloName = 15;

struct TelegramHeader {
  uint32_t kind = 0;
  uint32_t work_kind = 0;
  int32_t method = -1;
  IID iid{};
  GUID request_id{};
  GUID object_id{};
  HRESULT result = 0;
  uint32_t param_count = 0;
};

// Writes the header fields into the first 76 bytes of `telegram` (which
// must hold them); the reserved bytes are zeroed.
void WriteTelegramHeader(std::string* telegram, const TelegramHeader& h);
// False when the telegram is shorter than its header.
bool ReadTelegramHeader(const void* telegram, size_t length, TelegramHeader* h);

// A 76-byte telegram: release (kind 1) or a reply without data (kind 4).
std::string BuildHeaderTelegram(const TelegramHeader& h);
// Query-interface: header (method -1) and the asked IID: 92 bytes.
std::string BuildQueryInterfaceTelegram(const TelegramHeader& h, const IID& asked);
bool ReadQueryInterfaceTelegram(const void* telegram, size_t length, TelegramHeader* h, IID* asked);
// Hello: header with kind 0x40 and nothing else, the client's process id,
// the name's length n (at most 15), the name in the ANSI code page and a
// NUL: 85 + n bytes. E_INVALIDARG for a longer name.
HRESULT BuildHelloTelegram(uint32_t process_id, const std::string& computer_name, std::string* out);
// False unless the length is exactly 85 + n, n is at most 15 and the name
// is followed by its NUL.
bool ReadHelloTelegram(const void* telegram, size_t length, uint32_t* process_id,
                       std::string* computer_name);

}  // namespace zyl::ferrox
