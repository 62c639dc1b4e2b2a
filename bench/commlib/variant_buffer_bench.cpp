// VARIANT buffer packing and unpacking of large arrays next to memcpy of the
// same bytes: arrays of doubles (one block copy each way plus the array
// description), arrays of VARIANTs holding doubles (one value at a time), and
// arrays of short strings. The comparison of each array kind does the same
// work by hand: it copies the same bytes from and to the same memory layout
// (the type word and value of each VARIANT, the count and code units of each
// string), allocates what unpacking allocates (the zeroed element block, one
// string per element) and frees it in the loop as the VariantClear of the
// unpacked value does; its output is checked against the packed form or the
// array after the loop. All report real time.
#include <benchmark/benchmark.h>

#include <cstdlib>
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

// The packed form of `v`, made once by the buffer for checking.
std::vector<BYTE> Packed(const VARIANT& v) {
  std::vector<BYTE> b(BufferSize4Variant(&v));
  BYTE* cursor = b.data();
  Variant2Buffer(&v, &cursor);
  return b;
}

// The one-dimensional array description: type word, count, lower bound.
BYTE* PutHeader(BYTE* p, VARTYPE vt, ULONG n) {
  const WORD type = static_cast<WORD>(VT_ARRAY | vt);
  const LONG lower = 0;
  std::memcpy(p, &type, 2);
  std::memcpy(p + 2, &n, 4);
  std::memcpy(p + 6, &lower, 4);
  return p + 10;
}

// By hand: the type word and value of each VARIANT into the flat form.
void BM_MemcpyPackVariants(benchmark::State& state) {
  const ULONG n = static_cast<ULONG>(state.range(0));
  VARIANT v = MakeArray(VT_VARIANT, n);
  const std::vector<BYTE> expect = Packed(v);
  std::vector<BYTE> buffer(expect.size());
  const VARIANT* items = static_cast<const VARIANT*>(v.parray->pvData);
  for (auto _ : state) {
    BYTE* p = PutHeader(buffer.data(), VT_VARIANT, n);
    for (ULONG i = 0; i < n; ++i, p += 10) {
      std::memcpy(p, &items[i].vt, 2);
      std::memcpy(p + 2, &items[i].dblVal, 8);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  if (buffer != expect) state.SkipWithError("bytes differ from the packed form");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expect.size()));
  VariantClear(&v);
}

