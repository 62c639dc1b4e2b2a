// The certificate stores of an instance: directories of PEM files under
// <root>/certs/<store name>/ ("MY" for the computer's own certificates with
// their private keys in <name>.key beside <name>.pem, mode 0600; "ROOT" for
// the trusted root authorities). A store is read when it is opened; it is a
// snapshot, later changes to the directory are seen by the next open.
//
// Ownership: a store handle holds a reference on the store; every certificate
// context handed out (find, enumerate, duplicate, issuer lookup) holds one
// more, so a store lives until CertCloseStore and the last
// CertFreeCertificateContext. CertCloseStore with CERT_CLOSE_STORE_FORCE_FLAG
// frees the store and its contexts at once; contexts still held are invalid
// afterwards, as on Windows. Contexts are immutable; any thread may read
// them and may call these functions (a store's reference count is atomic, its
// certificate list never changes after the open).
//
// Deliberate differences from Windows:
// - The local-machine and current-user locations name the same instance
//   store: the instance has one set of certificate directories.
// - A certificate file holds one PEM certificate; files that do not parse are
//   skipped. Properties are derived from the certificate (hashes) or read from
//   files beside it (<name>.friendly: the friendly name, UTF-8); nothing is
//   written back.
// - Names are rendered in their encoded order by CertNameToStrW (reverse
//   with CERT_NAME_STR_REVERSE_FLAG).
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/crypto/crypt_blob.h"

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
};
struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};
struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};
struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
};
using PCERT_EXTENSION = CERT_EXTENSION*;

// The decoded fields of a certificate. Blobs hold DER (names, public key) or,
// for the serial number, the little-endian integer bytes as Windows gives
// them.
struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};
using PCERT_ENHKEY_USAGE = CERT_ENHKEY_USAGE*;

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

// Store providers (the provider argument of CertOpenStore is a small integer
// passed as a string pointer).
#define CERT_STORE_PROV_SYSTEM_A (reinterpret_cast<LPCSTR>(9))
#define CERT_STORE_PROV_SYSTEM_W (reinterpret_cast<LPCSTR>(10))
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_CLOSE_STORE_FORCE_FLAG 0x1u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x2u

// Find types.
#define CERT_FIND_ANY 0x00000000u
#define CERT_FIND_SHA1_HASH 0x00010000u
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_SUBJECT_NAME 0x00020007u
#define CERT_FIND_ISSUER_NAME 0x00020004u
#define CERT_FIND_SUBJECT_STR_A 0x00070007u
#define CERT_FIND_ISSUER_STR_A 0x00070004u
#define CERT_FIND_SUBJECT_STR_W 0x00080007u
#define CERT_FIND_ISSUER_STR_W 0x00080004u
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_W
#define CERT_FIND_ISSUER_STR CERT_FIND_ISSUER_STR_W
#define CERT_FIND_EXISTING 0x000D0000u

// Properties.
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_MD5_HASH_PROP_ID 4u
#define CERT_FRIENDLY_NAME_PROP_ID 11u
#define CERT_SHA256_HASH_PROP_ID 107u

// Name types and flags of CertGetNameStringW.
#define CERT_NAME_EMAIL_TYPE 1u
#define CERT_NAME_RDN_TYPE 2u
#define CERT_NAME_ATTR_TYPE 3u
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5u
#define CERT_NAME_DNS_TYPE 6u
#define CERT_NAME_ISSUER_FLAG 0x1u

// String types and flags of CertNameToStrW.
#define CERT_SIMPLE_NAME_STR 1u
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_COMMA_FLAG 0x04000000u
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u

// CertGetEnhancedKeyUsage sources.
#define CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG 0x2u
#define CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG 0x4u

// CertGetIssuerCertificateFromStore verification flags.
#define CERT_STORE_SIGNATURE_FLAG 0x1u
#define CERT_STORE_TIME_VALIDITY_FLAG 0x2u

#define szOID_PKIX_KP_SERVER_AUTH "1.3.6.1.5.5.7.3.1"
#define szOID_PKIX_KP_CLIENT_AUTH "1.3.6.1.5.5.7.3.2"
#define szOID_COMMON_NAME "2.5.4.3"

#define CRYPT_E_PENDING_CLOSE (static_cast<HRESULT>(0x8009200Fu))

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                          DWORD dwFindFlags, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore,
                                                 PCCERT_CONTEXT pSubjectContext,
                                                 PCCERT_CONTEXT pPrevIssuerContext,
                                                 DWORD* pdwFlags);
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags,
                             PCERT_ENHKEY_USAGE pUsage, DWORD* pcbUsage);
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                         void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString);
DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType,
                     LPWSTR psz, DWORD csz);

namespace zyl::platform {
// The parsed certificate behind a context (an OpenSSL X509*, owned by the
// context), or null for a pointer that is not a live context.
void* CertX509(PCCERT_CONTEXT context);
// Path of the private-key file that belongs to a store certificate, empty for
// a context that does not come from a store directory.
const char* CertKeyPath(PCCERT_CONTEXT context);
// <root>/certs/<name>: the directory of an instance store.
std::string CertStoreDirectory(const char* store_name);
}  // namespace zyl::platform
