// The security support provider interface: credentials, security contexts
// built by exchanging tokens, and message protection, with the Windows
// functions, structures, request flags and status codes.
//
// Packages:
// - "CredSSP" (also "Schannel"): TLS 1.2/1.3 through OpenSSL over memory
//   buffers. The server presents a certificate of the instance's "MY" store
//   (given in an SCHANNEL_CRED, private key in <name>.key); the client checks
//   the server's chain against the instance's "ROOT" store and its name
//   against the host part of the target name (a "SERVICE/host" name gives
//   "host"). Stream contexts: EncryptMessage/DecryptMessage work on one TLS
//   record with STREAM_HEADER, DATA, STREAM_TRAILER buffers.
// - "Negotiate" (also "Kerberos"): SPNEGO over GSS-API with MIT Kerberos,
//   for authentication only. A client uses the ticket cache of its
//   environment (KRB5CCNAME), a server the keytab (KRB5_KTNAME), both with the
//   Kerberos configuration of the instance (KRB5_CONFIG). A target "SERVICE/host"
//   names the host-based service; any other target is a principal name. The
//   server learns the client principal (SECPKG_ATTR_NAMES, "user@REALM").
//   Message protection of Negotiate contexts is not provided
//   (SEC_E_UNSUPPORTED_FUNCTION). A build without GSS-API has no Negotiate:
//   acquiring it fails with SEC_E_SECPKG_NOT_FOUND.
//
// Ownership: a credentials handle lives until FreeCredentialsHandle, a
// context until DeleteSecurityContext; a context keeps its credentials alive
// by itself. Output tokens requested with ISC_REQ_ALLOCATE_MEMORY /
// ASC_REQ_ALLOCATE_MEMORY, and buffers returned by QueryContextAttributes and
// the package enumeration, are freed with FreeContextBuffer; a remote
// certificate context is freed with CertFreeCertificateContext.
//
// Threads: any thread may call. One context may encrypt on one thread while it
// decrypts on another (the TLS state is locked inside the context); handshake
// steps of one context are called one after the other.
//
// Deliberate differences from Windows:
// - The client always validates the server certificate (chain to the
//   instance's ROOT store, server-authentication usage, validity, host name),
//   also when SCH_CRED_MANUAL_CRED_VALIDATION is set; a failure ends the
//   handshake with SEC_E_UNTRUSTED_ROOT, SEC_E_WRONG_PRINCIPAL,
//   SEC_E_CERT_EXPIRED or SEC_E_CERT_UNKNOWN. A null target name skips only
//   the name check.
// - Servers send no session tickets; there is no session resumption and no
//   renegotiation.
// - A TLS record that fails authentication ends the context (TLS treats it as
//   fatal): later calls fail with SEC_E_CONTEXT_EXPIRED.
#pragma once

#include "platform/base/types.h"

using SECURITY_STATUS = LONG;

struct SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
};
using PSecHandle = SecHandle*;
using CredHandle = SecHandle;
using PCredHandle = SecHandle*;
using CtxtHandle = SecHandle;
using PCtxtHandle = SecHandle*;
using TimeStamp = LARGE_INTEGER;
using PTimeStamp = LARGE_INTEGER*;

inline void SecInvalidateHandle(SecHandle* h) {
  h->dwLower = static_cast<ULONG_PTR>(-1);
  h->dwUpper = static_cast<ULONG_PTR>(-1);
}
inline bool SecIsValidHandle(const SecHandle* h) {
  return h->dwLower != static_cast<ULONG_PTR>(-1) && h->dwUpper != static_cast<ULONG_PTR>(-1);
}

struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};
using PSecBuffer = SecBuffer*;

struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  PSecBuffer pBuffers;
};
using PSecBufferDesc = SecBufferDesc*;

#define SECBUFFER_VERSION 0u
#define SECBUFFER_EMPTY 0u
#define SECBUFFER_DATA 1u
#define SECBUFFER_TOKEN 2u
#define SECBUFFER_PKG_PARAMS 3u
#define SECBUFFER_MISSING 4u
#define SECBUFFER_EXTRA 5u
#define SECBUFFER_STREAM_TRAILER 6u
#define SECBUFFER_STREAM_HEADER 7u
#define SECBUFFER_PADDING 9u
#define SECBUFFER_STREAM 10u
#define SECBUFFER_ALERT 17u
#define SECBUFFER_ATTRMASK 0xF0000000u
#define SECBUFFER_READONLY 0x80000000u

