/*
 * Drives an SSPI handshake one token at a time and then uses the finished context to encrypt and
 * decrypt messages. The four public handshake calls pass a credential flag to ServerStep or
 * ClientStep, whose first call acquires m_hCred and creates m_hContext and whose later calls feed
 * peer tokens into that same context. Statuses that neither finish nor fail a step go through
 * ContinueStep. m_SSPIState ties the parts together: handshake steps run only in kNew or their own
 * side's handshake state, and message operations return kWrongState until it is kEstablished.
 * Stream sizes are cached per context, and DecryptMessage2 carries an unfinished message from one
 * call to the next.
 */
#include "transport/tcp/security/sspi_cred_ssp.h"

#include <chrono>
#include <cstring>

#include "common/security/security_trace.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"
#include "platform/security/cert_chain.h"
#include "transport/tcp/security/sec_buffer_desc.h"

namespace zyl::tcp {

namespace {

// The ALLOCATE_MEMORY flag here and in the next three constants is tied to how the steps build
// their output descriptor: the token buffer goes in as null with length 0, so the package has to
// supply the memory. Without the flag there would be nowhere to write the token.
constexpr ULONG kServerRequest = ASC_REQ_DELEGATE | ASC_REQ_REPLAY_DETECT |
                                 ASC_REQ_SEQUENCE_DETECT | ASC_REQ_CONFIDENTIALITY |
                                 ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;  // 0x1011D
constexpr ULONG kClientRequest = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT |
                                 ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                 ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;                // 0xC11C
constexpr ULONG kCredServerRequest = ASC_REQ_ALLOCATE_MEMORY;                            // 0x0100
constexpr ULONG kCredClientRequest = ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY;  // 0x0110

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Picks out the statuses that concern the server's certificate itself, so that ClientStep can tell
// a refused server from other handshake failures.
bool IsCertificateRefusal(SECURITY_STATUS status) {
  return status == SEC_E_UNTRUSTED_ROOT || status == SEC_E_WRONG_PRINCIPAL ||
         status == SEC_E_CERT_EXPIRED || status == SEC_E_CERT_UNKNOWN;
}

// "HOST/node1.example.test" -> "node1.example.test"; a name without a
// service part is the host itself.
std::u16string HostOfTarget(const std::u16string& target) {
  // Cuts at the first slash and then at the first colon after it. "HOST/node1.example.test:1433"
  // has its slash at 4, leaving "node1.example.test:1433", and the colon at 18 trims that to
  // "node1.example.test". "HOST/" gives an empty string, which both callers treat as having no
  // name to check.
  const size_t slash = target.find(u'/');
  std::u16string host = slash == std::u16string::npos ? target : target.substr(slash + 1);
  const size_t colon = host.find(u':');
  if (colon != std::u16string::npos) host.resize(colon);
  return host;
}

}  // namespace

// The sizes and the kept bytes belong to the old context, so they go with it. Stale sizes would
// otherwise count as already loaded in StreamSizes and be applied to the next connection.
void CSSPICredSSP::Reset() {
  CSSPIBase::Reset();
  m_kept = 0;
  m_streamSizes = {};
  m_certificateRefused = false;
}

int CSSPICredSSP::Accept(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                         DWORD* out_length) {
  return ServerStep(false, in, in_length, out, capacity, out_length);
}
int CSSPICredSSP::AcceptCred(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                             DWORD* out_length) {
  return ServerStep(true, in, in_length, out, capacity, out_length);
}
int CSSPICredSSP::Connect(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                          DWORD* out_length) {
  return ClientStep(false, in, in_length, out, capacity, out_length);
}
int CSSPICredSSP::ConnectCred(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                              DWORD* out_length) {
  return ClientStep(true, in, in_length, out, capacity, out_length);
}

// One step of the listening side for both handshakes; the flag selects the package, the request
// flags and the trace texts. The state is checked before the arguments, so a kWrongState return
// leaves *out_length untouched.
int CSSPICredSSP::ServerStep(bool credential, const BYTE* in, DWORD in_length, BYTE* out,
                             DWORD capacity, DWORD* out_length) {
  const char* name = credential ? "CSSPICredSSP::AcceptCred" : "CSSPICredSSP::Accept";
  SecurityTrace(kTraceInfo, 1, "%s - ENTER, srcLen:%d, SSPIState:%d", name,
                static_cast<int>(in_length), static_cast<int>(m_SSPIState));
  const auto start = std::chrono::steady_clock::now();
  if (m_SSPIState != kNew && m_SSPIState != kServerHandshake) return kWrongState;
  // A null pointer is accepted only together with a zero length, for input and output alike.
  if (out_length == nullptr || (in == nullptr && in_length != 0) ||
      (out == nullptr && capacity != 0)) {
    return kPlatformFailed;
  }
  *out_length = 0;

  // The second, empty buffer gives the package a place to report bytes that follow the handshake
  // token in the same input. RetainExtraToken gets this descriptor together with the raw input
  // once the handshake completes.
  CSecBufferDesc input(2, false);
  input.Set(0, SECBUFFER_TOKEN, const_cast<BYTE*>(in), in_length);
  input.Set(1, SECBUFFER_EMPTY, nullptr, 0);
  CSecBufferDesc output(1, true);
  output.Set(0, SECBUFFER_TOKEN, nullptr, 0);
  const ULONG request = credential ? kCredServerRequest : kServerRequest;
  ULONG attributes = 0;
  // Keeps the state from before this step, because m_SSPIState changes just below. The copy
  // selects the first-call form and is what the trace reports.
  const DWORD state = m_SSPIState;
  SECURITY_STATUS status;
  if (state == kNew) {
    // The state moves on before credentials are acquired, so after a failure here a repeated call
    // takes the continuation branch and does not acquire credentials again.
    m_SSPIState = kServerHandshake;
    if (!credential) {
      status = SetupServer();
      if (status != SEC_E_OK) {
        TraceError("CSSPICredSSP::Accept - SetupServer", status);
        // Both certificate problems from SetupServer, none found and none with a private key,
        // arrive as SEC_E_CERT_UNKNOWN. They get their own result so the caller can tell a missing
        // certificate from a platform failure.
        return status == SEC_E_CERT_UNKNOWN ? kNoServerCertificate : kPlatformFailed;
      }
    } else {
      status =
          AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"Negotiate"), SECPKG_CRED_INBOUND,
                                    nullptr, nullptr, nullptr, nullptr, &m_hCred, nullptr);
      SecurityTrace(
          status == SEC_E_OK ? kTraceInfo : kTraceWarning, 1,
          "CSSPICredSSP::AcceptCred - AcquireCredentialsHandle returned  status code:%d, %s",
          static_cast<int>(status), StatusText(status).c_str());
      if (status != SEC_E_OK) SecInvalidateHandle(&m_hCred);
    }
    status = AcceptSecurityContext(&m_hCred, nullptr, input.get(), request, SECURITY_NATIVE_DREP,
                                   &m_hContext, output.get(), &attributes, nullptr);
  } else {
    // From the second step on, the context is both the input and the output handle, so the package
    // continues the same handshake instead of opening another.
    status =
        AcceptSecurityContext(&m_hCred, &m_hContext, input.get(), request, SECURITY_NATIVE_DREP,
                              &m_hContext, output.get(), &attributes, nullptr);
  }
  SecurityTrace(status == SEC_E_OK ? kTraceInfo : kTraceWarning, 1,
                "%s - AcceptSecurityContext (state=%d) returned (%.2f s) status code:%d, %s", name,
                static_cast<int>(state), SecondsSince(start), static_cast<int>(status),
                StatusText(status).c_str());

  int result;
  switch (status) {
    case SEC_E_OK:
      CopyDescToken(output, out, capacity,
                    out_length);  // the completing token counts with what fitted
      RetainExtraToken(input, in, in_length,
                       credential ? "CSSPICredSSP::AcceptCred - ConnectSSL"
                                  : "CSSPICredSSP::Accept - ConnectSSL");
      m_SSPIState = kEstablished;
      result = kDone;
      break;
    case SEC_I_CONTINUE_NEEDED:
    case SEC_E_INCOMPLETE_MESSAGE:
    case SEC_I_COMPLETE_NEEDED:
    case SEC_I_COMPLETE_AND_CONTINUE:
      result = ContinueStep(status, output, out, capacity, out_length);
      break;
    default:
      TraceError(credential
                     ? "CSSPICredSSP::AcceptCred - AcceptSecurityContext: Unexpected return code"
                     : "CSSPICredSSP::Accept - AcceptSecurityContext: Unexpected return code",
                 status);
      result = kPlatformFailed;
      break;
  }
  SecurityTrace(kTraceInfo, 1, "%s - END, srcLen:%d, SSPIState:%d, return: %d ", name,
                static_cast<int>(in_length), static_cast<int>(m_SSPIState), result);
  return result;
}

