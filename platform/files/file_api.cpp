#include "platform/files/file_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/files/file_attributes.h"
#include "platform/files/path_map.h"
#include "platform/files/share_lock.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/pipe/named_pipe.h"
#include "platform/serial/comm_api.h"

namespace zyl::platform {
namespace {

constexpr DWORD kReadAccess = GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kAttributeWriteAccess = kWriteAccess | FILE_WRITE_ATTRIBUTES;

class FileObject final : public KernelObject {
 public:
  ~FileObject() override {
    if (delete_on_close_) {
      // Only the file this handle opened: the name may have been reused.
      struct stat by_fd, by_path;
      if (fstat(fd_, &by_fd) == 0 && stat(path_.c_str(), &by_path) == 0 && by_fd.st_ino == by_path.st_ino &&
          by_fd.st_dev == by_path.st_dev)
        unlink(path_.c_str());
    }
    lock_.Release();
    if (fd_ >= 0) close(fd_);
  }
  ObjectType type() const override { return ObjectType::kFile; }

  int fd_ = -1;
  DWORD access_ = 0;
  bool delete_on_close_ = false;
  std::string path_;
  ShareLock lock_;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle) { return LookupHandleAs<FileObject>(handle); }

bool HasAccess(const FileObject& file, DWORD mask) {
  if (file.access_ & mask) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

HANDLE OpenFile(const std::string& path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                DWORD disposition, DWORD flags) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool read = (access & kReadAccess) != 0;
  const bool write = (access & kWriteAccess) != 0;
  const bool delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  const bool del = (access & (DELETE | GENERIC_ALL)) != 0 || delete_on_close;
  if (disposition == TRUNCATE_EXISTING && !write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  int open_flags = O_CLOEXEC | O_NOCTTY;
  if (write) {
    open_flags |= read ? O_RDWR : O_WRONLY;
    if (!(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) open_flags |= O_APPEND;
  } else {
    open_flags |= O_RDONLY;
  }
  if (flags & FILE_FLAG_WRITE_THROUGH) open_flags |= O_DSYNC;
  const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  const bool may_create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;

  int fd = -1;
  bool created = false;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (may_create) {
      fd = open(path.c_str(), open_flags | O_CREAT | O_EXCL, mode);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) {
        if (errno == ENOENT || errno == ENOTDIR) {
          SetLastError(ERROR_PATH_NOT_FOUND);
        } else if (errno == EISDIR) {
          SetLastError(ERROR_ACCESS_DENIED);
        } else {
          SetLastErrorFromErrno();
        }
        return INVALID_HANDLE_VALUE;
      }
      if (disposition == CREATE_NEW) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
      }
    }
    // Directories open only for attribute access, with backup semantics.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || write) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    }
    fd = open(path.c_str(), open_flags);
    if (fd >= 0) break;
    if (errno == ENOENT && may_create && attempt < 8) continue;  // removed meanwhile: create it
    if (errno == ENOENT || errno == ENOTDIR) {
      SetLastError(NotFoundError(path));
    } else if (errno == EISDIR) {
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      SetLastErrorFromErrno();
    }
    return INVALID_HANDLE_VALUE;
  }

