// The cost that the runtime's notifying thread pays per OnDataChanged: the
// client's sink called directly, next to the decoupling callback object in
// own-thread and in pool mode (array copies, one locked section, a signal or
// a job hand-off). Arrays of 100 elements, the usual shape of a cyclic read.
#include <benchmark/benchmark.h>

#include <atomic>

#include "commlib/read_var_async_exports.h"
#include "platform/base/errors.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "common/base/thread_pool.h"
#include "tests/support/instance_fixture.h"

namespace {

// The sink lives on the benchmark's stack, so its reference counts are fixed numbers and Release
// never deletes it. It must therefore outlive any callback object that forwards to it.
class CountingSink : public IReadVarAsyncCallback2 {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OnDataChanged(VARIANT, VARIANT, VARIANT, VARIANT, VARIANT,
                                          VARIANT) override {
    // In the queued modes this runs on another thread than the loop. Relaxed order is enough
    // because the counter guards no other data.
    delivered.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }
  std::atomic<long> delivered{0};
};

struct Arrays {
  VARIANT args[6];
  Arrays() {
    const VARTYPE types[3] = {VT_VARIANT, VT_DATE, VT_I4};
    for (int i = 0; i < 6; ++i) VariantInit(&args[i]);
    for (int i = 0; i < 3; ++i) {
      args[i].vt = VT_ARRAY | types[i];
      // The elements keep their zeroed state, so the VARIANTs in the first array are VT_EMPTY and
      // copying them allocates no strings or nested arrays.
      args[i].parray = SafeArrayCreateVector(types[i], 0, 100);
    }
    for (int i = 3; i < 6; ++i) {
      // VT_ERROR with DISP_E_PARAMNOTFOUND is Automation's mark for an omitted optional argument,
      // so only the first three arguments carry data.
      args[i].vt = VT_ERROR;
      args[i].scode = DISP_E_PARAMNOTFOUND;
    }
  }
  ~Arrays() {
    for (VARIANT& v : args) VariantClear(&v);
  }
  // Passing a VARIANT by value copies the array pointer, not the elements. The arrays still belong
  // to this object, so a receiver that needs them after returning has to copy them.
  void Send(IReadVarAsyncCallback2* target) {
    target->OnDataChanged(args[0], args[1], args[2], args[3], args[4], args[5]);
  }
};

void BM_DirectSink(benchmark::State& state) {
  CountingSink sink;
  Arrays arrays;
  for (auto _ : state) arrays.Send(&sink);
}
BENCHMARK(BM_DirectSink);

void BM_QueuedOwnThread(benchmark::State& state) {
  // Declared first so that it is destroyed last, after the sink and the arrays.
  zyl::test::TempInstance instance;
  CountingSink sink;
  Arrays arrays;
  IReadVarAsyncCallback2* callback = nullptr;
  QvCreateAsyncReadVarAsyncCallback(&sink, nullptr, &callback);
  // Times the hand-off only; the loop does not wait for the sink to be called.
  for (auto _ : state) arrays.Send(callback);
  callback->Release();
  state.counters["delivered"] = static_cast<double>(sink.delivered.load());
}
BENCHMARK(BM_QueuedOwnThread);

void BM_QueuedPool(benchmark::State& state) {
  zyl::test::TempInstance instance;
  CountingSink sink;
  Arrays arrays;
  zyl::CThreadPool* pool = nullptr;
  QvCreateAsyncReadVarAsyncCBThreadPool(2, 1, 300000, "Bench", &pool);
  IReadVarAsyncCallback2* callback = nullptr;
  QvCreateAsyncReadVarAsyncCallbackTP(&sink, nullptr, &callback, pool);
  for (auto _ : state) arrays.Send(callback);
  // The callback was created on this pool, so it is released before the pool is deleted. The
  // counter is read after both steps.
  callback->Release();
  QvDeleteAsyncReadVarAsyncCBThreadPool(pool);
  state.counters["delivered"] = static_cast<double>(sink.delivered.load());
}
BENCHMARK(BM_QueuedPool);

}  // namespace

BENCHMARK_MAIN();
