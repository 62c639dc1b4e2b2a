/*
 * Seals and opens blobs laid out as a 52-byte header, the description, the ciphertext and a
 * 16-byte tag. CryptProtectData fills the header, draws salt and nonce, derives a key with BlobKey
 * and encrypts through Gcm; CryptUnprotectData checks layout and scope first, then derives the key
 * again from the stored fields and decrypts. Header and description are the cipher's additional
 * data, so both sides must pass the same bytes. Nothing is kept between calls.
 */
#include "platform/crypto/data_protection.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"
#include "platform/crypto/machine_key.h"

namespace zyl::platform {
namespace {

constexpr char kMagic[4] = {'Z', 'D', 'P', 'B'};
constexpr std::uint32_t kVersion = 1;
// Stored in place of a user id for machine scope; opening insists that this value and the machine
// flag appear together.
constexpr std::uint32_t kMachineScope = 0xFFFFFFFFu;
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// magic, version, flags, scope, salt, nonce, description bytes, cipher bytes
constexpr size_t kHeaderSize = 4 + 4 + 4 + 4 + kSaltSize + kNonceSize + 4 + 4;
constexpr size_t kMaxDescriptionBytes = 64 * 1024;

// Little-endian whatever the host order: 0x01020304 is stored as 04 03 02 01. GetU32 is the
// inverse.
void PutU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t GetU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Per-blob key: HMAC-SHA-256(machine key, label | scope | salt | entropy).
DWORD BlobKey(std::uint32_t scope, const unsigned char* salt, const DATA_BLOB* entropy,
              unsigned char out[32]) {
  unsigned char machine[kMachineKeySize];
  DWORD err = LoadMachineKey(machine);
  if (err != ERROR_SUCCESS) return err;
  std::vector<unsigned char> msg;
  static const char kLabel[] = "zyl data protection v1";
  // sizeof counts the terminating zero, so 23 label bytes go in. Label, scope and salt have fixed
  // lengths (23 + 4 + 16 = 43 bytes), so the variable-length entropy starts at a known place.
  // Changing any of this makes existing blobs impossible to open.
  msg.insert(msg.end(), kLabel, kLabel + sizeof kLabel);
  unsigned char s[4];
  PutU32(s, scope);
  msg.insert(msg.end(), s, s + 4);
  msg.insert(msg.end(), salt, salt + kSaltSize);
  // Absent and empty entropy both add nothing and so give the same key.
  if (entropy != nullptr && entropy->cbData != 0)
    msg.insert(msg.end(), entropy->pbData, entropy->pbData + entropy->cbData);
  unsigned int n = 0;
  bool ok = HMAC(EVP_sha256(), machine, sizeof machine, msg.data(), msg.size(), out, &n) != nullptr;
  OPENSSL_cleanse(machine, sizeof machine);
  OPENSSL_cleanse(msg.data(), msg.size());
  return ok ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// Runs AES-256-GCM in either direction; the tag is written when encrypting and read when
// decrypting. Decryption fills out before the tag is checked, so on false the caller must discard
// what is there.
bool Gcm(bool encrypt, const unsigned char* key, const unsigned char* nonce,
         const unsigned char* aad, size_t aad_len, const unsigned char* in, size_t len,
         unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  // The nonce length must be set before key and nonce are loaded, and the additional data goes in,
  // with a null output, before the payload. An empty payload skips its update because its pointer
  // may be null.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_len)) == 1 &&
            (len == 0 || EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1);
  // The expected tag must be in place before the final step, which compares it; when encrypting,
  // the tag exists only after that step.
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + (len ? n : 0), &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool BadBlob(const DATA_BLOB* blob) {
  return blob != nullptr && blob->cbData != 0 && blob->pbData == nullptr;
}

}  // namespace

// A zero size becomes one byte, so opening an empty payload still has a buffer to return.
static void* CryptLocalAlloc(size_t size) { return LocalAlloc(LMEM_FIXED, size == 0 ? 1 : size); }

}  // namespace zyl::platform

using namespace zyl::platform;

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID /*pvReserved*/, CRYPTPROTECT_PROMPTSTRUCT* /*pPromptStruct*/,
                      DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || BadBlob(pDataIn) || BadBlob(pOptionalEntropy))
    return Fail(ERROR_INVALID_PARAMETER);
  pDataOut->cbData = 0;
  pDataOut->pbData = nullptr;
  size_t desc_chars = szDataDescr ? WideLength(szDataDescr) : 0;
  // Counts the terminator: a two-letter description takes 6 bytes, an empty one 2 and a null one
  // 0.
  size_t desc_bytes = szDataDescr ? (desc_chars + 1) * sizeof(WCHAR) : 0;
  if (desc_bytes > kMaxDescriptionBytes) return Fail(ERROR_INVALID_PARAMETER);
  size_t total = kHeaderSize + desc_bytes + pDataIn->cbData + kTagSize;
  if (total > 0xFFFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
  std::uint32_t scope =
      (dwFlags & CRYPTPROTECT_LOCAL_MACHINE) ? kMachineScope : static_cast<std::uint32_t>(::geteuid());

  auto* out = static_cast<unsigned char*>(CryptLocalAlloc(total));
  if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(out, kMagic, 4);
  PutU32(out + 4, kVersion);
  // Only the machine bit is stored; opening rejects a blob that carries other flags.
  PutU32(out + 8, dwFlags & CRYPTPROTECT_LOCAL_MACHINE);
  PutU32(out + 12, scope);
  unsigned char* salt = out + 16;
  unsigned char* nonce = salt + kSaltSize;
  PutU32(nonce + kNonceSize, static_cast<std::uint32_t>(desc_bytes));
  PutU32(nonce + kNonceSize + 4, pDataIn->cbData);
  if (desc_bytes) std::memcpy(out + kHeaderSize, szDataDescr, desc_bytes);
  unsigned char key[32];
  DWORD err = ERROR_SUCCESS;
  // Salt and nonce are adjacent, so one call fills all 28 bytes. It must come before BlobKey reads
  // the salt and Gcm authenticates the header.
  if (RAND_bytes(salt, kSaltSize + kNonceSize) != 1) err = ERROR_GEN_FAILURE;
  if (err == ERROR_SUCCESS) err = BlobKey(scope, salt, pOptionalEntropy, key);
  if (err == ERROR_SUCCESS) {
    unsigned char* cipher = out + kHeaderSize + desc_bytes;
    if (!Gcm(true, key, nonce, out, kHeaderSize + desc_bytes, pDataIn->pbData, pDataIn->cbData,
             cipher, cipher + pDataIn->cbData))
      err = ERROR_GEN_FAILURE;
  }
  OPENSSL_cleanse(key, sizeof key);
  if (err != ERROR_SUCCESS) {
    LocalFree(out);
    return Fail(err);
  }
  pDataOut->cbData = static_cast<DWORD>(total);
  pDataOut->pbData = out;
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID /*pvReserved*/, CRYPTPROTECT_PROMPTSTRUCT* /*pPromptStruct*/,
                        DWORD /*dwFlags*/, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || BadBlob(pDataIn) || BadBlob(pOptionalEntropy))
    return Fail(ERROR_INVALID_PARAMETER);
  pDataOut->cbData = 0;
  pDataOut->pbData = nullptr;
  if (ppszDataDescr != nullptr) *ppszDataDescr = nullptr;
  const unsigned char* in = pDataIn->pbData;
  size_t size = pDataIn->cbData;
  // At least 68 bytes must be present before a header field is read; an empty input with a null
  // pointer stops at this first test.
  if (size < kHeaderSize + kTagSize || std::memcmp(in, kMagic, 4) != 0 ||
      GetU32(in + 4) != kVersion)
    return Fail(ERROR_INVALID_DATA);
  std::uint32_t flags = GetU32(in + 8);
  std::uint32_t scope = GetU32(in + 12);
  const unsigned char* salt = in + 16;
  const unsigned char* nonce = salt + kSaltSize;
  size_t desc_bytes = GetU32(nonce + kNonceSize);
  size_t cipher_bytes = GetU32(nonce + kNonceSize + 4);
  // The lengths must add up exactly: 6 description bytes and 10 cipher bytes require 52 + 6 + 10 +
  // 16 = 84 bytes. This keeps the later offsets inside the input.
  if ((flags & ~CRYPTPROTECT_LOCAL_MACHINE) != 0 || desc_bytes > kMaxDescriptionBytes ||
      desc_bytes % sizeof(WCHAR) != 0 ||
      size != kHeaderSize + desc_bytes + cipher_bytes + kTagSize)
    return Fail(ERROR_INVALID_DATA);
  // The description is handed out as a terminated string, so its last character must be zero.
  if (desc_bytes != 0) {
    WCHAR last;
    std::memcpy(&last, in + kHeaderSize + desc_bytes - sizeof(WCHAR), sizeof last);
    if (last != 0) return Fail(ERROR_INVALID_DATA);
  }
  bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
  // Scope is taken from the blob, not from dwFlags. A user-scope blob of another user id is
  // refused before a key is derived.
  if (machine != (scope == kMachineScope)) return Fail(ERROR_INVALID_DATA);
  if (!machine && scope != static_cast<std::uint32_t>(::geteuid())) return Fail(NTE_BAD_KEY_STATE);

