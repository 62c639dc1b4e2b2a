/*
 * Derives the keys of the pre-shared-key mode and computes the check words of length prefixes.
 * Derive turns the pre-shared key into two sealing keys, one per direction, and a check-word key.
 * ForConnection mixes both nonces into the sealing keys but carries the check-word key and its
 * table over, so connections made from one base share the table. CheckWord looks there first and
 * computes only what is missing.
 */
#include "transport/tcp/security/psk_session_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"

namespace zyl::tcp {

namespace {

// The salt and the labels enter the derivation, so both ends need the same bytes. Different labels
// give independent keys from one secret.
constexpr std::string_view kExtractSalt = "zyl tcp transport pre-shared key v1";
constexpr std::string_view kLabelConnectingToListening = "seal connecting to listening";
constexpr std::string_view kLabelListeningToConnecting = "seal listening to connecting";
constexpr std::string_view kLabelCheckWord = "length check word";
constexpr std::string_view kLabelConnection = "connection keys v2";
constexpr DWORD kNonceLength = 32;  // PskKeyAgreement::kNonceLength

const BYTE* Bytes(std::string_view s) { return reinterpret_cast<const BYTE*>(s.data()); }

// HKDF-Expand for one block: T(1) = HMAC(prk, info || 0x01).
bool ExpandOne(CBCryptApi& api, const BYTE* prk, std::string_view info, BYTE* out) {
  // One block of 32 bytes is the whole output, so `out` needs room for that many. The 28-byte
  // label for connecting to listening makes a 29-byte input.
  std::vector<BYTE> input(info.size() + 1);
  std::memcpy(input.data(), info.data(), info.size());
  input.back() = 0x01;
  return api.HmacSha256(prk, CBCryptApi::kSha256Length, input.data(),
                        static_cast<DWORD>(input.size()), out);
}

}  // namespace

// The check words of one check-word key. `keyed_` is an HMAC-SHA-256
// context keyed once, with the label already absorbed; a word not yet in the
// table is computed on a copy of it (the length is all that is left to hash)
// and stored. Entries are single atomic words (0: not yet known, else
// kKnown | word), so any thread may read and fill the table at once; two
// threads that compute the same word store the same value.
class CheckWordTable {
 public:
  // The trailing parentheses zero the 65536 entries, which marks each word as not yet known.
  explicit CheckWordTable(const BYTE* key) : words_(new std::atomic<uint32_t>[kWords]()) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) keyed_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds a reference of its own
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    // On failure keyed_ becomes null again; Compute then returns false and CheckWord computes the
    // word from the key itself.
    if (keyed_ != nullptr &&
        (EVP_MAC_init(keyed_, key, PskSessionKeys::kKeyLength, params) != 1 ||
         EVP_MAC_update(keyed_, Bytes(kLabelCheckWord), kLabelCheckWord.size()) != 1)) {
      EVP_MAC_CTX_free(keyed_);
      keyed_ = nullptr;
    }
  }
  ~CheckWordTable() { EVP_MAC_CTX_free(keyed_); }  // cleanses the key schedule
  CheckWordTable(const CheckWordTable&) = delete;
  CheckWordTable& operator=(const CheckWordTable&) = delete;

  bool Find(WORD length, WORD* word) const {
    // Relaxed order is enough: an entry is complete in itself and announces no other data.
    const uint32_t entry = words_[length].load(std::memory_order_relaxed);
    if (entry == 0) return false;
    *word = static_cast<WORD>(entry);
    return true;
  }
  void Store(WORD length, WORD word) {
    // The extra bit tells a known word of zero from an empty entry: word 0 is stored as 0x10000,
    // and the cast in Find drops the bit again.
    words_[length].store(kKnown | word, std::memory_order_relaxed);
  }
  // The word through a copy of the kept context; false when the context
  // could not be made (the caller computes it from the key).
  bool Compute(WORD length, WORD* word) const {
    if (keyed_ == nullptr) return false;
    // The copy takes the length and the final step, so keyed_ stays as the constructor left it and
    // serves the next word.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
    // Low byte first, as in CheckWord's fallback; both must hash the same bytes or the word would
    // depend on the path taken.
    const BYTE input[2] = {static_cast<BYTE>(length), static_cast<BYTE>(length >> 8)};
    BYTE mac[CBCryptApi::kSha256Length];
    size_t written = 0;
    const bool ok = ctx != nullptr && EVP_MAC_update(ctx, input, sizeof input) == 1 &&
                    EVP_MAC_final(ctx, mac, &written, sizeof mac) == 1 && written == sizeof mac;
    EVP_MAC_CTX_free(ctx);
    if (!ok) return false;
    *word = static_cast<WORD>(mac[0] | mac[1] << 8);
    return true;
  }

 private:
  static constexpr size_t kWords = 65536;
  static constexpr uint32_t kKnown = 0x10000;
  EVP_MAC_CTX* keyed_ = nullptr;
  std::unique_ptr<std::atomic<uint32_t>[]> words_;
};

