// Identity of the calling thread: GetCurrentThreadId (the Linux thread id)
// is defined once, in the kernel area; this header forwards to it.
#pragma once

#include "platform/kernel/thread_id.h"
