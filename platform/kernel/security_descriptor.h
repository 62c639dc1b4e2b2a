// Security descriptors, SIDs and access lists, and how they become the
// owner, group, mode and POSIX ACL of a named object's backing file.
//
// Identities: a SID names a Linux user or group, or one of the well-known
// principals:
//   S-1-5-18 (SY, local system), S-1-5-19 (LS), S-1-5-20 (NS) -> uid 0
//   S-1-5-32-544 (BA, administrators)                         -> gid 0
//   S-1-1-0 (WD, everyone), S-1-5-11 (AU), S-1-5-32-545 (BU)   -> "other"
//   S-1-3-0 (CO, creator owner)                                -> the file's owner
//   S-1-22-1-<uid>  a Linux user,   S-1-22-2-<gid>  a Linux group.
// "DA" (domain administrators) maps to nothing: this platform is never part
// of a domain, so SDDL naming it fails with ERROR_NONE_MAPPED.
//
// Descriptors: SECURITY_DESCRIPTOR is the absolute form (40 bytes, pointers
// to owner, group, SACL, DACL); SECURITY_DESCRIPTOR_RELATIVE the self-relative
// form (offsets from its start) that the SDDL conversion returns in one
// LocalAlloc block. All functions accept either form.
//
// On a backing file (ApplyObjectSecurity):
//   - owner: the descriptor's owner (a user SID), else the creating user;
//   - group: the descriptor's group (a group SID), else ProductGroupId();
//   - no descriptor, no DACL, or a NULL DACL: mode 0660. Deliberate
//     difference: a NULL DACL ("everyone may do everything") grants the
//     product's group, not the world: nothing of the product is ever
//     world-writable by default;
//   - a DACL: the owner keeps read/write (it must be able to use and close
//     what it made); each allow entry grants read/write (any write or
//     generic-all right) or read only; a deny entry of a principal removes
//     what a later allow entry would grant it. Everyone/AU/BU become the
//     "other" bits; users and groups other than the file's own become POSIX
//     ACL entries (written as the system.posix_acl_access attribute; no
//     library needed), with the mask set to their union.
//
// Any thread may call these; none keeps state but a cached group id.
#pragma once

#include <sys/stat.h>

#include "platform/base/access_rights.h"

#include "platform/instance/instance.h"

#include <sys/types.h>

#include "platform/base/types.h"

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];  // SubAuthorityCount entries
};

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;  // first DWORD of the SID, which follows in place
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};

struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;  // offsets from the start; 0 = none
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};

#define SECURITY_DESCRIPTOR_REVISION 1u
#define SECURITY_DESCRIPTOR_MIN_LENGTH 40u
#define SDDL_REVISION_1 1u
#define SE_OWNER_DEFAULTED 0x0001u
#define SE_GROUP_DEFAULTED 0x0002u
#define SE_DACL_PRESENT 0x0004u
#define SE_DACL_DEFAULTED 0x0008u
#define SE_SACL_PRESENT 0x0010u
#define SE_DACL_PROTECTED 0x1000u
#define SE_SELF_RELATIVE 0x8000u
#define ACL_REVISION 2u
#define ACCESS_ALLOWED_ACE_TYPE 0x0u
#define ACCESS_DENIED_ACE_TYPE 0x1u
#define OBJECT_INHERIT_ACE 0x1u
#define CONTAINER_INHERIT_ACE 0x2u
#define NO_PROPAGATE_INHERIT_ACE 0x4u
#define INHERIT_ONLY_ACE 0x8u
#define INHERITED_ACE 0x10u
#define SECURITY_MAX_SID_SIZE 68u

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL dacl_present, PACL dacl,
                               BOOL dacl_defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL dacl_present, PACL* dacl,
                               LPBOOL dacl_defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, LPBOOL defaulted);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD length, PSID destination, PSID source);
// SID texts: "S-1-..." or an SDDL alias ("SY", "BA", "WD", ...). The result
// is LocalAlloc'd; free it with LocalFree.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid);
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
// SDDL: "O:sid", "G:sid", "D:[P][AI](ace)(ace)..." with ACEs
// "(A|D;flags;rights;;;sid)"; flags OI CI NP IO ID; rights GA GR GW GX, KA KR
// KW KX, FA FR FW FX, or a number ("0x1f0003"). SACLs ("S:") are refused
// with ERROR_INVALID_PARAMETER. The result is one self-relative descriptor
// from LocalAlloc (free it with LocalFree).
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size);

namespace zyl::platform {

// ProductGroupId() (the product's group) comes from platform/instance/instance.h.

// The SID of a Linux user or group (S-1-22-1-uid / S-1-22-2-gid), LocalAlloc'd.
PSID SidForUser(uid_t uid);
PSID SidForGroup(gid_t gid);

// Sets owner, group, mode and ACL of the object file `fd` from `attributes`
// (null, or no descriptor = defaults). Returns ERROR_SUCCESS or the Win32
// error (ERROR_INVALID_SECURITY_DESCR for a malformed descriptor). On
// success *result, when given, is what the file is afterwards (as fstat
// tells, without asking again where nothing else can have changed it).
DWORD ApplyObjectSecurity(int fd, const SECURITY_ATTRIBUTES* attributes,
                          struct stat* result = nullptr);

}  // namespace zyl::platform
