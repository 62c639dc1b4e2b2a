// The uncontended paths of the kernel synchronisation objects within one
// thread: mutex acquire + release (named and unnamed), SetEvent + wait on an
// auto-reset event, a poll of an unsignalled event, a semaphore round and a
// wait-all over two events, next to std::mutex lock/unlock and, for the
// mutex a name makes visible to other processes, a process-shared robust
// pthread mutex as the natural comparisons.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>

#include <mutex>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/semaphore.h"
#include "platform/kernel/wait.h"
#include "tests/support/instance_fixture.h"

namespace {

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

// The natural comparison of a named mutex, which other processes can open: a
// process-shared robust mutex in a shared mapping (its owner's death is
// reported to the next locker, as an abandoned mutex is).
void BM_ProcessSharedRobustMutexLockUnlock(benchmark::State& state) {
  void* memory = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return state.SkipWithError("mmap");
  auto* m = static_cast<pthread_mutex_t*>(memory);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  for (auto _ : state) {
    if (pthread_mutex_lock(m) != 0 || pthread_mutex_unlock(m) != 0) {
      state.SkipWithError("mutex");
      break;
    }
  }
  pthread_mutex_destroy(m);
  ::munmap(memory, sizeof(pthread_mutex_t));
}
BENCHMARK(BM_ProcessSharedRobustMutexLockUnlock);

void MutexAcquireRelease(benchmark::State& state, const WCHAR* name) {
  HANDLE m = CreateMutexW(nullptr, FALSE, name);
  if (!m) {
    state.SkipWithError("CreateMutexW");
    return;
  }
  for (auto _ : state) {
    if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0 || !ReleaseMutex(m)) {
      state.SkipWithError("mutex");
      break;
    }
  }
  CloseHandle(m);
}

void BM_UnnamedMutexAcquireRelease(benchmark::State& state) { MutexAcquireRelease(state, nullptr); }
BENCHMARK(BM_UnnamedMutexAcquireRelease);

void BM_NamedMutexAcquireRelease(benchmark::State& state) {
  MutexAcquireRelease(state, u"Local\\BenchMutex");
}
BENCHMARK(BM_NamedMutexAcquireRelease);

void EventSetWait(benchmark::State& state, const WCHAR* name) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, name);
  if (!e) {
    state.SkipWithError("CreateEventW");
    return;
  }
  for (auto _ : state) {
    if (!SetEvent(e) || WaitForSingleObject(e, INFINITE) != WAIT_OBJECT_0) {
      state.SkipWithError("event");
      break;
    }
  }
  CloseHandle(e);
}

void BM_AutoEventSetWait(benchmark::State& state) { EventSetWait(state, nullptr); }
BENCHMARK(BM_AutoEventSetWait);

void BM_NamedAutoEventSetWait(benchmark::State& state) {
  EventSetWait(state, u"Local\\BenchEvent");
}
BENCHMARK(BM_NamedAutoEventSetWait);

void BM_UnsignalledEventPoll(benchmark::State& state) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (auto _ : state) {
    if (WaitForSingleObject(e, 0) != WAIT_TIMEOUT) {
      state.SkipWithError("poll");
      break;
    }
  }
  CloseHandle(e);
}
BENCHMARK(BM_UnsignalledEventPoll);

void BM_SemaphoreReleaseWait(benchmark::State& state) {
  HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  for (auto _ : state) {
    if (!ReleaseSemaphore(s, 1, nullptr) || WaitForSingleObject(s, INFINITE) != WAIT_OBJECT_0) {
      state.SkipWithError("semaphore");
      break;
    }
  }
  CloseHandle(s);
}
BENCHMARK(BM_SemaphoreReleaseWait);

// Both events manual-reset and set: every wait-all succeeds at once.
void BM_WaitAllTwoSetEvents(benchmark::State& state) {
  HANDLE e[2] = {CreateEventW(nullptr, TRUE, TRUE, nullptr),
                 CreateEventW(nullptr, TRUE, TRUE, nullptr)};
  for (auto _ : state) {
    if (WaitForMultipleObjects(2, e, TRUE, INFINITE) != WAIT_OBJECT_0) {
      state.SkipWithError("wait-all");
      break;
    }
  }
  CloseHandle(e[0]);
  CloseHandle(e[1]);
}
BENCHMARK(BM_WaitAllTwoSetEvents);

}  // namespace

int main(int argc, char** argv) {
  // Named objects live in a private instance of their own.
  zyl::test::TempInstance instance;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
