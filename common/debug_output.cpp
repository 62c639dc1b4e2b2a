#include "common/debug_output.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/code_page.h"

namespace zyl {
namespace {

void WriteToStandardError(const WCHAR* text) {
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 1) return;
  std::string line(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, line.data(), needed, nullptr, nullptr);
  line.resize(static_cast<std::size_t>(needed - 1));
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

std::atomic<DebugOutputSink> g_sink{nullptr};

}  // namespace

void WriteDebugOutput(const WCHAR* text) {
  if (text == nullptr) return;
  DebugOutputSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(text);
  } else {
    WriteToStandardError(text);
  }
}

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) { return g_sink.exchange(sink); }

}  // namespace zyl
