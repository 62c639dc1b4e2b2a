// WNetGetUniversalNameW: the universal (UNC) name of a local path that lies
// on a network file system. There are no drive letters: a path on a CIFS
// (or SMB3) mount becomes "\\server\share\rest", a path on an NFS mount
// "\\server\export\rest", from the mount table of /proc/self/mountinfo.
//
// Differences from Windows: only UNIVERSAL_NAME_INFO_LEVEL is answered
// (REMOTE_NAME_INFO_LEVEL gives ERROR_NOT_SUPPORTED). The path is taken as
// given: it must be absolute and should be canonical (links resolved),
// otherwise the mount it lies on may be missed. A path on no network mount
// gives ERROR_NOT_CONNECTED, as a path on a local drive does on Windows.
//
// Threads: any thread; the mount table is read on each call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/types.h"

inline constexpr DWORD UNIVERSAL_NAME_INFO_LEVEL = 1;
inline constexpr DWORD REMOTE_NAME_INFO_LEVEL = 2;

struct UNIVERSAL_NAME_INFOW {
  LPWSTR lpUniversalName;
};

// NO_ERROR with *buffer holding the structure and its string (the string
// follows the structure in the same buffer); ERROR_MORE_DATA with the size
// needed in *size when the buffer is too small; ERROR_INVALID_PARAMETER for
// null arguments; ERROR_NOT_CONNECTED off a network mount; ERROR_BAD_DEVICE
// for a path that is not absolute.
DWORD WNetGetUniversalNameW(LPCWSTR local_path, DWORD info_level, LPVOID buffer, LPDWORD size);

namespace zyl::platform {

// The universal name of `path` (absolute, '/' separators) under the mount
// table `mountinfo` (the text of /proc/self/mountinfo): the deepest mount
// point that holds the path decides. Nothing when that mount is not CIFS,
// SMB3 or NFS, or its source does not name a server. Malformed lines are
// skipped.
std::optional<std::u16string> UniversalNameFromMountInfo(std::string_view mountinfo, std::string_view path);

}  // namespace zyl::platform
