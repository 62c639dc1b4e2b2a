/*
 * Binds cipher, hash, HMAC and random primitives to the platform's cryptography library and wraps
 * them in calls that return false or null after reporting a status. Sealing runs from EncryptData
 * through Seal to MakeKeyFor and SealKept; opening mirrors it through DecryptData, Open and
 * OpenKept. SealWith and OpenWith enter the same two workers with a key made earlier, so both
 * routes produce and accept one format. Algorithm handles are shared by all calls on an object,
 * while the random pool belongs to the thread and is shared by all objects used on it. Library
 * calls depend on m_dll being ready, so the entry points test that first.
 */
#include "common/security/bcrypt_api.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/security/cipher_header.h"
#include "common/security/sealed_record.h"
#include "common/security/security_trace.h"
#include "platform/base/format.h"
#include "platform/base/memory.h"

namespace zyl::tcp {

namespace {

// Statuses for failures detected here rather than returned by the library. ErrorTextFor has a
// sentence for the other three, but this one falls to its default case, so the trace shows just
// the label; labels used with it must explain themselves.
constexpr DWORD kStatusUnsuccessful = 0xC0000001u;
constexpr DWORD kStatusInvalidParameter = 0xC000000Du;
constexpr DWORD kStatusNoMemory = 0xC0000017u;
constexpr DWORD kStatusBufferTooSmall = 0xC0000023u;

// A zero length still asks for one byte, so a null result means that the allocation failed and not
// that nothing was wanted. The memory is not cleared.
BYTE* HeapBytes(size_t length) {
  return static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, length == 0 ? 1 : length));
}

// The library's prototypes take non-const pointers even for input. The cast is meant for input
// arguments; a buffer the library writes to must not come through here from const memory.
PUCHAR Mutable(const BYTE* p) { return const_cast<PUCHAR>(p); }

bool Failed(NTSTATUS status) { return !BCRYPT_SUCCESS(status); }

// An authenticated-cipher record pointing at the nonce and tag of a 72-byte
// header.
void FillAuthInfo(BYTE* header, BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* info) {
  // The macro clears the record and sets its size and version, so it has to run before the fields
  // are filled in.
  BCRYPT_INIT_AUTH_MODE_INFO(*info);
  info->pbNonce = header + CipherHeader::kNonceOffset;
  info->cbNonce = CipherHeader::kNonceLength;
  // The record holds pointers, not copies. When sealing, the library writes the tag through this
  // pointer straight into the header; when opening, it reads the expected tag from the same place.
  info->pbTag = header + CipherHeader::kTagOffset;
  info->cbTag = CipherHeader::kTagLength;
}

}  // namespace

// Construction does not fail outright: a library that could not be bound leaves its status in
// m_lastStatus, readable through GetLastStatus before any call, and later operations return false
// on their IsReady test.
CBCryptApi::CBCryptApi(DWORD mode) : m_mode(mode) {
  m_dll.Initialize();
  m_lastStatus = m_dll.GetStatus();
}

CBCryptApi::~CBCryptApi() {
  // Without a bound library no handle can have been opened, and there is no close function to
  // call.
  if (!m_dll.IsReady()) return;
  for (auto* handle : {&m_hRng, &m_hAes, &m_hHmac}) {
    if (BCRYPT_ALG_HANDLE h = handle->exchange(nullptr)) m_dll.BCryptCloseAlgorithmProvider(h, 0);
  }
}

void CBCryptApi::FreeBuffer(void* buffer, size_t length) {
  if (buffer == nullptr) return;
  // A plain memset just before a free may be dropped by the optimiser as a dead store;
  // explicit_bzero is not. The wipe covers just the length passed, so callers holding plaintext or
  // key state must pass the full size.
  if (length != 0) explicit_bzero(buffer, length);
  HeapFree(GetProcessHeap(), 0, buffer);
}

// Picks a format with one %s for the label. For example, "PBKDF2" with 0xC000000D gives "PBKDF2:
// One or more parameters are not valid." Any added text must keep exactly one %s, because the
// label is the sole argument.
std::string CBCryptApi::ErrorTextFor(const char* label, DWORD status) {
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
    // This value and 127 are plain loader error numbers, not NTSTATUS codes; they share the switch
    // because the status of m_dll is reported through the same path.
    case 1114:
      text = "%s: Failed to load BCrypt.dll";
      break;
    case 127:
      text = "%s: Failed to initialize BCrypt.dll - missing entry points.";
      break;
    default:
      // An unlisted status leaves just the label, without the number. The number itself can still
      // be read from GetLastStatus until another failure replaces it.
      text = "%s";
      break;
  }
  std::string out = zyl::platform::FormatA(text, label);
  if (out.size() > 256) out.resize(256);
  return out;
}

