// Where the security classes (TCP transport, agent service) write their trace lines.
//
// The classes trace into one module-wide sink that the engine installs when
// it binds its diagnosis object (SetSecurityTraceSink) and removes before
// that object goes away; without a sink nothing is traced. The sink is a
// small interface of its own so that the engine binds it to whatever
// diagnosis link it holds (its module's diagnosis object: IsTraceEnabled and
// a trace of the finished text).
//
// Type bits: 1 error, 2 warning, 4 information. Every line is formatted with
// the platform's formatter (narrow: %s is UTF-8, %ls UTF-16) only after the
// sink said that its masks let it pass. Key bytes are never traced.
//
// Threads: any thread may trace; installing and removing the sink is an
// atomic store. The engine must not remove a sink while a trace call may
// still be running on it (it removes it at module detach, after its threads
// ended).
#pragma once

#include "platform/base/types.h"

namespace zyl::tcp {

inline constexpr DWORD kTraceError = 1;
inline constexpr DWORD kTraceWarning = 2;
inline constexpr DWORD kTraceInfo = 4;

class SecurityTraceSink {
 public:
  virtual bool IsTraceEnabled(DWORD type, DWORD level) = 0;
  // One finished line (UTF-8).
  virtual void TraceText(DWORD type, DWORD level, const char* text) = 0;

 protected:
  ~SecurityTraceSink() = default;
};

// Installs the module's sink (null: tracing off). Returns the previous one.
SecurityTraceSink* SetSecurityTraceSink(SecurityTraceSink* sink);

bool SecurityTraceEnabled(DWORD type, DWORD level);
void SecurityTrace(DWORD type, DWORD level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace zyl::tcp
