// CTeleCrypto: the cipher of V2 discovery telegrams, and DeriveTelegramKey,
// which turns the administrator's pass phrase into the key material that
// every computer of the plant network (and the TCP transport) shares.
//
// Kind 2 is AES through the platform cryptography wrapper (CBCryptApi) with
// the sub-kind as chaining mode (2 GCM, 1 CBC with padding); its output is
// the wrapper's 72-byte cipher header followed by the ciphertext. Kind 1 (a
// legacy cipher) is not provided: Init refuses it, so such telegrams never
// decrypt. The key material is held in wiping memory and never traced.
//
// Ownership: reference counted (AddRef/Release, atomic); the agent, its V2
// encoder and its decoder each hold one reference. Threads: Encrypt and
// Decrypt may overlap on different threads (the key object, made once by
// Init, serialises its cipher calls); Init runs before the object is shared.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/security/bcrypt_api.h"
#include "common/security/psk_setting.h"
#include "platform/base/types.h"

namespace zyl::agent {

class CTeleCrypto {
 public:
  static constexpr int kKindNone = 0;
  static constexpr int kKindCryptoApi = 1;
  static constexpr int kKindBCrypt = 2;
  static constexpr int kSubKindGcm = 2;
  // Bytes the kind-2 output adds to the region.
  static constexpr DWORD kOverhead = 72;

  CTeleCrypto();
  CTeleCrypto(const CTeleCrypto&) = delete;
  CTeleCrypto& operator=(const CTeleCrypto&) = delete;

  ULONG AddRef();
  ULONG Release();

  HRESULT Init(const BYTE* key_material, DWORD length, int kind, int sub_kind);
  int Kind() const { return m_kind; }
  int SubKind() const { return m_subKind; }

  // Replaces region[0 .. *length) by its encryption (sealed in place, no
  // allocation); `room` bytes are writable. Too little room: *length = 0,
  // E_INVALIDARG, region unchanged; a failure of the cipher wipes
  // region[0 .. room) and gives *length = 0.
  HRESULT Encrypt(BYTE* region, DWORD* length, DWORD room);
  // Replaces region[0 .. *length) by the decrypted bytes (shorter).
  HRESULT Decrypt(BYTE* region, DWORD* length);

 private:
  ~CTeleCrypto();
  HRESULT LastStatus() const;

  std::atomic<LONG> m_refs{0};
  std::unique_ptr<tcp::CBCryptApi> m_bcrypt;
  // Made from the key material by Init; declared after m_bcrypt, which it
  // must not outlive.
  std::unique_ptr<tcp::CBCryptApi::KeptKey> m_sealKey;
  int m_kind = kKindNone;
  int m_subKind = 0;
};

// A held reference on a CTeleCrypto.
class TeleCryptoRef {
 public:
  TeleCryptoRef() = default;
  explicit TeleCryptoRef(CTeleCrypto* cipher) : m_p(cipher) {
    if (m_p) m_p->AddRef();
  }
  TeleCryptoRef(const TeleCryptoRef& other) : TeleCryptoRef(other.m_p) {}
  TeleCryptoRef& operator=(TeleCryptoRef other) {
    std::swap(m_p, other.m_p);
    return *this;
  }
  ~TeleCryptoRef() {
    if (m_p) m_p->Release();
  }
  CTeleCrypto* get() const { return m_p; }
  CTeleCrypto* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  CTeleCrypto* m_p = nullptr;
};

// Key material of a pass phrase: provider kind 2 gives the 128 bytes of the
// shared derivation (tcp::DerivePreSharedKey); other kinds E_INVALIDARG.
HRESULT DeriveTelegramKey(const WCHAR* pass_phrase, int provider_kind, int algorithm,
                          tcp::SecretBytes* key_material);

}  // namespace zyl::agent