void CBCryptApi::ReportError(const char* label, DWORD status) {
  // Stored before the trace test, so GetLastStatus works with tracing off. The text is built only
  // when the trace is enabled, which spares the string work otherwise.
  m_lastStatus = status;
  if (SecurityTraceEnabled(kTraceError, 1)) {
    SecurityTrace(kTraceError, 1, "CBCryptApi::%s", ErrorTextFor(label, status).c_str());
  }
}

// Double-checked opening: once a handle is stored, later calls take one atomic load and no lock.
// The acquire load pairs with the release store below, so a thread that sees the handle also sees
// the work that opened it.
BCRYPT_ALG_HANDLE CBCryptApi::KeptHandle(Kept which, const char* label) {
  std::atomic<BCRYPT_ALG_HANDLE>& slot = which == Kept::kRng   ? m_hRng
                                         : which == Kept::kAes ? m_hAes
                                                               : m_hHmac;
  if (BCRYPT_ALG_HANDLE h = slot.load(std::memory_order_acquire)) return h;
  std::lock_guard<std::mutex> lock(m_openLock);
  // Another thread may have opened the handle while this one waited for the lock. Without this
  // second look, a second handle would replace the first, which would then never be closed.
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
      // The HMAC flag makes hash objects created from this handle keyed. CreateHash needs the
      // unkeyed kind and therefore opens its own provider instead of using this slot.
      status = m_dll.BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                 BCRYPT_ALG_HANDLE_HMAC_FLAG);
      break;
  }
  // The slot stays null after a failure, so the next call tries to open the provider again rather
  // than remembering the error.
  if (Failed(status)) {
    ReportError(label, static_cast<DWORD>(status));
    return nullptr;
  }
  slot.store(h, std::memory_order_release);
  return h;
}

// Runs as one else-if ladder: each step executes only if all before it succeeded, the first
// failure is reported in its own branch, and control then reaches the shared cleanup. A new step
// must fit into the ladder, since an early return would leak the provider, the hash or the
// buffers. Empty input is allowed, with data null or not.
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
  FreeBuffer(object, object_length);
  // The digest buffer may already exist when a later step fails, so it is freed here.
  // *digest_length is not reset and may still hold the size, so callers must go by the return
  // value or the null pointer.
  if (!ok && *digest != nullptr) {
    FreeBuffer(*digest);
    *digest = nullptr;
  }
  return ok;
}

// Outputs are filled as the steps succeed, so after a late failure *key_object may already own
// memory. MakeKeyFor passes the fields of a KeptKey here, and its destructor releases whatever was
// set.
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
  const char16_t* chain = m_mode == kModeGcm ? BCRYPT_CHAIN_MODE_GCM : BCRYPT_CHAIN_MODE_CBC;
  // The property is passed as a byte count that includes the terminating zero. "ChainingModeGCM"
  // has 15 characters, so (15 + 1) * 2 = 32 bytes.
  const ULONG chain_bytes =
      static_cast<ULONG>((std::char_traits<char16_t>::length(chain) + 1) * sizeof(char16_t));
  // The mode is set on the shared AES handle, and must be set before the key is generated, because
  // a key takes its mode from the handle. Concurrent calls repeat the same value, as m_mode is
  // const; a mode that varied per call would break keys being made on other threads.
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
  // The margin of 128 keeps the later 32-bit sums from wrapping: 12 bytes of record prefix, 72 of
  // header and 16 of padding make 100. Seal applies the same limit again to the longer record.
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
  SealedRecord::Build(counter, data, data_length, record);
  const bool ok = Seal(record, record_length, key, key_length, sealed, sealed_length);
  // The record holds a copy of the plaintext, so it is wiped over its whole length whether or not
  // sealing succeeded.
  FreeBuffer(record, record_length);
  return ok;
}

