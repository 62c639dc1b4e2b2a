/*
 * Backs the BCrypt* entry points with OpenSSL. Each handle is a pointer to a heap object
 * (algorithm, hash or key) that is entered in one mutex-guarded set when built and taken out
 * before it is freed; entry points look a handle up there before they read the object. Work starts
 * from an algorithm handle: hashes and keys copy its id, HMAC flag or chaining mode when they are
 * created and hold no pointer back to it. Encryption and decryption share one path that checks
 * arguments and then branches to GCM, with contexts kept in the key, or to CBC, with a fresh
 * context for each call.
 */
#include "platform/crypto/bcrypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zyl::platform {
namespace {

enum class AlgId { kSha1, kSha256, kSha384, kSha512, kAes, kRng };
enum class Mode { kCbc, kGcm };

// Tags that tell the three kinds of handle apart. Each object must keep its tag as its first
// member, because MagicOf reads the first four bytes before the type is known. None may be 0,
// which MagicOf returns for a handle that is not live.
constexpr std::uint32_t kAlgMagic = 0x7A616C67;   // "zalg"
constexpr std::uint32_t kHashMagic = 0x7A687368;  // "zhsh"
constexpr std::uint32_t kKeyMagic = 0x7A6B6579;   // "zkey"
constexpr ULONG kAesBlock = 16;
constexpr ULONG kGcmNonce = 12;

struct AlgObject {
  std::uint32_t magic = kAlgMagic;
  AlgId id;
  bool hmac = false;
  // Atomic because threads may share one algorithm handle, so one can set the mode while another
  // creates a key.
  std::atomic<Mode> mode{Mode::kCbc};
};

// Running state of one hash or HMAC. A plain hash uses md alone; an HMAC uses mac and mac_template
// and leaves md null, so code must look at hmac before it picks a context.
struct HashObject {
  std::uint32_t magic = kHashMagic;
  AlgId id;
  bool hmac = false;
  bool reusable = false;
  // Set by BCryptFinishHash on an object that is not reusable; from then on hashing and finishing
  // report an invalid handle, while destroying still works.
  bool finished = false;
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  EVP_MAC_CTX* mac_template = nullptr;  // keyed, never updated: restarts a reusable HMAC
};

struct KeyObject {
  std::uint32_t magic = kKeyMagic;
  Mode mode;
  // Large enough for AES-256 and for a SHA-256 digest; only the first key_length bytes are key
  // material.
  unsigned char key[32];
  // In bytes: 16, 24 or 32. AesCipher relies on there being no other value.
  ULONG key_length;
  // GCM: one cipher context per direction, keyed on its first use and kept
  // for the key's life; each call sets only its nonce. A call holds its
  // direction's lock, so an encryption and a decryption on one key run side
  // by side and two of one direction take turns.
  struct KeptGcm {
    std::mutex lock;
    EVP_CIPHER_CTX* ctx = nullptr;
  };
  // Indexed by encrypt ? 1 : 0.
  KeptGcm gcm[2];  // decryption, encryption
};

// Every live object, so that handles are checked before they are touched.
std::mutex g_live_lock;
// The set is allocated once and never destroyed, so threads still running while the process exits
// can go on using it. Callers hold g_live_lock.
std::unordered_set<const void*>& Live() {
  static auto* live = new std::unordered_set<const void*>();
  return *live;
}
void Register(const void* p) {
  std::lock_guard<std::mutex> lock(g_live_lock);
  Live().insert(p);
}
// The erase count tells the caller whether this call removed the entry. Only a caller that gets
// true may free the object, so one object is not deleted twice.
bool Unregister(const void* p) {
  std::lock_guard<std::mutex> lock(g_live_lock);
  return Live().erase(p) == 1;
}
// Membership is tested before the magic is read, since a stale pointer must not be dereferenced.
// The magic then rejects a live object of another kind, such as a hash handle passed where a key
// is wanted. The lock covers the check only, so the object must not be destroyed while the caller
// is still using the result.
template <class T>
T* Lookup(void* handle, std::uint32_t magic) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_live_lock);
  if (Live().count(handle) == 0) return nullptr;
  auto* obj = static_cast<T*>(handle);
  return obj->magic == magic ? obj : nullptr;
}
// Lookup for callers that accept several kinds of object: yields the tag to branch on, or 0 for a
// null or unknown handle.
std::uint32_t MagicOf(void* handle) {
  if (handle == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_live_lock);
  if (Live().count(handle) == 0) return 0;
  return *static_cast<std::uint32_t*>(handle);
}

