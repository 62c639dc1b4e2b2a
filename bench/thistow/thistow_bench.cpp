// From a state change announced to every open request to the last value a
// multiplexer is told through the redundancy mux client, for 1, 100 and
// 1000 subscriptions held by this process (multithreaded mode). The
// redundancy state server is its test double in a process of its own,
// which calls the sinks one after the other; each change swaps the roles
// of the two hosts, so every request tells its multiplexer FAULT and then
// the other host. Counters: the threads and resident memory of this
// process with the subscriptions open. Times are real (wall-clock) times.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/thistow/subscriptions.h"
#include "common/debug_output.h"
#include "mossgrave.h"
#include "mossgrave_double_control.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/object.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "redundancy/thistow/tests/multiplexer_double.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "thistow.h"

namespace {

using zyl::com::ComPtr;

// Counts what the multiplexer is told; waits for a count.
class CountingMultiplexer : public zyl::test::MultiplexerDouble {
 public:
  uint64_t told() {
    std::lock_guard<std::mutex> hold(lock_);
    return told_;
  }
  bool WaitFor(uint64_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return told_ >= count; });
  }

 private:
  void OnTold(LONG, int) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++told_;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t told_ = 0;
};

// The library's trace lines are not what is measured.
void DiscardDebugOutput(const WCHAR*) {}

// The instance, the registrations and the double's control, made by the
// first benchmark and kept for the run.
IMossgraveDoubleControl* Control() {
  static IMossgraveDoubleControl* control = [] {
    static zyl::test::TempInstance instance;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMossgraveDoubleControl* made = nullptr;
    HMODULE library = LoadLibraryA("Thistow");
    auto dll_reg =
        library == nullptr
            ? nullptr
            : reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
    if (dll_reg == nullptr || FAILED(dll_reg())) return made;
    auto reg = zyl::test::ChildProcess::StartProgram(MOSSGRAVE_DOUBLE_SERVER, {"-RegServer"});
    if (reg.Wait(std::chrono::seconds(30)) != 0) return made;
    zyl::SetDebugOutputSink(&DiscardDebugOutput);
    CoCreateInstance(CLSID_MossgraveDoubleControl, nullptr, CLSCTX_LOCAL_SERVER,
                     IID_IMossgraveDoubleControl, reinterpret_cast<void**>(&made));
    return made;
  }();
  return control;
}

void BM_StateChangeToLastNotification(benchmark::State& state) {
  IMossgraveDoubleControl* control = Control();
  if (control == nullptr) return state.SkipWithError("no redundancy state server double");
  const LONG subscriptions = static_cast<LONG>(state.range(0));
  ComPtr<IQvRedundancyMuxClientMTA> client;
  if (FAILED(CoCreateInstance(CLSID_QvRedundancyMuxClient, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IQvRedundancyMuxClientMTA, client.out_void())))
    return state.SkipWithError("no mux client");
  HRESULT hr = S_OK;
  auto mux =
      ComPtr<CountingMultiplexer>::Attach(zyl::com::Object<CountingMultiplexer>::New(nullptr, &hr));
  BSTR host1 = SysAllocString(u"HOSTA"), host2 = SysAllocString(u"HOSTB");
  if (SUCCEEDED(hr)) hr = zyl::bench::OpenSubscriptions(client.get(), mux.get(), host1, host2, subscriptions, state);
  bool swapped = false;
  for (auto _ : state) {
    if (FAILED(hr)) break;
    swapped = !swapped;
    const uint64_t target = mux->told() + 2 * static_cast<uint64_t>(subscriptions);
    LONG result = S_OK;
    hr = control->NotifyAll(host1, swapped ? RSE_STANDBY : RSE_MASTER, host2,
                            swapped ? RSE_MASTER : RSE_STANDBY, &result);
    if (SUCCEEDED(hr)) hr = result;
    if (SUCCEEDED(hr) && !mux->WaitFor(target)) hr = E_FAIL;
  }
  if (FAILED(hr)) state.SkipWithError("a subscription or notification failed");
  state.SetItemsProcessed(state.iterations() * subscriptions);
  SysFreeString(host1);
  SysFreeString(host2);
  client.reset();  // gives every subscription back
}
BENCHMARK(BM_StateChangeToLastNotification)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