// Shared by both sides. It relies on the caller having set *out_length to 0, since some of its
// paths return without touching it.
int CSSPICredSSP::ContinueStep(SECURITY_STATUS status, CSecBufferDesc& output, BYTE* out,
                               DWORD capacity, DWORD* out_length) {
  // The peer's token has not fully arrived, so there is nothing to send: the caller sees kContinue
  // with a length of 0 and has to read more.
  if (status == SEC_E_INCOMPLETE_MESSAGE) return kContinue;
  // CompleteAuthToken finishes the token inside the output descriptor, so it has to run before
  // CopyDescToken reads that descriptor.
  if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE)
    CompleteAuthToken(&m_hContext, output.get());
  if (status == SEC_I_COMPLETE_NEEDED) {
    m_SSPIState = kEstablished;
    return kDone;
  }
  // A copied token means another round trip is due, hence kContinue and not kDone. A token that
  // could not be copied is reported as kOutputTooSmall.
  return CopyDescToken(output, out, capacity, out_length) == kDone ? kContinue : kOutputTooSmall;
}

// One step of the connecting side for both handshakes. Unlike ServerStep it returns as soon as
// credentials cannot be acquired, and for Connect it also checks the server's certificate after
// the package has finished.
int CSSPICredSSP::ClientStep(bool credential, const BYTE* in, DWORD in_length, BYTE* out,
                             DWORD capacity, DWORD* out_length) {
  if (m_SSPIState != kNew && m_SSPIState != kClientHandshake) return kWrongState;
  if (out_length == nullptr || (in == nullptr && in_length != 0) ||
      (out == nullptr && capacity != 0)) {
    return kPlatformFailed;
  }
  *out_length = 0;
  if (CopySourceBuffer(in, in_length) != kDone) return kInputTooLarge;
  const auto start = std::chrono::steady_clock::now();

  CSecBufferDesc input(2, false);
  input.Set(0, SECBUFFER_TOKEN, const_cast<BYTE*>(in), in_length);
  input.Set(1, SECBUFFER_EMPTY, nullptr, 0);
  CSecBufferDesc output(1, true);
  output.Set(0, SECBUFFER_TOKEN, nullptr, 0);
  SecurityTrace(kTraceInfo, 1, "%s - Input to InitializeSecurityContext is %d bytes",
                credential ? "CSSPICredSSP::ConnectCred" : "CSSPICredSSP::Connect",
                static_cast<int>(in_length));
  const ULONG request = credential ? kCredClientRequest : kClientRequest;
  // The credential handshake always names the fixed target, so only Connect depends on
  // m_targetName having been set beforehand.
  const WCHAR* target = credential ? kCredentialTarget : m_targetName.c_str();
  ULONG attributes = 0;
  // Taken before the change to kClientHandshake, for the choice of call form and for the traces.
  const DWORD state = m_SSPIState;
  SECURITY_STATUS status;
  if (state == kNew) {
    m_SSPIState = kClientHandshake;
    m_certificateRefused = false;
    // Tested at the very first step, before credentials are acquired or a token is produced, so a
    // target such as "HOST/" fails without anything to send. It is recorded as a refusal, just
    // like a bad certificate.
    if (!credential && HostOfTarget(m_targetName).empty()) {
      // Without the name the caller asked for, the server cannot be verified.
      SecurityTrace(kTraceError, 1,
                    "CSSPICredSSP::Connect - no server name to check the certificate against");
      m_certificateRefused = true;
      return kPlatformFailed;
    }
    if (!credential) {
      status = SetupClient();
      // SSPI error codes are negative, while success and informational statuses are zero or above.
      if (status < 0) {
        TraceError("CSSPICredSSP::Connect - SetupClient", status);
        return kPlatformFailed;
      }
    } else {
      status =
          AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"Negotiate"), SECPKG_CRED_OUTBOUND,
                                    nullptr, nullptr, nullptr, nullptr, &m_hCred, nullptr);
      if (status < 0) {
        SecInvalidateHandle(&m_hCred);
        TraceError("CSSPICredSSP::ConnectCred - AcquireCredentialsHandle", status);
        return kPlatformFailed;
      }
    }
    // The opening call has no peer token to process, so it passes null in place of the input
    // descriptor; bytes given to the first step do not reach the package.
    status =
        InitializeSecurityContextW(&m_hCred, nullptr, target, request, 0, SECURITY_NATIVE_DREP,
                                   nullptr, 0, &m_hContext, output.get(), &attributes, nullptr);
  } else {
    status =
        InitializeSecurityContextW(&m_hCred, &m_hContext, target, request, 0, SECURITY_NATIVE_DREP,
                                   input.get(), 0, &m_hContext, output.get(), &attributes, nullptr);
  }
  if (credential) {
    TraceError(state == kNew ? "CSSPICredSSP::ConnectCred - InitializeSecurityContext connecting"
                             : "CSSPICredSSP::ConnectCred - InitializeSecurityContext connected",
               status);
  } else {
    SecurityTrace(status == SEC_E_OK ? kTraceInfo : kTraceWarning, 1,
                  "CSSPICredSSP::Connect - InitializeSecurityContext (state=%d) returned (%.2f s) "
                  "status code:%d, %s",
                  static_cast<int>(state), SecondsSince(start), static_cast<int>(status),
                  StatusText(status).c_str());
  }

  int result;
  switch (status) {
    case SEC_E_OK:
      result = CopyDescToken(output, out, capacity, out_length);
      RetainExtraToken(input, in, in_length,
                       credential ? "ConnectSSL" : "CSSPICredSSP::Connect - ConnectSSL");
      m_SSPIState = kEstablished;
      break;
    case SEC_I_CONTINUE_NEEDED:
    case SEC_E_INCOMPLETE_MESSAGE:
    case SEC_I_COMPLETE_NEEDED:
    case SEC_I_COMPLETE_AND_CONTINUE:
      result = ContinueStep(status, output, out, capacity, out_length);
      break;
    default:
      // The package may reject the certificate itself during the handshake. That is recorded the
      // same way as a failure of ValidateServerCertificate, and only for Connect, since the
      // Negotiate exchange involves no server certificate.
      if (!credential && IsCertificateRefusal(status)) m_certificateRefused = true;
      TraceError(credential ? "CSSPICredSSP::ConnectCred - Unexpected return code"
                            : "CSSPICredSSP::Connect - Unexpected return code",
                 status);
      result = kPlatformFailed;
      break;
  }
  SecurityTrace(kTraceInfo, 1, "%s %d bytes",
                credential ? "ConnectAuth: Output from InitializeSecurityContext is"
                           : "CSSPICredSSP::Connect - Output from InitializeSecurityContext is",
                static_cast<int>(*out_length));
  // The check has to wait until the context is complete, because it reads the peer's certificate
  // from it. By then the last token is already in the caller's buffer, so the length is put back
  // to 0 to keep it from being sent.
  if (!credential && result == kDone && m_SSPIState == kEstablished &&
      !ValidateServerCertificate()) {
    // Not established for this connection: nothing is sent and no message
    // operation works on it.
    m_certificateRefused = true;
    // Leaving kEstablished is what makes the encrypt, decrypt and header size calls answer
    // kWrongState for this context.
    m_SSPIState = kClientHandshake;
    *out_length = 0;
    result = kPlatformFailed;
  }
  return result;
}

