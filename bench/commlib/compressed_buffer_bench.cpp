// The compressed buffer with its automatic method choice next to zlib at
// levels 1 and 9 called directly, on telegram-sized inputs (32 to 199 bytes,
// where the automatic choice is the splay coder) and on blocks of 200 bytes
// to 64 KiB (zlib level 1). Each reports the bytes per second of input and the
// ratio (coded / input) as a counter; the restore side is measured the same
// way. Both sides allocate the block they return per call (the compressed
// buffer hands out a new block; the zlib side allocates its output the same
// way; both keep their zlib stream between blocks), and restored bytes are
// compared with the input after the loop.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/median.h"
#include "commlib/compressed_buffer.h"
#include "commlib/splay_coder.h"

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

// zlib as a careful direct caller uses it: one deflate stream kept for the
// loop and reset per block (as the compressed buffer keeps its level-1
// coder per thread), the output block allocated per call at the size the
// compressed buffer allocates (header and input length; the coded form is
// only kept when it is shorter) and the header written.
void BM_ZlibDirect(benchmark::State& state, int level) {
  const std::vector<BYTE> in = Telegram(static_cast<size_t>(state.range(0)));
  const size_t capacity = in.size() + kCompressedHeaderSize;
  z_stream zs{};
  deflateInit(&zs, level);
  uLong coded = 0;
  for (auto _ : state) {
    auto* out = static_cast<BYTE*>(std::malloc(capacity));
    deflateReset(&zs);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out + kCompressedHeaderSize;
    zs.avail_out = static_cast<uInt>(in.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate did not finish");
    coded = zs.total_out;
    const DWORD header[3] = {1, level == 1 ? 2u : 3u, static_cast<DWORD>(in.size())};
    std::memcpy(out, header, sizeof header);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  deflateEnd(&zs);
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

// One restore through a kept inflate stream into a block allocated for it;
// true when the stream restored exactly `length` bytes (equal to `want`
// when given).
bool ZlibRestoreOnce(z_stream& zs, const BYTE* coded, uLong coded_len, size_t length,
                     const BYTE* want = nullptr) {
  auto* out = static_cast<BYTE*>(std::malloc(length));
  inflateReset(&zs);
  zs.next_in = const_cast<BYTE*>(coded);
  zs.avail_in = static_cast<uInt>(coded_len);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(length);
  const bool whole = inflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out == length &&
                     (!want || std::memcmp(out, want, length) == 0);
  benchmark::DoNotOptimize(out);
  std::free(out);
  return whole;
}

// One restore of a compressed-buffer block; true when it restored exactly
// the `length` bytes of `want` (any `length` bytes when null).
bool BufferRestoreOnce(const BYTE* block, DWORD block_len, size_t length,
                       const BYTE* want = nullptr) {
  BYTE* data = nullptr;
  DWORD len = 0;
  const bool whole = QvSplayDecompressWithHeader(block, block_len, &data, &len) == 1 &&
                     len == length && (!want || std::memcmp(data, want, length) == 0);
  benchmark::DoNotOptimize(data);
  QvSplayFree(data);
  return whole;
}

// The restore side likewise keeps one inflate stream, reset per block.
void BM_ZlibRestore(benchmark::State& state) {
  const std::vector<BYTE> in = Telegram(static_cast<size_t>(state.range(0)));
  std::vector<BYTE> coded(compressBound(in.size()));
  uLongf coded_len = coded.size();
  compress2(coded.data(), &coded_len, in.data(), in.size(), 1);
  z_stream zs{};
  inflateInit(&zs);
  bool same = true;
  for (auto _ : state) {
    same = ZlibRestoreOnce(zs, coded.data(), coded_len, in.size()) && same;
  }
  inflateEnd(&zs);
  std::vector<BYTE> check(in.size());
  uLongf len = check.size();
  if (!same || uncompress(check.data(), &len, coded.data(), coded_len) != Z_OK || check != in)
    state.SkipWithError("restored bytes differ");
  SetCommon(state, in.size(), static_cast<double>(coded_len) + kCompressedHeaderSize);
}

// Restore of the compressed buffer and of zlib alternated in one run: each
// iteration restores the same telegram a batch of times through the block
// that the automatic choice makes (splay-coded under 200 bytes) and then
// through a zlib stream of it (one kept inflate stream, output allocated per
// call as above), each batch timed on its own. Reports the medians over the
// iterations of both sides' nanoseconds per restore and of the per-iteration
// ratio buffer / zlib.
void BM_RestoreAlternated(benchmark::State& state) {
  const std::vector<BYTE> in = Telegram(static_cast<size_t>(state.range(0)));
  BYTE* block = nullptr;
  DWORD block_len = 0;
  QvSplayCompressWithHeader(in.data(), static_cast<DWORD>(in.size()), &block, &block_len,
                            kCompressAuto);
  std::vector<BYTE> coded(compressBound(in.size()));
  uLongf coded_len = coded.size();
  compress2(coded.data(), &coded_len, in.data(), in.size(), 1);
  z_stream zs{};
  inflateInit(&zs);
  constexpr int kBatch = 64;
  std::vector<double> buffer_ns, zlib_ns, ratios;
  bool same = true;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) same = BufferRestoreOnce(block, block_len, in.size()) && same;
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      same = ZlibRestoreOnce(zs, coded.data(), coded_len, in.size()) && same;
    }
    const auto t2 = Clock::now();
    const double b = std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch;
    const double z = std::chrono::duration<double, std::nano>(t2 - t1).count() / kBatch;
    buffer_ns.push_back(b);
    zlib_ns.push_back(z);
    ratios.push_back(b / z);
  }
  inflateEnd(&zs);
  BYTE* data = nullptr;
  DWORD len = 0;
  if (!same || QvSplayDecompressWithHeader(block, block_len, &data, &len) != 1 ||
      len != in.size() || std::memcmp(data, in.data(), len) != 0)
    state.SkipWithError("restored bytes differ");
  QvSplayFree(data);
  QvSplayFree(block);
  state.counters["buffer_ns"] = zyl_bench::Median(buffer_ns);
  state.counters["zlib_ns"] = zyl_bench::Median(zlib_ns);
  state.counters["buffer/zlib"] = zyl_bench::Median(ratios);
}

