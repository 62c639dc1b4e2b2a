// The process's debugger output, where the diagnosis library echoes trace
// lines while no viewer runs and reports its own troubles.
//
// This platform has no debugger channel, so the output goes where the
// environment variable ZYL_DEBUG_OUTPUT says when the process first writes:
// "stderr" for the standard error stream, any other value is a file that
// every line is appended to; without it the text is dropped, as debugger
// output is when no debugger listens. Text is written as UTF-8 with one
// write per call, so lines of several threads and processes do not mix.
// Any thread.
#pragma once

#include "platform/base/types.h"

namespace zyl::diag {

// False when debugger output goes nowhere (callers then skip formatting).
bool DebugOutputEnabled();
void DebugOutputW(const WCHAR* text);
void DebugOutputA(const char* text);
// printf-style (platform formatter rules) into a line of at most 1023 chars.
void DebugOutputFormatA(const char* format, ...);

}  // namespace zyl::diag
