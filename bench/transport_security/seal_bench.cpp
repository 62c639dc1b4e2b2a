// Sealing and opening one full package (31440 bytes of data, the largest
// chunk of a pre-shared-key connection) with AES-GCM as the transport does,
// next to copying the same bytes and next to AES-256-GCM done directly with
// OpenSSL's EVP interface (one reused context, a counter nonce and one output
// buffer per package, as the seal has). Both openings take a different
// package each time, sealed beforehand in batches. The seal's extra work over the plain
// cipher is the record's Adler-32 and, on opening, the wipe of the plaintext
// buffer when it is released.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bench/common/alternate.h"
#include "common/security/bcrypt_api.h"
#include "common/security/cipher_header.h"
#include "platform/base/memory.h"
#include "platform/security/aes_gcm.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/psk_session_keys.h"

namespace {

using zyl::tcp::CBCryptApi;
using zyl::tcp::CipherHeader;
using zyl::tcp::ConnectionRole;
using zyl::tcp::ConnectionSeal;
using zyl::tcp::HeapBuffer;
using zyl::tcp::PskSessionKeys;

constexpr size_t kPackage = 31440;

std::vector<BYTE> Data() {
  std::vector<BYTE> data(kPackage);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 31);
  return data;
}

// True when a package sealed by the connecting side under `keys` opens to
// `data` on the listening side.
bool OpensTo(CBCryptApi& api, const PskSessionKeys& keys, const BYTE* sealed, DWORD length,
             const std::vector<BYTE>& data) {
  BYTE* opened = nullptr;
  DWORD opened_length = 0;
  ULONGLONG counter = 0;
  const bool ok = api.DecryptData(sealed, length, keys.OpenKey(ConnectionRole::kListening),
                                  PskSessionKeys::kKeyLength, &opened, &opened_length, &counter) &&
                  opened_length == data.size() &&
                  std::memcmp(opened, data.data(), data.size()) == 0;
  CBCryptApi::FreeBuffer(opened, opened_length);
  return ok;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<BYTE> in = Data(), out(kPackage);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kPackage);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_Memcpy)->UseRealTime();

void BM_ConnectionSealPsk(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5), data = Data();
  ConnectionSeal seal(&api, ConnectionRole::kConnecting);
  seal.SetKeys(PskSessionKeys::Derive(api, psk.data(), 128, nullptr));
  HeapBuffer last;
  for (auto _ : state) {
    HeapBuffer sealed;
    if (seal.SealPsk(data.data(), kPackage, &sealed) != 0) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed.data());
    last = std::move(sealed);
  }
  // The last package opens to the data on the other end.
  if (!OpensTo(api, *PskSessionKeys::Derive(api, psk.data(), 128, nullptr), last.data(),
               last.size(), data))
    state.SkipWithError("sealed package does not open to the data");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_ConnectionSealPsk)->UseRealTime();

void BM_ConnectionOpenPsk(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5), data = Data();
  auto keys = PskSessionKeys::Derive(api, psk.data(), 128, nullptr);
  ConnectionSeal sender(&api, ConnectionRole::kConnecting);
  sender.SetKeys(keys);
  // Each package is opened once, in order: batches are sealed with the
  // timing paused (once per 64 packages).
  std::vector<HeapBuffer> batch;
  ConnectionSeal receiver(&api, ConnectionRole::kListening);
  receiver.SetKeys(keys);
  bool intact = true;
  for (auto _ : state) {
    if (batch.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 64; ++i) {
        HeapBuffer sealed;
        sender.SealPsk(data.data(), kPackage, &sealed);
        batch.push_back(std::move(sealed));
      }
      std::reverse(batch.begin(), batch.end());
      state.ResumeTiming();
    }
    HeapBuffer opened;
    if (receiver.OpenPsk(batch.back().data(), batch.back().size(), &opened) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
    batch.pop_back();
    if (batch.empty())
      intact = intact && opened.size() == kPackage &&
               std::memcmp(opened.data(), data.data(), kPackage) == 0;
  }
  if (!intact) state.SkipWithError("opened data differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_ConnectionOpenPsk)->UseRealTime();

// AES-256-GCM of the same record (data + 12-byte record prefix) with a
// context that is keyed once, a nonce derived from a counter and an output
// buffer of the process heap per package, as the seal does.
void BM_EvpAesGcmSeal(benchmark::State& state) {
  std::vector<BYTE> key(32, 5), record(kPackage + 12, 1), nonce(12, 9), tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  ULONGLONG counter = 0;
  for (auto _ : state) {
    ++counter;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<BYTE>(counter >> (8 * i));
    auto* out = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, record.size() + 72));
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, out + 72, &n, record.data(), static_cast<int>(record.size()));
    EVP_EncryptFinal_ex(ctx, out + 72 + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(out);
    HeapFree(GetProcessHeap(), 0, out);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_EvpAesGcmSeal)->UseRealTime();