// One-shot form of SealWith: makes a key, allocates the output, seals, and drops the key on
// return. Callers with many messages under one key avoid that repeated key setup by holding a
// KeptKey.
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
  *sealed = nullptr;
  *sealed_length = 0;
  std::unique_ptr<KeptKey> kept = MakeKeyFor("EncryptData", key, key_length);
  if (!kept) return false;
  // Room for the header, the ciphertext and a whole padding block.
  const DWORD room = CipherHeader::kSize + record_length + 16;
  // The buffer may be larger than the result. With CBC padding, 20 bytes become 32, while GCM
  // keeps them at 20, so callers must use *sealed_length and not assume the allocation size.
  BYTE* out = HeapBytes(room);
  if (out == nullptr) {
    ReportError("EncryptData - HeapAlloc", kStatusNoMemory);
    return false;
  }
  if (!SealKept(*kept, record, record_length, out, room, sealed_length)) {
    FreeBuffer(out);
    *sealed_length = 0;
    return false;
  }
  *sealed = out;
  return true;
}

std::unique_ptr<CBCryptApi::KeptKey> CBCryptApi::MakeKey(const BYTE* key, DWORD key_length) {
  if (!m_dll.IsReady()) {
    ReportError("EncryptData", m_dll.GetStatus());
    return nullptr;
  }
  if (key == nullptr || key_length == 0) {
    ReportError("EncryptData", kStatusInvalidParameter);
    return nullptr;
  }
  return MakeKeyFor("EncryptData", key, key_length);
}

// Fills a KeptKey step by step. Each early return destroys the partly built object, whose
// destructor copes with a null handle or buffer, so no branch needs its own cleanup. Readiness and
// key arguments must have been checked by the caller.
std::unique_ptr<CBCryptApi::KeptKey> CBCryptApi::MakeKeyFor(const char* label, const BYTE* key,
                                                            DWORD key_length) {
  const std::string p(label);
  // The constructor is private, so std::make_unique cannot reach it; the nothrow form turns lack
  // of memory into a null result that is reported like other failures.
  std::unique_ptr<KeptKey> kept(new (std::nothrow) KeptKey(m_dll));
  if (!kept) {
    ReportError((p + " - HeapAlloc").c_str(), kStatusNoMemory);
    return nullptr;
  }
  BCRYPT_ALG_HANDLE aes = nullptr;
  if (!PrepareKey(label, &kept->m_object, &kept->m_objectLength, &aes)) return nullptr;
  ULONG got = 0;
  NTSTATUS status =
      m_dll.BCryptGetProperty(aes, BCRYPT_BLOCK_LENGTH, reinterpret_cast<PUCHAR>(&kept->m_ivLength),
                              sizeof kept->m_ivLength, &got, 0);
  if (Failed(status)) {
    ReportError((p + " - BCryptGetProperty").c_str(), status);
    return nullptr;
  }
  // SealKept copies m_ivLength bytes into arrays sized by kMaxIvLength and into the header.
  // Without this bound, a larger block length would run past them.
  if (kept->m_ivLength > CipherHeader::kMaxIvLength) {
    ReportError((p + " - cbIV exceeded MAX_SIZE_IV").c_str(), kStatusUnsuccessful);
    return nullptr;
  }
  // The library keeps the key's state inside m_object, so that buffer must stay allocated and
  // untouched until the key handle is destroyed.
  status = m_dll.BCryptGenerateSymmetricKey(aes, &kept->m_handle, kept->m_object,
                                            kept->m_objectLength, Mutable(key), key_length, 0);
  if (Failed(status)) {
    // Resets whatever the failed call may have left in the handle, so the destructor does not try
    // to destroy it.
    kept->m_handle = nullptr;
    ReportError((p + " - BCryptGenerateSymmetricKey").c_str(), status);
    return nullptr;
  }
  return kept;
}

CBCryptApi::KeptKey::~KeptKey() {
  // The handle goes first, because the key still uses m_object; the buffer is then wiped, since it
  // contains key state, and freed.
  if (m_handle != nullptr) m_dll.BCryptDestroyKey(m_handle);
  FreeBuffer(m_object, m_objectLength);
}

