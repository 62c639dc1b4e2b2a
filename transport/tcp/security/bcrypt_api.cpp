/*
 * Wraps the BCrypt entry points of m_dll for SHA-256, HMAC, PBKDF2, random bytes and AES sealing
 * of records. EncryptData puts a counter before the data and passes the record to Seal, which
 * produces a cipher header followed by the ciphertext; DecryptData runs Open and then takes the
 * counter off again. The mode given to the constructor chooses GCM or CBC for both directions.
 * Methods return false on failure, and ReportError keeps the status and traces it. Algorithm
 * handles in frequent use are opened once and shared, while key and hash objects belong to a
 * single call.
 */
#include "transport/tcp/security/bcrypt_api.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "platform/base/format.h"
#include "platform/base/memory.h"
#include "transport/tcp/security/cipher_header.h"
#include "transport/tcp/security/sealed_record.h"
#include "transport/tcp/security/security_trace.h"

namespace zyl::tcp {

namespace {

// Statuses for failures detected in this code rather than returned by BCrypt. ErrorTextFor has no
// sentence for kStatusUnsuccessful, so such a report shows the label alone.
constexpr DWORD kStatusUnsuccessful = 0xC0000001u;
constexpr DWORD kStatusInvalidParameter = 0xC000000Du;
constexpr DWORD kStatusNoMemory = 0xC0000017u;

BYTE* HeapBytes(size_t length) {
  // A zero length still allocates one byte, so null means out of memory and nothing else. The
  // bytes are not cleared.
  return static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, length == 0 ? 1 : length));
}

// BCrypt declares its input parameters without const; the cast changes only the type and copies
// nothing.
PUCHAR Mutable(const BYTE* p) { return const_cast<PUCHAR>(p); }

bool Failed(NTSTATUS status) { return !BCRYPT_SUCCESS(status); }

}  // namespace

CBCryptApi::CBCryptApi(DWORD mode) : m_mode(mode) {
  // A failed load does not throw. The status is kept, and the methods that use BCrypt test IsReady
  // first and report that status.
  m_dll.Initialize();
  m_lastStatus = m_dll.GetStatus();
}

CBCryptApi::~CBCryptApi() {
  // Without a loaded library no handle can have been opened, and the close function cannot be
  // called either.
  if (!m_dll.IsReady()) return;
  for (auto* handle : {&m_hRng, &m_hAes, &m_hHmac}) {
    if (BCRYPT_ALG_HANDLE h = handle->exchange(nullptr)) m_dll.BCryptCloseAlgorithmProvider(h, 0);
  }
}

void CBCryptApi::FreeBuffer(void* buffer, size_t length) {
  if (buffer == nullptr) return;
  // The wipe happens before the block returns to the heap and covers just the given length, so
  // callers pass the full size for keys, hash state and plaintext. Length 0 frees without wiping.
  if (length != 0) explicit_bzero(buffer, length);
  HeapFree(GetProcessHeap(), 0, buffer);
}

std::string CBCryptApi::ErrorTextFor(const char* label, DWORD status) {
  // Each text holds exactly one %s, which the label fills; keep that when adding a case, because
  // the text is used as the format string. An unknown status yields the label without an
  // explanation. Besides NTSTATUS values the switch covers two load results that come from
  // m_dll.GetStatus().
  const char* text;
  switch (status) {
    case 0xC0000023u:
      text =
          "%s: The size specified by the cbOutput parameter is not large enough to hold the cipher "
          "text";
      break;
    case 0xC0000206u:
      text =
          "%s: The cbInput parameter is not a multiple of the algorithm's block size and the "
          "BCRYPT_BLOCK_PADDING or the BCRYPT_PAD_NONE flag was not specified in the dwFlags "
          "parameter.";
      break;
    case 0xC0000008u:
      text = "%s: The key handle in the hKey parameter is not valid.";
      break;
    case 0xC000000Du:
      text = "%s: One or more parameters are not valid.";
      break;
    case 0xC00000BBu:
      text = "%s: The algorithm does not support encryption.";
      break;
    case 0xC000A002u:
      text = "%s: The computed authentication tag did not match the value.";
      break;
    case 0xC0000017u:
      text = "%s: Memory-Allocation failed.";
      break;
    case 0xC0000225u:
      text = "%s: No provider was found for the specified algorithm ID.";
      break;
    case 1114:
      text = "%s: Failed to load BCrypt.dll";
      break;
    case 127:
      text = "%s: Failed to initialize BCrypt.dll - missing entry points.";
      break;
    default:
      text = "%s";
      break;
  }
  std::string out = zyl::platform::FormatA(text, label);
  // Caps the finished line at 256 characters, label included.
  if (out.size() > 256) out.resize(256);
  return out;
}

