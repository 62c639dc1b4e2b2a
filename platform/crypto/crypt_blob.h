// The counted byte blob of the cryptography functions (DATA_BLOB and its
// aliases). A blob never owns its bytes by itself: each function that returns
// one says who frees pbData.
#pragma once

#include "platform/base/types.h"

struct CRYPT_INTEGER_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using PCRYPT_INTEGER_BLOB = CRYPT_INTEGER_BLOB*;
using DATA_BLOB = CRYPT_INTEGER_BLOB;
using PDATA_BLOB = CRYPT_INTEGER_BLOB*;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB*;
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using PCERT_NAME_BLOB = CRYPT_INTEGER_BLOB*;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CERT_BLOB = CRYPT_INTEGER_BLOB;

// HRESULT-style codes of the cryptography functions, set as the last error.
#define NTE_BAD_DATA (static_cast<HRESULT>(0x80090005u))
#define NTE_BAD_KEY (static_cast<HRESULT>(0x80090003u))
#define NTE_BAD_KEY_STATE (static_cast<HRESULT>(0x8009000Bu))
#define CRYPT_E_NOT_FOUND (static_cast<HRESULT>(0x80092004u))
#define CRYPT_E_SELF_SIGNED (static_cast<HRESULT>(0x80092007u))
