// Operations on files and directories by name: delete, move, copy, create
// and remove directories.
//
// Share modes are honoured: deleting or moving a file that some handle of
// any process holds without FILE_SHARE_DELETE fails with
// ERROR_SHARING_VIOLATION; copying needs the source to be readable under the
// holders' share modes and the destination writable. Any thread; no locks of
// our own (the share locks are per file).
//
// Deliberate differences from Windows: a name removed while handles that
// share delete access are open disappears at once (Linux semantics); the
// handles keep working. Moving a directory across file systems fails with
// ERROR_NOT_SAME_DEVICE; a file is copied and the source removed (MoveFileW,
// or MoveFileExW with MOVEFILE_COPY_ALLOWED). MOVEFILE_DELAY_UNTIL_REBOOT
// fails with ERROR_NOT_SUPPORTED. CopyFile keeps the last-write time and the
// attributes of the source. Security attributes of CreateDirectory are
// ignored: a directory gets mode 0777 less the umask.
#pragma once

#include "platform/base/types.h"

#ifndef MOVEFILE_REPLACE_EXISTING
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#endif
#ifndef MOVEFILE_COPY_ALLOWED
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#endif
#ifndef MOVEFILE_DELAY_UNTIL_REBOOT
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#endif
#ifndef MOVEFILE_WRITE_THROUGH
#define MOVEFILE_WRITE_THROUGH 0x00000008u
#endif

BOOL DeleteFileW(LPCWSTR name);
BOOL DeleteFileA(LPCSTR name);
BOOL MoveFileW(LPCWSTR existing, LPCWSTR new_name);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags);
BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists);
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security);
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR name);
BOOL RemoveDirectoryA(LPCSTR name);
