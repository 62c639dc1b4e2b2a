// The identity that a thread impersonates, carried from a creating thread to
// the thread it creates (internal to this library).
//
// A thread impersonates when its effective user or group differs from its
// real one: it switched its own credentials (per thread, with the raw
// set*id system calls, since the C library's wrappers change every thread of
// the process). A new thread takes over the creator's effective ids and
// supplementary groups; where the process may not switch credentials (no
// CAP_SETUID / CAP_SETGID) applying fails and the thread keeps the process's
// identity.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/base/types.h"

namespace zyl::internal {

struct ImpersonationToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// True (and *token filled) when the calling thread impersonates.
bool CaptureImpersonation(ImpersonationToken* token);
// Switches the calling thread to `token`; S_OK or the failure as HRESULT.
HRESULT ApplyImpersonation(const ImpersonationToken& token);

}  // namespace zyl::internal
