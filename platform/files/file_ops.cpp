/*
 * Deletes, copies, moves and creates files and directories by name, adding the Windows rules that
 * the Linux calls do not enforce. The public functions map their names and hand the paths to one
 * helper each, which returns false on failure. Before a file is removed or renamed, its read-only
 * bit or its share modes are checked by hand, because Linux looks at neither. A move is a rename
 * where possible and falls back to the copy helper across file systems.
 */
#include "platform/files/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/errors.h"
#include "platform/files/file_api.h"
#include "platform/files/file_attributes.h"
#include "platform/files/path_map.h"
#include "platform/files/share_lock.h"

namespace zyl::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Uses lstat because unlink removes a symbolic link itself, not its target, so the checks must
// look at the same object.
bool DeletePath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetLastError(NotFoundError(path));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Linux lets unlink succeed according to the directory's permissions, whatever the file's own
  // mode, so the read-only attribute has to be enforced here.
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    SetLastError(ERROR_ACCESS_DENIED);  // read-only attribute
    return false;
  }
  // Requests delete access while sharing everything, so this request itself excludes no other
  // access; the share modes of handles already open decide.
  if (!CheckShareAccess(st.st_dev, st.st_ino, kShareDelete, kShareAll)) return false;
  if (unlink(path.c_str()) != 0) {
    SetLastError(errno == ENOENT ? NotFoundError(path) : ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool CopyPath(const std::string& from, const std::string& to, bool fail_if_exists) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? NotFoundError(from) : ErrorFromErrno(errno));
    return false;
  }
  struct stat st;
  // A directory can be opened with O_RDONLY, so it has to be turned away here, before the target
  // is created.
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  ShareLock source_lock;
  // Leaving out FILE_SHARE_WRITE keeps writers away from the source during the copy. The fstat
  // above supplies the device and inode that identify the file to the lock.
  if (!source_lock.Acquire(st.st_dev, st.st_ino, kShareRead, FILE_SHARE_READ | FILE_SHARE_DELETE)) {
    close(in);
    return false;
  }
  // Share mode 0 keeps other handles from opening the half-written target. CREATE_NEW makes an
  // existing target an error, CREATE_ALWAYS replaces its contents.
  HANDLE out = CreateFileA(to.c_str(), GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    close(in);
    SetLastError(error);
    return false;
  }
  int out_fd = FileDescriptorOf(out);
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof(buffer));
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno();
      ok = false;
      break;
    }
    if (n == 0) break;
    DWORD written = 0;
    if (!WriteFile(out, buffer, static_cast<DWORD>(n), &written, nullptr)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    // Has to follow the last write, which would set the modification time again. Both calls use
    // the open descriptor and their results are not checked, so a copy whose times or attributes
    // cannot be kept still succeeds.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out_fd, times);
    ApplyAttributes(out_fd, to, AttributesOf(from, st) & ~FILE_ATTRIBUTE_NORMAL);
  }
  // Kept before the cleanup, because closing and unlinking may replace the error that stopped the
  // copy.
  DWORD error = GetLastError();
  CloseHandle(out);
  close(in);
  if (!ok) {
    // Removes the partial target, so a failed copy leaves no truncated file under that name.
    unlink(to.c_str());
    SetLastError(error);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool MovePath(const std::string& from, const std::string& to, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) {
    SetLastError(NotFoundError(from));
    return false;
  }
  if (!S_ISDIR(st.st_mode) && !CheckShareAccess(st.st_dev, st.st_ino, kShareDelete, kShareAll)) return false;
  struct stat target;
  const bool target_exists = lstat(to.c_str(), &target) == 0;
  // Only a different file under the new name needs these checks; two names with the same device
  // and inode skip them.
  if (target_exists && !(target.st_dev == st.st_dev && target.st_ino == st.st_ino)) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    // rename would replace a read-only file without complaint, so it is refused here, as is
    // replacing a directory.
    if (S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && !(target.st_mode & S_IWUSR))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (!CheckShareAccess(target.st_dev, target.st_ino, kShareDelete, kShareAll)) return false;
  }
  // RENAME_NOREPLACE lets the kernel refuse a target that appears between the lstat above and the
  // rename, which the earlier check alone cannot catch.
  const unsigned rename_flags = (flags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), rename_flags) == 0) {
    // sync covers all file systems, not just the renamed entry, so this flag can be slow.
    if (flags & MOVEFILE_WRITE_THROUGH) sync();
    return true;
  }
  // rename cannot cross file systems. A directory then always fails, since CopyPath handles single
  // files only; a file needs MOVEFILE_COPY_ALLOWED.
  if (errno == EXDEV) {
    if (S_ISDIR(st.st_mode) || !(flags & MOVEFILE_COPY_ALLOWED)) {
      SetLastError(ERROR_NOT_SAME_DEVICE);
      return false;
    }
    if (!CopyPath(from, to, !(flags & MOVEFILE_REPLACE_EXISTING))) return false;
    unlink(from.c_str());
    return true;
  }
  switch (errno) {
    case EEXIST: SetLastError(ERROR_ALREADY_EXISTS); break;
    // The source was found by the lstat above, so this normally means that the target's directory
    // is missing.
    case ENOENT:
    case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
    case EISDIR:
    case ENOTEMPTY: SetLastError(ERROR_ACCESS_DENIED); break;
    default: SetLastErrorFromErrno();
  }
  return false;
}