bool CBCryptApi::SealWith(const KeptKey& key, const BYTE* plain, DWORD plain_length, BYTE* out,
                          DWORD room, DWORD* sealed_length) {
  if (!m_dll.IsReady()) {
    ReportError("EncryptData", m_dll.GetStatus());
    return false;
  }
  // The plaintext is read after the header is written: it must not lie in it.
  const auto from = reinterpret_cast<uintptr_t>(plain);
  const auto to = reinterpret_cast<uintptr_t>(out);
  // With out at 1000 and room 200, plaintext at 1072 is in place, and plaintext that ends by 1000
  // or starts at 1200 or later is apart. Plaintext at 1040 is refused: the header would overwrite
  // its first bytes before they are read.
  const bool in_place = from == to + CipherHeader::kSize;
  const bool apart = from + plain_length <= to || to + room <= from;
  if (plain == nullptr || plain_length == 0 || out == nullptr || sealed_length == nullptr ||
      plain_length > 0xFFFFFFFFu - 128 || !(in_place || apart)) {
    ReportError("EncryptData", kStatusInvalidParameter);
    return false;
  }
  return SealKept(key, plain, plain_length, out, room, sealed_length);
}

// Expects checked arguments and writes nothing to `out` until the size is known to fit and the
// random bytes are drawn. A failure of the cipher call itself can leave a partly written header
// behind.
bool CBCryptApi::SealKept(const KeptKey& key, const BYTE* plain, DWORD plain_length, BYTE* out,
                          DWORD room, DWORD* sealed_length) {
  const ULONG flags = m_mode == kModeCbcPadding ? BCRYPT_BLOCK_PADDING : 0;
  ULONG cipher_length = plain_length;
  NTSTATUS status = STATUS_SUCCESS;
  if (m_mode != kModeGcm) {
    // A null output buffer asks the library just for the ciphertext size. GCM skips the query
    // because its ciphertext is as long as the plaintext.
    status = m_dll.BCryptEncrypt(key.m_handle, Mutable(plain), plain_length, nullptr, nullptr, 0,
                                 nullptr, 0, &cipher_length, flags);
    if (Failed(status)) {
      ReportError("EncryptData - BCryptEncrypt", status);
      return false;
    }
  }
  // The header is tested first because the subtraction is unsigned: a room of 50 would wrap to a
  // huge value and pass. For 100 bytes with CBC padding the ciphertext is 112, so room must be at
  // least 184.
  if (room < CipherHeader::kSize || cipher_length > room - CipherHeader::kSize) {
    ReportError("EncryptData", kStatusBufferTooSmall);
    return false;
  }
  // One draw of the random bytes: the IV, then (GCM) the nonce.
  BYTE random[CipherHeader::kMaxIvLength + CipherHeader::kNonceLength];
  const DWORD nonce_length = m_mode == kModeGcm ? CipherHeader::kNonceLength : 0;
  if (!PooledRandom(random, key.m_ivLength + nonce_length)) return false;
  // The library may change the IV buffer while encrypting, so it works on this copy and the header
  // keeps the starting value that opening needs.
  BYTE iv[CipherHeader::kMaxIvLength];
  std::memcpy(iv, random, key.m_ivLength);
  // Clearing comes before any field is stored, otherwise it would erase them. It also keeps old
  // memory contents out of header bytes that no later step sets. Plaintext sealed in place starts
  // just behind the cleared range.
  std::memset(out, 0, CipherHeader::kSize);
  std::memcpy(out, iv, key.m_ivLength);
  StoreU32(out + CipherHeader::kIvLengthOffset, key.m_ivLength);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO auth;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* auth_info = nullptr;
  if (m_mode == kModeGcm) {
    // The nonce must be in the header before the cipher call, because the record points there and
    // the library reads it from that place.
    std::memcpy(out + CipherHeader::kNonceOffset, random + key.m_ivLength, nonce_length);
    FillAuthInfo(out, &auth);
    auth_info = &auth;
  }
  ULONG written = 0;
  status = m_dll.BCryptEncrypt(key.m_handle, Mutable(plain), plain_length, auth_info, iv,
                               key.m_ivLength, out + CipherHeader::kSize, cipher_length, &written,
                               flags);
  if (Failed(status)) {
    ReportError("EncryptData", status);
    return false;
  }
  // The length is stored last, from what the library reports as written. With 100 bytes under GCM
  // the field holds 100 and *sealed_length becomes 172.
  StoreU32(out + CipherHeader::kCipherLengthOffset, written);
  *sealed_length = written + CipherHeader::kSize;
  return true;
}