void CBCryptApi::ReportError(const char* label, DWORD status) {
  // Stored even when tracing is off, so the last failure can still be queried. The text is built
  // only if it will be written.
  m_lastStatus = status;
  if (SecurityTraceEnabled(kTraceError, 1)) {
    SecurityTrace(kTraceError, 1, "CBCryptApi::%s", ErrorTextFor(label, status).c_str());
  }
}

BCRYPT_ALG_HANDLE CBCryptApi::KeptHandle(Kept which, const char* label) {
  std::atomic<BCRYPT_ALG_HANDLE>& slot = which == Kept::kRng   ? m_hRng
                                         : which == Kept::kAes ? m_hAes
                                                               : m_hHmac;
  // The usual case takes no lock. The acquire load pairs with the release store below, so a thread
  // that sees the handle also sees the opened provider behind it.
  if (BCRYPT_ALG_HANDLE h = slot.load(std::memory_order_acquire)) return h;
  std::lock_guard<std::mutex> lock(m_openLock);
  // Checked again under the lock: another thread may have opened the provider while this one
  // waited, and a second open would overwrite and leak its handle.
  if (BCRYPT_ALG_HANDLE h = slot.load(std::memory_order_acquire)) return h;
  BCRYPT_ALG_HANDLE h = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  switch (which) {
    case Kept::kRng:
      status = m_dll.BCryptOpenAlgorithmProvider(&h, BCRYPT_RNG_ALGORITHM, nullptr, 0);
      break;
    case Kept::kAes:
      status = m_dll.BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0);
      break;
    case Kept::kHmac:
      // The HMAC flag is fixed when a provider is opened, which is why this handle cannot serve
      // CreateHash, where a plain SHA-256 provider is needed.
      status = m_dll.BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                 BCRYPT_ALG_HANDLE_HMAC_FLAG);
      break;
  }
  if (Failed(status)) {
    ReportError(label, static_cast<DWORD>(status));
    // The slot stays null after a failure, so the next call tries to open the provider again.
    return nullptr;
  }
  slot.store(h, std::memory_order_release);
  return h;
}