  auto file = std::make_shared<FileObject>();
  file->fd_ = fd;
  file->access_ = access;
  file->path_ = path;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno();
    return INVALID_HANDLE_VALUE;
  }
  // The read-only attribute holds for everyone, root included.
  if (!created && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) && (write || delete_on_close)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD share_access = (read ? kShareRead : 0) | (write ? kShareWrite : 0) | (del ? kShareDelete : 0);
  if (share_access && !file->lock_.Acquire(st.st_dev, st.st_ino, share_access, share)) {
    DWORD error = GetLastError();
    if (created) unlink(path.c_str());
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (!created && (disposition == TRUNCATE_EXISTING || disposition == CREATE_ALWAYS) &&
      ftruncate(fd, 0) != 0) {
    SetLastErrorFromErrno();
    return INVALID_HANDLE_VALUE;
  }
  if (created && security && security->lpSecurityDescriptor) {
    DWORD error = ApplyObjectSecurity(fd, security);
    if (error != ERROR_SUCCESS) {
      unlink(path.c_str());
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (created || disposition == CREATE_ALWAYS) {
    DWORD attributes = flags & 0xFFFFu & ~FILE_ATTRIBUTE_NORMAL & ~FILE_ATTRIBUTE_DIRECTORY;
    ApplyAttributes(fd, path, attributes | FILE_ATTRIBUTE_ARCHIVE);
  }
  file->delete_on_close_ = delete_on_close;
  HANDLE handle = InsertHandle(file);
  if (!handle) return INVALID_HANDLE_VALUE;
  SetLastError(!created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
  return handle;
}

bool MoveTo(int fd, LONGLONG distance, DWORD method, LONGLONG* result) {
  int whence;
  switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
  off_t base = whence == SEEK_SET ? 0 : lseek(fd, 0, whence);
  if (base < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (static_cast<LONGLONG>(base) + distance < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  off_t now = lseek(fd, static_cast<off_t>(base + distance), SEEK_SET);
  if (now < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *result = now;
  return true;
}

ULONGLONG OverlappedOffset(const OVERLAPPED* o) {
  return static_cast<ULONGLONG>(o->u.s.OffsetHigh) << 32 | o->u.s.Offset;
}

}  // namespace

int FileDescriptorOf(HANDLE handle) {
  auto file = LookupFile(handle);
  return file ? file->fd_ : -1;
}

}  // namespace zyl::platform

using namespace zyl::platform;

HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE) {
  if (IsPipePath(name)) {
    if (creation_disposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    return OpenPipeClientEnd(name, desired_access, flags_and_attributes);
  }
  if (IsCommPath(name)) return OpenCommPort(name, desired_access, creation_disposition, flags_and_attributes);
  std::string path;
  if (!MapName(name, &path)) return INVALID_HANDLE_VALUE;
  return OpenFile(path, desired_access, share_mode, security, creation_disposition, flags_and_attributes);
}

HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE) {
  if (name) {
    std::u16string wide;
    if (Utf8ToUtf16(name, &wide) && (IsPipePath(wide.c_str()) || IsCommPath(wide.c_str())))
      return CreateFileW(wide.c_str(), desired_access, share_mode, security, creation_disposition,
                         flags_and_attributes, nullptr);
  }
  std::string path;
  if (!MapNameA(name, &path)) return INVALID_HANDLE_VALUE;
  return OpenFile(path, desired_access, share_mode, security, creation_disposition, flags_and_attributes);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped) {
  if (bytes_read) *bytes_read = 0;
  BOOL piped;
  if (PipeReadFile(handle, buffer, bytes_to_read, bytes_read, overlapped, &piped)) return piped;
  if (CommReadFile(handle, buffer, bytes_to_read, bytes_read, overlapped, &piped)) return piped;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!HasAccess(*file, kReadAccess)) return FALSE;
  if (!buffer && bytes_to_read) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  auto* out = static_cast<char*>(buffer);
  DWORD total = 0;
  if (overlapped) {
    const ULONGLONG offset = OverlappedOffset(overlapped);
    while (total < bytes_to_read) {
      ssize_t n = pread(file->fd_, out + total, bytes_to_read - total, static_cast<off_t>(offset + total));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        SetLastErrorFromErrno();
        return FALSE;
      }
      if (n == 0) break;
      total += static_cast<DWORD>(n);
    }
    lseek(file->fd_, static_cast<off_t>(offset + total), SEEK_SET);
    overlapped->Internal = 0;
    overlapped->InternalHigh = total;
    if (bytes_read) *bytes_read = total;
    if (total == 0 && bytes_to_read > 0) {
      SetLastError(ERROR_HANDLE_EOF);
      return FALSE;
    }
    return TRUE;
  }
  while (total < bytes_to_read) {
    ssize_t n = read(file->fd_, out + total, bytes_to_read - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (bytes_read) *bytes_read = total;
      SetLastError(errno == EISDIR ? ERROR_INVALID_FUNCTION : ErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (bytes_read) *bytes_read = total;
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
  if (bytes_written) *bytes_written = 0;
  BOOL piped;
  if (PipeWriteFile(handle, buffer, bytes_to_write, bytes_written, overlapped, &piped)) return piped;
  if (CommWriteFile(handle, buffer, bytes_to_write, bytes_written, overlapped, &piped)) return piped;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!HasAccess(*file, kWriteAccess)) return FALSE;
  if (!buffer && bytes_to_write) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const auto* in = static_cast<const char*>(buffer);
  DWORD total = 0;
  bool positioned = overlapped != nullptr;
  ULONGLONG offset = 0;
  if (positioned) {
    offset = OverlappedOffset(overlapped);
    if (offset == 0xFFFFFFFFFFFFFFFFull) {
      struct stat st;
      if (fstat(file->fd_, &st) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
      }
      offset = static_cast<ULONGLONG>(st.st_size);
    }
  }
  while (total < bytes_to_write) {
    ssize_t n = positioned
                    ? pwrite(file->fd_, in + total, bytes_to_write - total, static_cast<off_t>(offset + total))
                    : write(file->fd_, in + total, bytes_to_write - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (bytes_written) *bytes_written = total;
      SetLastError(n == 0 || errno == ENOSPC ? ERROR_DISK_FULL : ErrorFromErrno(errno));
      return FALSE;
    }
    total += static_cast<DWORD>(n);
  }
  if (positioned) {
    lseek(file->fd_, static_cast<off_t>(offset + total), SEEK_SET);
    overlapped->Internal = 0;
    overlapped->InternalHigh = total;
  }
  if (bytes_written) *bytes_written = total;
  return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, PLONG distance_high, DWORD move_method) {
  auto file = LookupFile(handle);
  if (!file) return INVALID_SET_FILE_POINTER;
  LONGLONG move = distance_high
                      ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distance_high)) << 32) |
                                              static_cast<DWORD>(distance))
                      : static_cast<LONGLONG>(distance);
  LONGLONG result;
  if (!MoveTo(file->fd_, move, move_method, &result)) return INVALID_SET_FILE_POINTER;
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<ULONGLONG>(result) >> 32);
  // INVALID_SET_FILE_POINTER may be a valid low part: the last error tells.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(result);
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD move_method) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  LONGLONG result;
  if (!MoveTo(file->fd_, distance.QuadPart, move_method, &result)) return FALSE;
  if (new_position) new_position->QuadPart = result;
  return TRUE;
}

