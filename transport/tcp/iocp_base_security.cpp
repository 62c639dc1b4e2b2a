// CIOCPBase: the security of a connection. With the security switch on, a
// connection starts in certificate security (mode 1): the connecting side
// sends the first token of the "CredSSP" handshake naming the host it was
// asked to connect to, and both sides pass tokens (PT_SSL_HANDSHAKE code 0)
// until their contexts are established. A listening side without a usable
// server certificate offers the pre-shared key instead (code 5), and a
// connecting side whose step failed asks for it (code 4) unless it refused
// the server's certificate (KeyModePolicy); both then seal with the key
// (mode 2). Each of the two switch packages carries its sender's fresh
// nonce, the connection seals with session keys made from the key and both
// nonces, and a sealed confirmation each way (code 6, the connecting side
// first) proves them before the connection counts as established
// (PskKeyAgreement). Every payload of a secured connection travels sealed
// with its counter; a payload that cannot be opened, or whose counter is not
// the next one, drops the connection.
//
// Threads: the handshake packages of one connection arrive on one IO worker
// at a time, in stream order; the first token is made on the caller's
// thread before anything can come back. Seals run under the connection's
// m_SendLock, which also covers queueing the sealed package, so the wire
// order is the counter order.
#include <string.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "transport/tcp/diagnosis_link.h"
#include "transport/tcp/iocp_base.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/key_mode_policy.h"
#include "transport/tcp/security/psk_key_agreement.h"
#include "transport/tcp/security/sspi_cred_ssp.h"

using grendam::ReadU32;
using grendam::Trace;
using zyl::tcp::ConnectionRole;
using zyl::tcp::CSSPIBase;
using zyl::tcp::KeyModeAction;
using zyl::tcp::KeyModePolicy;
using zyl::tcp::PskKeyAgreement;

namespace {

// The security state of one secured connection.
class SecuredConnection : public ConnectionSecurity {
 public:
  SecuredConnection(zyl::tcp::CBCryptApi* api, ConnectionRole role)
      : seal(api, role), agreement(role) {}
  void Reset() override {
    security.Reset();
    seal.Reset();
    agreement.Reset();
    key.reset();
  }
  bool KeyHeld() const { return key != nullptr; }
  zyl::tcp::CSSPICredSSP security;
  // Keyed only once the key agreement has both nonces.
  zyl::tcp::ConnectionSeal seal;
  PskKeyAgreement agreement;
  // The engine's pre-shared-key keys when the connection started.
  std::shared_ptr<const zyl::tcp::PskSessionKeys> key;
};

// Every connection's security state is made by PrepareContextSecurity as a
// SecuredConnection, the only kind there is; the sealing path asks for it
// on every package, so no run-time type check is paid for it.
SecuredConnection* Secured(ClientContext* context) {
  return static_cast<SecuredConnection*>(context->m_Security.get());
}

constexpr DWORD kTokenCapacity = CSSPIBase::kOutputCapacity;

}  // namespace

void CIOCPBase::PrepareContextSecurity(ClientContext* context) {
  if (context == nullptr || !m_SecuritySwitch) return;
  context->m_EncryptionMode = grendam::kEncryptionSspi;
  const ConnectionRole role =
      IsListeningRole() ? ConnectionRole::kListening : ConnectionRole::kConnecting;
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr || secured->seal.Role() != role) {
    context->m_Security = std::make_unique<SecuredConnection>(m_Crypt.get(), role);
    secured = Secured(context);
  }
  secured->Reset();
  secured->key = Key();
  if (role == ConnectionRole::kListening)
    secured->security.SetTargetName((u"HOST/" + m_ComputerName).c_str());
  context->m_HandshakeStartTick = GetTickCount() | 1;
}

bool CIOCPBase::SendHandshake(ClientContext* context, DWORD type, DWORD code, const BYTE* token,
                              DWORD length) {
  if (4 + grendam::kHandshakeHeaderLength + length > grendam::MAXIMUMPACKAGESIZE) {
    Trace(1, 1, "CIOCPBase::SendHandshake - token of %u bytes does not fit a package (ID:%d)",
          length, static_cast<int>(context->m_ID));
    return false;
  }
  UbxLock send(context->m_SendLock);
  CIOCPBuffer* buffer = AllocateBuffer(IOWrite);
  if (buffer == nullptr) return false;
  BYTE header[4 + grendam::kHandshakeHeaderLength];
  grendam::WriteHandshakeHeader(header, Key().get(), type, code, length);
  if (!buffer->AddData(header, sizeof(header)) ||
      (length != 0 && !buffer->AddData(token, length))) {
    ReleaseBuffer(buffer);
    return false;
  }
  return AsyncSend(context, buffer);
}

