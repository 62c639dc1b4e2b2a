// The zyl_v codec: golden bytes of both forms and the reader's error table.
#include "redundancy/control/telegram/telegram_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"

namespace {

using namespace zyl::redundancy;

// Copies by the string's size, so embedded zero bytes are kept.
std::vector<BYTE> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A current-form block with the given header text and payload bytes.
std::vector<BYTE> Block(const std::string& header, const std::vector<BYTE>& payload) {
  // The header is zero-filled or cut to 64 bytes. Nothing is computed from the payload, so a case
  // can state sizes that are deliberately wrong.
  std::vector<BYTE> block(64, 0);
  std::memcpy(block.data(), header.data(), std::min<size_t>(header.size(), 64));
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}

// Eight bytes with the terminator, matching the cs00000008 in the headers used with it.
const std::vector<BYTE> kAbcUtf16 = {'a', 0, 'b', 0, 'c', 0, 0, 0};

TEST(TelegramCodec, EncodesAbcTo72Bytes) {
  std::vector<BYTE> block;
  ASSERT_EQ(EncodeTelegram(u"abc", &block, 1), S_OK);
  EXPECT_EQ(block, Block("zyl_v03_ct2_ck00000000_h40_c1_cs00000008_us00000008", kAbcUtf16));
  ASSERT_EQ(block.size(), 72u);
  // strlen can measure the header because zeros follow its 51 characters.
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(block.data())), 51u);
}

TEST(TelegramCodec, EncodesEmptyTextTo66Bytes) {
  std::vector<BYTE> block;
  ASSERT_EQ(EncodeTelegram(u"", &block, 1), S_OK);
  EXPECT_EQ(block, Block("zyl_v03_ct2_ck00000000_h40_c1_cs00000002_us00000002", {0, 0}));
  // Starts non-empty to prove that decoding an empty text overwrites the old content.
  std::u16string text = u"x";
  EXPECT_EQ(DecodeTelegram(block.data(), block.size(), &text), S_OK);
  EXPECT_EQ(text, u"");
}

TEST(TelegramCodec, EncoderRefusals) {
  // Old content of another size shows that the refusal replaces the buffer instead of leaving it
  // alone.
  std::vector<BYTE> block = {1, 2, 3};
  EXPECT_EQ(EncodeTelegram(u"abc", &block, 2), E_INVALIDARG);
  EXPECT_EQ(block, std::vector<BYTE>(64, 0));
  EXPECT_EQ(EncodeTelegram(nullptr, &block, 1), E_INVALIDARG);
  EXPECT_EQ(EncodeForPeer(nullptr, &block, false), E_INVALIDARG);
}

TEST(TelegramCodec, OlderFormIsUtf8WithTerminator) {
  std::vector<BYTE> block;
  ASSERT_EQ(EncodeForPeer(u"7>p!s\u00e9", &block, false), S_OK);
  // Six characters become seven bytes, since U+00E9 takes two in UTF-8, and the terminator makes
  // eight.
  EXPECT_EQ(block, Bytes(std::string("7>p!s\xc3\xa9", 7) + std::string(1, '\0')));
  std::u16string text;
  // This code accompanies a filled text; it tells the form and is not a failure.
  EXPECT_EQ(DecodeTelegram(block.data(), block.size(), &text), kTelegramNoHeader);
  EXPECT_EQ(text, u"7>p!s\u00e9");
  ASSERT_EQ(EncodeForPeer(u"abc", &block, true), S_OK);
  EXPECT_EQ(block.size(), 72u);
}

TEST(TelegramCodec, DecodesBothCharacterTypes) {
  std::u16string text;
  // A nonzero ck value is accepted: the reader requires eight hex digits there but compares them
  // with nothing.
  std::vector<BYTE> utf16 = Block("zyl_v03_ct2_ck12345678_h40_c1_cs00000008_us00000008", kAbcUtf16);
  EXPECT_EQ(DecodeTelegram(utf16.data(), utf16.size(), &text), S_OK);
  EXPECT_EQ(text, u"abc");
  // The text ends at the first zero character; an odd last byte is dropped.
  std::vector<BYTE> odd =
      Block("zyl_v03_ct2_ck00000000_h40_c1_cs00000005_us00000005", {'h', 0, 'i', 0, 'x'});
  // Five bytes make two characters, and with no zero among them the end of the payload ends the
  // text.
  EXPECT_EQ(DecodeTelegram(odd.data(), odd.size(), &text), S_OK);
  EXPECT_EQ(text, u"hi");
  std::vector<BYTE> ansi =
      Block("zyl_v03_ct1_ck00000000_h40_c1_cs00000003_us00000003", {'a', 'b', 'c'});
  // Character type 1 carries the bytes of the older form behind a current header, here without a
  // terminator.
  EXPECT_EQ(DecodeTelegram(ansi.data(), ansi.size(), &text), S_OK);
  EXPECT_EQ(text, u"abc");
  // A larger header size skips the bytes behind the 64.
  std::vector<BYTE> wide =
      Block("zyl_v03_ct2_ck00000000_h42_c1_cs00000004_us00000004", {0xEE, 0xEE, 'o', 0, 'k', 0});
  // h42 means 66 bytes, so the two 0xEE bytes belong to the header and 66 + 4 = 70 matches the
  // block length.
  EXPECT_EQ(DecodeTelegram(wide.data(), wide.size(), &text), S_OK);
  EXPECT_EQ(text, u"ok");
  // The older form without terminator ends with the block.
  std::vector<BYTE> bare = Bytes("32768>p!srv1");
  EXPECT_EQ(DecodeTelegram(bare.data(), bare.size(), &text), kTelegramNoHeader);
  EXPECT_EQ(text, u"32768>p!srv1");
}

