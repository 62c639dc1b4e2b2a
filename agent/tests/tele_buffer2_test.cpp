// The discovery telegram codec: the bytes other computers read (golden
// telegrams of both versions and every compression), and the refusals of
// damaged or hostile datagrams.
#include "agent/tele_buffer2.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent/tele_crypto.h"
#include "commlib/splay_coder.h"
#include "platform/base/errors.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

using Bytes = std::vector<BYTE>;

// Encode stamps this value as the send time, and a V2 header prints it as 16 hex digits,
// t000000005F5E1000. The check value covers that token, so the golden ck values hold only while
// this constant and kCounter stay as they are.
constexpr LONGLONG kSendTime = 0x5F5E1000;
LONGLONG FixedClock() { return kSendTime; }
// One more than the 120 by which BarelyFreshClock differs, and on the other side of the send time:
// at this reading an enciphered telegram is too old, while a receiver whose clock is 120 behind
// the sender still takes it.
LONGLONG LateClock() { return kSendTime + 121; }
LONGLONG BarelyFreshClock() { return kSendTime - 120; }

constexpr ULONGLONG kCounter = 0x0100007F00000001ull;
// 45 characters, which with the terminating zero make 46 UTF-16 units or 92 bytes: the 0000005C in
// the cs and us tokens of the V2Clear header.
constexpr const WCHAR* kBody = u"<UBXComputer><Name>ALPHA</Name></UBXComputer>";

// The string ends at the first zero byte, so this needs a telegram whose header text is still
// terminated.
std::string HeaderText(const Bytes& telegram) {
  return std::string(reinterpret_cast<const char*>(telegram.data()));
}

