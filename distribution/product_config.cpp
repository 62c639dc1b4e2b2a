/*
 * Finds the product's configuration path in an INI file in the Windows directory: the key Path
 * first, then KALMOPath. If both are empty, the result is S_OK with an empty path.
 */
#include "distribution/product_config.h"

#include <vector>

#include "platform/base/errors.h"
#include "platform/files/path_info.h"
#include "platform/files/profile.h"

namespace zyl::distribution {
namespace {

std::u16string ReadDcfValue(const std::u16string& file, const char16_t* key) {
  std::vector<WCHAR> buffer(260);
  for (;;) {
    DWORD n = GetPrivateProfileStringW(u"DCF", key, nullptr, buffer.data(), static_cast<DWORD>(buffer.size()),
                                       file.c_str());
    // A result that fills the buffer may be cut off: with 260 characters of room, 258 are
    // accepted, while 259 lead to another read with 520.
    if (n + 1 < buffer.size()) return std::u16string(buffer.data(), n);
    buffer.resize(buffer.size() + 260);
  }
}

}  // namespace

HRESULT ReadProductConfigPath(std::u16string* path) {
  path->clear();
  std::vector<WCHAR> dir(MAX_PATH);
  UINT n = GetWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  // When the buffer is too small, the return value is the size needed, terminator included.
  if (n >= dir.size()) {
    dir.resize(n);
    n = GetWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  }
  if (n == 0 || n >= dir.size()) return HRESULT_FROM_WIN32(GetLastError());
  const std::u16string file = std::u16string(dir.data(), n) + u"\\BREVANT.CFG";
  // Cleared so that an older error is not mistaken for a missing file.
  SetLastError(ERROR_SUCCESS);
  std::u16string value = ReadDcfValue(file, u"Path");
  if (value.empty()) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    value = ReadDcfValue(file, u"KALMOPath");
  }
  *path = value;
  return S_OK;
}

}  // namespace zyl::distribution