bool CBCryptApi::DecryptData(const BYTE* sealed, DWORD sealed_length, const BYTE* key,
                             DWORD key_length, BYTE** data, DWORD* data_length,
                             ULONGLONG* counter) {
  // Tested before Open so that nothing is decrypted for a call that could not return its counter.
  if (counter == nullptr) {
    ReportError("DecryptData", kStatusInvalidParameter);
    if (data != nullptr) *data = nullptr;
    return false;
  }
  if (!Open(sealed, sealed_length, key, key_length, data, data_length)) return false;
  SealedRecord record;
  if (!SealedRecord::Parse(*data, *data_length, &record)) {  // traced by the caller
    // Decryption succeeded but the record did not parse, so the buffer holds plaintext and is
    // wiped before it is freed.
    FreeBuffer(*data, *data_length);
    *data = nullptr;
    *data_length = 0;
    return false;
  }
  *counter = record.counter;
  // The payload moves to the front of the same buffer, over the record prefix, so the caller can
  // free the pointer it receives. Source and target can overlap, which rules out memcpy. The
  // counter is taken from the parsed record beforehand.
  std::memmove(*data, record.data, record.length);
  *data_length = static_cast<DWORD>(record.length);
  return true;
}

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
  *data = nullptr;
  *data_length = 0;
  std::unique_ptr<KeptKey> kept = MakeKeyFor("DecryptData", key, key_length);
  if (!kept) return false;
  // Plaintext is never longer than its ciphertext in these modes, so the stored cipher length is
  // enough room.
  const DWORD room = header.cipher_length;
  BYTE* out = HeapBytes(room);
  if (out == nullptr) {
    ReportError("DecryptData - HeapAlloc", kStatusNoMemory);
    return false;
  }
  DWORD written = 0;
  if (!OpenKept(*kept, sealed, sealed_length, header, out, room, &written)) {
    // A failed decryption may already have written some output, so the buffer is wiped over its
    // full size. `written` is a local, which leaves *data_length at 0.
    FreeBuffer(out, room);
    return false;
  }
  *data = out;
  *data_length = written;
  return true;
}

bool CBCryptApi::OpenWith(const KeptKey& key, const BYTE* sealed, DWORD sealed_length, BYTE* out,
                          DWORD room, DWORD* data_length) {
  if (!m_dll.IsReady()) {
    ReportError("DecryptData", m_dll.GetStatus());
    return false;
  }
  CipherHeader header;
  if (sealed == nullptr || sealed_length == 0 || out == nullptr || data_length == nullptr ||
      !CipherHeader::Read(sealed, sealed_length, &header)) {
    ReportError("DecryptData", kStatusInvalidParameter);
    return false;
  }
  return OpenKept(key, sealed, sealed_length, header, out, room, data_length);
}

// sealed_length goes unused because both callers have already passed it to CipherHeader::Read. A
// new caller must do the same, as the ciphertext is read here by the length in the header alone.
bool CBCryptApi::OpenKept(const KeptKey& key, const BYTE* sealed, DWORD /*sealed_length*/,
                          const CipherHeader& header, BYTE* out, DWORD room, DWORD* data_length) {
  const ULONG flags = m_mode == kModeCbcPadding ? BCRYPT_BLOCK_PADDING : 0;
  // The header is copied: the cipher call may change the IV it is given,
  // the authenticated-cipher record points into it and `out` may overwrite
  // the sealed bytes.
  BYTE header_bytes[CipherHeader::kSize];
  std::memcpy(header_bytes, sealed, CipherHeader::kSize);
  BYTE* const ciphertext = Mutable(sealed + CipherHeader::kSize);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO auth;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* auth_info = nullptr;
  ULONG plain_length = header.cipher_length;
  NTSTATUS status = STATUS_SUCCESS;
  if (m_mode == kModeGcm) {
    FillAuthInfo(header_bytes, &auth);
    auth_info = &auth;
  } else {
    // Size query for CBC, with the IV taken from the start of the copied header, where SealKept
    // put it. The GCM branch needs none and keeps the cipher length as the plaintext length.
    status = m_dll.BCryptDecrypt(key.m_handle, ciphertext, header.cipher_length, nullptr,
                                 header_bytes, header.iv_length, nullptr, 0, &plain_length, flags);
    if (Failed(status)) {
      ReportError("DecryptData - BCryptDecrypt", status);
      return false;
    }
  }
  if (plain_length > room) {
    ReportError("DecryptData", kStatusBufferTooSmall);
    return false;
  }
  ULONG written = 0;
  // For GCM the tag is checked within this call, and a mismatch comes back as a failed status. For
  // padded CBC the result can be shorter than the ciphertext, for example 100 bytes from 112, so
  // the length returned is `written`.
  status = m_dll.BCryptDecrypt(key.m_handle, ciphertext, header.cipher_length, auth_info,
                               header_bytes, header.iv_length, out, plain_length, &written, flags);
  if (Failed(status)) {
    ReportError("DecryptData -BCryptDecrypt", status);
    return false;
  }
  *data_length = written;
  return true;
}

