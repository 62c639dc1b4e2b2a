// The web host's settings under HKLM "Software\Halvorn\ZYL\WebHost"
// (REG_DWORD; a missing value, another type or a number out of range keeps
// the default). Read once at start.
#pragma once

#include <cstdint>

inline constexpr const char16_t* kWebHostKey = u"Software\\Halvorn\\ZYL\\WebHost";

struct WebHostSettings {
  // AllowAnonymous: requests without an accepted credential are served.
  // Off: every request must authenticate with Negotiate (Kerberos, the
  // keytab of KRB5_KTNAME); others get 401.
  bool allow_anonymous = false;
  // ConnectionTimeout (s, 1..3600): a connection on which nothing arrives
  // for this long while the host waits for a request or its body is closed.
  unsigned connection_timeout = 30;
  // RequestTimeout (s, 1..86400): the longest time from a request's header
  // to the end of its body.
  unsigned request_timeout = 120;
  // MaxConnections (1..16384) and MaxConnectionsPerAddress (1..16384).
  unsigned max_connections = 1024;
  unsigned max_connections_per_address = 128;

  static WebHostSettings Read();
};
