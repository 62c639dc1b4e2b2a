#include "common/security/psk_setting.h"

#include <cstring>

#include "common/security/security_trace.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/crypto/data_protection.h"
#include "platform/registry/registry_api.h"

namespace zyl::tcp {

namespace {

class RegKey {
 public:
  ~RegKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

HRESULT UnprotectData(const BYTE* data, DWORD length, SecretBytes* plain) {
  if (data == nullptr || length == 0) {
    plain->clear();
    return S_FALSE;
  }
  DATA_BLOB in{length, const_cast<BYTE*>(data)};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    const DWORD error = GetLastError();
    SecurityTrace(kTraceError, 16, "CIOCPBase::UnprotectData - Failed to unprotect data (0x%x)",
                  static_cast<unsigned>(error));
    return HRESULT_FROM_WIN32(error);
  }
  plain->assign(out.pbData, out.pbData + out.cbData);
  explicit_bzero(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return S_OK;
}

HRESULT ReadSecuritySetting(SecuritySetting* setting) {
  RegKey key;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSecurityKeyPath, 0, KEY_READ, key.out());
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  DWORD level = 0, type = 0, size = sizeof level;
  if (RegQueryValueExW(key.get(), u"Level", nullptr, &type, reinterpret_cast<BYTE*>(&level),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    level = 0;
  }
  setting->secured = level != 0;
  setting->psk.clear();
  SecretBytes stored(kMaxProtectedKeyLength);
  size = kMaxProtectedKeyLength;
  status = RegQueryValueExW(key.get(), u"PSK", nullptr, &type, stored.data(), &size);
  if (status == ERROR_FILE_NOT_FOUND) return S_OK;
  if (status != ERROR_SUCCESS || type != REG_BINARY) {
    SecurityTrace(kTraceError, 16,
                  "ReadSecuritySetting - PSK not usable (status %d, type %d, %d bytes)",
                  static_cast<int>(status), static_cast<int>(type), static_cast<int>(size));
    return S_OK;
  }
  SecretBytes plain;
  if (UnprotectData(stored.data(), size, &plain) == S_OK) setting->psk = std::move(plain);
  return S_OK;
}

bool DerivePreSharedKey(CBCryptApi& api, const std::u16string& pass_phrase, SecretBytes* key) {
  SecretBytes phrase((pass_phrase.size() + 1) * 2);
  for (size_t i = 0; i <= pass_phrase.size(); ++i) {
    const char16_t c = i < pass_phrase.size() ? pass_phrase[i] : u'\0';
    phrase[2 * i] = static_cast<BYTE>(c);
    phrase[2 * i + 1] = static_cast<BYTE>(c >> 8);
  }
  BYTE* salt = nullptr;
  DWORD salt_length = 0;
  if (!api.CreateHash(phrase.data(), static_cast<DWORD>(phrase.size()), &salt, &salt_length))
    return false;
  SecretBytes derived(kDerivedKeyLength);
  const bool ok = api.PBKDF2(phrase.data(), static_cast<DWORD>(phrase.size()), salt, salt_length,
                             kPassPhraseIterations, derived.data(), kDerivedKeyLength);
  CBCryptApi::FreeBuffer(salt, salt_length);
  if (ok) *key = std::move(derived);
  return ok;
}

HRESULT WritePreSharedKey(const SecretBytes& key) {
  RegKey reg;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSecurityKeyPath, 0, nullptr, 0, KEY_WRITE,
                                   nullptr, reg.out(), nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (key.empty()) {
    status = RegDeleteValueW(reg.get(), u"PSK");
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND
               ? S_OK
               : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }
  DATA_BLOB in{static_cast<DWORD>(key.size()), const_cast<BYTE*>(key.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  status = RegSetValueExW(reg.get(), u"PSK", 0, REG_BINARY, out.pbData, out.cbData);
  LocalFree(out.pbData);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

}  // namespace zyl::tcp
