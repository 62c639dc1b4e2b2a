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

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/types.h"

namespace zyl::platform {

class RegistryKey;

// Registers a watch on `key` (a key handle or a predefined root). Returns a
// Win32 error; ERROR_ACCESS_DENIED when the handle lacks KEY_NOTIFY.
DWORD WatchRegistryKey(HKEY key, bool subtree, DWORD filter, std::function<void()> fire);

// Fires and removes every watch registered through `key` (its handle is
// being closed).
void CancelWatchesOf(const RegistryKey* key);

// Where the registry of the current instance stands: its root and the count
// of the writes its processes committed, from the store's notify word
// (bumped after each commit). A reader that takes the mark before it reads
// may keep what it read while the mark stays the same: any write committed
// after its read changes the mark. False when the store cannot be opened or
// has no notify word (then nothing read may be kept). A writer that dies
// between its commit and its bump leaves the mark unchanged until the next
// write, as it leaves watches waiting.
struct RegistryMark {
  std::string root;
  std::uint32_t writes = 0;
  bool operator==(const RegistryMark& o) const { return writes == o.writes && root == o.root; }
};
bool CurrentRegistryMark(RegistryMark* mark);

}  // namespace zyl::platform
