#include "redundancy/thistow/thistow_trace.h"

#include <cstdarg>

#include "common/debug_output.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/kernel/thread_id.h"

namespace zyl::redundancy {

void ThistowTrace(const std::string& context, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  wvsprintfA(text, format, args);
  va_end(args);
  std::string line;
  if (context.empty()) {
    line = text;
  } else {
    char prefixed[1024];
    wsprintfA(prefixed, "%s::0x%x::%s", context.c_str(), GetCurrentThreadId(), text);
    line = prefixed;
  }
  WriteDebugOutput(zyl::platform::Utf8ToUtf16Lossy(line).c_str());
}

const char* StateText(int32_t state) {
  static constexpr const char* kNames[] = {"UNINITIALIZED", "STANDALONE", "MASTER",
                                           "STANDBY",       "FAULT",      "DISCONNECTED"};
  return state >= 0 && state < 6 ? kNames[state] : "";
}

}  // namespace zyl::redundancy