// Folds ASCII letters only, so "sha256" matches "SHA256". A longer a fails inside the loop once i
// reaches b.size(), and a shorter one, such as "SHA", fails at the final length test.
bool EqualsIgnoreCase(LPCWSTR a, std::u16string_view b) {
  size_t i = 0;
  for (; a[i] != 0; ++i) {
    if (i >= b.size()) return false;
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return i == b.size();
}

// Defined by exclusion: a new AlgId counts as a hash unless it is added here, and Digest,
// DigestName and AlgName would then need a case for it too.
bool IsHash(AlgId id) { return id != AlgId::kAes && id != AlgId::kRng; }

// The crypto library is set up as this library loads, without the teardown
// it would otherwise run at exit. That teardown frees the library's shared
// state and forgets the per-thread state of every thread still running,
// while threads of the process (detached workers, threads that the exit
// itself winds down) may still use it and end later: their state would be
// lost with them, and a call after the teardown would find the shared state
// gone. Without it, a thread's state goes when the thread ends, and the
// shared state with the process.
__attribute__((constructor)) void SetUpCryptoLibrary() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Null for kAes and kRng, so callers establish IsHash before they use the result.
const EVP_MD* Digest(AlgId id) {
  switch (id) {
    case AlgId::kSha1: return EVP_sha1();
    case AlgId::kSha256: return EVP_sha256();
    case AlgId::kSha384: return EVP_sha384();
    case AlgId::kSha512: return EVP_sha512();
    default: return nullptr;
  }
}
// The name form is needed because an HMAC context takes its digest as a text parameter. The
// default stands for SHA-512, so only hash ids may be passed.
const char* DigestName(AlgId id) {
  switch (id) {
    case AlgId::kSha1: return "SHA1";
    case AlgId::kSha256: return "SHA256";
    case AlgId::kSha384: return "SHA384";
    default: return "SHA512";
  }
}
std::u16string_view AlgName(AlgId id) {
  switch (id) {
    case AlgId::kSha1: return u"SHA1";
    case AlgId::kSha256: return u"SHA256";
    case AlgId::kSha384: return u"SHA384";
    case AlgId::kSha512: return u"SHA512";
    case AlgId::kAes: return u"AES";
    default: return u"RNG";
  }
}
// In bytes, for hash ids only: 20 for SHA-1, 32 for SHA-256. The block length below is 64 for
// these two and 128 for SHA-384 and SHA-512.
ULONG DigestLength(AlgId id) { return static_cast<ULONG>(EVP_MD_get_size(Digest(id))); }
ULONG DigestBlock(AlgId id) { return static_cast<ULONG>(EVP_MD_get_block_size(Digest(id))); }

std::u16string_view ModeName(Mode m) {
  // 15 is the number of characters in either mode name without its terminator; PutString adds the
  // terminator back.
  return m == Mode::kGcm ? std::u16string_view(BCRYPT_CHAIN_MODE_GCM, 15)
                         : std::u16string_view(BCRYPT_CHAIN_MODE_CBC, 15);
}

// Copies one property value out, with the size query and the too-small case.
NTSTATUS PutProperty(const void* value, ULONG size, PUCHAR out, ULONG cb_out, ULONG* result) {
  *result = size;
  // The size has been stored by now, so a null buffer acts as a pure size query and a too-small
  // one still learns how much to provide.
  if (out == nullptr) return STATUS_SUCCESS;
  if (cb_out < size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, value, size);
  return STATUS_SUCCESS;
}
NTSTATUS PutUlong(ULONG v, PUCHAR out, ULONG cb_out, ULONG* result) {
  return PutProperty(&v, sizeof v, out, cb_out, result);
}
// Sizes are in bytes and include the terminating null: "AES" gives (3 + 1) * 2 = 8. The copy into
// z is what supplies that terminator, as a view need not have one.
NTSTATUS PutString(std::u16string_view s, PUCHAR out, ULONG cb_out, ULONG* result) {
  std::u16string z(s);
  return PutProperty(z.c_str(), static_cast<ULONG>((z.size() + 1) * sizeof(char16_t)), out,
                     cb_out, result);
}

// The size of the internal object, which callers use to allocate their object buffer.
ULONG ObjectLength(AlgId id) {
  return static_cast<ULONG>(IsHash(id) ? sizeof(HashObject) : sizeof(KeyObject));
}

// The order of the tests matters: the name is answered for every algorithm, a random generator has
// nothing else, and hashes return before the AES properties are reached.
NTSTATUS AlgProperty(AlgObject* alg, LPCWSTR name, PUCHAR out, ULONG cb, ULONG* result) {
  std::u16string_view n(name);
  if (n == BCRYPT_ALGORITHM_NAME) return PutString(AlgName(alg->id), out, cb, result);
  if (alg->id == AlgId::kRng) return STATUS_NOT_SUPPORTED;
  if (n == BCRYPT_OBJECT_LENGTH) return PutUlong(ObjectLength(alg->id), out, cb, result);
  if (IsHash(alg->id)) {
    if (n == BCRYPT_HASH_LENGTH) return PutUlong(DigestLength(alg->id), out, cb, result);
    if (n == BCRYPT_HASH_BLOCK_LENGTH) return PutUlong(DigestBlock(alg->id), out, cb, result);
    return STATUS_NOT_SUPPORTED;
  }
  // Read once, so the answer rests on a single value even if another thread changes the mode
  // meanwhile.
  Mode mode = alg->mode.load();
  if (n == BCRYPT_BLOCK_LENGTH) return PutUlong(kAesBlock, out, cb, result);
  if (n == BCRYPT_CHAINING_MODE) return PutString(ModeName(mode), out, cb, result);
  if (n == BCRYPT_KEY_LENGTHS) {
    // Minimum, maximum and step in bits, which gives 128, 192 and 256.
    BCRYPT_KEY_LENGTHS_STRUCT v{128, 256, 64};
    return PutProperty(&v, sizeof v, out, cb, result);
  }
  if (n == BCRYPT_AUTH_TAG_LENGTH) {
    if (mode != Mode::kGcm) return STATUS_NOT_SUPPORTED;
    // In bytes, unlike the key lengths: every tag size from 12 to 16, the same range that Gcm
    // accepts.
    BCRYPT_AUTH_TAG_LENGTHS_STRUCT v{12, 16, 1};
    return PutProperty(&v, sizeof v, out, cb, result);
  }
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS KeyProperty(KeyObject* key, LPCWSTR name, PUCHAR out, ULONG cb, ULONG* result) {
  std::u16string_view n(name);
  if (n == BCRYPT_ALGORITHM_NAME) return PutString(u"AES", out, cb, result);
  if (n == BCRYPT_BLOCK_LENGTH) return PutUlong(kAesBlock, out, cb, result);
  // Reported in bits, and for the key really in use: a 20-byte secret was hashed to 32 bytes, so
  // it reports 256.
  if (n == BCRYPT_KEY_LENGTH) return PutUlong(key->key_length * 8, out, cb, result);
  if (n == BCRYPT_CHAINING_MODE) return PutString(ModeName(key->mode), out, cb, result);
  if (n == BCRYPT_AUTH_TAG_LENGTH) {
    if (key->mode != Mode::kGcm) return STATUS_NOT_SUPPORTED;
    BCRYPT_AUTH_TAG_LENGTHS_STRUCT v{12, 16, 1};
    return PutProperty(&v, sizeof v, out, cb, result);
  }
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS HashProperty(HashObject* hash, LPCWSTR name, PUCHAR out, ULONG cb, ULONG* result) {
  std::u16string_view n(name);
  if (n == BCRYPT_ALGORITHM_NAME) return PutString(AlgName(hash->id), out, cb, result);
  if (n == BCRYPT_HASH_LENGTH) return PutUlong(DigestLength(hash->id), out, cb, result);
  if (n == BCRYPT_HASH_BLOCK_LENGTH) return PutUlong(DigestBlock(hash->id), out, cb, result);
  if (n == BCRYPT_OBJECT_LENGTH) return PutUlong(ObjectLength(hash->id), out, cb, result);
  return STATUS_NOT_SUPPORTED;
}

// Parses a chaining-mode value: a wide string whose size may or may not count
// its terminating null character.
bool ParseMode(PUCHAR value, ULONG cb, Mode* mode) {
  // cb counts bytes, so an odd count cannot be a wide string. "ChainingModeGCM" is accepted as 30
  // bytes, or as 32 with its terminator.
  if (value == nullptr || cb < sizeof(char16_t) || cb % sizeof(char16_t) != 0) return false;
  std::u16string text(cb / sizeof(char16_t), u'\0');
  // Copied bytewise because the caller's byte pointer need not be aligned for char16_t.
  std::memcpy(text.data(), value, cb);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  if (text == BCRYPT_CHAIN_MODE_GCM) {
    *mode = Mode::kGcm;
    return true;
  }
  if (text == BCRYPT_CHAIN_MODE_CBC) {
    *mode = Mode::kCbc;
    return true;
  }
  // Any other text is refused, the ECB name included. The comparison is case-sensitive, unlike the
  // one for algorithm names.
  return false;
}

// The OpenSSL free functions accept null, so this also cleans up an object that NewHash has only
// partly built.
void FreeHash(HashObject* hash) {
  EVP_MD_CTX_free(hash->md);
  EVP_MAC_CTX_free(hash->mac);
  EVP_MAC_CTX_free(hash->mac_template);
  delete hash;
}

// Starts (or restarts) the running digest of a hash object.
bool StartHash(HashObject* hash) {
  // An HMAC restarts by duplicating the keyed template, so the secret need not be kept or supplied
  // again. The old context is freed first; on the first start it is null.
  if (hash->hmac) {
    EVP_MAC_CTX_free(hash->mac);
    hash->mac = EVP_MAC_CTX_dup(hash->mac_template);
    return hash->mac != nullptr;
  }
  return EVP_DigestInit_ex(hash->md, Digest(hash->id), nullptr) == 1;
}

// Builds a hash object that is ready for data but not yet registered; the caller does that. *out
// is written only on success, and each failure here is reported as STATUS_NO_MEMORY.
NTSTATUS NewHash(AlgObject* alg, const unsigned char* secret, ULONG cb_secret, bool reusable,
                 HashObject** out) {
  auto* hash = new (std::nothrow) HashObject();
  if (hash == nullptr) return STATUS_NO_MEMORY;
  hash->id = alg->id;
  hash->hmac = alg->hmac;
  hash->reusable = reusable;
  bool ok = true;
  if (hash->hmac) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    hash->mac_template = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the algorithm, so this one can be dropped at once,
    // also when the fetch gave null.
    EVP_MAC_free(mac);
    ok = hash->mac_template != nullptr;
    if (ok) {
      OSSL_PARAM params[2];
      params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                   const_cast<char*>(DigestName(alg->id)), 0);
      params[1] = OSSL_PARAM_construct_end();
      static const unsigned char kEmpty[1] = {0};
      // A null key pointer tells EVP_MAC_init that no key is being supplied, so an HMAC with an
      // empty secret passes a real pointer with length 0.
      ok = EVP_MAC_init(hash->mac_template, cb_secret ? secret : kEmpty, cb_secret, params) == 1;
    }
  } else {
    hash->md = EVP_MD_CTX_new();
    ok = hash->md != nullptr;
  }
  if (!ok || !StartHash(hash)) {
    FreeHash(hash);
    return STATUS_NO_MEMORY;
  }
  *out = hash;
  return STATUS_SUCCESS;
}

// Any length other than 16 or 24 selects AES-256, which is right only because
// BCryptGenerateSymmetricKey stores no length but 16, 24 or 32.
const EVP_CIPHER* AesCipher(Mode mode, ULONG key_length) {
  if (mode == Mode::kGcm) {
    return key_length == 16 ? EVP_aes_128_gcm()
                            : key_length == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  }
  return key_length == 16 ? EVP_aes_128_cbc()
                          : key_length == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// Frees the context on each return path of Cbc. The allocation may fail, so ctx has to be tested
// before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Output of the calling thread that must not reach the caller's buffer yet
// (decryption before its tag is checked, or output overlapping the input);
// kept for the thread's later calls and wiped after each use.
unsigned char* Scratch(size_t size) {
  thread_local std::vector<unsigned char> scratch;
  // The buffer only grows. The old contents are wiped and their storage released before the
  // resize, because a plain resize could move the bytes and leave a copy in freed memory. The
  // returned pointer holds until the same thread asks for a larger size.
  if (scratch.size() < size) {
    OPENSSL_cleanse(scratch.data(), scratch.size());
    std::vector<unsigned char>().swap(scratch);
    scratch.resize(size);
  }
  return scratch.data();
}

// Compares two half-open ranges of n bytes. With n = 16, starts 100 and 108 overlap, while 100 and
// 116 only touch and do not.
bool Overlap(const unsigned char* a, const unsigned char* b, size_t n) {
  return n != 0 && a < b + n && b < a + n;
}

// The kept GCM context of one direction of the key (made and keyed on first
// use). Called under kept.lock.
EVP_CIPHER_CTX* KeptGcmContext(const KeyObject* key, KeyObject::KeptGcm& kept, bool encrypt) {
  if (kept.ctx != nullptr) return kept.ctx;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  const int enc = encrypt ? 1 : 0;
  // The steps depend on their order: the nonce length can be set only once the cipher is chosen,
  // and the key goes in last. No nonce is given here, as Gcm sets one for each call.
  if (EVP_CipherInit_ex(ctx, AesCipher(Mode::kGcm, key->key_length), nullptr, nullptr, nullptr,
                        enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmNonce, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key->key, nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  // Stored only when fully keyed, so after a failure kept.ctx is still null and the next call
  // tries again.
  kept.ctx = ctx;
  return ctx;
}

NTSTATUS Gcm(bool encrypt, KeyObject* key, const unsigned char* in, ULONG cb_in,
             BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* info, PUCHAR out, ULONG cb_out,
             ULONG* result) {
  // The size query comes before the checks on info, so it works without any cipher information.
  // GCM output is as long as its input, and the tag goes to its own buffer.
  if (out == nullptr) {
    *result = cb_in;
    return STATUS_SUCCESS;
  }
  // The nonce must be exactly 12 bytes, the length the kept contexts are set up for, and the tag
  // 12 to 16 bytes.
  if (info == nullptr || info->cbSize < sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO) ||
      info->dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION ||
      info->pbNonce == nullptr || info->cbNonce != kGcmNonce || info->pbTag == nullptr ||
      info->cbTag < 12 || info->cbTag > 16 || (info->cbAuthData != 0 && info->pbAuthData == nullptr))
    return STATUS_INVALID_PARAMETER;
  if (info->dwFlags & (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG | BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG))
    return STATUS_NOT_SUPPORTED;
  if (cb_out < cb_in) {
    *result = cb_in;
    return STATUS_BUFFER_TOO_SMALL;
  }
  KeyObject::KeptGcm& kept = key->gcm[encrypt ? 1 : 0];
  // Held until return, because the nonce, the running state and the tag all live in the shared
  // context.
  std::lock_guard<std::mutex> lock(kept.lock);
  EVP_CIPHER_CTX* ctx = KeptGcmContext(key, kept, encrypt);
  if (ctx == nullptr) return STATUS_NO_MEMORY;
  // Encryption writes straight into the caller's buffer (exactly in place
  // or apart from the input); everything else goes through the scratch.
  const bool direct = encrypt && (out == in || !Overlap(in, out, cb_in));
  // The extra 16 bytes also keep the scratch non-empty when cb_in is 0, so target is a real
  // pointer.
  unsigned char* target = direct ? out : Scratch(static_cast<size_t>(cb_in) + 16);
  auto wipe = [&] {
    if (!direct) OPENSSL_cleanse(target, static_cast<size_t>(cb_in) + 16);
  };
  int n = 0, fin = 0;
  // Passing null for cipher and key keeps the key already set up and replaces only the nonce,
  // which starts a new message.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, info->pbNonce, encrypt ? 1 : 0) != 1)
    return STATUS_UNSUCCESSFUL;
  // A null output pointer marks the bytes as additional authenticated data. It has to come before
  // the payload. Nothing has reached target yet, so these early returns need no wipe.
  if (info->cbAuthData != 0 &&
      EVP_CipherUpdate(ctx, nullptr, &n, info->pbAuthData, static_cast<int>(info->cbAuthData)) != 1)
    return STATUS_UNSUCCESSFUL;
  // The call above left the length of the authenticated data in n. With 20 such bytes and no
  // payload, target + n would otherwise point 20 bytes too far in the final call.
  n = 0;
  if (cb_in != 0 && EVP_CipherUpdate(ctx, target, &n, in, static_cast<int>(cb_in)) != 1) {
    wipe();
    return STATUS_UNSUCCESSFUL;
  }
  // For decryption the expected tag must be in place before the final call, which does the
  // comparison.
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(info->cbTag), info->pbTag) != 1) {
    wipe();
    return STATUS_UNSUCCESSFUL;
  }
  // For decryption a failure here means the tag did not match. The plaintext is still only in the
  // scratch, so wiping that discards it and out stays as it was.
  if (EVP_CipherFinal_ex(ctx, target + n, &fin) != 1) {
    wipe();
    return encrypt ? STATUS_UNSUCCESSFUL : STATUS_AUTH_TAG_MISMATCH;
  }
  // The tag exists only after the final call has succeeded.
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(info->cbTag), info->pbTag) != 1)
    return STATUS_UNSUCCESSFUL;
  // Reached for decryption once the tag has been accepted, and for encryption whose output partly
  // overlaps its input.
  if (!direct) {
    std::memmove(out, target, cb_in);
    wipe();
  }
  *result = cb_in;
  return STATUS_SUCCESS;
}

