// Thread and process identifiers.
//
// Thread ids are the Linux thread ids (gettid), process ids the Linux pids,
// so that ids are unique across the machine and a message queue, a mutex
// owner and a thread handle all name a thread the same way. Any thread may
// call these.
#pragma once

#include "platform/base/environment.h"
#include "platform/base/types.h"

namespace zyl::platform {
// gettid(), cached per thread.
int CurrentTid();
// getpid(), cached for the process. Both caches are dropped in the child of
// fork() (pthread_atfork), so a forked child never reports its parent's ids.
int CurrentPid();
}  // namespace zyl::platform

extern "C" {
DWORD GetCurrentThreadId();
}  // extern "C"
// GetCurrentProcessId is declared in platform/base/environment.h.