// Telegram number `k` of a set of `n`-byte telegrams: the same kind of text
// as Telegram(), each starting at its own place and with its own tag
// number, so that a run does not restore one message over and over.
std::vector<BYTE> TelegramOf(size_t n, int k) {
  static const std::string kText =
      "Area1.Boiler3.Temperature=412.7;Q=192;T=2026-12-16T20:04:12.345;"
      "Area1.Boiler3.Pressure=17.25;Q=192;T=2026-12-16T20:04:12.346;"
      "Line2.Pump17.Speed=1480;Q=192;T=2026-12-16T20:04:13.001;";
  std::vector<BYTE> b(n);
  const size_t start = static_cast<size_t>(k) * 37;
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(kText[(start + i) % kText.size()]);
  if (n > 8) b[5] = static_cast<BYTE>('0' + k % 10);
  return b;
}

// Restores of short telegrams (and of 4 KiB, the long reference) coded with
// the splay method, next to zlib restoring the same telegrams coded by
// compress2 at level 1: once through uncompress (zlib's one-call restore)
// and once through a kept inflate stream reset per message (the quickest
// zlib restore). The splay side reads blocks of method 1 whatever their
// length, built from the bare code, so that the splay decoder runs even
// where the automatic choice would store. Each round restores a set of 16
// different telegrams on each side in turn, each restore allocating its
// output, comparing it with the telegram and freeing it; the medians over
// the rounds of nanoseconds per restore and of the per-round ratios are
// reported.
void BM_SplayRestoreAlternated(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  constexpr int kSet = 16;
  std::vector<std::vector<BYTE>> plain(kSet), splay(kSet), zlib(kSet);
  size_t splay_bytes = 0, zlib_bytes = 0;
  for (int k = 0; k < kSet; ++k) {
    plain[k] = TelegramOf(n, k);
    std::vector<BYTE> code(2 * n + 16);
    DWORD code_len = static_cast<DWORD>(code.size());
    if (QvSplayCompress(plain[k].data(), static_cast<DWORD>(n), code.data(), &code_len) != 1) {
      state.SkipWithError("splay coding failed");
      return;
    }
    splay[k].resize(kCompressedHeaderSize + code_len);
    const DWORD header[3] = {1, kCompressSplay, static_cast<DWORD>(n)};
    std::memcpy(splay[k].data(), header, sizeof header);
    std::memcpy(splay[k].data() + kCompressedHeaderSize, code.data(), code_len);
    zlib[k].resize(compressBound(n));
    uLongf zlen = zlib[k].size();
    compress2(zlib[k].data(), &zlen, plain[k].data(), n, 1);
    zlib[k].resize(zlen);
    splay_bytes += splay[k].size();
    zlib_bytes += zlen;
  }
  z_stream zs{};
  inflateInit(&zs);
  std::vector<double> splay_ns, uncompress_ns, inflate_ns, to_uncompress, to_inflate;
  bool same = true;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int k = 0; k < kSet; ++k)
      same = BufferRestoreOnce(splay[k].data(), static_cast<DWORD>(splay[k].size()), n,
                               plain[k].data()) &&
             same;
    const auto t1 = Clock::now();
    for (int k = 0; k < kSet; ++k) {
      auto* out = static_cast<BYTE*>(std::malloc(n));
      uLongf len = n;
      same = uncompress(out, &len, zlib[k].data(), zlib[k].size()) == Z_OK && len == n &&
             std::memcmp(out, plain[k].data(), n) == 0 && same;
      std::free(out);
    }
    const auto t2 = Clock::now();
    for (int k = 0; k < kSet; ++k)
      same = ZlibRestoreOnce(zs, zlib[k].data(), zlib[k].size(), n, plain[k].data()) && same;
    const auto t3 = Clock::now();
    const double s = std::chrono::duration<double, std::nano>(t1 - t0).count() / kSet;
    const double u = std::chrono::duration<double, std::nano>(t2 - t1).count() / kSet;
    const double i = std::chrono::duration<double, std::nano>(t3 - t2).count() / kSet;
    splay_ns.push_back(s);
    uncompress_ns.push_back(u);
    inflate_ns.push_back(i);
    to_uncompress.push_back(s / u);
    to_inflate.push_back(s / i);
  }
  inflateEnd(&zs);
  if (!same) state.SkipWithError("restored bytes differ");
  state.counters["splay_ns"] = zyl_bench::Median(splay_ns);
  state.counters["uncompress_ns"] = zyl_bench::Median(uncompress_ns);
  state.counters["inflate_ns"] = zyl_bench::Median(inflate_ns);
  state.counters["splay/uncompress"] = zyl_bench::Median(to_uncompress);
  state.counters["splay/inflate"] = zyl_bench::Median(to_inflate);
  state.counters["splay_ratio"] = static_cast<double>(splay_bytes) / (kSet * n);
  state.counters["zlib_ratio"] = static_cast<double>(zlib_bytes) / (kSet * n);
}
BENCHMARK(BM_SplayRestoreAlternated)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(200)
    ->Arg(4096)
    ->UseRealTime();