#define SECPKG_CRED_INBOUND 0x1u
#define SECPKG_CRED_OUTBOUND 0x2u
#define SECPKG_CRED_BOTH 0x3u

#define SECURITY_NATIVE_DREP 0x10u
#define SECURITY_NETWORK_DREP 0x0u

#define ISC_REQ_DELEGATE 0x00000001u
#define ISC_REQ_MUTUAL_AUTH 0x00000002u
#define ISC_REQ_REPLAY_DETECT 0x00000004u
#define ISC_REQ_SEQUENCE_DETECT 0x00000008u
#define ISC_REQ_CONFIDENTIALITY 0x00000010u
#define ISC_REQ_USE_SESSION_KEY 0x00000020u
#define ISC_REQ_PROMPT_FOR_CREDS 0x00000040u
#define ISC_REQ_USE_SUPPLIED_CREDS 0x00000080u
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100u
#define ISC_REQ_USE_DCE_STYLE 0x00000200u
#define ISC_REQ_DATAGRAM 0x00000400u
#define ISC_REQ_CONNECTION 0x00000800u
#define ISC_REQ_EXTENDED_ERROR 0x00004000u
#define ISC_REQ_STREAM 0x00008000u
#define ISC_REQ_INTEGRITY 0x00010000u
#define ISC_REQ_MANUAL_CRED_VALIDATION 0x00080000u

#define ISC_RET_DELEGATE 0x00000001u
#define ISC_RET_MUTUAL_AUTH 0x00000002u
#define ISC_RET_REPLAY_DETECT 0x00000004u
#define ISC_RET_SEQUENCE_DETECT 0x00000008u
#define ISC_RET_CONFIDENTIALITY 0x00000010u
#define ISC_RET_ALLOCATED_MEMORY 0x00000100u
#define ISC_RET_CONNECTION 0x00000800u
#define ISC_RET_EXTENDED_ERROR 0x00004000u
#define ISC_RET_STREAM 0x00008000u
#define ISC_RET_INTEGRITY 0x00010000u

#define ASC_REQ_DELEGATE 0x00000001u
#define ASC_REQ_MUTUAL_AUTH 0x00000002u
#define ASC_REQ_REPLAY_DETECT 0x00000004u
#define ASC_REQ_SEQUENCE_DETECT 0x00000008u
#define ASC_REQ_CONFIDENTIALITY 0x00000010u
#define ASC_REQ_USE_SESSION_KEY 0x00000020u
#define ASC_REQ_ALLOCATE_MEMORY 0x00000100u
#define ASC_REQ_USE_DCE_STYLE 0x00000200u
#define ASC_REQ_DATAGRAM 0x00000400u
#define ASC_REQ_CONNECTION 0x00000800u
#define ASC_REQ_EXTENDED_ERROR 0x00008000u
#define ASC_REQ_STREAM 0x00010000u
#define ASC_REQ_INTEGRITY 0x00020000u

#define ASC_RET_DELEGATE 0x00000001u
#define ASC_RET_MUTUAL_AUTH 0x00000002u
#define ASC_RET_REPLAY_DETECT 0x00000004u
#define ASC_RET_SEQUENCE_DETECT 0x00000008u
#define ASC_RET_CONFIDENTIALITY 0x00000010u
#define ASC_RET_ALLOCATED_MEMORY 0x00000100u
#define ASC_RET_CONNECTION 0x00000800u
#define ASC_RET_EXTENDED_ERROR 0x00008000u
#define ASC_RET_STREAM 0x00010000u
#define ASC_RET_INTEGRITY 0x00020000u

