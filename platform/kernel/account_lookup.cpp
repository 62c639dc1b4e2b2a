/*
 * Resolves account names to SIDs and answers a few questions about local accounts, trying a
 * constant table of principals before the system's group and user databases. Both
 * LookupAccountName forms check their arguments, let Resolve produce the SID bytes, domain and
 * kind, then let CopyAccount fill the caller's buffers; the wide form converts the name to UTF-8
 * first and the domain back afterwards. NetLocalGroupGetInfo shares the prefix stripping, the
 * table and the group lookup but bypasses Resolve, so a plain user name is not found there. What
 * the Net functions hand out comes from LocalAlloc and goes back through NetApiBufferFree.
 */
#include "platform/kernel/account_lookup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"

namespace zyl::platform {
namespace {

struct WellKnown {
  const char* name;
  const char* domain;
  const char* sid;
  SID_NAME_USE use;
  // Whether NetLocalGroupGetInfo reports the entry as a local group; Resolve ignores it.
  bool local_group;
};

const WellKnown kWellKnown[] = {
    {"SYSTEM", "NT AUTHORITY", "S-1-5-18", SidTypeWellKnownGroup, false},
    {"LOCAL SERVICE", "NT AUTHORITY", "S-1-5-19", SidTypeWellKnownGroup, false},
    {"NETWORK SERVICE", "NT AUTHORITY", "S-1-5-20", SidTypeWellKnownGroup, false},
    {"Authenticated Users", "NT AUTHORITY", "S-1-5-11", SidTypeWellKnownGroup, false},
    {"Everyone", "", "S-1-1-0", SidTypeWellKnownGroup, false},
    {"Administrators", "BUILTIN", "S-1-5-32-544", SidTypeAlias, true},
    {"Users", "BUILTIN", "S-1-5-32-545", SidTypeAlias, true},
};

// Folds ASCII letters only, independent of the locale; other bytes, including those of multi-byte
// UTF-8 characters, must match exactly.
bool EqualNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Callers ask here before the Linux databases, so a Linux group "users" is shadowed by the BUILTIN
// entry "Users".
const WellKnown* FindWellKnown(const std::string& name) {
  for (auto& w : kWellKnown)
    if (EqualNoCase(name, w.name)) return &w;
  return nullptr;
}

bool LinuxGroup(const std::string& name, gid_t* gid) {
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  // A missing entry is reported as a zero return with a null result, hence both tests. The entry's
  // strings live in buf, so only the number leaves the function.
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

bool LinuxUser(const std::string& name, uid_t* uid) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *uid = found->pw_uid;
  return true;
}

// For example, "build-server-eu-01.example.org" is cut to "build-server-eu-01", then to 15
// characters, giving "BUILD-SERVER-EU". Without a dot, find returns npos and substr keeps the
// whole name.
std::string HostDomain() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string d(host);
  d = d.substr(0, d.find('.'));
  if (d.size() > 15) d.resize(15);
  for (auto& c : d)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return d;
}

// Cuts at the first backslash only: "A\B\C" gives "B\C", and "HOST\" gives an empty name, which is
// why callers test for empty before asking the Linux databases.
std::string StripDomain(const std::string& name) {
  size_t slash = name.find('\\');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool IsLocal(const WCHAR* server) { return !server || !*server; }

// Resolves `name` (UTF-8, prefix allowed). False with ERROR_NONE_MAPPED.
bool Resolve(const std::string& full, std::vector<BYTE>* sid, std::string* domain,
             SID_NAME_USE* use) {
  std::string name = StripDomain(full);
  PSID p = nullptr;
  if (auto* w = FindWellKnown(name)) {
    if (!ConvertStringSidToSidA(w->sid, &p)) return false;
    *domain = w->domain;
    *use = w->use;
  } else {
    gid_t gid;
    uid_t uid;
    // The group is tried before the user, which decides the result for a name that is both.
    if (!name.empty() && LinuxGroup(name, &gid)) {
      p = SidForGroup(gid);
      *use = SidTypeAlias;
    } else if (!name.empty() && LinuxUser(name, &uid)) {
      p = SidForUser(uid);
      *use = SidTypeUser;
    } else {
      SetLastError(ERROR_NONE_MAPPED);
      return false;
    }
    *domain = HostDomain();
  }
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The SID is copied into the caller's vector so that the allocated one can be released here,
  // leaving callers nothing to free.
  sid->assign(static_cast<BYTE*>(p), static_cast<BYTE*>(p) + GetLengthSid(p));
  LocalFree(p);
  return true;
}

// Copies a resolved account out with the buffer-size convention of
// LookupAccountName (sizes in units of Char, the domain's terminator counted
// only when the buffer is too small).
template <class Char>
BOOL CopyAccount(const std::vector<BYTE>& bytes, const std::basic_string<Char>& dom,
                 SID_NAME_USE kind, PSID sid, LPDWORD sid_size, Char* domain,
                 LPDWORD domain_size, PSID_NAME_USE use) {
  // A null sid or domain counts as too small, which lets callers ask for sizes. Both sizes are
  // written even if only one buffer falls short, and nothing is copied. For the domain "BUILTIN"
  // this path reports 8 characters, success reports 7.
  if (!sid || *sid_size < bytes.size() || !domain || *domain_size < dom.size() + 1) {
    *sid_size = static_cast<DWORD>(bytes.size());
    *domain_size = static_cast<DWORD>(dom.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, bytes.data(), bytes.size());
  std::memcpy(domain, dom.c_str(), (dom.size() + 1) * sizeof(Char));
  *sid_size = static_cast<DWORD>(bytes.size());
  *domain_size = static_cast<DWORD>(dom.size());
  *use = kind;
  return TRUE;
}

LPWSTR NetString(const std::u16string& s) {
  auto* p = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(WCHAR)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

}  // namespace
}  // namespace zyl::platform

BOOL LookupAccountNameA(LPCSTR system, LPCSTR name, PSID sid, LPDWORD sid_size, LPSTR domain,
                        LPDWORD domain_size, PSID_NAME_USE use) {
  if (system && *system) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // sid and domain may be null here: CopyAccount answers that with the needed sizes.
  if (!name || !sid_size || !domain_size || !use) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<BYTE> bytes;
  std::string dom;
  SID_NAME_USE kind;
  if (!zyl::platform::Resolve(name, &bytes, &dom, &kind)) return FALSE;
  return zyl::platform::CopyAccount(bytes, dom, kind, sid, sid_size, domain, domain_size, use);
}

BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR name, PSID sid, LPDWORD sid_size, LPWSTR domain,
                        LPDWORD domain_size, PSID_NAME_USE use) {
  if (!zyl::platform::IsLocal(system)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!name || !sid_size || !domain_size || !use) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string utf8;
  // A name that cannot be converted is reported like an unknown account.
  if (!zyl::platform::Utf16ToUtf8(std::u16string_view(name, zyl::platform::WideLength(name)),
                                  &utf8)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  std::vector<BYTE> bytes;
  std::string dom8;
  SID_NAME_USE kind;
  if (!zyl::platform::Resolve(utf8, &bytes, &dom8, &kind)) return FALSE;
  return zyl::platform::CopyAccount(bytes, zyl::platform::Utf8ToUtf16Lossy(dom8), kind, sid,
                                    sid_size, domain, domain_size, use);
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uid_t uid = ::geteuid();
  std::u16string name;
  if (uid == 0) {
    name = u"SYSTEM";
  } else {
    std::vector<char> room(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, room.data(), room.size(), &found) != 0 || found == nullptr) {
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
    // pw_name points into room, so it must be converted before this block ends.
    name = zyl::platform::Utf8ToUtf16Lossy(found->pw_name);
  }
  // Counts the terminator on success as well as on failure, unlike the domain size in CopyAccount:
  // "SYSTEM" gives 7 either way.
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), needed * sizeof(WCHAR));
  *size = needed;
  return TRUE;
}

