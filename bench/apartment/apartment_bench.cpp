// Calls through a cross-apartment proxy (an MTA thread calling an object of
// an STA that pumps its queue) next to the same calls made directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_probe.h"
#include "bench/apartment/sta_host.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/apartment/method_table.h"
#include "platform/com/type_lib.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"

namespace {

// Times an empty call and a call with a BSTR, directly on the object and through a proxy whose
// object lives in an STA thread, and next to them a bare hand-over between two threads. Probe
// stands behind both kinds of call and does next to no work, so the time measured is that of the
// way to it. A cross-apartment run needs its steps in order: register the interface's type info,
// join the MTA, start the host, unmarshal the proxy.
class Probe final : public IBenchProbe {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IBenchProbe) {
      AddRef();
      *out = static_cast<IBenchProbe*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because refs_ no longer exists after delete this.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP Nop() override { return S_OK; }
  STDMETHODIMP Text(BSTR text, LONG* length) override {
    *length = static_cast<LONG>(SysStringLen(text));
    return S_OK;
  }

 private:
  // Starts at one for whoever called new, so the direct benchmarks release once without an AddRef.
  std::atomic<ULONG> refs_{1};
};

// False when the type library does not load or does not describe IBenchProbe. The benchmark
// library may enter a benchmark function several times, and each entry registers the type info
// again.
bool KnowInterface() {
  std::string dir(zyl::platform::LibraryDirectory());
  std::u16string path(dir.begin(), dir.end());
  path += u"/bench_probe.tlb";
  ITypeLib* lib = nullptr;
  if (FAILED(LoadTypeLib(path.c_str(), &lib))) return false;
  ITypeInfo* info = nullptr;
  bool ok = SUCCEEDED(lib->GetTypeInfoOfGuid(IID_IBenchProbe, &info));
  if (ok) {
    zyl::platform::RegisterInterfaceTypeInfo(IID_IBenchProbe, info);
    info->Release();
  }
  lib->Release();
  return ok;
}


// The pointer is made opaque each time, so that the compiler cannot see the
// object behind it and inline or drop the call.
void BM_DirectNop(benchmark::State& state) {
  IBenchProbe* probe = new Probe;
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe);
    benchmark::DoNotOptimize(probe->Nop());
  }
  probe->Release();
}
BENCHMARK(BM_DirectNop);

void BM_DirectBstr(benchmark::State& state) {
  IBenchProbe* probe = new Probe;
  BSTR text = SysAllocString(u"a value of a tag");
  LONG length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe);
    benchmark::DoNotOptimize(probe->Text(text, &length));
  }
  // Checked after the loop to stay out of the measured time; the text has 16 UTF-16 units, so the
  // last call must have left 16.
  if (length != static_cast<LONG>(SysStringLen(text))) state.SkipWithError("wrong length");
  SysFreeString(text);
  probe->Release();
}
BENCHMARK(BM_DirectBstr);

// The natural comparison of a call into another thread: one hand-over to a
// waiting thread and one back (mutex and condition variable), nothing else.
void BM_ThreadPingPong(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable changed;
  int64_t turn = 0;  // odd: the other thread's turn
  bool stop = false;
  std::thread other([&] {
    std::unique_lock guard(lock);
    for (;;) {
      // The predicate also tests stop, since at the end turn is even and would never wake this
      // thread.
      changed.wait(guard, [&] { return stop || (turn & 1) != 0; });
      if (stop) return;
      ++turn;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock guard(lock);
    // One iteration takes turn from 0 to 1 here and to 2 in the other thread; the wait below lets
    // go of the lock, without which the other thread could not run.
    ++turn;
    changed.notify_all();
    changed.wait(guard, [&] { return (turn & 1) == 0; });
  }
  {
    // Set under the lock, so that the other thread cannot miss it between testing its predicate
    // and going to sleep.
    std::lock_guard guard(lock);
    stop = true;
  }
  changed.notify_all();
  other.join();
  if (turn != 2 * static_cast<int64_t>(state.iterations())) state.SkipWithError("lost a turn");
}
// Wall-clock time counts, because this thread sleeps while the other one works.
BENCHMARK(BM_ThreadPingPong)->UseRealTime();

void CrossApartment(benchmark::State& state, bool with_text) {
  if (!KnowInterface()) {
    state.SkipWithError("bench_probe.tlb not found");
    return;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    // The inner scope ends the host, and with it the STA thread, before this thread leaves its
    // apartment.
    zyl::bench::StaHost<Probe> host(IID_IBenchProbe);
    IBenchProbe* proxy = nullptr;
    if (FAILED(CoGetInterfaceAndReleaseStream(host.TakeStream(), IID_IBenchProbe,
                                              reinterpret_cast<void**>(&proxy)))) {
      state.SkipWithError("unmarshalling failed");
    } else {
      BSTR text = SysAllocString(u"a value of a tag");
      LONG length = 0;
      for (auto _ : state)
        benchmark::DoNotOptimize(with_text ? proxy->Text(text, &length) : proxy->Nop());
      // Nop never writes length, so only the text variant can be checked.
      if (with_text && length != static_cast<LONG>(SysStringLen(text)))
        state.SkipWithError("wrong length");
      SysFreeString(text);
      // Released while the host still pumps; its destructor, which posts WM_QUIT, runs at the end
      // of the scope.
      proxy->Release();
    }
  }
  CoUninitialize();
}

void BM_MtaToStaNop(benchmark::State& state) { CrossApartment(state, false); }
BENCHMARK(BM_MtaToStaNop)->UseRealTime();

void BM_MtaToStaBstr(benchmark::State& state) { CrossApartment(state, true); }
BENCHMARK(BM_MtaToStaBstr)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
