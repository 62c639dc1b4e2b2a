/*
 * Collects the two nonces of a connection and derives its session keys from them. SetOwnNonce and
 * TakePeerNonce may come in either order, but SessionKeys needs both. Confirmation and
 * IsPeerConfirmation then supply and check the text that a side seals to show it holds the keys.
 */
#include "transport/tcp/security/psk_key_agreement.h"

#include <string.h>

#include <cstring>
#include <string_view>

#include "platform/base/errors.h"

namespace zyl::tcp {

namespace {

// Both ends compare these byte for byte, so a change breaks the handshake with peers that keep the
// old text.
constexpr std::string_view kConnectingConfirmation = "connecting side holds the session keys";
constexpr std::string_view kListeningConfirmation = "listening side holds the session keys";

ConnectionRole Other(ConnectionRole role) {
  return role == ConnectionRole::kConnecting ? ConnectionRole::kListening
                                             : ConnectionRole::kConnecting;
}

}  // namespace

void PskKeyAgreement::SetOwnNonce(const BYTE* nonce) {
  std::memcpy(own_.data(), nonce, kNonceLength);
  has_own_ = true;
}

bool PskKeyAgreement::TakePeerNonce(const BYTE* token, DWORD length) {
  // A second nonce is refused even if it is equal, so the first one stands until Reset.
  if (has_peer_ || token == nullptr || length != kNonceLength) return false;
  std::memcpy(peer_.data(), token, kNonceLength);
  has_peer_ = true;
  return true;
}

std::shared_ptr<const PskSessionKeys> PskKeyAgreement::SessionKeys(const PskSessionKeys& base,
                                                                   HRESULT* result) const {
  if (!has_own_ || !has_peer_) {
    if (result) *result = E_UNEXPECTED;
    return nullptr;
  }
  const bool connecting = role_ == ConnectionRole::kConnecting;
  // Ordered by role, not by owner: with connecting nonce A and listening nonce B, both sides pass
  // (A, B) and get the same keys.
  return base.ForConnection(connecting ? own_.data() : peer_.data(),
                            connecting ? peer_.data() : own_.data(), result);
}

const BYTE* PskKeyAgreement::Confirmation(ConnectionRole role, DWORD* length) {
  const std::string_view text =
      role == ConnectionRole::kConnecting ? kConnectingConfirmation : kListeningConfirmation;
  *length = static_cast<DWORD>(text.size());
  return reinterpret_cast<const BYTE*>(text.data());
}

bool PskKeyAgreement::IsPeerConfirmation(const BYTE* data, DWORD length) const {
  DWORD expected_length = 0;
  // The other role's text is expected, so a side's own confirmation sent back to it does not
  // match.
  const BYTE* expected = Confirmation(Other(role_), &expected_length);
  return data != nullptr && length == expected_length &&
         std::memcmp(data, expected, expected_length) == 0;
}

void PskKeyAgreement::Reset() {
  explicit_bzero(own_.data(), kNonceLength);
  explicit_bzero(peer_.data(), kNonceLength);
  has_own_ = false;
  has_peer_ = false;
}

}  // namespace zyl::tcp
