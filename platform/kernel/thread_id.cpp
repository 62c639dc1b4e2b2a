#include "platform/kernel/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zyl::platform {

int CurrentTid() {
  // A forked child's thread gets a new id: the cache keys on the pid too.
  thread_local int tid = 0;
  thread_local pid_t tid_pid = 0;
  pid_t pid = getpid();
  if (tid == 0 || tid_pid != pid) {
    tid = static_cast<int>(syscall(SYS_gettid));
    tid_pid = pid;
  }
  return tid;
}

}  // namespace zyl::platform

DWORD GetCurrentThreadId() { return static_cast<DWORD>(zyl::platform::CurrentTid()); }
