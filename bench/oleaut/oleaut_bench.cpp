// OLE Automation hot paths next to their plain C++ counterparts: BSTR
// allocation against std::u16string, number/text conversion through
// VariantChangeType against snprintf/strtod, and SAFEARRAY element access
// against a raw vector.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant_change_type.h"

namespace {

void BM_SysAllocString(benchmark::State& state) {
  for (auto _ : state) {
    BSTR b = SysAllocString(u"a tag name of moderate length");
    benchmark::DoNotOptimize(b);
    SysFreeString(b);
  }
}
BENCHMARK(BM_SysAllocString);

void BM_U16String(benchmark::State& state) {
  for (auto _ : state) {
    std::u16string s(u"a tag name of moderate length");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_U16String);

void BM_ChangeTypeR8ToBstr(benchmark::State& state) {
  VARIANT src, dst;
  VariantInit(&dst);
  src.vt = VT_R8;
  src.dblVal = 1234.5678;
  for (auto _ : state) {
    VariantChangeType(&dst, &src, 0, VT_BSTR);
    VariantClear(&dst);
  }
}
BENCHMARK(BM_ChangeTypeR8ToBstr);

void BM_SnprintfR8(benchmark::State& state) {
  char buf[64];
  double d = 1234.5678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%.15G", d));
  }
}
BENCHMARK(BM_SnprintfR8);

void BM_ChangeTypeBstrToR8(benchmark::State& state) {
  VARIANT src, dst;
  VariantInit(&dst);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(u"1234.5678");
  for (auto _ : state) {
    VariantChangeType(&dst, &src, 0, VT_R8);
    benchmark::DoNotOptimize(dst.dblVal);
  }
  VariantClear(&src);
}
BENCHMARK(BM_ChangeTypeBstrToR8);

void BM_Strtod(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::strtod("1234.5678", nullptr));
}
BENCHMARK(BM_Strtod);

void BM_SafeArrayPutGet(benchmark::State& state) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 0, 1024);
  for (auto _ : state) {
    for (LONG i = 0; i < 1024; ++i) {
      double v = i;
      SafeArrayPutElement(psa, &i, &v);
      SafeArrayGetElement(psa, &i, &v);
      benchmark::DoNotOptimize(v);
    }
  }
  SafeArrayDestroy(psa);
}
BENCHMARK(BM_SafeArrayPutGet);

void BM_VectorPutGet(benchmark::State& state) {
  std::vector<double> data(1024);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<double>(i);
      benchmark::DoNotOptimize(data[i]);
    }
  }
}
BENCHMARK(BM_VectorPutGet);

}  // namespace

BENCHMARK_MAIN();