// Low byte first, then the high byte, then a two-byte zero: 'A' becomes 41 00. The terminator is
// part of the encoded body, so it has to be part of the expected bytes too.
Bytes Utf16Le(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes Encode(WORD version, const WCHAR* body, int compression, const WCHAR* destination = u"*",
             CTeleCrypto* cipher = nullptr) {
  // The codec lives only for this call, so the result is copied out of Data() before it goes. A
  // failed encoding is reported by EXPECT, because ASSERT cannot be used in a function that
  // returns a value.
  CTeleBuffer2 codec(version);
  codec.SetClock(&FixedClock);
  codec.SetCrypto(cipher);
  DWORD length = 0;
  EXPECT_EQ(codec.Encode(body, destination, &length, kCounter, compression), S_OK);
  return Bytes(codec.Data(), codec.Data() + length);
}

// Decodes a copy; the text (when S_OK) in *text.
HRESULT Decode(Bytes telegram, std::u16string* text = nullptr, CTeleCrypto* cipher = nullptr,
               CTeleBuffer2::Clock clock = &FixedClock) {
  // The 0 is no statement about the telegram: after a decode, Version() reports what the header
  // said.
  CTeleBuffer2 codec(0);
  codec.SetClock(clock);
  codec.SetCrypto(cipher);
  const WCHAR* out = nullptr;
  // The telegram is a by-value parameter, so nothing done to this buffer reaches the caller's
  // bytes, which several tests decode again.
  const HRESULT hr = codec.Decode(telegram.data(), static_cast<DWORD>(telegram.size()), &out);
  // The text is copied while both the codec and the buffer still exist; the pointer is not handed
  // out.
  if (hr == S_OK && text != nullptr) *text = out;
  return hr;
}

// The check value starts at byte 34, the 'h' of the h64 token, and runs through the padding and
// the body. Prefix, version, cast, kind, cipher marker and the check value itself lie in front of
// it. The 1 is zlib's start value for Adler-32.
DWORD AdlerFrom34(const Bytes& telegram) {
  return static_cast<DWORD>(adler32(1, telegram.data() + 34, telegram.size() - 34));
}

// Call this after the last change at or behind byte 34. Writing the result to bytes 25 to 32 does
// not alter the sum, since those bytes are not covered by it.
void Reseal(Bytes* telegram) {
  // Rewrites the check value after a deliberate change of a V2 telegram.
  char ck[9];
  snprintf(ck, sizeof ck, "%08x", static_cast<unsigned>(AdlerFrom34(*telegram)));
  // Eight bytes, not nine: the zero that snprintf appends would overwrite the '_' at byte 33.
  std::memcpy(telegram->data() + 25, ck, 8);
}

// Golden telegrams: the header texts exactly, and bodies that the reference
// codings (zlib, the splay coder) read back to the text.
struct Golden {
  const char* name;
  WORD version;
  // The V1 header text does not show the compression, yet the decoder has to report it through
  // Compression().
  int compression;
  const char* header;
};

const Golden kGolden[] = {
    {"V1", 1, 2, "zyl_ver01_mc_ci"},
    {"V2Clear", 2, 0,
     "zyl_v~$02_mc_ci_cr0000_ck8eb61e85_h64_c0_cs0000005C_us0000005C_t000000005F5E1000_"
     "c0100007F00000001"},
    {"V2Zlib", 2, 1,
     "zyl_v~$02_mc_ci_cr0000_ck2f2e275e_h64_c1_cs0000003F_us0000005C_t000000005F5E1000_"
     "c0100007F00000001"},
    {"V2Splay", 2, 2,
     "zyl_v~$02_mc_ci_cr0000_ck78572b5b_h64_c2_cs00000038_us0000005C_t000000005F5E1000_"
     "c0100007F00000001"},
};

class GoldenTelegram : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenTelegram, BytesAreTheWireFormatAndDecodeToTheText) {
  const Golden& g = GetParam();
  const Bytes telegram = Encode(g.version, kBody, g.compression);
  const Bytes plain = Utf16Le(kBody);
  // This must hold before the rest makes sense: the header length and the fixed token offsets used
  // below depend on the layout.
  ASSERT_EQ(HeaderText(telegram), g.header);
  // 100 is the 64 (hex) of the h token. The V2 text fills bytes 0 to 97, which leaves bytes 98 and
  // 99 as zeros.
  const size_t header = g.version == 1 ? 32 : 100;
  // Everything behind the header text's zero byte up to the body is zero.
  for (size_t i = std::strlen(g.header); i < header; ++i) EXPECT_EQ(telegram[i], 0) << i;
  const Bytes body(telegram.begin() + header, telegram.end());
  Bytes decoded(plain.size());
  switch (g.compression) {
    case 0:
      decoded = body;
      break;
    case 1: {
      // Goes in as the capacity and comes back as the decoded length. The resize afterwards makes
      // a result that is too short fail the comparison instead of hiding behind leftover zeros.
      uLongf room = decoded.size();
      ASSERT_EQ(uncompress(decoded.data(), &room, body.data(), body.size()), Z_OK);
      decoded.resize(room);
      break;
    }
    case 2: {
      DWORD room = static_cast<DWORD>(decoded.size());
      ASSERT_EQ(QvSplayDecompress(body.data(), static_cast<DWORD>(body.size()), decoded.data(),
                                  &room), 1);
      decoded.resize(room);
      break;
    }
  }
  EXPECT_EQ(decoded, plain);
  if (g.version == 2) {
    char ck[9];
    snprintf(ck, sizeof ck, "%08x", static_cast<unsigned>(AdlerFrom34(telegram)));
    EXPECT_EQ(std::string(g.header + 25, 8), ck);
    // The cs token at offset 43 counts the stored body, not the header: 0000003F is 63, so the
    // V2Zlib telegram is 163 bytes long.
    EXPECT_EQ(telegram.size(), 100 + std::stoul(std::string(g.header + 43, 8), nullptr, 16));
  }