// The automatic choice next to zlib level 1 asked for explicitly (method 2:
// the whole input coded, without the sample's look first), alternated in
// one run, each batch timed on its own. Both must end in the same block
// (`stored`: the input stored; else the same zlib block), which is checked.
// Reports the medians of both sides' nanoseconds per block and of the
// per-iteration ratio auto / whole.
void AutoAgainstWhole(benchmark::State& state, const std::vector<BYTE>& in, bool stored) {
  constexpr int kBatch = 8;
  std::vector<double> auto_ns, whole_ns, ratios;
  std::vector<BYTE> reference;
  {
    BYTE* block = nullptr;
    DWORD len = 0;
    QvSplayCompressWithHeader(in.data(), static_cast<DWORD>(in.size()), &block, &len,
                              stored ? kCompressStored : kCompressZlibFast);
    if (block != nullptr) reference.assign(block, block + len);
    QvSplayFree(block);
  }
  bool same = !reference.empty() && reference[4] == (stored ? kCompressStored : kCompressZlibFast);
  using Clock = std::chrono::steady_clock;
  auto pack = [&](DWORD method) {
    BYTE* block = nullptr;
    DWORD len = 0;
    QvSplayCompressWithHeader(in.data(), static_cast<DWORD>(in.size()), &block, &len, method);
    same = same && block != nullptr && len == reference.size() &&
           std::memcmp(block, reference.data(), len) == 0;
    QvSplayFree(block);
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) pack(kCompressAuto);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) pack(kCompressZlibFast);
    const auto t2 = Clock::now();
    const double a = std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch;
    const double w = std::chrono::duration<double, std::nano>(t2 - t1).count() / kBatch;
    auto_ns.push_back(a);
    whole_ns.push_back(w);
    ratios.push_back(a / w);
  }
  if (!same) state.SkipWithError("the two sides wrote different blocks");
  state.counters["auto_ns"] = zyl_bench::Median(auto_ns);
  state.counters["whole_ns"] = zyl_bench::Median(whole_ns);
  state.counters["auto/whole"] = zyl_bench::Median(ratios);
}

