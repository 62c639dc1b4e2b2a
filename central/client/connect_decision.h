// The connect decision of the client process: which transport protocol one
// application connection uses, from the protocol it asked for, the local
// security settings (Level, CompatMode), the security mode that the peer
// computer publishes through the discovery, and whether the target is this
// computer.
//
// Protocol ids: 0 RPC (no security layer), 1 TCP with its security layer,
// 2 HTTP, 3 shared memory (targets on this computer).
//
// The peer's published mode is not authenticated: any computer may claim a
// Level of 0. So a peer's claim alone never takes a connection from the
// secured TCP protocol to RPC. With Level and CompatMode set, RPC is used
// towards a peer that claims Level 0 only when its host name is listed in
// the local configuration ("CompatHosts" under the security key); every such
// choice, and every refusal, is reported as a warning by the caller.
//
// Pure functions and plain data: no locks, any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "central/common/service_frame.h"
#include "platform/base/types.h"

namespace corvale {

// Trace lines of the client process go through the program's diagnosis
// object (module "Corvale", loaded by the program frame), tested against its
// masks before the line is formatted. Types: 1 error, 2 warning, 4
// information; the level bits are given per line.
inline constexpr DWORD kTraceError = 1;
inline constexpr DWORD kTraceWarning = 2;
inline constexpr DWORD kTraceInfo = 4;
template <typename... Args>
void Trace(DWORD type, DWORD level, const WCHAR* format, Args... args) {
  if (FrameTraceEnabled(type, level)) FrameTrace(type, level, format, args...);
}

inline constexpr uint16_t kProtocolRpc = 0;
inline constexpr uint16_t kProtocolTcp = 1;
inline constexpr uint16_t kProtocolHttp = 2;
inline constexpr uint16_t kProtocolSharedMemory = 3;
inline constexpr uint16_t kProtocolNone = 0xFFFF;

// Security mode: CompatMode in the high, Level in the low 16 bits.
inline uint32_t MakeSecurityMode(uint32_t level, uint32_t compat_mode) {
  return (compat_mode << 16) | (level & 0xFFFFu);
}
inline uint32_t LevelOf(uint32_t mode) { return mode & 0xFFFFu; }
inline uint32_t CompatModeOf(uint32_t mode) { return mode >> 16; }

struct ConnectDecisionInput {
  uint16_t requested_protocol = kProtocolRpc;
  uint32_t level = 0;
  uint32_t compat_mode = 0;
  bool address_known = false;   // GetNetworkAddress answered
  bool peer_mode_known = false; // the discovery answered the peer's mode
  uint32_t peer_mode = 0xFFFFFFFFu;
  bool host_listed_for_rpc = false;  // the host is in "CompatHosts"
};

enum class PeerModeNote {
  kNone,
  kPeerModeMissingTryTcp,  // Level set, the peer's mode not available
  kRpcForListedHost,       // CompatMode: the listed peer claims Level 0
  kRpcRefusedHostNotListed // CompatMode: the peer claims Level 0, not listed
};

struct ConnectDecision {
  uint16_t protocol = kProtocolRpc;  // before the local test
  PeerModeNote note = PeerModeNote::kNone;
};

// The protocol for a remote target (steps without the local test).
ConnectDecision DecideRemoteProtocol(const ConnectDecisionInput& input);

// The local test: protocols 0 and 1 become 3 when `is_client_local` (the
// singleton's IsClientLocal for the protocol) answers S_OK.
uint16_t ApplyLocalTarget(uint16_t protocol,
                          const std::function<HRESULT(uint16_t protocol)>& is_client_local);

// True when `host` is one of `listed` (compared without case).
bool IsHostListed(const std::u16string& host, const std::vector<std::u16string>& listed);

// The peer mode as the discovery publishes it ("SecMode", decimal text);
// false for text that is not a decimal u32.
bool ParseSecurityMode(const std::u16string& text, uint32_t* mode);

}  // namespace corvale
