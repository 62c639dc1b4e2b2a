#include "platform/module/string_resource.h"

#include <dlfcn.h>

#include <string>

#include "platform/base/code_page.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"

namespace {

// The text of `id` in the module's table, or nullptr (error already set).
const char16_t* FindString(HINSTANCE module, UINT id, size_t* length) {
  void* handle = module != nullptr ? static_cast<void*>(module) : static_cast<void*>(GetModuleHandleW(nullptr));
  const auto* table =
      handle != nullptr ? static_cast<const ZYL_STRING_RESOURCE*>(dlsym(handle, "ZylStringResources")) : nullptr;
  if (table != nullptr) {
    for (; table->text != nullptr; ++table) {
      if (table->id != id) continue;
      size_t n = 0;
      while (table->text[n] != u'\0') ++n;
      if (n == 0) break;
      *length = n;
      return table->text;
    }
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

}  // namespace

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = 0;
  const char16_t* text = FindString(hInstance, uID, &length);
  if (cchBufferMax == 0) {
    *reinterpret_cast<const WCHAR**>(lpBuffer) = text;
    return text != nullptr ? static_cast<int>(length) : 0;
  }
  if (text == nullptr) {
    lpBuffer[0] = 0;
    return 0;
  }
  size_t n = length < static_cast<size_t>(cchBufferMax - 1) ? length : static_cast<size_t>(cchBufferMax - 1);
  for (size_t i = 0; i < n; ++i) lpBuffer[i] = static_cast<WCHAR>(text[i]);
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = 0;
  const char16_t* text = FindString(hInstance, uID, &length);
  if (text == nullptr) {
    lpBuffer[0] = 0;
    return 0;
  }
  int bytes = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0,
                                  nullptr, nullptr);
  std::string converted(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), converted.data(), bytes,
                        nullptr, nullptr);
  }
  size_t n = converted.size() < static_cast<size_t>(cchBufferMax - 1) ? converted.size()
                                                                      : static_cast<size_t>(cchBufferMax - 1);
  for (size_t i = 0; i < n; ++i) lpBuffer[i] = converted[i];
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}
