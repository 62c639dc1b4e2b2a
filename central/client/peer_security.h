// The security mode a peer computer publishes through the discovery agent
// ("SecMode": decimal text, Level in the low and CompatMode in the high 16
// bits), asked of the discovery library with odi_getComputerInfo.
//
// The query in use is process-wide: the discovery library's by default; a
// test that plays several peer computers on one host sets its own
// (SetPeerModeQuery) and gives it back with null.
//
// Threads: any that is in a COM apartment.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace corvale {

using PeerModeQuery = HRESULT (*)(const WCHAR* caller, const WCHAR* computer, std::u16string* text);

// The discovery library's answer as text; a failure (agent not reachable,
// computer not in its list) is a negative HRESULT.
HRESULT QueryPeerModeText(const WCHAR* caller, const WCHAR* computer, std::u16string* text);

// The query in use (never null).
PeerModeQuery PeerModeQueryInUse();
void SetPeerModeQuery(PeerModeQuery query);

}  // namespace corvale
