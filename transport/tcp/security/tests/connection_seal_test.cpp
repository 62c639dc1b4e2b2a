// Sealing of packages between the two ends of a connection with the keys of a
// pre-shared key, and the length-prefix check word.
#include "transport/tcp/security/connection_seal.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "common/security/cipher_header.h"
#include "common/security/sealed_record.h"
#include "platform/base/errors.h"
#include "transport/tcp/security/length_check.h"
#include "transport/tcp/security/psk_key_agreement.h"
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

// Data of every size a package carries opens to the same bytes, whether it
// fits one step of the opening or spans several (and ends inside one); a
// change in the last byte is refused.
TEST_F(SealedConnectionTest, PackagesOfEverySizeOpenWhole) {
  // 2036 and 2037: the last record the direct cipher takes and the first
  // that the library's context takes.
  for (size_t length :
       {size_t{1}, size_t{2036}, size_t{2037}, size_t{8191}, size_t{8192}, size_t{8193},
        size_t{24577}, size_t{31440}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{70001}}) {
    Bytes sent(length);
    for (size_t i = 0; i < length; ++i) sent[i] = static_cast<BYTE>(i * 29 + (i >> 10));
    Bytes got;
    ASSERT_EQ(Receive(listening_, Send(connecting_, sent), &got), S_OK) << length;
    EXPECT_EQ(got, sent) << length;
    Bytes changed = Send(connecting_, sent);
    changed.back() ^= 0x01;
    EXPECT_EQ(Receive(listening_, changed), SEC_E_MESSAGE_ALTERED) << length;
    // A refusal accepts nothing: the package after it is out of sequence.
    ASSERT_EQ(Receive(listening_, Send(connecting_, sent)), SEC_E_OUT_OF_SEQUENCE) << length;
    connecting_.Reset();
    listening_.Reset();
    connecting_.SetKeys(Keys(api_a_, Psk(1)));
    listening_.SetKeys(Keys(api_b_, Psk(1)));
  }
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

// The sealed bytes are what the cryptography object's own sealing produces
// and opens: a peer that seals and opens each package with a fresh key
// object talks to this one unchanged, in both directions.
TEST_F(SealedConnectionTest, PackagesInteroperateWithSealingThroughTheCryptographyObject) {
  auto keys = Keys(api_a_, Psk(1));
  // Short records are sealed and opened by the direct cipher, long ones
  // (from 2037 data bytes on) by the library's context.
  const Bytes sizes_data[] = {Text("a"), Text(std::string(31440, 'q')), Text(std::string(777, 'z')),
                              Text(std::string(2036, 's')), Text(std::string(2037, 'l'))};
  ULONGLONG counter = 0;
  for (const Bytes& data : sizes_data) {
    ++counter;
    // Sealed here, opened by the object with the listening side's open key.
    Bytes package = Send(connecting_, data);
    BYTE* opened = nullptr;
    DWORD opened_length = 0;
    ULONGLONG got_counter = 0;
    ASSERT_TRUE(api_b_.DecryptData(package.data(), static_cast<DWORD>(package.size()),
                                   keys->OpenKey(ConnectionRole::kListening),
                                   PskSessionKeys::kKeyLength, &opened, &opened_length, &got_counter));
    EXPECT_EQ(Bytes(opened, opened + opened_length), data);
    EXPECT_EQ(got_counter, counter);
    CBCryptApi::FreeBuffer(opened, opened_length);
    // Sealed by the object with the listening side's seal key, opened here.
    BYTE* sealed = nullptr;
    DWORD sealed_length = 0;
    ASSERT_TRUE(api_b_.EncryptData(data.data(), static_cast<DWORD>(data.size()),
                                   keys->SealKey(ConnectionRole::kListening),
                                   PskSessionKeys::kKeyLength, &sealed, &sealed_length, counter));
    Bytes back(sealed, sealed + sealed_length);
    CBCryptApi::FreeBuffer(sealed, sealed_length);
    Bytes got;
    ASSERT_EQ(Receive(connecting_, back, &got), S_OK);
    EXPECT_EQ(got, data);
  }
}

// Nonces never repeat under one key: not between the packages of a
// connection, and not between two connections that share the pre-shared key
// (and so the keys) and both start counting at 1.
TEST_F(SealedConnectionTest, NoncesDoNotRepeatWithinOrAcrossConnections) {
  CBCryptApi api_c{CBCryptApi::kModeGcm};
  ConnectionSeal other(&api_c, ConnectionRole::kConnecting);
  other.SetKeys(Keys(api_c, Psk(1)));
  std::set<Bytes> nonces;
  size_t sealed = 0;
  for (ConnectionSeal* seal : {&connecting_, &other}) {
    for (int i = 0; i < 50; ++i) {
      Bytes package = Send(*seal, Text("same bytes"));
      ASSERT_GE(package.size(), CipherHeader::kSize);
      nonces.insert(Bytes(package.begin() + CipherHeader::kNonceOffset,
                          package.begin() + CipherHeader::kNonceOffset + CipherHeader::kNonceLength));
      ++sealed;
    }
  }
  EXPECT_EQ(nonces.size(), sealed);
}

// The record's checksum is zlib's Adler-32 for every length (the vector path,
// its reduction points and the byte tail) and for bytes at their largest.
TEST(SealedRecordTest, ChecksumIsZlibsAdler32) {
  const size_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 5551, 5552, 5553, 5552 * 2 + 17, 31440, 100000};
  for (size_t length : lengths) {
    Bytes full(length, 0xFF), pattern(length);
    for (size_t i = 0; i < length; ++i) pattern[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    for (const Bytes* data : {&full, &pattern}) {
      uLong expected = adler32(0L, Z_NULL, 0);
      if (length != 0) expected = adler32_z(expected, data->data(), length);
      EXPECT_EQ(SealedRecord::Adler32(data->data(), length), static_cast<DWORD>(expected))
          << "length " << length << (data == &full ? " of 0xFF" : " of a pattern");
      // Continued over two parts, it is the checksum of the whole.
      for (size_t split : {length / 3, length / 2 + 1}) {
        if (split > length) continue;
        DWORD part = SealedRecord::Adler32(data->data(), split);
        EXPECT_EQ(SealedRecord::Adler32Update(part, data->data() + split, length - split),
                  static_cast<DWORD>(expected))
            << "length " << length << " split at " << split;
      }
    }
  }
}

// A built record holds the counter, zlib's checksum and the data, whether the
// data are copied in from apart (checksummed as they pass), stand where the
// record's data go, or overlap that place; at every length around the
// vector steps and reductions and at odd alignments.
TEST(SealedRecordTest, BuildHoldsCounterChecksumAndData) {
  const size_t lengths[] = {0, 1, 31, 63, 64, 65, 5551, 5552, 5553, 9440, 31440, 100000};
  enum Where { kApart, kInPlace, kOverlapping };
  for (size_t length : lengths) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<BYTE>(i * 13 + (i >> 7));
    uLong expected = adler32(0L, Z_NULL, 0);
    if (length != 0) expected = adler32_z(expected, data.data(), length);
    for (Where where : {kApart, kInPlace, kOverlapping}) {
      for (size_t align : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "length " << length << " where " << where << " align " << align);
        Bytes room(align + SealedRecord::kPrefixSize + length + 8, 0xEE);
        BYTE* out = room.data() + align;
        const BYTE* from = data.data();
        if (where != kApart) {
          // The data already stand in the room: at the record's data or 5 bytes after.
          BYTE* at = out + SealedRecord::kPrefixSize + (where == kOverlapping ? 5 : 0);
          if (length != 0) std::memcpy(at, data.data(), length);
          from = at;
        }
        SealedRecord::Build(0x1122334455667788ull, from, length, out);
        SealedRecord record;
        ASSERT_TRUE(SealedRecord::Parse(out, SealedRecord::kPrefixSize + length, &record));
        EXPECT_EQ(record.counter, 0x1122334455667788ull);
        EXPECT_EQ(LoadU32(out + 8), static_cast<DWORD>(expected));
        EXPECT_EQ(Bytes(record.data, record.data + record.length), data);
        if (where == kApart) {
          EXPECT_EQ(room[align + SealedRecord::kPrefixSize + length], 0xEE);  // nothing beyond
        }
      }
    }
  }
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

