// CIcmpEcho: the ping library's own ICMP echo, one probe per echo so that
// pings of several threads never read each other's replies.
//
// The source address of every echo is the discovery adapter's address when
// HKLM "Software\Wow6432Node\Halvorn\ZYL\Discovery" "LocalIP" holds one
// (dotted text, read at each echo so that a changed adapter choice counts at
// once); an empty, missing or unreadable value lets the system choose. An
// address that is not this computer's fails the echo (the system refuses
// it), as sending from the configured adapter is the point of the setting.
//
// Stateless; any thread.
#pragma once

#include "platform/base/types.h"

namespace plonder {

class CIcmpEcho {
 public:
  // 0 when `address` (network byte order) answered within `timeout_ms`, else
  // a Win32 error: ERROR_NOT_SUPPORTED (50) when no ICMP socket can be opened,
  // ERROR_INVALID_ADDRESS (487) when the configured source is refused,
  // ERROR_TIMEOUT (1460) when no answer came.
  static DWORD echo(DWORD address, DWORD timeout_ms);
  // The configured source address, 0 for none.
  static DWORD LocalAddress();
};

}  // namespace plonder
