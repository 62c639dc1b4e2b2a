// CAgentSecurity: which telegrams the agent speaks, decided from the
// security settings under HKLM Software\Halvorn\ZYL\Discovery\Security
// (Level, CompatMode, PortInbound, PSK, MaxTelegramAge) and the accounts of
// the system's access list (Software\Halvorn\ZYL\LocalACL); the agent's
// three telegram codecs and its cipher; the storing of new settings; the
// answer to "<ReadSecSettings/>".
//
// Level 0 speaks V1 in the clear. A nonzero level speaks V2 encrypted with
// the stored key material (and V1 beside it in compatibility mode). A
// secure level that cannot be honoured (no access-list account, no usable
// key material, a cipher that does not start) fails closed: the level stays
// as configured (the TCP transport reads it too), no codec is built, the
// agent stays off the network (Offline()), and an error goes to the event
// log. The pass phrase and the key material are never traced.
//
// Ownership: owns the codecs and holds one reference on the cipher (each
// codec holds another). Threads: InitializeSecurity, Release and ReleaseV1
// run on the agent's main thread while it holds the send lock;
// SaveSecSettings touches only the registry and may run on any thread;
// the read accessors are for the thread that holds the send lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/tele_buffer2.h"
#include "agent/tele_crypto.h"
#include "platform/base/types.h"

namespace zyl::agent {

inline constexpr const WCHAR* kLocalAclKey = u"Software\\Halvorn\\ZYL\\LocalACL";
inline constexpr DWORD kDefaultDiscoveryPort = 8910;

// The SecSettings element of a NewSettings request; absent fields keep what
// is in use.
struct SecSettingsRequest {
  std::optional<DWORD> level;
  std::optional<DWORD> compat_mode;
  std::optional<DWORD> port_inbound;
  std::optional<std::u16string> new_psk;  // the pass phrase
};

class CAgentSecurity {
 public:
  CAgentSecurity();
  ~CAgentSecurity();
  CAgentSecurity(const CAgentSecurity&) = delete;
  CAgentSecurity& operator=(const CAgentSecurity&) = delete;

  // Builds codecs and cipher from the registry. S_OK also for the insecure
  // mode; a failed secure set-up returns its cause and leaves Offline().
  HRESULT InitializeSecurity();
  // Stores new settings for the restart that follows. *only_compat_changed
  // (may be null) becomes 2 or 1 when only the compatibility mode changes
  // (to on or off), else 0.
  HRESULT SaveSecSettings(const SecSettingsRequest& request, DWORD* only_compat_changed);
  // "<SecSettings>...</SecSettings>" of the state in use (like the read
  // accessors, under the send lock: CAgentNetwork::SecSettingsText).
  std::u16string ReadSecSettings() const;

  void Release();
  // Drops the V1 encoder alone (the compatibility mode was switched off).
  void ReleaseV1();

  WORD Level() const { return m_level; }
  WORD CompatMode() const { return m_compat; }
  bool Offline() const { return m_offline; }
  bool HasKeyMaterial() const { return !m_key.empty(); }
  // The UDP port of V2 telegrams (at most 65535).
  DWORD PortInbound() const { return m_port; }

  CTeleBuffer2* Decoder() const { return m_decoder.get(); }
  CTeleBuffer2* EncoderV2() const { return m_encoderV2.get(); }
  CTeleBuffer2* EncoderV1() const { return m_encoderV1.get(); }

 private:
  HRESULT FailClosed(HRESULT hr, const WCHAR* why);

  WORD m_level = 0;
  WORD m_compat = 0;
  bool m_offline = false;
  DWORD m_port = kDefaultDiscoveryPort;
  tcp::SecretBytes m_key;
  TeleCryptoRef m_cipher;
  std::unique_ptr<CTeleBuffer2> m_decoder;
  std::unique_ptr<CTeleBuffer2> m_encoderV2;
  std::unique_ptr<CTeleBuffer2> m_encoderV1;
};

}  // namespace zyl::agent
