// Data protection: CryptProtectData seals bytes so that only this instance
// (and, without CRYPTPROTECT_LOCAL_MACHINE, only the same user of it) can open
// them again with CryptUnprotectData.
//
// A blob is sealed with AES-256-GCM under a key derived per blob (HMAC-SHA-256
// of the instance's machine key over a random salt, the optional entropy and
// the scope); its header carries a format version, the scope, the salt, the
// nonce and the description, all authenticated by the tag. A changed, cut or
// foreign blob, or the wrong entropy, fails: ERROR_INVALID_DATA for a blob
// whose layout is wrong, NTE_BAD_DATA when the authentication fails.
//
// Ownership: the output bytes (pDataOut->pbData) and the description returned
// by CryptUnprotectData are allocated by the call and freed by the caller with
// LocalFree. Any thread may call; no lock is taken.
//
// Deliberate differences from Windows: there is no user interface, so a
// prompt structure is never shown (CRYPTPROTECT_UI_FORBIDDEN is always met);
// user scope means "the same effective user id" on this instance.
#pragma once

#include "platform/base/types.h"
#include "platform/crypto/crypt_blob.h"

#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
#define CRYPTPROTECT_LOCAL_MACHINE 0x4u
#define CRYPTPROTECT_AUDIT 0x10u
#define CRYPTPROTECT_VERIFY_PROTECTION 0x40u

struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
};
using PCRYPTPROTECT_PROMPTSTRUCT = CRYPTPROTECT_PROMPTSTRUCT*;

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut);
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct,
                        DWORD dwFlags, DATA_BLOB* pDataOut);

