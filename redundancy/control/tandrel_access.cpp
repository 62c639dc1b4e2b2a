/*
 * Decides whether a caller may connect or administer, from user and group names kept in the
 * registry. CheckCaller obtains the caller's identity and supplementary groups and passes them to
 * CallerAllowed, which compares them with the ids that AllowedUsers and AllowedGroups resolve from
 * the configured names. Nothing is cached, so a changed list counts from the next check on.
 */
#include "redundancy/control/tandrel_access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/base/utf.h"
#include "platform/instance/instance.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"

namespace zyl::redundancy {
namespace {

// The names of a REG_MULTI_SZ or ";"-separated REG_SZ value; `fallback`
// when the value is missing.
std::vector<std::string> ReadNames(const WCHAR* value, std::vector<std::string> fallback) {
  // The size passed on leaves out the last two characters, so at most 2046 are read and the zeroed
  // end remains.
  WCHAR buffer[2048] = {};
  DWORD size = sizeof buffer - sizeof(WCHAR) * 2;
  DWORD type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kRedundancyPolicyKey, value,
                   RRF_RT_REG_MULTI_SZ | RRF_RT_REG_SZ, &type, buffer, &size) != ERROR_SUCCESS)
    return fallback;
  std::vector<std::string> names;
  const size_t chars = size / sizeof(WCHAR);
  std::u16string current;
  // The loop runs one step past the data, and that extra null ends the last name. Spaces are
  // dropped and empty names skipped: "root; ops;" gives "root" and "ops". A value that is present
  // but empty gives no names, not the fallback.
  for (size_t i = 0; i <= chars; ++i) {
    const char16_t c = i < chars ? buffer[i] : u'\0';
    if (c == u'\0' || c == u';') {
      if (!current.empty()) names.push_back(zyl::platform::Utf16ToUtf8Lossy(current));
      current.clear();
    } else if (c != u' ') {
      current.push_back(c);
    }
  }
  return names;
}

bool GroupId(const std::string& name, gid_t* gid) {
  struct group entry;
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *gid = found->gr_gid;
  return true;
}

bool UserId(const std::string& name, uid_t* uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *uid = found->pw_uid;
  return true;
}

std::vector<gid_t> AllowedGroups(CallerRight right) {
  std::vector<gid_t> gids;
  auto add = [&gids](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      gid_t gid = 0;
      // A name the system does not know is skipped and grants nothing.
      if (GroupId(name, &gid)) gids.push_back(gid);
    }
  };
  const std::vector<std::string> admins = ReadNames(u"AdminGroups", {"root"});
  add(admins);
  if (right == CallerRight::kConnect) {
    std::vector<std::string> connect = ReadNames(u"ConnectGroups", {});
    // The product's group stands in only when no name is configured. A list whose names are all
    // unknown is not empty, so it does not bring that group in.
    if (connect.empty()) {
      gids.push_back(zyl::platform::ProductGroupId());
    } else {
      add(connect);
    }
  }
  return gids;
}

std::vector<uid_t> AllowedUsers(CallerRight right) {
  std::vector<uid_t> uids;
  std::vector<std::string> names = ReadNames(u"AdminUsers", {});
  // Admin users may connect too, so the connect list is added to theirs and does not replace it.
  if (right == CallerRight::kConnect) {
    std::vector<std::string> connect = ReadNames(u"ConnectUsers", {});
    names.insert(names.end(), connect.begin(), connect.end());
  }
  for (const std::string& name : names) {
    uid_t uid = 0;
    if (UserId(name, &uid)) uids.push_back(uid);
  }
  return uids;
}

// The supplementary groups of a process, from its status file.
std::vector<gid_t> ProcessGroups(pid_t pid) {
  std::vector<gid_t> groups;
  // No group line, an unreadable file or a pid of 0 gives an empty list; the caller is then judged
  // by uid and primary gid alone.
  if (pid <= 0) return groups;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream list(line.substr(7));
    long gid = -1;
    while (list >> gid) groups.push_back(static_cast<gid_t>(gid));
    break;
  }
  return groups;
}

}  // namespace

bool CallerAllowed(CallerRight right, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // Root passes before any list is read, so no registry setting can lock it out.
  if (uid == 0) return true;
  const std::vector<uid_t> users = AllowedUsers(right);
  if (std::find(users.begin(), users.end(), uid) != users.end()) return true;
  // One match is enough, through the primary group or a supplementary one.
  for (gid_t allowed : AllowedGroups(right)) {
    if (gid == allowed) return true;
    if (std::find(groups.begin(), groups.end(), allowed) != groups.end()) return true;
  }
  return false;
}

CallerCheck CheckCaller(CallerRight right) {
  CallerCheck check;
  zyl::platform::CallerIdentity who;
  // Without a caller identity the result carries this process's own ids, and no list is consulted.
  if (!zyl::platform::GetCallerIdentity(&who)) {
    check.allowed = true;
    check.uid = geteuid();
    check.pid = getpid();
    return check;
  }
  check.remote = true;
  check.uid = who.uid;
  check.pid = who.pid;
  check.allowed = CallerAllowed(right, who.uid, who.gid, ProcessGroups(who.pid));
  return check;
}

}  // namespace zyl::redundancy
