// When a connection may end up in the pre-shared-key mode: the decisions that
// both sides of the security handshake make on the way there, in one place so
// that they agree.
//
// The certificate handshake comes first. A side switches to the pre-shared
// key only when it holds a key (in that mode every package is sealed with it,
// and one without a key cannot seal or open anything), and the connecting
// side never asks for the key after it refused the server's certificate: a
// certificate that does not validate ends the connection instead of
// downgrading it. A switch offered by the listening side because it has no
// usable certificate is fine: the key authenticates both ends.
//
// No state (each decision depends on its arguments only; refusals are
// traced); any thread.
#pragma once

#include "platform/base/types.h"
#include "transport/tcp/security/sspi_cred_ssp.h"

namespace zyl::tcp {

enum class KeyModeAction {
  kAskForKey,     // connecting side: send code 4 and wait for the answer
  kAnswerSwitch,  // listening side: switch to the key, answer code 5 (or 3)
  kUseKey,        // connecting side: switch to the key (code 5 or 3 arrived)
  kRefuse,        // listening side: answer code 2 and close
  kClose,         // connecting side: close the connection
};

class KeyModePolicy {
 public:
  // Connecting side whose certificate handshake step failed (a result below
  // -1), or which cannot run the certificate handshake (security == null).
  static KeyModeAction AfterConnectFailed(const CSSPICredSSP* security, bool key_held);
  // Listening side that has no usable certificate (step result -11) or was
  // asked for the key (code 4).
  static KeyModeAction OnSwitchRequested(bool key_held);
  // Connecting side that received code 5 or 3.
  static KeyModeAction OnSwitchOffered(const CSSPICredSSP& security, bool key_held);
};

}  // namespace zyl::tcp
