// Handle lookups from several threads at once, each thread on handles of its
// own, as the central processes' channel and network threads use theirs:
// a plain lookup and the event calls that consist of one (set, poll, reset);
// and all threads on one handle.
// The natural comparison is the work a lookup hands back without the table:
// each thread copying and dropping a shared_ptr to its own object (or to the
// one they share); for a poll of an event that all threads share, a flag
// under a std::mutex. Run with
// bench/common/alternate_builds.sh to set two builds of the table side by side.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"

namespace {

using zyl::platform::KernelObject;

// Takes a reference to the object with `get` and drops it, every iteration;
// the reference is checked.
template <class Get>
void TakeAndDrop(benchmark::State& state, Get get) {
  for (auto _ : state) {
    std::shared_ptr<KernelObject> copy = get();
    benchmark::DoNotOptimize(copy.get());
    if (!copy) {
      state.SkipWithError("no object");
      break;
    }
  }
}

void BM_OwnSharedPtrCopy(benchmark::State& state) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::shared_ptr<KernelObject> object = zyl::platform::LookupHandle(e);
  TakeAndDrop(state, [&object] { return object; });
  object.reset();
  CloseHandle(e);
}
BENCHMARK(BM_OwnSharedPtrCopy)->ThreadRange(1, 8)->UseRealTime();

void BM_OwnHandleLookup(benchmark::State& state) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TakeAndDrop(state, [e] { return zyl::platform::LookupHandle(e); });
  CloseHandle(e);
}
BENCHMARK(BM_OwnHandleLookup)->ThreadRange(1, 8)->UseRealTime();

// All threads on one object, as a channel's thread and the network thread
// share an event: the reference count's line goes from core to core on both
// sides; a table that writes the slot's line too pays for one more.
std::shared_ptr<KernelObject> g_shared_object;
HANDLE g_shared_handle = nullptr;

void SetUpShared(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_shared_handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_shared_object = zyl::platform::LookupHandle(g_shared_handle);
}

void TearDownShared(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_shared_object.reset();
  CloseHandle(g_shared_handle);
}

void BM_SharedSharedPtrCopy(benchmark::State& state) {
  TakeAndDrop(state, [] { return g_shared_object; });
}
BENCHMARK(BM_SharedSharedPtrCopy)->Setup(SetUpShared)->Teardown(TearDownShared)->ThreadRange(2, 4)->UseRealTime();

void BM_SharedHandleLookup(benchmark::State& state) {
  TakeAndDrop(state, [] { return zyl::platform::LookupHandle(g_shared_handle); });
}
BENCHMARK(BM_SharedHandleLookup)->Setup(SetUpShared)->Teardown(TearDownShared)->ThreadRange(2, 4)->UseRealTime();

// Three lookups an iteration; the poll finds the event set, the reset clears it.
void BM_OwnEventSetPollReset(benchmark::State& state) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (auto _ : state) {
    if (!SetEvent(e) || WaitForSingleObject(e, 0) != WAIT_OBJECT_0 || !ResetEvent(e)) {
      state.SkipWithError("event");
      break;
    }
  }
  CloseHandle(e);
}
BENCHMARK(BM_OwnEventSetPollReset)->ThreadRange(1, 8)->UseRealTime();

// All threads poll one set event, as a connection's threads each test its
// state events; the natural comparison is a flag under a std::mutex, which
// a plain program polls the same way (lock, read, unlock).
void BM_SharedEventPoll(benchmark::State& state) {
  for (auto _ : state) {
    if (WaitForSingleObject(g_shared_handle, 0) != WAIT_OBJECT_0) {
      state.SkipWithError("poll");
      break;
    }
  }
}
BENCHMARK(BM_SharedEventPoll)
    ->Setup([](const benchmark::State& state) {
      SetUpShared(state);
      if (state.thread_index() == 0) SetEvent(g_shared_handle);
    })
    ->Teardown(TearDownShared)
    ->ThreadRange(1, 4)
    ->UseRealTime();

std::mutex g_flag_lock;
bool g_flag = true;

void BM_SharedStdMutexFlagPoll(benchmark::State& state) {
  for (auto _ : state) {
    bool set;
    {
      std::lock_guard<std::mutex> lock(g_flag_lock);
      set = g_flag;
    }
    if (!set) {
      state.SkipWithError("poll");
      break;
    }
  }
}
BENCHMARK(BM_SharedStdMutexFlagPoll)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