// Computes the SHA-256 digest of data into a new heap block, which the caller owns on success and
// gives back with FreeBuffer. Null data is accepted only with length 0.
bool CBCryptApi::CreateHash(const BYTE* data, DWORD data_length, BYTE** digest,
                            DWORD* digest_length) {
  if (!m_dll.IsReady()) {
    ReportError("CreateHash", m_dll.GetStatus());
    return false;
  }
  if (digest == nullptr || digest_length == nullptr || (data == nullptr && data_length != 0)) {
    ReportError("CreateHash", kStatusInvalidParameter);
    return false;
  }
  *digest = nullptr;
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  BYTE* object = nullptr;
  DWORD object_length = 0;
  bool ok = false;
  ULONG got = 0;
  // Each step runs only if the ones before it succeeded, and the first failure is reported and
  // falls through to the shared cleanup. The locals start as null so that the cleanup can tell
  // what was really created.
  NTSTATUS status = m_dll.BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (Failed(status)) {
    ReportError(" CBCryptApi::CreateHash - BCryptOpenAlgorithmProvider", status);
  } else if (Failed(status = m_dll.BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH,
                                                     reinterpret_cast<PUCHAR>(&object_length),
                                                     sizeof object_length, &got, 0))) {
    ReportError("CreateHash - BCryptGetProperty", status);
  } else if ((object = HeapBytes(object_length)) == nullptr) {
    ReportError("CreateHash - HeapAlloc", kStatusNoMemory);
  } else if (Failed(status = m_dll.BCryptGetProperty(alg, BCRYPT_HASH_LENGTH,
                                                     reinterpret_cast<PUCHAR>(digest_length),
                                                     sizeof *digest_length, &got, 0))) {
    ReportError("CreateHash - BCryptGetProperty", status);
  } else if ((*digest = HeapBytes(*digest_length)) == nullptr) {
    ReportError("CreateHas - HeapAlloc", kStatusNoMemory);
  } else if (Failed(status =
                        m_dll.BCryptCreateHash(alg, &hash, object, object_length, nullptr, 0, 0))) {
    ReportError("CreateHash - BCryptCreateHash", status);
  } else if (Failed(status = m_dll.BCryptHashData(hash, Mutable(data), data_length, 0))) {
    ReportError("CreateHash - BCryptHashData", status);
  } else if (Failed(status = m_dll.BCryptFinishHash(hash, *digest, *digest_length, 0))) {
    ReportError("CreateHash - BCryptFinishHash", status);
  } else {
    ok = true;
  }
  if (alg != nullptr) m_dll.BCryptCloseAlgorithmProvider(alg, 0);
  if (hash != nullptr) m_dll.BCryptDestroyHash(hash);
  // BCrypt keeps the hash state inside this block, so it may be freed only after the hash has been
  // destroyed. It is wiped because the state derives from the hashed data.
  FreeBuffer(object, object_length);
  // A digest block allocated before a later step failed is released here, so a false result never
  // leaves the caller with a block to free.
  if (!ok && *digest != nullptr) {
    FreeBuffer(*digest);
    *digest = nullptr;
  }
  return ok;
}

// Does the setup shared by Seal and Open: fetches the kept AES provider, allocates the key object
// and selects the chaining mode. A key object allocated before a later failure stays in
// *key_object, and the caller's cleanup frees it.
bool CBCryptApi::PrepareKey(const char* prefix, BYTE** key_object, DWORD* key_object_length,
                            BCRYPT_ALG_HANDLE* aes_out) {
  const std::string p(prefix);
  BCRYPT_ALG_HANDLE aes = KeptHandle(Kept::kAes, (p + " - BCryptOpenAlgorithmProvider").c_str());
  if (aes == nullptr) return false;
  *aes_out = aes;
  ULONG got = 0;
  NTSTATUS status = m_dll.BCryptGetProperty(aes, BCRYPT_OBJECT_LENGTH,
                                            reinterpret_cast<PUCHAR>(key_object_length),
                                            sizeof *key_object_length, &got, 0);
  if (Failed(status)) {
    ReportError((p + " - BCryptGetProperty BCRYPT_OBJECT_LENGTH").c_str(), status);
    return false;
  }
  if ((*key_object = HeapBytes(*key_object_length)) == nullptr) {
    ReportError((p + "- HeapAlloc").c_str(), kStatusNoMemory);
    return false;
  }
  // Every mode other than GCM runs as CBC. A key takes over the chaining mode of its provider, so
  // the property has to be set before BCryptGenerateSymmetricKey.
  const char16_t* chain = m_mode == kModeGcm ? BCRYPT_CHAIN_MODE_GCM : BCRYPT_CHAIN_MODE_CBC;
  // The size is in bytes and includes the terminating null: "ChainingModeGCM" has 15 characters,
  // so (15 + 1) * 2 = 32.
  const ULONG chain_bytes =
      static_cast<ULONG>((std::char_traits<char16_t>::length(chain) + 1) * sizeof(char16_t));
  status = m_dll.BCryptSetProperty(aes, BCRYPT_CHAINING_MODE,
                                   reinterpret_cast<PUCHAR>(const_cast<char16_t*>(chain)),
                                   chain_bytes, 0);
  if (Failed(status)) {
    ReportError((p + " - BCryptSetProperty").c_str(), status);
    return false;
  }
  return true;
}