// Acquires the inbound credentials with the certificate chosen by AddServerCertInfo. The record's
// array and certificate context belong to this method once that call returns true, and are
// released on success and failure alike.
SECURITY_STATUS CSSPICredSSP::SetupServer() {
  TraceSecurityPackagesAvailable();
  SCHANNEL_CRED record{};
  record.dwVersion = SCHANNEL_CRED_VERSION;
  if (!AddServerCertInfo(&record)) {
    SecurityTrace(
        kTraceError, 1,
        "CSSPICredSSP::SetupServer - No server certificate found => switch to PKI encryption");
    return SEC_E_CERT_UNKNOWN;
  }
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"CredSSP"), SECPKG_CRED_INBOUND,
                                nullptr, &record, nullptr, nullptr, &m_hCred, nullptr);
  // A certificate without a usable private key is as good as none for the server, so it is mapped
  // to the status used when nothing was found, and ServerStep then answers kNoServerCertificate
  // for both.
  if (status == SEC_E_NO_CREDENTIALS) {
    SecurityTrace(kTraceWarning, 1,
                  "CSSPICredSSP::SetupServer -Found certificate contains no private key => switch "
                  "to PKI encryption");
    status = SEC_E_CERT_UNKNOWN;
  } else if (status != SEC_E_OK) {
    TraceError("CSSPICredSSP::SetupServer - AcquireCredentialsHandle failed", status);
  }
  // Marks the handle as holding nothing, so a failed acquisition is not mistaken for live
  // credentials.
  if (status != SEC_E_OK) SecInvalidateHandle(&m_hCred);
  // The context is freed before the array because the pointer to it is stored in the array. The
  // acquired credentials do not depend on the caller's copy.
  CertFreeCertificateContext(record.paCred[0]);
  LocalFree(record.paCred);
  return status;
}