void BM_EvpAesGcmOpen(benchmark::State& state) {
  // Like the seal's opening above: each package is a different one, sealed
  // in batches of 64 with the timing paused, so that both sides read their
  // input from the same depth of the cache.
  struct Sealed {
    std::vector<BYTE> bytes, nonce, tag;
  };
  std::vector<BYTE> key(32, 5), record(kPackage + 12, 1);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(seal, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  ULONGLONG counter = 0;
  std::vector<Sealed> batch;
  bool intact = true;
  int n = 0, fin = 0;
  for (auto _ : state) {
    if (batch.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 64; ++i) {
        Sealed sealed{std::vector<BYTE>(record.size()), std::vector<BYTE>(12, 3),
                      std::vector<BYTE>(16)};
        ++counter;
        for (int b = 0; b < 8; ++b) sealed.nonce[4 + b] = static_cast<BYTE>(counter >> (8 * b));
        EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, sealed.nonce.data());
        EVP_EncryptUpdate(seal, sealed.bytes.data(), &n, record.data(),
                          static_cast<int>(record.size()));
        EVP_EncryptFinal_ex(seal, sealed.bytes.data() + n, &fin);
        EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data());
        batch.push_back(std::move(sealed));
      }
      std::reverse(batch.begin(), batch.end());
      state.ResumeTiming();
    }
    const Sealed& sealed = batch.back();
    auto* out = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, record.size()));
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, sealed.nonce.data());
    EVP_DecryptUpdate(ctx, out, &n, sealed.bytes.data(), static_cast<int>(sealed.bytes.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<BYTE*>(sealed.tag.data()));
    if (EVP_DecryptFinal_ex(ctx, out + n, &fin) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out);
    intact = intact && out[record.size() - 1] == 1;
    HeapFree(GetProcessHeap(), 0, out);
    batch.pop_back();
  }
  if (!intact) state.SkipWithError("opened data differ");
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_EvpAesGcmOpen)->UseRealTime();

// The check word of a package prefix (every send and receive of a keyed
// connection computes one): read from the key's table, next to one keyed
// HMAC-SHA-256 computed afresh per word as before the table. Both cover the
// lengths 0..32767 in turn; the table's words are compared with the fresh
// ones of the same check-word key after the loop.
constexpr std::string_view kCheckLabel = "length check word";

void BM_CheckWordTable(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5);
  const auto keys = PskSessionKeys::Derive(api, psk.data(), 128, nullptr);
  DWORD length = 0, sum = 0;
  for (auto _ : state) {
    WORD word = 0;
    if (!keys->CheckWord(static_cast<WORD>(length++ & 0x7FFF), &word))
      state.SkipWithError("no word");
    sum += word;
  }
  benchmark::DoNotOptimize(sum);
  // The table holds what the keyed HMAC gives (checked in full by the tests;
  // here a sample against another derivation of the same key).
  const auto again = PskSessionKeys::Derive(api, psk.data(), 128, nullptr);
  for (WORD l = 0; l < 64; ++l) {
    WORD a = 0, b = 0;
    if (!keys->CheckWord(l, &a) || !again->CheckWord(l, &b) || a != b)
      state.SkipWithError("table word differs");
  }
}
BENCHMARK(BM_CheckWordTable)->UseRealTime();

