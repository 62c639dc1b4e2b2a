// Sealing of packages between the two ends of a connection with the keys of a
// pre-shared key, and the length-prefix check word.
#include "transport/tcp/security/connection_seal.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cstring>
#include <set>

#include "platform/base/errors.h"
#include "transport/tcp/security/length_check.h"
#include "transport/tcp/security/tests/security_test_support.h"

namespace zyl::tcp {
namespace {

using test::Bytes;
using test::Text;

Bytes Psk(BYTE seed, size_t length = 128) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<BYTE>(seed + i * 13);
  return b;
}

std::shared_ptr<const PskSessionKeys> Keys(CBCryptApi& api, const Bytes& psk) {
  HRESULT hr = E_FAIL;
  auto keys = PskSessionKeys::Derive(api, psk.data(), static_cast<DWORD>(psk.size()), &hr);
  EXPECT_EQ(hr, S_OK);
  return keys;
}

// Both ends of one connection, each with its own engine's cryptography
// object, holding the same pre-shared key.
class SealedConnectionTest : public ::testing::Test {
 protected:
  SealedConnectionTest() {
    connecting_.SetKeys(Keys(api_a_, Psk(1)));
    listening_.SetKeys(Keys(api_b_, Psk(1)));
  }
  Bytes Send(ConnectionSeal& from, const Bytes& data) {
    HeapBuffer sealed;
    EXPECT_EQ(from.SealPsk(data.data(), static_cast<DWORD>(data.size()), &sealed), S_OK);
    return Bytes(sealed.data(), sealed.data() + sealed.size());
  }
  HRESULT Receive(ConnectionSeal& at, const Bytes& package, Bytes* data = nullptr) {
    HeapBuffer opened;
    HRESULT hr = at.OpenPsk(package.data(), static_cast<DWORD>(package.size()), &opened);
    if (hr == S_OK && data) data->assign(opened.data(), opened.data() + opened.size());
    if (hr != S_OK) {
      EXPECT_TRUE(opened.empty());
    }
    return hr;
  }

