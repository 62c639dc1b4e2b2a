// The workstation's network-management information (level 100): platform,
// computer name, workgroup or domain, system version.
//
// The workgroup is the instance's setting when its registry holds one (HKLM
// "System\CurrentControlSet\Services\LanmanWorkstation\Parameters", value
// "Workgroup", REG_SZ, at most 256 characters), otherwise the computer's DNS domain (as
// GetComputerNameExW(ComputerNameDnsDomain) gives it), otherwise "WORKGROUP";
// it is never empty. The computer name is GetComputerNameW's. The version is
// that of the system the platform presents (10.0). Remote servers (a
// non-empty server name) fail with ERROR_NOT_SUPPORTED, other levels with
// ERROR_INVALID_LEVEL. The block comes from the Net API allocator: free it
// with NetApiBufferFree; the strings lie inside it. Any thread.
#pragma once

#include "platform/base/types.h"
#include "platform/kernel/account_lookup.h"

#define PLATFORM_ID_NT 500u

struct WKSTA_INFO_100 {
  DWORD wki100_platform_id;
  LPWSTR wki100_computername;
  LPWSTR wki100_langroup;
  DWORD wki100_ver_major;
  DWORD wki100_ver_minor;
};
using PWKSTA_INFO_100 = WKSTA_INFO_100*;
using LPWKSTA_INFO_100 = WKSTA_INFO_100*;

NET_API_STATUS NetWkstaGetInfo(LPCWSTR server, DWORD level, LPBYTE* buffer);
