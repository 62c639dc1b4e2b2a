// Mapping of the system's file names to Linux paths.
//
// The system's code names files the Windows way. Every file function of the
// platform passes names through MapPath first:
//   - '\' and '/' are both separators; the result uses '/'.
//   - A drive path "X:\dir\file" (or "X:dir") lives under the machine
//     instance: <ZYL_ROOT>/drive_x/dir/file (drive letter in lower case;
//     ZYL_ROOT defaults to /var/lib/zyl). The directory drive_x is not
//     created here.
//   - "\\?\" before a drive or ordinary path is dropped.
//   - UNC names ("\\host\share\...") and device names ("\\.\...") are not
//     files of this machine: ERROR_BAD_NETPATH.
//   - Anything else is a Linux path, absolute or relative to the current
//     directory, and is used as given.
// Names are case-sensitive, as Linux file systems are (FindFirstFile pattern
// matching is the exception: it ignores case as on Windows).
// Pure functions of their input and the environment; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace zyl::platform {

// False with the last error set (ERROR_PATH_NOT_FOUND for an empty name,
// ERROR_BAD_NETPATH, ERROR_INVALID_NAME for an embedded NUL or a bad drive,
// ERROR_NO_UNICODE_TRANSLATION).
bool MapPath(std::u16string_view name, std::string* out);
bool MapPathA(std::string_view name, std::string* out);
// The same for a name passed by pointer; a null name fails with
// ERROR_INVALID_PARAMETER.
bool MapName(LPCWSTR name, std::string* out);
bool MapNameA(LPCSTR name, std::string* out);

// The one name of an existing file or directory: mapped, absolute, with
// every symbolic link, "." and ".." resolved (a Linux path, '/'
// separators). False with the last error set (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, or those of MapPath).
bool CanonicalPath(std::u16string_view name, std::u16string* out);

}  // namespace zyl::platform
