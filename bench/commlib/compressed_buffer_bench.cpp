// The compressed buffer with its automatic method choice next to zlib at
// levels 1 and 9 called directly, on telegram-sized inputs (32 to 199 bytes,
// where the automatic choice is the splay coder) and on blocks of 200 bytes
// to 64 KiB (zlib level 1). Each reports the bytes per second of input and the
// ratio (coded / input) as a counter; the restore side is measured the same
// way. Both sides allocate the block they return per call (the compressed
// buffer hands out a new block; the zlib side allocates its output the same
// way), and restored bytes are compared with the input after the loop.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commlib/compressed_buffer.h"

namespace {

// Telegram-like text: tag names, values and time stamps.
std::vector<BYTE> Telegram(size_t n) {
  static const std::string kText =
      "Area1.Boiler3.Temperature=412.7;Q=192;T=2026-12-16T20:04:12.345;"
      "Area1.Boiler3.Pressure=17.25;Q=192;T=2026-12-16T20:04:12.346;";
  std::vector<BYTE> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(kText[(i * 5 + i / 61) % kText.size()]);
  return b;
}

void SetCommon(benchmark::State& state, size_t in, double coded) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
  state.counters["ratio"] = coded / static_cast<double>(in);
}

void BM_CompressedBufferAuto(benchmark::State& state) {
  const std::vector<BYTE> in = Telegram(static_cast<size_t>(state.range(0)));
  DWORD coded = 0;
  for (auto _ : state) {
    BYTE* block = nullptr;
    QvSplayCompressWithHeader(in.data(), static_cast<DWORD>(in.size()), &block, &coded,
                              kCompressAuto);
    benchmark::DoNotOptimize(block);
    QvSplayFree(block);
  }
  SetCommon(state, in.size(), coded);
}

void BM_ZlibDirect(benchmark::State& state, int level) {
  const std::vector<BYTE> in = Telegram(static_cast<size_t>(state.range(0)));
  const size_t capacity = compressBound(in.size()) + kCompressedHeaderSize;
  uLongf coded = 0;
  for (auto _ : state) {
    auto* out = static_cast<BYTE*>(std::malloc(capacity));
    coded = capacity - kCompressedHeaderSize;
    compress2(out + kCompressedHeaderSize, &coded, in.data(), in.size(), level);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  SetCommon(state, in.size(), static_cast<double>(coded) + kCompressedHeaderSize);
}
void BM_ZlibLevel1(benchmark::State& state) { BM_ZlibDirect(state, 1); }
void BM_ZlibLevel9(benchmark::State& state) { BM_ZlibDirect(state, 9); }

void BM_CompressedBufferRestore(benchmark::State& state) {
  const std::vector<BYTE> in = Telegram(static_cast<size_t>(state.range(0)));
  BYTE* block = nullptr;
  DWORD block_len = 0;
  QvSplayCompressWithHeader(in.data(), static_cast<DWORD>(in.size()), &block, &block_len,
                            kCompressAuto);
  for (auto _ : state) {
    BYTE* data = nullptr;
    DWORD len = 0;
    QvSplayDecompressWithHeader(block, block_len, &data, &len);
    benchmark::DoNotOptimize(data);
    QvSplayFree(data);
  }
  BYTE* data = nullptr;
  DWORD len = 0;
  QvSplayDecompressWithHeader(block, block_len, &data, &len);
  if (len != in.size() || std::memcmp(data, in.data(), len) != 0)
    state.SkipWithError("restored bytes differ");
  QvSplayFree(data);
  QvSplayFree(block);
  SetCommon(state, in.size(), block_len);
}

void BM_ZlibRestore(benchmark::State& state) {
  const std::vector<BYTE> in = Telegram(static_cast<size_t>(state.range(0)));
  std::vector<BYTE> coded(compressBound(in.size()));
  uLongf coded_len = coded.size();
  compress2(coded.data(), &coded_len, in.data(), in.size(), 1);
  for (auto _ : state) {
    auto* out = static_cast<BYTE*>(std::malloc(in.size()));
    uLongf len = in.size();
    uncompress(out, &len, coded.data(), coded_len);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  std::vector<BYTE> check(in.size());
  uLongf len = check.size();
  if (uncompress(check.data(), &len, coded.data(), coded_len) != Z_OK || check != in)
    state.SkipWithError("restored bytes differ");
  SetCommon(state, in.size(), static_cast<double>(coded_len) + kCompressedHeaderSize);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(32)->Arg(64)->Arg(128)->Arg(199)->Arg(200)->Arg(512)->Arg(1024)->Arg(4096)->Arg(16384)
      ->Arg(32768)->Arg(64 * 1024);
  b->UseRealTime();
}

BENCHMARK(BM_CompressedBufferAuto)->Apply(Sizes);
BENCHMARK(BM_ZlibLevel1)->Apply(Sizes);
BENCHMARK(BM_ZlibLevel9)->Apply(Sizes);
BENCHMARK(BM_CompressedBufferRestore)->Apply(Sizes);
BENCHMARK(BM_ZlibRestore)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
