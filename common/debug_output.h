// The debugger output of this library: where zyl::QvDTraceHelper::toOutputDebug
// and the diagnosis link send their lines.
//
// The platform has no debugger channel; lines go to the process's standard
// error as UTF-8, one write per line. A component (or a test) may install its
// own sink; the sink is read and replaced atomically, so any thread may call
// these.
#pragma once

#include "platform/base/types.h"

namespace zyl {

using DebugOutputSink = void (*)(const WCHAR* text);

// Sends `text` (written as it stands; callers end it with a line feed).
void WriteDebugOutput(const WCHAR* text);
// Installs `sink` (null restores standard error); returns the previous one.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

}  // namespace zyl
