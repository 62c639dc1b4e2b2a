// The telegram cipher (AES-GCM behind the 72-byte cipher header) and the key
// derivation shared with the TCP transport and its setup tool.
#include "agent/tele_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::agent {
namespace {

using Bytes = std::vector<BYTE>;

class TeleCryptoTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(DeriveTelegramKey(u"plant pass phrase", 2, 2, &key_), S_OK);
    // Every test starts with a ready cipher; the object itself is created by the member
    // initialiser below.
    ASSERT_EQ(cipher_->Init(key_.data(), static_cast<DWORD>(key_.size()), 2, 2), S_OK);
  }

  // 200 plain bytes in a region with room for the output.
  Bytes Sealed200() {
    Bytes region(400);
    // A pattern in which each byte differs from its neighbours, so shifted or swapped bytes show
    // after decryption.
    for (size_t i = 0; i < 200; ++i) region[i] = static_cast<BYTE>(i);
    DWORD length = 200;
    // The encryption works in place: length goes in as 200 plain bytes and comes back as 272, and
    // the last argument is the capacity of the region, not the amount of data.
    EXPECT_EQ(cipher_->Encrypt(region.data(), &length, static_cast<DWORD>(region.size())), S_OK);
    region.resize(length);
    return region;
  }

  // Takes the region by value because Decrypt writes the plain text over it from the start; the
  // callers open the same sealed bytes again.
  HRESULT Open(Bytes region, Bytes* plain = nullptr) {
    DWORD length = static_cast<DWORD>(region.size());
    const HRESULT hr = cipher_->Decrypt(region.data(), &length);
    if (hr == S_OK && plain != nullptr) *plain = Bytes(region.begin(), region.begin() + length);
    return hr;
  }

  tcp::SecretBytes key_;
  TeleCryptoRef cipher_{new CTeleCrypto()};
};

TEST_F(TeleCryptoTest, TwoHundredBytesBecome272AndComeBack) {
  const Bytes sealed = Sealed200();
  ASSERT_EQ(sealed.size(), 272u);
  DWORD iv_length, cipher_length;
  // The lengths are copied out with memcpy because a byte buffer gives no guarantee of alignment.
  // By the offsets used in these tests, the IV is at 0, its length at 32, the nonce at 36, the tag
  // at 52, the ciphertext length at 68 and the ciphertext at 72.
  std::memcpy(&iv_length, sealed.data() + 32, 4);
  std::memcpy(&cipher_length, sealed.data() + 68, 4);
  EXPECT_EQ(iv_length, 16u);
  EXPECT_EQ(cipher_length, 200u);
  Bytes plain;
  ASSERT_EQ(Open(sealed, &plain), S_OK);
  ASSERT_EQ(plain.size(), 200u);
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ(plain[i], static_cast<BYTE>(i));
}

TEST_F(TeleCryptoTest, TwoEncryptionsOfTheSameBytesDiffer) {
  const Bytes a = Sealed200();
  const Bytes b = Sealed200();
  // A GCM nonce must not repeat under one key, so equal plain texts still have to give a new IV, a
  // new nonce and other ciphertext.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));    // IV
  EXPECT_NE(Bytes(a.begin() + 36, a.begin() + 48), Bytes(b.begin() + 36, b.begin() + 48));  // nonce
  EXPECT_NE(Bytes(a.begin() + 72, a.end()), Bytes(b.begin() + 72, b.end()));
}

TEST_F(TeleCryptoTest, ChangedBytesAndWrongLengthsFail) {
  const Bytes sealed = Sealed200();
  struct Case {
    const char* name;
    size_t offset;
  } flips[] = {{"ciphertext", 72 + 17}, {"tag", 52 + 3}, {"nonce", 36}, {"last byte", 271}};
  for (const Case& c : flips) {
    Bytes changed = sealed;
    changed[c.offset] ^= 0x01;
    EXPECT_EQ(Open(changed), static_cast<HRESULT>(0xC000A002u)) << c.name;
  }
  // The true value is 200. The neighbours 199 and 201 test for an exact match, and 0xFFFFFFFF
  // tests the arithmetic: adding the 72 header bytes in 32 bits would wrap to 71.
  for (DWORD stored : {0u, 199u, 201u, 0xFFFFFFFFu}) {
    Bytes changed = sealed;
    std::memcpy(changed.data() + 68, &stored, 4);
    EXPECT_TRUE(FAILED(Open(changed))) << stored;
  }
  Bytes shorter(sealed.begin(), sealed.end() - 1);
  EXPECT_TRUE(FAILED(Open(shorter)));
  // 40 bytes end inside the cipher header, before the tag and the length field.
  Bytes header_only(sealed.begin(), sealed.begin() + 40);
  EXPECT_TRUE(FAILED(Open(header_only)));
}

