// Handle helpers shared by the handle wrappers of this library (internal).
#pragma once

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

}  // namespace zyl::internal