// By hand: a zeroed block of VARIANTs, each filled from its type word and
// value, then released (a VARIANT of a double holds nothing to free).
void BM_MemcpyUnpackVariants(benchmark::State& state) {
  const ULONG n = static_cast<ULONG>(state.range(0));
  VARIANT v = MakeArray(VT_VARIANT, n);
  const std::vector<BYTE> packed = Packed(v);
  VariantClear(&v);
  bool same = true;
  for (auto _ : state) {
    auto* items = static_cast<VARIANT*>(std::calloc(n, sizeof(VARIANT)));
    const BYTE* p = packed.data() + 10;
    for (ULONG i = 0; i < n; ++i, p += 10) {
      std::memcpy(&items[i].vt, p, 2);
      std::memcpy(&items[i].dblVal, p + 2, 8);
    }
    benchmark::DoNotOptimize(items);
    benchmark::ClobberMemory();
    same = same && items[n - 1].vt == VT_R8 && items[n - 1].dblVal == (n - 1) * 0.25;
    std::free(items);
  }
  if (!same) state.SkipWithError("values differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
}

// By hand: the count and code units of each string into the flat form.
void BM_MemcpyPackStrings(benchmark::State& state) {
  const ULONG n = static_cast<ULONG>(state.range(0));
  VARIANT v = MakeArray(VT_BSTR, n);
  const std::vector<BYTE> expect = Packed(v);
  std::vector<BYTE> buffer(expect.size());
  const BSTR* items = static_cast<const BSTR*>(v.parray->pvData);
  for (auto _ : state) {
    BYTE* p = PutHeader(buffer.data(), VT_BSTR, n);
    for (ULONG i = 0; i < n; ++i) {
      const UINT len = SysStringLen(items[i]);
      std::memcpy(p, &len, 4);
      std::memcpy(p + 4, items[i], len * 2);
      p += 4 + len * 2;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  if (buffer != expect) state.SkipWithError("bytes differ from the packed form");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expect.size()));
  VariantClear(&v);
}

// By hand: a zeroed block of string pointers and one allocation per string
// filled from the flat form, all freed again; `alloc` and `release` are the
// platform's BSTR functions or plain malloc and free (the allocator's floor).
template <typename Alloc, typename Release>
void UnpackStringsBy(benchmark::State& state, Alloc alloc, Release release) {
  const ULONG n = static_cast<ULONG>(state.range(0));
  VARIANT v = MakeArray(VT_BSTR, n);
  const std::vector<BYTE> packed = Packed(v);
  VariantClear(&v);
  bool same = true;
  for (auto _ : state) {
    auto* items = static_cast<OLECHAR**>(std::calloc(n, sizeof(OLECHAR*)));
    const BYTE* p = packed.data() + 10;
    for (ULONG i = 0; i < n; ++i) {
      UINT len;
      std::memcpy(&len, p, 4);
      items[i] = alloc(p + 4, len);
      p += 4 + len * 2;
    }
    benchmark::DoNotOptimize(items);
    benchmark::ClobberMemory();
    same = same && std::memcmp(items[n - 1], u"Boiler3.Temp", 24) == 0;
    for (ULONG i = 0; i < n; ++i) release(items[i]);
    std::free(items);
  }
  if (!same) state.SkipWithError("strings differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
}

void BM_MemcpyUnpackStrings(benchmark::State& state) {
  UnpackStringsBy(
      state,
      [](const BYTE* p, UINT len) {
        return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(p), len);
      },
      [](OLECHAR* s) { SysFreeString(s); });
}

void BM_MallocUnpackStrings(benchmark::State& state) {
  UnpackStringsBy(
      state,
      [](const BYTE* p, UINT len) {
        auto* s = static_cast<OLECHAR*>(std::malloc(len * 2 + 2));
        std::memcpy(s, p, len * 2);
        s[len] = 0;
        return s;
      },
      [](OLECHAR* s) { std::free(s); });
}

// The bounded writer straight into the caller's buffer (the unbounded
// Variant2Buffer writes into its thread's scratch buffer and copies out, so
// that it writes nothing when the value cannot be written).
void BM_WriteVariants(benchmark::State& state) {
  VARIANT v = MakeArray(VT_VARIANT, static_cast<ULONG>(state.range(0)));
  const std::vector<BYTE> expect = Packed(v);
  std::vector<BYTE> buffer(expect.size());
  for (auto _ : state) {
    BYTE* cursor = buffer.data();
    DWORD remaining = static_cast<DWORD>(buffer.size());
    QvVariantBufferWrite(&v, kVariantBufferOneDim, &cursor, &remaining);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  if (buffer != expect) state.SkipWithError("bytes differ from the packed form");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expect.size()));
  VariantClear(&v);
}

void BM_PackDoubles(benchmark::State& state) { Pack(state, VT_R8); }
void BM_UnpackDoubles(benchmark::State& state) { Unpack(state, VT_R8); }
void BM_PackVariants(benchmark::State& state) { Pack(state, VT_VARIANT); }
void BM_UnpackVariants(benchmark::State& state) { Unpack(state, VT_VARIANT); }
void BM_PackStrings(benchmark::State& state) { Pack(state, VT_BSTR); }
void BM_UnpackStrings(benchmark::State& state) { Unpack(state, VT_BSTR); }

void Counts(benchmark::internal::Benchmark* b) {
  b->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();
}
void StringCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1024)->Arg(64 * 1024)->UseRealTime();
}

BENCHMARK(BM_Memcpy)->Apply(Counts);
BENCHMARK(BM_MemcpyAllocated)->Apply(Counts);
BENCHMARK(BM_PackDoubles)->Apply(Counts);
BENCHMARK(BM_UnpackDoubles)->Apply(Counts);
BENCHMARK(BM_PackVariants)->Apply(Counts);
BENCHMARK(BM_UnpackVariants)->Apply(Counts);
BENCHMARK(BM_WriteVariants)->Apply(Counts);
BENCHMARK(BM_MemcpyPackVariants)->Apply(Counts);
BENCHMARK(BM_MemcpyUnpackVariants)->Apply(Counts);
BENCHMARK(BM_PackStrings)->Apply(StringCounts);
BENCHMARK(BM_UnpackStrings)->Apply(StringCounts);
BENCHMARK(BM_MemcpyPackStrings)->Apply(StringCounts);
BENCHMARK(BM_MemcpyUnpackStrings)->Apply(StringCounts);
BENCHMARK(BM_MallocUnpackStrings)->Apply(StringCounts);

}  // namespace
