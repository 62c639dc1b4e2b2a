#include "commlib/read_var_async_trace.h"

#include <cstdarg>

#include "common/debug_output.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/kernel/thread_id.h"

namespace venlow {

void TraceDebug(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  _vsnprintf(text, sizeof(text) - 1, format, args);
  va_end(args);
  text[sizeof(text) - 1] = 0;
  char line[1100];
  DWORD id = GetCurrentThreadId();
  _snprintf(line, sizeof(line) - 1, "\r\n>>> (%d,0x%x):%s <<<\r\n", static_cast<int>(id), id, text);
  line[sizeof(line) - 1] = 0;
  zyl::WriteDebugOutput(zyl::platform::Utf8ToUtf16Lossy(line).c_str());
}

}  // namespace venlow
