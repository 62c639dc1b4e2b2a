// The debug output of the mux client library: every line goes to the
// debugger output (common/debug_output.h), formatted with the Windows
// printf rules into at most 1024 characters. A line of a request or client
// that has a context name reads "<name>::0x<thread id>::<text>".
//
// Threads: any thread; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zyl::redundancy {

void ThistowTrace(const std::string& context, const char* format, ...);
// A line already formatted (cut at 1023 characters, prefixed as above):
// the same line ThistowTrace(context, "%s", text) gives, without the
// format pass.
void ThistowTraceText(const std::string& context, std::string_view text);

// The name of a host state (MossgraveEnum) in trace lines; empty for a
// value outside the enumeration.
const char* StateText(int32_t state);

}  // namespace zyl::redundancy
