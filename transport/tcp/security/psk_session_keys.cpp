#include "transport/tcp/security/psk_session_keys.h"

#include <string.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"

namespace zyl::tcp {

namespace {

constexpr std::string_view kExtractSalt = "zyl tcp transport pre-shared key v1";
constexpr std::string_view kLabelConnectingToListening = "seal connecting to listening";
constexpr std::string_view kLabelListeningToConnecting = "seal listening to connecting";
constexpr std::string_view kLabelCheckWord = "length check word";
constexpr std::string_view kLabelConnection = "connection keys v2";
constexpr DWORD kNonceLength = 32;  // PskKeyAgreement::kNonceLength

const BYTE* Bytes(std::string_view s) { return reinterpret_cast<const BYTE*>(s.data()); }

// HKDF-Expand for one block: T(1) = HMAC(prk, info || 0x01).
bool ExpandOne(CBCryptApi& api, const BYTE* prk, std::string_view info, BYTE* out) {
  std::vector<BYTE> input(info.size() + 1);
  std::memcpy(input.data(), info.data(), info.size());
  input.back() = 0x01;
  return api.HmacSha256(prk, CBCryptApi::kSha256Length, input.data(),
                        static_cast<DWORD>(input.size()), out);
}

}  // namespace

std::shared_ptr<const PskSessionKeys> PskSessionKeys::Derive(CBCryptApi& api, const BYTE* psk,
                                                             DWORD psk_length, HRESULT* result) {
  if (psk == nullptr || psk_length == 0) {
    if (result) *result = E_INVALIDARG;
    return nullptr;
  }
  std::shared_ptr<PskSessionKeys> keys(new PskSessionKeys(api));
  BYTE prk[CBCryptApi::kSha256Length];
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
  BYTE input[kLabelConnection.size() + 2 * kNonceLength];
  std::memcpy(input, kLabelConnection.data(), kLabelConnection.size());
  std::memcpy(input + kLabelConnection.size(), connecting_nonce, kNonceLength);
  std::memcpy(input + kLabelConnection.size() + kNonceLength, listening_nonce, kNonceLength);
  std::shared_ptr<PskSessionKeys> keys(new PskSessionKeys(api_));
  const bool ok = api_.HmacSha256(connecting_to_listening_.data(), kKeyLength, input, sizeof input,
                                  keys->connecting_to_listening_.data()) &&
                  api_.HmacSha256(listening_to_connecting_.data(), kKeyLength, input, sizeof input,
                                  keys->listening_to_connecting_.data());
  if (!ok) {
    if (result) *result = E_FAIL;
    return nullptr;
  }
  keys->check_word_ = check_word_;
  if (result) *result = S_OK;
  return keys;
}

PskSessionKeys::~PskSessionKeys() {
  explicit_bzero(connecting_to_listening_.data(), kKeyLength);
  explicit_bzero(listening_to_connecting_.data(), kKeyLength);
  explicit_bzero(check_word_.data(), kKeyLength);
}

const BYTE* PskSessionKeys::SealKey(ConnectionRole role) const {
  return role == ConnectionRole::kConnecting ? connecting_to_listening_.data()
                                             : listening_to_connecting_.data();
}

const BYTE* PskSessionKeys::OpenKey(ConnectionRole role) const {
  return role == ConnectionRole::kConnecting ? listening_to_connecting_.data()
                                             : connecting_to_listening_.data();
}

bool PskSessionKeys::CheckWord(WORD length, WORD* word) const {
  BYTE input[kLabelCheckWord.size() + 2];
  std::memcpy(input, kLabelCheckWord.data(), kLabelCheckWord.size());
  input[kLabelCheckWord.size()] = static_cast<BYTE>(length);
  input[kLabelCheckWord.size() + 1] = static_cast<BYTE>(length >> 8);
  BYTE mac[CBCryptApi::kSha256Length];
  if (!api_.HmacSha256(check_word_.data(), kKeyLength, input, sizeof input, mac)) return false;
  *word = static_cast<WORD>(mac[0] | mac[1] << 8);
  return true;
}

}  // namespace zyl::tcp
