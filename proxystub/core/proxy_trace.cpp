#include "proxystub/core/proxy_trace.h"

#include <cstdarg>

#include "platform/base/format.h"
#include "proxystub/core/ferrox_diagnosis.h"

namespace zyl::ferrox {

void ProxyTrace(DWORD type, const WCHAR* format, ...) {
  constexpr DWORD kAllLevels = 0xFFFFFFFF;
  if (!FerroxTraceOn(type, kAllLevels)) return;
  WCHAR line[4096];
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(line, 4095, format, args);
  va_end(args);
  line[n < 0 ? 4095 : n] = 0;
  FerroxTrace(type, kAllLevels, u"%ls", line);
}

}  // namespace zyl::ferrox
