// Handle helpers shared by the handle wrappers of this library (internal).
#pragma once

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/types.h"

namespace zyl::internal {

// A handle counts as valid when it is neither null nor INVALID_HANDLE_VALUE.
inline bool IsValidHandle(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// A second handle of this process to the same kernel object, so that a copy
// of a wrapper owns (and closes) its own handle. Null for an invalid source.
inline HANDLE DuplicateOwnHandle(HANDLE handle) {
  if (!IsValidHandle(handle)) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Closes a valid handle without changing the thread's last error; the
// handle is null afterwards.
inline void CloseOwnHandle(HANDLE* handle) {
  if (IsValidHandle(*handle)) {
    const DWORD error = GetLastError();
    CloseHandle(*handle);
    SetLastError(error);
  }
  *handle = nullptr;
}

// Copy assignment of a wrapper: *handle becomes a duplicate of `source`
// (null for an invalid one), after closing what it held.
inline void AssignDuplicate(HANDLE* handle, HANDLE source) {
  HANDLE copy = DuplicateOwnHandle(source);
  CloseOwnHandle(handle);
  *handle = copy;
}

}  // namespace zyl::internal
