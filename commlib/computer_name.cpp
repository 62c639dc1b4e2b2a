#include "commlib/computer_name.h"

#include <algorithm>
#include <vector>

#include "platform/base/errors.h"
#include "platform/registry/computer_name.h"

extern "C" BOOL GetComputerOrClusterName(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) return FALSE;
  const DWORD capacity = *size;
  if (buffer == nullptr && capacity != 0) return FALSE;
  if (buffer != nullptr) std::fill_n(buffer, capacity, u'\0');
  // Into a private buffer first; a name longer than the usual limit is read
  // again into a buffer of the size reported.
  std::vector<WCHAR> name(MAX_COMPUTERNAME_LENGTH + 1, u'\0');
  DWORD length = static_cast<DWORD>(name.size());
  if (!GetComputerNameW(name.data(), &length)) {
    if (GetLastError() != ERROR_BUFFER_OVERFLOW || length == 0) return FALSE;
    name.assign(length, u'\0');
    if (!GetComputerNameW(name.data(), &length)) return FALSE;
  }
  if (length + 1 > capacity) {  // the name and its terminator must fit
    *size = length + 1;
    return FALSE;
  }
  std::copy_n(name.data(), length + 1, buffer);
  *size = length;
  return TRUE;
}