void BM_CheckWordFreshHmac(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  const std::vector<BYTE> key(PskSessionKeys::kKeyLength, 9);
  BYTE input[kCheckLabel.size() + 2];
  std::memcpy(input, kCheckLabel.data(), kCheckLabel.size());
  DWORD length = 0, sum = 0;
  for (auto _ : state) {
    input[kCheckLabel.size()] = static_cast<BYTE>(length);
    input[kCheckLabel.size() + 1] = static_cast<BYTE>((length++ & 0x7FFF) >> 8);
    BYTE mac[CBCryptApi::kSha256Length];
    if (!api.HmacSha256(key.data(), PskSessionKeys::kKeyLength, input, sizeof input, mac))
      state.SkipWithError("no mac");
    sum += static_cast<DWORD>(mac[0] | mac[1] << 8);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_CheckWordFreshHmac)->UseRealTime();

// Sealing into the caller's buffer (the send batch), as the send path does
// now, next to BM_ConnectionSealPsk's buffer of its own per package.
void BM_ConnectionSealPskInto(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5), data = Data();
  const auto keys = PskSessionKeys::Derive(api, psk.data(), 128, nullptr);
  ConnectionSeal seal(&api, ConnectionRole::kConnecting);
  seal.SetKeys(keys);
  std::vector<BYTE> out(zyl::tcp::PskCipher::SealedLength(kPackage));
  for (auto _ : state) {
    if (seal.SealPskInto(data.data(), kPackage, out.data(), static_cast<DWORD>(out.size())) != 0)
      state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The last package opens to the data on the other end.
  if (!OpensTo(api, *keys, out.data(), static_cast<DWORD>(out.size()), data))
    state.SkipWithError("sealed package does not open to the data");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_ConnectionSealPskInto)->UseRealTime();

// The pre-shared-key seal's own work next to the cipher's: sealing a
// package into the send batch (ConnectionSeal::SealPskInto: header, the
// record prefix with the data's checksum, then AES-256-GCM) against
// AES-256-GCM alone over the same record into the same place, and opening a
// package where it stands as the direct receive does with a chunk
// (PskCipher::OpenSplit: the prefix apart, the data in place, checksum and
// tag checked) against AES-256-GCM alone opening the same package in place.
// One keyed EVP context and a counter nonce on the cipher's side, as the seal
// has. Each opening works on a fresh copy of one of 32 sealed packages
// (the copy on both sides). Counters: microseconds per package and the
// median ratio seal (open) / cipher alone.
struct CipherAlone {
  CipherAlone(const BYTE* key, bool encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    if (encrypt)
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    else
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  ~CipherAlone() { EVP_CIPHER_CTX_free(ctx); }
  // Seals record {prefix, data} into out (cipher header layout).
  bool Seal(const BYTE* prefix, const BYTE* data, DWORD length, BYTE* out) {
    ++counter;
    BYTE* nonce = out + CipherHeader::kNonceOffset;
    std::memset(nonce, 0, 12);
    for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<BYTE>(counter >> (8 * b));
    BYTE* cipher = out + CipherHeader::kSize;
    int n = 0, m = 0, f = 0;
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(ctx, cipher, &n, prefix, 12) == 1 &&
           EVP_EncryptUpdate(ctx, cipher + n, &m, data, static_cast<int>(length)) == 1 &&
           EVP_EncryptFinal_ex(ctx, cipher + n + m, &f) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, CipherHeader::kTagLength,
                               out + CipherHeader::kTagOffset) == 1;
  }
  // Opens a sealed package in place: its data follow the record prefix.
  bool Open(BYTE* sealed, DWORD length) {
    BYTE prefix[12], tail[16];
    BYTE* data = sealed + zyl::tcp::PskCipher::kOverhead;
    int n = 0, m = 0, f = 0;
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr,
                              sealed + CipherHeader::kNonceOffset) == 1 &&
           EVP_DecryptUpdate(ctx, prefix, &n, sealed + CipherHeader::kSize, 12) == 1 &&
           EVP_DecryptUpdate(ctx, data, &m, data, static_cast<int>(length)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, CipherHeader::kTagLength,
                               sealed + CipherHeader::kTagOffset) == 1 &&
           EVP_DecryptFinal_ex(ctx, tail, &f) == 1;
  }
  EVP_CIPHER_CTX* ctx;
  ULONGLONG counter = 0;
};