TEST_F(TeleCryptoTest, TooLittleRoomGivesInvalidArgAndLengthZero) {
  Bytes region(272);
  DWORD length = 200;
  // 200 plain bytes need exactly 272, and the call is told one less. The failure sets length to 0,
  // so it has to be set again before the next attempt.
  EXPECT_EQ(cipher_->Encrypt(region.data(), &length, 271), E_INVALIDARG);
  EXPECT_EQ(length, 0u);
  length = 200;
  EXPECT_EQ(cipher_->Encrypt(region.data(), &length, 272), S_OK);
  EXPECT_EQ(length, 272u);
}

TEST_F(TeleCryptoTest, KindsOtherThanTheBCryptCipherAreRefused) {
  TeleCryptoRef legacy(new CTeleCrypto());
  EXPECT_EQ(legacy->Init(key_.data(), static_cast<DWORD>(key_.size()), 1, 1), E_INVALIDARG);
  Bytes region(300);
  DWORD length = 10;
  // The refused Init still leaves its mark: Encrypt answers E_NOINTERFACE after kind 1 and
  // E_INVALIDARG after kind 3.
  EXPECT_EQ(legacy->Encrypt(region.data(), &length, 300), E_NOINTERFACE);
  EXPECT_EQ(legacy->Decrypt(region.data(), &length), E_POINTER);
  TeleCryptoRef unknown(new CTeleCrypto());
  EXPECT_EQ(unknown->Init(key_.data(), static_cast<DWORD>(key_.size()), 3, 2), E_INVALIDARG);
  EXPECT_EQ(unknown->Encrypt(region.data(), &length, 300), E_INVALIDARG);
  tcp::SecretBytes out;
  EXPECT_EQ(DeriveTelegramKey(u"x", 1, 2, &out), E_INVALIDARG);
  EXPECT_EQ(DeriveTelegramKey(nullptr, 2, 2, &out), E_INVALIDARG);
}

TEST_F(TeleCryptoTest, KeyMaterialIsTheSharedDerivation) {
  tcp::SecretBytes again, other_case;
  ASSERT_EQ(DeriveTelegramKey(u"plant pass phrase", 2, 2, &again), S_OK);
  ASSERT_EQ(DeriveTelegramKey(u"Plant pass phrase", 2, 2, &other_case), S_OK);
  // The derivation depends on the phrase and the kinds alone, without a random part; computers
  // that share a phrase could not read each other otherwise.
  EXPECT_EQ(key_.size(), 128u);
  EXPECT_EQ(again, key_);
  EXPECT_NE(other_case, key_);
}

TEST_F(TeleCryptoTest, KeyMaterialEqualsWhatTheSetupToolStores) {
  const std::string phrase = "plant pass phrase";
  auto run = zyl::test::ChildProcess::StartProgram(ZYLPSK_PATH, {"set"})
                 .Finish(&phrase, zyl::test::kDefaultWait);
  // The tool's output is attached, since a failure inside the child process would otherwise leave
  // only an exit code.
  ASSERT_EQ(run.code, 0) << run.output;
  tcp::SecuritySetting stored;
  ASSERT_EQ(tcp::ReadSecuritySetting(&stored), S_OK);
  // The tool and the agent derive the key separately from one phrase; if the two drifted apart, a
  // phrase set with the tool would not open the agent's telegrams.
  EXPECT_EQ(stored.psk, key_);
}

}  // namespace
}  // namespace zyl::agent
