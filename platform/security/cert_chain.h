// Certificate chain building and policy checks: CertGetCertificateChain
// builds the chain of a certificate up to a root of the instance's "ROOT"
// store (intermediates from the certificate's own store and an optional
// additional store) and records what is wrong with it; the SSL policy of
// CertVerifyCertificateChainPolicy turns that into one error code and checks
// the server name.
//
// Ownership: a chain context holds its own certificate contexts and is freed
// with CertFreeCertificateChain. Any thread may call; nothing is shared.
//
// Deliberate differences from Windows: there is no chain engine, no
// revocation checking and no network retrieval; hChainEngine must be null
// (the instance's engine). Only the base and SSL policies exist.
#pragma once

#include "platform/base/types.h"
#include "platform/security/cert_store.h"

using HCERTCHAINENGINE = void*;

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008u  // info status

struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};
#define USAGE_MATCH_TYPE_AND 0x00000000u
#define USAGE_MATCH_TYPE_OR 0x00000001u

struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  void* pRevocationInfo;
  PCERT_ENHKEY_USAGE pIssuanceUsage;
  PCERT_ENHKEY_USAGE pApplicationUsage;
  LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
  void* pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

#define CERT_CHAIN_POLICY_BASE (reinterpret_cast<LPCSTR>(1))
#define CERT_CHAIN_POLICY_SSL (reinterpret_cast<LPCSTR>(4))

#define AUTHTYPE_CLIENT 1u
#define AUTHTYPE_SERVER 2u
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000u

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwAuthType;
  DWORD fdwChecks;
  WCHAR* pwszServerName;
};
struct CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
};
struct CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
};

#define CERT_E_EXPIRED (static_cast<HRESULT>(0x800B0101u))
#define CERT_E_UNTRUSTEDROOT (static_cast<HRESULT>(0x800B0109u))
#define CERT_E_CHAINING (static_cast<HRESULT>(0x800B010Au))
#define CERT_E_CN_NO_MATCH (static_cast<HRESULT>(0x800B010Fu))
#define CERT_E_WRONG_USAGE (static_cast<HRESULT>(0x800B0110u))
#define TRUST_E_CERT_SIGNATURE (static_cast<HRESULT>(0x80096004u))

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                             LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                             PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, void* pvReserved,
                             PCCERT_CHAIN_CONTEXT* ppChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
