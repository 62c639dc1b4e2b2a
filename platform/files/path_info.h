// Path names: temporary directory and file names, full path names, the
// current directory, and the few shell path helpers in use.
//
// Results are Linux paths with '/' separators, except that GetFullPathName
// keeps a drive path in drive form ("C:\dir\file", normalised), since such
// names are what the caller splits and rebuilds; every file function accepts
// both forms. Buffer rules are the Windows ones: the result length without
// the terminator, or the size needed with the terminator when the buffer is
// too small (nothing written then). Any thread; no locks (the current
// directory is process-wide, as on Windows).
#pragma once

#include "platform/base/types.h"

// TMPDIR, TMP or TEMP if set, else /tmp; with a trailing '/'.
DWORD GetTempPathW(DWORD buffer_length, LPWSTR buffer);
// "<path>\<up to 3 prefix chars><hex>.TMP". `unique` 0: a new name is chosen
// and the file created (empty); otherwise the name is only formed. The
// buffer must hold MAX_PATH characters. Returns the number used; 0 with
// ERROR_DIRECTORY when `path` is no directory.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR temp_file_name);
// Lexical: joins a relative name to the current directory (a drive-relative
// or rooted name to its drive or root), resolves "." and "..". `file_part`
// (optional) receives the last component within the buffer, or null when
// the name ends in a separator.
DWORD GetFullPathNameW(LPCWSTR name, DWORD buffer_length, LPWSTR buffer, LPWSTR* file_part);
// The instance's configuration folder (instance.h ConfigDir), without a
// trailing separator; 0 with the last error set when it cannot be made.
// Deliberate difference: not the system's Windows directory.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
DWORD GetCurrentDirectoryW(DWORD buffer_length, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR name);
BOOL PathFileExistsW(LPCWSTR name);
BOOL PathFileExistsA(LPCSTR name);