  CBCryptApi api_a_{CBCryptApi::kModeGcm};
  CBCryptApi api_b_{CBCryptApi::kModeGcm};
  ConnectionSeal connecting_{&api_a_, ConnectionRole::kConnecting};
  ConnectionSeal listening_{&api_b_, ConnectionRole::kListening};
};

TEST_F(SealedConnectionTest, PackagesFlowBothWaysNumberedFromOne) {
  for (int i = 1; i <= 3; ++i) {
    Bytes got;
    Bytes sent = Text("to listening " + std::to_string(i));
    ASSERT_EQ(Receive(listening_, Send(connecting_, sent), &got), S_OK);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(connecting_.LastSent(), static_cast<ULONGLONG>(i));
    EXPECT_EQ(listening_.LastAccepted(), static_cast<ULONGLONG>(i));
  }
  Bytes got;
  ASSERT_EQ(Receive(connecting_, Send(listening_, Text("answer")), &got), S_OK);
  EXPECT_EQ(got, Text("answer"));
  EXPECT_EQ(connecting_.LastAccepted(), 1u);
}

TEST_F(SealedConnectionTest, ReplayedReorderedReflectedAndTamperedPackagesAreRefused) {
  Bytes p1 = Send(connecting_, Text("one"));
  Bytes p2 = Send(connecting_, Text("two"));
  Bytes p3 = Send(connecting_, Text("three"));

  EXPECT_EQ(Receive(listening_, p2), SEC_E_OUT_OF_SEQUENCE) << "reordered: 2 before 1";
  EXPECT_EQ(listening_.LastAccepted(), 0u);
  EXPECT_EQ(Receive(listening_, p1), S_OK);
  EXPECT_EQ(Receive(listening_, p1), SEC_E_OUT_OF_SEQUENCE) << "replayed";
  EXPECT_EQ(Receive(connecting_, p1), SEC_E_MESSAGE_ALTERED) << "reflected to its sender";
  Bytes changed = p2;
  changed[80] ^= 0x40;
  EXPECT_EQ(Receive(listening_, changed), SEC_E_MESSAGE_ALTERED) << "tampered";
  EXPECT_EQ(listening_.LastAccepted(), 1u) << "a refusal changes nothing";
  EXPECT_EQ(Receive(listening_, p2), S_OK);
  EXPECT_EQ(Receive(listening_, p3), S_OK);
  EXPECT_EQ(connecting_.LastAccepted(), 0u);
}

TEST_F(SealedConnectionTest, AnotherKeyCannotOpen) {
  Bytes package = Send(connecting_, Text("secret"));
  CBCryptApi api(CBCryptApi::kModeGcm);
  ConnectionSeal stranger(&api, ConnectionRole::kListening);
  stranger.SetKeys(Keys(api, Psk(2)));
  EXPECT_EQ(Receive(stranger, package), SEC_E_MESSAGE_ALTERED);
}

TEST_F(SealedConnectionTest, SealingNeverFallsBackToPlaintext) {
  const Bytes data = Text("must not travel in the clear");
  HeapBuffer out;
  ConnectionSeal without_keys(&api_a_, ConnectionRole::kConnecting);
  EXPECT_EQ(without_keys.SealPsk(data.data(), static_cast<DWORD>(data.size()), &out), E_FAIL);
  EXPECT_TRUE(out.empty());
  ConnectionSeal without_api(nullptr, ConnectionRole::kConnecting);
  without_api.SetKeys(Keys(api_a_, Psk(1)));
  EXPECT_EQ(without_api.SealPsk(data.data(), static_cast<DWORD>(data.size()), &out), E_FAIL);
  // An unauthenticated cipher is never used to seal.
  CBCryptApi cbc(CBCryptApi::kModeCbcPadding);
  ConnectionSeal with_cbc(&cbc, ConnectionRole::kConnecting);
  with_cbc.SetKeys(Keys(cbc, Psk(1)));
  EXPECT_EQ(with_cbc.SealPsk(data.data(), static_cast<DWORD>(data.size()), &out), E_FAIL);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(with_cbc.LastSent(), 0u);
}

TEST_F(SealedConnectionTest, ResetStartsTheCountersAgain) {
  ASSERT_EQ(Receive(listening_, Send(connecting_, Text("x"))), S_OK);
  connecting_.Reset();
  listening_.Reset();
  EXPECT_EQ(connecting_.LastSent(), 0u);
  EXPECT_EQ(listening_.LastAccepted(), 0u);
  HeapBuffer out;
  const BYTE b = 1;
  EXPECT_EQ(connecting_.SealPsk(&b, 1, &out), E_FAIL) << "keys dropped with the reset";
}

TEST(PskSessionKeysTest, DirectionKeysDifferAndBothEndsDeriveTheSame) {
  CBCryptApi a(CBCryptApi::kModeGcm), b(CBCryptApi::kModeGcm);
  auto ka = Keys(a, Psk(1));
  auto kb = Keys(b, Psk(1));
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(0, std::memcmp(ka->SealKey(ConnectionRole::kConnecting),
                           kb->OpenKey(ConnectionRole::kListening), 32));
  EXPECT_NE(0, std::memcmp(ka->SealKey(ConnectionRole::kConnecting),
                           ka->SealKey(ConnectionRole::kListening), 32));
  const Bytes psk = Psk(1);
  for (size_t i = 0; i + 4 <= psk.size(); ++i) {
    EXPECT_EQ(nullptr, memmem(ka->SealKey(ConnectionRole::kConnecting), 32, psk.data() + i, 4))
        << "derived key shows pre-shared key bytes";
  }
  HRESULT hr = S_OK;
  EXPECT_EQ(PskSessionKeys::Derive(a, nullptr, 0, &hr), nullptr);
  EXPECT_EQ(hr, E_INVALIDARG);
}

TEST(LengthCheckTest, UnkeyedWordIsLengthXorConstant) {
  for (WORD length : {0, 8, 44, 31996, 65535}) {
    WORD word = 0;
    ASSERT_TRUE(LengthCheckWord(length, nullptr, &word));
    EXPECT_EQ(word, static_cast<WORD>(length ^ kUnkeyedCheckConstant));
    DWORD prefix = 0;
    ASSERT_TRUE(MakeLengthPrefix(length, nullptr, &prefix));
    EXPECT_EQ(prefix & 0xFFFF, length);
    EXPECT_TRUE(CheckLengthPrefix(prefix, nullptr));
    EXPECT_FALSE(CheckLengthPrefix(prefix ^ 0x00010000u, nullptr));
  }
}

TEST(LengthCheckTest, KeyedWordsAgreeBetweenEndsAndDependOnTheWholeKey) {
  CBCryptApi a(CBCryptApi::kModeGcm), b(CBCryptApi::kModeGcm);
  auto ka = Keys(a, Psk(1));
  auto kb = Keys(b, Psk(1));
  // Keys that share their first 64 bytes: a check word made from leading
  // raw key bytes could not tell them apart.
  Bytes other = Psk(1);
  other[127] ^= 1;
  auto kc = Keys(a, other);
  int differing = 0;
  std::set<WORD> words;
  for (DWORD l = 0; l < 2000; l += 7) {
    const WORD length = static_cast<WORD>(l);
    DWORD prefix = 0;
    ASSERT_TRUE(MakeLengthPrefix(length, ka.get(), &prefix));
    EXPECT_TRUE(CheckLengthPrefix(prefix, kb.get())) << "other end, same key, length " << l;
    WORD wc = 0;
    ASSERT_TRUE(LengthCheckWord(length, kc.get(), &wc));
    if (wc != (prefix >> 16)) ++differing;
    words.insert(static_cast<WORD>(prefix >> 16));
  }
  EXPECT_GT(differing, 270) << "a change in the last key byte changes nearly every word";
  EXPECT_GT(words.size(), 270u);
  DWORD prefix = 0;
  ASSERT_TRUE(MakeLengthPrefix(100, ka.get(), &prefix));
  EXPECT_FALSE(CheckLengthPrefix(prefix, nullptr));
  EXPECT_FALSE(CheckLengthPrefix((prefix & 0xFFFF0000u) | 101u, kb.get()));
}

}  // namespace
}  // namespace zyl::tcp
