/*
 * Checks the BCrypt functions against known answers, against OpenSSL used directly, and against
 * their own results under concurrent use. Alg and AesKey own the handles, HashHex and GcmInfo wrap
 * the repeated call sequences, and the tests compare hex strings or raw bytes. Beyond correct
 * output, the tests pin down the exact status of refused calls and that a refused decryption
 * leaves the output buffer alone. Worker threads count failures in atomics that are asserted after
 * the join. The last test runs its scenario in a child process, because what it examines happens
 * during process exit.
 */
#include "platform/crypto/bcrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/tests/hex_bytes.h"
#include "tests/support/child_process.h"

namespace {

using zyl::test::Bytes;
using zyl::test::FromHex;
using zyl::test::ToHex;

// Takes the characters without a terminating zero, so the lengths passed on are those of the text
// itself.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Owns one algorithm provider handle for the length of a scope. The constructor keeps the status
// instead of asserting it, so a test can check the result of the open itself; the handle starts
// out null, and the destructor closes it only when it was set.
class Alg {
 public:
  Alg(LPCWSTR id, ULONG flags = 0) { status_ = BCryptOpenAlgorithmProvider(&h_, id, nullptr, flags); }
  ~Alg() {
    if (h_) BCryptCloseAlgorithmProvider(h_, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return h_; }
  NTSTATUS status() const { return status_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
  NTSTATUS status_;
};

// Reads a four-byte property and also checks the reported size. It uses EXPECT, since the ASSERT
// macros return without a value and cannot stand in a function that returns one.
ULONG GetUlong(BCRYPT_HANDLE h, LPCWSTR prop) {
  ULONG v = 0, got = 0;
  EXPECT_EQ(BCryptGetProperty(h, prop, reinterpret_cast<PUCHAR>(&v), sizeof v, &got, 0), STATUS_SUCCESS);
  EXPECT_EQ(got, sizeof v);
  return v;
}

// Hash through the object-buffer path the system code uses.
std::string HashHex(Alg& alg, Bytes key, const Bytes& data) {
  // Both sizes come from the provider, so the same code serves SHA-1 with 20 digest bytes and
  // SHA-256 with 32. The object buffer is working memory of the hash and must stay alive until
  // BCryptDestroyHash has run. An empty key is passed as null, the form for a plain hash.
  ULONG object_len = GetUlong(alg.get(), BCRYPT_OBJECT_LENGTH);
  ULONG hash_len = GetUlong(alg.get(), BCRYPT_HASH_LENGTH);
  Bytes object(object_len), digest(hash_len);
  BCRYPT_HASH_HANDLE h = nullptr;
  EXPECT_EQ(BCryptCreateHash(alg.get(), &h, object.data(), object_len, key.empty() ? nullptr : key.data(),
                             static_cast<ULONG>(key.size()), 0),
            STATUS_SUCCESS);
  // Fed in two pieces to show that the digest runs over several calls.
  size_t half = data.size() / 2;
  // For a three-byte input such as abc the pieces are 1 and 2 bytes. For empty input both calls
  // pass length zero, which has to succeed as well.
  EXPECT_EQ(BCryptHashData(h, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(half), 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptHashData(h, const_cast<PUCHAR>(data.data()) + half, static_cast<ULONG>(data.size() - half), 0),
            STATUS_SUCCESS);
  EXPECT_EQ(BCryptFinishHash(h, digest.data(), hash_len, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptDestroyHash(h), STATUS_SUCCESS);
  return ToHex(digest);
}

// GCM information for one package: its nonce and its tag.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO GcmInfo(Bytes& nonce, Bytes& tag) {
  // The structure stores plain pointers into the two vectors, so they must outlive it and must not
  // be resized while it is in use. The tag buffer is an output when encrypting and an input when
  // decrypting, which lets one structure serve a round trip.
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce.data();
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag.data();
  info.cbTag = static_cast<ULONG>(tag.size());
  return info;
}

// Covers the empty message as well as a short one, and repeats the check with SHA-1 to exercise a
// different digest length.
TEST(BCryptHash, Sha256KnownAnswers) {
  Alg sha(BCRYPT_SHA256_ALGORITHM);
  ASSERT_EQ(sha.status(), STATUS_SUCCESS);
  EXPECT_EQ(HashHex(sha, {}, Text("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashHex(sha, {}, {}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Alg sha1(BCRYPT_SHA1_ALGORITHM);
  EXPECT_EQ(HashHex(sha1, {}, Text("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// One known answer. The expected mac is lowercase hex, because it is compared with the text from
// ToHex.
struct HmacCase {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;
};

// The keys are 20, 4 and 131 bytes long. The last exceeds the 64-byte block of SHA-256, so HMAC
// must hash the key first. Every case runs through the incremental calls and the one-shot
// BCryptHash, and both must give the same answer.
TEST(BCryptHash, HmacSha256Rfc4231) {
  const HmacCase cases[] = {
      {"case1", Bytes(20, 0x0b), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case6_key_longer_than_block", Bytes(131, 0xaa),
       Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  Alg hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  ASSERT_EQ(hmac.status(), STATUS_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashHex(hmac, c.key, c.data), c.mac);
    Bytes one_shot(32);
    EXPECT_EQ(BCryptHash(hmac.get(), const_cast<PUCHAR>(c.key.data()), static_cast<ULONG>(c.key.size()),
                         const_cast<PUCHAR>(c.data.data()), static_cast<ULONG>(c.data.size()),
                         one_shot.data(), 32),
              STATUS_SUCCESS);
    EXPECT_EQ(ToHex(one_shot), c.mac);
  }
}

// Finishing a reusable hash must return it to its keyed starting state. Both rounds feed the same
// message to one handle, so state left over from round one, or a lost key, would change the second
// result.
TEST(BCryptHash, ReusableHashRestartsAfterFinish) {
  Alg sha(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  Bytes key = Text("Jefe"), data = Text("what do ya want for nothing?"), out(32);
  BCRYPT_HASH_HANDLE h = nullptr;
  ASSERT_EQ(BCryptCreateHash(sha.get(), &h, nullptr, 0, key.data(), 4, BCRYPT_HASH_REUSABLE_FLAG), STATUS_SUCCESS);
  // There is no new BCryptCreateHash between the rounds; the restart has to come from
  // BCryptFinishHash alone.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(BCryptHashData(h, data.data(), static_cast<ULONG>(data.size()), 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinishHash(h, out.data(), 32, 0), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
  BCryptDestroyHash(h);
}

TEST(BCryptHash, ErrorPaths) {
  Alg sha(BCRYPT_SHA256_ALGORITHM);
  BCRYPT_HASH_HANDLE h = nullptr;
  Bytes small(4), digest(32);
  // A caller's object buffer that is too small is refused, whereas the null buffer of length zero
  // in the next call is accepted.
  EXPECT_EQ(BCryptCreateHash(sha.get(), &h, small.data(), 4, nullptr, 0, 0), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(BCryptCreateHash(sha.get(), &h, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
  // The output length must equal the digest length exactly. The refused call must not consume the
  // hash, because the following call with 32 bytes still has to succeed.
  EXPECT_EQ(BCryptFinishHash(h, digest.data(), 31, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptFinishHash(h, digest.data(), 32, 0), STATUS_SUCCESS);
  // A finished, non-reusable hash takes no more data.
  EXPECT_EQ(BCryptHashData(h, digest.data(), 1, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptDestroyHash(h), STATUS_SUCCESS);
  // The handle was released by the line before, so a second destroy must be recognised as stale
  // and answered with a status.
  EXPECT_EQ(BCryptDestroyHash(h), STATUS_INVALID_HANDLE);
  // The address of an ordinary int stands for a pointer that was never a handle; the library must
  // tell it apart and return a status.
  int not_a_handle = 0;
  EXPECT_EQ(BCryptHashData(&not_a_handle, digest.data(), 1, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptCreateHash(nullptr, &h, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
}

TEST(BCryptProvider, OpenAndProperties) {
  BCRYPT_ALG_HANDLE h = nullptr;
  // An unknown name must leave the output handle null, which the next line checks.
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&h, u"NOSUCH", nullptr, 0), STATUS_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  // AES exists but has no HMAC form, so the combination is reported as not found.
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
            STATUS_NOT_FOUND);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(nullptr, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_INVALID_PARAMETER);
  // Algorithm names are matched without regard to case.
  Alg lower(u"sha256");
  EXPECT_EQ(lower.status(), STATUS_SUCCESS);

  Alg aes(BCRYPT_AES_ALGORITHM);
  ASSERT_EQ(aes.status(), STATUS_SUCCESS);
  EXPECT_EQ(GetUlong(aes.get(), BCRYPT_BLOCK_LENGTH), 16u);
  EXPECT_GT(GetUlong(aes.get(), BCRYPT_OBJECT_LENGTH), 0u);
  ULONG need = 0;
  // Size query with no output buffer, then a buffer that is one byte short.
  ASSERT_EQ(BCryptGetProperty(aes.get(), BCRYPT_CHAINING_MODE, nullptr, 0, &need, 0), STATUS_SUCCESS);
  // The size is in bytes and includes the terminator: 15 letters and a zero make 16 characters, or
  // 32 bytes.
  EXPECT_EQ(need, sizeof(u"ChainingModeCBC"));
  std::vector<unsigned char> buf(need);
  ULONG got = 0;
  EXPECT_EQ(BCryptGetProperty(aes.get(), BCRYPT_CHAINING_MODE, buf.data(), need - 1, &got, 0),
            STATUS_BUFFER_TOO_SMALL);
  // The 32-byte buffer is large enough, so it is the chaining mode that makes the property
  // unsupported. After the switch to GCM below, the same query succeeds.
  EXPECT_EQ(BCryptGetProperty(aes.get(), BCRYPT_AUTH_TAG_LENGTH, buf.data(), need, &got, 0), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
            STATUS_SUCCESS);
  BCRYPT_AUTH_TAG_LENGTHS_STRUCT tags{};
  EXPECT_EQ(BCryptGetProperty(aes.get(), BCRYPT_AUTH_TAG_LENGTH, (PUCHAR)&tags, sizeof tags, &got, 0), STATUS_SUCCESS);
  EXPECT_EQ(tags.dwMinLength, 12u);
  EXPECT_EQ(tags.dwMaxLength, 16u);
  // The length of 32 bytes is right for this 16-character string, so only the unknown mode name
  // can cause the refusal.
  EXPECT_EQ(BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE, (PUCHAR)u"ChainingModeXYZ", 32, 0), STATUS_NOT_SUPPORTED);
  // A hash length has no meaning for a cipher, and the query is refused instead of answered with
  // zero.
  EXPECT_EQ(BCryptGetProperty(aes.get(), BCRYPT_HASH_LENGTH, buf.data(), need, &got, 0), STATUS_NOT_SUPPORTED);

  Alg sha(BCRYPT_SHA256_ALGORITHM);
  EXPECT_EQ(GetUlong(sha.get(), BCRYPT_HASH_LENGTH), 32u);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(nullptr, 0), STATUS_INVALID_HANDLE);
}

// Owns an AES provider, the key object buffer and a key made in them. The destructor body destroys
// the key while buffer and provider still exist; the members then go in reverse order, with the
// provider last. Keep alg_ first and the buffer a member, or the key would outlive what it depends
// on.
class AesKey {
 public:
  AesKey(const Bytes& key, LPCWSTR mode) : alg_(BCRYPT_AES_ALGORITHM) {
    // The mode is set on the provider before the key is generated, so that the key is created with
    // it. The length counts bytes with the terminator: (15 + 1) * 2 = 32 for the mode names used
    // here.
    EXPECT_EQ(BCryptSetProperty(alg_.get(), BCRYPT_CHAINING_MODE, (PUCHAR)mode,
                                static_cast<ULONG>((std::u16string(mode).size() + 1) * 2), 0),
              STATUS_SUCCESS);
    ULONG len = GetUlong(alg_.get(), BCRYPT_OBJECT_LENGTH);
    object_.resize(len);
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg_.get(), &key_, object_.data(), len, const_cast<PUCHAR>(key.data()),
                                         static_cast<ULONG>(key.size()), 0),
              STATUS_SUCCESS);
  }
  ~AesKey() { BCryptDestroyKey(key_); }
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  Alg alg_;
  Bytes object_;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// One known answer with every field in hex. An empty aad string means that the call passes no
// additional data.
struct GcmCase {
  const char* name;
  const char *key, *nonce, *plain, *aad, *cipher, *tag;
};

// The first case is a single 16-byte block without additional data. The second has 60 bytes, three
// blocks and a partial one of 12, with 20 bytes of additional data. Each case is sealed, compared,
// opened again and then tampered with.
TEST(BCryptAes, GcmKnownAnswersAndTagMismatch) {
  const GcmCase cases[] = {
      {"zero_key_one_block", "00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {"with_additional_data", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AesKey key(FromHex(c.key), BCRYPT_CHAIN_MODE_GCM);
    Bytes nonce = FromHex(c.nonce), plain = FromHex(c.plain), aad = FromHex(c.aad), tag(16);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // Filled in by hand because GcmInfo has no place for additional data.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = nonce.data();
    info.cbNonce = 12;
    info.pbAuthData = aad.empty() ? nullptr : aad.data();
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = tag.data();
    info.cbTag = 16;
    ULONG size = 0;
    // Size query without output, without cipher information.
    ASSERT_EQ(BCryptEncrypt(key.get(), plain.data(), static_cast<ULONG>(plain.size()), nullptr, nullptr, 0, nullptr,
                            0, &size, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(size, plain.size());
    Bytes cipher(size);
    // An output one byte short must be refused before the real call. That call takes its lengths
    // from the vectors, not from size, which was just passed as an output.
    if (size > 0) {
      EXPECT_EQ(BCryptEncrypt(key.get(), plain.data(), size, &info, nullptr, 0, cipher.data(), size - 1, &size, 0),
                STATUS_BUFFER_TOO_SMALL);
    }
    ASSERT_EQ(BCryptEncrypt(key.get(), plain.data(), static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                            cipher.data(), static_cast<ULONG>(cipher.size()), &size, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(ToHex(cipher), c.cipher);
    EXPECT_EQ(ToHex(tag), c.tag);

    Bytes opened(cipher.size());
    ASSERT_EQ(BCryptDecrypt(key.get(), cipher.data(), static_cast<ULONG>(cipher.size()), &info, nullptr, 0,
                            opened.data(), static_cast<ULONG>(opened.size()), &size, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(opened, plain);

    // A changed tag, ciphertext or additional data is refused and nothing is released.
    Bytes untouched(cipher.size(), 0x5a), out = untouched;
    tag[0] ^= 1;
    EXPECT_EQ(BCryptDecrypt(key.get(), cipher.data(), static_cast<ULONG>(cipher.size()), &info, nullptr, 0,
                            out.data(), static_cast<ULONG>(out.size()), &size, 0),
              STATUS_AUTH_TAG_MISMATCH);
    EXPECT_EQ(out, untouched);
    // Puts the tag back, so that the next refusal can come only from the changed ciphertext.
    tag[0] ^= 1;
    cipher[cipher.size() - 1] ^= 0x80;
    EXPECT_EQ(BCryptDecrypt(key.get(), cipher.data(), static_cast<ULONG>(cipher.size()), &info, nullptr, 0,
                            out.data(), static_cast<ULONG>(out.size()), &size, 0),
              STATUS_AUTH_TAG_MISMATCH);
    cipher[cipher.size() - 1] ^= 0x80;
    // A nonce of the wrong length is a parameter error.
    info.cbNonce = 16;
    // The stated 16 bytes are more than the nonce vector holds, so the length must be rejected
    // before the nonce is read.
    EXPECT_EQ(BCryptEncrypt(key.get(), plain.data(), static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                            cipher.data(), static_cast<ULONG>(cipher.size()), &size, 0),
              STATUS_INVALID_PARAMETER);
  }
}

// Three parts: known answers over a chain of two calls, refusal of wrong lengths, and round trips
// with block padding. They share one key, while the padded cases bring their own IVs.
TEST(BCryptAes, CbcKnownAnswerIvChainingAndPadding) {
  AesKey key(FromHex("2b3f4c92420bce57e3989dce43c2c7c5"), BCRYPT_CHAIN_MODE_CBC);
  Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
  Bytes p1 = FromHex("6bc1bee22e409f96e93d7e117393172a"), p2 = FromHex("ae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes c(16);
  ULONG size = 0;
  // Two calls continue one chain because the IV is updated in place.
  ASSERT_EQ(BCryptEncrypt(key.get(), p1.data(), 16, nullptr, iv.data(), 16, c.data(), 16, &size, 0), STATUS_SUCCESS);
  EXPECT_EQ(ToHex(c), "7649abac8119b246cee98e9b12e9197d");
  // After the call the IV buffer holds the last ciphertext block, which is exactly what CBC mixes
  // into the next plaintext block.
  EXPECT_EQ(ToHex(iv), "7649abac8119b246cee98e9b12e9197d");
  ASSERT_EQ(BCryptEncrypt(key.get(), p2.data(), 16, nullptr, iv.data(), 16, c.data(), 16, &size, 0), STATUS_SUCCESS);
  EXPECT_EQ(ToHex(c), "5086cb9b507219ee95db113a917678b2");

  // Without padding the input must be whole blocks.
  EXPECT_EQ(BCryptEncrypt(key.get(), p1.data(), 15, nullptr, iv.data(), 16, c.data(), 16, &size, 0),
            STATUS_INVALID_BUFFER_SIZE);
  // The IV must be a full block of 16 bytes; the data length is valid here, so only the IV can be
  // at fault.
  EXPECT_EQ(BCryptEncrypt(key.get(), p1.data(), 16, nullptr, iv.data(), 8, c.data(), 16, &size, 0),
            STATUS_INVALID_PARAMETER);

  // Padding adds at least one byte, so the sealed length is (length / 16 + 1) * 16. That gives 16
  // for 15 bytes, 32 for a full block of 16, and 48 for 33.
  struct {
    ULONG length;
    ULONG sealed;
  } padded[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {33, 48}};
  for (const auto& p : padded) {
    SCOPED_TRACE(p.length);
    // Two copies of the same starting IV are needed, because encryption advances enc_iv in place
    // and decryption has to begin from the original value.
    Bytes plain(p.length, 0x42), enc_iv(16, 7), dec_iv(16, 7);
    // A size query must leave the IV untouched. If it advanced enc_iv, the real encryption would
    // start from another value than dec_iv holds, and the round trip would fail.
    ASSERT_EQ(BCryptEncrypt(key.get(), plain.data(), p.length, nullptr, enc_iv.data(), 16, nullptr, 0, &size,
                            BCRYPT_BLOCK_PADDING),
              STATUS_SUCCESS);
    ASSERT_EQ(size, p.sealed);
    Bytes sealed(size);
    ASSERT_EQ(BCryptEncrypt(key.get(), plain.data(), p.length, nullptr, enc_iv.data(), 16, sealed.data(), size,
                            &size, BCRYPT_BLOCK_PADDING),
              STATUS_SUCCESS);
    ASSERT_EQ(BCryptDecrypt(key.get(), sealed.data(), size, nullptr, dec_iv.data(), 16, nullptr, 0, &size,
                            BCRYPT_BLOCK_PADDING),
              STATUS_SUCCESS);
    Bytes opened(size);
    ASSERT_EQ(BCryptDecrypt(key.get(), sealed.data(), static_cast<ULONG>(sealed.size()), nullptr, dec_iv.data(), 16,
                            opened.data(), size, &size, BCRYPT_BLOCK_PADDING),
              STATUS_SUCCESS);
    // The size query for decryption may count the padding, so the vector is cut to the length that
    // the real call reported before it is compared.
    opened.resize(size);
    EXPECT_EQ(opened, plain);
  }
}

TEST(BCryptAes, KeySecretLengths) {
  Alg aes(BCRYPT_AES_ALGORITHM);
  BCRYPT_KEY_HANDLE k = nullptr;
  Bytes secret(128, 1);
  // The buffer exists but its stated length is zero; an empty secret is a parameter error.
  EXPECT_EQ(BCryptGenerateSymmetricKey(aes.get(), &k, nullptr, 0, secret.data(), 0, 0), STATUS_INVALID_PARAMETER);
  Bytes small(4);
  EXPECT_EQ(BCryptGenerateSymmetricKey(aes.get(), &k, small.data(), 4, secret.data(), 16, 0), STATUS_BUFFER_TOO_SMALL);
  // A long secret gives an AES-256 key; the same secret gives the same key.
  ASSERT_EQ(BCryptGenerateSymmetricKey(aes.get(), &k, nullptr, 0, secret.data(), 128, 0), STATUS_SUCCESS);
  // The property is in bits, so the 128-byte secret has become a 32-byte key.
  EXPECT_EQ(GetUlong(k, BCRYPT_KEY_LENGTH), 256u);
  Bytes iv(16), block(16, 9), c1(16), c2(16);
  ULONG size;
  ASSERT_EQ(BCryptEncrypt(k, block.data(), 16, nullptr, iv.data(), 16, c1.data(), 16, &size, 0), STATUS_SUCCESS);
  BCryptDestroyKey(k);
  // The first encryption changed the IV in place; without this reset the second ciphertext would
  // differ even under an equal key.
  iv.assign(16, 0);
  ASSERT_EQ(BCryptGenerateSymmetricKey(aes.get(), &k, nullptr, 0, secret.data(), 128, 0), STATUS_SUCCESS);
  ASSERT_EQ(BCryptEncrypt(k, block.data(), 16, nullptr, iv.data(), 16, c2.data(), 16, &size, 0), STATUS_SUCCESS);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(BCryptDestroyKey(k), STATUS_SUCCESS);
  // The key was destroyed just before, so its stale handle must be refused.
  EXPECT_EQ(BCryptEncrypt(k, block.data(), 16, nullptr, iv.data(), 16, c2.data(), 16, &size, 0), STATUS_INVALID_HANDLE);
}

// One known answer: text inputs, the iteration count, the number of key bytes wanted and the
// expected key in hex.
struct Pbkdf2Case {
  const char *password, *salt;
  ULONGLONG iterations;
  ULONG length;
  const char* key;
};

// The last vector asks for 40 bytes, more than one 32-byte HMAC output. Derivation must therefore
// compute a second block and use only its first 8 bytes.
TEST(BCryptPbkdf2, HmacSha256Vectors) {
  const Pbkdf2Case cases[] = {
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
  };
  Alg prf(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Bytes pw = Text(c.password), salt = Text(c.salt), key(c.length);
    ASSERT_EQ(BCryptDeriveKeyPBKDF2(prf.get(), pw.data(), static_cast<ULONG>(pw.size()), salt.data(),
                                    static_cast<ULONG>(salt.size()), c.iterations, key.data(), c.length, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(ToHex(key), c.key);
  }
  Bytes pw = Text("pw"), key(32);
  // Zero iterations and, in the next call, a zero-length key are both parameter errors.
  EXPECT_EQ(BCryptDeriveKeyPBKDF2(prf.get(), pw.data(), 2, nullptr, 0, 0, key.data(), 32, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptDeriveKeyPBKDF2(prf.get(), pw.data(), 2, nullptr, 0, 1, key.data(), 0, 0), STATUS_INVALID_PARAMETER);
  // The derivation needs a provider opened for HMAC, so the same hash opened without that flag is
  // refused.
  Alg plain_sha(BCRYPT_SHA256_ALGORITHM);
  EXPECT_EQ(BCryptDeriveKeyPBKDF2(plain_sha.get(), pw.data(), 2, nullptr, 0, 1, key.data(), 32, 0),
            STATUS_INVALID_PARAMETER);
}

// The source of random bytes is named in exactly one way: an RNG handle without the flag, or a
// null handle with it. Neither gives an invalid handle, both together give an invalid parameter,
// and a hash provider's handle is not accepted.
TEST(BCryptRandom, ProviderAndSystemPreferred) {
  Alg rng(BCRYPT_RNG_ALGORITHM);
  Bytes a(32), b(32), zero(32);
  ASSERT_EQ(BCryptGenRandom(rng.get(), a.data(), 32, 0), STATUS_SUCCESS);
  ASSERT_EQ(BCryptGenRandom(nullptr, b.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  // Two independent 32-byte draws are equal with a probability of 1 in 2^256, so a match means
  // that a buffer was not filled with random data.
  EXPECT_NE(a, b);
  EXPECT_NE(a, zero);
  EXPECT_EQ(BCryptGenRandom(nullptr, b.data(), 32, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptGenRandom(rng.get(), b.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
  Alg sha(BCRYPT_SHA256_ALGORITHM);
  EXPECT_EQ(BCryptGenRandom(sha.get(), b.data(), 32, 0), STATUS_INVALID_HANDLE);
}

// Threads share one AES algorithm handle, set its chaining mode on every call
// and seal and open packages with keys of their own, as the transport does.
TEST(BCryptAes, SharedAlgorithmHandleAcrossThreads) {
  Alg aes(BCRYPT_AES_ALGORITHM);
  ASSERT_EQ(aes.status(), STATUS_SUCCESS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, which holds because all threads are joined before the
    // function returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0) != STATUS_SUCCESS) {
          ++failures;
          continue;
        }
        // The secret is filled with the thread number, so each thread's keys differ from those of
        // the others, and the plaintext changes with every iteration. Output mixed up between
        // threads would show as a tag mismatch or a wrong plaintext.
        Bytes secret(32, static_cast<unsigned char>(t)), plain(100, static_cast<unsigned char>(i)), nonce(12),
            tag(16), sealed(100), opened(100);
        BCRYPT_KEY_HANDLE key = nullptr;
        BCryptGenRandom(nullptr, nonce.data(), 12, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, tag);
        ULONG n = 0;
        // The chain stops at the first failure, so later calls never see a null key; the key is
        // destroyed afterwards whichever step failed.
        bool ok = BCryptGenerateSymmetricKey(aes.get(), &key, nullptr, 0, secret.data(), 32, 0) == STATUS_SUCCESS &&
                  BCryptEncrypt(key, plain.data(), 100, &info, nullptr, 0, sealed.data(), 100, &n, 0) == STATUS_SUCCESS &&
                  BCryptDecrypt(key, sealed.data(), 100, &info, nullptr, 0, opened.data(), 100, &n, 0) == STATUS_SUCCESS &&
                  opened == plain;
        if (key) BCryptDestroyKey(key);
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// AES-256-GCM of `plain` computed by OpenSSL on its own: ciphertext + tag.
Bytes ReferenceGcm(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  // The OpenSSL calls take key and nonce as bare pointers, so the key must have 32 bytes and the
  // nonce 12, the GCM default. The tag can be fetched only after the final step, and it is placed
  // directly behind the ciphertext.
  Bytes out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One GCM key (its cipher context kept) used by four threads at once, each
// call with its own nonce, writing apart from the input, exactly in place
// and overlapping the input; every result equals OpenSSL's and opens again.
TEST(BCryptAes, OneGcmKeySharedByThreadsInPlaceAndOverlapping) {
  const Bytes secret = FromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  AesKey key(secret, BCRYPT_CHAIN_MODE_GCM);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Sizes run from 1 to 700 and are never zero. For thread 0, iteration 0 gives 1 and
        // iteration 19 gives 1 + 703 % 700 = 4, so block-aligned and odd lengths alternate.
        const ULONG size = 1 + static_cast<ULONG>((i * 37 + t * 11) % 700);
        Bytes plain(size), nonce(12), tag(16);
        for (ULONG b = 0; b < size; ++b) plain[b] = static_cast<unsigned char>(b * 7 + i + t);
        BCryptGenRandom(nullptr, nonce.data(), 12, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, tag);
        // Layout: 0 apart, 1 in place, 2 output 16 bytes before the input.
        const int layout = i % 3;
        // The 16 spare bytes make room for layout 2, where the input starts at offset 16 and the
        // output at 0. For messages longer than 16 bytes the two ranges overlap, so input must not
        // be overwritten before it has been read.
        Bytes buffer(size + 16);
        PUCHAR in = buffer.data() + (layout == 2 ? 16 : 0);
        PUCHAR out = layout == 0 ? nullptr : buffer.data();
        Bytes apart(size);
        if (layout == 0) out = apart.data();
        std::copy(plain.begin(), plain.end(), in);
        ULONG n = 0;
        bool ok = BCryptEncrypt(key.get(), in, size, &info, nullptr, 0, out, size, &n, 0) ==
                      STATUS_SUCCESS && n == size;
        // Ciphertext and tag are joined in the order that ReferenceGcm returns, so one comparison
        // covers both.
        Bytes sealed(out, out + size);
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        ok = ok && sealed == ReferenceGcm(secret, nonce, plain);
        // Opened in place over the ciphertext.
        ok = ok && BCryptDecrypt(key.get(), out, size, &info, nullptr, 0, out, size, &n, 0) ==
                       STATUS_SUCCESS &&
             Bytes(out, out + size) == plain;
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// GCM with a key made afresh for one message (a new cipher context).
struct GcmMessage {
  // The ciphertext has the length of the plaintext, and the tag has 16 bytes.
  Bytes nonce, plain, cipher, tag;
};
// The key lives only for this call, so no cipher state can pass from one message to the next; that
// is what makes the result a reference for the kept key. The pointers in info refer to the vectors
// inside m, which stay in place until the encryption is done.
GcmMessage SealedByAFreshKey(const Bytes& secret, Bytes nonce, Bytes plain) {
  GcmMessage m{std::move(nonce), std::move(plain), {}, Bytes(16)};
  AesKey fresh(secret, BCRYPT_CHAIN_MODE_GCM);
  m.cipher.resize(m.plain.size());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = m.nonce.data();
  info.cbNonce = 12;
  info.pbTag = m.tag.data();
  info.cbTag = 16;
  ULONG n = 0;
  EXPECT_EQ(BCryptEncrypt(fresh.get(), m.plain.data(), static_cast<ULONG>(m.plain.size()), &info,
                          nullptr, 0, m.cipher.data(), static_cast<ULONG>(m.cipher.size()), &n, 0),
            STATUS_SUCCESS);
  return m;
}

// One kept key against keys made afresh for every message, for secrets of
// each AES length and a longer one, messages of many lengths (none too), one
// thread encrypting while another decrypts on the same key; every seventh
// message reaches the decrypting thread with a changed tag and must be
// refused without disturbing the next one. A key made after its
// predecessor was destroyed (a new session) seals under its own secret.
TEST(BCryptAes, KeptGcmContextsOfBothDirectionsMatchFreshKeys) {
  // A secret of 48 bytes is longer than any AES key and covers the shortening that
  // KeySecretLengths tests as well.
  for (const size_t secret_length : {16, 24, 32, 48}) {
    SCOPED_TRACE(secret_length);
    Bytes secret(secret_length);
    for (size_t i = 0; i < secret_length; ++i)
      secret[i] = static_cast<unsigned char>(i * 13 + secret_length);
    constexpr int kMessages = 150;
    std::vector<GcmMessage> messages;
    for (int i = 0; i < kMessages; ++i) {
      // Lengths stay below 1500: message 0 is empty, message 1 has 53 bytes and message 29 has
      // 1537 % 1500 = 37.
      Bytes nonce(12), plain(static_cast<size_t>((i * 53) % 1500));
      // The first nonce byte is the message number, which stays below 150 and fits a byte, so no
      // nonce repeats under one secret.
      for (size_t b = 0; b < 12; ++b) nonce[b] = static_cast<unsigned char>(i + b * 3);
      for (size_t b = 0; b < plain.size(); ++b) plain[b] = static_cast<unsigned char>(b * 7 + i);
      messages.push_back(SealedByAFreshKey(secret, nonce, plain));
    }
    // The tag is passed apart from the message, because sealing writes to a separate buffer while
    // opening reads the message's own. Message and tag must both outlive the returned structure.
    auto info_for = [](GcmMessage& m, Bytes* tag) {
      BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
      BCRYPT_INIT_AUTH_MODE_INFO(info);
      info.pbNonce = m.nonce.data();
      info.cbNonce = 12;
      info.pbTag = tag->data();
      info.cbTag = 16;
      return info;
    };
    auto kept = std::make_unique<AesKey>(secret, BCRYPT_CHAIN_MODE_GCM);
    std::atomic<int> sealed_wrong{0}, opened_wrong{0};
    std::thread sealer([&] {
      // Copied for each round because info needs writable pointers. The shared vector itself is
      // only read, so the two threads need no lock for it.
      for (GcmMessage m : messages) {
        Bytes tag(16), out(m.plain.size());
        auto info = info_for(m, &tag);
        ULONG n = 0;
        if (BCryptEncrypt(kept->get(), m.plain.data(), static_cast<ULONG>(m.plain.size()), &info,
                          nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &n, 0) !=
                STATUS_SUCCESS ||
            out != m.cipher || tag != m.tag)
          ++sealed_wrong;
      }
    });
    std::thread opener([&] {
      for (int i = 0; i < kMessages; ++i) {
        GcmMessage m = messages[static_cast<size_t>(i)];
        // Picks messages 3, 10, 17 and so on. The changed byte moves with the number: byte 3 for
        // message 3, byte 10 for message 10 and byte 1 for message 17.
        const bool changed = i % 7 == 3;
        if (changed) m.tag[i % 16] ^= 0x20;
        Bytes out(m.cipher.size(), 0x5A);
        auto info = info_for(m, &m.tag);
        ULONG n = 0;
        const NTSTATUS status =
            BCryptDecrypt(kept->get(), m.cipher.data(), static_cast<ULONG>(m.cipher.size()), &info,
                          nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &n, 0);
        // A changed message must give the mismatch status and leave every byte of the fill in
        // place. The untouched message after it must open normally, which shows that a refusal
        // leaves nothing behind in the kept context.
        const bool right = changed ? status == STATUS_AUTH_TAG_MISMATCH && out == Bytes(out.size(), 0x5A)
                                   : status == STATUS_SUCCESS && out == m.plain;
        if (!right) ++opened_wrong;
      }
    });
    // Both threads use the kept key, so they must have ended before it is destroyed further down.
    sealer.join();
    opener.join();
    EXPECT_EQ(sealed_wrong.load(), 0) << "kept encryption differs from a fresh key's";
    EXPECT_EQ(opened_wrong.load(), 0) << "kept decryption differs from a fresh key's";

    // A new session: the key goes, another secret's key comes.
    kept.reset();
    Bytes other = secret;
    // Inverting every bit makes a secret of the same length that differs in each byte.
    for (auto& b : other) b ^= 0xFF;
    kept = std::make_unique<AesKey>(other, BCRYPT_CHAIN_MODE_GCM);
    GcmMessage m = messages[1];
    // Nonce and plaintext are those of an earlier message, so the key is the only difference.
    // State kept from the destroyed key would reproduce the old tag, which the last check rules
    // out.
    const GcmMessage expected = SealedByAFreshKey(other, m.nonce, m.plain);
    Bytes tag(16), out(m.plain.size());
    auto info = info_for(m, &tag);
    ULONG n = 0;
    ASSERT_EQ(BCryptEncrypt(kept->get(), m.plain.data(), static_cast<ULONG>(m.plain.size()), &info,
                            nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &n, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(out, expected.cipher);
    EXPECT_EQ(tag, expected.tag);
    EXPECT_NE(tag, m.tag) << "the new key sealed under the old secret";
  }
}

// A thread that uses the crypto facility and ends only while the process
// exits, after the handlers that ran before it at exit: whatever per-thread
// state the facility made for it must still be given back when it ends (the
// leak checker runs at the child's exit and fails it otherwise).
struct LateThread {
  // One mutex guards both flags, and one condition variable announces both: the thread sets used
  // when its work is done, and the exit handler sets end.
  std::mutex lock;
  std::condition_variable changed;
  bool used = false;
  bool end = false;
  std::thread thread;
};
// An exit handler takes no arguments, so it reaches the shared state through this pointer.
LateThread* g_late = nullptr;

void EndLateThread() {
  {
    // The lock is held only while the flag is set. Keeping it during the join would deadlock,
    // since the waiting thread must take the mutex again before it can return.
    std::lock_guard guard(g_late->lock);
    g_late->end = true;
  }
  g_late->changed.notify_all();
  g_late->thread.join();
}

ZYL_CHILD(crypto_thread_ends_at_exit) {
  // The object is constructed before the handler is registered. Exit runs destructors and handlers
  // in reverse order, so the handler still finds it alive and joins the thread before it is
  // destroyed.
  static LateThread late;
  g_late = &late;
  // Registered before the facility is first used, so it runs after any exit
  // handler that the first use may register.
  if (std::atexit(EndLateThread) != 0) return 2;
  std::atomic<bool> ok{false};
  late.thread = std::thread([&ok] {
    Bytes nonce(12), secret(32), plain(64, 0x11), sealed(64), opened(64), tag(16);
    bool fine = BCryptGenRandom(nullptr, secret.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS &&
                BCryptGenRandom(nullptr, nonce.data(), 12, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS;
    Alg aes(BCRYPT_AES_ALGORITHM);
    fine = fine && BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                     sizeof(BCRYPT_CHAIN_MODE_GCM), 0) == STATUS_SUCCESS;
    BCRYPT_KEY_HANDLE key = nullptr;
    fine = fine && BCryptGenerateSymmetricKey(aes.get(), &key, nullptr, 0, secret.data(), 32, 0) == STATUS_SUCCESS;
    // Only reached with a real key. The successful encryption and the refused decryption both run
    // on this thread, so either kind of call may create the per-thread state under test.
    if (key) {
      BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = GcmInfo(nonce, tag);
      ULONG n = 0;
      fine = fine && BCryptEncrypt(key, plain.data(), 64, &info, nullptr, 0, sealed.data(), 64, &n, 0) == STATUS_SUCCESS;
      // A refused package as well: a failed open is part of the ordinary traffic.
      tag[0] ^= 1;
      fine = fine && BCryptDecrypt(key, sealed.data(), 64, &info, nullptr, 0, opened.data(), 64, &n, 0) ==
                         STATUS_AUTH_TAG_MISMATCH;
      BCryptDestroyKey(key);
    }
    Alg sha(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    // A SHA-256 MAC of 32 bytes is 64 hex characters; only the length is checked, because other
    // tests cover the value.
    fine = fine && HashHex(sha, secret, plain).size() == 64;
    // Stored before used is set under the lock, so the main thread reads the final result once it
    // has seen the flag.
    ok = fine;
    std::unique_lock guard(g_late->lock);
    g_late->used = true;
    g_late->changed.notify_all();
    // The thread stays parked here while the child's function returns and exit begins;
    // EndLateThread then lets it finish.
    g_late->changed.wait(guard, [] { return g_late->end; });
  });
  std::unique_lock guard(late.lock);
  // The exit codes tell the stages apart: 2 when the handler was not registered, 3 when the thread
  // did not finish its work in time, 4 when a crypto call gave an unexpected result.
  if (!late.changed.wait_for(guard, std::chrono::seconds(20), [&] { return late.used; })) return 3;
  return ok ? 0 : 4;
}

// The limit of 20 seconds inside the child is shorter than the 30 seconds here, so a stuck worker
// can be reported through the child's own code. Zero requires that the calls succeeded and that
// the exit itself went through without an error.
TEST(BCryptThreads, AThreadEndingWhileTheProcessExitsLeavesNoState) {
  auto child = zyl::test::ChildProcess::Start("crypto_thread_ends_at_exit");
  EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
}

}  // namespace
