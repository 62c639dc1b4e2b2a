// IsDebuggerPresent: whether a debugger is attached to this process.
//
// A process is being debugged when it is traced (ptrace): the kernel names
// the tracer in /proc/self/status ("TracerPid"). Any thread. Deliberate
// difference from Windows: a tracer that is no debugger (strace) counts too.
#pragma once

#include "platform/base/types.h"

BOOL IsDebuggerPresent();