NTSTATUS Cbc(bool encrypt, KeyObject* key, const unsigned char* in, ULONG cb_in, PUCHAR iv,
             ULONG cb_iv, PUCHAR out, ULONG cb_out, ULONG* result, bool pad) {
  // Only padded encryption can take a partial block; the other three cases need whole blocks.
  if (!encrypt || !pad) {
    if (cb_in % kAesBlock != 0) return STATUS_INVALID_BUFFER_SIZE;
  }
  // Padded ciphertext holds at least one block. This also guarantees that target.back() below has
  // a byte to read.
  if (!encrypt && pad && cb_in == 0) return STATUS_INVALID_BUFFER_SIZE;
  // Padding always adds 1 to 16 bytes: 20 bytes become (20 / 16 + 1) * 16 = 32, and 16 also become
  // 32. For decryption this is an upper bound, since the padding length is not known yet.
  ULONG needed = encrypt && pad ? (cb_in / kAesBlock + 1) * kAesBlock : cb_in;
  if (out == nullptr) {
    *result = needed;
    return STATUS_SUCCESS;
  }
  if (iv == nullptr || cb_iv != kAesBlock) return STATUS_INVALID_PARAMETER;
  // Decryption is not checked here, because its true size is known only after the padding has been
  // removed.
  if (encrypt && cb_out < needed) {
    *result = needed;
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Working on copies lets the caller's input and output overlap in any way.
  std::vector<unsigned char> source(in, in + cb_in);
  if (encrypt && pad) {
    // Each added byte holds the number of added bytes: 20 bytes of input get twelve bytes of value
    // 12.
    auto fill = static_cast<unsigned char>(needed - cb_in);
    source.resize(needed, fill);
  }
  std::vector<unsigned char> target(source.size());
  CipherCtx c;
  if (c.ctx == nullptr) return STATUS_NO_MEMORY;
  int n = 0, fin = 0;
  // OpenSSL's own padding is switched off since it is added and checked here. Left on, encryption
  // would produce a further block for which target has no room, and decryption would strip the
  // padding itself.
  if (EVP_CipherInit_ex(c.ctx, AesCipher(Mode::kCbc, key->key_length), nullptr, key->key, iv,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1)
    return STATUS_UNSUCCESSFUL;
  if (!source.empty() &&
      EVP_CipherUpdate(c.ctx, target.data(), &n, source.data(), static_cast<int>(source.size())) != 1)
    return STATUS_UNSUCCESSFUL;
  if (EVP_CipherFinal_ex(c.ctx, target.data() + n, &fin) != 1) return STATUS_UNSUCCESSFUL;
  ULONG produced = static_cast<ULONG>(target.size());
  if (!encrypt && pad) {
    unsigned char fill = target.back();
    bool good = fill >= 1 && fill <= kAesBlock;
    // All fill bytes must agree, not just the last one.
    for (ULONG i = 0; good && i < fill; ++i) good = target[target.size() - 1 - i] == fill;
    if (!good) {
      OPENSSL_cleanse(target.data(), target.size());
      return STATUS_DATA_ERROR;
    }
    // Continuing the example, 32 decrypted bytes ending in twelve 12s leave 20.
    produced -= fill;
  }
  // Returns before the IV is advanced, so the caller can repeat the call with a larger buffer and
  // the same IV.
  if (cb_out < produced) {
    OPENSSL_cleanse(target.data(), target.size());
    *result = produced;
    return STATUS_BUFFER_TOO_SMALL;
  }
  // The IV becomes the last ciphertext block so that the next call continues the chain.
  const unsigned char* last_cipher = encrypt ? target.data() + target.size() - kAesBlock
                                             : source.data() + source.size() - kAesBlock;
  // With empty input there is no last block, and the IV stays as it is.
  if (!source.empty()) std::memcpy(iv, last_cipher, kAesBlock);
  if (produced) std::memcpy(out, target.data(), produced);
  OPENSSL_cleanse(target.data(), target.size());
  OPENSSL_cleanse(source.data(), source.size());
  *result = produced;
  return STATUS_SUCCESS;
}

// Common entry for both directions. padding is used only in GCM mode, where it points to the
// cipher information; iv and the block-padding flag matter only in CBC mode.
NTSTATUS Cipher(bool encrypt, BCRYPT_KEY_HANDLE hKey, PUCHAR in, ULONG cb_in, void* padding,
                PUCHAR iv, ULONG cb_iv, PUCHAR out, ULONG cb_out, ULONG* result, ULONG flags) {
  KeyObject* key = Lookup<KeyObject>(hKey, kKeyMagic);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  // result is required even when an output buffer is given. A null input is accepted if its length
  // is 0.
  if (result == nullptr || (cb_in != 0 && in == nullptr)) return STATUS_INVALID_PARAMETER;
  if (flags & ~BCRYPT_BLOCK_PADDING) return STATUS_INVALID_PARAMETER;
  if (key->mode == Mode::kGcm) {
    return Gcm(encrypt, key, in, cb_in,
               static_cast<BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*>(padding), out, cb_out, result);
  }
  return Cbc(encrypt, key, in, cb_in, iv, cb_iv, out, cb_out, result,
             (flags & BCRYPT_BLOCK_PADDING) != 0);
}

}  // namespace
}  // namespace zyl::platform