DWORD GetFileSize(HANDLE handle, LPDWORD size_high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
  if (size_high) *size_high = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  struct stat st;
  if (fstat(file->fd_, &st) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!HasAccess(*file, kWriteAccess)) return FALSE;
  off_t position = lseek(file->fd_, 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->fd_, position) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
  BOOL piped;
  if (PipeFlushFileBuffers(handle, &piped)) return piped;
  if (CommFlushFileBuffers(handle, &piped)) return piped;
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!HasAccess(*file, kWriteAccess)) return FALSE;
  if (fsync(file->fd_) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileTime(HANDLE handle, LPFILETIME creation, LPFILETIME last_access, LPFILETIME last_write) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  struct stat st;
  if (fstat(file->fd_, &st) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  FileTimesOf(file->path_, file->fd_, st, creation, last_access, last_write);
  return TRUE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME*, const FILETIME* last_access, const FILETIME* last_write) {
  auto file = LookupFile(handle);
  if (!file) return FALSE;
  if (!HasAccess(*file, kAttributeWriteAccess)) return FALSE;
  auto to_timespec = [](const FILETIME* t) {
    struct timespec ts {};
    ULONGLONG v = t ? FileTimeToU64(*t) : 0;
    // Null, zero and all-ones leave the time as it is.
    if (!t || v == 0 || v == 0xFFFFFFFFFFFFFFFFull) {
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    long long ticks = static_cast<long long>(v) - static_cast<long long>(kUnixEpochAsFileTime);
    long long seconds = ticks / 10000000LL;
    long long rest = ticks % 10000000LL;
    if (rest < 0) {
      rest += 10000000LL;
      --seconds;
    }
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
  };
  struct timespec times[2] = {to_timespec(last_access), to_timespec(last_write)};
  if (futimens(file->fd_, times) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}
