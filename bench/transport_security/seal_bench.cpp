// Sealing and opening one full package (31440 bytes of data, the largest
// chunk of a pre-shared-key connection) with AES-GCM as the transport does,
// next to copying the same bytes and next to AES-256-GCM done directly with
// OpenSSL's EVP interface (one reused context, no per-package key or
// allocation).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/tcp/security/bcrypt_api.h"
#include "transport/tcp/security/connection_seal.h"
#include "transport/tcp/security/psk_session_keys.h"

namespace {

using zyl::tcp::CBCryptApi;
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

void BM_Memcpy(benchmark::State& state) {
  std::vector<BYTE> in = Data(), out(kPackage);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kPackage);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_Memcpy);

void BM_ConnectionSealPsk(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5), data = Data();
  ConnectionSeal seal(&api, ConnectionRole::kConnecting);
  seal.SetKeys(PskSessionKeys::Derive(api, psk.data(), 128, nullptr));
  for (auto _ : state) {
    HeapBuffer sealed;
    if (seal.SealPsk(data.data(), kPackage, &sealed) != 0) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_ConnectionSealPsk);

void BM_ConnectionOpenPsk(benchmark::State& state) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<BYTE> psk(128, 5), data = Data();
  auto keys = PskSessionKeys::Derive(api, psk.data(), 128, nullptr);
  ConnectionSeal sender(&api, ConnectionRole::kConnecting);
  sender.SetKeys(keys);
  // Each package is opened once, in order: seal a batch outside the timing.
  std::vector<HeapBuffer> batch;
  ConnectionSeal receiver(&api, ConnectionRole::kListening);
  receiver.SetKeys(keys);
  for (auto _ : state) {
    state.PauseTiming();
    if (batch.empty()) {
      for (int i = 0; i < 64; ++i) {
        HeapBuffer sealed;
        sender.SealPsk(data.data(), kPackage, &sealed);
        batch.push_back(std::move(sealed));
      }
      std::reverse(batch.begin(), batch.end());
    }
    HeapBuffer package = std::move(batch.back());
    batch.pop_back();
    state.ResumeTiming();
    HeapBuffer opened;
    if (receiver.OpenPsk(package.data(), package.size(), &opened) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_ConnectionOpenPsk);

// AES-256-GCM of the same record size (data + 12-byte record prefix) with a
// context that is initialised once.
void BM_EvpAesGcmSeal(benchmark::State& state) {
  std::vector<BYTE> key(32, 5), record(kPackage + 12, 1), out(kPackage + 12 + 16), nonce(12),
      tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    RAND_bytes(nonce.data(), 12);
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, record.data(), static_cast<int>(record.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_EvpAesGcmSeal);

void BM_EvpAesGcmOpen(benchmark::State& state) {
  std::vector<BYTE> key(32, 5), record(kPackage + 12, 1), sealed(kPackage + 12), out(kPackage + 12),
      nonce(12, 3), tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, sealed.data(), &n, record.data(), static_cast<int>(record.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(sealed.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &fin) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackage);
}
BENCHMARK(BM_EvpAesGcmOpen);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
