// File attributes by name: GetFileAttributes(Ex), SetFileAttributes.
//
// Attributes are derived from the file's Linux state: DIRECTORY for a
// directory, READONLY when the owner may not write a regular file. HIDDEN,
// SYSTEM, ARCHIVE, TEMPORARY, OFFLINE and NOT_CONTENT_INDEXED are kept in the
// extended attribute "user.zyl.attributes" (4 bytes, little endian); a file
// without it reports ARCHIVE, as a new file on Windows does. A file with no
// attribute at all reports FILE_ATTRIBUTE_NORMAL. On a file system without
// user extended attributes those bits are not kept (documented loss). Any
// thread; no locks.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/base/types.h"
#include "platform/files/file_api.h"

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND.
DWORD GetFileAttributesW(LPCWSTR name);
DWORD GetFileAttributesA(LPCSTR name);
BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);

namespace zyl::platform {

// Attributes of the file at `path` (already mapped) whose stat is `st`.
DWORD AttributesOf(const std::string& path, const struct stat& st);
// Stores the attributes that Linux has no place for (see above) and the
// READONLY bit on an open descriptor or a path.
bool ApplyAttributes(int fd, const std::string& path, DWORD attributes);
// Times of a file: creation (birth if known), last access, last write.
void FileTimesOf(const std::string& path, int fd, const struct stat& st, FILETIME* creation,
                 FILETIME* access, FILETIME* write);
FILETIME FileTimeFromTimespec(const struct timespec& ts);
// Attributes, times and size of the file at `path` whose stat is `st`.
void FillAttributeData(const std::string& path, const struct stat& st, WIN32_FILE_ATTRIBUTE_DATA* data);
// Win32 error for a failed lookup of `path` (errno ENOENT/ENOTDIR): file or
// path not found depending on whether the parent directory exists.
DWORD NotFoundError(const std::string& path);

}  // namespace zyl::platform
