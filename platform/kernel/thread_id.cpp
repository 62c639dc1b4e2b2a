#include "platform/kernel/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace zyl::platform {

namespace {

thread_local int t_tid = 0;
// 0 until first asked for; shared by all threads of the process.
std::atomic<int> g_pid{0};

// A forked child runs on a new thread id and in a new process: its one
// thread forgets the cached values of the parent's thread and process.
void ForgetIdsInChild() {
  t_tid = 0;
  g_pid.store(0, std::memory_order_relaxed);
}

int RegisterForkHandler() { return pthread_atfork(nullptr, nullptr, &ForgetIdsInChild); }
const int g_fork_handler_registered = RegisterForkHandler();

}  // namespace

int CurrentTid() {
  if (t_tid == 0) t_tid = static_cast<int>(syscall(SYS_gettid));
  return t_tid;
}

int CurrentPid() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace zyl::platform

DWORD GetCurrentThreadId() { return static_cast<DWORD>(zyl::platform::CurrentTid()); }
