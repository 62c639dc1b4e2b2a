// Who may call the COM classes of the redundancy control.
//
// The administration (TandrelContainer, TandrelParse) is open to root and
// the members of the administrators' groups; the application connection
// (IRedundancyConnect) to those and the members of the connect groups.
// The groups and users are read at every check from HKLM
// "SOFTWARE\Halvorn\ZYL\Redundancy": "AdminGroups" and "AdminUsers",
// "ConnectGroups" and "ConnectUsers" (REG_MULTI_SZ of names, or REG_SZ
// with names separated by ";"). Defaults: the administrators' group is the
// group "root" (gid 0); the connect group is the product group of the
// instance. A call from inside the program itself is always allowed.
//
// Threads: any COM thread; nothing is cached.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace zyl::redundancy {

inline constexpr const WCHAR* kRedundancyPolicyKey = u"SOFTWARE\\Halvorn\\ZYL\\Redundancy";

enum class CallerRight { kAdminister, kConnect };

struct CallerCheck {
  bool allowed = false;
  bool remote = false;  // the call came from another process
  uid_t uid = 0;
  pid_t pid = 0;
};

// Checks the caller of the current incoming call.
CallerCheck CheckCaller(CallerRight right);

// Checks a given caller (`groups`: the caller's supplementary groups).
bool CallerAllowed(CallerRight right, uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

}  // namespace zyl::redundancy
