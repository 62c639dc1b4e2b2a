// The share information of the local server (level 2): a share's name,
// type, remark, permissions, use limits, local path and password.
//
// The shares are the instance's share table: HKLM
// "SYSTEM\CurrentControlSet\Services\LanmanServer\Shares", one REG_MULTI_SZ
// value per share, named as the share, whose lines are "Name=value" pairs:
// "Path", "Remark", "Type", "Permissions", "MaxUses" (as the Windows server
// keeps them). A share without a value fails with NERR_NetNameNotFound; a
// value that is not REG_MULTI_SZ, longer than kMaxShareValueChars or
// without a Path fails with ERROR_INVALID_DATA. The server name must be
// empty, null, or this computer's name (with or without a leading "\\");
// other servers fail with ERROR_NOT_SUPPORTED; other levels with
// ERROR_INVALID_LEVEL. The block comes from the Net API allocator: free it
// with NetApiBufferFree; the strings lie inside it. Any thread.
#pragma once

#include "platform/base/types.h"
#include "platform/kernel/account_lookup.h"

#define NERR_NetNameNotFound 2310u
#define STYPE_DISKTREE 0u
#define SHI_USES_UNLIMITED 0xFFFFFFFFu

inline constexpr const WCHAR* kShareTableKey = u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
inline constexpr DWORD kMaxShareValueChars = 8192;

struct SHARE_INFO_2 {
  LPWSTR shi2_netname;
  DWORD shi2_type;
  LPWSTR shi2_remark;
  DWORD shi2_permissions;
  DWORD shi2_max_uses;
  DWORD shi2_current_uses;
  LPWSTR shi2_path;
  LPWSTR shi2_passwd;
};
using PSHARE_INFO_2 = SHARE_INFO_2*;
using LPSHARE_INFO_2 = SHARE_INFO_2*;

NET_API_STATUS NetShareGetInfo(LPCWSTR server, LPCWSTR netname, DWORD level, LPBYTE* buffer);
