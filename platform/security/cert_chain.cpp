/*
 * Builds and verifies a certificate chain with OpenSSL and reports the outcome in Windows chain
 * structures. CertGetCertificateChain lets X509_verify_cert run on past problems while Collect
 * gathers trust bits per depth, then copies the built chain and those bits into one heap-allocated
 * Chain whose address becomes the caller's handle. CertVerifyCertificateChainPolicy works from
 * that stored result: it picks one error by priority and, for SSL, matches the server name. The
 * handle stays valid until CertFreeCertificateChain deletes the Chain and drops its certificate
 * references.
 */
#include "platform/security/cert_chain.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/security/sspi_util.h"

namespace zyl::platform {
namespace {

constexpr std::uint32_t kChainMagic = 0x7A63686E;  // "zchn"

// Once filled, `context` points to `simple_ptr`, that to `simple`, and that through `element_ptrs`
// to `elements`. The links stay inside the object, so a filled Chain must not be copied or moved.
struct Chain {
  CERT_CHAIN_CONTEXT context{};  // first member: the handle is its address
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN simple_ptr = nullptr;
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> element_ptrs;
  std::uint32_t magic = kChainMagic;
  // An element whose context could not be created holds null, which CertFreeCertificateContext
  // ignores.
  ~Chain() {
    for (auto& e : elements) CertFreeCertificateContext(e.pCertContext);
  }
};

struct Collected {
  std::map<int, DWORD> errors;  // depth -> trust error bits
};

DWORD TrustBits(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    // An error without a case of its own still sets a bit, so the policy check cannot report
    // success for it.
    default:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
  }
}

int CollectIndex() {
  // The static runs the registration once, so Collect and CertGetCertificateChain use the same
  // slot and repeated calls do not allocate new ones.
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records every problem of the chain instead of stopping at the first one.
int Collect(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    auto* c = static_cast<Collected*>(X509_STORE_CTX_get_ex_data(ctx, CollectIndex()));
    // One depth can fail several times, so bits accumulate: an expired certificate with a bad
    // signature ends as 0x1 | 0x8 = 0x9. A new map entry starts at 0.
    c->errors[X509_STORE_CTX_get_error_depth(ctx)] |= TrustBits(X509_STORE_CTX_get_error(ctx));
  }
  // Returning 1 tells OpenSSL to carry on after an error; 0 would end the verification there.
  return 1;
}

void AddStore(HCERTSTORE store, STACK_OF(X509)* to) {
  if (store == nullptr) return;
  // Passing `c` back releases it, so running the loop until null leaves no context to free.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    X509* x = static_cast<X509*>(CertX509(c));
    // The stack needs its own reference because the next enumeration step gives up the context
    // that lent `x`.
    if (x != nullptr && X509_up_ref(x) == 1) sk_X509_push(to, x);
  }
}

bool Wants(const CERT_CHAIN_PARA* para, const char* oid) {
  if (para == nullptr) return false;
  const CERT_ENHKEY_USAGE& u = para->RequestedUsage.Usage;
  for (DWORD i = 0; i < u.cUsageIdentifier && u.rgpszUsageIdentifier; ++i)
    if (u.rgpszUsageIdentifier[i] && std::strcmp(u.rgpszUsageIdentifier[i], oid) == 0) return true;
  return false;
}

Chain* AsChain(PCCERT_CHAIN_CONTEXT p) {
  auto* chain = reinterpret_cast<Chain*>(const_cast<CERT_CHAIN_CONTEXT*>(p));
  return chain != nullptr && chain->magic == kChainMagic ? chain : nullptr;
}

}  // namespace
}  // namespace zyl::platform