bool CBCryptApi::SetAuthCipherModeStruct(BYTE* header,
                                         BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO** info) {
  auto* record = static_cast<BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO)));
  if (record == nullptr) {
    ReportError("SetAuthCipherModeStruct-  HeapAlloc", kStatusNoMemory);
    return false;
  }
  // The new record refers to the caller's header instead of copying the nonce and tag, so later
  // changes to those header bytes are seen by the cipher call.
  FillAuthInfo(header, record);
  *info = record;
  return true;
}

// Each 32-byte output block is the XOR of a chain of HMACs: the first covers the salt and the
// block number, and each later one covers the HMAC before it. The password is the HMAC key
// throughout.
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
  // The work buffer serves two kinds of input: salt plus four bytes in the first round, a 32-byte
  // HMAC afterwards. A 16-byte salt needs 20, so 32 are taken; a 40-byte salt needs 44.
  const DWORD work_length = std::max<DWORD>(salt_length + 4, kSha256Length);
  BYTE* accumulator = static_cast<BYTE*>(LocalAlloc(LPTR, kSha256Length));
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, kSha256Length));
  BYTE* work = static_cast<BYTE*>(LocalAlloc(LPTR, work_length));
  BCRYPT_ALG_HANDLE alg = nullptr;
  bool ok = false;
  // The loop body runs once; `break` serves as a jump to the cleanup below, which every path must
  // reach to wipe and free the buffers.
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
    // Rounds up to whole blocks: for a 40-byte key, (40 + 31) / 32 = 2. The first block fills
    // bytes 0 to 31 and the second gives its first 8 bytes at offset 32.
    const DWORD blocks = (key_length + kSha256Length - 1) / kSha256Length;
    bool failed = false;
    for (DWORD i = 1; i <= blocks && !failed; ++i) {
      std::memset(accumulator, 0, kSha256Length);
      for (DWORD n = 0; n < iterations; ++n) {
        DWORD input_length;
        if (n == 0) {
          if (salt_length != 0) std::memcpy(work, salt, salt_length);
          // The block number follows the salt with its high byte first, as PBKDF2 defines it, so
          // block 1 adds 0, 0, 0, 1. Another byte order would derive different keys.
          work[salt_length] = static_cast<BYTE>(i >> 24);
          work[salt_length + 1] = static_cast<BYTE>(i >> 16);
          work[salt_length + 2] = static_cast<BYTE>(i >> 8);
          work[salt_length + 3] = static_cast<BYTE>(i);
          input_length = salt_length + 4;
        } else {
          std::memcpy(work, block, kSha256Length);
          input_length = kSha256Length;
        }
        if (!Hmac_SHA(password, password_length, work, input_length, block, kSha256Length, alg)) {
          // Hmac_SHA has already traced the precise cause. This second report marks the outer
          // operation and replaces the last status with the general one.
          ReportError("PBKDF2 - Hmac_SHA failed", kStatusUnsuccessful);
          // The break leaves just the inner loop; the flag stops the outer one and keeps the
          // unfinished accumulator from being copied to the key. Blocks finished earlier remain in
          // the caller's buffer.
          failed = true;
          break;
        }
        for (DWORD b = 0; b < kSha256Length; ++b) accumulator[b] ^= block[b];
      }
      if (!failed) {
        const DWORD offset = (i - 1) * kSha256Length;
        std::memcpy(key + offset, accumulator, std::min(kSha256Length, key_length - offset));
      }
    }
    ok = !failed;
  } while (false);
  // Any of the three allocations may have failed, so each wipe needs its null test; LocalFree
  // accepts null.
  if (accumulator != nullptr) explicit_bzero(accumulator, kSha256Length);
  if (block != nullptr) explicit_bzero(block, kSha256Length);
  if (work != nullptr) explicit_bzero(work, work_length);
  LocalFree(accumulator);
  LocalFree(block);
  LocalFree(work);
  if (alg != nullptr) m_dll.BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

