// The platform security context (SSPI) of one TCP connection: the state of
// its handshake, the credentials and context handles, the target name the
// connecting side names, and a 16384-byte collecting buffer for handshake
// input and incomplete encrypted messages. CSSPICredSSP adds the handshake
// and message operations.
//
// Owned by the connection's context and destroyed with it. No lock of its
// own: the package dispatch calls the handshake steps of one connection one
// after the other; one encryption and one decryption may overlap (they share
// only the platform context, which locks itself). Reset and destruction must
// not overlap any other call.
//
// Results of the handshake and message operations (int): kDone 0,
// kContinue -1, kWrongState -2, kOutputTooSmall -3, kMessageTooLong -4,
// kPlatformFailed -5, kInputTooLarge -6, kExpired -8, kIncomplete -9,
// kRenegotiate -10, kNoServerCertificate -11.
#pragma once

#include <memory>
#include <string>

#include "platform/base/types.h"
#include "platform/security/cert_store.h"
#include "platform/security/sspi.h"

namespace zyl::tcp {

class CSecBufferDesc;

class CSSPIBase {
 public:
  static constexpr DWORD kNameChars = 512;
  static constexpr DWORD kCollectSize = 16384;
  // The caller's output buffers for tokens and messages.
  static constexpr DWORD kOutputCapacity = 31996;

  enum Result : int {
    kDone = 0,
    kContinue = -1,
    kWrongState = -2,
    kOutputTooSmall = -3,
    kMessageTooLong = -4,
    kPlatformFailed = -5,
    kInputTooLarge = -6,
    kExpired = -8,
    kIncomplete = -9,
    kRenegotiate = -10,
    kNoServerCertificate = -11,
  };
  enum State : DWORD { kNew = 0, kServerHandshake = 1, kClientHandshake = 2, kEstablished = 3 };

  CSSPIBase();
  virtual ~CSSPIBase();
  CSSPIBase(const CSSPIBase&) = delete;
  CSSPIBase& operator=(const CSSPIBase&) = delete;

  // Releases credentials and context, back to state kNew with empty names.
  virtual void Reset();
  virtual int Decrypt(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                      DWORD* out_length) = 0;
  virtual int Encrypt(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                      DWORD* out_length) = 0;
  // The same where the bytes stand: EncryptInPlace seals the `data_length`
  // bytes that the caller put at out + StreamHeaderSize() (header, data and
  // trailer then fill out[0 .. *out_length), within `capacity`);
  // DecryptInPlace opens the one record in message[0 .. length) and points
  // *data at its plaintext inside `message` (bytes after the record are
  // dropped; an incomplete record is kIncomplete).
  virtual int StreamHeaderSize(DWORD* size) = 0;
  virtual int EncryptInPlace(BYTE* out, DWORD capacity, DWORD data_length, DWORD* out_length) = 0;
  virtual int DecryptInPlace(BYTE* message, DWORD length, BYTE** data, DWORD* data_length) = 0;
  virtual int Accept(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                     DWORD* out_length) = 0;
  virtual int Connect(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                      DWORD* out_length) = 0;
  virtual int AcceptCred(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                         DWORD* out_length) = 0;
  virtual int ConnectCred(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                          DWORD* out_length) = 0;
  virtual void TracePackageInfo() {}

  // The service principal name the connecting side names ("HOST/<name>"),
  // at most 511 characters; null changes nothing. The name must be the one
  // the caller asked to connect to: the server certificate is checked
  // against its host part.
  void SetTargetName(const WCHAR* name);
  void SetSecondName(const char* name);
  const std::u16string TargetName() const { return m_targetName; }

  DWORD GetState() const { return m_SSPIState; }
  DWORD CollectedLength() const { return m_collectUsed; }

  bool IsProviderAvailable(const WCHAR* package_name);
  void TraceSecurityPackagesAvailable();
  // The first certificate of the personal store whose property `property_id`
  // equals `name` (wide string, exact); freed by the caller with
  // CertFreeCertificateContext. Null when none matches.
  static PCCERT_CONTEXT FindCertificate(const WCHAR* name, DWORD property_id);

  // Traces "%s: Error 0x%x %s " with the system's text for the status (type
  // error, level 1); nothing when the system has no text for it.
  static void TraceError(const char* label, SECURITY_STATUS status);
  // The text of the status as the platform's error object gives it.
  static std::string StatusText(SECURITY_STATUS status);

 protected:
  // Appends every TOKEN buffer of `desc` to `out` while it fits `capacity`:
  // 0, or kOutputTooSmall with the bytes that fitted counted.
  int CopyDescToken(CSecBufferDesc& desc, BYTE* out, DWORD capacity, DWORD* out_length);
  // Adds handshake input to the collecting buffer; kInputTooLarge when it
  // would exceed kCollectSize.
  int CopySourceBuffer(const BYTE* in, DWORD in_length);
  // Keeps the EXTRA buffers of a decryption in the collecting buffer.
  void CopyExtraData(CSecBufferDesc& desc);
  // Keeps the unread tail of handshake input (input buffer 1 as EXTRA).
  void RetainExtraToken(CSecBufferDesc& input, const BYTE* in, DWORD in_length, const char* label);

  DWORD m_SSPIState = kNew;
  std::u16string m_targetName;
  std::u16string m_secondName;
  CredHandle m_hCred;
  CtxtHandle m_hContext;
  std::unique_ptr<BYTE[]> m_collect;
  DWORD m_collectUsed = 0;
  DWORD m_collectSize = kCollectSize;
  SecPkgContext_Sizes m_sizes{};
};

}  // namespace zyl::tcp
