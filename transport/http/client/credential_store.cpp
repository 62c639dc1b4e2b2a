/*
 * Stores user names and passwords for hosts as encrypted registry values and reads them back. A
 * write joins user and password with a zero byte, seals them with CryptProtectData and sets the
 * value; a read fetches the blob, unseals it with the same entropy and splits it at the first zero
 * byte. The joined plain text is overwritten after use on both paths.
 */
#include "transport/http/client/credential_store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"
#include "platform/crypto/data_protection.h"
#include "platform/registry/registry_api.h"

namespace haskel {

namespace {

constexpr const WCHAR* kCredentialsKey = u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Haskel\\Credentials";
// Sealing and unsealing must pass the same bytes, so a changed text makes existing entries
// unreadable. The terminating zero is left out at both uses (sizeof - 1).
constexpr char kEntropy[] = "Haskel credentials";

// Lower-cases the host so that writing, reading and deleting agree whatever case the caller uses:
// kServer with "Web01" gives "server:web01". The cast to unsigned char is needed because tolower
// is undefined for negative values.
std::u16string ValueName(CredentialTarget target, const std::string& host) {
  std::string name = target == CredentialTarget::kServer ? "server:" : "proxy:";
  for (char c : host) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return zyl::platform::Utf8ToUtf16Lossy(name);
}

// The volatile pointer keeps the compiler from dropping stores to a buffer that is not read again.
void Wipe(std::vector<BYTE>& bytes) {
  volatile BYTE* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

// Reads the sealed blob of value `name`; false when it is missing, not
// binary, empty or implausibly large.
bool ReadSealed(HKEY key, const std::u16string& name, std::vector<BYTE>* sealed) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_BINARY ||
      size == 0 || size > 65536)
    return false;
  sealed->resize(size);
  // The value may change between the two queries, so type and status are checked again. One that
  // has grown fails here, and one that has shrunk is cut to its new size below.
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, sealed->data(), &size) != ERROR_SUCCESS ||
      type != REG_BINARY)
    return false;
  sealed->resize(size);
  return true;
}

// Unseals "<user>\0<password>"; false when the blob is not one of ours.
bool Unseal(std::vector<BYTE>& sealed, std::string* user, std::string* password) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
  DATA_BLOB entropy{static_cast<DWORD>(sizeof(kEntropy) - 1), reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
  DATA_BLOB out{};
  // With UI forbidden the call fails instead of prompting, which a process without a desktop could
  // not answer.
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
  std::vector<BYTE> plain(out.pbData, out.pbData + out.cbData);
  std::memset(out.pbData, 0, out.cbData);
  LocalFree(out.pbData);
  // "bob\0pw" splits at index 3 into "bob" and "pw". A user name therefore cannot contain a zero
  // byte, while a password can; without a separator the outputs stay untouched.
  const auto separator = std::find(plain.begin(), plain.end(), BYTE{0});
  const bool ok = separator != plain.end();
  if (ok) {
    user->assign(plain.begin(), separator);
    password->assign(separator + 1, plain.end());
  }
  Wipe(plain);
  return ok;
}

void WipeString(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

bool ReadStoredCredentials(CredentialTarget target, const std::string& host, std::string* user,
                           std::string* password) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCredentialsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  std::vector<BYTE> sealed;
  const bool found = ReadSealed(key, ValueName(target, host), &sealed);
  RegCloseKey(key);
  return found && Unseal(sealed, user, password);
}

std::vector<StoredCredentialEntry> ListStoredCredentials() {
  std::vector<StoredCredentialEntry> entries;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCredentialsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return entries;
  for (DWORD index = 0;; ++index) {
    WCHAR name[16384];
    // Reset on each pass, because RegEnumValueW replaces the capacity with the length of the name,
    // not counting its terminator.
    DWORD chars = 16384;
    if (RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    StoredCredentialEntry entry;
    const std::u16string wide(name, chars);
    entry.name = zyl::platform::Utf16ToUtf8Lossy(wide);
    for (auto [prefix, target] : {std::pair{"server:", CredentialTarget::kServer},
                                  std::pair{"proxy:", CredentialTarget::kProxy}}) {
      const std::string p = prefix;
      // "server:web01" yields the host "web01"; a bare "server:" has no host and stays unknown.
      if (entry.name.size() > p.size() && entry.name.compare(0, p.size(), p) == 0) {
        entry.known = true;
        entry.target = target;
        entry.host = entry.name.substr(p.size());
      }
    }
    std::vector<BYTE> sealed;
    std::string password;
    // Looked up by the name as enumerated, since the UTF-8 copy may have lost characters. The
    // password is unsealed just to prove the entry readable and is wiped at once.
    entry.readable = ReadSealed(key, wide, &sealed) && Unseal(sealed, &entry.user, &password);
    WipeString(password);
    Wipe(sealed);
    entries.push_back(std::move(entry));
  }
  RegCloseKey(key);
  return entries;
}

DWORD DeleteStoredCredentials(CredentialTarget target, const std::string& host) {
  HKEY key = nullptr;
  DWORD status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCredentialsKey, 0, KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return status;
  status = RegDeleteValueW(key, ValueName(target, host).c_str());
  RegCloseKey(key);
  return status;
}

DWORD WriteStoredCredentials(CredentialTarget target, const std::string& host, const std::string& user,
                             const std::string& password) {
  std::vector<BYTE> plain(user.begin(), user.end());
  plain.push_back(0);
  plain.insert(plain.end(), password.begin(), password.end());
  DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
  DATA_BLOB entropy{static_cast<DWORD>(sizeof(kEntropy) - 1), reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
  DATA_BLOB out{};
  const BOOL sealed = CryptProtectData(&in, u"Haskel", &entropy, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out);
  Wipe(plain);
  // Wipe makes no API call, so the last error is still that of CryptProtectData.
  if (!sealed) return GetLastError();
  HKEY key = nullptr;
  DWORD status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCredentialsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                 nullptr);
  if (status == ERROR_SUCCESS) {
    const std::u16string name = ValueName(target, host);
    status = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, out.pbData, out.cbData);
    RegCloseKey(key);
  }
  LocalFree(out.pbData);
  return status;
}

}  // namespace haskel