SECURITY_STATUS CSSPICredSSP::SetupClient() {
  TraceSecurityPackagesAvailable();
  SecurityTrace(kTraceInfo, 1, "CSSPICredSSP::SetupClient - Acquiring client credentials");
  SCHANNEL_CRED record{};
  record.dwVersion = SCHANNEL_CRED_VERSION;
  // The first flag stops the package from picking a client certificate on its own. The second
  // leaves judging the server's certificate to the application, which is the job of
  // ValidateServerCertificate; the two have to be changed together.
  record.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"CredSSP"), SECPKG_CRED_OUTBOUND,
                                nullptr, &record, nullptr, nullptr, &m_hCred, nullptr);
  if (status != SEC_E_OK) {
    SecInvalidateHandle(&m_hCred);
    TraceError("CSSPICredSSP::SetupClient - AcquireCredentialsHandle failed", status);
  }
  return status;
}

// Builds a chain for the peer's certificate and then asks the SSL policy whether that chain is
// acceptable for the host name. Any non-zero error code from either stage means refusal.
bool CSSPICredSSP::ValidateServerCertificate() {
  // A local, non-const copy, because the policy structure takes a mutable pointer to the name; it
  // has to outlive the policy call.
  std::u16string host = HostOfTarget(m_targetName);
  if (host.empty()) {
    SecurityTrace(kTraceError, 1,
                  "CSSPICredSSP::Connect - no server name to check the certificate against");
    return false;
  }
  PCCERT_CONTEXT remote = nullptr;
  // Success with a null certificate is treated like a failed query, since there is nothing to
  // verify either way.
  if (QueryContextAttributesW(&m_hContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
      !remote) {
    SecurityTrace(kTraceError, 1, "CSSPICredSSP::Connect - the server presented no certificate");
    return false;
  }
  // The chain must be valid for server authentication; a certificate issued only for other
  // purposes does not match.
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  DWORD error = 0;
  // The store attached to the peer's certificate is searched as well, so intermediates the server
  // sent can complete the chain. Success only means that a chain was built, not that it is
  // trusted; that verdict comes from the policy check.
  if (!CertGetCertificateChain(nullptr, remote, nullptr, remote->hCertStore, &para, 0, nullptr,
                               &chain)) {
    error = GetLastError();
  } else {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = host.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS policy_status{};
    policy_status.cbSize = sizeof policy_status;
    // A true return says only that the policy could be evaluated. The verdict is in
    // policy_status.dwError, where 0 means accepted, so both have to be looked at.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &policy_status)) {
      // Read before CertFreeCertificateChain runs, as a later API call may overwrite the thread's
      // last error.
      error = GetLastError();
    } else {
      error = policy_status.dwError;
    }
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(remote);
  if (error != 0) {
    SecurityTrace(kTraceError, 1, "CSSPICredSSP::Connect - server certificate for %s refused: 0x%x",
                  zyl::platform::Utf16ToUtf8Lossy(host).c_str(), static_cast<unsigned>(error));
    return false;
  }
  return true;
}

int CSSPICredSSP::Encrypt(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                          DWORD* out_length) {
  return EncryptMessage2(in, in_length, out, capacity, out_length);
}

int CSSPICredSSP::Decrypt(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                          DWORD* out_length) {
  return DecryptMessage2(in, in_length, out, capacity, out_length);
}

// A non-zero cbMaximumMessage marks the sizes as loaded, so the context is queried once and Reset
// makes the next use ask again.
bool CSSPICredSSP::StreamSizes() {
  if (m_streamSizes.cbMaximumMessage != 0) return true;
  SECURITY_STATUS status =
      QueryContextAttributesW(&m_hContext, SECPKG_ATTR_STREAM_SIZES, &m_streamSizes);
  if (status != SEC_E_OK) {
    // Clears whatever the failed query may have written, so that partial values are not taken for
    // loaded ones and the next call queries again.
    m_streamSizes = {};
    TraceError("CSSPICredSSP::EncryptMessage2 - QueryContextAttributes for Attribute size failed",
               status);
    return false;
  }
  return true;
}

// Tells a caller of EncryptInPlace how much room to leave in front of its plaintext.
int CSSPICredSSP::StreamHeaderSize(DWORD* size) {
  if (m_SSPIState != kEstablished) return kWrongState;
  if (size == nullptr || !StreamSizes()) return kPlatformFailed;
  *size = m_streamSizes.cbHeader;
  return kDone;
}

// Copying variant: moves the plaintext to its place behind the header and leaves the rest to
// EncryptInPlace. *out_length is written only when the result is kDone.
int CSSPICredSSP::EncryptMessage2(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                                  DWORD* out_length) {
  if (m_SSPIState != kEstablished) return kWrongState;
  if (out_length == nullptr || out == nullptr || (in == nullptr && in_length != 0))
    return kPlatformFailed;
  StreamSizes();
  if (in_length > m_streamSizes.cbMaximumMessage) return kMessageTooLong;
  // Summed in 64 bits so that large lengths cannot wrap past the test. EncryptInPlace tests the
  // same limits, but the move below writes to the buffer first and needs them checked here. With a
  // header of 5, data of 100 and a trailer of 36, the need is 141, so a capacity of 140 is
  // refused.
  if (static_cast<ULONGLONG>(m_streamSizes.cbHeader) + in_length + m_streamSizes.cbTrailer >
      capacity)
    return kOutputTooSmall;
  // memmove permits the input and output to overlap, for instance when the caller passes the same
  // buffer for both and the data only shifts up by the header size.
  if (in_length != 0) std::memmove(out + m_streamSizes.cbHeader, in, in_length);
  return EncryptInPlace(out, capacity, in_length, out_length);
}

// The caller must already have placed in_length bytes of plaintext at out + cbHeader. Header and
// trailer are written around them, and the ciphertext replaces the plaintext.
int CSSPICredSSP::EncryptInPlace(BYTE* out, DWORD capacity, DWORD in_length, DWORD* out_length) {
  if (m_SSPIState != kEstablished) return kWrongState;
  if (out_length == nullptr || out == nullptr) return kPlatformFailed;
  SecurityTrace(kTraceInfo, 1, "CSSPICredSSP::EncryptMessage2 - Encrypting %d bytes",
                static_cast<int>(in_length));
  StreamSizes();
  if (in_length > m_streamSizes.cbMaximumMessage) return kMessageTooLong;
  const ULONGLONG need =
      static_cast<ULONGLONG>(m_streamSizes.cbHeader) + in_length + m_streamSizes.cbTrailer;
  if (need > capacity) return kOutputTooSmall;
  SecurityTrace(kTraceInfo, 1, "CSSPICredSSP::EncryptMessage2 - Header: %d; Data: %d; Trailer: %d",
                static_cast<int>(m_streamSizes.cbHeader), static_cast<int>(in_length),
                static_cast<int>(m_streamSizes.cbTrailer));
  // Header, data and trailer lie back to back in the caller's buffer, so the result can be sent as
  // one block starting at out.
  CSecBufferDesc message(4, false);
  message.Set(0, SECBUFFER_STREAM_HEADER, out, m_streamSizes.cbHeader);
  message.Set(1, SECBUFFER_DATA, out + m_streamSizes.cbHeader, in_length);
  message.Set(2, SECBUFFER_STREAM_TRAILER, out + m_streamSizes.cbHeader + in_length,
              m_streamSizes.cbTrailer);
  message.Set(3, SECBUFFER_EMPTY, nullptr, 0);
  // The package updates each cbBuffer to the size it really used. The trailer may come out shorter
  // than the reserved maximum, which is why the length is summed from the descriptor afterwards
  // and not taken from need.
  SECURITY_STATUS status = EncryptMessage(&m_hContext, 0, message.get(), 0);
  if (status != SEC_E_OK) {
    TraceError("CSSPICredSSP::EncryptMessage2 - ::EncryptMessage returned", status);
    return kPlatformFailed;
  }
  *out_length = message[0].cbBuffer + message[1].cbBuffer + message[2].cbBuffer;
  SecurityTrace(kTraceInfo, 1, "CSSPICredSSP::EncryptMessage2 - Encrypted %d bytes",
                static_cast<int>(*out_length));
  return kDone;
}

// Decrypts inside the caller's buffer and returns a pointer into it, so the result lives only as
// long as that buffer and the ciphertext is overwritten.
int CSSPICredSSP::DecryptInPlace(BYTE* bytes, DWORD length, BYTE** data, DWORD* data_length) {
  if (m_SSPIState != kEstablished) return kWrongState;
  if (bytes == nullptr || data == nullptr || data_length == nullptr) return kPlatformFailed;
  SecurityTrace(kTraceInfo, 1, "CSSPICredSSP::DecryptMessage2 - Decrypting %d bytes",
                static_cast<int>(length));
  // Nothing is collected across calls here: what an earlier call kept is
  // not continued.
  m_kept = 0;
  // Stream decryption takes one data buffer and three empty ones, which the package relabels to
  // describe the parts it found.
  CSecBufferDesc message(4, false);
  message.Set(0, SECBUFFER_DATA, bytes, length);
  message.Set(1, SECBUFFER_EMPTY, nullptr, 0);
  message.Set(2, SECBUFFER_EMPTY, nullptr, 0);
  message.Set(3, SECBUFFER_EMPTY, nullptr, 0);
  SECURITY_STATUS status = DecryptMessage(&m_hContext, message.get(), 0, nullptr);
  // Nothing is stored for later, so the caller has to present the message again from its first
  // byte once more has arrived.
  if (status == SEC_E_INCOMPLETE_MESSAGE) return kIncomplete;
  if (status == SEC_I_CONTEXT_EXPIRED) return kExpired;
  if (status == SEC_I_RENEGOTIATE) {
    TraceError("CSSPICredSSP::DecryptMessage2 - Client wants to perform another handshake", status);
    return kRenegotiate;
  }
  if (status != SEC_E_OK) {
    TraceError("CSSPICredSSP::DecryptMessage2  - ::DecryptMessage returned", status);
    return kPlatformFailed;
  }
  *data = bytes;
  *data_length = 0;
  // The package decides which entry holds the plaintext, so it is found by type and not by
  // position. Empty runs are skipped: a message without data gives kDone with length 0 and the
  // pointer at the start of bytes. A second non-empty run fails because one pointer cannot
  // describe both.
  for (ULONG i = 0; i < 4; ++i) {
    if (message[i].BufferType != SECBUFFER_DATA || message[i].cbBuffer == 0) continue;
    // One record has one run of data.
    if (*data_length != 0) return kPlatformFailed;
    *data = static_cast<BYTE*>(message[i].pvBuffer);
    *data_length = message[i].cbBuffer;
  }
  return kDone;
}

// Collecting variant: new bytes are appended to those kept in m_collect, and the whole is
// decrypted there before the plaintext is copied out. *out_length is written only when the result
// is kDone.
int CSSPICredSSP::DecryptMessage2(const BYTE* in, DWORD in_length, BYTE* out, DWORD capacity,
                                  DWORD* out_length) {
  if (m_SSPIState != kEstablished) return kWrongState;
  if (out_length == nullptr || (in == nullptr && in_length != 0) ||
      (out == nullptr && capacity != 0)) {
    return kPlatformFailed;
  }
  // Added in 64 bits so that a huge in_length cannot wrap and slip under kCollectSize.
  const ULONGLONG total = static_cast<ULONGLONG>(m_kept) + in_length;
  if (total > kCollectSize) {
    // What waited cannot be completed any more; the next message starts clean.
    m_kept = 0;
    m_collectUsed = 0;
    return kInputTooLarge;
  }
  // Appends behind the kept part. The length test also avoids handing memcpy a null source, which
  // is allowed here when in_length is 0.
  if (in_length != 0) std::memcpy(m_collect.get() + m_kept, in, in_length);
  m_collectUsed = static_cast<DWORD>(total);
  SecurityTrace(kTraceInfo, 1, "CSSPICredSSP::DecryptMessage2 - Decrypting %d bytes",
                static_cast<int>(total));

  CSecBufferDesc message(4, false);
  message.Set(0, SECBUFFER_DATA, m_collect.get(), static_cast<ULONG>(total));
  message.Set(1, SECBUFFER_EMPTY, nullptr, 0);
  message.Set(2, SECBUFFER_EMPTY, nullptr, 0);
  message.Set(3, SECBUFFER_EMPTY, nullptr, 0);
  SECURITY_STATUS status = DecryptMessage(&m_hContext, message.get(), 0, nullptr);
  // The ciphertext stays in m_collect and only its length is remembered, so the caller passes just
  // the new bytes next time. With 300 bytes kept and 200 arriving, total is 500; if that is still
  // incomplete, m_kept becomes 500 and the next input lands at offset 500.
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    m_kept = static_cast<DWORD>(total);
    return kIncomplete;
  }
  // Every other status ends this message, successful or not, so the next call starts again at the
  // front of m_collect.
  m_kept = 0;
  if (status == SEC_I_CONTEXT_EXPIRED) {
    m_collectUsed = 0;
    return kExpired;
  }
  for (ULONG i = 0; i < 4; ++i) {
    SecurityTrace(kTraceInfo, 1, "buf[%d]: %d (%d bytes) ptr=%p", static_cast<int>(i),
                  static_cast<int>(message[i].BufferType), static_cast<int>(message[i].cbBuffer),
                  message[i].pvBuffer);
  }
  if (status == SEC_I_RENEGOTIATE) {
    m_collectUsed = 0;
    TraceError("CSSPICredSSP::DecryptMessage2 - Client wants to perform another handshake", status);
    return kRenegotiate;
  }
  if (status != SEC_E_OK) {
    m_collectUsed = 0;
    TraceError("CSSPICredSSP::DecryptMessage2  - ::DecryptMessage returned", status);
    return kPlatformFailed;
  }
  DWORD copied = 0;
  for (ULONG i = 0; i < 4; ++i) {
    if (message[i].BufferType != SECBUFFER_DATA || message[i].cbBuffer == 0) continue;
    // copied never exceeds capacity, so the subtraction cannot wrap. With a capacity of 100 and 60
    // already copied, a run of 50 is larger than the 40 left and is refused before anything is
    // written past the end.
    if (message[i].cbBuffer > capacity - copied) {
      m_collectUsed = 0;
      return kOutputTooSmall;
    }
    // Decryption works in place, so these runs point into m_collect and have to be copied out
    // before that buffer is used again.
    std::memcpy(out + copied, message[i].pvBuffer, message[i].cbBuffer);
    copied += message[i].cbBuffer;
  }
  CopyExtraData(message);
  *out_length = copied;
  return kDone;
}

