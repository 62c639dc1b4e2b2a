/*
 * Turns Windows-style names into Linux paths by text rules alone; only CanonicalPath asks the file
 * system. The wide and pointer variants check or convert their argument and end in MapPathA, which
 * holds the rules and writes its result only on success.
 */
#include "platform/files/path_map.h"

#include <climits>
#include <cstdlib>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/instance/instance.h"

namespace zyl::platform {

bool MapPathA(std::string_view name, std::string* out) {
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Linux calls stop at the first NUL, so such a name would reach another file than its text says.
  if (name.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string path(name);
  // Done first, so the prefix tests below need only the '/' spelling.
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.rfind("//?/", 0) == 0) {
    path.erase(0, 4);
    if (path.rfind("UNC/", 0) == 0) {
      SetLastError(ERROR_BAD_NETPATH);
      return false;
    }
  } else if (path.rfind("//", 0) == 0) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  if (path.size() >= 2 && path[1] == ':') {
    char letter = path[0];
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
    if (letter < 'a' || letter > 'z') {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    std::string rest = path.substr(2);
    std::string mapped = InstanceRoot() + "/drive_" + letter;
    // "C:dir" and "C:\dir" both end in "/drive_c/dir"; a bare "C:" ends in "/drive_c".
    if (!rest.empty() && rest[0] != '/') mapped += '/';
    mapped += rest;
    path = std::move(mapped);
  }
  *out = std::move(path);
  return true;
}

bool MapPath(std::u16string_view name, std::string* out) {
  std::string utf8;
  if (!Utf16ToUtf8(name, &utf8)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  return MapPathA(utf8, out);
}

bool MapName(LPCWSTR name, std::string* out) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return MapPath(name, out);
}

bool MapNameA(LPCSTR name, std::string* out) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return MapPathA(name, out);
}

bool CanonicalPath(std::u16string_view name, std::u16string* out) {
  std::string mapped;
  if (!MapPath(name, &mapped)) return false;
  char resolved[PATH_MAX];
  // Resolves links before it applies "..", unlike the lexical GetFullPathNameW, and fails unless
  // the name exists.
  if (realpath(mapped.c_str(), resolved) == nullptr) {
    SetLastErrorFromErrno();
    return false;
  }
  *out = Utf8ToUtf16Lossy(resolved);
  return true;
}

}  // namespace zyl::platform
