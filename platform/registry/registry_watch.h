// Change watches on registry keys: the machinery behind
// RegNotifyChangeKeyValue.
//
// A watch is one-shot: it fires once, when a change that matches it commits
// in any process of the instance, or when the key handle it was registered
// through is closed; then it is gone. Matching reads the store's change
// journal: a change (folded key path, kind) matches a watch on path P with
// filter F when its kind is in F and its path is P, or lies below P for a
// subtree watch; the deletion of P (or of a key above it) matches every
// watch on P.
//
// One watcher thread per process (started with the first watch) waits on
// the notify words of the stores being watched (futex_waitv) and calls the
// `fire` functions outside its lock. `fire` must not block for long.
#pragma once

#include <functional>

#include "platform/base/types.h"

namespace zyl::platform {

class RegistryKey;

// Registers a watch on `key` (a key handle or a predefined root). Returns a
// Win32 error; ERROR_ACCESS_DENIED when the handle lacks KEY_NOTIFY.
DWORD WatchRegistryKey(HKEY key, bool subtree, DWORD filter, std::function<void()> fire);

// Fires and removes every watch registered through `key` (its handle is
// being closed).
void CancelWatchesOf(const RegistryKey* key);

}  // namespace zyl::platform
