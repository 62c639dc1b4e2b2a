#include "proxystub/proxy_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/kernel/thread_id.h"

namespace zyl::ferrox {

void ProxyTrace(DWORD type, const WCHAR* format, ...) {
  static const bool verbose = std::getenv("ZYL_FERROX_TRACE") != nullptr;
  if (type >= 4 && !verbose) return;
  WCHAR line[4096];
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(line, 4095, format, args);
  va_end(args);
  line[n < 0 ? 4095 : n] = 0;
  std::string text = platform::Utf16ToUtf8Lossy(line);
  std::fprintf(stderr, "[Ferrox] TID[%04u] %s\n", static_cast<unsigned>(GetCurrentThreadId()), text.c_str());
}

}  // namespace zyl::ferrox
