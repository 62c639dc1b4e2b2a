// What a host connection reads from its redundancy control: the state
// message (decoded text: one digit for the host's extended state, the host's
// name, then optionally "\" and the application list) and the version
// record; and how it writes its announce for a peer of a given version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace zyl::redundancy {

// The first version that takes the announce as a UTF-16 telegram; older
// peers get ANSI text.
inline constexpr DWORD kUtf16AnnounceVersion = 0x07030000;
inline bool AnnounceAsUtf16(DWORD peer_version) { return peer_version >= kUtf16AnnounceVersion; }

struct StateMessage {
  int32_t state = 0;           // RSEI: 1 .. 9 as sent, anything else 0
  bool has_list = false;       // false: the host's list becomes none
  std::u16string application_list;
};

// False (nothing changes) for an empty text, a first character that is no
// digit, or a name other than `host` (compared without case).
bool ParseStateMessage(std::u16string_view text, std::u16string_view host, StateMessage* out);

// The peer's 32-bit version from a version record; false for a record
// shorter than 4 bytes (it is dropped).
bool ReadVersionRecord(const BYTE* data, size_t length, DWORD* version);

}  // namespace zyl::redundancy
