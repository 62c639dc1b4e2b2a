// The agreement on one connection's pre-shared-key session keys. Each side
// draws a fresh nonce for the connection and sends it in its switch package
// (the connecting side with its request for the key, PT_SSL_HANDSHAKE code 4;
// the listening side with its switch, code 5). The session keys come from
// the pre-shared key's keys and both nonces (PskSessionKeys::ForConnection),
// and each side proves that it holds them with a sealed confirmation
// (PT_CRED_HANDSHAKE code 6) before its connection counts as established:
// the connecting side sends its confirmation as soon as it has both nonces,
// the listening side answers a valid one with its own. A recorded session
// replayed to either side meets a nonce that was not in the recording, so
// the recorded confirmation does not open and the connection ends before
// the upper layer hears of it.
//
// Owned by the connection's security state; used by the package dispatch,
// one package of a connection at a time.
#pragma once

#include <array>
#include <memory>

#include "platform/base/types.h"
#include "transport/tcp/security/psk_session_keys.h"

namespace zyl::tcp {

class PskKeyAgreement {
 public:
  static constexpr DWORD kNonceLength = 32;

  explicit PskKeyAgreement(ConnectionRole role) : role_(role) {}
  ~PskKeyAgreement() { Reset(); }
  PskKeyAgreement(const PskKeyAgreement&) = delete;
  PskKeyAgreement& operator=(const PskKeyAgreement&) = delete;

  // The own nonce, drawn by the caller once per connection.
  void SetOwnNonce(const BYTE* nonce);
  bool HasOwnNonce() const { return has_own_; }
  const BYTE* OwnNonce() const { return own_.data(); }

  // Takes the nonce the peer sent (the token of its switch package). False
  // when the token is not exactly one nonce or a nonce was taken before.
  bool TakePeerNonce(const BYTE* token, DWORD length);
  bool HasPeerNonce() const { return has_peer_; }

  // The connection's session keys from the pre-shared key's `base` keys and
  // both nonces; null, with *result set, when a nonce is missing
  // (E_UNEXPECTED) or the keys cannot be computed.
  std::shared_ptr<const PskSessionKeys> SessionKeys(const PskSessionKeys& base,
                                                    HRESULT* result) const;

  // The text a side in `role` seals as its confirmation, and whether an
  // opened confirmation is the peer's.
  static const BYTE* Confirmation(ConnectionRole role, DWORD* length);
  bool IsPeerConfirmation(const BYTE* data, DWORD length) const;

  // Both nonces forgotten (the connection is released).
  void Reset();

 private:
  const ConnectionRole role_;
  std::array<BYTE, kNonceLength> own_{};
  std::array<BYTE, kNonceLength> peer_{};
  bool has_own_ = false;
  bool has_peer_ = false;
};

}  // namespace zyl::tcp
