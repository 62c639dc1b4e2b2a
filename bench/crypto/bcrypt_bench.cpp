// Sealing one package the way the transport does (a key generated from the
// pre-shared key for every package, then AES-GCM) through the BCrypt calls,
// next to the same work done directly with OpenSSL; and the agent's key
// derivation (PBKDF2-HMAC-SHA-256, 1000 iterations, 128 bytes) both ways.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "platform/crypto/bcrypt.h"

namespace {

// Opening the provider and choosing GCM happen once, before the loop, so the timing covers key
// generation, nonce, sealing and key destruction for each package.
void BM_BCryptSealPerPackageKey(benchmark::State& state) {
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0);
  BCryptSetProperty(aes, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM, sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  // GCM adds no padding, so the ciphertext is as long as the plaintext (64 bytes in, 64 out) and
  // the 16-byte tag goes to its own buffer.
  std::vector<unsigned char> secret(32, 7), plain(state.range(0), 1), cipher(plain.size()), nonce(12), tag(16);
  for (auto _ : state) {
    BCRYPT_KEY_HANDLE key = nullptr;
    BCryptGenerateSymmetricKey(aes, &key, nullptr, 0, secret.data(), 32, 0);
    BCryptGenRandom(nullptr, nonce.data(), 12, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // The macro resets the whole structure, so it has to run before the nonce and tag fields are
    // filled in.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = nonce.data();
    info.cbNonce = 12;
    info.pbTag = tag.data();
    info.cbTag = 16;
    ULONG done = 0;
    BCryptEncrypt(key, plain.data(), static_cast<ULONG>(plain.size()), &info, nullptr, 0, cipher.data(),
                  static_cast<ULONG>(cipher.size()), &done, 0);
    // Each pass generates a new key, so skipping this would leak one key per iteration.
    BCryptDestroyKey(key);
    benchmark::DoNotOptimize(cipher.data());
  }
  BCryptCloseAlgorithmProvider(aes, 0);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BCryptSealPerPackageKey)->Arg(64)->Arg(1024)->Arg(16384);

void BM_OpenSslSealDirect(benchmark::State& state) {
  std::vector<unsigned char> secret(32, 7), plain(state.range(0), 1), cipher(plain.size() + 16), nonce(12, 3),
      tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    // Passing cipher, key and nonce on every pass restarts the reused context and repeats the key
    // expansion, so this side also pays for a key per package.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, secret.data(), nonce.data());
    EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
    // The output pointer uses n from the update before the call overwrites it. For GCM this step
    // emits no bytes but completes the tag, so it must precede the tag read.
    EVP_EncryptFinal_ex(ctx, cipher.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(cipher.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslSealDirect)->Arg(64)->Arg(1024)->Arg(16384);

void BM_BCryptPbkdf2AgentKey(benchmark::State& state) {
  BCRYPT_ALG_HANDLE prf = nullptr;
  BCryptOpenAlgorithmProvider(&prf, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  std::vector<unsigned char> phrase(34, 'p'), salt(32, 's'), key(128);
  for (auto _ : state) {
    // 128 bytes of output need four 32-byte SHA-256 blocks, each with its own 1000 rounds, so one
    // call costs 4000 HMAC rounds.
    BCryptDeriveKeyPBKDF2(prf, phrase.data(), 34, salt.data(), 32, 1000, key.data(), 128, 0);
    benchmark::DoNotOptimize(key.data());
  }
  BCryptCloseAlgorithmProvider(prf, 0);
}
BENCHMARK(BM_BCryptPbkdf2AgentKey);

void BM_OpenSslPbkdf2Direct(benchmark::State& state) {
  std::vector<unsigned char> phrase(34, 'p'), salt(32, 's'), key(128);
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(phrase.data()), 34, salt.data(), 32, 1000, EVP_sha256(), 128,
                      key.data());
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_OpenSslPbkdf2Direct);

}  // namespace

BENCHMARK_MAIN();
