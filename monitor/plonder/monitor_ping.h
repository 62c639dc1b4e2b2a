// Pings through the monitor service: its ping map answers for the hosts it
// supervises, a host it does not know yet is handed to it (OPCODE_PING_HOST)
// and is in the map from then on; an echo of this process confirms.
//
//   full ping:   map says reachable   -> one 200 ms echo, else the
//                                        configured echoes;
//                map says unreachable -> one 200 ms echo;
//                not in the map       -> the telegram; its send result.
//   cached ping: the map's result, or the telegram on a miss; never an echo.
//
// Threads: any.
#pragma once

#include <string>

#include "monitor/plonder/ping_cache.h"
#include "monitor/plonder/shared_maps.h"
#include "platform/base/types.h"

namespace plonder {

// The confirming echo of a host that the monitor knows.
inline constexpr DWORD kConfirmEchoMs = 200;

// `name`: the caller's host name, or null to look the dotted text up (DNS
// allowed) for the telegram.
HRESULT MonitorPing(SharedMaps& maps, CPingCache& echoes, DWORD address, const std::u16string& dotted,
                    const WCHAR* name, DWORD pause_ms);
HRESULT MonitorCachedPing(SharedMaps& maps, DWORD address, const std::u16string& dotted, const WCHAR* name);

}  // namespace plonder
