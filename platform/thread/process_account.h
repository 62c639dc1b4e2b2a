// The account a process of this machine runs under, for code that must
// decide whether a partner process found by its id may be trusted.
//
// Stateless; any thread may call it.
#pragma once

#include <sys/types.h>

#include "platform/base/types.h"

namespace zyl::platform {

// The effective user id of the running process `process_id`; false (last
// error ERROR_INVALID_PARAMETER) when no such process runs or its account
// cannot be read.
bool GetProcessUserId(DWORD process_id, uid_t* uid);

}  // namespace zyl::platform
