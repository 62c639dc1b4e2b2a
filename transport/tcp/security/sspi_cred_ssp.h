// The security context of one TCP connection over the platform's security
// packages: the "CredSSP" handshake with a server certificate (Accept on the
// listening side, Connect on the connecting side), stream encryption and
// decryption of package payloads once it is established, and the "Negotiate"
// credential handshake (AcceptCred, ConnectCred) that proves the connecting
// side's user inside the pre-shared-key mode.
//
// Each step takes the peer's token (nothing for the first Connect) and
// writes the next token to send into the caller's buffer; see CSSPIBase for
// the results. The connecting side checks the server's certificate chain and
// that it names the host of the target name (SetTargetName: the name the
// caller asked for). A refused certificate is remembered
// (ServerCertificateRefused) so that the handshake does not fall back to the
// pre-shared key on it (KeyModePolicy).
//
// Ownership and threads: see CSSPIBase. The stream sizes belong to
// encryption, the kept bytes of an incomplete message to decryption.
#pragma once

#include "platform/security/schannel_cred.h"
#include "transport/tcp/security/sspi_base.h"

namespace zyl::tcp {

class CSSPICredSSP : public CSSPIBase {
 public:
  // The target of the credential handshake.
  static constexpr const WCHAR* kCredentialTarget = u"Corvale_TCPPAL";

  CSSPICredSSP() = default;
  ~CSSPICredSSP() override = default;

  void Reset() override;
  int Decrypt(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
              DWORD* out_length) override;
  int Encrypt(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
              DWORD* out_length) override;
  int StreamHeaderSize(DWORD* size) override;
  int EncryptInPlace(BYTE* out, DWORD capacity, DWORD data_length, DWORD* out_length) override;
  int DecryptInPlace(BYTE* message, DWORD length, BYTE** data, DWORD* data_length) override;
  int Accept(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
             DWORD* out_length) override;
  int Connect(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
              DWORD* out_length) override;
  int AcceptCred(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                 DWORD* out_length) override;
  int ConnectCred(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                  DWORD* out_length) override;
  void TracePackageInfo() override;

  int EncryptMessage2(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                      DWORD* out_length);
  int DecryptMessage2(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                      DWORD* out_length);

  // Chooses the server certificate of the local computer's personal store
  // and puts it into `record` (one credential in a LocalAlloc'd array that
  // the caller frees with the certificate context). False when none fits.
  bool AddServerCertInfo(SCHANNEL_CRED* record);

  // True after the connecting side could not verify the server in this
  // handshake: its certificate failed (chain, usage, validity or name) or
  // there was no target name to check it against. Cleared by Reset.
  bool ServerCertificateRefused() const { return m_certificateRefused; }
  DWORD KeptLength() const { return m_kept; }

 private:
  SECURITY_STATUS SetupServer();
  SECURITY_STATUS SetupClient();
  int ServerStep(bool credential, const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                 DWORD* out_length);
  int ClientStep(bool credential, const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                 DWORD* out_length);
  // The result of a step for the statuses both sides treat alike:
  // SEC_I_CONTINUE_NEEDED, SEC_E_INCOMPLETE_MESSAGE, SEC_I_COMPLETE_NEEDED
  // and SEC_I_COMPLETE_AND_CONTINUE.
  int ContinueStep(SECURITY_STATUS status, CSecBufferDesc& output, BYTE* out, DWORD capacity,
                   DWORD* out_length);
  // Chain and name of the established context's server certificate.
  bool ValidateServerCertificate();

  // The context's stream sizes, asked once; false when they cannot be had.
  bool StreamSizes();

  SecPkgContext_StreamSizes m_streamSizes{};
  DWORD m_kept = 0;
  bool m_certificateRefused = false;
};

}  // namespace zyl::tcp
