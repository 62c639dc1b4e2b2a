// The system's security attributes for shared named kernel objects, in plain
// C form for callers that cannot use zyl::CBrevantSecAttributes. C linkage;
// no state, any thread.
#pragma once

#include "platform/base/types.h"

extern "C" {

// A SECURITY_ATTRIBUTES block owned by the caller: length and inherit flag
// as zyl::CBrevantSecAttributes sets them and its security descriptor (null
// when none could be built: the creating process's defaults then apply).
// Null when the block cannot be allocated. Free it with
// DeleteBrevantSecurityAttributes.
SECURITY_ATTRIBUTES* GetBrevantSecurityAttributes();

// Frees a block from GetBrevantSecurityAttributes and its descriptor; null
// is accepted.
void DeleteBrevantSecurityAttributes(SECURITY_ATTRIBUTES* attributes);
}
