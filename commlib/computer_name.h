// The computer's NetBIOS name for callers that may one day want a cluster
// name in its place. C linkage; no state, any thread.
#pragma once

#include "platform/base/types.h"

extern "C" {

// Copies the computer's NetBIOS name into `buffer` (`*size` characters,
// cleared first) and sets `*size` to its length. Nonzero on success; 0 for a
// null size or buffer, or when the name does not fit, and then `*size` holds
// the characters needed, terminator included, and the buffer is empty. No
// cluster name is consulted.
BOOL GetComputerOrClusterName(LPWSTR buffer, LPDWORD size);
}
