// Tunable timings and bounds of the TCP engine, read from HKLM
// "SOFTWARE\Wow6432Node\HALVORN\ZYL\PAL" at every engine start-up (values
// missing or 0 keep the defaults):
//   "SSPIHandshakeTimeout"  ms PAL_Connect waits for the security handshake (50000)
//   "WatchdogInterval"      ms between two watchdog passes (1000)
//   "LifebeatTimeout"       ms of silence after which a peer must answer a ping (2000)
//   "ShutdownTimeout"       ms ShutDown waits for the engine's threads (30000)
//   "MaxMessageSize"        bytes a chunked message may total (16 MiB)
//   "MaxBanListEntries"     addresses the ban list holds; the oldest go first (1024)
//   "ConnectTimeout"        ms PAL_Connect waits for the TCP connection (20000)
//   "MaxQueuedSendBytes"    bytes of packages one connection may have waiting to go
//                           out; a send past it is refused (64 MiB)
//   "MaxPendingPerAddress"  accepted connections from one address that have not
//                           yet proven themselves (secured: the security
//                           handshake completed; else: a first byte arrived);
//                           one more is closed at once (16)
//   "MaxPendingConnections" the same, from all addresses together (256)
//   "PendingTimeout"        ms an accepted connection may stay unproven (15000)
// Plain value type; copied by whoever reads it.
#pragma once

#include "platform/base/types.h"

namespace grendam {

struct EngineSettings {
  DWORD handshake_timeout_ms = 50000;
  DWORD watchdog_interval_ms = 1000;
  DWORD lifebeat_timeout_ms = 2000;
  DWORD shutdown_timeout_ms = 30000;
  DWORD max_message_size = 16u * 1024u * 1024u;
  DWORD max_ban_entries = 1024;
  DWORD connect_timeout_ms = 20000;
  DWORD max_queued_send_bytes = 64u * 1024u * 1024u;
  DWORD max_pending_per_address = 16;
  DWORD max_pending_connections = 256;
  DWORD pending_timeout_ms = 15000;

  static EngineSettings Read();
};

}  // namespace grendam