// Errors are the return value; this function does not set the last error itself.
NET_API_STATUS NetLocalGroupGetInfo(LPCWSTR server, LPCWSTR group, DWORD level, LPBYTE* buffer) {
  if (!zyl::platform::IsLocal(server)) return ERROR_NOT_SUPPORTED;
  if (!group || !buffer) return ERROR_INVALID_PARAMETER;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  std::u16string wide(group, zyl::platform::WideLength(group));
  std::string name;
  if (!zyl::platform::Utf16ToUtf8(wide, &name)) return NERR_GroupNotFound;
  name = zyl::platform::StripDomain(name);
  const auto* w = zyl::platform::FindWellKnown(name);
  gid_t gid;
  // A table match settles the answer alone: "Everyone" is refused even if a Linux group has that
  // name.
  bool found = w ? w->local_group : (!name.empty() && zyl::platform::LinuxGroup(name, &gid));
  if (!found) return NERR_GroupNotFound;
  // Table names come back in the table's spelling, so "builtin\administrators" yields
  // "Administrators"; a Linux name stays as given, without its prefix.
  std::u16string canonical =
      w ? zyl::platform::Utf8ToUtf16Lossy(w->name) : zyl::platform::Utf8ToUtf16Lossy(name);
  // One block: the record, then its strings (freed together).
  size_t strings = (canonical.size() + 1 + 1) * sizeof(WCHAR);
  // The larger record's size serves both levels, so the strings start at the same offset either
  // way.
  size_t head = sizeof(LOCALGROUP_INFO_1);
  // LPTR zeroes the block, which supplies the empty comment's terminator. "Users" needs 7 WCHARs:
  // five letters, its terminator and that one, with the comment at text + 6.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, head + strings));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* text = reinterpret_cast<WCHAR*>(block + head);
  std::memcpy(text, canonical.c_str(), (canonical.size() + 1) * sizeof(WCHAR));
  WCHAR* comment = text + canonical.size() + 1;  // empty, zeroed
  if (level == 0) {
    reinterpret_cast<LOCALGROUP_INFO_0*>(block)->lgrpi0_name = text;
  } else {
    auto* info = reinterpret_cast<LOCALGROUP_INFO_1*>(block);
    info->lgrpi1_name = text;
    info->lgrpi1_comment = comment;
  }
  *buffer = block;
  return NERR_Success;
}

NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* name, PNETSETUP_JOIN_STATUS status) {
  if (!zyl::platform::IsLocal(server)) return ERROR_NOT_SUPPORTED;
  if (!name || !status) return ERROR_INVALID_PARAMETER;
  *name = zyl::platform::NetString(u"WORKGROUP");
  // On this failure *name is null and *status is left untouched.
  if (!*name) return ERROR_NOT_ENOUGH_MEMORY;
  *status = NetSetupWorkgroupName;
  return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  if (!buffer) return NERR_Success;
  // LocalFree returns null on success and the handle itself on failure.
  return LocalFree(buffer) == nullptr ? NERR_Success : ERROR_INVALID_PARAMETER;
}