  // The codec is used directly instead of through the Decode helper, because its accessors are
  // examined after the call.
  CTeleBuffer2 decoder(0);
  decoder.SetClock(&FixedClock);
  Bytes copy = telegram;
  const WCHAR* text = nullptr;
  ASSERT_EQ(decoder.Decode(copy.data(), static_cast<DWORD>(copy.size()), &text), S_OK);
  EXPECT_EQ(std::u16string(text), kBody);
  EXPECT_EQ(decoder.Version(), g.version);
  EXPECT_EQ(decoder.Compression(), g.compression);
  EXPECT_STREQ(decoder.Cast(), "mc");
  EXPECT_STREQ(decoder.Kind(), "ci");
  EXPECT_EQ(decoder.UncompressedSize(), plain.size());
  // The V1 header text has neither a counter nor a time token.
  if (g.version == 2) {
    EXPECT_EQ(decoder.Counter(), kCounter);
    EXPECT_EQ(decoder.SendTime(), kSendTime);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, GoldenTelegram, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelegramCodec, KindAndCastFollowBodyAndDestination) {
  const struct {
    const WCHAR* body;
    const char* kind;
  } cases[] = {
      {u"<UBXObjectList><a/></UBXObjectList>", "ol"},
      {u"<UBXObject><a/></UBXObject>", "oi"},
      {u"<ubxcommand>x</ubxcommand>", "cd"},
      {u"<REMOTECALL/>", "nn"},  // the element text includes '>'
      {u"<REMOTECALL>x</REMOTECALL>", "rc"},
      {u"<CentralTrace>x</CentralTrace>", "ct"},
      {u"<Other/>", "nn"},
      {u"", "nn"},
  };
  for (const auto& c : cases) {
    // No clock is set here; that does not matter, because a clear telegram is not refused for its
    // send time.
    CTeleBuffer2 decoder(0);
    Bytes telegram = Encode(2, c.body, 0, u"10.0.0.7");
    const WCHAR* text = nullptr;
    ASSERT_EQ(decoder.Decode(telegram.data(), static_cast<DWORD>(telegram.size()), &text), S_OK);
    EXPECT_STREQ(decoder.Kind(), c.kind) << HeaderText(telegram);
    EXPECT_STREQ(decoder.Cast(), "uc");
  }
  // An empty body carries just its terminating zero character.
  const Bytes empty = Encode(2, u"", 0);
  EXPECT_NE(HeaderText(empty).find("_us00000002_"), std::string::npos);
}

TEST(TelegramCodec, CastRewrittenAfterEncodingKeepsTheCheckValue) {
  Bytes telegram = Encode(2, kBody, 1, u"10.0.0.7");
  // Bytes 10 and 11 hold the cast and lie in front of byte 34, so a new cast needs no new check
  // value. Relaying a telegram with a changed cast depends on this.
  std::memcpy(telegram.data() + 10, "pc", 2);
  EXPECT_EQ(Decode(telegram), S_OK);
  std::memcpy(telegram.data() + 10, "mc", 2);
  std::u16string text;
  EXPECT_EQ(Decode(telegram, &text), S_OK);
  EXPECT_EQ(text, kBody);
}

TEST(TelegramCodec, V2PrefixInUpperCaseIsAccepted) {
  Bytes telegram = Encode(2, kBody, 0);
  // The prefix is outside the checked range as well, so only the comparison of the prefix decides
  // here.
  std::memcpy(telegram.data(), "ZYL_V~$", 7);
  EXPECT_EQ(Decode(telegram), S_OK);
}

// The refusals of received datagrams.
struct Damage {
  // Also selects the version: a '1' as second character makes IsRefused build a V1 telegram,
  // anything else a V2 one. Keep that in mind when naming a case.
  const char* name;
  void (*apply)(Bytes*);
  HRESULT expected;
};

// Cases that change bytes at or behind 34 call Reseal when a later test is the target; otherwise
// ERROR_CRC would answer first. BodyByteChanged and PadByteChanged leave it out on purpose.
// NoZeroByteInHeader changes byte 98 without Reseal and still expects E_INVALIDARG, so the header
// text has to be examined before the check value.
const Damage kDamage[] = {
    {"V2Of99Bytes", [](Bytes* t) { t->resize(99); }, E_INVALIDARG},
    {"V1Of31Bytes", [](Bytes* t) { t->resize(31); }, E_INVALIDARG},
    {"OneByteMore", [](Bytes* t) { t->push_back(0); }, HRESULT_FROM_WIN32(ERROR_MORE_DATA)},
    {"OneByteLess", [](Bytes* t) { t->pop_back(); }, E_PENDING},
    {"BodyByteChanged", [](Bytes* t) { (*t)[120] ^= 1; }, HRESULT_FROM_WIN32(ERROR_CRC)},
    {"PadByteChanged", [](Bytes* t) { (*t)[99] = 'x'; }, HRESULT_FROM_WIN32(ERROR_CRC)},
    {"UnknownPrefix", [](Bytes* t) { (*t)[3] = 'w'; }, E_INVALIDARG},
    {"VersionZero", [](Bytes* t) { std::memcpy(t->data() + 7, "00", 2); }, E_INVALIDARG},
    {"VersionNoDigits", [](Bytes* t) { std::memcpy(t->data() + 7, "xy", 2); }, E_INVALIDARG},
    {"VersionOneUnderV2Prefix", [](Bytes* t) { std::memcpy(t->data() + 7, "01", 2); },
     E_INVALIDARG},
    {"NoZeroByteInHeader", [](Bytes* t) { (*t)[98] = 'x'; }, E_INVALIDARG},
    {"ShortCheckToken", [](Bytes* t) { (*t)[32] = '_'; }, E_INVALIDARG},
    {"HeaderLengthNot100",
     [](Bytes* t) {
       // 20 is hex for 32, the header length of V1, here claimed by a V2 telegram.
       std::memcpy(t->data() + 35, "20", 2);
       Reseal(t);
     },
     E_INVALIDARG},
    {"UnknownCompression",
     [](Bytes* t) {
       (*t)[39] = '7';
       Reseal(t);
     },
     E_INVALIDARG},
    {"StoredLargerThanUncompressed",
     [](Bytes* t) {
       // 0x10 is 16 bytes, less than the 92 bytes that are stored.
       std::memcpy(t->data() + 54, "00000010", 8);
       Reseal(t);
     },
     E_INVALIDARG},
    {"UncompressedSizeOverTheCap",
     [](Bytes* t) {
       std::memcpy(t->data() + 54, "FFFFFFF0", 8);
       Reseal(t);
     },
     E_INVALIDARG},
    {"BodyWithoutTerminatingZero",
     [](Bytes* t) {
       (*t)[t->size() - 1] = 'x';
       (*t)[t->size() - 2] = 'x';
       Reseal(t);
     },
     E_INVALIDARG},
    {"MarkedKind1ForNoCipher", [](Bytes* t) { std::memcpy(t->data() + 18, "0101", 4); },
     E_NOINTERFACE},
    {"MarkedKind2ForNoCipher", [](Bytes* t) { std::memcpy(t->data() + 18, "0202", 4); },
     E_NOINTERFACE},
    {"MarkedUnknownKind", [](Bytes* t) { std::memcpy(t->data() + 18, "0302", 4); },
     E_INVALIDARG},
};

class DamagedTelegram : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedTelegram, IsRefused) {
  Bytes telegram = Encode(GetParam().name[1] == '1' ? 1 : 2, kBody, 0);
  GetParam().apply(&telegram);
  EXPECT_EQ(Decode(telegram), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedTelegram, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelegramCodec, AnnouncedSizeOverTheCapIsRefusedBeforeReservingIt) {
  // A zlib body that really inflates to more than 1 MiB, announced as such.
  std::u16string big(600 * 1024, u'a');
  // 600 * 1024 characters are 1,228,800 bytes before the terminator, above the cap of 1,048,576,
  // so the encoder refuses the text whatever zlib would make of it.
  CTeleBuffer2 encoder(2);
  DWORD length = 0;
  EXPECT_EQ(encoder.Encode(big.c_str(), u"*", &length, 1, 1), E_INVALIDARG);

  Bytes telegram = Encode(2, kBody, 1);
  // One byte over the cap. The body still inflates to just 92 bytes, so the refusal can come only
  // from the announced size.
  std::memcpy(telegram.data() + 54, "00100001", 8);
  Reseal(&telegram);
  EXPECT_EQ(Decode(telegram), E_INVALIDARG);
  // Exactly the cap is allowed, and the text comes back although it is far shorter: the us token
  // is an upper bound for the decoded size, not a promise of it.
  std::memcpy(telegram.data() + 54, "00100000", 8);
  Reseal(&telegram);
  std::u16string text;
  EXPECT_EQ(Decode(telegram, &text), S_OK);
  EXPECT_EQ(text, kBody);
}

TEST(TelegramCodec, DecoderReusesItsBufferAcrossTelegrams) {
  CTeleBuffer2 decoder(0);
  decoder.SetClock(&FixedClock);
  // The order changes the compression at each step, and a V1 telegram with its shorter header
  // follows, so sizes or text left from the telegram before would show.
  for (int compression : {2, 0, 1}) {
    Bytes telegram = Encode(2, kBody, compression);
    const WCHAR* text = nullptr;
    ASSERT_EQ(decoder.Decode(telegram.data(), static_cast<DWORD>(telegram.size()), &text), S_OK);
    EXPECT_EQ(std::u16string(text), kBody);
  }
  Bytes v1 = Encode(1, kBody, 0);
  const WCHAR* text = nullptr;
  ASSERT_EQ(decoder.Decode(v1.data(), static_cast<DWORD>(v1.size()), &text), S_OK);
  EXPECT_EQ(std::u16string(text), kBody);
}

// With the cipher: the marker, the refusals of clear or foreign telegrams,
// and the freshness window of the send time.
class CipherTelegram : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The two 2s are the kinds that appear as 0202 in the cipher marker of the header. An ASSERT
    // failing in SetUp keeps the test body from running with a cipher that has no key.
    ASSERT_EQ(DeriveTelegramKey(u"plant pass phrase", 2, 2, &key_), S_OK);
    cipher_ = TeleCryptoRef(new CTeleCrypto());
    ASSERT_EQ(cipher_->Init(key_.data(), static_cast<DWORD>(key_.size()), 2, 2), S_OK);
  }
  tcp::SecretBytes key_;
  TeleCryptoRef cipher_;
};

