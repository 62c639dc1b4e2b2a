// The cryptography of the TCP transport and the agent service: SHA-256, AES
// sealing in GCM (or CBC) mode behind a 72-byte CipherHeader,
// PBKDF2-HMAC-SHA-256, one HMAC-SHA-256 step and random bytes, computed by
// the platform's cryptography library, which the object binds by name
// ("bcrypt.dll") when it is constructed.
//
// Modes: 2 (kModeGcm) seals with AES-GCM; the sealing of the transport
// (ConnectionSeal) uses only this mode. 1 (kModeCbcPadding) is AES-CBC with
// PKCS #7 padding and any other value CBC without padding; CBC carries no
// authentication, so nothing of the transport seals with it.
//
// Ownership: the digest of CreateHash, the sealed output of EncryptData and
// the opened data of DecryptData come from the process heap and belong to the
// caller (FreeBuffer, or HeapFree on GetProcessHeap()). Everything else a call
// allocates is released before it returns; buffers that held plaintext or
// key material are wiped first.
//
// Threads: one object is shared by every thread of an engine. Per-call state
// (keys, hash objects, buffers) is local to the call, except the keys that
// a caller keeps (KeptKey); the kept algorithm handles (RNG, AES,
// HMAC-SHA-256) are opened once, under m_openLock, on first use, and closed
// by the destructor. The last status is informational
// and may be overwritten by concurrent failures.
//
// Failures are traced (type error, level 1) as "CBCryptApi::<text>"; key
// bytes and plaintext are never traced.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/security/bcrypt_dll.h"
#include "platform/crypto/bcrypt.h"

namespace zyl::tcp {

struct CipherHeader;

class CBCryptApi {
 public:
  static constexpr DWORD kModeCbcPadding = 1;
  static constexpr DWORD kModeGcm = 2;
  static constexpr DWORD kSha256Length = 32;

  explicit CBCryptApi(DWORD mode);
  ~CBCryptApi();
  CBCryptApi(const CBCryptApi&) = delete;
  CBCryptApi& operator=(const CBCryptApi&) = delete;

  // SHA-256 of the data into a new 32-byte buffer. *digest must be null on
  // entry; it is null after a failure.
  bool CreateHash(const BYTE* data, DWORD data_length, BYTE** digest, DWORD* digest_length);
  // Seals {counter, Adler-32, data} under `key`: CipherHeader + ciphertext in
  // a new buffer. *sealed must be null on entry; after a failure it is null
  // and *sealed_length 0.
  bool EncryptData(const BYTE* data, DWORD data_length, const BYTE* key, DWORD key_length,
                   BYTE** sealed, DWORD* sealed_length, ULONGLONG counter);
  // Opens what EncryptData sealed: the data (without the 12-byte record
  // prefix) in a new buffer and the counter. A changed byte, the wrong key or
  // a record whose checksum does not match fail; *data is then null.
  bool DecryptData(const BYTE* sealed, DWORD sealed_length, const BYTE* key, DWORD key_length,
                   BYTE** data, DWORD* data_length, ULONGLONG* counter);
  // The same sealing of `plain` as it stands (no record around it): the
  // output is CipherHeader + ciphertext (GCM: 72 + plain_length bytes).
  bool Seal(const BYTE* plain, DWORD plain_length, const BYTE* key, DWORD key_length,
            BYTE** sealed, DWORD* sealed_length);
  // Opens what Seal sealed. A sealed length other than 72 + the stored
  // cipher length, a changed byte or the wrong key fail; *data is then null.
  bool Open(const BYTE* sealed, DWORD sealed_length, const BYTE* key, DWORD key_length,
            BYTE** data, DWORD* data_length);

  // An AES key of the object's mode made once for many SealWith/OpenWith
  // calls: the platform's key object (the AES key of the material, and its
  // kept cipher context) lives as long as this object, which must not
  // outlive the CBCryptApi that made it. Calls on one kept key may overlap
  // on any threads.
  class KeptKey {
   public:
    ~KeptKey();
    KeptKey(const KeptKey&) = delete;
    KeptKey& operator=(const KeptKey&) = delete;

