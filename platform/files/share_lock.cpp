#include "platform/files/share_lock.h"

#include "platform/instance/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/base/errors.h"

namespace zyl::platform {
namespace {

// Lock files live in the instance's runtime directory (owner and product
// group only), one per file identity. The directories are made when the
// first lock file is (OpenGuarded), not on every look-up.
std::string LockDirectory() { return InstanceRoot() + "/run/share"; }
constexpr off_t kGuard = 0;
constexpr off_t kAccessBase = 1;
constexpr off_t kDenyBase = 4;

std::string LockPath(dev_t device, ino_t inode) {
  char name[96];
  std::snprintf(name, sizeof(name), "/%llx-%llx.lock", static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return LockDirectory() + name;
}

bool Lock(int fd, int command, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  int rc;
  do {
    rc = fcntl(fd, command, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True when another open file description holds a lock on [start, start+length).
bool HeldByOthers(int fd, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume held
  return fl.l_type != F_UNLCK;
}

// Opens the lock file of the identity and takes its guard.
int OpenGuarded(const std::string& path) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0 && errno == ENOENT && !RuntimeDir().empty()) {
      EnsureDirectory(LockDirectory(), 0770);
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    }
    if (fd < 0) {
      SetLastErrorFromErrno();
      return -1;
    }
    fchmod(fd, 0660);
    if (!Lock(fd, F_OFD_SETLKW, F_WRLCK, kGuard, 1)) {
      SetLastErrorFromErrno();
      close(fd);
      return -1;
    }
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) == 0 && stat(path.c_str(), &by_path) == 0 && by_fd.st_ino == by_path.st_ino &&
        by_fd.st_dev == by_path.st_dev)
      return fd;
    close(fd);  // removed by its last holder meanwhile: start over
  }
}

bool Conflicts(int fd, DWORD access, DWORD share) {
  for (int i = 0; i < 3; ++i) {
    const DWORD bit = 1u << i;
    if ((access & bit) && HeldByOthers(fd, kDenyBase + i, 1)) return true;
    if (!(share & bit) && HeldByOthers(fd, kAccessBase + i, 1)) return true;
  }
  return false;
}

// With the guard held: removes the lock file when nobody else uses it.
void RemoveIfUnused(int fd, const std::string& path) {
  if (!HeldByOthers(fd, kAccessBase, 6)) unlink(path.c_str());
}

}  // namespace

bool ShareLock::Acquire(dev_t device, ino_t inode, DWORD access, DWORD share) {
  Release();
  const std::string path = LockPath(device, inode);
  int fd = OpenGuarded(path);
  if (fd < 0) return false;
  if (Conflicts(fd, access, share)) {
    close(fd);  // the file is in use by the conflicting holder: leave it
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    const DWORD bit = 1u << i;
    bool ok = true;
    if (access & bit) ok = ok && Lock(fd, F_OFD_SETLK, F_RDLCK, kAccessBase + i, 1);
    if (!(share & bit)) ok = ok && Lock(fd, F_OFD_SETLK, F_RDLCK, kDenyBase + i, 1);
    if (!ok) {
      SetLastErrorFromErrno();
      RemoveIfUnused(fd, path);
      close(fd);
      return false;
    }
  }
  Lock(fd, F_OFD_SETLK, F_UNLCK, kGuard, 1);
  fd_ = fd;
  device_ = device;
  inode_ = inode;
  return true;
}

void ShareLock::Release() {
  if (fd_ < 0) return;
  Lock(fd_, F_OFD_SETLKW, F_WRLCK, kGuard, 1);
  Lock(fd_, F_OFD_SETLK, F_UNLCK, kAccessBase, 6);
  RemoveIfUnused(fd_, LockPath(device_, inode_));
  close(fd_);  // drops the guard
  fd_ = -1;
}

bool CheckShareAccess(dev_t device, ino_t inode, DWORD access, DWORD share) {
  const std::string path = LockPath(device, inode);
  int fd = OpenGuarded(path);
  if (fd < 0) return false;
  bool conflict = Conflicts(fd, access, share);
  if (!conflict) RemoveIfUnused(fd, path);
  close(fd);
  if (conflict) SetLastError(ERROR_SHARING_VIOLATION);
  return !conflict;
}

}  // namespace zyl::platform