namespace {

// Random bytes for IVs and nonces, drawn from the cryptography library in
// blocks so that a seal costs no call into it. One pool per thread; a forked
// child starts with empty pools (its parent's bytes must never be used
// twice).
struct RandomPool {
  static constexpr DWORD kSize = 4096;
  BYTE bytes[kSize];
  // Starting at the end marks the pool as empty, so the first request refills it instead of
  // handing out unset bytes.
  DWORD used = kSize;
  unsigned generation = 0;
};
// Starts at 1 while a new pool starts at 0, so a fresh pool also counts as outdated.
std::atomic<unsigned> g_poolGeneration{1};

// Runs in the child after a fork. It touches no pool, but raising the number makes the copied pool
// differ from it at the next draw. Relaxed order suffices, as the child begins with a single
// thread.
void ForgetPools() { g_poolGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool CBCryptApi::PooledRandom(BYTE* buffer, DWORD length) {
  static std::once_flag fork_handler;
  // Registered once per process, however many objects or threads draw bytes, and before the first
  // pool is filled. ForgetPools is passed as the child handler; the parent keeps its pool.
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, ForgetPools); });
  thread_local RandomPool pool;
  // A request larger than the whole pool could not be met by a refill, so it goes straight to the
  // library.
  if (length > RandomPool::kSize) return GenRandonNumber(buffer, length);
  const unsigned generation = g_poolGeneration.load(std::memory_order_relaxed);
  // Leftover bytes too few for a request are dropped, not combined with new ones: with used at
  // 4080 and 28 bytes wanted, 16 remain and the pool is refilled.
  if (pool.generation != generation || RandomPool::kSize - pool.used < length) {
    if (!GenRandonNumber(pool.bytes, RandomPool::kSize)) return false;
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(buffer, pool.bytes + pool.used, length);
  // Bytes handed out are erased at once, so the pool keeps no copy of IVs or nonces already in
  // use.
  explicit_bzero(pool.bytes + pool.used, length);
  pool.used += length;
  return true;
}

bool CBCryptApi::GenRandonNumber(BYTE* buffer, DWORD length) {
  if (!m_dll.IsReady()) {
    ReportError("GenRandonNumber", m_dll.GetStatus());
    return false;
  }
  BCRYPT_ALG_HANDLE rng = KeptHandle(Kept::kRng, "GenRandonNumber - BCryptOpenAlgorithmProvider");
  if (rng == nullptr) return false;
  NTSTATUS status = m_dll.BCryptGenRandom(rng, buffer, length, 0);
  if (Failed(status)) {
    ReportError("GenRandonNumber - BCryptGenRandom", status);
    return false;
  }
  return true;
}

// Creates and destroys a hash object per call and leaves the algorithm handle open, which lets
// PBKDF2 use one handle for all its rounds. The object size is queried each time because it
// depends on the handle supplied.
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
    // Clears whatever the failed call left in the handle, so the cleanup below skips
    // BCryptDestroyHash.
    hash = nullptr;
    ReportError("Hmac_SHA - BCryptCreateHash", status);
  } else if (Failed(status = m_dll.BCryptHashData(hash, Mutable(data), data_length, 0))) {
    ReportError("Hmac_SHA - BCryptHashData", status);
  } else if (Failed(status = m_dll.BCryptFinishHash(hash, mac, mac_length, 0))) {
    ReportError("Hmac_SHA - BCryptFinishHash", status);
  } else {
    ok = true;
  }
  // The hash state lives in the object buffer, so the hash is destroyed before that buffer is
  // released. The wipe matters because the state is derived from the key.
  if (hash != nullptr) m_dll.BCryptDestroyHash(hash);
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
  // A null handle has already been reported by KeptHandle, so the short circuit just returns
  // false. The handle stays open for later calls, until the destructor closes it.
  return alg != nullptr && Hmac_SHA(key, key_length, data, data_length, mac, kSha256Length, alg);
}

}  // namespace zyl::tcp