bool CBCryptApi::EncryptData(const BYTE* data, DWORD data_length, const BYTE* key, DWORD key_length,
                             BYTE** sealed, DWORD* sealed_length, ULONGLONG counter) {
  if (!m_dll.IsReady()) {
    ReportError("EncryptData", m_dll.GetStatus());
    return false;
  }
  // Empty data is refused. The upper limit keeps 128 bytes of headroom for the sizes that are
  // added to the length later.
  if (data == nullptr || data_length == 0 || key == nullptr || key_length == 0 ||
      sealed == nullptr || sealed_length == nullptr || data_length > 0xFFFFFFFFu - 128) {
    ReportError("EncryptData", kStatusInvalidParameter);
    if (sealed != nullptr) *sealed = nullptr;
    return false;
  }
  const DWORD record_length = data_length + SealedRecord::kPrefixSize;
  BYTE* record = HeapBytes(record_length);
  if (record == nullptr) {
    ReportError("EncryptData- HeapAlloc", kStatusNoMemory);
    *sealed = nullptr;
    return false;
  }
  // Counter and data form one plaintext record, so the counter is encrypted together with the
  // data.
  SealedRecord::Build(counter, data, data_length, record);
  const bool ok = Seal(record, record_length, key, key_length, sealed, sealed_length);
  // The record holds a copy of the plaintext, so it is wiped over its full length whether or not
  // the sealing worked.
  FreeBuffer(record, record_length);
  return ok;
}

// Encrypts a finished record and returns a new block of CipherHeader::kSize bytes of header
// followed by the ciphertext. The caller owns the block on success. Errors are traced under the
// EncryptData name here as well.
bool CBCryptApi::Seal(const BYTE* record, DWORD record_length, const BYTE* key, DWORD key_length,
                      BYTE** sealed, DWORD* sealed_length) {
  if (!m_dll.IsReady()) {
    ReportError("EncryptData", m_dll.GetStatus());
    return false;
  }
  if (record == nullptr || record_length == 0 || key == nullptr || key_length == 0 ||
      sealed == nullptr || sealed_length == nullptr || record_length > 0xFFFFFFFFu - 128) {
    ReportError("EncryptData", kStatusInvalidParameter);
    if (sealed != nullptr) *sealed = nullptr;
    return false;
  }
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCRYPT_KEY_HANDLE key_handle = nullptr;
  BYTE* key_object = nullptr;
  DWORD key_object_length = 0;
  BYTE* iv = nullptr;
  DWORD iv_length = 0;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* auth = nullptr;
  BYTE* out = nullptr;
  bool ok = false;
  // Only kModeCbcPadding lets BCrypt pad the last block. GCM needs no padding, and CBC without it
  // accepts only records that are a multiple of the block size.
  const ULONG flags = m_mode == kModeCbcPadding ? BCRYPT_BLOCK_PADDING : 0;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG got = 0;
  ULONG cipher_length = 0;
  // The loop body runs once; break serves as the jump to the cleanup behind it.
  do {
    if (!PrepareKey("EncryptData", &key_object, &key_object_length, &aes)) break;
    status = m_dll.BCryptGetProperty(aes, BCRYPT_BLOCK_LENGTH, reinterpret_cast<PUCHAR>(&iv_length),
                                     sizeof iv_length, &got, 0);
    if (Failed(status)) {
      ReportError("EncryptData - BCryptGetProperty", status);
      break;
    }
    // The header reserves a limited space for the IV, so a longer one would run over the fields
    // that follow.
    if (iv_length > CipherHeader::kMaxIvLength) {
      ReportError("EncryptData - cbIV exceeded MAX_SIZE_IV", kStatusUnsuccessful);
      break;
    }
    if ((iv = HeapBytes(iv_length)) == nullptr) {
      ReportError("EncryptData- HeapAlloc", kStatusNoMemory);
      break;
    }
    if (!GenRandonNumber(iv, iv_length)) break;
    status = m_dll.BCryptGenerateSymmetricKey(aes, &key_handle, key_object, key_object_length,
                                              Mutable(key), key_length, 0);
    if (Failed(status)) {
      key_handle = nullptr;
      ReportError("EncryptData - BCryptGenerateSymmetricKey", status);
      break;
    }
    // With no output buffer BCrypt only reports the size it needs. Under CBC padding a 40-byte
    // record needs 48 bytes, and a 48-byte record needs 64, because padding is always added.
    status = m_dll.BCryptEncrypt(key_handle, Mutable(record), record_length, nullptr, nullptr, 0, nullptr, 0,
                                 &cipher_length, flags);
    if (Failed(status)) {
      ReportError("EncryptData - BCryptEncrypt", status);
      break;
    }
    // Tested before the addition, so that header plus ciphertext cannot wrap round to a small
    // allocation.
    if (cipher_length > 0xFFFFFFFFu - CipherHeader::kSize ||
        (out = HeapBytes(cipher_length + CipherHeader::kSize)) == nullptr) {
      ReportError("EncryptData - HeapAlloc", kStatusNoMemory);
      break;
    }
    // The heap block is uninitialised, and outside GCM the nonce and tag fields are never written.
    // Without the clearing, old heap contents would go out with the message.
    std::memset(out, 0, CipherHeader::kSize);
    if (m_mode == kModeGcm) {
      // The cipher record points into the output header, so the nonce generated next is the one
      // BCrypt reads, and the tag it computes lands directly in its header field. The block must
      // therefore not move before the encryption is done.
      if (!SetAuthCipherModeStruct(out, &auth)) break;
      if (!GenRandonNumber(out + CipherHeader::kNonceOffset, CipherHeader::kNonceLength)) break;
    }
    // The IV has to be saved in the header before the call below, because BCryptEncrypt updates
    // the IV buffer while it works and the receiver needs the starting value.
    std::memcpy(out, iv, iv_length);
    StoreU32(out + CipherHeader::kIvLengthOffset, iv_length);
    ULONG written = 0;
    status = m_dll.BCryptEncrypt(key_handle, Mutable(record), record_length, auth, iv, iv_length,
                                 out + CipherHeader::kSize, cipher_length, &written, flags);
    if (Failed(status)) {
      ReportError("EncryptData", status);
      break;
    }
    // The length BCrypt actually wrote is stored, not the estimate, and the returned size is
    // derived from the same number.
    StoreU32(out + CipherHeader::kCipherLengthOffset, written);
    *sealed = out;
    *sealed_length = written + CipherHeader::kSize;
    ok = true;
  } while (false);

  // The key is destroyed before its object block is freed, because the handle uses that memory
  // until then. The object is wiped since it contains the expanded key.
  if (key_handle != nullptr) m_dll.BCryptDestroyKey(key_handle);
  FreeBuffer(iv, iv_length);
  FreeBuffer(auth);
  FreeBuffer(key_object, key_object_length);
  if (!ok) {
    FreeBuffer(out);
    *sealed = nullptr;
    *sealed_length = 0;
  }
  return ok;
}

