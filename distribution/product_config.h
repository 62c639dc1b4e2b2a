// The default configuration folder of this computer: key "Path" (else
// "KALMOPath") of section "DCF" in the product configuration file
// "BREVANT.CFG" of the Windows directory. The distribution service and the
// in-process distribution configuration read it the same way.
//
// Threads: any thread; nothing is kept between calls.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace zyl::distribution {

// S_OK with the value (possibly empty); HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// when the file is missing; the failure of GetWindowsDirectoryW otherwise.
HRESULT ReadProductConfigPath(std::u16string* path);

}  // namespace zyl::distribution
