// The debug output of the mux client library: every line goes to the
// debugger output (common/debug_output.h), formatted with the Windows
// printf rules into at most 1024 characters. A line of a request or client
// that has a context name reads "<name>::0x<thread id>::<text>".
//
// Threads: any thread; nothing is shared.
#pragma once

#include <cstdint>
#include <string>

namespace zyl::redundancy {

void ThistowTrace(const std::string& context, const char* format, ...);

// The name of a host state (MossgraveEnum) in trace lines; empty for a
// value outside the enumeration.
const char* StateText(int32_t state);

}  // namespace zyl::redundancy