bool CIOCPBase::SendSealedHandshake(ClientContext* context, DWORD code, const BYTE* token,
                                    DWORD length) {
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr || length == 0) return false;
  UbxLock send(context->m_SendLock);
  zyl::tcp::HeapBuffer sealed;
  if (FAILED(secured->seal.SealPsk(token, length, &sealed))) {
    Trace(1, 1, "CIOCPBase::SendSealedHandshake - handshake token could not be sealed (ID:%d)",
          static_cast<int>(context->m_ID));
    return false;
  }
  // A package that cannot be queued goes with its connection, whose socket
  // is already closing.
  SendHandshake(context, grendam::PT_CRED_HANDSHAKE, code, sealed.data(), sealed.size());
  return true;
}

void CIOCPBase::CompleteHandshake(ClientContext* context) {
  context->m_bHandshakeCompleted = 1;
  context->m_HandshakeStartTick = 0;
  NotifyHandshakeCompleted(context, S_OK);
}

void CIOCPBase::FailHandshake(ClientContext* context, HRESULT result, bool graceful) {
  NotifyHandshakeCompleted(context, result);
  if (graceful)
    Disconnect(context, true);
  else
    DisconnectClient(context->m_ID);
}

bool CIOCPBase::StartClientHandshake(ClientContext* context) {
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr) return false;
  std::u16string target;
  {
    UbxLock lock(context->m_Lock);
    target = u"HOST/" + context->m_TargetName;
  }
  secured->security.SetTargetName(target.c_str());
  std::vector<BYTE> token(kTokenCapacity);
  DWORD length = 0;
  const int result = secured->security.Connect(nullptr, 0, token.data(), kTokenCapacity, &length);
  if (result == CSSPIBase::kContinue && length != 0)
    return SendHandshake(context, grendam::PT_SSL_HANDSHAKE, grendam::kHandshakeToken, token.data(),
                         length);
  Trace(2, 1, "CIOCPBase::Connect - certificate handshake could not start (%d), ID:%d", result,
        static_cast<int>(context->m_ID));
  if (KeyModePolicy::AfterConnectFailed(&secured->security, secured->KeyHeld()) !=
      KeyModeAction::kAskForKey)
    return false;
  Trace(4, 1, "CIOCPBase::NotifyReceivedPackage - Request switch to PKI");
  return SendKeyNonce(context, grendam::kHandshakeRequestPsk);
}

bool CIOCPBase::DrawNonce(BYTE* out, DWORD length) {
  return m_Crypt != nullptr && m_Crypt->GenRandonNumber(out, length);
}

bool CIOCPBase::SendKeyNonce(ClientContext* context, DWORD code) {
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr) return false;
  if (!secured->agreement.HasOwnNonce()) {
    BYTE nonce[PskKeyAgreement::kNonceLength];
    if (!DrawNonce(nonce, sizeof nonce)) {
      Trace(1, 1, "CIOCPBase::SendKeyNonce - no random nonce for the key agreement (ID:%d)",
            static_cast<int>(context->m_ID));
      return false;
    }
    secured->agreement.SetOwnNonce(nonce);
  }
  SendHandshake(context, grendam::PT_SSL_HANDSHAKE, code, secured->agreement.OwnNonce(),
                PskKeyAgreement::kNonceLength);
  return true;
}

bool CIOCPBase::BindSessionKeys(ClientContext* context) {
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr || !secured->KeyHeld()) return false;
  HRESULT hr = E_FAIL;
  auto keys = secured->agreement.SessionKeys(*secured->key, &hr);
  if (keys == nullptr) {
    Trace(1, 1, "CIOCPBase::BindSessionKeys - session keys could not be made (0x%x) ID:%d",
          static_cast<unsigned>(hr), static_cast<int>(context->m_ID));
    return false;
  }
  secured->seal.SetKeys(std::move(keys));
  return secured->seal.Keys() != nullptr;
}

