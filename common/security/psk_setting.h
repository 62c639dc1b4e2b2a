// The pre-shared key of the TCP transport as the agent service configures
// it: REG_BINARY "PSK" under HKLM
// Software\Wow6432Node\Halvorn\ZYL\Discovery\Security, the key bytes
// protected with the platform's data protection (no entropy, no prompt, no
// flags), at most 1024 bytes; "Level" (DWORD, non-zero = secured) beside it.
// The agent derives the 128 key bytes from a pass phrase
// (DerivePreSharedKey).
//
// Key bytes live in SecretBytes, whose memory is wiped when it is released.
// Plain functions: any thread; the registry store serialises itself.
#pragma once

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/security/bcrypt_api.h"
#include "platform/base/types.h"

namespace zyl::tcp {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};
using SecretBytes = std::vector<BYTE, WipingAllocator<BYTE>>;

inline constexpr const WCHAR* kSecurityKeyPath =
    u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";
inline constexpr DWORD kMaxProtectedKeyLength = 1024;
inline constexpr DWORD kDerivedKeyLength = 128;
inline constexpr DWORD kPassPhraseIterations = 1000;

struct SecuritySetting {
  bool secured = false;  // "Level" non-zero
  SecretBytes psk;       // empty when none is configured or it cannot be read
};

// S_OK: unprotected into *plain; S_FALSE: the input was empty (*plain
// empty); otherwise the platform error as an HRESULT (*plain unchanged).
HRESULT UnprotectData(const BYTE* data, DWORD length, SecretBytes* plain);
// Reads "Level" and "PSK". Fails only when the key cannot be opened
// (HRESULT of the registry error); a PSK that is missing, not binary,
// longer than 1024 bytes or not unprotectable leaves *psk empty (traced).
HRESULT ReadSecuritySetting(SecuritySetting* setting);
// The agent's key: salt = SHA-256 of the pass phrase's UTF-16LE characters
// with the terminating null, then 128 bytes of PBKDF2-HMAC-SHA-256 over the
// same bytes with 1000 iterations.
bool DerivePreSharedKey(CBCryptApi& api, const std::u16string& pass_phrase, SecretBytes* key);
// Writes the key as the agent does (protected REG_BINARY "PSK"; an empty
// key deletes the value). Used by setup tools and tests.
HRESULT WritePreSharedKey(const SecretBytes& key);

}  // namespace zyl::tcp
