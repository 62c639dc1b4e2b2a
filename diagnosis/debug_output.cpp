/*
 * Sends debug text to one descriptor that is chosen on first use and kept for the life of the
 * process. The public functions ask OutputFd first and return early when it is negative, so
 * disabled output costs neither conversion nor formatting. Wide text is converted and formatted
 * text is built in a local line before WriteAll sends the bytes.
 */
#include "diagnosis/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/base/code_page.h"
#include "platform/base/format.h"
#include "platform/base/wide_string.h"

namespace zyl::diag {

namespace {

// The descriptor of the output, opened once; -1 when output is dropped.
int OutputFd() {
  // The static initializer runs once even when threads race, so later changes to the variable have
  // no effect. A failed open also yields -1 and so drops the output.
  static const int fd = [] {
    const char* target = std::getenv("ZYL_DEBUG_OUTPUT");
    if (target == nullptr || *target == 0) return -1;
    if (std::strcmp(target, "stderr") == 0) return 2;
    return ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  }();
  return fd;
}

// Continues after a partial write; an error or a zero result drops the rest.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

bool DebugOutputEnabled() { return OutputFd() >= 0; }

void DebugOutputA(const char* text) {
  const int fd = OutputFd();
  if (fd < 0 || text == nullptr) return;
  WriteAll(fd, text, std::strlen(text));
}

void DebugOutputW(const WCHAR* text) {
  const int fd = OutputFd();
  if (fd < 0 || text == nullptr) return;
  char buffer[4 * 1024 + 4];
  // Length -1 converts the terminator too and counts it: "ab" returns 3, and 2 bytes are written.
  // A result of 0 leads to the heap path.
  const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
  if (n > 0) {
    WriteAll(fd, buffer, static_cast<size_t>(n - 1));
  } else {
    // Longer than the buffer: convert on the heap (rare; debugger lines are short).
    const int need = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return;
    char* big = static_cast<char*>(std::malloc(static_cast<size_t>(need)));
    if (big == nullptr) return;
    WideCharToMultiByte(CP_ACP, 0, text, -1, big, need, nullptr, nullptr);
    WriteAll(fd, big, static_cast<size_t>(need - 1));
    std::free(big);
  }
}

void DebugOutputFormatA(const char* format, ...) {
  if (OutputFd() < 0) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  _vsnprintf_s(line, sizeof line, _TRUNCATE, format, args);
  va_end(args);
  DebugOutputA(line);
}

}  // namespace zyl::diag
