#include "transport/http/pdu/registry_number.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"

namespace HttpSettings {

long ReadNumber(const WCHAR* key_name, const WCHAR* value_name, long default_value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return default_value;
  BYTE data[1024 + sizeof(WCHAR)] = {};
  DWORD type = 0, size = 1024;
  const LSTATUS status = RegQueryValueExW(key, value_name, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return default_value;
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD value = 0;
    std::memcpy(&value, data, sizeof value);
    return static_cast<long>(static_cast<int32_t>(value));
  }
  if (type != REG_SZ) return default_value;
  std::u16string text(reinterpret_cast<const char16_t*>(data), size / sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  const std::string narrow = zyl::platform::Utf16ToUtf8Lossy(text);
  if (narrow.empty()) return default_value;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(narrow.c_str(), &end, 10);
  if (errno != 0 || end == narrow.c_str() || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return default_value;
  return value;
}

}  // namespace HttpSettings