TEST_F(CipherTelegram, EncryptedFromByte23AndDecodedByTheSameKey) {
  for (int compression : {0, 1, 2}) {
    const Bytes clear = Encode(2, kBody, compression);
    const Bytes sealed = Encode(2, kBody, compression, u"*", cipher_.get());
    // The cipher header adds 72 bytes in front of the enciphered part; the ciphertext is as long
    // as its plain text.
    ASSERT_EQ(sealed.size(), clear.size() + 72);
    // These 23 bytes stay readable, so a receiver can tell the marker, and a relay the cast,
    // without the key. The check value behind them is already enciphered.
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 23), "zyl_v~$02_mc_ci_cr0202_");
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), clear.begin() + 100, clear.end()),
              sealed.end());
    std::u16string text;
    EXPECT_EQ(Decode(sealed, &text, cipher_.get()), S_OK);
    EXPECT_EQ(text, kBody);
  }
}

TEST_F(CipherTelegram, RefusalsAtADecoderWithCipher) {
  // A clear V2 telegram is refused; V1 stays readable (the caller decides).
  EXPECT_EQ(Decode(Encode(2, kBody, 0), nullptr, cipher_.get()), E_ACCESSDENIED);
  EXPECT_EQ(Decode(Encode(1, kBody, 2), nullptr, cipher_.get()), S_OK);

  Bytes sealed = Encode(2, kBody, 0, u"*", cipher_.get());
  Bytes kind1 = sealed;
  std::memcpy(kind1.data() + 18, "0101", 4);
  EXPECT_EQ(Decode(kind1, nullptr, cipher_.get()), kBadProviderType);
  EXPECT_EQ(Decode(sealed, nullptr, nullptr), E_NOINTERFACE);

  Bytes tampered = sealed;
  // Byte 23 starts the cipher header and 72 bytes later the ciphertext begins, so this flips one
  // bit in the 41st enciphered byte.
  tampered[23 + 72 + 40] ^= 0x20;
  EXPECT_EQ(Decode(tampered, nullptr, cipher_.get()), static_cast<HRESULT>(0xC000A002u));

  CTeleCrypto* other = new CTeleCrypto();
  TeleCryptoRef other_ref(other);
  tcp::SecretBytes other_key;
  // Differs from the fixture's phrase only in the capital P, which is enough for another key.
  ASSERT_EQ(DeriveTelegramKey(u"Plant pass phrase", 2, 2, &other_key), S_OK);
  ASSERT_EQ(other->Init(other_key.data(), static_cast<DWORD>(other_key.size()), 2, 2), S_OK);
  EXPECT_EQ(Decode(sealed, nullptr, other), static_cast<HRESULT>(0xC000A002u));
}

TEST_F(CipherTelegram, SendTimeOutsideTheWindowIsRefusedAsAReplay) {
  const Bytes sealed = Encode(2, kBody, 2, u"*", cipher_.get());
  EXPECT_EQ(Decode(sealed, nullptr, cipher_.get(), &LateClock), kTelegramTooOld);
  EXPECT_EQ(Decode(sealed, nullptr, cipher_.get(), &BarelyFreshClock), S_OK);
  // Clear telegrams carry no proof of their time and are not judged by it.
  EXPECT_EQ(Decode(Encode(2, kBody, 2), nullptr, nullptr, &LateClock), S_OK);

  CTeleBuffer2 strict(0);
  strict.SetClock(&FixedClock);
  strict.SetCrypto(cipher_.get());
  // With the clock at the send time the age is 0, equal to the limit, and the telegram is still
  // accepted.
  strict.SetMaxTelegramAge(0);
  Bytes copy = Encode(2, kBody, 2, u"*", cipher_.get());
  const WCHAR* text = nullptr;
  EXPECT_EQ(strict.Decode(copy.data(), static_cast<DWORD>(copy.size()), &text), S_OK);
}

}  // namespace
}  // namespace zyl::agent
