/*
 * Reads the effective user id of a process from its /proc status file; every failure, from a null
 * argument to a missing line, ends as false with ERROR_INVALID_PARAMETER, and *uid is written only
 * on success.
 */
#include "platform/thread/process_account.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/errors.h"

namespace zyl::platform {

bool GetProcessUserId(DWORD process_id, uid_t* uid) {
  if (!uid || process_id == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string path = "/proc/" + std::to_string(process_id) + "/status";
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  bool found = false;
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    unsigned long real_id = 0, effective_id = 0;
    // The kernel lists the real id first and the effective one second: "Uid: 1000 0 0 0" yields 0.
    if (std::strncmp(line, "Uid:", 4) == 0 &&
        std::sscanf(line + 4, "%lu %lu", &real_id, &effective_id) == 2) {
      *uid = static_cast<uid_t>(effective_id);
      found = true;
      break;
    }
  }
  std::fclose(file);
  if (!found) SetLastError(ERROR_INVALID_PARAMETER);
  return found;
}

}  // namespace zyl::platform
