// The direct AES-GCM against the cryptography library's: the same
// ciphertext and tag for every key size, length of additional data and
// data (across block, four-block and short-record bounds), also when the
// data come in two pieces cut anywhere; opening in place gives the data
// back, and a changed byte anywhere in the record fails the tag.
#include "platform/security/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace zyl::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable test bytes. As 167 is odd, 256 neighbouring bytes run through distinct values before
// the (i >> 8) term steps in; that term keeps the pattern from repeating every 256 bytes. With
// seed 1, b[0] is 167, b[1] is 78 and b[256] is 168, so blocks swapped across that distance would
// show.
Bytes Pattern(size_t length, unsigned seed) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>((i + seed) * 167 + (i >> 8));
  return b;
}

// Ciphertext followed by the tag, through the library.
Bytes LibrarySeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& data) {
  // Even with no data this holds the 16 tag bytes, so an empty result can only mean that the
  // library failed.
  Bytes out(data.size() + AesGcmPass::kTagLength);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The order matters: additional data go in first, with a null output, then the data, and the tag
  // can be read only after the final call. Any key that is not 16 bytes long is taken as AES-256.
  const bool ok = EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(),
                                     nullptr, key.data(), nonce.data()) == 1 &&
                  (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(),
                                                    static_cast<int>(aad.size())) == 1) &&
                  (data.empty() || EVP_EncryptUpdate(ctx, out.data(), &n, data.data(),
                                                     static_cast<int>(data.size())) == 1) &&
                  EVP_EncryptFinal_ex(ctx, out.data() + data.size(), &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, AesGcmPass::kTagLength,
                                      out.data() + data.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : Bytes();
}

// Sealed here with the data in two pieces, the first `cut` bytes long.
Bytes DirectSeal(const AesGcmKey& key, const Bytes& nonce, const Bytes& aad, const Bytes& data,
                 size_t cut) {
  Bytes out(data.size() + AesGcmPass::kTagLength);
  AesGcmPass pass(key, nonce.data());
  if (!aad.empty()) pass.AddAuthenticatedData(aad.data(), aad.size());
  // `cut` must not exceed the data size, or the unsigned length of the second piece would wrap. A
  // cut of 0 makes the first call an empty one.
  pass.Encrypt(data.data(), out.data(), cut);
  pass.Encrypt(data.data() + cut, out.data() + cut, data.size() - cut);
  pass.Tag(out.data() + data.size());
  return out;
}

// Opens `sealed` in place in two pieces; the data, or nothing when the tag fails.
bool DirectOpen(const AesGcmKey& key, const Bytes& nonce, const Bytes& aad, Bytes sealed,
                size_t cut, Bytes* data) {
  // `sealed` is a copy, so decrypting in place leaves the caller's record intact. It must hold at
  // least a whole tag.
  const size_t length = sealed.size() - AesGcmPass::kTagLength;
  AesGcmPass pass(key, nonce.data());
  if (!aad.empty()) pass.AddAuthenticatedData(aad.data(), aad.size());
  pass.Decrypt(sealed.data(), sealed.data(), cut);
  pass.Decrypt(sealed.data() + cut, sealed.data() + cut, length - cut);
  // The data leave this function only after the tag has matched; on failure `data` keeps what it
  // held before.
  if (!pass.CheckTag(sealed.data() + length)) return false;
  data->assign(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(length));
  return true;
}

class AesGcmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test reaches the direct code on a
    // processor without these instructions.
    if (!AesGcmKey::Supported()) GTEST_SKIP() << "no AES and carry-less multiply instructions";
  }
};