using namespace zyl::platform;

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                     LPCWSTR /*pszImplementation*/, ULONG dwFlags) {
  if (phAlgorithm == nullptr || pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  // The output handle has already been cleared, so each failure from here on leaves the caller
  // with null. HMAC is the only flag accepted.
  if (dwFlags & ~BCRYPT_ALG_HANDLE_HMAC_FLAG) return STATUS_INVALID_PARAMETER;
  static const struct {
    std::u16string_view name;
    AlgId id;
  } kAlgs[] = {{u"SHA1", AlgId::kSha1},     {u"SHA256", AlgId::kSha256},
               {u"SHA384", AlgId::kSha384}, {u"SHA512", AlgId::kSha512},
               {u"AES", AlgId::kAes},       {u"RNG", AlgId::kRng}};
  for (const auto& a : kAlgs) {
    if (!EqualsIgnoreCase(pszAlgId, a.name)) continue;
    bool hmac = (dwFlags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
    // HMAC needs a digest, so asking for it with AES or RNG finds no algorithm.
    if (hmac && !IsHash(a.id)) return STATUS_NOT_FOUND;
    auto* alg = new (std::nothrow) AlgObject();
    if (alg == nullptr) return STATUS_NO_MEMORY;
    alg->id = a.id;
    alg->hmac = hmac;
    Register(alg);
    *phAlgorithm = alg;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_FOUND;
}

// Hashes and keys created from this handle stay usable after it is closed, because they copied
// what they needed.
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG /*dwFlags*/) {
  AlgObject* alg = Lookup<AlgObject>(hAlgorithm, kAlgMagic);
  if (alg == nullptr || !Unregister(alg)) return STATUS_INVALID_HANDLE;
  alg->magic = 0;
  delete alg;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                           ULONG cbOutput, ULONG* pcbResult, ULONG /*dwFlags*/) {
  if (pszProperty == nullptr || pcbResult == nullptr) return STATUS_INVALID_PARAMETER;
  // MagicOf has confirmed that the object is live and which kind it is, and that is what makes
  // each cast below valid.
  switch (MagicOf(hObject)) {
    case kAlgMagic:
      return AlgProperty(static_cast<AlgObject*>(hObject), pszProperty, pbOutput, cbOutput,
                         pcbResult);
    case kKeyMagic:
      return KeyProperty(static_cast<KeyObject*>(hObject), pszProperty, pbOutput, cbOutput,
                         pcbResult);
    case kHashMagic:
      return HashProperty(static_cast<HashObject*>(hObject), pszProperty, pbOutput, cbOutput,
                          pcbResult);
    default:
      return STATUS_INVALID_HANDLE;
  }
}

// The chaining mode is the only property that can be set, on an AES algorithm or on a key. Setting
// it on an algorithm affects only keys generated later.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput,
                           ULONG cbInput, ULONG /*dwFlags*/) {
  if (pszProperty == nullptr) return STATUS_INVALID_PARAMETER;
  std::uint32_t magic = MagicOf(hObject);
  if (magic == 0) return STATUS_INVALID_HANDLE;
  if (std::u16string_view(pszProperty) != BCRYPT_CHAINING_MODE) return STATUS_NOT_SUPPORTED;
  Mode mode;
  if (magic == kAlgMagic) {
    auto* alg = static_cast<AlgObject*>(hObject);
    if (alg->id != AlgId::kAes) return STATUS_NOT_SUPPORTED;
    if (!ParseMode(pbInput, cbInput, &mode)) return STATUS_NOT_SUPPORTED;
    alg->mode.store(mode);
    return STATUS_SUCCESS;
  }
  if (magic == kKeyMagic) {
    if (!ParseMode(pbInput, cbInput, &mode)) return STATUS_NOT_SUPPORTED;
    // Kept GCM contexts need no reset: they depend on the key bytes alone, so they still fit if
    // the key returns to GCM.
    static_cast<KeyObject*>(hObject)->mode = mode;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
                          PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret,
                          ULONG cbSecret, ULONG dwFlags) {
  AlgObject* alg = Lookup<AlgObject>(hAlgorithm, kAlgMagic);
  if (alg == nullptr || !IsHash(alg->id)) return STATUS_INVALID_HANDLE;
  if (phHash == nullptr || (cbSecret != 0 && pbSecret == nullptr) ||
      (dwFlags & ~BCRYPT_HASH_REUSABLE_FLAG))
    return STATUS_INVALID_PARAMETER;
  // A caller's object buffer is accepted when it is large enough; the state
  // itself is kept by the library.
  if (pbHashObject != nullptr && cbHashObject < ObjectLength(alg->id))
    return STATUS_BUFFER_TOO_SMALL;
  HashObject* hash = nullptr;
  // A secret passed with a handle opened without the HMAC flag is ignored, not refused.
  NTSTATUS status = NewHash(alg, pbSecret, alg->hmac ? cbSecret : 0,
                            (dwFlags & BCRYPT_HASH_REUSABLE_FLAG) != 0, &hash);
  if (!BCRYPT_SUCCESS(status)) return status;
  // Registered only when complete, so no lookup can find a half-built object.
  Register(hash);
  *phHash = hash;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput,
                        ULONG /*dwFlags*/) {
  HashObject* hash = Lookup<HashObject>(hHash, kHashMagic);
  if (hash == nullptr || hash->finished) return STATUS_INVALID_HANDLE;
  if (cbInput != 0 && pbInput == nullptr) return STATUS_INVALID_PARAMETER;
  if (cbInput == 0) return STATUS_SUCCESS;
  int ok = hash->hmac ? EVP_MAC_update(hash->mac, pbInput, cbInput)
                      : EVP_DigestUpdate(hash->md, pbInput, cbInput);
  return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput,
                          ULONG /*dwFlags*/) {
  HashObject* hash = Lookup<HashObject>(hHash, kHashMagic);
  if (hash == nullptr || hash->finished) return STATUS_INVALID_HANDLE;
  // The length must match exactly, for example 32 for SHA-256; a larger buffer is refused as well.
  if (pbOutput == nullptr || cbOutput != DigestLength(hash->id)) return STATUS_INVALID_PARAMETER;
  int ok;
  if (hash->hmac) {
    size_t written = 0;
    ok = EVP_MAC_final(hash->mac, pbOutput, &written, cbOutput);
  } else {
    unsigned int written = 0;
    ok = EVP_DigestFinal_ex(hash->md, pbOutput, &written);
  }
  if (ok != 1) return STATUS_UNSUCCESSFUL;
  // A reusable object is restarted at once, so the next BCryptHashData begins a new message with
  // the same HMAC key.
  if (hash->reusable) {
    if (!StartHash(hash)) return STATUS_NO_MEMORY;
  } else {
    hash->finished = true;
  }
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  HashObject* hash = Lookup<HashObject>(hHash, kHashMagic);
  if (hash == nullptr || !Unregister(hash)) return STATUS_INVALID_HANDLE;
  hash->magic = 0;
  FreeHash(hash);
  return STATUS_SUCCESS;
}

// One-shot hash made of the calls above. Once the object exists it is destroyed on every path, and
// the status returned is that of the hashing, not of the cleanup.
NTSTATUS BCryptHash(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbSecret, ULONG cbSecret,
                    PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput, ULONG cbOutput) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(hAlgorithm, &hash, nullptr, 0, pbSecret, cbSecret, 0);
  if (!BCRYPT_SUCCESS(status)) return status;
  status = BCryptHashData(hash, pbInput, cbInput, 0);
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, pbOutput, cbOutput, 0);
  BCryptDestroyHash(hash);
  return status;
}

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                    PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret,
                                    ULONG cbSecret, ULONG /*dwFlags*/) {
  AlgObject* alg = Lookup<AlgObject>(hAlgorithm, kAlgMagic);
  if (alg == nullptr || alg->id != AlgId::kAes) return STATUS_INVALID_HANDLE;
  if (phKey == nullptr || pbSecret == nullptr || cbSecret == 0) return STATUS_INVALID_PARAMETER;
  // The caller's buffer is only checked for size; the key object itself is allocated here.
  if (pbKeyObject != nullptr && cbKeyObject < sizeof(KeyObject)) return STATUS_BUFFER_TOO_SMALL;
  auto* key = new (std::nothrow) KeyObject();
  if (key == nullptr) return STATUS_NO_MEMORY;
  // A copy, so later mode changes on the algorithm do not reach this key.
  key->mode = alg->mode.load();
  if (cbSecret == 16 || cbSecret == 24 || cbSecret == 32) {
    std::memcpy(key->key, pbSecret, cbSecret);
    key->key_length = cbSecret;
  } else {
    unsigned int n = 0;
    // The digest fills all 32 bytes of key->key, which matches the length set below.
    if (EVP_Digest(pbSecret, cbSecret, key->key, &n, EVP_sha256(), nullptr) != 1) {
      delete key;
      return STATUS_UNSUCCESSFUL;
    }
    key->key_length = 32;
  }
  Register(key);
  *phKey = key;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
  KeyObject* key = Lookup<KeyObject>(hKey, kKeyMagic);
  if (key == nullptr || !Unregister(key)) return STATUS_INVALID_HANDLE;
  key->magic = 0;
  for (auto& kept : key->gcm) EVP_CIPHER_CTX_free(kept.ctx);  // wipes their key schedules
  // Wiped before the delete, while the memory still belongs to the object.
  OPENSSL_cleanse(key->key, sizeof key->key);
  delete key;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                       void* pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput,
                       ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return Cipher(true, hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
                pcbResult, dwFlags);
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                       void* pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput,
                       ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return Cipher(false, hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
                pcbResult, dwFlags);
}

NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE hPrf, PUCHAR pbPassword, ULONG cbPassword,
                               PUCHAR pbSalt, ULONG cbSalt, ULONGLONG cIterations,
                               PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG dwFlags) {
  AlgObject* alg = Lookup<AlgObject>(hPrf, kAlgMagic);
  if (alg == nullptr) return STATUS_INVALID_HANDLE;
  // The handle must be a hash opened with the HMAC flag, since PBKDF2 uses HMAC as its
  // pseudorandom function.
  if (!IsHash(alg->id) || !alg->hmac) return STATUS_INVALID_PARAMETER;
  // The INT_MAX limits keep the casts to int below from changing a value, as OpenSSL takes lengths
  // and the iteration count as int.
  if ((cbPassword != 0 && pbPassword == nullptr) || (cbSalt != 0 && pbSalt == nullptr) ||
      cIterations == 0 || cIterations > INT_MAX || pbDerivedKey == nullptr ||
      cbDerivedKey == 0 || cbPassword > INT_MAX || cbSalt > INT_MAX || cbDerivedKey > INT_MAX ||
      dwFlags != 0)
    return STATUS_INVALID_PARAMETER;
  // Gives an empty password or salt a non-null pointer to go with its zero length.
  static const unsigned char kEmpty[1] = {0};
  int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(cbPassword ? pbPassword : kEmpty),
                             static_cast<int>(cbPassword), cbSalt ? pbSalt : kEmpty,
                             static_cast<int>(cbSalt), static_cast<int>(cIterations),
                             Digest(alg->id), static_cast<int>(cbDerivedKey), pbDerivedKey);
  return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                         ULONG dwFlags) {
  if (dwFlags & ~BCRYPT_USE_SYSTEM_PREFERRED_RNG) return STATUS_INVALID_PARAMETER;
  // There are two ways to call: with the system-preferred flag the handle must be null; without
  // it, it must be an open RNG handle.
  if (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) {
    if (hAlgorithm != nullptr) return STATUS_INVALID_PARAMETER;
  } else {
    AlgObject* alg = Lookup<AlgObject>(hAlgorithm, kAlgMagic);
    if (alg == nullptr || alg->id != AlgId::kRng) return STATUS_INVALID_HANDLE;
  }
  if (cbBuffer == 0) return STATUS_SUCCESS;
  if (pbBuffer == nullptr) return STATUS_INVALID_PARAMETER;
  while (cbBuffer > 0) {
    // RAND_bytes takes an int, so large requests go in pieces of at most 2^30 bytes: 3 GiB takes
    // three rounds. If a later round fails, the earlier pieces have already been written.
    int chunk = cbBuffer > (1u << 30) ? (1 << 30) : static_cast<int>(cbBuffer);
    if (RAND_bytes(pbBuffer, chunk) != 1) return STATUS_UNSUCCESSFUL;
    pbBuffer += chunk;
    cbBuffer -= static_cast<ULONG>(chunk);
  }
  return STATUS_SUCCESS;
}
