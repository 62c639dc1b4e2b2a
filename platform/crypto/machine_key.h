// The machine key of an instance: 32 random bytes in <root>/keys/machine.key
// that seal the data-protection blobs of every process of the instance.
//
// The key is created on first use (file mode 0600 in a 0700 directory, owned
// by the creating user, root on a real installation). Creation is atomic: the
// bytes are written to a private temporary file and linked to the final name,
// so two processes that create it at once end with one key, and a reader never
// sees a partial key. Nothing caches the key; every call reads the file.
// Any thread may call these functions; they take no lock.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace zyl::platform {

constexpr size_t kMachineKeySize = 32;

// The instance root: $ZYL_ROOT, or /var/lib/zyl when it is not set.
std::string CryptoInstanceRoot();

// Reads the machine key into `key`, creating it when it does not exist yet.
// Returns ERROR_SUCCESS, ERROR_ACCESS_DENIED when the caller may not read or
// create it, ERROR_INVALID_DATA when the file is not a key, or another Win32
// code mapped from errno.
DWORD LoadMachineKey(unsigned char key[kMachineKeySize]);

}  // namespace zyl::platform