// Opens a sealed block and splits the plaintext record into counter and data. On success the
// caller owns *data; on a failed parse the plaintext is wiped and freed here.
bool CBCryptApi::DecryptData(const BYTE* sealed, DWORD sealed_length, const BYTE* key,
                             DWORD key_length, BYTE** data, DWORD* data_length,
                             ULONGLONG* counter) {
  if (counter == nullptr) {
    ReportError("DecryptData", kStatusInvalidParameter);
    if (data != nullptr) *data = nullptr;
    return false;
  }
  if (!Open(sealed, sealed_length, key, key_length, data, data_length)) return false;
  SealedRecord record;
  if (!SealedRecord::Parse(*data, *data_length, &record)) {  // traced by the caller
    FreeBuffer(*data, *data_length);
    *data = nullptr;
    *data_length = 0;
    return false;
  }
  *counter = record.counter;
  // The data lies behind the prefix in the same block, so it is shifted to the front for the
  // caller to receive a pointer that FreeBuffer accepts. The ranges can overlap, hence memmove.
  // Only the reported length shrinks, not the allocation.
  std::memmove(*data, record.data, record.length);
  *data_length = static_cast<DWORD>(record.length);
  return true;
}

// Reverses Seal and returns the whole plaintext record in a new block, without looking at the
// counter inside. It must run with the same mode as the sealing side, as the chaining mode and the
// padding flag come from m_mode.
bool CBCryptApi::Open(const BYTE* sealed, DWORD sealed_length, const BYTE* key, DWORD key_length,
                      BYTE** data, DWORD* data_length) {
  if (!m_dll.IsReady()) {
    ReportError("DecryptData", m_dll.GetStatus());
    return false;
  }
  CipherHeader header;
  if (sealed == nullptr || sealed_length == 0 || key == nullptr || key_length == 0 ||
      data == nullptr || data_length == nullptr ||
      !CipherHeader::Read(sealed, sealed_length, &header)) {
    ReportError("DecryptData", kStatusInvalidParameter);
    if (data != nullptr) *data = nullptr;
    return false;
  }
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCRYPT_KEY_HANDLE key_handle = nullptr;
  BYTE* key_object = nullptr;
  DWORD key_object_length = 0;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* auth = nullptr;
  BYTE* out = nullptr;
  ULONG plain_length = 0;
  ULONG written = 0;
  bool ok = false;
  const ULONG flags = m_mode == kModeCbcPadding ? BCRYPT_BLOCK_PADDING : 0;
  // The header is copied: the cipher call may change the IV it is given and
  // the authenticated-cipher record points into it.
  BYTE header_bytes[CipherHeader::kSize];
  std::memcpy(header_bytes, sealed, CipherHeader::kSize);
  BYTE* const ciphertext = Mutable(sealed + CipherHeader::kSize);
  NTSTATUS status = STATUS_SUCCESS;
  do {
    if (!PrepareKey("DecryptData", &key_object, &key_object_length, &aes)) break;
    status = m_dll.BCryptGenerateSymmetricKey(aes, &key_handle, key_object, key_object_length,
                                              Mutable(key), key_length, 0);
    if (Failed(status)) {
      key_handle = nullptr;
      ReportError("DecryptData - BCryptGenerateSymmetricKey", status);
      break;
    }
    if (m_mode == kModeGcm) {
      if (!SetAuthCipherModeStruct(header_bytes, &auth)) break;
      // GCM ciphertext is exactly as long as its plaintext, so no size query is needed. The CBC
      // branch asks BCrypt instead.
      plain_length = header.cipher_length;
    } else {
      status =
          m_dll.BCryptDecrypt(key_handle, ciphertext, header.cipher_length, nullptr, header_bytes,
                              header.iv_length, nullptr, 0, &plain_length, flags);
      if (Failed(status)) {
        ReportError("DecryptData - BCryptDecrypt", status);
        break;
      }
    }
    if ((out = HeapBytes(plain_length)) == nullptr) {
      ReportError("DecryptData - HeapAlloc", kStatusNoMemory);
      break;
    }
    // In GCM mode this call also checks the tag from the header, and a mismatch comes back as a
    // failed status. For padded CBC, written can be smaller than plain_length: 48 bytes of
    // ciphertext may hold 40 bytes of data, and written is what the caller gets.
    status = m_dll.BCryptDecrypt(key_handle, ciphertext, header.cipher_length, auth, header_bytes,
                                 header.iv_length, out, plain_length, &written, flags);
    if (Failed(status)) {
      ReportError("DecryptData -BCryptDecrypt", status);
      break;
    }
    *data_length = written;
    *data = out;
    ok = true;
  } while (false);

  if (key_handle != nullptr) m_dll.BCryptDestroyKey(key_handle);
  FreeBuffer(auth);
  FreeBuffer(key_object, key_object_length);
  if (!ok) {
    // A failed decryption may already have put plaintext into the block, so it is wiped over its
    // full size and never handed out.
    FreeBuffer(out, plain_length);
    *data = nullptr;
    *data_length = 0;
  }
  return ok;
}

