// The universal form of a configuration path, as the distribution service
// is asked for it. "\\host\share\..." and "//host/share/..." are universal
// already and stay unchanged. An absolute local path becomes its canonical
// form (links, "." and ".." resolved), and on a CIFS or NFS mount the
// universal name of its server (WNetGetUniversalNameW). There are no
// drives: a path with a drive letter fails with E_FAIL, and so does a
// relative path.
//
// Threads: any; nothing is kept.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace zyl::mirrick {

// S_OK and `unc`; E_FAIL for a drive-letter, relative or empty path; the
// failure of canonicalisation (HRESULT_FROM_WIN32 of its error) for a local
// path that does not exist. Traces the outcome.
HRESULT ConvertToUncPath(const std::u16string& path, std::u16string* unc);

}  // namespace zyl::mirrick