std::shared_ptr<const PskSessionKeys> PskSessionKeys::Derive(CBCryptApi& api, const BYTE* psk,
                                                             DWORD psk_length, HRESULT* result) {
  if (psk == nullptr || psk_length == 0) {
    if (result) *result = E_INVALIDARG;
    return nullptr;
  }
  // If a later step fails, dropping this object wipes the keys already written.
  std::shared_ptr<PskSessionKeys> keys(new PskSessionKeys(api));
  BYTE prk[CBCryptApi::kSha256Length];
  // The first HMAC is HKDF's extract step with the salt as its key; each expansion then uses
  // `prk`. The chain stops at the first failure.
  bool ok =
      api.HmacSha256(Bytes(kExtractSalt), static_cast<DWORD>(kExtractSalt.size()), psk, psk_length,
                     prk) &&
      ExpandOne(api, prk, kLabelConnectingToListening, keys->connecting_to_listening_.data()) &&
      ExpandOne(api, prk, kLabelListeningToConnecting, keys->listening_to_connecting_.data()) &&
      ExpandOne(api, prk, kLabelCheckWord, keys->check_word_.data());
  explicit_bzero(prk, sizeof prk);
  if (!ok) {
    if (result) *result = E_FAIL;
    return nullptr;
  }
  keys->check_words_ = std::make_shared<CheckWordTable>(keys->check_word_.data());
  if (result) *result = S_OK;
  return keys;
}

std::shared_ptr<const PskSessionKeys> PskSessionKeys::ForConnection(const BYTE* connecting_nonce,
                                                                   const BYTE* listening_nonce,
                                                                   HRESULT* result) const {
  if (connecting_nonce == nullptr || listening_nonce == nullptr) {
    if (result) *result = E_INVALIDARG;
    return nullptr;
  }
  // 18 label bytes and two nonces of 32 make 82 bytes. With fixed lengths no other pair of nonces
  // gives the same input, and swapping them gives other keys.
  BYTE input[kLabelConnection.size() + 2 * kNonceLength];
  std::memcpy(input, kLabelConnection.data(), kLabelConnection.size());
  std::memcpy(input + kLabelConnection.size(), connecting_nonce, kNonceLength);
  std::memcpy(input + kLabelConnection.size() + kNonceLength, listening_nonce, kNonceLength);
  std::shared_ptr<PskSessionKeys> keys(new PskSessionKeys(api_));
  // Each direction is keyed by its own base key, so the two results differ although they hash the
  // same input.
  const bool ok = api_.HmacSha256(connecting_to_listening_.data(), kKeyLength, input, sizeof input,
                                  keys->connecting_to_listening_.data()) &&
                  api_.HmacSha256(listening_to_connecting_.data(), kKeyLength, input, sizeof input,
                                  keys->listening_to_connecting_.data());
  if (!ok) {
    if (result) *result = E_FAIL;
    return nullptr;
  }
  keys->check_word_ = check_word_;
  keys->check_words_ = check_words_;
  if (result) *result = S_OK;
  return keys;
}

PskSessionKeys::~PskSessionKeys() {
  explicit_bzero(connecting_to_listening_.data(), kKeyLength);
  explicit_bzero(listening_to_connecting_.data(), kKeyLength);
  explicit_bzero(check_word_.data(), kKeyLength);
}

// Mirrors OpenKey: the connecting side's seal key is the listening side's open key. The pointer
// leads into this object and must not outlive it.
const BYTE* PskSessionKeys::SealKey(ConnectionRole role) const {
  return role == ConnectionRole::kConnecting ? connecting_to_listening_.data()
                                             : listening_to_connecting_.data();
}

const BYTE* PskSessionKeys::OpenKey(ConnectionRole role) const {
  return role == ConnectionRole::kConnecting ? listening_to_connecting_.data()
                                             : connecting_to_listening_.data();
}

bool PskSessionKeys::CheckWord(WORD length, WORD* word) const {
  if (check_words_->Find(length, word)) return true;
  if (check_words_->Compute(length, word)) {
    check_words_->Store(length, *word);
    return true;
  }
  // The same message that Compute hashes, in one piece: 17 label bytes and 2 length bytes.
  BYTE input[kLabelCheckWord.size() + 2];
  std::memcpy(input, kLabelCheckWord.data(), kLabelCheckWord.size());
  input[kLabelCheckWord.size()] = static_cast<BYTE>(length);
  input[kLabelCheckWord.size() + 1] = static_cast<BYTE>(length >> 8);
  BYTE mac[CBCryptApi::kSha256Length];
  // Nothing is stored on failure, so a later call tries again.
  if (!api_.HmacSha256(check_word_.data(), kKeyLength, input, sizeof input, mac)) return false;
  *word = static_cast<WORD>(mac[0] | mac[1] << 8);
  check_words_->Store(length, *word);
  return true;
}

}  // namespace zyl::tcp
