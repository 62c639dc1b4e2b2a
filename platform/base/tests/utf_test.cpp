/*
 * Checks conversion between UTF-8 and UTF-16 in three manners: strict forms that refuse ill-formed
 * text, lossy forms that put U+FFFD in its place, and a form that inserts text chosen by the
 * caller. The strict tables pair well-formed input with input broken in a particular way. The last
 * test sends boundary code points through both strict directions and expects the same text back.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base/utf.h"

using namespace zyl::platform;

// The refused sequences would decode to forbidden values if only their bits were joined: C1 BF
// gives 0x7F, which fits in one byte; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives
// 0x110000, one past the last code point.
TEST(UtfTest, StrictUtf8ToUtf16Table) {
  struct Case {
    const char* name;
    // Held as std::string, so the case with an embedded NUL keeps its length of 3.
    std::string input;
    bool ok;
    std::u16string output;
  } cases[] = {
      {"empty", "", true, u""},
      {"ASCII", "abc", true, u"abc"},
      {"2-byte", "\xC3\xA4", true, u"\u00E4"},
      {"3-byte", "\xE2\x82\xAC", true, u"\u20AC"},
      {"4-byte", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
      {"embedded NUL", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
      {"lone lead byte", "\xC3", false, u""},
      {"lone continuation", "\x80", false, u""},
      {"overlong 2-byte", "\xC1\xBF", false, u""},
      {"overlong 3-byte", "\xE0\x80\xAF", false, u""},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", false, u""},
      {"encoded surrogate", "\xED\xA0\x80", false, u""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, u""},
      {"F5 lead byte", "\xF5\x80\x80\x80", false, u""},
      {"truncated 3-byte", "\xE2\x82", false, u""},
      {"ASCII runs around others", "ab\xC3\xA4" "cd\xF0\x9F\x98\x80" "e", true, u"ab\u00E4cd\U0001F600e"},
      {"ill-formed after an ASCII run", "abc\xC3", false, u""},
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(Utf8ToUtf16(c.input, &out), c.ok) << c.name;
    // The output is compared on success alone; its contents after a refusal are left open.
    if (c.ok) {
      EXPECT_EQ(out, c.output) << c.name;
    }
  }
}

// A surrogate is accepted only as a high unit followed by a low one, so the reversed pair counts
// as two unpaired units and is refused.
TEST(UtfTest, StrictUtf16ToUtf8Table) {
  struct Case {
    const char* name;
    std::u16string input;
    bool ok;
    std::string output;
  } cases[] = {
      {"ASCII", u"abc", true, "abc"},
      {"BMP", u"\u00E4\u20AC", true, "\xC3\xA4\xE2\x82\xAC"},
      {"pair", u"\U0001F600", true, "\xF0\x9F\x98\x80"},
      {"lone high at end", std::u16string(1, char16_t(0xD800)), false, ""},
      {"lone low", std::u16string(1, char16_t(0xDC00)), false, ""},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, false, ""},
      {"ASCII runs around others", u"ab\u00E4cd\U0001F600e", true, "ab\xC3\xA4" "cd\xF0\x9F\x98\x80" "e"},
      {"lone high after an ASCII run", u"abc" + std::u16string(1, char16_t(0xD800)), false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Utf16ToUtf8(c.input, &out), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out, c.output) << c.name;
    }
  }
}

TEST(UtfTest, LossyFormsReplaceEachIllFormedSequence) {
  // The z after the lone lead byte is not a continuation byte, so it is kept and not swallowed by
  // the replacement.
  EXPECT_EQ(Utf8ToUtf16Lossy("a\xC3z"), u"a\uFFFDz");
  // A truncated but so far valid prefix gives one replacement for its two bytes, while FF and FE
  // below can start nothing and give one apiece.
  EXPECT_EQ(Utf8ToUtf16Lossy("\xE2\x82"), u"\uFFFD");
  EXPECT_EQ(Utf8ToUtf16Lossy("\xFF\xFE"), u"\uFFFD\uFFFD");
  // The literal is split because a hex escape takes in all hex digits that follow, and c and d are
  // hex digits.
  EXPECT_EQ(Utf8ToUtf16Lossy("ab\x80" "cd\xC3"), u"ab\uFFFDcd\uFFFD");
  EXPECT_EQ(Utf16ToUtf8Lossy(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideLength(u"abc"), 3u);
  EXPECT_EQ(WideLength(nullptr), 0u);
}

TEST(UtfTest, ReplacingFormPutsTheGivenTextForEachUnpairedSurrogate) {
  // Starts as true so that the first check proves the function writes false when nothing was
  // replaced.
  bool replaced = true;
  EXPECT_EQ(Utf16ToUtf8Replacing(u"a\U0001F600b", "?", &replaced), "a\xF0\x9F\x98\x80" "b");
  EXPECT_FALSE(replaced);
  const std::u16string lone{char16_t(0xDC00), u'x', char16_t(0xD800)};
  EXPECT_EQ(Utf16ToUtf8Replacing(lone, "?", &replaced), "?x?");
  EXPECT_TRUE(replaced);
}

TEST(UtfTest, RoundTripOfEveryPlane) {
  std::u16string all;
  // The values sit on both sides of the points where the UTF-8 length changes (7F/80, 7FF/800,
  // FFFF/10000) and of the surrogate range (D7FF/E000), and end at the highest code point.
  for (char32_t cp : {U'\u0001', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF',
                      U'\U00010000', U'\U0010FFFF'}) {
    if (cp >= 0x10000) {
      // Subtracting 0x10000 leaves 20 bits, ten for each unit: U+10FFFF leaves 0xFFFFF and becomes
      // 0xDBFF 0xDFFF.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      all.push_back(static_cast<char16_t>(cp));
    }
  }
  std::string utf8;
  ASSERT_TRUE(Utf16ToUtf8(all, &utf8));
  std::u16string back;
  ASSERT_TRUE(Utf8ToUtf16(utf8, &back));
  EXPECT_EQ(back, all);
}