// Builds the record that tells BCrypt where nonce and tag are. It holds pointers into header and
// copies nothing, so header must outlive it. The caller frees the record with FreeBuffer.
bool CBCryptApi::SetAuthCipherModeStruct(BYTE* header,
                                         BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO** info) {
  auto* record = static_cast<BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO)));
  if (record == nullptr) {
    ReportError("SetAuthCipherModeStruct-  HeapAlloc", kStatusNoMemory);
    return false;
  }
  // Sets the structure's size and version fields, which BCrypt checks; it has to come before the
  // pointers are filled in, since it clears the structure.
  BCRYPT_INIT_AUTH_MODE_INFO(*record);
  record->pbNonce = header + CipherHeader::kNonceOffset;
  record->cbNonce = CipherHeader::kNonceLength;
  record->pbTag = header + CipherHeader::kTagOffset;
  record->cbTag = CipherHeader::kTagLength;
  *info = record;
  return true;
}

// Derives key_length bytes from password and salt with HMAC-SHA256 as the pseudorandom function.
// The key is produced in blocks of 32 bytes, each the XOR of a chain of HMAC results. After a
// false result key may already contain some finished blocks and must not be used.
bool CBCryptApi::PBKDF2(const BYTE* password, DWORD password_length, const BYTE* salt,
                        DWORD salt_length, DWORD iterations, BYTE* key, DWORD key_length) {
  if (!m_dll.IsReady()) {
    ReportError("PBKDF2", m_dll.GetStatus());
    return false;
  }
  if (key == nullptr || key_length == 0 || (password == nullptr && password_length != 0) ||
      (salt == nullptr && salt_length != 0) || salt_length > 0xFFFFFFFFu - 4) {
    ReportError("PBKDF2 - Invalid Arguments", kStatusInvalidParameter);
    return false;
  }
  // The work buffer holds either the salt plus a 4-byte block number or a previous HMAC result. An
  // 8-byte salt needs 12 bytes, so the 32 of the digest decide; a 40-byte salt needs 44.
  const DWORD work_length = std::max<DWORD>(salt_length + 4, kSha256Length);
  BYTE* accumulator = static_cast<BYTE*>(LocalAlloc(LPTR, kSha256Length));
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, kSha256Length));
  BYTE* work = static_cast<BYTE*>(LocalAlloc(LPTR, work_length));
  BCRYPT_ALG_HANDLE alg = nullptr;
  bool ok = false;
  do {
    if (accumulator == nullptr || block == nullptr || work == nullptr) {
      ReportError("PBKDF2 - LocalAlloc", kStatusNoMemory);
      break;
    }
    NTSTATUS status = m_dll.BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                        BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (Failed(status)) {
      alg = nullptr;
      ReportError("PBKDF2 - BCryptOpenAlgorithmProvider", status);
      break;
    }
    // Rounds up to whole blocks: for a 48-byte key (48 + 31) / 32 = 2.
    const DWORD blocks = (key_length + kSha256Length - 1) / kSha256Length;
    bool failed = false;
    for (DWORD i = 1; i <= blocks && !failed; ++i) {
      std::memset(accumulator, 0, kSha256Length);
      for (DWORD n = 0; n < iterations; ++n) {
        DWORD input_length;
        if (n == 0) {
          if (salt_length != 0) std::memcpy(work, salt, salt_length);
          // The block number follows the salt in big-endian order and starts at 1, as PBKDF2
          // defines it; for the first block the four bytes are 0, 0, 0, 1. Another order or start
          // would derive different keys.
          work[salt_length] = static_cast<BYTE>(i >> 24);
          work[salt_length + 1] = static_cast<BYTE>(i >> 16);
          work[salt_length + 2] = static_cast<BYTE>(i >> 8);
          work[salt_length + 3] = static_cast<BYTE>(i);
          input_length = salt_length + 4;
        } else {
          // From the second round on, the input is the previous HMAC result. It is copied to work
          // first, because block is also where the new result is written.
          std::memcpy(work, block, kSha256Length);
          input_length = kSha256Length;
        }
        if (!Hmac_SHA(password, password_length, work, input_length, block, kSha256Length, alg)) {
          ReportError("PBKDF2 - Hmac_SHA failed", kStatusUnsuccessful);
          failed = true;
          break;
        }
        for (DWORD b = 0; b < kSha256Length; ++b) accumulator[b] ^= block[b];
      }
      if (!failed) {
        const DWORD offset = (i - 1) * kSha256Length;
        // The last block may be needed only in part. For a 48-byte key, block 2 starts at offset
        // 32 and copies min(32, 16) = 16 bytes, so nothing is written past the key.
        std::memcpy(key + offset, accumulator, std::min(kSha256Length, key_length - offset));
      }
    }
    ok = !failed;
  } while (false);
  // All three buffers hold values derived from the password or the key, so they are wiped before
  // they are freed. An allocation may have failed, which is why each pointer is tested.
  if (accumulator != nullptr) explicit_bzero(accumulator, kSha256Length);
  if (block != nullptr) explicit_bzero(block, kSha256Length);
  if (work != nullptr) explicit_bzero(work, work_length);
  LocalFree(accumulator);
  LocalFree(block);
  LocalFree(work);
  if (alg != nullptr) m_dll.BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

