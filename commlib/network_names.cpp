/*
 * Resolves a share name to its local folder and writes text to standard error. ShareFolder matches
 * the host against ComputerName, then searches a fresh list from EnumerateShares, which has PathOf
 * pick the folder out of each registry value. Nothing is kept between calls, so a changed share
 * table shows at the next lookup.
 */
#include "commlib/network_names.h"

#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace zyl::venlow {
namespace {

// The "Path=" line of a share's REG_MULTI_SZ value.
std::u16string PathOf(const std::u16string& lines) {
  static const std::u16string kPrefix = u"Path=";
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find(u'\0', start);
    if (end == std::u16string::npos) end = lines.size();
    // The prefix matches in either case: "path=C:\Data" yields "C:\Data". The length test comes
    // first so that a shorter line is never compared.
    if (end - start >= kPrefix.size() &&
        _wcsnicmp(lines.c_str() + start, kPrefix.c_str(), kPrefix.size()) == 0)
      return lines.substr(start + kPrefix.size(), end - start - kPrefix.size());
    start = end + 1;
  }
  return {};
}

}  // namespace

bool IsNetworkDrive(const WCHAR*) { return false; }

std::u16string ComputerName() {
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return {};
  // On success size holds the length without the terminator.
  return std::u16string(name, size);
}

bool EnumerateShares(std::vector<ShareInfo>* shares) {
  shares->clear();
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kShareTableKey, 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  bool ok = true;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD name_chars = 256;
    DWORD type = 0;
    DWORD bytes = 0;
    rc = RegEnumValueW(key, index, name, &name_chars, nullptr, &type, nullptr, &bytes);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
      ok = false;
      break;
    }
    if (type != REG_MULTI_SZ) continue;
    // The spare unit also covers an odd byte count: 7 bytes give 4 units, room for 8 bytes.
    std::u16string data(bytes / 2 + 1, u'\0');
    DWORD data_bytes = bytes;
    // A value deleted or grown since it was enumerated fails here and is skipped; the listing goes
    // on.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &data_bytes) != ERROR_SUCCESS)
      continue;
    data.resize(data_bytes / 2);
    shares->push_back({std::u16string(name, name_chars), PathOf(data)});
  }
  RegCloseKey(key);
  return ok;
}

std::u16string ShareFolder(const WCHAR* share, const WCHAR* host) {
  if (!share || !host) return {};
  const std::u16string self = ComputerName();
  // The host must be the bare name, in either case; a leading "\\" does not match.
  if (self.empty() || _wcsicmp(host, self.c_str()) != 0) return {};
  std::vector<ShareInfo> shares;
  if (!EnumerateShares(&shares)) return {};
  for (const ShareInfo& s : shares)
    if (_wcsicmp(s.name.c_str(), share) == 0) return s.path;
  return {};
}

void DebugOutput(const WCHAR* text) {
  if (!text) return;
  std::string narrow;
  if (!zyl::platform::Utf16ToUtf8(text, &narrow)) return;
  std::fwrite(narrow.data(), 1, narrow.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zyl::venlow
