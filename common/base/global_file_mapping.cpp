/*
 * Passes every argument straight to CreateFileMappingW.
 */
#include "common/base/global_file_mapping.h"

#include "platform/kernel/file_mapping.h"

HANDLE CreateGlobalFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                               DWORD maximum_size_high, DWORD maximum_size_low, LPCWSTR name) {
  // Returned directly, so no later call here can overwrite the last error.
  return CreateFileMappingW(file, attributes, protect, maximum_size_high, maximum_size_low, name);
}