bool CIOCPBase::SendKeyConfirmation(ClientContext* context) {
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr) return false;
  DWORD length = 0;
  const BYTE* text = PskKeyAgreement::Confirmation(secured->seal.Role(), &length);
  return SendSealedHandshake(context, grendam::kHandshakeKeyConfirm, text, length);
}

void CIOCPBase::OnHandshakePackage(CIOCPBuffer* buffer, ClientContext* context) {
  const bool credential = buffer->PackageType() == grendam::PT_CRED_HANDSHAKE;
  if (context->m_bHandshakeCompleted) {
    if (credential)
      Trace(2, 1,
            "Ignoring invalid credential handshake telegram header! Handshake already completed.");
    else
      Trace(2, 1,
            "CIOCPBase::NotifyReceivedPackage - Ignoring invalid ssl handshake telegram! Handshake "
            "already completed");
    return;
  }
  // A plain connection ignores handshake packages.
  if (context->m_EncryptionMode == grendam::kEncryptionNone || Secured(context) == nullptr) return;
  if (credential)
    OnCredentialHandshake(buffer, context);
  else
    OnCertificateHandshake(buffer, context);
}

void CIOCPBase::SwitchToKeyAsListener(ClientContext* context, CIOCPBuffer* request) {
  SecuredConnection* secured = Secured(context);
  auto refuse = [&](const char* why) {
    if (why != nullptr)
      Trace(1, 1, "CIOCPBase::NotifyReceivedPackage - switch to PKI refused: %s ID:%d", why,
            static_cast<int>(context->m_ID));
    SendHandshake(context, grendam::PT_SSL_HANDSHAKE, grendam::kHandshakeFailed, nullptr, 0);
    FailHandshake(context, E_FAIL, false);
  };
  if (KeyModePolicy::OnSwitchRequested(secured->KeyHeld()) != KeyModeAction::kAnswerSwitch) {
    refuse(nullptr);
    return;
  }
  if (request != nullptr) {
    const BYTE* data = request->Data();
    if (!request->PayloadValid() ||
        !secured->agreement.TakePeerNonce(data + grendam::off::kHandshakeToken,
                                          ReadU32(data + grendam::off::kHandshakeLength))) {
      refuse("the request carries no fresh nonce");
      return;
    }
  }
  secured->security.Reset();
  context->m_EncryptionMode = grendam::kEncryptionPsk;
  // The switch carries the own nonce once; an offer made before the peer's
  // nonce came is not repeated.
  if (!secured->agreement.HasOwnNonce() &&
      !SendKeyNonce(context, grendam::kHandshakeSwitchToPsk)) {
    refuse("no nonce could be sent");
    return;
  }
  // The connection counts as established only when the connecting side's
  // confirmation opened under the session keys (OnCredentialHandshake).
  if (secured->agreement.HasPeerNonce() && !BindSessionKeys(context)) refuse("no session keys");
}

void CIOCPBase::SwitchToKeyAsConnecting(ClientContext* context, CIOCPBuffer* offer) {
  SecuredConnection* secured = Secured(context);
  if (KeyModePolicy::OnSwitchOffered(secured->security, secured->KeyHeld()) !=
      KeyModeAction::kUseKey) {
    FailHandshake(context, E_FAIL, true);
    return;
  }
  const BYTE* data = offer->Data();
  if (!offer->PayloadValid() ||
      !secured->agreement.TakePeerNonce(data + grendam::off::kHandshakeToken,
                                        ReadU32(data + grendam::off::kHandshakeLength))) {
    Trace(1, 1,
          "CIOCPBase::NotifyReceivedPackage - switch to PKI without a fresh nonce => refused ID:%d",
          static_cast<int>(context->m_ID));
    FailHandshake(context, E_FAIL, true);
    return;
  }
  secured->security.Reset();
  context->m_EncryptionMode = grendam::kEncryptionPsk;
  if ((!secured->agreement.HasOwnNonce() &&
       !SendKeyNonce(context, grendam::kHandshakeRequestPsk)) ||
      !BindSessionKeys(context) || !SendKeyConfirmation(context)) {
    FailHandshake(context, E_FAIL, true);
    return;
  }
  // Established when the listener's confirmation opens.
}