// Diagnostic only: it reads the package behind m_hContext, so a context must exist, and it changes
// no state of the object.
void CSSPICredSSP::TracePackageInfo() {
  SecPkgContext_PackageInfoW info{};
  SECURITY_STATUS status = QueryContextAttributesW(&m_hContext, SECPKG_ATTR_PACKAGE_INFO, &info);
  if (status != SEC_E_OK || info.PackageInfo == nullptr) {
    TraceError("CSSPICredSSP::TracePackageInfo - QueryContextAttributes failed", status);
    return;
  }
  const SecPkgInfoW& p = *info.PackageInfo;
  SecurityTrace(kTraceInfo, 1,
                "CSSPICredSSP::TracePackageInfo - SecurityNegotiationInfo Protocol %s, Version %d, "
                "Caps 0x%08x",
                zyl::platform::Utf16ToUtf8Lossy(p.Name ? std::u16string_view(p.Name) : u"").c_str(),
                p.wVersion, p.fCapabilities);
  // The position in the table is the bit number of the flag, so entries must stay in this order. A
  // value of 0x13 has bits 0, 1 and 4 set and traces INTEGRITY, PRIVACY and CONNECTION.
  static const char* const kCaps[] = {
      "SECPKG_FLAG_INTEGRITY: Supports message integrity.",
      "SECPKG_FLAG_PRIVACY: Supports message encription.",
      "SECPKG_FLAG_TOKEN_ONLY: Only supports SECBUFFER_TOKEN buffers.",
      "SECPKG_FLAG_DATAGRAM: Supports datagram-oriented authentication.",
      "SECPKG_FLAG_CONNECTION: Supports connection-oriented authentication.",
      "SECPKG_FLAG_MULTI_REQUIRED: Multiple legs are required for authentication.",
      "SECPKG_FLAG_CLIENT_ONLY: Server authentication support is not provided.",
      "SECPKG_FLAG_EXTENDED_ERROR:  Supports extended error handling.",
      "SECPKG_FLAG_IMPERSONATION: Supports Win32 impersonation in server contexts.",
      "SECPKG_FLAG_ACCEPT_WIN32_NAME: Understands Win32 principal and target names.",
      "SECPKG_FLAG_STREAM: Supports stream semantics.",
  };
  // The bound has to match the number of table entries. Higher capability bits have no text here
  // and show up only in the hexadecimal value traced above.
  for (int bit = 0; bit < 11; ++bit) {
    if (p.fCapabilities & (1u << bit)) {
      SecurityTrace(kTraceInfo, 1, "CSSPICredSSP::TracePackageInfo - Capability : %s", kCaps[bit]);
    }
  }
  // The query allocated this block on the caller's behalf. p refers into it, so it is released
  // only after the last trace.
  FreeContextBuffer(info.PackageInfo);
}

}  // namespace zyl::tcp
