// VARIANT buffer packing and unpacking of large arrays next to memcpy of the
// same number of bytes: arrays of doubles (one block copy each way plus the
// array description), arrays of VARIANTs holding doubles (one value at a
// time), and arrays of short strings.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "commlib/variant_buffer.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"

namespace {

// A VARIANT holding an array of `n` elements of `vt`, filled with values.
VARIANT MakeArray(VARTYPE vt, ULONG n) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, n);
  for (ULONG i = 0; i < n; ++i) {
    if (vt == VT_R8) {
      static_cast<double*>(psa->pvData)[i] = i * 0.25;
    } else if (vt == VT_VARIANT) {
      VARIANT& e = static_cast<VARIANT*>(psa->pvData)[i];
      e.vt = VT_R8;
      e.dblVal = i * 0.25;
    } else if (vt == VT_BSTR) {
      static_cast<BSTR*>(psa->pvData)[i] = SysAllocString(u"Boiler3.Temp");
    }
  }
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = psa;
  return v;
}

void Pack(benchmark::State& state, VARTYPE vt) {
  VARIANT v = MakeArray(vt, static_cast<ULONG>(state.range(0)));
  const DWORD size = BufferSize4Variant(&v);
  std::vector<BYTE> buffer(size);
  for (auto _ : state) {
    BYTE* cursor = buffer.data();
    Variant2Buffer(&v, &cursor);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  VariantClear(&v);
}

void Unpack(benchmark::State& state, VARTYPE vt) {
  VARIANT v = MakeArray(vt, static_cast<ULONG>(state.range(0)));
  const DWORD size = BufferSize4Variant(&v);
  std::vector<BYTE> buffer(size);
  BYTE* out = buffer.data();
  Variant2Buffer(&v, &out);
  VariantClear(&v);
  for (auto _ : state) {
    const BYTE* cursor = buffer.data();
    DWORD remaining = size;
    VARIANT back;
    Buffer2Variant(&cursor, &back, &remaining);
    benchmark::DoNotOptimize(back.parray);
    VariantClear(&back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The same number of bytes as the packed form of the double array.
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * sizeof(double) + 10;
  std::vector<BYTE> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// memcpy into freshly allocated memory, as unpacking must allocate its array.
void BM_MemcpyAllocated(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * sizeof(double) + 10;
  std::vector<BYTE> from(bytes, 1);
  for (auto _ : state) {
    std::vector<BYTE> to(bytes);
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_PackDoubles(benchmark::State& state) { Pack(state, VT_R8); }
void BM_UnpackDoubles(benchmark::State& state) { Unpack(state, VT_R8); }
void BM_PackVariants(benchmark::State& state) { Pack(state, VT_VARIANT); }
void BM_UnpackVariants(benchmark::State& state) { Unpack(state, VT_VARIANT); }
void BM_PackStrings(benchmark::State& state) { Pack(state, VT_BSTR); }
void BM_UnpackStrings(benchmark::State& state) { Unpack(state, VT_BSTR); }

void Counts(benchmark::internal::Benchmark* b) { b->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024); }

BENCHMARK(BM_Memcpy)->Apply(Counts);
BENCHMARK(BM_MemcpyAllocated)->Apply(Counts);
BENCHMARK(BM_PackDoubles)->Apply(Counts);
BENCHMARK(BM_UnpackDoubles)->Apply(Counts);
BENCHMARK(BM_PackVariants)->Apply(Counts);
BENCHMARK(BM_UnpackVariants)->Apply(Counts);
BENCHMARK(BM_PackStrings)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_UnpackStrings)->Arg(1024)->Arg(64 * 1024);

}  // namespace
