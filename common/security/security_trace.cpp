#include "common/security/security_trace.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "platform/base/format.h"

namespace zyl::tcp {
namespace {
std::atomic<SecurityTraceSink*> g_sink{nullptr};
}  // namespace

SecurityTraceSink* SetSecurityTraceSink(SecurityTraceSink* sink) { return g_sink.exchange(sink); }

bool SecurityTraceEnabled(DWORD type, DWORD level) {
  SecurityTraceSink* sink = g_sink.load();
  return sink != nullptr && sink->IsTraceEnabled(type, level);
}

void SecurityTrace(DWORD type, DWORD level, const char* format, ...) {
  SecurityTraceSink* sink = g_sink.load();
  if (sink == nullptr || !sink->IsTraceEnabled(type, level)) return;
  va_list args;
  va_start(args, format);
  const std::string text = zyl::platform::FormatVA(format, args);
  va_end(args);
  sink->TraceText(type, level, text.c_str());
}

}  // namespace zyl::tcp
