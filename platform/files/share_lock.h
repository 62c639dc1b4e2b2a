// Windows share modes between all handles of all processes of the machine
// instance.
//
// Every open of a file with read, write or delete access holds a ShareLock on
// the file. Its state lives in a companion lock file, one per file identity
// (device and inode), in the instance's runtime directory (<root>/run/share,
// owner and product group only; the lock files hold no data). Processes of
// different instances do not see each other's share modes, as two computers
// do not. Each open
// takes, through its own open file description (OFD locks: the kernel drops
// them when the description is closed or its process dies, so a crash never
// leaves a file locked):
//   - a shared lock on byte 1+i for each access it has (i: 0 read, 1 write,
//     2 delete), and
//   - a shared lock on byte 4+i for each access it does not share.
// A new open conflicts when another holds "does not share X" for an access X
// it asks for, or holds access X that the new open does not share. Checking
// and taking the locks happens under an exclusive lock on byte 0 (the guard),
// so two opens that race never both succeed. The last holder removes the lock
// file under the guard; an opener that finds its lock file unlinked after
// taking the guard starts over with a fresh one.
//
// Opens with no data access (attribute queries) take no ShareLock and never
// conflict, as on Windows. A ShareLock belongs to one file object; it is not
// thread-safe itself (the kernel serialises between holders).
#pragma once

#include <sys/types.h>

#include "platform/base/types.h"

namespace zyl::platform {

// Data access kinds, as bits.
inline constexpr DWORD kShareRead = 1;
inline constexpr DWORD kShareWrite = 2;
inline constexpr DWORD kShareDelete = 4;

class ShareLock {
 public:
  ShareLock() = default;
  ~ShareLock() { Release(); }
  ShareLock(const ShareLock&) = delete;
  ShareLock& operator=(const ShareLock&) = delete;

  // Takes the locks for an open with `access` (kShare* bits of the data access
  // asked for) sharing `share`. False with ERROR_SHARING_VIOLATION on a
  // conflict, or another error when the lock file cannot be used.
  bool Acquire(dev_t device, ino_t inode, DWORD access, DWORD share);
  // Drops the locks (and the lock file when no one else holds it).
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// One-shot test of whether an open with `access` and `share` would conflict
// with the opens that exist now (for delete, rename and copy).
bool CheckShareAccess(dev_t device, ino_t inode, DWORD access, DWORD share);

}  // namespace zyl::platform
