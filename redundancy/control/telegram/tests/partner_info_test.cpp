// Parsing and writing of partner telegrams.
#include "redundancy/control/telegram/partner_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zyl::redundancy;

// CPartnerInfo cannot be copied; returning the unnamed object works because it is constructed
// directly in the caller's place. It holds its own strings, so the text passed in may be a
// temporary.
CPartnerInfo Parse(const std::u16string& text) { return CPartnerInfo(text.data(), text.size()); }

// A type_word of 0 marks a telegram that must be rejected. The sequence is expected separately,
// since it can be readable even when the rest is not.
struct ParseCase {
  const char* name;
  std::u16string text;
  DWORD type_word;
  int64_t sequence;
};

class PartnerInfoParse : public ::testing::TestWithParam<ParseCase> {};

// A rejected telegram must also refuse all three payload getters, so that no reader can pick up
// half-parsed numbers.
TEST_P(PartnerInfoParse, TypeWordAndSequence) {
  const ParseCase& c = GetParam();
  CPartnerInfo info(c.text.data(), c.text.size());
  EXPECT_EQ(info.TypeWord(), c.type_word);
  EXPECT_EQ(info.Sequence(), c.sequence);
  if (c.type_word == 0) {
    double a, b;
    WORD s, t;
    DWORD w, x;
    EXPECT_FALSE(info.GetValues(&a, &b));
    EXPECT_FALSE(info.GetStates(&s, &t));
    EXPECT_FALSE(info.GetWords(&w, &x));
  } else {
    // Every accepted case names this sender, one of them in upper case, which makes this the check
    // of the lower-case conversion too.
    EXPECT_EQ(info.Sender(), u"srv1");
  }
}

