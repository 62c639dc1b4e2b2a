// Reads the inbound TCP port that both sides use while the security level is
// set (HKLM ...\Discovery\Security "Level" and "PortInbound"); 0 when the
// level is 0 or the values are missing.
#pragma once

#include "platform/base/types.h"

namespace grendam {
DWORD ReadInboundPort();
// Decimal value of an endpoint text; false when it is not a port number.
bool ParsePort(const WCHAR* endpoint, DWORD* port);
}  // namespace grendam
