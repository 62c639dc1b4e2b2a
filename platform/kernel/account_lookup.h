// Local accounts as SIDs: account names to SIDs and back, local groups, and
// the computer's (never) domain membership.
//
// Accounts are the Linux users and groups (SIDs as in security_descriptor.h)
// plus the well-known principals: "SYSTEM", "LOCAL SERVICE", "NETWORK
// SERVICE" (NT AUTHORITY), "Administrators", "Users" (BUILTIN), "Everyone",
// "Authenticated Users"; their names match without regard to case. Linux
// group names match exactly. A name may carry a "DOMAIN\" prefix, which is
// ignored: there is only the local computer.
//
// Any thread may call these; they keep no state. Differences from Windows:
//  - a name that is both a Linux user and a Linux group (a user-private
//    group) resolves to the group, since Windows never has both;
//  - the domain returned for a Linux account is the host name cut at the
//    first dot, upper case (the configured computer name of the instance is
//    not consulted);
//  - remote systems/servers (non-null, non-empty) fail with
//    ERROR_NOT_SUPPORTED;
//  - the computer is never joined to a domain: NetGetJoinInformation reports
//    the workgroup "WORKGROUP".
#pragma once

#include "platform/base/types.h"
#include "platform/kernel/security_descriptor.h"

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
};
using PSID_NAME_USE = SID_NAME_USE*;

using NET_API_STATUS = DWORD;
#define NERR_Success 0u
#define NERR_GroupNotFound 2220u

struct LOCALGROUP_INFO_0 {
  LPWSTR lgrpi0_name;
};
struct LOCALGROUP_INFO_1 {
  LPWSTR lgrpi1_name;
  LPWSTR lgrpi1_comment;
};

enum NETSETUP_JOIN_STATUS {
  NetSetupUnknownStatus = 0,
  NetSetupUnjoined,
  NetSetupWorkgroupName,
  NetSetupDomainName,
};
using PNETSETUP_JOIN_STATUS = NETSETUP_JOIN_STATUS*;

// With too small buffers: FALSE, ERROR_INSUFFICIENT_BUFFER and the sizes
// needed in *sid_size (bytes) and *domain_size (characters with terminator).
// Unknown name: ERROR_NONE_MAPPED.
BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR name, PSID sid, LPDWORD sid_size, LPWSTR domain,
                        LPDWORD domain_size, PSID_NAME_USE use);
BOOL LookupAccountNameA(LPCSTR system, LPCSTR name, PSID sid, LPDWORD sid_size, LPSTR domain,
                        LPDWORD domain_size, PSID_NAME_USE use);
// The account of the calling process (its effective user): "SYSTEM" for
// root, which is this platform's local system account, else the Linux user
// name. *size is in characters: on entry the buffer's room, on success the
// name's length with its terminator; a small buffer fails with
// ERROR_INSUFFICIENT_BUFFER and the room needed in *size. A user without a
// name fails with ERROR_NONE_MAPPED.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
// Levels 0 and 1; *buffer from the Net API allocator (NetApiBufferFree).
NET_API_STATUS NetLocalGroupGetInfo(LPCWSTR server, LPCWSTR group, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* name, PNETSETUP_JOIN_STATUS status);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);
