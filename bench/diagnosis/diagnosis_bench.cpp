// Cost of a trace call: a line the masks stop, a line copied into the ring
// of a running viewer (1 and 4 writing threads of one process; separate
// writer processes cannot be driven from Google Benchmark, and threads of
// one process contend harder, on the process's connection lock as well as
// on the memory's mutex), next to write(2) of the same line to a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/connection_object.h"
#include "diagnosis/diagnosis_memory.h"
#include "diagnosis/global_diagnosis.h"
#include "platform/base/format.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "tests/support/instance_fixture.h"
#include "viewers/osprel/diagnosis_viewer.h"

namespace {

using zyl::diag::CConnectionObject;
using zyl::diag::CGlobalDiagnosis;

const std::u16string kPayload(60, u'p');

// One instance root, one viewer draining the ring on its own thread, and one
// connection object for the whole program.
struct Setting {
  Setting() {
    std::string note;
    viewer.Start(&note);
    drainer = std::thread([this] {
      std::vector<zyl::diag::Telegram> telegrams;
      std::vector<std::string> problems;
      while (!stop.load()) {
        WaitForSingleObject(viewer.write_event(), 1);
        telegrams.clear();
        viewer.ReadPass(&telegrams, &problems);
      }
    });
    connection = std::make_unique<CConnectionObject>(GetCurrentProcessId(), u"/bench/DiagBench");
    enabled = connection->Factory(u"BenchEnabled", nullptr, nullptr);
    connection->ExecuteCommand(zyl::diag::kCmdSetType, enabled->hash(), 4);
    connection->ExecuteCommand(zyl::diag::kCmdSetLevel, enabled->hash(), 1);
    disabled = connection->Factory(u"BenchDisabled", nullptr, nullptr);
  }
  ~Setting() {
    stop.store(true);
    drainer.join();
    connection.reset();
    viewer.Stop();
  }
  zyl::test::TempInstance instance;
  zyl::osprel::CDiagnosisViewer viewer;
  std::thread drainer;
  std::atomic<bool> stop{false};
  std::unique_ptr<CConnectionObject> connection;
  CGlobalDiagnosis* enabled = nullptr;
  CGlobalDiagnosis* disabled = nullptr;
};

Setting& TheSetting() {
  static Setting setting;
  return setting;
}

void BM_TraceDisabled(benchmark::State& state) {
  CGlobalDiagnosis* o = TheSetting().disabled;
  int i = 0;
  for (auto _ : state) o->TraceW(4, 1, u"seq %d payload %s", ++i, kPayload.c_str());
}
BENCHMARK(BM_TraceDisabled);

void BM_TraceEnabledIntoRing(benchmark::State& state) {
  Setting& s = TheSetting();
  const DWORD dropped_before = s.connection->dropped_total();
  int i = 0;
  for (auto _ : state) s.enabled->TraceW(4, 1, u"seq %d payload %s", ++i, kPayload.c_str());
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(s.connection->dropped_total() - dropped_before);
  }
}
BENCHMARK(BM_TraceEnabledIntoRing)->Threads(1)->Threads(4)->UseRealTime();

// The same line (prefix and text, UTF-16) formatted per call, as the trace
// formats it, and written to a file with write(2).
void BM_WriteSameLineToFile(benchmark::State& state) {
  char path[] = "/tmp/diag-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  int i = 0;
  for (auto _ : state) {
    const std::u16string line = zyl::platform::FormatW(
        u"TID[%04d] seq %d payload %s\r\n", static_cast<int>(GetCurrentThreadId()), ++i, kPayload.c_str());
    if (::write(fd, line.data(), line.size() * 2) < 0) state.SkipWithError("write failed");
  }
  ::close(fd);
}
BENCHMARK(BM_WriteSameLineToFile)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