bool CBCryptApi::GenRandonNumber(BYTE* buffer, DWORD length) {
  if (!m_dll.IsReady()) {
    ReportError("GenRandonNumber", m_dll.GetStatus());
    return false;
  }
  // The random provider is opened on first use and then shared by later calls, so only that first
  // call pays for opening it.
  BCRYPT_ALG_HANDLE rng = KeptHandle(Kept::kRng, "GenRandonNumber - BCryptOpenAlgorithmProvider");
  if (rng == nullptr) return false;
  NTSTATUS status = m_dll.BCryptGenRandom(rng, buffer, length, 0);
  if (Failed(status)) {
    ReportError("GenRandonNumber - BCryptGenRandom", status);
    return false;
  }
  return true;
}

// Computes one HMAC with a provider that the caller has opened with the HMAC flag; without the
// flag the key would not be used. PBKDF2 passes its own handle, HmacSha256 the kept one.
// mac_length has to match the digest size, 32 for SHA-256, or BCryptFinishHash fails.
bool CBCryptApi::Hmac_SHA(const BYTE* key, DWORD key_length, const BYTE* data, DWORD data_length,
                          BYTE* mac, DWORD mac_length, BCRYPT_ALG_HANDLE hmac_algorithm) {
  if (!m_dll.IsReady()) {
    ReportError("Hmac_SHA", m_dll.GetStatus());
    return false;
  }
  DWORD object_length = 0;
  ULONG got = 0;
  BYTE* object = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  NTSTATUS status = m_dll.BCryptGetProperty(hmac_algorithm, BCRYPT_OBJECT_LENGTH,
                                            reinterpret_cast<PUCHAR>(&object_length),
                                            sizeof object_length, &got, 0);
  if (Failed(status)) {
    ReportError("Hmac_SHA - BCryptGetProperty", status);
  } else if ((object = HeapBytes(object_length)) == nullptr) {
    ReportError("Hmac_SHA - HeapAlloc", kStatusNoMemory);
  } else if (Failed(status = m_dll.BCryptCreateHash(hmac_algorithm, &hash, object, object_length,
                                                    Mutable(key), key_length, 0))) {
    // Reset after a failed create, so that the cleanup does not destroy a handle that was never
    // made.
    hash = nullptr;
    ReportError("Hmac_SHA - BCryptCreateHash", status);
  } else if (Failed(status = m_dll.BCryptHashData(hash, Mutable(data), data_length, 0))) {
    ReportError("Hmac_SHA - BCryptHashData", status);
  } else if (Failed(status = m_dll.BCryptFinishHash(hash, mac, mac_length, 0))) {
    ReportError("Hmac_SHA - BCryptFinishHash", status);
  } else {
    ok = true;
  }
  if (hash != nullptr) m_dll.BCryptDestroyHash(hash);
  // The block held state derived from the key, so it is wiped, and only after the hash that used
  // it is gone.
  FreeBuffer(object, object_length);
  return ok;
}

bool CBCryptApi::HmacSha256(const BYTE* key, DWORD key_length, const BYTE* data, DWORD data_length,
                            BYTE mac[kSha256Length]) {
  if (!m_dll.IsReady()) {
    ReportError("Hmac_SHA", m_dll.GetStatus());
    return false;
  }
  BCRYPT_ALG_HANDLE alg = KeptHandle(Kept::kHmac, "Hmac_SHA - BCryptOpenAlgorithmProvider");
  // The kept provider can be shared between calls, because Hmac_SHA creates a separate hash object
  // each time. A null handle has already been reported by KeptHandle.
  return alg != nullptr && Hmac_SHA(key, key_length, data, data_length, mac, kSha256Length, alg);
}

}  // namespace zyl::tcp