// Incompressible input (random bytes, as packed files and encrypted data
// are): the automatic choice stores it after its sample, method 2 after
// coding it whole (what the automatic choice did for every input of 200
// bytes and more before it sampled).
void BM_IncompressibleAlternated(benchmark::State& state) {
  std::vector<BYTE> in(static_cast<size_t>(state.range(0)));
  uint32_t x = 2463534242u;
  for (BYTE& b : in) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<BYTE>(x);
  }
  AutoAgainstWhole(state, in, true);
}
BENCHMARK(BM_IncompressibleAlternated)->Arg(16 * 1024)->Arg(64 * 1024)->UseRealTime();

// Input that shrinks although every byte value is equally common (a counter
// stepping by 7: full byte entropy, every string repeated 256 bytes on):
// both sides code it whole, the automatic choice after its look at the
// sample; the ratio is what that look costs.
void BM_RepeatingAlternated(benchmark::State& state) {
  std::vector<BYTE> in(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<BYTE>(i * 7 + 1);
  AutoAgainstWhole(state, in, false);
}
BENCHMARK(BM_RepeatingAlternated)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime();

// Input that shrinks by its uneven bytes alone (random bytes of 64 values,
// hardly a repeated string): both sides code it whole, the automatic choice
// after its look at the sample, which finds no repeats before it counts the
// bytes.
void BM_NarrowAlternated(benchmark::State& state) {
  std::vector<BYTE> in(static_cast<size_t>(state.range(0)));
  uint32_t x = 88172645u;
  for (BYTE& b : in) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<BYTE>(x % 64);
  }
  AutoAgainstWhole(state, in, false);
}
BENCHMARK(BM_NarrowAlternated)->Arg(16 * 1024)->Arg(64 * 1024)->UseRealTime();

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(32)
      ->Arg(64)
      ->Arg(128)
      ->Arg(199)
      ->Arg(200)
      ->Arg(512)
      ->Arg(1024)
      ->Arg(4096)
      ->Arg(16384)
      ->Arg(32768)
      ->Arg(64 * 1024);
  b->UseRealTime();
}

BENCHMARK(BM_CompressedBufferAuto)->Apply(Sizes);
BENCHMARK(BM_ZlibLevel1)->Apply(Sizes);
BENCHMARK(BM_ZlibLevel9)->Apply(Sizes);
BENCHMARK(BM_CompressedBufferRestore)->Apply(Sizes);
BENCHMARK(BM_ZlibRestore)->Apply(Sizes);
BENCHMARK(BM_RestoreAlternated)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