void CIOCPBase::OnCertificateHandshake(CIOCPBuffer* buffer, ClientContext* context) {
  SecuredConnection* secured = Secured(context);
  const bool listening = IsListeningRole();
  // A listener that offered the key (mode 2 already) still takes the
  // connecting side's nonce (code 4); nothing else once mode 2 is set.
  const bool nonce_awaited = listening && context->m_EncryptionMode == grendam::kEncryptionPsk &&
                             secured->agreement.HasOwnNonce() &&
                             !secured->agreement.HasPeerNonce();
  if (context->m_EncryptionMode != grendam::kEncryptionSspi && !nonce_awaited) return;
  if (!buffer->HeaderValid()) {
    Trace(1, 1,
          "CIOCPBase::NotifyReceivedPackage - Ignoring invalid ssl handshake telegram header!");
    DisconnectClient(context->m_ID);
    return;
  }
  const bool key_held = secured->KeyHeld();
  const BYTE* data = buffer->Data();
  const DWORD code = ReadU32(data + grendam::off::kHandshakeCode);
  if (nonce_awaited && code != grendam::kHandshakeRequestPsk) return;
  switch (code) {
    case grendam::kHandshakeToken:
      break;
    case grendam::kHandshakeRequestPsk:
      if (!listening) return;
      Trace(4, 1, "CIOCPBase::NotifyReceivedPackage - Client requests to switch to PKI");
      SwitchToKeyAsListener(context, buffer);
      return;
    case grendam::kHandshakeSwitchToPsk:
      if (listening) return;
      Trace(4, 1,
            "CIOCPBase::NotifyReceivedPackage - Server tells us to switch to PKI (no "
            "authentication)");
      SwitchToKeyAsConnecting(context, buffer);
      return;
    case grendam::kHandshakeSwitchToPskWithCredentials:
      if (listening) return;
      // The credentials would be presented through the impersonation library,
      // which this platform does not have.
      Trace(4, 1, "CIOCPBase::NotifyReceivedPackage - Server tells us to switch to PKI");
      Trace(1, 1,
            "CIOCPBase::NotifyReceivedPackage - QvImpersonateUser function not found => cannot "
            "connect");
      FailHandshake(context, E_FAIL, true);
      return;
    case grendam::kHandshakeAccessDenied:
    case grendam::kHandshakeFailed:
      // The server refused the handshake: the connecting side ends at once
      // rather than waiting for its time-out.
      if (listening) return;
      Trace(1, 1,
            "CIOCPBase::NotifyReceivedPackage - Server refused the security handshake (code %u) "
            "ID:%d",
            code, static_cast<int>(context->m_ID));
      FailHandshake(context, code == grendam::kHandshakeAccessDenied ? E_ACCESSDENIED : E_FAIL,
                    true);
      return;
    default:
      return;
  }

  if (!buffer->PayloadValid()) {
    Trace(1, 1, "CIOCPBase::NotifyReceivedPackage - Ignoring SSL handshake with size mismatch!");
    DisconnectClient(context->m_ID);
    return;
  }
  const BYTE* token = data + grendam::off::kHandshakeToken;
  const DWORD token_length = ReadU32(data + grendam::off::kHandshakeLength);
  std::vector<BYTE> out(kTokenCapacity);
  DWORD out_length = 0;
  const int result =
      listening
          ? secured->security.Accept(token, token_length, out.data(), kTokenCapacity, &out_length)
          : secured->security.Connect(token, token_length, out.data(), kTokenCapacity, &out_length);
  if (result == CSSPIBase::kContinue) {
    if (out_length != 0)
      SendHandshake(context, grendam::PT_SSL_HANDSHAKE, grendam::kHandshakeToken, out.data(),
                    out_length);
    return;
  }
  if (result >= 0) {
    if (out_length != 0)
      SendHandshake(context, grendam::PT_SSL_HANDSHAKE, grendam::kHandshakeToken, out.data(),
                    out_length);
    Trace(4, 1, "CIOCPBase::NotifyReceivedPackage - certificate security established ID:%d",
          static_cast<int>(context->m_ID));
    CompleteHandshake(context);
    return;
  }
  if (listening) {
    if (result == CSSPIBase::kNoServerCertificate) {
      Trace(4, 1,
            "CIOCPBase::NotifyReceivedPackage - no usable server certificate => offer PKI ID:%d",
            static_cast<int>(context->m_ID));
      SwitchToKeyAsListener(context, nullptr);
      return;
    }
    Trace(1, 1, "CIOCPBase::NotifyReceivedPackage - certificate handshake failed (%d) ID:%d",
          result, static_cast<int>(context->m_ID));
    SendHandshake(context, grendam::PT_SSL_HANDSHAKE, grendam::kHandshakeFailed, nullptr, 0);
    FailHandshake(context, E_FAIL, false);
    return;
  }
  Trace(2, 1, "CIOCPBase::NotifyReceivedPackage - certificate handshake failed (%d) ID:%d", result,
        static_cast<int>(context->m_ID));
  if (KeyModePolicy::AfterConnectFailed(&secured->security, key_held) ==
      KeyModeAction::kAskForKey) {
    Trace(4, 1, "CIOCPBase::NotifyReceivedPackage - Request switch to PKI");
    if (!SendKeyNonce(context, grendam::kHandshakeRequestPsk)) FailHandshake(context, E_FAIL, true);
    return;
  }
  FailHandshake(context, E_FAIL, true);
}