// HMAC-SHA-256 computed apart from the transport's code.
Bytes Hmac(const Bytes& key, const Bytes& data) {
  Bytes mac(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(),
       &length);
  return mac;
}

// The check word of every length, as the words are defined: HKDF-SHA-256 of
// the pre-shared key gives the check-word key, whose HMAC of the label and
// the length gives the word. The transport's words (computed once, then read
// from the table that connection keys share, filled by several threads at
// once) must be these for every one of the 65536 lengths.
TEST(LengthCheckTest, TableWordsAreTheKeyedHmacForEveryLength) {
  const Bytes psk = Psk(9, 40);
  const std::string salt = "zyl tcp transport pre-shared key v1";
  const Bytes prk = Hmac(Bytes(salt.begin(), salt.end()), psk);
  Bytes info = Text("length check word");
  info.push_back(0x01);
  const Bytes check_key = Hmac(prk, info);
  std::vector<WORD> expected(65536);
  for (DWORD l = 0; l < 65536; ++l) {
    Bytes input = Text("length check word");
    input.push_back(static_cast<BYTE>(l));
    input.push_back(static_cast<BYTE>(l >> 8));
    const Bytes mac = Hmac(check_key, input);
    expected[l] = static_cast<WORD>(mac[0] | mac[1] << 8);
  }

  CBCryptApi api(CBCryptApi::kModeGcm);
  auto keys = Keys(api, psk);
  ASSERT_NE(keys, nullptr);
  HRESULT hr = E_FAIL;
  const Bytes n1(PskKeyAgreement::kNonceLength, 1), n2(PskKeyAgreement::kNonceLength, 2);
  auto connection = keys->ForConnection(n1.data(), n2.data(), &hr);
  ASSERT_NE(connection, nullptr);
  // Four threads fill the shared table from different starting points, two
  // through the connection's keys; each checks every word it reads.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const PskSessionKeys* k = t % 2 == 0 ? keys.get() : connection.get();
      for (DWORD i = 0; i < 65536; ++i) {
        const WORD length = static_cast<WORD>(i * (2 * t + 1) + t * 16411);
        WORD word = 0;
        if (!k->CheckWord(length, &word) || word != expected[length]) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // Read again from the filled table, through prefixes.
  int refused = 0;
  for (DWORD l = 0; l < 65536; ++l) {
    DWORD prefix = 0;
    ASSERT_TRUE(MakeLengthPrefix(static_cast<WORD>(l), connection.get(), &prefix));
    if (prefix != (static_cast<DWORD>(expected[l]) << 16 | l)) ++refused;
    if (!CheckLengthPrefix(prefix, keys.get())) ++refused;
  }
  EXPECT_EQ(refused, 0);
}

// The two ends of a connection agree on session keys from their nonces: a
// package sealed under them opens only at the other end of the same
// connection, never under the pre-shared key's keys or the keys of another
// connecting nonce; a nonce is taken once and only at its length.
TEST(PskKeyAgreementTest, SessionKeysBelongToOnePairOfNonces) {
  CBCryptApi api_a(CBCryptApi::kModeGcm), api_b(CBCryptApi::kModeGcm);
  const auto base_a = Keys(api_a, Psk(7)), base_b = Keys(api_b, Psk(7));
  const Bytes cn(PskKeyAgreement::kNonceLength, 0x11), ln(PskKeyAgreement::kNonceLength, 0x22);
  Bytes other = cn;
  other.back() ^= 0x80;
  auto agree = [](ConnectionRole role, const Bytes& own, const Bytes& peer) {
    auto agreement = std::make_unique<PskKeyAgreement>(role);
    agreement->SetOwnNonce(own.data());
    EXPECT_TRUE(agreement->TakePeerNonce(peer.data(), static_cast<DWORD>(peer.size())));
    return agreement;
  };
  auto connecting = agree(ConnectionRole::kConnecting, cn, ln);
  auto listening = agree(ConnectionRole::kListening, ln, cn);
  auto stale = agree(ConnectionRole::kListening, ln, other);
  EXPECT_FALSE(listening->TakePeerNonce(other.data(), static_cast<DWORD>(other.size())));
  PskKeyAgreement short_nonce(ConnectionRole::kListening);
  EXPECT_FALSE(short_nonce.TakePeerNonce(cn.data(), PskKeyAgreement::kNonceLength - 1));
  HRESULT hr = E_FAIL;
  EXPECT_EQ(short_nonce.SessionKeys(*base_a, &hr), nullptr);
  EXPECT_EQ(hr, E_UNEXPECTED);

  ConnectionSeal sender(&api_a, ConnectionRole::kConnecting);
  sender.SetKeys(connecting->SessionKeys(*base_a, &hr));
  ASSERT_EQ(hr, S_OK);
  HeapBuffer sealed;
  const Bytes data = Text("under the session keys");
  ASSERT_EQ(sender.SealPsk(data.data(), static_cast<DWORD>(data.size()), &sealed), S_OK);
  struct Receiver {
    const char* name;
    std::shared_ptr<const PskSessionKeys> keys;
    HRESULT expected;
  };
  const Receiver receivers[] = {
      {"this connection", listening->SessionKeys(*base_b, &hr), S_OK},
      {"another connecting nonce", stale->SessionKeys(*base_b, &hr), SEC_E_MESSAGE_ALTERED},
      {"the pre-shared key's keys", base_b, SEC_E_MESSAGE_ALTERED},
  };
  for (const Receiver& r : receivers) {
    SCOPED_TRACE(r.name);
    ConnectionSeal receiver(&api_b, ConnectionRole::kListening);
    receiver.SetKeys(r.keys);
    HeapBuffer opened;
    EXPECT_EQ(receiver.OpenPsk(sealed.data(), sealed.size(), &opened), r.expected);
    if (r.expected == S_OK) { EXPECT_EQ(Bytes(opened.data(), opened.data() + opened.size()), data); }
  }
}

}  // namespace
}  // namespace zyl::tcp
