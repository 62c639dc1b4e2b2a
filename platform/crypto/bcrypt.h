// The cryptography library: algorithm providers, hashes and HMACs, AES keys in
// GCM and CBC mode, PBKDF2 and random bytes, with the Windows functions,
// property names and status codes, computed by OpenSSL's libcrypto.
//
// Ownership: an algorithm handle belongs to whoever opened it and is closed
// with BCryptCloseAlgorithmProvider; hashes and keys are destroyed with
// BCryptDestroyHash/BCryptDestroyKey. A hash or key object may live in a
// buffer the caller supplies (at least "ObjectLength" bytes, 8-byte aligned);
// the caller frees that buffer after destroying the object. Handles are
// checked against the set of live objects, so a stale or foreign handle gives
// STATUS_INVALID_HANDLE rather than a crash.
//
// Threads: every function may be called from any thread. An algorithm handle
// may be shared by threads (its chaining mode is an atomic value); one hash or
// key object must not be used by two threads at once, as on Windows, except
// that BCryptEncrypt/BCryptDecrypt calls on one GCM key may overlap.
//
// Cost: a key object keeps a GCM cipher context per direction (keyed on its
// first GCM call of that direction, serialised by a lock of its own) until
// BCryptDestroyKey, so a call on a kept key sets only the nonce, and an
// encryption and a decryption on one key do not wait for each other. Decryption goes through a scratch
// buffer of the calling thread (kept, wiped after each use) so that
// unauthenticated plaintext never reaches the caller.
//
// Deliberate differences from Windows:
// - AES secrets of 16, 24 or 32 bytes are used as they are; a secret of any
//   other non-zero length becomes an AES-256 key equal to SHA-256(secret), so
//   that every computer of the system turns a long pre-shared key into the
//   same key. Windows refuses such lengths.
// - In GCM mode the IV argument is ignored (the nonce of the authenticated
//   cipher information is the IV) and left unchanged.
// - Chained GCM calls (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG) are not provided:
//   STATUS_NOT_SUPPORTED.
// - A failed GCM tag check leaves the output buffer untouched; unauthenticated
//   plaintext is never released.
#pragma once

#include "platform/base/types.h"
#include "platform/crypto/ntstatus.h"

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using PUCHAR = UCHAR*;

// Algorithm identifiers.
#define BCRYPT_SHA1_ALGORITHM u"SHA1"
#define BCRYPT_SHA256_ALGORITHM u"SHA256"
#define BCRYPT_SHA384_ALGORITHM u"SHA384"
#define BCRYPT_SHA512_ALGORITHM u"SHA512"
#define BCRYPT_AES_ALGORITHM u"AES"
#define BCRYPT_RNG_ALGORITHM u"RNG"

// Property names.
#define BCRYPT_OBJECT_LENGTH u"ObjectLength"
#define BCRYPT_HASH_LENGTH u"HashDigestLength"
#define BCRYPT_HASH_BLOCK_LENGTH u"HashBlockLength"
#define BCRYPT_BLOCK_LENGTH u"BlockLength"
#define BCRYPT_KEY_LENGTH u"KeyLength"
#define BCRYPT_KEY_LENGTHS u"KeyLengths"
#define BCRYPT_AUTH_TAG_LENGTH u"AuthTagLength"
#define BCRYPT_CHAINING_MODE u"ChainingMode"
#define BCRYPT_ALGORITHM_NAME u"AlgorithmName"

// Chaining modes (values of BCRYPT_CHAINING_MODE).
#define BCRYPT_CHAIN_MODE_CBC u"ChainingModeCBC"
#define BCRYPT_CHAIN_MODE_GCM u"ChainingModeGCM"
#define BCRYPT_CHAIN_MODE_ECB u"ChainingModeECB"

// Flags.
#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008u
#define BCRYPT_HASH_REUSABLE_FLAG 0x00000020u
#define BCRYPT_BLOCK_PADDING 0x00000001u
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u
#define BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG 0x00000001u
#define BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG 0x00000002u
#define BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION 1u

struct BCRYPT_KEY_LENGTHS_STRUCT {
  ULONG dwMinLength;
  ULONG dwMaxLength;
  ULONG dwIncrement;
};
using BCRYPT_AUTH_TAG_LENGTHS_STRUCT = BCRYPT_KEY_LENGTHS_STRUCT;

// Nonce, additional authenticated data and tag of one GCM call.
struct BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO {
  ULONG cbSize;
  ULONG dwInfoVersion;
  PUCHAR pbNonce;
  ULONG cbNonce;
  PUCHAR pbAuthData;
  ULONG cbAuthData;
  PUCHAR pbTag;
  ULONG cbTag;
  PUCHAR pbMacContext;
  ULONG cbMacContext;
  ULONG cbAAD;
  ULONGLONG cbData;
  ULONG dwFlags;
};
using PBCRYPT_AUTHENTICATED_CIPHER_MODE_INFO = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*;

// Fills a record with its size and version and everything else zero.
inline void BCRYPT_INIT_AUTH_MODE_INFO(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO& info) {
  info = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO{};
  info.cbSize = sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO);
  info.dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
}

// C linkage: the system binds these by name (GetProcAddress on "bcrypt.dll").
extern "C" {

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                     LPCWSTR pszImplementation, ULONG dwFlags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                           ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput,
                           ULONG cbInput, ULONG dwFlags);

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
                          PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret,
                          ULONG cbSecret, ULONG dwFlags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput,
                          ULONG dwFlags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);
NTSTATUS BCryptHash(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbSecret, ULONG cbSecret,
                    PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput, ULONG cbOutput);

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                    PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret,
                                    ULONG cbSecret, ULONG dwFlags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                       void* pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput,
                       ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                       void* pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput,
                       ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);

NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE hPrf, PUCHAR pbPassword, ULONG cbPassword,
                               PUCHAR pbSalt, ULONG cbSalt, ULONGLONG cIterations,
                               PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG dwFlags);
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                         ULONG dwFlags);

}  // extern "C"
