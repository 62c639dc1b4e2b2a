/*
 * Turns the certificate result and the presence of a pre-shared key into the next handshake step,
 * tracing each refusal.
 */
#include "transport/tcp/security/key_mode_policy.h"

#include "common/security/security_trace.h"

namespace zyl::tcp {

KeyModeAction KeyModePolicy::AfterConnectFailed(const CSSPICredSSP* security, bool key_held) {
  // Tested before the key, so a refused certificate closes the connection even when a key is held;
  // a null `security` has refused nothing and goes on to the key test.
  if (security != nullptr && security->ServerCertificateRefused()) {
    SecurityTrace(kTraceError, 1,
                  "KeyModePolicy - server certificate refused => no switch to the pre-shared key");
    return KeyModeAction::kClose;
  }
  if (!key_held) {
    SecurityTrace(kTraceError, 1, "KeyModePolicy - no pre-shared key held => cannot switch");
    return KeyModeAction::kClose;
  }
  return KeyModeAction::kAskForKey;
}

KeyModeAction KeyModePolicy::OnSwitchRequested(bool key_held) {
  if (!key_held) {
    SecurityTrace(kTraceError, 1, "KeyModePolicy - no pre-shared key held => switch refused");
    // Unlike kClose, this lets the peer get an answer before the connection ends.
    return KeyModeAction::kRefuse;
  }
  return KeyModeAction::kAnswerSwitch;
}

KeyModeAction KeyModePolicy::OnSwitchOffered(const CSSPICredSSP& security, bool key_held) {
  if (security.ServerCertificateRefused()) {
    SecurityTrace(kTraceError, 1,
                  "KeyModePolicy - switch offered after the server certificate was refused");
    return KeyModeAction::kClose;
  }
  if (!key_held) {
    SecurityTrace(kTraceError, 1, "KeyModePolicy - switch offered but no pre-shared key held");
    return KeyModeAction::kClose;
  }
  return KeyModeAction::kUseKey;
}

}  // namespace zyl::tcp
