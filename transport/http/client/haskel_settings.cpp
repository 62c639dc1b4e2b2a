#include "transport/http/client/haskel_settings.h"

#include <cctype>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"

namespace haskel {

DWORD ReadTimeoutMs(const WCHAR* value_name, DWORD default_ms) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return default_ms;
  DWORD type = 0, value = 0, size = sizeof(value);
  const LSTATUS status = RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return default_ms;
  const uint64_t ms = static_cast<uint64_t>(value) * 1000;
  return ms > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<DWORD>(ms);
}

std::vector<std::string> ReadNegotiateHosts() {
  std::vector<std::string> hosts;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return hosts;
  WCHAR text[1024] = {};
  DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
  const LSTATUS status = RegQueryValueExW(key, u"NegotiateHosts", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return hosts;
  const std::string all = zyl::platform::Utf16ToUtf8Lossy(std::u16string(text));
  std::string current;
  for (char c : all + ";") {
    if (c == ';' || c == ',' || c == ' ' || c == '\t') {
      if (!current.empty()) hosts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return hosts;
}

}  // namespace haskel