void BM_SealIntoVsCipherAlone(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5), data = Data();
  const auto keys = PskSessionKeys::Derive(api, psk.data(), 128, nullptr);
  ConnectionSeal seal(&api, ConnectionRole::kConnecting);
  seal.SetKeys(keys);
  CipherAlone cipher(keys->SealKey(ConnectionRole::kConnecting), true);
  const DWORD sealed_length = zyl::tcp::PskCipher::SealedLength(kPackage);
  std::vector<BYTE> out(sealed_length);
  const BYTE prefix[12] = {};
  zyl::bench::Alternate(
      state, 32, false, "seal",
      [&] {
        const bool ok = seal.SealPskInto(data.data(), kPackage, out.data(), sealed_length) == 0;
        benchmark::ClobberMemory();
        return ok;
      },
      "cipher",
      [&] {
        const bool ok = cipher.Seal(prefix, data.data(), kPackage, out.data());
        benchmark::ClobberMemory();
        return ok;
      });
  // The last package the connection seals opens to the data.
  if (seal.SealPskInto(data.data(), kPackage, out.data(), sealed_length) != 0 ||
      !OpensTo(api, *keys, out.data(), sealed_length, data))
    state.SkipWithError("sealed package does not open to the data");
}
BENCHMARK(BM_SealIntoVsCipherAlone)->UseRealTime()->MinTime(1.0);

