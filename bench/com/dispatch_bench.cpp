// A late-bound call by DISPID (IDispatch::Invoke through the type
// information and libffi) next to the direct vtable call of the same
// two-argument method.
#include <benchmark/benchmark.h>

#include "kit_meter.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/oleaut/bstr.h"

namespace {

// This constant is a template argument of DualInterface below, so it has to stay a compile-time
// constant.
inline constexpr zyl::com::TypeLibrary kLib{&LIBID_KitMeterLib, 1, 0, u"kit_meter.tlb"};

// Both call paths end in the same Add, so the timings differ by the route alone. IDispatch has no
// implementation of its own here; the map answers it through IMeter.
class Adder : public zyl::com::ObjectRoot, public zyl::com::DualInterface<IMeter, kLib> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IMeter>,
                                            zyl::com::ImplementsVia<IDispatch, IMeter>>;
  // The benchmarks call only Add; the other methods are stubs that complete the interface.
  STDMETHODIMP get_Value(LONG* value) override {
    *value = 0;
    return S_OK;
  }
  STDMETHODIMP put_Value(LONG) override { return S_OK; }
  STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  STDMETHODIMP Check(LONG) override { return S_OK; }
};

zyl::com::ComPtr<IMeter> MakeAdder() {
  zyl::com::ComPtr<IMeter> meter;
  zyl::com::CreateObject<Adder>(nullptr, meter.out());
  return meter;
}

void BM_VtableCall(benchmark::State& state) {
  auto meter = MakeAdder();
  // The volatile pointer is reloaded for every call, which keeps the compiler from binding the
  // call to Adder::Add and inlining it.
  IMeter* volatile target = meter.get();
  LONG sum = 0;
  LONG a = 1;
  for (auto _ : state) {
    target->Add(a, 2, &sum);
    benchmark::DoNotOptimize(sum);
    ++a;
  }
}
BENCHMARK(BM_VtableCall);

void BM_InvokeByDispid(benchmark::State& state) {
  auto meter = MakeAdder();
  zyl::com::ComPtr<IDispatch> disp;
  meter.As(&disp);
  VARIANT args[2];
  // DISPPARAMS lists arguments last to first: args[0] is b = 2 and args[1] is a = 1, so the first
  // call returns 3.
  args[0].vt = VT_I4;
  args[0].lVal = 2;
  args[1].vt = VT_I4;
  args[1].lVal = 1;
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  for (auto _ : state) {
    HRESULT hr = disp->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(hr);
    benchmark::DoNotOptimize(result.lVal);
    // Raises a, as the vtable loop does, so the sums run 3, 4, 5 and so on.
    ++args[1].lVal;
  }
  if (result.lVal == 0) state.SkipWithError("Invoke failed");
}
BENCHMARK(BM_InvokeByDispid);

// The same call with arguments that need conversion (a string and a double).
void BM_InvokeWithConversion(benchmark::State& state) {
  auto meter = MakeAdder();
  zyl::com::ComPtr<IDispatch> disp;
  meter.As(&disp);
  VARIANT args[2];
  args[0].vt = VT_R8;
  args[0].dblVal = 2.0;
  args[1].vt = VT_BSTR;
  // Arguments stay the caller's property across Invoke, so one string serves all iterations and is
  // freed after the loop.
  args[1].bstrVal = SysAllocString(u"40");
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  for (auto _ : state) {
    HRESULT hr = disp->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(hr);
  }
  // "40" converted to a and 2.0 to b give 42; only the last call's result is tested.
  if (result.lVal != 42) state.SkipWithError("Invoke failed");
  SysFreeString(args[1].bstrVal);
}
BENCHMARK(BM_InvokeWithConversion);

}  // namespace

BENCHMARK_MAIN();
