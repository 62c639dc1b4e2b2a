// The client identity a thread runs under while it impersonates the client of
// a security context (ImpersonateSecurityContext .. RevertSecurityContext).
//
// There are no access tokens here: impersonation records, for the calling
// thread only, the authenticated client principal ("user@REALM"). Functions
// that ask "who is the caller" (user name, group membership) read it from
// here; the process's own identity (uid) does not change. Thread-local: no
// lock, and nothing outlives the thread.
#pragma once

#include <string>

namespace zyl::platform {

// The principal the calling thread impersonates, or empty when it does not.
std::string ImpersonatedClientPrincipal();

}  // namespace zyl::platform
