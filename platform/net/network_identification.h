// Whether the network behind a link has been identified: the signal the
// agent waits for before it opens its discovery sockets after a boot, a
// cable event or an address change. This platform has no network list
// manager; a link counts as identified when
//   - it has carrier (up, lower layer up),
//   - it holds an IPv4 address that is not tentative (no duplicate address
//     detection running on it), and
//   - its carrier has been up for 2 s without a change (the first sight of
//     the link in this process counts as its start).
// Otherwise, with carrier, the network is still identifying.
//
// Threads: any thread; the carrier times are kept process-wide under a lock.
#pragma once

#include "platform/base/types.h"

namespace zyl::platform {

// Network classes (the values of the network list manager).
inline constexpr unsigned kNetworkIdentifying = 1;
inline constexpr unsigned kNetworkIdentified = 2;
inline constexpr unsigned kNetworkUnidentified = 3;

// How long the carrier must stand before a network counts as identified.
inline constexpr DWORD kCarrierSettleMs = 2000;

// S_OK with *network_class (identifying or identified) for the link of
// `index`; S_FALSE when the link has no carrier (disconnected);
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when no such link exists; otherwise
// the error of asking the kernel.
HRESULT ReadNetworkClassOfLink(int index, unsigned* network_class);

}  // namespace zyl::platform