// An update marker adds its bit to the type: 0x1 | 0x100 = 0x101 for values, 0x4 | 0x800 = 0x804
// for AS. A value telegram may omit its payload entirely, but one field alone invalidates it.
// Errors behind ">" keep the sequence 17, while a missing number or separator gives -1. The
// overlong sequence shows the reverse: the ping stays valid although its number could not be read.
// Test names come from the name field, so these must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartnerInfoParse,
    ::testing::Values(
        ParseCase{"Value", u"17>v!srv1!21.000000!21.000000", 0x1, 17},
        ParseCase{"ValueUpperCase", u"17>V!SRV1!21!21", 0x1, 17},
        ParseCase{"ValueUpdate", u"17>v?srv1!21!21", 0x101, 17},
        ParseCase{"ValueWithoutPayload", u"17>v!srv1", 0x1, 17},
        ParseCase{"ValueOneField", u"17>v!srv1!21", 0, 17},
        ParseCase{"ValueNotANumber", u"17>v!srv1!x!21", 0, 17},
        ParseCase{"ValueNotFinite", u"17>v!srv1!inf!21", 0, 17},
        ParseCase{"StateWithoutRuntime", u"17>s!srv1!2!3", 0x2, 17},
        ParseCase{"StateUpdate", u"17>s?srv1!2!3!1", 0x202, 17},
        ParseCase{"StateOutOfRange", u"17>s!srv1!2!10", 0, 17},
        ParseCase{"StateNegative", u"17>s!srv1!-1!3", 0, 17},
        ParseCase{"StateRuntimeNotANumber", u"17>s!srv1!2!3!x", 0, 17},
        ParseCase{"As", u"17>a!srv1!5!5!2!2", 0x4, 17},
        ParseCase{"AsUpdate", u"17>a?srv1!5!5", 0x804, 17},
        ParseCase{"AsSecondMissing", u"17>a!srv1!5", 0, 17},
        ParseCase{"Ping", u"32768>p!srv1", 0x8, 32768},
        ParseCase{"PingIgnoresFields", u"32768>p!srv1!x", 0x8, 32768},
        ParseCase{"Quit", u"32768>q!srv1", 0x10, 32768},
        ParseCase{"Failover", u"5>f!srv1", 0x20, 5}, ParseCase{"Wmi", u"5>w!srv1!1", 0x40, 5},
        ParseCase{"WmiUpdate", u"5>w?srv1!0", 0x4040, 5},
        ParseCase{"Version", u"5>n!srv1!117637120!0", 0x80, 5},
        ParseCase{"NoSequence", u">p!srv1", 0, -1}, ParseCase{"NoSeparator", u"17p!srv1", 0, -1},
        ParseCase{"UnknownLetter", u"17>x!srv1", 0, 17},
        ParseCase{"LongLetter", u"17>vv!srv1", 0, 17}, ParseCase{"BadMarker", u"17>v-srv1", 0, 17},
        ParseCase{"NoSender", u"17>v!", 0, 17}, ParseCase{"RestTooShort", u"17>v", 0, 17},
        ParseCase{"SequenceTooLong", u"99999999999>p!srv1", 0x8, -1}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(PartnerInfo, PayloadsByType) {
  double first = 0, second = 0;
  EXPECT_TRUE(Parse(u"17>V!SRV1!21!21.5").GetValues(&first, &second));
  EXPECT_DOUBLE_EQ(first, 21.0);
  EXPECT_DOUBLE_EQ(second, 21.5);
  // A valid type does not imply a payload, so callers have to check the getter's result.
  EXPECT_FALSE(Parse(u"17>v!srv1").GetValues(&first, &second));

  WORD s1 = 0, s2 = 0;
  CPartnerInfo state = Parse(u"17>s!srv1!8!3!1");
  ASSERT_TRUE(state.GetStates(&s1, &s2));
  EXPECT_EQ(s1, 8);
  EXPECT_EQ(s2, 3);
  // The optional fourth field of a state telegram is the runtime flag; without it the flag is 0,
  // as the next check shows.
  EXPECT_EQ(state.RuntimeFlag(), 1);
  EXPECT_EQ(Parse(u"17>s!srv1!2!3").RuntimeFlag(), 0);

  DWORD w1 = 0, w2 = 0;
  ASSERT_TRUE(Parse(u"17>a!srv1!5!5!2!2").GetWords(&w1, &w2));
  // Two providers and AS 5 are packed as 2 * 65536 + 5 = 0x20005.
  EXPECT_EQ(w1, 0x20005u);
  EXPECT_EQ(w2, 0x20005u);
  ASSERT_TRUE(Parse(u"17>a!srv1!7!3").GetWords(&w1, &w2));
  // Without the provider fields the upper halves are 0 and the bare AS numbers remain.
  EXPECT_EQ(w1, 7u);
  EXPECT_EQ(w2, 3u);
  ASSERT_TRUE(Parse(u"17>w!srv1!1").GetWords(&w1, &w2));
  // A WMI telegram carries one field, which lands in the second word; the first is this fixed
  // filler.
  EXPECT_EQ(w1, 0xFFFFFFFFu);
  EXPECT_EQ(w2, 1u);
  // The receiver's version as the sender sees it comes first.
  ASSERT_TRUE(Parse(u"17>n!srv1!117637120!117571584").GetWords(&w1, &w2));
  // The getter swaps the order of the text: 117571584, the second field, is 0x07020000 and comes
  // out first.
  EXPECT_EQ(w1, 0x07020000u);
  EXPECT_EQ(w2, 0x07030000u);
  // A getter answers only for its own kind of payload, and a version telegram holds words, not
  // values.
  EXPECT_FALSE(Parse(u"17>n!srv1!117637120!0").GetValues(&first, &second));
  EXPECT_FALSE(Parse(u"32768>p!srv1").GetWords(&w1, &w2));
}

TEST(PartnerInfo, LengthAndNullBoundTheText) {
  const std::u16string text = u"17>v!srv1!21!21";
  // Two characters leave just "17", without the separator.
  EXPECT_EQ(CPartnerInfo(text.data(), 2).TypeWord(), 0u);
  EXPECT_EQ(CPartnerInfo(nullptr, 10).TypeWord(), 0u);
  EXPECT_EQ(CPartnerInfo(nullptr, 10).Sequence(), -1);
  // Cut after the sender: valid without payload.
  CPartnerInfo cut(text.data(), 9);
  EXPECT_EQ(cut.TypeWord(), 0x1u);
  // Null outputs are acceptable here because nothing is written when there is no payload.
  EXPECT_FALSE(cut.GetValues(nullptr, nullptr));
  // The explicit count of 17 keeps the zero and the seven characters behind it in the string; a
  // plain literal would stop at the zero.
  const std::u16string embedded(u"17>p!srv1\0garbage", 17);
  EXPECT_EQ(CPartnerInfo(embedded.data(), embedded.size()).Sender(), u"srv1");
}

// The writer is called while the table is built, so the test body only compares two finished
// strings.
struct GoldenCase {
  const char* name;
  std::u16string written;
  std::u16string expected;
};

class PartnerTelegramGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(PartnerTelegramGolden, WriterText) { EXPECT_EQ(GetParam().written, GetParam().expected); }

// Writers keep the sender's case; only parsing lowers it. The cut cases add up to the limits: 4 +
// 40 + 10 + 9 = 63 drops the last digit of the second value, 4 + 51 = 55 leaves no room for the
// states at all, and 4 + 43 = 47 shortens the sender. Version 0x07030000 is written in decimal, as
// 117637120.
INSTANTIATE_TEST_SUITE_P(
    Writers, PartnerTelegramGolden,
    ::testing::Values(
        GoldenCase{"Value", WriteValueTelegram(2, false, u"SRV1", 33.0, 21.5),
                   u"2>v!SRV1!33.000000!21.500000"},
        GoldenCase{"ValueUpdate", WriteValueTelegram(16383, true, u"SRV1", 8.0, 0.0),
                   u"16383>v?SRV1!8.000000!0.000000"},
        GoldenCase{"State", WriteStateTelegram(3, true, u"SRV1", 2, 3, 1), u"3>s?SRV1!2!3!1"},
        GoldenCase{"As", WriteAsTelegram(4, false, u"SRV1", 5, 5, 2, 2), u"4>a!SRV1!5!5!2!2"},
        GoldenCase{"Wmi", WriteWmiTelegram(5, false, u"SRV1", 0), u"5>w!SRV1!0"},
        GoldenCase{"Version", WriteVersionTelegram(6, false, u"SRV1", 0x07030000, 0),
                   u"6>n!SRV1!117637120!0"},
        GoldenCase{"Ping", WriteBareTelegram(32768, u'p', false, u"SRV1"), u"32768>p!SRV1"},
        GoldenCase{"Quit", WriteBareTelegram(32768, u'q', false, u"SRV1"), u"32768>q!SRV1"},
        GoldenCase{"Failover", WriteBareTelegram(7, u'f', false, u"SRV1"), u"7>f!SRV1"},
        // Length limits: 63 characters for values, 55 for states, 47 for the
        // bare telegrams.
        GoldenCase{"ValueCut", WriteValueTelegram(1, false, std::u16string(40, u'n'), 33.0, 21.5),
                   u"1>v!" + std::u16string(40, u'n') + u"!33.000000!21.50000"},
        GoldenCase{"StateCut", WriteStateTelegram(1, false, std::u16string(60, u'n'), 2, 3, 1),
                   u"1>s!" + std::u16string(51, u'n')},
        GoldenCase{"PingCut", WriteBareTelegram(1, u'p', false, std::u16string(60, u'n')),
                   u"1>p!" + std::u16string(43, u'n')}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

TEST(PartnerInfo, WrittenTelegramsParseBack) {
  const std::u16string value = WriteValueTelegram(17, true, u"SRV1", 33.0, 21.5);
  CPartnerInfo info(value.data(), value.size());
  EXPECT_EQ(info.TypeWord(), 0x101u);
  EXPECT_EQ(info.Sender(), u"srv1");
  double mine = 0, seen = 0;
  ASSERT_TRUE(info.GetValues(&mine, &seen));
  EXPECT_DOUBLE_EQ(mine, 33.0);
  EXPECT_DOUBLE_EQ(seen, 21.5);
  // This version lies above 0x7FFFFFFF, so it shows that the full unsigned range survives the trip
  // through decimal text.
  const std::u16string version = WriteVersionTelegram(1, false, u"SRV1", 0x87030000u, 0);
  DWORD w1 = 0, w2 = 0;
  ASSERT_TRUE(CPartnerInfo(version.data(), version.size()).GetWords(&w1, &w2));
  // The sender's own version is written first but read back as the second word.
  EXPECT_EQ(w2, 0x87030000u);
}

TEST(PartnerInfo, TypeNames) {
  EXPECT_STREQ(PartnerTelegramTypeName(0), "RQ_TYPE_FORMATERROR");
  EXPECT_STREQ(PartnerTelegramTypeName(RQ_TYPE_VERSION), "RQ_TYPE_VERSION");
  // 3 combines the value and state bits, and a combination has no name of its own; 0 does have
  // one.
  EXPECT_STREQ(PartnerTelegramTypeName(3), "RQ_TYPE_UNKNOWN");
}

}  // namespace
