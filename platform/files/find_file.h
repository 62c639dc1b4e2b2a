// Directory search: FindFirstFile / FindNextFile / FindClose.
//
// The pattern's last component may hold the wildcards '*' (any run of
// characters) and '?' (exactly one character); matching ignores case as on
// Windows ("*.*" matches every name, also one without a dot). The entries of
// the directory, "." and ".." included when they match as on Windows, are
// read when the search starts and returned sorted by name ignoring case. A
// search handle is an entry of the handle table (ObjectType::kFindFile),
// closed with FindClose. A handle is used by one thread at a time.
//
// Deliberate differences from Windows: no 8.3 short names
// (cAlternateFileName stays empty); '?' never matches an empty tail;
// entries added or removed after FindFirstFile are not seen.
#pragma once

#include "platform/base/handle_table.h"
#include "platform/base/types.h"

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;
using PWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches,
// ERROR_PATH_NOT_FOUND when the directory does not exist.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);
BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE search);

namespace zyl::platform {
// Case-insensitive wildcard match of a whole name.
bool WildcardMatch(const char16_t* pattern, const char16_t* name);
}  // namespace zyl::platform
