#include "platform/kernel/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zyl::platform {

namespace {

thread_local int t_tid = 0;

// A forked child runs on a new thread id: its one thread forgets the cached
// value of the parent's thread.
void ForgetTidInChild() { t_tid = 0; }

int RegisterForkHandler() { return pthread_atfork(nullptr, nullptr, &ForgetTidInChild); }
const int g_fork_handler_registered = RegisterForkHandler();

}  // namespace

int CurrentTid() {
  if (t_tid == 0) t_tid = static_cast<int>(syscall(SYS_gettid));
  return t_tid;
}

}  // namespace zyl::platform

DWORD GetCurrentThreadId() { return static_cast<DWORD>(zyl::platform::CurrentTid()); }
