// Calls through the generic proxy and stub's universal interface object:
// (1) the universal object alone (the libffi closure captures the frame and
// the work object calls the real object by slot), (2) the full in-process
// road frame -> request telegram -> executing frame -> call by slot ->
// reply telegram -> caller's memory; next to a direct virtual call and to
// the platform's own in-process proxy (an MTA thread calling an object of a
// pumping STA). Every side makes the same calls with the same arguments and
// checks the results.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "ferrox_bench_probe.h"
#include "bench/apartment/sta_host.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/method_table.h"
#include "platform/com/type_lib.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "proxystub/core/gen_mux_config.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/tests/loopback_work.h"
#include "proxystub/core/tlb_interface.h"

namespace {

using namespace zyl::ferrox;

class Probe final : public IFerroxBenchProbe {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IFerroxBenchProbe) {
      AddRef();
      *out = static_cast<IFerroxBenchProbe*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP Nop() override { return S_OK; }
  STDMETHODIMP Text(BSTR text, LONG* length) override {
    *length = static_cast<LONG>(SysStringLen(text));
    return S_OK;
  }
  STDMETHODIMP Sum(LONG a, DOUBLE b, LONG c, DOUBLE d, LONG e, DOUBLE f, LONG g, DOUBLE* sum) override {
    *sum = a + b + c + d + e + f + g;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

std::u16string LibraryPath() {
  std::string dir(zyl::platform::LibraryDirectory());
  return std::u16string(dir.begin(), dir.end()) + u"/ferrox_bench_probe.tlb";
}

// Calls the real object by slot straight from the calling-side frame: the
// cost of the universal object and the call by slot without a telegram.
class DirectWork : public CProxyStubWorkBase {
 public:
  explicit DirectWork(IUnknown* target) : target_(target) {}
  HRESULT Execute(CFunctionData* call) override {
    void* const* vtable = *reinterpret_cast<void* const* const*>(target_);
    return InvokeSlot(call->function(), call->frame(), target_, vtable[call->MethodIndex() + 3]);
  }

 private:
  IUnknown* target_;
};

enum class Road { kDirect, kUniversal, kRoundTrip, kPlatformProxy };

void Calls(benchmark::State& state, IFerroxBenchProbe* p, int shape) {
  BSTR text = SysAllocString(u"a value of a tag");
  LONG length = 0;
  double sum = 0;
  benchmark::DoNotOptimize(p);  // a real virtual call on every side, never inlined
  for (auto _ : state) {
    HRESULT hr = shape == 0   ? p->Nop()
                 : shape == 1 ? p->Text(text, &length)
                              : p->Sum(1, 2.5, 3, 4.5, 5, 6.5, 7, &sum);
    if (hr != S_OK) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(sum);
  }
  if (shape == 1 && length != 16) state.SkipWithError("wrong length");
  if (shape == 2 && sum != 29.5) state.SkipWithError(("wrong sum " + std::to_string(sum)).c_str());
  SysFreeString(text);
}


void Run(benchmark::State& state, Road road) {
  const int shape = static_cast<int>(state.range(0));
  auto* probe = new Probe;
  if (road == Road::kDirect) {
    Calls(state, probe, shape);
    probe->Release();
    return;
  }
  if (road == Road::kPlatformProxy) {
    ITypeLib* lib = nullptr;
    ITypeInfo* info = nullptr;
    if (FAILED(LoadTypeLib(LibraryPath().c_str(), &lib)) ||
        FAILED(lib->GetTypeInfoOfGuid(IID_IFerroxBenchProbe, &info))) {
      state.SkipWithError("ferrox_bench_probe.tlb not found");
    } else {
      zyl::platform::RegisterInterfaceTypeInfo(IID_IFerroxBenchProbe, info);
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        zyl::bench::StaHost<Probe> host(IID_IFerroxBenchProbe);
        IFerroxBenchProbe* proxy = nullptr;
        if (SUCCEEDED(CoGetInterfaceAndReleaseStream(host.TakeStream(), IID_IFerroxBenchProbe,
                                                     reinterpret_cast<void**>(&proxy)))) {
          Calls(state, proxy, shape);
          proxy->Release();
        } else {
          state.SkipWithError("unmarshalling failed");
        }
      }
      CoUninitialize();
    }
    if (info) info->Release();
    if (lib) lib->Release();
    probe->Release();
    return;
  }
  auto config = ComPtr<CGenMuxConfig>::Attach(new CGenMuxConfig());
  if (FAILED(config->AddTypeLibrary(LibraryPath()))) {
    state.SkipWithError("ferrox_bench_probe.tlb not found");
    probe->Release();
    return;
  }
  ferrox_test::KeyTable keys;
  ComPtr<CProxyStubWorkBase> work =
      road == Road::kUniversal
          ? ComPtr<CProxyStubWorkBase>::Attach(new DirectWork(probe))
          : ComPtr<CProxyStubWorkBase>::Attach(
                new ferrox_test::LoopbackWork(config.get(), probe, IID_IFerroxBenchProbe, &keys));
  QvMuxUnknown* mux = config->CreateMuxUnknown(IID_IFerroxBenchProbe, nullptr, work.get());
  if (!mux) {
    state.SkipWithError("no universal object");
  } else {
    Calls(state, reinterpret_cast<IFerroxBenchProbe*>(mux->AsUnknown()), shape);
    mux->Release();
  }
  work.reset();
  config->UnloadAll();
  probe->Release();
}

void BM_Direct(benchmark::State& state) { Run(state, Road::kDirect); }
void BM_UniversalObject(benchmark::State& state) { Run(state, Road::kUniversal); }
void BM_TelegramRoundTrip(benchmark::State& state) { Run(state, Road::kRoundTrip); }
void BM_PlatformProxy(benchmark::State& state) { Run(state, Road::kPlatformProxy); }

// Argument: 0 Nop(), 1 Text(BSTR, long*), 2 Sum of seven mixed scalars.
BENCHMARK(BM_Direct)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_UniversalObject)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_TelegramRoundTrip)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_PlatformProxy)->DenseRange(0, 2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