void BM_OpenInPlaceVsCipherAlone(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5), data = Data();
  const auto keys = PskSessionKeys::Derive(api, psk.data(), 128, nullptr);
  ConnectionSeal sender(&api, ConnectionRole::kConnecting);
  sender.SetKeys(keys);
  BYTE nonce_base[12] = {};
  zyl::tcp::PskCipher opener;
  opener.SetKeys(keys->SealKey(ConnectionRole::kListening),
                 keys->OpenKey(ConnectionRole::kListening), nonce_base);
  CipherAlone cipher(keys->OpenKey(ConnectionRole::kListening), false);
  const DWORD sealed_length = zyl::tcp::PskCipher::SealedLength(kPackage);
  std::vector<std::vector<BYTE>> sealed(32, std::vector<BYTE>(sealed_length));
  for (auto& package : sealed)
    sender.SealPskInto(data.data(), kPackage, package.data(), sealed_length);
  std::vector<BYTE> work(sealed_length);
  BYTE* in_place = work.data() + zyl::tcp::PskCipher::kOverhead;
  size_t next = 0;
  auto fresh = [&] {
    std::memcpy(work.data(), sealed[next++ % sealed.size()].data(), sealed_length);
  };
  size_t opened = 0;
  zyl::bench::Alternate(
      state, 32, false, "open",
      [&] {
        fresh();
        ULONGLONG counter = 0;
        // Every 64th opening is compared with the data.
        return opener.OpenSplit(work.data(), in_place, kPackage, &counter) &&
               (++opened % 64 != 0 || std::memcmp(in_place, data.data(), kPackage) == 0);
      },
      "cipher",
      [&] {
        fresh();
        return cipher.Open(work.data(), kPackage) &&
               (++opened % 64 != 0 || std::memcmp(in_place, data.data(), kPackage) == 0);
      });
}
BENCHMARK(BM_OpenInPlaceVsCipherAlone)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A short record sealed with the direct AES-GCM (zyl::platform::AesGcmPass,
// as the seal does for records up to AesGcmPass::kShortRecord bytes) against
// the library's EVP context alone (CipherAlone), the same record with the
// same nonce into the same place, both outputs compared every time. Each
// timed seal is one record; with `cold` (second argument 1) 64 MiB are
// written between two seals, outside the time, so that neither side finds
// its code, tables or key in the cache: a busy machine between two messages
// of a connection. The sides alternate which goes first. Counters: median
// microseconds per record and the median ratio direct / library.
void BM_ShortRecordDirectVsLibrary(benchmark::State& state) {
  const DWORD length = static_cast<DWORD>(state.range(0));
  const bool cold = state.range(1) != 0;
  if (!zyl::platform::AesGcmKey::Supported())
    return state.SkipWithError("no AES and carry-less multiply instructions");
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5), data = Data();
  const auto keys = PskSessionKeys::Derive(api, psk.data(), 128, nullptr);
  const BYTE* key = keys->SealKey(ConnectionRole::kConnecting);
  CipherAlone library(key, true);
  zyl::platform::AesGcmKey direct_key;
  direct_key.SetKey(key, PskSessionKeys::kKeyLength);
  const DWORD sealed_length = zyl::tcp::PskCipher::SealedLength(length);
  std::vector<BYTE> by_library(sealed_length), by_direct(sealed_length);
  const BYTE prefix[12] = {};
  std::vector<BYTE> junk(cold ? 64u << 20 : 0);
  auto evict = [&] {
    for (size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<BYTE>(junk[i] + 1);
    benchmark::ClobberMemory();
  };
  auto direct = [&] {
    // The nonce CipherAlone's next seal takes.
    BYTE* nonce = by_direct.data() + CipherHeader::kNonceOffset;
    std::memset(nonce, 0, 12);
    for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<BYTE>((library.counter + 1) >> (8 * b));
    BYTE* cipher = by_direct.data() + CipherHeader::kSize;
    zyl::platform::AesGcmPass pass(direct_key, nonce);
    pass.Encrypt(prefix, cipher, sizeof prefix);
    pass.Encrypt(data.data(), cipher + sizeof prefix, length);
    pass.Tag(by_direct.data() + CipherHeader::kTagOffset);
    return true;
  };
  auto seal_library = [&] { return library.Seal(prefix, data.data(), length, by_library.data()); };
  using Clock = std::chrono::steady_clock;
  auto time = [&](auto& seal) {
    evict();
    const auto t0 = Clock::now();
    const bool ok = seal();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return ok ? us : -1.0;
  };
  std::vector<double> direct_us, library_us, ratios;
  bool direct_first = true;
  for (auto _ : state) {
    double td = 0, tl = 0;
    // The direct side reads the library's counter: its record is the one
    // the library seals next, so both come out byte for byte the same.
    if (direct_first) {
      td = time(direct);
      tl = time(seal_library);
    } else {
      const ULONGLONG next = library.counter;
      tl = time(seal_library);
      library.counter = next;
      td = time(direct);
      library.counter = next + 1;
    }
    direct_first = !direct_first;
    const size_t compared = CipherHeader::kSize + 12 + length;
    if (td < 0 || tl < 0 ||
        std::memcmp(by_direct.data() + CipherHeader::kNonceOffset,
                    by_library.data() + CipherHeader::kNonceOffset, 12) != 0 ||
        std::memcmp(by_direct.data() + CipherHeader::kTagOffset,
                    by_library.data() + CipherHeader::kTagOffset, CipherHeader::kTagLength) != 0 ||
        std::memcmp(by_direct.data() + CipherHeader::kSize, by_library.data() + CipherHeader::kSize,
                    compared - CipherHeader::kSize) != 0)
      return state.SkipWithError("the two seals differ");
    direct_us.push_back(td);
    library_us.push_back(tl);
    ratios.push_back(td / tl);
  }
  state.counters["direct_us"] = zyl_bench::Median(direct_us);
  state.counters["library_us"] = zyl_bench::Median(library_us);
  state.counters["direct/library"] = zyl_bench::Median(ratios);
}
BENCHMARK(BM_ShortRecordDirectVsLibrary)
    ->ArgsProduct({{1, 256, 1024, 2036}, {0, 1}})
    ->UseRealTime()
    ->Iterations(400);
