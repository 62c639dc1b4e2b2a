// The text of the web bridge's diagnosis information page: its sessions and
// the clients of its live responses. A session id is shown by its first
// eight hex digits only: the whole id would let whoever reads the page post
// into the session. Pure formatting; any thread.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/types.h"

namespace nesbrin {

using InfoSessions = std::vector<std::pair<std::array<BYTE, 16>, LONG>>;

std::u16string FormatBridgeInfo(const InfoSessions& sessions, const std::vector<std::string>& clients);

}  // namespace nesbrin
