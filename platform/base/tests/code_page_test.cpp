/*
 * Checks the conversions between UTF-8 bytes and UTF-16 units, mostly through tables of inputs. A
 * table row is converted twice, first with a null buffer of size 0 that asks for the length and
 * then into a real buffer, and both calls must return the same count. A result of 0 means failure,
 * with the reason in the thread's last error. Cases that do not fit the tables, such as small
 * buffers and default characters, follow the loops.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base/code_page.h"
#include "platform/base/errors.h"

TEST(CodePageTest, AllAnsiPagesAreUtf8) {
  for (UINT cp : {CP_ACP, CP_THREAD_ACP, CP_OEMCP, CP_UTF8}) {
    WCHAR wide[8];
    EXPECT_EQ(MultiByteToWideChar(cp, 0, "\xC3\xA4", 2, wide, 8), 1) << cp;
    EXPECT_EQ(wide[0], u'\u00E4');
    char narrow[8];
    EXPECT_EQ(WideCharToMultiByte(cp, 0, u"\u20AC", 1, narrow, 8, nullptr, nullptr), 3) << cp;
    EXPECT_EQ(std::string(narrow, 3), "\xE2\x82\xAC");
  }
  EXPECT_EQ(GetACP(), CP_UTF8);
}

// Ill-formed input fails under MB_ERR_INVALID_CHARS and becomes U+FFFD without it. The number of
// replacements matters: the overlong pair C0 AF gives two, one per byte, while the cut-off
// sequence E2 82 before "x" gives one for both bytes.
TEST(CodePageTest, MultiByteToWideCharTable) {
  struct Case {
    const char* name;
    const char* input;
    int length;
    DWORD flags;
    int result;
    DWORD error;  // when result is 0
    std::u16string output;
  } cases[] = {
      {"-1 counts the terminator", "ab", -1, 0, 3, 0, std::u16string(u"ab\0", 3)},
      {"explicit length, no terminator", "abc", 2, 0, 2, 0, u"ab"},
      {"4-byte sequence becomes a pair", "\xF0\x9F\x98\x80", 4, 0, 2, 0, u"\U0001F600"},
      {"lone lead byte strict", "\xC3", 1, MB_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"lone lead byte lossy", "\xC3", 1, 0, 1, 0, u"\uFFFD"},
      {"overlong strict", "\xC0\xAF", 2, MB_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"overlong lossy", "a\xC0\xAFz", 4, 0, 4, 0, u"a\uFFFD\uFFFDz"},
      {"encoded surrogate strict", "\xED\xA0\x80", 3, MB_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION, u""},
      {"above U+10FFFF strict", "\xF4\x90\x80\x80", 4, MB_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION,
       u""},
      {"truncated sequence then ASCII lossy", "\xE2\x82x", 3, 0, 2, 0, u"\uFFFDx"},
      {"zero length", "abc", 0, 0, 0, ERROR_INVALID_PARAMETER, u""},
      {"length below -1", "abc", -2, 0, 0, ERROR_INVALID_PARAMETER, u""},
      {"composite flag refused", "a", 1, MB_COMPOSITE, 0, ERROR_INVALID_FLAGS, u""},
  };
  for (const auto& c : cases) {
    WCHAR buffer[16] = {};
    // Clears the error of the row before, so that a failing row has to set its own.
    SetLastError(0);
    int size = MultiByteToWideChar(CP_UTF8, c.flags, c.input, c.length, nullptr, 0);
    int r = MultiByteToWideChar(CP_UTF8, c.flags, c.input, c.length, buffer, 16);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(size, c.result) << c.name << " (size query)";
    if (r == 0) { EXPECT_EQ(GetLastError(), c.error) << c.name; }
    else EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(r)), c.output) << c.name;
  }
  WCHAR small[2];
  // With -1 the terminator counts, so "abc" needs 4 units and 2 are too few.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A code page outside the UTF-8 group is refused, even for plain ASCII input.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePageTest, WideCharToMultiByteTable) {
  // Neither array has a terminator, so their rows must pass explicit lengths and never -1.
  const WCHAR lone_high[] = {u'a', 0xD800, u'b'};
  const WCHAR lone_low[] = {0xDC00};
  // In the lossy row the expected literal is split before "b", because a hex escape would
  // otherwise take the b as a further digit.
  struct Case {
    const char* name;
    const WCHAR* input;
    int length;
    DWORD flags;
    int result;
    DWORD error;
    std::string output;
  } cases[] = {
      {"-1 counts the terminator", u"ab", -1, 0, 3, 0, std::string("ab\0", 3)},
      {"pair becomes 4 bytes", u"\U0001F600", 2, 0, 4, 0, "\xF0\x9F\x98\x80"},
      {"lone high surrogate strict", lone_high, 3, WC_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {"lone high surrogate lossy", lone_high, 3, 0, 5, 0, "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate strict", lone_low, 1, WC_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {"zero length", u"a", 0, 0, 0, ERROR_INVALID_PARAMETER, ""},
      {"best-fit flag refused for UTF-8", u"a", 1, WC_NO_BEST_FIT_CHARS, 0, ERROR_INVALID_FLAGS, ""},
  };
  for (const auto& c : cases) {
    char buffer[16] = {};
    SetLastError(0);
    int size = WideCharToMultiByte(CP_UTF8, c.flags, c.input, c.length, nullptr, 0, nullptr, nullptr);
    int r = WideCharToMultiByte(CP_UTF8, c.flags, c.input, c.length, buffer, 16, nullptr, nullptr);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(size, c.result) << c.name << " (size query)";
    if (r == 0) { EXPECT_EQ(GetLastError(), c.error) << c.name; }
    else EXPECT_EQ(std::string(buffer, static_cast<size_t>(r)), c.output) << c.name;
  }
  BOOL used = FALSE;
  char buffer[8];
  // Asking whether a default character was used is already an error for CP_UTF8, even with a null
  // default character.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, buffer, 8, nullptr, &used), 0)
      << "UTF-8 takes no default character";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // CP_ACP accepts a default character although it converts to UTF-8 too: the unpaired surrogate
  // becomes "?" instead of the three bytes of U+FFFD.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone_high, 3, buffer, 8, "?", &used), 3);
  EXPECT_EQ(std::string(buffer, 3), "a?b");
  EXPECT_TRUE(used);
  // The flag is still TRUE from the call before, so this also shows that a clean conversion resets
  // it.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ok", 2, buffer, 8, "?", &used), 2);
  EXPECT_FALSE(used);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, buffer, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}