TEST_F(AesGcmTest, SealsAsTheLibraryAndOpensInPlace) {
  // The lengths lie on and beside 16, 64, 128, 1024 and 2048. 1036 and 4100 end in partial blocks
  // of 12 and 4 bytes.
  const size_t lengths[] = {0,   1,   12,  15,   16,   17,   31,   63,   64,   65,  80,
                            127, 128, 129, 1023, 1024, 1036, 2047, 2048, 2049, 4100};
  const size_t aad_lengths[] = {0, 5, 16, 23};
  unsigned seed = 0;
  for (size_t key_length : {16u, 32u}) {
    for (size_t aad_length : aad_lengths) {
      for (size_t length : lengths) {
        // A new seed for each of the 168 combinations gives each its own key and nonce.
        ++seed;
        const Bytes key = Pattern(key_length, seed), nonce = Pattern(12, seed + 7);
        const Bytes aad = Pattern(aad_length, seed + 3), data = Pattern(length, seed + 11);
        AesGcmKey direct;
        ASSERT_TRUE(direct.SetKey(key.data(), key.size()));
        const Bytes expected = LibrarySeal(key, nonce, aad, data);
        ASSERT_FALSE(expected.empty());
        // Cuts of 1, 12 and 50 end inside a block, so the second call must go on from a half-used
        // key stream block. Cuts beyond the data are skipped: a length of 12 runs with 0, 1, 12
        // and 12 again.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{12}, size_t{16}, size_t{50}, length}) {
          if (cut > length) continue;
          SCOPED_TRACE("key " + std::to_string(key_length) + ", aad " + std::to_string(aad_length) +
                       ", data " + std::to_string(length) + ", cut " + std::to_string(cut));
          EXPECT_EQ(DirectSeal(direct, nonce, aad, data, cut), expected);
          Bytes opened;
          // Opens the library's record, not the one sealed here, so both directions are checked
          // against it.
          ASSERT_TRUE(DirectOpen(direct, nonce, aad, expected, cut, &opened));
          EXPECT_EQ(opened, data);
        }
      }
    }
  }
}

TEST_F(AesGcmTest, AnyChangedByteFailsTheTag) {
  const Bytes key = Pattern(32, 1), nonce = Pattern(12, 2), aad = Pattern(5, 3);
  const Bytes data = Pattern(100, 4);
  AesGcmKey direct;
  ASSERT_TRUE(direct.SetKey(key.data(), key.size()));
  const Bytes sealed = DirectSeal(direct, nonce, aad, data, 0);
  Bytes opened;
  // Covers all 116 bytes of the record, the 100 of ciphertext and the 16 of the tag.
  for (size_t at = 0; at < sealed.size(); ++at) {
    Bytes changed = sealed;
    changed[at] ^= 0x40;
    EXPECT_FALSE(DirectOpen(direct, nonce, aad, changed, 0, &opened)) << "record byte " << at;
  }
  for (size_t at = 0; at < aad.size(); ++at) {
    Bytes changed = aad;
    changed[at] ^= 0x01;
    EXPECT_FALSE(DirectOpen(direct, nonce, changed, sealed, 0, &opened)) << "aad byte " << at;
  }
  Bytes other_nonce = nonce;
  other_nonce[11] ^= 0x01;
  EXPECT_FALSE(DirectOpen(direct, other_nonce, aad, sealed, 0, &opened));
  // The unchanged record must still open with the same key object, which shows that the refusals
  // above came from the changes.
  EXPECT_TRUE(DirectOpen(direct, nonce, aad, sealed, 0, &opened));
  EXPECT_EQ(opened, data);
}

TEST_F(AesGcmTest, OnlyAes128And256KeysAreTaken) {
  const Bytes key = Pattern(32, 9);
  AesGcmKey direct;
  // 24 bytes would be a valid AES-192 key, yet it is refused like the odd sizes, and a refused key
  // must leave the object not ready.
  for (size_t length : {0u, 8u, 24u, 31u, 33u}) {
    EXPECT_FALSE(direct.SetKey(key.data(), length)) << length;
    EXPECT_FALSE(direct.ready());
  }
  EXPECT_TRUE(direct.SetKey(key.data(), 16));
  direct.Clear();
  EXPECT_FALSE(direct.ready());
}

}  // namespace
}  // namespace zyl::platform
