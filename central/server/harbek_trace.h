// Trace lines of the central-communication server: through the program's
// diagnosis object (module "Harbek"), tested against its masks before the
// line is formatted. Types: 1 error, 2 warning, 4 information; the level
// bits are given per line.
#pragma once

#include "central/common/service_frame.h"

inline constexpr DWORD kTraceError = 1;
inline constexpr DWORD kTraceWarning = 2;
inline constexpr DWORD kTraceInfo = 4;

template <typename... Args>
void HarbekTrace(DWORD type, DWORD level, const WCHAR* format, Args... args) {
  if (FrameTraceEnabled(type, level)) FrameTrace(type, level, format, args...);
}
