/*
 * Answers NetShareGetInfo for the local machine, at level 2 only, from a registry table with one
 * REG_MULTI_SZ value per share. The value's NAME=text lines are parsed into local variables that
 * start with defaults, and only a non-empty PATH is required. The result is one allocated block,
 * the structure followed by the strings it points to, so the caller has a single pointer to free.
 */
#include "platform/registry/share_info.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/upper_case.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace {

bool IsLocalServer(LPCWSTR server) {
  if (server == nullptr || *server == 0) return true;
  std::u16string name(server);
  if (name.rfind(u"\\\\", 0) == 0) name.erase(0, 2);
  std::u16string local;
  DWORD error = ERROR_SUCCESS;
  zyl::platform::ComputerNameOf(ComputerNameNetBIOS, &local, &error);
  // Without the empty test, a server given as two backslashes alone would equal a computer name
  // that could not be read.
  return !local.empty() && zyl::platform::UpperCaseString(name) == zyl::platform::UpperCaseString(local);
}

// The numeric text of a line; `fallback` when it holds no number.
DWORD Number(const std::u16string& text, DWORD fallback) {
  if (text.empty()) return fallback;
  unsigned long long value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return fallback;
    value = value * 10 + static_cast<unsigned>(c - u'0');
    // Checking after each digit keeps the 64-bit value from overflowing however long the text is.
    // 4294967295 is accepted; 4294967296 gives the fallback.
    if (value > 0xFFFFFFFFull) return fallback;
  }
  return static_cast<DWORD>(value);
}

}  // namespace

NET_API_STATUS NetShareGetInfo(LPCWSTR server, LPCWSTR netname, DWORD level, LPBYTE* buffer) {
  if (!buffer || !netname) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!IsLocalServer(server)) return ERROR_NOT_SUPPORTED;
  if (level != 2) return ERROR_INVALID_LEVEL;
  if (*netname == 0) return NERR_NetNameNotFound;
  // The two extra zero units are left out of the size given to the registry call, so the line scan
  // below meets a terminator even if the stored data has none.
  std::vector<WCHAR> value(kMaxShareValueChars + 2, 0);
  DWORD size = static_cast<DWORD>((value.size() - 2) * sizeof(WCHAR));
  DWORD type = 0;
  const LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, kShareTableKey, netname, RRF_RT_ANY, &type, value.data(), &size);
  if (status == ERROR_FILE_NOT_FOUND) return NERR_NetNameNotFound;
  if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && type != REG_MULTI_SZ)) return ERROR_INVALID_DATA;
  if (status != ERROR_SUCCESS) return static_cast<NET_API_STATUS>(status);

  std::u16string path, remark;
  bool has_path = false;
  DWORD share_type = STYPE_DISKTREE, permissions = 0, max_uses = SHI_USES_UNLIMITED;
  const size_t chars = size / sizeof(WCHAR);
  for (size_t at = 0; at < chars && value[at] != 0;) {
    std::u16string line(value.data() + at);
    at += line.size() + 1;
    const size_t equals = line.find(u'=');
    if (equals == std::u16string::npos) continue;
    const std::u16string key = zyl::platform::UpperCaseString(line.substr(0, equals));
    const std::u16string text = line.substr(equals + 1);
    if (key == u"PATH") {
      path = text;
      has_path = true;
    } else if (key == u"REMARK") {
      remark = text;
    } else if (key == u"TYPE") {
      // The fallback is the value held so far: after TYPE=1, a later TYPE=x leaves 1 in place,
      // while a later valid number replaces it.
      share_type = Number(text, share_type);
    } else if (key == u"PERMISSIONS") {
      permissions = Number(text, permissions);
    } else if (key == u"MAXUSES") {
      max_uses = Number(text, max_uses);
    }
  }
  if (!has_path || path.empty()) return ERROR_INVALID_DATA;

  const std::u16string name(netname);
  const size_t bytes =
      sizeof(SHARE_INFO_2) + (name.size() + 1 + remark.size() + 1 + path.size() + 1 + 1) * sizeof(WCHAR);
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, bytes));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<SHARE_INFO_2*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + sizeof(SHARE_INFO_2));
  const auto put = [&text](const std::u16string& s) {
    std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    WCHAR* placed = text;
    text += s.size() + 1;
    return placed;
  };
  info->shi2_netname = put(name);
  info->shi2_remark = put(remark);
  info->shi2_path = put(path);
  info->shi2_passwd = put(std::u16string());
  info->shi2_type = share_type;
  info->shi2_permissions = permissions;
  info->shi2_max_uses = max_uses;
  info->shi2_current_uses = 0;
  *buffer = block;
  return NERR_Success;
}