using namespace zyl::platform;

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD /*dwFlags*/,
                             void* /*pvReserved*/, PCCERT_CHAIN_CONTEXT* ppChainContext) {
  X509* leaf = static_cast<X509*>(CertX509(pCertContext));
  if (ppChainContext == nullptr || leaf == nullptr || hChainEngine != nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  *ppChainContext = nullptr;

  X509_STORE* trust = X509_STORE_new();
  sspi::AddTrustedRoots(trust, nullptr);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // A context created outside a store has a null hCertStore, which AddStore skips.
  AddStore(pCertContext->hCertStore, untrusted);
  AddStore(hAdditionalStore, untrusted);

  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Collected collected;
  // Init resets the context, so the ex data, callback, purpose and time must be set after it and
  // before X509_verify_cert.
  X509_STORE_CTX_init(ctx, trust, leaf, untrusted);
  X509_STORE_CTX_set_ex_data(ctx, CollectIndex(), &collected);
  X509_STORE_CTX_set_verify_cb(ctx, Collect);
  // When both usages are requested, the server purpose wins; when neither is, no purpose is set
  // here.
  if (Wants(pChainPara, szOID_PKIX_KP_SERVER_AUTH)) X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  else if (Wants(pChainPara, szOID_PKIX_KP_CLIENT_AUTH)) X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  if (pTime != nullptr) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(pTime->dwHighDateTime) << 32) | pTime->dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601, Unix time seconds from 1970. Ticks of
    // 116444736000000000 give 11644473600 seconds and thus time 0. The cast to a signed type comes
    // before the subtraction, so earlier dates turn negative instead of wrapping.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx),
                               static_cast<time_t>(ticks / 10000000ULL) - 11644473600LL);
  }
  // The findings are read from `collected`, since Collect turns each reported problem into a
  // success.
  X509_verify_cert(ctx);

  auto chain = std::make_unique<Chain>();
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
  int count = built ? sk_X509_num(built) : 0;
  if (count == 0) count = 1;  // at least the certificate itself
  DWORD all = 0;
  for (int depth = 0; depth < count; ++depth) {
    CERT_CHAIN_ELEMENT e{};
    e.cbSize = sizeof e;
    if (depth == 0) {
      e.pCertContext = CertDuplicateCertificateContext(pCertContext);
    } else {
      unsigned char* der = nullptr;
      // Issuers are encoded and parsed again into standalone contexts, so the result does not
      // depend on the OpenSSL objects freed below.
      int n = i2d_X509(sk_X509_value(built, depth), &der);
      e.pCertContext = n > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(n)) : nullptr;
      OPENSSL_free(der);
    }
    auto it = collected.errors.find(depth);
    e.TrustStatus.dwErrorStatus = it == collected.errors.end() ? 0 : it->second;
    X509* x = built && depth < sk_X509_num(built) ? sk_X509_value(built, depth) : leaf;
    if (X509_check_issued(x, x) == X509_V_OK) e.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
    all |= e.TrustStatus.dwErrorStatus;
    chain->elements.push_back(e);
  }
  // Problems reported above the built chain (a missing issuer) belong to its top.
  for (const auto& [depth, bits] : collected.errors) {
    // With two elements and an error recorded at depth 2, the bits go to element 1.
    if (depth >= count) {
      chain->elements.back().TrustStatus.dwErrorStatus |= bits;
      all |= bits;
    }
  }
  // The context owns `built` and borrows `untrusted` and `trust`, so it is freed after the last
  // use of `built` and before the other two.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  X509_STORE_free(trust);

  // Element addresses are taken only now, because a push_back into `elements` could still have
  // moved them.
  for (auto& e : chain->elements) chain->element_ptrs.push_back(&e);
  chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
  chain->simple.TrustStatus.dwErrorStatus = all;
  chain->simple.cElement = static_cast<DWORD>(chain->elements.size());
  chain->simple.rgpElement = chain->element_ptrs.data();
  chain->simple_ptr = &chain->simple;
  chain->context.cbSize = sizeof(CERT_CHAIN_CONTEXT);
  chain->context.TrustStatus.dwErrorStatus = all;
  chain->context.cChain = 1;
  chain->context.rgpChain = &chain->simple_ptr;
  *ppChainContext = &chain.release()->context;
  // TRUE means that a chain was produced, not that it is valid; callers must look at the trust
  // status or run a policy.
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  Chain* chain = AsChain(pChainContext);
  if (chain == nullptr) return;
  chain->magic = 0;
  delete chain;
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
  Chain* chain = AsChain(pChainContext);
  if (chain == nullptr || pPolicyStatus == nullptr ||
      (pszPolicyOID != CERT_CHAIN_POLICY_BASE && pszPolicyOID != CERT_CHAIN_POLICY_SSL)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  // The function returns TRUE even for a rejected chain; the verdict is in dwError, and index -1
  // means that no element is to blame.
  pPolicyStatus->dwError = 0;
  pPolicyStatus->lChainIndex = -1;
  pPolicyStatus->lElementIndex = -1;
  static const struct {
    DWORD bit;
    HRESULT error;
  } kOrder[] = {{CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
                {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
                {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
                {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, static_cast<HRESULT>(0x80096019u)},
                {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
                {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE}};
  // The kind of error outranks the position: a bad signature on element 2 is reported before an
  // expired element 0. Within one kind, the element nearest the leaf wins.
  for (const auto& o : kOrder) {
    for (size_t i = 0; i < chain->elements.size(); ++i) {
      if (chain->elements[i].TrustStatus.dwErrorStatus & o.bit) {
        pPolicyStatus->dwError = static_cast<DWORD>(o.error);
        pPolicyStatus->lChainIndex = 0;
        pPolicyStatus->lElementIndex = static_cast<LONG>(i);
        return TRUE;
      }
    }
  }
  // Reached only when no listed trust bit is set, so a name mismatch never hides a chain error.
  if (pszPolicyOID == CERT_CHAIN_POLICY_SSL && pPolicyPara != nullptr && pPolicyPara->pvExtraPolicyPara != nullptr) {
    auto* ssl = static_cast<SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara);
    if (ssl->dwAuthType != AUTHTYPE_CLIENT && ssl->pwszServerName != nullptr &&
        !(ssl->fdwChecks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID)) {
      std::string name = Utf16ToUtf8Lossy(ssl->pwszServerName);
      X509* leaf = static_cast<X509*>(CertX509(chain->elements[0].pCertContext));
      // An address is compared with the certificate's IP entries, other names with its host names.
      // The flag refuses wildcards inside a label, such as "www*.example.com", but still accepts
      // "*.example.com".
      int match = sspi::IsIpAddress(name) ? X509_check_ip_asc(leaf, name.c_str(), 0)
                                          : X509_check_host(leaf, name.c_str(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
      // Only 1 is a match; 0 means no match and negative values mean an error, and both are
      // reported as a mismatch.
      if (match != 1) {
        pPolicyStatus->dwError = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
        pPolicyStatus->lChainIndex = 0;
        pPolicyStatus->lElementIndex = 0;
      }
    }
  }
  return TRUE;
}
