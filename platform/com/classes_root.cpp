// String values below HKEY_CLASSES_ROOT; see classes_root.h.
#include "platform/com/classes_root.h"

namespace zyl::platform {

bool GetClassesString(const std::u16string& key, const char16_t* name, std::u16string* out) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS)
    return false;
  std::u16string text(bytes / sizeof(char16_t) + 1, u'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(char16_t));
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text.data(),
                   &bytes) != ERROR_SUCCESS)
    return false;
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  *out = std::move(text);
  return true;
}

LSTATUS SetClassesString(const std::u16string& key, const char16_t* name,
                         const std::u16string& value) {
  return RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

}  // namespace zyl::platform
