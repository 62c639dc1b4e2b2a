// Making and opening named kernel objects (events, file mappings) next to the
// same number of plain opens and closes of a file in the same directory tree.
// The instance root lives on tmpfs (/dev/shm) when the machine has it, so
// that both sides pay the same file system. The first argument is the number
// of other objects of the scope held meanwhile, the second 1 when another
// process holds them (processes in the middle of many connections).
//
// System calls per operation: bench/common/count_syscalls.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/fixed_iterations.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::bench::FixedIterationsWhenAsked;
using zyl::test::ChildProcess;

constexpr DWORD kMappingSize = 64 * 1024;

// Makes `count` unrelated events of the local scope, or null when one
// cannot be made.
std::vector<HANDLE> MakeEvents(int64_t count) {
  std::vector<HANDLE> handles;
  for (int64_t i = 0; i < count; ++i) {
    std::string name = "BenchLive" + std::to_string(i);
    std::u16string wide(name.begin(), name.end());
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, wide.c_str());
    if (h == nullptr) break;
    handles.push_back(h);
  }
  return handles;
}

// args: count. Holds that many events until its input ends.
ZYL_CHILD(hold_live_objects) {
  if (MakeEvents(std::stoll(args.at(0))).size() != std::stoull(args.at(0))) return 2;
  zyl::test::ChildSay("ready");
  while (zyl::test::ChildHear(std::chrono::hours(1))) {
  }
  return 0;
}

// Holds state.range(0) unrelated events of the local scope for the length
// of a benchmark: in this process, or in another one when state.range(1)
// is 1.
class LiveObjects {
 public:
  explicit LiveObjects(const benchmark::State& state) {
    const int64_t count = state.range(0);
    if (state.range(1) == 1) {
      holder_ = ChildProcess::Start("hold_live_objects", {std::to_string(count)});
      ok_ = holder_.WaitForLine("ready", std::chrono::seconds(60));
    } else {
      handles_ = MakeEvents(count);
      ok_ = handles_.size() == static_cast<size_t>(count);
    }
  }
  ~LiveObjects() {
    for (HANDLE h : handles_) CloseHandle(h);
    if (holder_.valid()) {
      holder_.CloseInput();
      holder_.Wait(std::chrono::seconds(60));
    }
  }
  bool ok() const { return ok_; }

 private:
  std::vector<HANDLE> handles_;
  ChildProcess holder_;
  bool ok_ = true;
};

std::string PlainFile() {
  const char* root = std::getenv("ZYL_ROOT");
  return std::string(root ? root : "/tmp") + "/plain-file";
}

void BM_NamedEvent_CreateClose(benchmark::State& state) {
  LiveObjects live(state);
  if (!live.ok()) return state.SkipWithError("live objects not made");
  for (auto _ : state) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"BenchFresh");
    // A fresh object each time: the last close removed the previous one.
    if (h == nullptr || GetLastError() != ERROR_SUCCESS) return state.SkipWithError("create failed");
    CloseHandle(h);
  }
}

void BM_NamedEvent_OpenClose(benchmark::State& state) {
  LiveObjects live(state);
  HANDLE held = CreateEventW(nullptr, TRUE, TRUE, u"BenchHeld");
  if (!live.ok() || held == nullptr) return state.SkipWithError("objects not made");
  for (auto _ : state) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, u"BenchHeld");
    if (h == nullptr || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
      state.SkipWithError("open failed");
      break;
    }
    CloseHandle(h);
  }
  CloseHandle(held);
}

void BM_NamedMapping_CreateClose(benchmark::State& state) {
  LiveObjects live(state);
  if (!live.ok()) return state.SkipWithError("live objects not made");
  for (auto _ : state) {
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize,
                                  u"BenchMapping");
    if (h == nullptr || GetLastError() != ERROR_SUCCESS) return state.SkipWithError("create failed");
    CloseHandle(h);
  }
}

void BM_PlainFile_CreateRemove(benchmark::State& state) {
  const std::string path = PlainFile();
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) return state.SkipWithError("open failed");
    close(fd);
    unlink(path.c_str());
  }
}

void BM_PlainFile_OpenClose(benchmark::State& state) {
  const std::string path = PlainFile();
  int held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (held < 0) return state.SkipWithError("file not made");
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    close(fd);
  }
  close(held);
  unlink(path.c_str());
}

// Each named side next to its plain comparison, alternated in one run.
// Args: live objects, 1 when another process holds them.
#define LIVE_OBJECTS ->Args({0, 0})->Args({100, 0})->Args({100, 1})
BENCHMARK(BM_NamedEvent_CreateClose) LIVE_OBJECTS->UseRealTime()->Apply(FixedIterationsWhenAsked);
BENCHMARK(BM_NamedMapping_CreateClose) LIVE_OBJECTS->UseRealTime()->Apply(FixedIterationsWhenAsked);
BENCHMARK(BM_PlainFile_CreateRemove)->UseRealTime()->Apply(FixedIterationsWhenAsked);
BENCHMARK(BM_NamedEvent_OpenClose) LIVE_OBJECTS->UseRealTime()->Apply(FixedIterationsWhenAsked);
BENCHMARK(BM_PlainFile_OpenClose)->UseRealTime()->Apply(FixedIterationsWhenAsked);

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) setenv("TMPDIR", "/dev/shm", 1);
  zyl::test::TempInstance instance;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
