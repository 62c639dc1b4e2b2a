/*
 * Expands a printf-style message into a stack buffer, then prefixes, cuts and converts it to
 * UTF-16 in one shared path that preformatted text enters directly.
 */
#include "redundancy/thistow/thistow_trace.h"

#include <cstdarg>
#include <cstdio>

#include "common/debug_output.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/kernel/thread_id.h"

namespace zyl::redundancy {

namespace {

// What one wsprintfA call writes at the most (its 1024-character buffer).
constexpr size_t kLineMax = 1023;

}  // namespace

void ThistowTrace(const std::string& context, const char* format, ...) {
  char text[kLineMax + 1];
  va_list args;
  va_start(args, format);
  wvsprintfA(text, format, args);
  va_end(args);
  ThistowTraceText(context, text);
}

void ThistowTraceText(const std::string& context, std::string_view text) {
  text = text.substr(0, kLineMax);
  std::string line;
  if (!context.empty()) {
    // "%s::0x%x::%s", as wsprintfA writes it.
    char thread[16];
    // At most eight hex digits, so 16 bytes suffice and the whole prefix adds 14 characters at
    // most to the context.
    std::snprintf(thread, sizeof thread, "%x", static_cast<unsigned>(GetCurrentThreadId()));
    line.reserve(context.size() + 20 + text.size());
    line.append(context).append("::0x").append(thread).append("::");
  }
  line.append(text);
  // The prefix counts towards the limit: a 10-character context and thread 1a2c take 20, leaving
  // 1003 for the text.
  if (line.size() > kLineMax) line.resize(kLineMax);
  WriteDebugOutput(zyl::platform::Utf8ToUtf16Lossy(line).c_str());
}

const char* StateText(int32_t state) {
  static constexpr const char* kNames[] = {"UNINITIALIZED", "STANDALONE", "MASTER",
                                           "STANDBY",       "FAULT",      "DISCONNECTED"};
  // The bound must match the table: 2 gives "MASTER", 6 or -1 the empty string, never null.
  return state >= 0 && state < 6 ? kNames[state] : "";
}

}  // namespace zyl::redundancy
