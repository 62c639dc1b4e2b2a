// RegistryKeyHolder: an open registry key closed when the holder goes, for
// the library's registration (writes) and its interface descriptions (reads).
// One thread uses a holder at a time.
#pragma once

#include <string>

#include "platform/registry/registry_api.h"

namespace zyl::ferrox {

class RegistryKeyHolder {
 public:
  RegistryKeyHolder() = default;
  RegistryKeyHolder(const RegistryKeyHolder&) = delete;
  RegistryKeyHolder& operator=(const RegistryKeyHolder&) = delete;
  ~RegistryKeyHolder() {
    if (h_) RegCloseKey(h_);
  }
  LSTATUS Create(HKEY parent, const std::u16string& path) {
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_, nullptr);
  }
  LSTATUS Open(HKEY parent, const std::u16string& path, REGSAM access = KEY_READ) {
    return RegOpenKeyExW(parent, path.c_str(), 0, access, &h_);
  }
  HKEY get() const { return h_; }
  // Number of subkeys; 0 when it cannot be read.
  DWORD SubKeyCount() const {
    DWORD n = 0;
    if (RegQueryInfoKeyW(h_, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
      return 0;
    return n;
  }

 private:
  HKEY h_ = nullptr;
};

}  // namespace zyl::ferrox
