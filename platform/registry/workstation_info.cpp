/*
 * Answers a level-100 workstation query with one allocated block holding the record and the two
 * strings it points to. The entry point checks its arguments, asks for the computer name, then
 * lets a helper choose the workgroup from the registry, the DNS domain or a fixed default. Nothing
 * is kept between calls, so a changed setting shows in the next answer.
 */
#include "platform/registry/workstation_info.h"

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace {

constexpr const WCHAR* kWorkstationKey = u"System\\CurrentControlSet\\Services\\LanmanWorkstation\\Parameters";
constexpr size_t kMaxGroupChars = 256;

// The configured workgroup; empty when there is none or it cannot be read.
std::u16string ConfiguredWorkgroup() {
  WCHAR text[kMaxGroupChars + 1] = {};
  DWORD size = sizeof text - sizeof(WCHAR);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kWorkstationKey, u"Workgroup", RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS) {
    return std::u16string();
  }
  return std::u16string(text);
}

// An error from the domain lookup is not looked at: if the name stays empty, the default applies.
std::u16string Workgroup() {
  std::u16string group = ConfiguredWorkgroup();
  if (group.empty()) {
    DWORD error = ERROR_SUCCESS;
    zyl::platform::ComputerNameOf(ComputerNameDnsDomain, &group, &error);
  }
  if (group.size() > kMaxGroupChars) group.resize(kMaxGroupChars);
  return group.empty() ? std::u16string(u"WORKGROUP") : group;
}

}  // namespace

NET_API_STATUS NetWkstaGetInfo(LPCWSTR server, DWORD level, LPBYTE* buffer) {
  // Tested before the buffer, so a remote request returns with *buffer untouched, while a wrong
  // level leaves it null.
  if (server && *server) return ERROR_NOT_SUPPORTED;
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (level != 100) return ERROR_INVALID_LEVEL;
  std::u16string computer;
  DWORD error = ERROR_SUCCESS;
  zyl::platform::ComputerNameOf(ComputerNameNetBIOS, &computer, &error);
  const std::u16string group = Workgroup();
  // One block: the record, then both strings with their terminators.
  const size_t bytes = sizeof(WKSTA_INFO_100) + (computer.size() + 1 + group.size() + 1) * sizeof(WCHAR);
  // A single allocation lets one free release everything. For PLANT7 and PLANTNET the strings add
  // 7 + 9 = 16 units, 32 bytes.
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, bytes));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<WKSTA_INFO_100*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + sizeof(WKSTA_INFO_100));
  std::memcpy(text, computer.c_str(), (computer.size() + 1) * sizeof(WCHAR));
  info->wki100_computername = text;
  text += computer.size() + 1;
  std::memcpy(text, group.c_str(), (group.size() + 1) * sizeof(WCHAR));
  info->wki100_langroup = text;
  info->wki100_platform_id = PLATFORM_ID_NT;
  info->wki100_ver_major = 10;
  info->wki100_ver_minor = 0;
  *buffer = block;
  return NERR_Success;
}
