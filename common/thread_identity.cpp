#include "common/thread_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/errors.h"

namespace zyl::internal {

bool CaptureImpersonation(ImpersonationToken* token) {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0) return false;
  if (syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0) return false;
  if (ruid == euid && rgid == egid) return false;
  token->uid = euid;
  token->gid = egid;
  const long count = syscall(SYS_getgroups, 0, nullptr);
  token->groups.assign(count > 0 ? static_cast<std::size_t>(count) : 0, 0);
  if (count > 0 && syscall(SYS_getgroups, count, token->groups.data()) != count)
    token->groups.clear();
  return true;
}

HRESULT ApplyImpersonation(const ImpersonationToken& token) {
  ImpersonationToken current;
  if (CaptureImpersonation(&current) && current.uid == token.uid && current.gid == token.gid &&
      current.groups == token.groups) {
    return S_OK;  // the thread already runs as the client (it inherits its creator's ids)
  }
  // Back to the saved (privileged) user where that is allowed, so that the
  // groups may be set; then groups, group and user, in this order, since
  // after the user switch the thread may no longer change the others.
  syscall(SYS_setresuid, static_cast<uid_t>(-1), static_cast<uid_t>(0), static_cast<uid_t>(-1));
  if (syscall(SYS_setgroups, token.groups.size(), token.groups.data()) != 0 ||
      syscall(SYS_setresgid, static_cast<gid_t>(-1), token.gid, static_cast<gid_t>(-1)) != 0 ||
      syscall(SYS_setresuid, static_cast<uid_t>(-1), token.uid, static_cast<uid_t>(-1)) != 0) {
    return zyl::platform::HResultFromErrno();
  }
  return S_OK;
}

}  // namespace zyl::internal
