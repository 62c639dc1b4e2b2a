/*
 * Probes with signal 0; a refused probe (EPERM) still means running.
 */
#include "monitor/vigrem/monitor_util.h"

#include <signal.h>

#include <cerrno>

namespace vigrem {

bool ProcessEnded(DWORD pid) {
  return pid == 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

}  // namespace vigrem
