// The uncontended paths of the kernel synchronisation objects within one
// thread: mutex acquire + release (named and unnamed), SetEvent + wait on an
// auto-reset event, a poll of an unsignalled event, a semaphore round and a
// wait-all over two events, next to std::mutex lock/unlock as the natural
// comparison.
#include <benchmark/benchmark.h>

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