void CIOCPBase::OnCredentialHandshake(CIOCPBuffer* buffer, ClientContext* context) {
  SecuredConnection* secured = Secured(context);
  if (!buffer->PayloadValid()) {
    Trace(1, 1,
          "CIOCPBase::NotifyReceivedPackage - Ignoring Credential handshake with size mismatch!");
    DisconnectClient(context->m_ID);
    return;
  }
  if (context->m_EncryptionMode != grendam::kEncryptionPsk) {
    Trace(1, 1,
          "CIOCPBase::NotifyReceivedPackage - Credential handshake not allowed with SSPI "
          "encryption!");
    DisconnectClient(context->m_ID);
    return;
  }
  const BYTE* data = buffer->Data();
  const DWORD code = ReadU32(data + grendam::off::kHandshakeCode);
  const DWORD length = ReadU32(data + grendam::off::kHandshakeLength);
  zyl::tcp::HeapBuffer token;
  const HRESULT opened =
      secured->seal.OpenPsk(data + grendam::off::kHandshakeToken, length, &token);
  if (FAILED(opened)) {
    if (opened == SEC_E_OUT_OF_SEQUENCE)
      Trace(1, 1, "CIOCPBase::NotifyReceivedPackage - Handshake data with wrong index!");
    else
      Trace(1, 1, "CIOCPBase::NotifyReceivedPackage - Handshake data could not be decrypted!");
    FailHandshake(context, E_FAIL, false);
    return;
  }
  if (code == grendam::kHandshakeKeyConfirm) {
    if (!secured->agreement.IsPeerConfirmation(token.data(), token.size())) {
      Trace(1, 1, "CIOCPBase::NotifyReceivedPackage - Key confirmation not valid! ID:%d",
            static_cast<int>(context->m_ID));
      FailHandshake(context, E_FAIL, false);
      return;
    }
    // The listener's confirmation goes out before the upper layer hears of
    // the connection, so that nothing it sends from its callback can
    // overtake it.
    if (IsListeningRole() && !SendKeyConfirmation(context)) {
      FailHandshake(context, E_FAIL, false);
      return;
    }
    CompleteHandshake(context);
    return;
  }
  if (code != grendam::kHandshakeToken) return;
  std::vector<BYTE> out(kTokenCapacity);
  DWORD out_length = 0;
  const int result = IsListeningRole()
                         ? secured->security.AcceptCred(token.data(), token.size(), out.data(),
                                                        kTokenCapacity, &out_length)
                         : secured->security.ConnectCred(token.data(), token.size(), out.data(),
                                                         kTokenCapacity, &out_length);
  if (result == CSSPIBase::kContinue) {
    SendSealedHandshake(context, grendam::kHandshakeToken, out.data(), out_length);
    return;
  }
  if (result < CSSPIBase::kContinue) {
    SendHandshake(context, grendam::PT_CRED_HANDSHAKE, grendam::kHandshakeFailed, nullptr, 0);
    FailHandshake(context, E_FAIL, false);
    return;
  }
  if (out_length != 0)
    SendSealedHandshake(context, grendam::kHandshakeToken, out.data(), out_length);
  CompleteHandshake(context);
}