bool MakeDirectory(const std::string& path) {
  // The umask reduces 0777, for example to 0755 with umask 022. Only the last path component is
  // created; a missing parent gives ERROR_PATH_NOT_FOUND.
  if (mkdir(path.c_str(), 0777) == 0) return true;
  switch (errno) {
    case EEXIST: SetLastError(ERROR_ALREADY_EXISTS); break;
    case ENOENT:
    case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
    default: SetLastErrorFromErrno();
  }
  return false;
}

bool RemoveDirectoryPath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetLastError(NotFoundError(path));
    return false;
  }
  // Because of lstat, a symbolic link to a directory also ends here with ERROR_DIRECTORY.
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (rmdir(path.c_str()) == 0) return true;
  // POSIX allows either errno value for a directory that still has entries.
  SetLastError(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno));
  return false;
}

}  // namespace
}  // namespace zyl::platform

using namespace zyl::platform;

BOOL DeleteFileW(LPCWSTR name) {
  std::string path;
  return MapName(name, &path) && DeletePath(path) ? TRUE : FALSE;
}

BOOL DeleteFileA(LPCSTR name) {
  std::string path;
  return MapNameA(name, &path) && DeletePath(path) ? TRUE : FALSE;
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR new_name) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail, while files may
  // still move between file systems by copying.
  return MoveFileExW(existing, new_name, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags) {
  std::string from, to;
  return MapName(existing, &from) && MapName(new_name, &to) && MovePath(from, to, flags) ? TRUE : FALSE;
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists) {
  std::string from, to;
  // Evaluation stops at the first failure, so nothing is copied unless both names map. Comparing
  // with FALSE accepts any nonzero BOOL, such as 2, as true.
  const bool ok =
      MapName(existing, &from) && MapName(new_name, &to) && CopyPath(from, to, fail_if_exists != FALSE);
  return ok ? TRUE : FALSE;
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  std::string path;
  return MapName(name, &path) && MakeDirectory(path) ? TRUE : FALSE;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  std::string path;
  return MapNameA(name, &path) && MakeDirectory(path) ? TRUE : FALSE;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
  std::string path;
  return MapName(name, &path) && RemoveDirectoryPath(path) ? TRUE : FALSE;
}

BOOL RemoveDirectoryA(LPCSTR name) {
  std::string path;
  return MapNameA(name, &path) && RemoveDirectoryPath(path) ? TRUE : FALSE;
}