#define SEC_E_OK (static_cast<SECURITY_STATUS>(0x00000000))
#define SEC_I_CONTINUE_NEEDED (static_cast<SECURITY_STATUS>(0x00090312))
#define SEC_I_COMPLETE_NEEDED (static_cast<SECURITY_STATUS>(0x00090313))
#define SEC_I_COMPLETE_AND_CONTINUE (static_cast<SECURITY_STATUS>(0x00090314))
#define SEC_I_CONTEXT_EXPIRED (static_cast<SECURITY_STATUS>(0x00090317))
#define SEC_I_INCOMPLETE_CREDENTIALS (static_cast<SECURITY_STATUS>(0x00090320))
#define SEC_I_RENEGOTIATE (static_cast<SECURITY_STATUS>(0x00090321))
#define SEC_E_INSUFFICIENT_MEMORY (static_cast<SECURITY_STATUS>(0x80090300u))
#define SEC_E_INVALID_HANDLE (static_cast<SECURITY_STATUS>(0x80090301u))
#define SEC_E_UNSUPPORTED_FUNCTION (static_cast<SECURITY_STATUS>(0x80090302u))
#define SEC_E_TARGET_UNKNOWN (static_cast<SECURITY_STATUS>(0x80090303u))
#define SEC_E_INTERNAL_ERROR (static_cast<SECURITY_STATUS>(0x80090304u))
#define SEC_E_SECPKG_NOT_FOUND (static_cast<SECURITY_STATUS>(0x80090305u))
#define SEC_E_INVALID_TOKEN (static_cast<SECURITY_STATUS>(0x80090308u))
#define SEC_E_LOGON_DENIED (static_cast<SECURITY_STATUS>(0x8009030Cu))
#define SEC_E_UNKNOWN_CREDENTIALS (static_cast<SECURITY_STATUS>(0x8009030Du))
#define SEC_E_NO_IMPERSONATION (static_cast<SECURITY_STATUS>(0x8009030Bu))
#define SEC_E_NO_CREDENTIALS (static_cast<SECURITY_STATUS>(0x8009030Eu))
#define SEC_E_MESSAGE_ALTERED (static_cast<SECURITY_STATUS>(0x8009030Fu))
#define SEC_E_OUT_OF_SEQUENCE (static_cast<SECURITY_STATUS>(0x80090310u))
#define SEC_E_CONTEXT_EXPIRED (static_cast<SECURITY_STATUS>(0x80090317u))
#define SEC_E_INCOMPLETE_MESSAGE (static_cast<SECURITY_STATUS>(0x80090318u))
#define SEC_E_BUFFER_TOO_SMALL (static_cast<SECURITY_STATUS>(0x80090321u))
#define SEC_E_WRONG_PRINCIPAL (static_cast<SECURITY_STATUS>(0x80090322u))
#define SEC_E_UNTRUSTED_ROOT (static_cast<SECURITY_STATUS>(0x80090325u))
#define SEC_E_ILLEGAL_MESSAGE (static_cast<SECURITY_STATUS>(0x80090326u))
#define SEC_E_CERT_UNKNOWN (static_cast<SECURITY_STATUS>(0x80090327u))
#define SEC_E_CERT_EXPIRED (static_cast<SECURITY_STATUS>(0x80090328u))
#define SEC_E_ENCRYPT_FAILURE (static_cast<SECURITY_STATUS>(0x80090329u))
#define SEC_E_DECRYPT_FAILURE (static_cast<SECURITY_STATUS>(0x80090330u))
#define SEC_E_ALGORITHM_MISMATCH (static_cast<SECURITY_STATUS>(0x80090331u))
#define SEC_E_INVALID_PARAMETER (static_cast<SECURITY_STATUS>(0x8009035Du))

// Context attributes.
#define SECPKG_ATTR_SIZES 0u
#define SECPKG_ATTR_NAMES 1u
#define SECPKG_ATTR_STREAM_SIZES 4u
#define SECPKG_ATTR_PACKAGE_INFO 10u
#define SECPKG_ATTR_REMOTE_CERT_CONTEXT 0x53u
#define SECPKG_ATTR_CONNECTION_INFO 0x5Au

struct SecPkgContext_Sizes {
  ULONG cbMaxToken;
  ULONG cbMaxSignature;
  ULONG cbBlockSize;
  ULONG cbSecurityTrailer;
};
struct SecPkgContext_StreamSizes {
  ULONG cbHeader;
  ULONG cbTrailer;
  ULONG cbMaximumMessage;
  ULONG cBuffers;
  ULONG cbBlockSize;
};
struct SecPkgContext_NamesW {
  WCHAR* sUserName;  // freed with FreeContextBuffer
};
struct SecPkgContext_NamesA {
  char* sUserName;  // freed with FreeContextBuffer
};
struct SecPkgContext_ConnectionInfo {
  DWORD dwProtocol;
  DWORD aiCipher;
  DWORD dwCipherStrength;
  DWORD aiHash;
  DWORD dwHashStrength;
  DWORD aiExch;
  DWORD dwExchStrength;
};

