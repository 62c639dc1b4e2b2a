/*
 * Sends a text to the installed sink, or to standard error as UTF-8 when there is none.
 */
#include "common/debug_output.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/utf.h"

namespace zyl {
namespace {

void WriteToStandardError(const WCHAR* text) {
  const std::string line = platform::Utf16ToUtf8Lossy(text);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    // A short write continues with the remaining bytes; an error or zero drops the rest, so the
    // loop cannot spin.
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

std::atomic<DebugOutputSink> g_sink{nullptr};

}  // namespace

void WriteDebugOutput(const WCHAR* text) {
  if (text == nullptr) return;
  // Loaded once, so the pointer tested is the one called even if another thread swaps it.
  DebugOutputSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(text);
  } else {
    WriteToStandardError(text);
  }
}

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) { return g_sink.exchange(sink); }

}  // namespace zyl