  unsigned char key[32];
  DWORD err = BlobKey(scope, salt, pOptionalEntropy, key);
  if (err != ERROR_SUCCESS) return Fail(err);
  auto* plain = static_cast<unsigned char*>(CryptLocalAlloc(cipher_bytes));
  if (plain == nullptr) {
    OPENSSL_cleanse(key, sizeof key);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  unsigned char tag[kTagSize];
  const unsigned char* cipher = in + kHeaderSize + desc_bytes;
  std::memcpy(tag, cipher + cipher_bytes, kTagSize);
  bool ok = Gcm(false, key, nonce, in, kHeaderSize + desc_bytes, cipher, cipher_bytes, plain, tag);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(plain, cipher_bytes);
    LocalFree(plain);
    return Fail(static_cast<DWORD>(NTE_BAD_DATA));
  }
  if (ppszDataDescr != nullptr) {
    // A blob without a description yields an empty string, so a caller that asks for one has a
    // string to free after success.
    size_t bytes = desc_bytes ? desc_bytes : sizeof(WCHAR);
    auto* desc = static_cast<WCHAR*>(CryptLocalAlloc(bytes));
    if (desc == nullptr) {
      OPENSSL_cleanse(plain, cipher_bytes);
      LocalFree(plain);
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (desc_bytes) {
      std::memcpy(desc, in + kHeaderSize, desc_bytes);
    } else {
      desc[0] = 0;
    }
    *ppszDataDescr = desc;
  }
  pDataOut->cbData = static_cast<DWORD>(cipher_bytes);
  pDataOut->pbData = plain;
  return TRUE;
}
