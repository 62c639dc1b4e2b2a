// Round trip between two processes: a pair of named auto-reset events, next to
// the same ping-pong on raw shared futex words and on a pair of pipes. Each
// benchmark forks one child that answers every ping with a pong.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "tests/support/instance_fixture.h"

namespace {

constexpr DWORD kBound = 10000;  // ms; a lost partner ends the run instead of hanging it

void StopChild(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

void BM_NamedEventRoundTrip(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, u"Global\\BenchPing");
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, u"Global\\BenchPong");
  pid_t child = fork();
  if (child == 0) {
    HANDLE cping = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\BenchPing");
    HANDLE cpong = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\BenchPong");
    while (WaitForSingleObject(cping, kBound) == WAIT_OBJECT_0) SetEvent(cpong);
    _exit(0);
  }
  for (auto _ : state) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, kBound) != WAIT_OBJECT_0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  StopChild(child);
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_NamedEventRoundTrip)->UseRealTime();

long Futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

// Two shared words; each side waits for its word to become 1, clears it, then
// sets and wakes the other's.
void BM_RawFutexRoundTrip(benchmark::State& state) {
  void* mem = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* words = new (mem) std::atomic<uint32_t>[2] {};
  auto wait_for = [](std::atomic<uint32_t>* w) {
    while (w->exchange(0) == 0) Futex(w, FUTEX_WAIT, 0);
  };
  auto signal = [](std::atomic<uint32_t>* w) {
    w->store(1);
    Futex(w, FUTEX_WAKE, 1);
  };
  pid_t child = fork();
  if (child == 0) {
    for (;;) {
      wait_for(&words[0]);
      signal(&words[1]);
    }
  }
  for (auto _ : state) {
    signal(&words[0]);
    wait_for(&words[1]);
  }
  StopChild(child);
  munmap(mem, 4096);
}
BENCHMARK(BM_RawFutexRoundTrip)->UseRealTime();

void BM_PipeRoundTrip(benchmark::State& state) {
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    char c;
    while (read(to_child[0], &c, 1) == 1) {
      if (write(to_parent[1], &c, 1) != 1) break;
    }
    _exit(0);
  }
  char c = 'x';
  for (auto _ : state) {
    if (write(to_child[1], &c, 1) != 1 || read(to_parent[0], &c, 1) != 1) {
      state.SkipWithError("pipe broke");
      break;
    }
  }
  StopChild(child);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Named objects live in a private instance of their own.
  zyl::test::TempInstance instance;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