bool CIOCPBase::SealPayload(ClientContext* context, const BYTE* data, DWORD length, BYTE* out,
                            DWORD room, DWORD* sealed_length) {
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr) return false;
  if (context->m_EncryptionMode == grendam::kEncryptionPsk) {
    if (FAILED(secured->seal.SealPskInto(data, length, out, room))) {
      Trace(1, 2, "CIOCPBase::SendData - Failed to encrypt message (PSK) context:0x%p, ID:%d",
            static_cast<void*>(context), static_cast<int>(context->m_ID));
      return false;
    }
    *sealed_length = zyl::tcp::PskCipher::SealedLength(length);
    return true;
  }
  if (context->m_EncryptionMode == grendam::kEncryptionSspi && context->m_bHandshakeCompleted) {
    if (FAILED(secured->seal.SealSspi(secured->security, data, length, out, room, sealed_length))) {
      Trace(1, 2, "CIOCPBase::SendData - Failed to encrypt message (SSPI) context:0x%p, ID:%d",
            static_cast<void*>(context), static_cast<int>(context->m_ID));
      return false;
    }
    return true;
  }
  return false;
}

bool CIOCPBase::OpenSealedPayload(ClientContext* context, DWORD mode, BYTE* payload, DWORD length,
                                  BYTE* into, DWORD room, const BYTE** plain,
                                  DWORD* plain_length) {
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr || mode != context->m_EncryptionMode) return false;
  HRESULT hr = E_FAIL;
  const char* how = "PKI";
  DWORD opened = 0;
  if (mode == grendam::kEncryptionPsk) {
    // Data count only once the key agreement is confirmed: before that the
    // peer has not shown that it holds this connection's session keys. The
    // data are opened where their ciphertext stands, or straight into `into`.
    BYTE* out = into;
    if (out == nullptr) {
      out = payload + std::min(length, zyl::tcp::PskCipher::kOverhead);
      room = length - std::min(length, zyl::tcp::PskCipher::kOverhead);
    }
    hr = context->m_bHandshakeCompleted
             ? secured->seal.OpenPskInto(payload, length, out, room, &opened)
             : SEC_E_MESSAGE_ALTERED;
    if (SUCCEEDED(hr)) *plain = out;
  } else if (mode == grendam::kEncryptionSspi) {
    how = "SSPI";
    if (context->m_bHandshakeCompleted) {
      // Opened where the package stands; with `into` the data are copied
      // there and their plaintext in the package buffer is wiped.
      const BYTE* data = nullptr;
      hr = secured->seal.OpenSspiInPlace(secured->security, payload, length, &data, &opened);
      if (SUCCEEDED(hr) && into != nullptr) {
        if (opened <= room) {
          if (opened != 0) std::memcpy(into, data, opened);
          explicit_bzero(const_cast<BYTE*>(data), opened);
        } else {
          hr = SEC_E_MESSAGE_ALTERED;
        }
      }
      if (SUCCEEDED(hr))
        *plain = into != nullptr ? into : data;
      else
        explicit_bzero(payload, length);
    } else {
      hr = SEC_E_MESSAGE_ALTERED;
    }
  }
  if (SUCCEEDED(hr)) {
    *plain_length = opened;
    return true;
  }
  RefuseSealed(context, hr, how);
  return false;
}

bool CIOCPBase::OpenSealedChunk(ClientContext* context, const BYTE* head, BYTE* data,
                                DWORD length) {
  SecuredConnection* secured = Secured(context);
  if (secured == nullptr || context->m_EncryptionMode != grendam::kEncryptionPsk) return false;
  const HRESULT hr = context->m_bHandshakeCompleted ? secured->seal.OpenPskSplit(head, data, length)
                                                    : SEC_E_MESSAGE_ALTERED;
  if (SUCCEEDED(hr)) return true;
  RefuseSealed(context, hr, "PKI");
  return false;
}

void CIOCPBase::RefuseSealed(ClientContext* context, HRESULT hr, const char* how) {
  if (hr == SEC_E_OUT_OF_SEQUENCE)
    Trace(2, 4, "CIOCPBase::NotifyReceivedPackage - Ignoring data with wrong index! (%s)", how);
  else
    Trace(2, 4,
          "CIOCPBase::NotifyReceivedPackage - Ignoring data that could not be decrypted! (%s)",
          how);
  // A peer that sends what it cannot have sealed is not the peer of this
  // connection (replay, reflection, tampering or the wrong key).
  Trace(1, 4, "CIOCPBase::NotifyReceivedPackage - refused sealed package => disconnect ID:%d",
        static_cast<int>(context->m_ID));
  DisconnectClient(context->m_ID);
}
