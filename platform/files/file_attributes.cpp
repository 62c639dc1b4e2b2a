/*
 * Translates between a Linux inode and the Windows view of it: attribute bits, 100 ns file times
 * and lookup errors. The public functions at the end map a Windows name to a path and pass it to
 * the helpers above them. Attribute bits come from two places, the file mode and an extended
 * attribute, and setting them updates both. Nothing is cached, so a query reads the file system
 * afresh. NotFoundError works from errno, so it has to run before another call can change that
 * value.
 */
#include "platform/files/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/files/path_map.h"

namespace zyl::platform {
namespace {

constexpr const char* kAttributeName = "user.zyl.attributes";
// READONLY and DIRECTORY are left out because they are computed from the file mode, which a stored
// copy could contradict.
constexpr DWORD kStoredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Returns false, with `bits` untouched, when the attribute is missing, unsupported or not exactly
// 4 bytes long; a longer value makes getxattr fail with ERANGE. The mask drops bits that do not
// belong in the store.
bool ReadStored(const std::string& path, DWORD* bits) {
  unsigned char raw[4];
  ssize_t n = getxattr(path.c_str(), kAttributeName, raw, sizeof(raw));
  if (n != 4) return false;
  *bits = (static_cast<DWORD>(raw[0]) | static_cast<DWORD>(raw[1]) << 8 | static_cast<DWORD>(raw[2]) << 16 |
           static_cast<DWORD>(raw[3]) << 24) &
          kStoredBits;
  return true;
}

}  // namespace

FILETIME FileTimeFromTimespec(const struct timespec& ts) {
  // One tick is 100 ns: 1 s and 250 ns give 10,000,002 ticks before the epoch offset is added, and
  // the last 50 ns are dropped.
  long long ticks = static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
  return FileTimeFromU64(static_cast<ULONGLONG>(ticks + static_cast<long long>(kUnixEpochAsFileTime)));
}

DWORD AttributesOf(const std::string& path, const struct stat& st) {
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (!(st.st_mode & S_IWUSR)) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  DWORD stored = 0;
  // A stored 0 differs from no stored value: a 0644 file with 0 stored reports NORMAL, without the
  // attribute ARCHIVE. A 0444 file without it reports 0x01 | 0x20 = 0x21.
  if (ReadStored(path, &stored)) {
    attributes |= stored;
  } else if (S_ISREG(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_ARCHIVE;
  }
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// With a descriptor (fd >= 0) all changes go through it and `path` serves only to choose the
// error; with -1 they go through `path`.
bool ApplyAttributes(int fd, const std::string& path, DWORD attributes) {
  struct stat st;
  if ((fd >= 0 ? fstat(fd, &st) : stat(path.c_str(), &st)) != 0) {
    SetLastError(NotFoundError(path));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    // Setting READONLY clears the write bits of owner, group and others, while clearing it gives
    // back only the owner's: 0664 becomes 0444, then 0644.
    mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                                                           : (mode | S_IWUSR);
    if (wanted != mode && (fd >= 0 ? fchmod(fd, wanted) : chmod(path.c_str(), wanted)) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  DWORD bits = attributes & kStoredBits;
  unsigned char raw[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                          static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  int rc = fd >= 0 ? fsetxattr(fd, kAttributeName, raw, 4, 0) : setxattr(path.c_str(), kAttributeName, raw, 4, 0);
  // A file system without user extended attributes still counts as success, since the READONLY
  // change has already been made.
  if (rc != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

void FileTimesOf(const std::string& path, int fd, const struct stat& st, FILETIME* creation,
                 FILETIME* access, FILETIME* write) {
  if (creation) {
    struct statx sx {};
    // struct stat has no birth time, hence the extra statx call. The empty name with AT_EMPTY_PATH
    // makes it act on the descriptor itself.
    int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                     : statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx);
    // statx can succeed without knowing the birth time; only the returned mask tells whether
    // stx_btime was filled.
    if (rc == 0 && (sx.stx_mask & STATX_BTIME)) {
      struct timespec ts {};
      ts.tv_sec = sx.stx_btime.tv_sec;
      ts.tv_nsec = sx.stx_btime.tv_nsec;
      *creation = FileTimeFromTimespec(ts);
    } else {
      *creation = FileTimeFromTimespec(st.st_ctim);
    }
  }
  if (access) *access = FileTimeFromTimespec(st.st_atim);
  if (write) *write = FileTimeFromTimespec(st.st_mtim);
}

void FillAttributeData(const std::string& path, const struct stat& st, WIN32_FILE_ATTRIBUTE_DATA* data) {
  data->dwFileAttributes = AttributesOf(path, st);
  FileTimesOf(path, -1, st, &data->ftCreationTime, &data->ftLastAccessTime, &data->ftLastWriteTime);
  ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
  // A size of 5 GiB (0x140000000) splits into high 1 and low 0x40000000.
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
}

DWORD NotFoundError(const std::string& path) {
  // Saved first because the stat of the parent below overwrites errno.
  int saved = errno;
  if (saved != ENOENT && saved != ENOTDIR) return ErrorFromErrno(saved);
  // Trailing slashes must go before the last separator is searched: "/a/b/" becomes "/a/b" with
  // parent "/a". Otherwise the parent would come out as the missing entry itself.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;  // relative to a directory that exists
  parent = slash == 0 ? "/" : parent.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

namespace {

DWORD AttributesOfPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(NotFoundError(path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(path, st);
}

}  // namespace
}  // namespace zyl::platform

using namespace zyl::platform;

DWORD GetFileAttributesW(LPCWSTR name) {
  std::string path;
  return MapName(name, &path) ? AttributesOfPath(path) : INVALID_FILE_ATTRIBUTES;
}

DWORD GetFileAttributesA(LPCSTR name) {
  std::string path;
  return MapNameA(name, &path) ? AttributesOfPath(path) : INVALID_FILE_ATTRIBUTES;
}

BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  // The level decides the layout of `info`, and the standard one is the only layout filled here.
  if (!name || !info || level != GetFileExInfoStandard) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path;
  if (!MapPath(name, &path)) return FALSE;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(NotFoundError(path));
    return FALSE;
  }
  FillAttributeData(path, st, static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info));
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  std::string path;
  return MapName(name, &path) && ApplyAttributes(-1, path, attributes) ? TRUE : FALSE;
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
  std::string path;
  return MapNameA(name, &path) && ApplyAttributes(-1, path, attributes) ? TRUE : FALSE;
}
