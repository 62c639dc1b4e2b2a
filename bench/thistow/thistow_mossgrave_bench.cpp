// From a state change at the redundancy control to the last multiplexer
// told the other host, through the real redundancy state server (the
// program Mossgrave, started on demand) and the redundancy mux client, for
// 1, 100 and 1000 subscriptions held by this process (multithreaded mode).
// The redundancy control is a stand-in child process on the real RPC
// server library, with Harbek and Corvale of a private instance; it serves
// both hosts of the pair (127.0.0.1 and 127.0.0.2). Each change swaps the
// roles of the two hosts (two state messages, one per host). Counters: the
// threads and resident memory of this process with the subscriptions open.
// Times are real (wall-clock) times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "bench/thistow/subscriptions.h"
#include "central/access/tests/cal_road_support.h"
#include "common/debug_output.h"
#include "mossgrave.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/object.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "redundancy/state/tests/fake_tandrel.h"
#include "redundancy/thistow/tests/multiplexer_double.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "thistow.h"

namespace {

using namespace std::chrono_literals;
using zyl::com::ComPtr;

// Keeps the last value each request was told; waits until every request
// was last told `value`.
class LastValueMultiplexer : public zyl::test::MultiplexerDouble {
 public:
  bool WaitForAll(size_t requests, int value) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 60s, [&] { return at_value_[value] >= requests; });
  }

 private:
  void OnTold(LONG id, int value) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto [it, added] = last_.emplace(id, value);
    if (!added) {
      --at_value_[it->second];
      it->second = value;
    }
    ++at_value_[value];
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<LONG, int> last_;
  std::map<int, size_t> at_value_;
};

void DiscardDebugOutput(const WCHAR*) {}

zyl::test::FakeTandrel* g_tandrel = nullptr;

void BM_StateChangeThroughMossgrave(benchmark::State& state) {
  if (g_tandrel == nullptr) return state.SkipWithError("no redundancy control stand-in");
  const size_t subscriptions = static_cast<size_t>(state.range(0));
  ComPtr<IQvRedundancyMuxClientMTA> client;
  if (FAILED(CoCreateInstance(CLSID_QvRedundancyMuxClient, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IQvRedundancyMuxClientMTA, client.out_void())))
    return state.SkipWithError("no mux client");
  HRESULT hr = S_OK;
  auto mux = ComPtr<LastValueMultiplexer>::Attach(zyl::com::Object<LastValueMultiplexer>::New(nullptr, &hr));
  BSTR host1 = SysAllocString(u"127.0.0.1"), host2 = SysAllocString(u"127.0.0.2");
  // Every request starts with host 1 as master (the stand-in's answer to
  // each announce, and the last change of a previous run).
  if (SUCCEEDED(hr))
    hr = zyl::bench::OpenSubscriptions(client.get(), mux.get(), host1, host2, static_cast<int64_t>(subscriptions),
                                       state);
  bool swapped = false;
  for (auto _ : state) {
    if (FAILED(hr)) break;
    swapped = !swapped;
    const char* master = swapped ? "127.0.0.2" : "127.0.0.1";
    const char* standby = swapped ? "127.0.0.1" : "127.0.0.2";
    if (!g_tandrel->Tell(std::string("broadcast 3") + standby + "\\OstlinRT") ||
        !g_tandrel->Tell(std::string("broadcast 2") + master + "\\OstlinRT") ||
        !mux->WaitForAll(subscriptions, swapped ? QVREDUNDANCYNOTIFY_PC2 : QVREDUNDANCYNOTIFY_PC1))
      hr = E_FAIL;
  }
  // Back to host 1 as master for the next run (after the timed loop).
  if (swapped && SUCCEEDED(hr) &&
      (!g_tandrel->Tell("broadcast 3127.0.0.2\\OstlinRT") || !g_tandrel->Tell("broadcast 2127.0.0.1\\OstlinRT") ||
       !mux->WaitForAll(subscriptions, QVREDUNDANCYNOTIFY_PC1)))
    hr = E_FAIL;
  if (FAILED(hr)) state.SkipWithError("a subscription or notification failed");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(subscriptions));
  SysFreeString(host1);
  SysFreeString(host2);
  client.reset();  // gives every subscription back
}
BENCHMARK(BM_StateChangeThroughMossgrave)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void SetSetting(const char16_t* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\HALVORN\\Redundancy\\Mossgrave\\Settings", name, REG_DWORD, &value,
                  sizeof value);
}

// Registers Mossgrave and the mux client in the instance and starts the
// stand-in; what failed, or an empty string.
std::string Prepare() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return "CoInitializeEx";
  zyl::platform::EnableRemoting();
  SetSetting(u"SyncTimeout", 1000);
  SetSetting(u"MaxSuppress", 5);
  if (zyl::test::ChildProcess::StartProgram(MOSSGRAVE_PROGRAM, {"-RegServer"}).Finish(nullptr, 60s).code != 0)
    return "Mossgrave -RegServer";
  HMODULE library = LoadLibraryA("Thistow");
  auto reg = library == nullptr ? nullptr
                                : reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
  if (reg == nullptr || FAILED(reg())) return "Thistow registration";
  zyl::SetDebugOutputSink(&DiscardDebugOutput);
  const std::string failed = g_tandrel->Start(HARBEK_PROGRAM, CORVALE_PROGRAM);
  if (!failed.empty()) return failed;
  if (!g_tandrel->Write("auto 2127.0.0.1\\OstlinRT|3127.0.0.2\\OstlinRT") || !g_tandrel->lines().WaitFor("auto set"))
    return "the stand-in's answers";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  if (cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty()) return 1;
  benchmark::Initialize(&argc, argv);
  {
    zyl::test::TempInstance instance;
    zyl::test::FakeTandrel tandrel;
    g_tandrel = &tandrel;
    const std::string failed = Prepare();
    if (!failed.empty()) {
      std::fprintf(stderr, "set-up failed: %s\n", failed.c_str());
      g_tandrel = nullptr;
    }
    benchmark::RunSpecifiedBenchmarks();
    // Mossgrave ends 5 s after its last client; then the stand-in and the
    // programs.
    zyl::test::WaitUntil([] { return !zyl::test::MossgraveRuns(); }, 30s);
    tandrel.Stop();
    g_tandrel = nullptr;
    CoUninitialize();
  }
  benchmark::Shutdown();
  return 0;
}
