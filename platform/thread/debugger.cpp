/*
 * Reads the process's status file once and looks for a nonzero tracer id; a failed open or read,
 * or a missing field, counts as no debugger.
 */
#include "platform/thread/debugger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

BOOL IsDebuggerPresent() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FALSE;
  char text[4096];
  const ssize_t length = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (length <= 0) return FALSE;
  text[length] = 0;
  // The leading newline ties the match to the start of a line.
  const char* field = strstr(text, "\nTracerPid:");
  if (field == nullptr) return FALSE;
  return strtol(field + strlen("\nTracerPid:"), nullptr, 10) != 0 ? TRUE : FALSE;
}
