/*
 * Keeps a last-error value for each thread and translates errno values into Win32 codes.
 * ErrorFromErrno holds the one mapping table; the helpers after it read errno themselves, so call
 * them before another library call can change it.
 */
#include "platform/base/errors.h"

#include <cerrno>

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

namespace zyl::platform {

// Several errno values share one code, so the mapping cannot be reversed: EACCES, EPERM and EISDIR
// all become ERROR_ACCESS_DENIED.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EAGAIN: return ERROR_RETRY;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
    case ECONNRESET: return ERROR_NETNAME_DELETED;
    case ENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EIO: return ERROR_GEN_FAILURE;
    case ESRCH: return ERROR_INVALID_HANDLE;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case ERANGE:
    case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
    // An unlisted value still becomes an error, so an unknown failure is not taken for success.
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD SetLastErrorFromErrno() {
  DWORD code = ErrorFromErrno(errno);
  SetLastError(code);
  return code;
}

// Leaves the thread's last error alone, unlike SetLastErrorFromErrno. ENOENT gives 0x80070002.
HRESULT HResultFromErrno() { return HRESULT_FROM_WIN32(ErrorFromErrno(errno)); }

}  // namespace zyl::platform
