// The credential record of the certificate-based package: which certificate
// a server presents and how a client validates the server. Passed as the
// authentication data of AcquireCredentialsHandle; the package copies what it
// needs, so the record and its certificate array belong to the caller and may
// be freed right after the call.
#pragma once

#include "platform/base/types.h"
#include "platform/security/cert_store.h"
#include "platform/security/sspi.h"

#define SCHANNEL_CRED_VERSION 4u

#define SCH_CRED_MANUAL_CRED_VALIDATION 0x00000008u
#define SCH_CRED_NO_DEFAULT_CREDS 0x00000010u
#define SCH_CRED_NO_SERVERNAME_CHECK 0x00000004u

#define SP_PROT_TLS1_2 (SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_2_CLIENT)
#define SP_PROT_TLS1_3 (SP_PROT_TLS1_3_SERVER | SP_PROT_TLS1_3_CLIENT)

using ALG_ID = unsigned int;

struct SCHANNEL_CRED {
  DWORD dwVersion;
  DWORD cCreds;
  PCCERT_CONTEXT* paCred;
  HCERTSTORE hRootStore;
  DWORD cMappers;
  void** aphMappers;
  DWORD cSupportedAlgs;
  ALG_ID* palgSupportedAlgs;
  DWORD grbitEnabledProtocols;
  DWORD dwMinimumCipherStrength;
  DWORD dwMaximumCipherStrength;
  DWORD dwSessionLifespan;
  DWORD dwFlags;
  DWORD dwCredFormat;
};
using PSCHANNEL_CRED = SCHANNEL_CRED*;
