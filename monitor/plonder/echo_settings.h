// EchoSettings: how the ping library pings a host itself, read from HKLM
// "Software\Wow6432Node\HALVORN\OSTLIN\RPC\CONFIG":
//   "CS_ICMP_TIMEOUT"        DWORD, ms per echo attempt, default 2000;
//   "CS_ICMP_RETRY"          DWORD, echo attempts of a ping, default 1;
//   "CS_ICMP_CACHE_LIFETIME" DWORD, ms that a ping result serves the cached
//                            pings, default 1000 (the monitor's ping cycle).
// A value that is missing, of another type or zero keeps its default; the
// attempts are capped at 100 and the times at 60000 ms, so that no ping
// blocks its caller without bound. Plain values; read once by the library.
#pragma once

#include "platform/base/types.h"

namespace plonder {

struct EchoSettings {
  DWORD timeout_ms = 2000;
  DWORD attempts = 1;
  DWORD cache_lifetime_ms = 1000;

  static EchoSettings Read();
};

}  // namespace plonder