struct ErrorCase {
  const char* name;
  std::vector<BYTE> block;
  HRESULT expected;
};

class TelegramCodecErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TelegramCodecErrors, DecodeAnswers) {
  const ErrorCase& c = GetParam();
  std::u16string text;
  EXPECT_EQ(DecodeTelegram(c.block.data(), c.block.size(), &text), c.expected);
  // Failures must leave the output untouched. The missing-header code is not a failure, so the
  // older-form cases, which do set the text, skip this check.
  if (FAILED(c.expected)) {
    EXPECT_TRUE(text.empty());
  }
}

// The cases below patch this header by position: version digits at 5, character type at 10, ck at
// 14, header size at 24, content type at 28 and stored size at 32. A change to its layout shifts
// them all.
const std::string kGood = "zyl_v03_ct2_ck00000000_h40_c1_cs00000008_us00000008";

// Overwrites as many characters as the part has, so the length and the later positions stay the
// same. The header is taken by value, which leaves kGood intact.
std::string With(std::string header, size_t at, const std::string& part) {
  return header.replace(at, part.size(), part);
}

std::vector<BYTE> Cut(std::vector<BYTE> block, size_t size) {
  block.resize(size);
  return block;
}

// Most cases break one rule and keep the others. With the 72-byte block, FFFFFFF8 must not wrap
// into a plausible sum, and header size FF (255) reaches past the end while 08 is below the
// minimum. Dropping the last token leaves seven and appending one gives nine, where eight are
// required. The last two cases are no errors: their bytes lack the full prefix and are read as
// older text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelegramCodecErrors,
    ::testing::Values(
        ErrorCase{"Short63", Cut(Block(kGood, {}), 63), E_INVALIDARG},
        ErrorCase{"UpperCaseMagic", Block("ZYL_V03" + kGood.substr(7), kAbcUtf16), E_INVALIDARG},
        ErrorCase{"Version2", Block(With(kGood, 5, "02"), kAbcUtf16), E_INVALIDARG},
        ErrorCase{"Version0", Block(With(kGood, 5, "00"), kAbcUtf16), E_INVALIDARG},
        ErrorCase{"SizesDoNotAddUp", Block(kGood, {'a', 0, 'b', 0}),
                  HRESULT_FROM_WIN32(ERROR_BAD_LENGTH)},
        ErrorCase{"StoredSizeHuge", Block(With(kGood, 32, "FFFFFFF8"), kAbcUtf16),
                  HRESULT_FROM_WIN32(ERROR_BAD_LENGTH)},
        ErrorCase{"HeaderBelow64", Block(With(kGood, 24, "08"), kAbcUtf16), E_INVALIDARG},
        ErrorCase{"HeaderBeyondBlock", Block(With(kGood, 24, "FF"), kAbcUtf16), E_INVALIDARG},
        ErrorCase{"ContentType2", Block(With(kGood, 28, "2"), kAbcUtf16), E_INVALIDARG},
        ErrorCase{"CharType3", Block(With(kGood, 10, "3"), kAbcUtf16), E_INVALIDARG},
        ErrorCase{"BadHexDigit", Block(With(kGood, 14, "0000000G"), kAbcUtf16), E_INVALIDARG},
        ErrorCase{"ShortToken",
                  Block("zyl_v03_ct2_ck000000_h40_c1_cs00000008_us00000008", kAbcUtf16),
                  E_INVALIDARG},
        ErrorCase{"MissingToken", Block("zyl_v03_ct2_ck00000000_h40_c1_cs00000008", kAbcUtf16),
                  E_INVALIDARG},
        ErrorCase{"ExtraToken", Block(kGood + "_x1", kAbcUtf16), E_INVALIDARG},
        ErrorCase{"Ansi", Bytes(std::string("abc\0def", 7)), kTelegramNoHeader},
        ErrorCase{"AnsiShortPrefix", Bytes("zyl_"), kTelegramNoHeader}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST(TelegramCodec, ParseHeaderFieldsAndNullBytes) {
  std::vector<BYTE> block = Block(kGood, kAbcUtf16);
  TelegramHeader header;
  ASSERT_EQ(ParseTelegramHeader(block.data(), block.size(), &header), S_OK);
  EXPECT_EQ(header.version, 3u);
  EXPECT_EQ(header.char_type, 2u);
  EXPECT_EQ(header.content_type, 1u);
  // The header size is hexadecimal in the text, so "h40" reads as 64, while the version digits are
  // decimal.
  EXPECT_EQ(header.header_size, 64u);
  EXPECT_EQ(header.stored_size, 8u);
  EXPECT_EQ(header.unpacked_size, 8u);
  EXPECT_EQ(ParseTelegramHeader(nullptr, 10, &header), E_POINTER);
  std::u16string text;
  // The decoder checks for null itself before parsing, hence a different code from the header
  // parser's E_POINTER.
  EXPECT_EQ(DecodeTelegram(nullptr, 10, &text), E_INVALIDARG);
}

TEST(TelegramCodec, HasPrefixComparesWithoutCase) {
  EXPECT_TRUE(HasPrefix("zyl_v", "ZYL_V03"));
  // A text that ends inside the prefix does not match.
  EXPECT_FALSE(HasPrefix("zyl_v", "zyl"));
  EXPECT_FALSE(HasPrefix(nullptr, "zyl"));
  EXPECT_FALSE(HasPrefix("zyl", nullptr));
  // An empty prefix matches any text that is not null.
  EXPECT_TRUE(HasPrefix("", "x"));
}

}  // namespace
