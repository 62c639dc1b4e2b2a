/*
 * Chooses a connection's transport from plain inputs, keeping no state. DecideRemoteProtocol can
 * move a protocol 0 request to TCP; ApplyLocalTarget then turns 0 or 1 into shared memory for a
 * local target. IsHostListed and ParseSecurityMode yield values of the kind the first step takes.
 */
#include "central/client/connect_decision.h"

#include "platform/base/errors.h"

namespace corvale {

ConnectDecision DecideRemoteProtocol(const ConnectDecisionInput& input) {
  ConnectDecision decision;
  decision.protocol = input.requested_protocol;
  if (input.requested_protocol != kProtocolRpc || !input.address_known) return decision;
  if (input.level == 0) return decision;
  decision.protocol = kProtocolTcp;
  if (!input.peer_mode_known) {
    decision.note = PeerModeNote::kPeerModeMissingTryTcp;
    return decision;
  }
  // TCP is already chosen here, so only a listed host goes back to RPC. A peer mode of 0x00010000
  // has Level 0 and qualifies; 0x00010001 stays on TCP without a note.
  if (input.compat_mode != 0 && LevelOf(input.peer_mode) == 0) {
    if (input.host_listed_for_rpc) {
      decision.protocol = kProtocolRpc;
      decision.note = PeerModeNote::kRpcForListedHost;
    } else {
      decision.note = PeerModeNote::kRpcRefusedHostNotListed;
    }
  }
  return decision;
}

uint16_t ApplyLocalTarget(uint16_t protocol,
                          const std::function<HRESULT(uint16_t protocol)>& is_client_local) {
  if (protocol != kProtocolRpc && protocol != kProtocolTcp) return protocol;
  return is_client_local && is_client_local(protocol) == S_OK ? kProtocolSharedMemory : protocol;
}

namespace {

// Folds ASCII letters only; other characters must match exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

bool IsHostListed(const std::u16string& host, const std::vector<std::u16string>& listed) {
  if (host.empty()) return false;
  for (const auto& entry : listed) {
    if (entry.size() != host.size()) continue;
    size_t k = 0;
    while (k < host.size() && Fold(host[k]) == Fold(entry[k])) ++k;
    if (k == host.size()) return true;
  }
  return false;
}

bool ParseSecurityMode(const std::u16string& text, uint32_t* mode) {
  // Ten digits suffice for 4294967295 and cannot overflow the 64-bit sum; 4294967296 fails the
  // range check below, leaving *mode untouched.
  if (!mode || text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (value > 0xFFFFFFFFull) return false;
  *mode = static_cast<uint32_t>(value);
  return true;
}

}  // namespace corvale
