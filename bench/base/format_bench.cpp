// The platform formatter (one engine for UTF-16 and UTF-8) next to the C
// library's snprintf/swprintf, on a typical trace line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cwchar>

#include "platform/base/code_page.h"
#include "platform/base/format.h"

// Times one trace line formatted by the platform and by the C library, wide and narrow, and then
// the conversion of a short UTF-8 text to UTF-16. The four formatting benchmarks share their
// values and the limit of 995, so their times can be set side by side.
static void BM_PlatformWideTraceLine(benchmark::State& state) {
  WCHAR buffer[1001];
  for (auto _ : state) {
    int n = _snwprintf(buffer, 995, u"TID[%04d] %s: value %d of %s, hr=0x%08X", 1234, u"CConnection::Send", 42,
                       u"\\\\HOST\\share\\file.txt", 0x800706BAu);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlatformWideTraceLine);

static void BM_LibcWideTraceLine(benchmark::State& state) {
  wchar_t buffer[1001];
  for (auto _ : state) {
    // The strings need %ls here, because %s means a narrow string to the C library even in a wide
    // format.
    int n = swprintf(buffer, 995, L"TID[%04d] %ls: value %d of %ls, hr=0x%08X", 1234, L"CConnection::Send", 42,
                     L"\\\\HOST\\share\\file.txt", 0x800706BAu);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LibcWideTraceLine);

static void BM_PlatformNarrowTraceLine(benchmark::State& state) {
  char buffer[1001];
  for (auto _ : state) {
    int n = _snprintf(buffer, 995, "TID[%04d] %s: value %d of %s, hr=0x%08X", 1234, "CConnection::Send", 42,
                      "\\\\HOST\\share\\file.txt", 0x800706BAu);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlatformNarrowTraceLine);

static void BM_LibcNarrowTraceLine(benchmark::State& state) {
  char buffer[1001];
  for (auto _ : state) {
    int n = snprintf(buffer, 995, "TID[%04d] %s: value %d of %s, hr=0x%08X", 1234, "CConnection::Send", 42,
                     "\\\\HOST\\share\\file.txt", 0x800706BAu);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LibcNarrowTraceLine);

static void BM_Utf8ToUtf16(benchmark::State& state) {
  // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
  // and the "e" is one.
  const char text[] = "Stra\xC3\x9F" "e 12, M\xC3\xBCnchen: Diagnosis line of moderate length";
  WCHAR buffer[128];
  for (auto _ : state) {
    // With a length of -1 the text is read up to its terminating zero, which is converted and
    // counted in n too.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, buffer, 128);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Utf8ToUtf16);

BENCHMARK_MAIN();