   private:
    friend class CBCryptApi;
    explicit KeptKey(CBCRyptDLL& dll) : m_dll(dll) {}
    CBCRyptDLL& m_dll;
    BCRYPT_KEY_HANDLE m_handle = nullptr;
    BYTE* m_object = nullptr;
    DWORD m_objectLength = 0;
    DWORD m_ivLength = 0;
  };
  // The kept key of `key`; null after a failure (reported under
  // "EncryptData").
  std::unique_ptr<KeptKey> MakeKey(const BYTE* key, DWORD key_length);
  // Seal without allocating: CipherHeader + ciphertext into out[0 .. room).
  // `plain` is either out + CipherHeader::kSize (sealed in place) or apart
  // from out. Too little room fails (STATUS_BUFFER_TOO_SMALL); nothing is
  // heap-allocated on the way.
  bool SealWith(const KeptKey& key, const BYTE* plain, DWORD plain_length, BYTE* out, DWORD room,
                DWORD* sealed_length);
  // Open into out[0 .. room); `out` may be `sealed` (the data then replaces
  // the sealed bytes from the start). The same checks as Open; a failure
  // leaves no plaintext in `out`.
  bool OpenWith(const KeptKey& key, const BYTE* sealed, DWORD sealed_length, BYTE* out,
                DWORD room, DWORD* data_length);

  // PBKDF2 (RFC 8018) with HMAC-SHA-256 into the caller's buffer.
  bool PBKDF2(const BYTE* password, DWORD password_length, const BYTE* salt, DWORD salt_length,
              DWORD iterations, BYTE* key, DWORD key_length);
  bool GenRandonNumber(BYTE* buffer, DWORD length);
  // One HMAC through an algorithm handle that the caller opened for SHA-256
  // with the HMAC flag; `mac_length` bytes of the result go to `mac`.
  bool Hmac_SHA(const BYTE* key, DWORD key_length, const BYTE* data, DWORD data_length, BYTE* mac,
                DWORD mac_length, BCRYPT_ALG_HANDLE hmac_algorithm);
  // HMAC-SHA-256 (32 bytes) through the object's own kept HMAC handle.
  bool HmacSha256(const BYTE* key, DWORD key_length, const BYTE* data, DWORD data_length,
                  BYTE mac[kSha256Length]);
  // A new authenticated-cipher record pointing at the nonce and tag of the
  // 72-byte header (which must outlive the cipher call); freed with
  // FreeBuffer.
  bool SetAuthCipherModeStruct(BYTE* header, BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO** info);

  DWORD GetLastStatus() const { return m_lastStatus.load(); }
  // Records and traces one failure under `label`.
  void ReportError(const char* label, DWORD status);
  // The text ReportError traces for a status (without the class prefix).
  static std::string ErrorTextFor(const char* label, DWORD status);

  DWORD Mode() const { return m_mode; }
  bool IsGcm() const { return m_mode == kModeGcm; }
  bool IsReady() const { return m_dll.IsReady(); }

  // Wipes `length` bytes (when not 0) and frees a buffer of the process heap.
  static void FreeBuffer(void* buffer, size_t length = 0);

 private:
  enum class Kept { kRng, kAes, kHmac };
  // The kept handle, opened on first use; null after a failure (reported
  // under `label`).
  BCRYPT_ALG_HANDLE KeptHandle(Kept which, const char* label);
  // The AES handle with the object's chaining mode set, and a key object
  // buffer of the size it asks for; failures reported under `label_prefix`.
  bool PrepareKey(const char* label_prefix, BYTE** key_object, DWORD* key_object_length,
                  BCRYPT_ALG_HANDLE* aes);
  // `length` random bytes from the calling thread's pool (refilled from
  // GenRandonNumber in blocks; emptied in a forked child).
  bool PooledRandom(BYTE* buffer, DWORD length);
  // MakeKey with failures reported under `label`.
  std::unique_ptr<KeptKey> MakeKeyFor(const char* label, const BYTE* key, DWORD key_length);
  // SealWith/OpenWith without the readiness and argument checks.
  bool SealKept(const KeptKey& key, const BYTE* plain, DWORD plain_length, BYTE* out, DWORD room,
                DWORD* sealed_length);
  bool OpenKept(const KeptKey& key, const BYTE* sealed, DWORD sealed_length,
                const CipherHeader& header, BYTE* out, DWORD room, DWORD* data_length);

  std::atomic<BCRYPT_ALG_HANDLE> m_hRng{nullptr};
  std::atomic<BCRYPT_ALG_HANDLE> m_hAes{nullptr};
  const DWORD m_mode;
  std::atomic<DWORD> m_lastStatus{0};
  CBCRyptDLL m_dll;
  std::atomic<BCRYPT_ALG_HANDLE> m_hHmac{nullptr};
  std::mutex m_openLock;
};

}  // namespace zyl::tcp