struct SecPkgInfoW {
  ULONG fCapabilities;
  USHORT wVersion;
  USHORT wRPCID;
  ULONG cbMaxToken;
  WCHAR* Name;
  WCHAR* Comment;
};
using PSecPkgInfoW = SecPkgInfoW*;
struct SecPkgContext_PackageInfoW {
  PSecPkgInfoW PackageInfo;  // freed with FreeContextBuffer
};

#define SECPKG_FLAG_INTEGRITY 0x1u
#define SECPKG_FLAG_PRIVACY 0x2u
#define SECPKG_FLAG_CONNECTION 0x10u
#define SECPKG_FLAG_MULTI_REQUIRED 0x20u
#define SECPKG_FLAG_EXTENDED_ERROR 0x80u
#define SECPKG_FLAG_IMPERSONATION 0x100u
#define SECPKG_FLAG_ACCEPT_WIN32_NAME 0x200u
#define SECPKG_FLAG_STREAM 0x400u

// Protocol and algorithm identifiers of SecPkgContext_ConnectionInfo.
#define SP_PROT_TLS1_2_SERVER 0x00000100u
#define SP_PROT_TLS1_2_CLIENT 0x00000800u
#define SP_PROT_TLS1_3_SERVER 0x00001000u
#define SP_PROT_TLS1_3_CLIENT 0x00002000u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_256 0x00006610u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_ECDH_EPHEM 0x0000AE06u

using SEC_GET_KEY_FN = void (*)(void* arg, void* principal, ULONG key_ver, void** key,
                                SECURITY_STATUS* status);

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR pszPrincipal, LPWSTR pszPackage,
                                          ULONG fCredentialUse, void* pvLogonId,
                                          void* pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                          void* pvGetKeyArgument, PCredHandle phCredential,
                                          PTimeStamp ptsExpiry);
SECURITY_STATUS AcquireCredentialsHandleA(LPSTR pszPrincipal, LPSTR pszPackage,
                                          ULONG fCredentialUse, void* pvLogonId,
                                          void* pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                          void* pvGetKeyArgument, PCredHandle phCredential,
                                          PTimeStamp ptsExpiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential);

SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext,
                                           const WCHAR* pszTargetName, ULONG fContextReq,
                                           ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2,
                                           PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                           ULONG* pfContextAttr, PTimeStamp ptsExpiry);
SECURITY_STATUS InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext,
                                           const char* pszTargetName, ULONG fContextReq,
                                           ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2,
                                           PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                           ULONG* pfContextAttr, PTimeStamp ptsExpiry);
SECURITY_STATUS AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext,
                                      PSecBufferDesc pInput, ULONG fContextReq,
                                      ULONG TargetDataRep, PCtxtHandle phNewContext,
                                      PSecBufferDesc pOutput, ULONG* pfContextAttr,
                                      PTimeStamp ptsExpiry);
SECURITY_STATUS CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc pToken);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext);

SECURITY_STATUS QueryContextAttributesW(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer);
SECURITY_STATUS QueryContextAttributesA(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer);

SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage,
                               ULONG MessageSeqNo);
SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage,
                               ULONG MessageSeqNo, ULONG* pfQOP);

// Signatures (MICs) over the DATA buffers, in the TOKEN buffer. Negotiate
// contexts only; TLS contexts give SEC_E_UNSUPPORTED_FUNCTION.
SECURITY_STATUS MakeSignature(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage,
                              ULONG MessageSeqNo);
SECURITY_STATUS VerifySignature(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                ULONG* pfQOP);

// Runs the calling thread under the client of an established Negotiate server
// context until RevertSecurityContext (see impersonation.h). A TLS context has
// no client identity: SEC_E_NO_IMPERSONATION.
SECURITY_STATUS ImpersonateSecurityContext(PCtxtHandle phContext);
SECURITY_STATUS RevertSecurityContext(PCtxtHandle phContext);

SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer);
SECURITY_STATUS QuerySecurityPackageInfoW(LPWSTR pszPackageName, PSecPkgInfoW* ppPackageInfo);
SECURITY_STATUS EnumerateSecurityPackagesW(ULONG* pcPackages, PSecPkgInfoW* ppPackageInfo);
