/*
 * Checks the printf family with the C runtime rules of Windows on top of one formatting engine.
 * The tables go through FormatW and FormatA, which return the whole text as a string, and compare
 * conversions, flags, widths and precisions. The tests after them cover what differs between the
 * buffer functions: what they return when the text does not fit, whether they terminate it, and
 * what they leave in the buffer. Buffers are often filled with '#' first, so that a write beyond
 * the limit shows.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"

using zyl::platform::FormatA;
using zyl::platform::FormatW;

namespace {

struct WideCase {
  const char* name;
  std::u16string actual;
  std::u16string expected;
};

struct NarrowCase {
  const char* name;
  std::string actual;
  std::string expected;
};

// Makes a UTF-16 text readable in a failure message. The lossy conversion is needed because some
// rows hold unpaired surrogates, which have no UTF-8 form.
std::string Show(const std::u16string& s) { return zyl::platform::Utf16ToUtf8Lossy(s); }

}  // namespace

// In the wide functions %s and %c take wide text and %S and %C narrow text; the prefixes h, l and
// w fix the width whatever the function.
TEST(FormatTest, WideConversionsTable) {
  // The final 0 is needed, since %s reads up to it. Wide text is copied unit by unit, so the
  // unpaired surrogate comes out unchanged and is not replaced.
  const WCHAR lone_surrogate[] = {u'a', 0xD800, u'b', 0};
  int x = 0;
  // %p prints 16 uppercase digits with leading zeros and no "0x", which differs from the usual
  // form on Linux.
  void* p = reinterpret_cast<void*>(0x12FF7C);
  // Size prefixes cut the argument before printing: 70000 under %hd leaves 70000 - 65536 = 4464,
  // and 300 under %hhd leaves 300 - 256 = 44. %ld and %lu read 32 bits, as on Windows, so their
  // arguments are cast to LONG and ULONG; a 64-bit long would not match. %I64d, %lld, %Id and %zd
  // read 64 bits. The smallest 64-bit number is written as a subtraction because its digits alone
  // do not fit a signed literal. 2.25 at one decimal is an exact tie and rounds to the even digit,
  // 2.2.
  WideCase cases[] = {
      {"plain text", FormatW(u"hello"), u"hello"},
      {"percent", FormatW(u"100%%"), u"100%"},
      {"%d", FormatW(u"%d", -42), u"-42"},
      {"%i", FormatW(u"%i", 7), u"7"},
      {"%u of -1", FormatW(u"%u", -1), u"4294967295"},
      {"%x", FormatW(u"%x", 0xBEEF), u"beef"},
      {"%X", FormatW(u"%X", 0xBEEF), u"BEEF"},
      {"%o", FormatW(u"%o", 8), u"10"},
      {"%#x", FormatW(u"%#x", 255), u"0xff"},
      {"%#X", FormatW(u"%#X", 255), u"0XFF"},
      {"%#x of 0", FormatW(u"%#x", 0), u"0"},
      {"%#o", FormatW(u"%#o", 8), u"010"},
      {"%+d", FormatW(u"%+d", 5), u"+5"},
      {"% d", FormatW(u"% d", 5), u" 5"},
      {"%05d", FormatW(u"%05d", -42), u"-0042"},
      {"%-5d|", FormatW(u"%-5d|", 42), u"42   |"},
      {"%5d", FormatW(u"%5d", 42), u"   42"},
      {"%.3d", FormatW(u"%.3d", 7), u"007"},
      {"%.0d of 0", FormatW(u"%.0d", 0), u""},
      {"%08.3d: zero flag ignored with precision", FormatW(u"%08.3d", 7), u"     007"},
      {"%*d", FormatW(u"%*d", 4, 7), u"   7"},
      {"%*d negative width", FormatW(u"%*d|", -4, 7), u"7   |"},
      {"%.*d", FormatW(u"%.*d", 3, 7), u"007"},
      {"%04X", FormatW(u"%04X", 0xAB), u"00AB"},
      {"%08X", FormatW(u"0x%08X", 0x1F), u"0x0000001F"},
      {"%I64d", FormatW(u"%I64d", -9223372036854775807LL - 1), u"-9223372036854775808"},
      {"%I64u", FormatW(u"%I64u", 18446744073709551615ULL), u"18446744073709551615"},
      {"%I64x", FormatW(u"%I64x", 0x123456789ABCDEFULL), u"123456789abcdef"},
      {"%I32d", FormatW(u"%I32d", -1), u"-1"},
      {"%Id", FormatW(u"%Id", static_cast<intptr_t>(-5000000000LL)), u"-5000000000"},
      {"%Iu", FormatW(u"%Iu", static_cast<size_t>(5000000000ULL)), u"5000000000"},
      {"%Ix", FormatW(u"%Ix", static_cast<size_t>(0x1234567890ULL)), u"1234567890"},
      {"%lld", FormatW(u"%lld", -5000000000LL), u"-5000000000"},
      {"%llu", FormatW(u"%llu", 5000000000ULL), u"5000000000"},
      {"%ld is 32-bit", FormatW(u"%ld", static_cast<LONG>(-2)), u"-2"},
      {"%lu is 32-bit", FormatW(u"%lu", static_cast<ULONG>(4000000000u)), u"4000000000"},
      {"%lX", FormatW(u"Unknown error 0x%0lX", static_cast<LONG>(0x80004005)), u"Unknown error 0x80004005"},
      {"%hd", FormatW(u"%hd", 70000), u"4464"},
      {"%hu", FormatW(u"%hu", -1), u"65535"},
      {"%hhd", FormatW(u"%hhd", 300), u"44"},
      {"%zd", FormatW(u"%zd", static_cast<ptrdiff_t>(-3)), u"-3"},
      {"%zu", FormatW(u"%zu", static_cast<size_t>(12345678901ULL)), u"12345678901"},
      {"%p", FormatW(u"%p", p), u"000000000012FF7C"},
      {"%p null", FormatW(u"%p", nullptr), u"0000000000000000"},
      {"%s wide", FormatW(u"[%s]", u"wide"), u"[wide]"},
      {"%S narrow", FormatW(u"[%S]", "narrow"), u"[narrow]"},
      {"%S UTF-8", FormatW(u"%S", "\xC3\xA4"), u"\u00E4"},
      {"%hs narrow", FormatW(u"%hs", "h"), u"h"},
      {"%ls wide", FormatW(u"%ls", u"l"), u"l"},
      {"%ws wide", FormatW(u"%ws", u"w"), u"w"},
      {"%s null", FormatW(u"%s", static_cast<const WCHAR*>(nullptr)), u"(null)"},
      {"%S null", FormatW(u"%S", static_cast<const char*>(nullptr)), u"(null)"},
      {"%.3s null", FormatW(u"%.3s", static_cast<const WCHAR*>(nullptr)), u"(nu"},
      {"%10s", FormatW(u"%10s", u"abc"), u"       abc"},
      {"%-10s|", FormatW(u"%-10s|", u"abc"), u"abc       |"},
      {"%.2s", FormatW(u"%.2s", u"abcdef"), u"ab"},
      {"%.2S cuts converted text", FormatW(u"%.2S", "abcdef"), u"ab"},
      {"%*.*s", FormatW(u"%*.*s", 5, 2, u"abcdef"), u"   ab"},
      {"%s keeps unpaired surrogate", FormatW(u"%s", lone_surrogate), std::u16string(lone_surrogate)},
      {"%S ill-formed UTF-8", FormatW(u"%S", "a\xC3z"), u"a\uFFFDz"},
      {"%c wide", FormatW(u"%c", u'\u00E4'), u"\u00E4"},
      {"%C narrow", FormatW(u"%C", 'A'), u"A"},
      {"%lc", FormatW(u"%lc", u'\u20AC'), u"\u20AC"},
      {"%hc", FormatW(u"%hc", 'z'), u"z"},
      {"%3c", FormatW(u"%3c", u'x'), u"  x"},
      {"%f", FormatW(u"%f", 1.5), u"1.500000"},
      {"%.2f", FormatW(u"%.2f", 3.14159), u"3.14"},
      {"%8.3f", FormatW(u"%8.3f", -3.14159), u"  -3.142"},
      {"%e", FormatW(u"%e", 12345.678), u"1.234568e+04"},
      {"%E", FormatW(u"%E", 0.00012), u"1.200000E-04"},
      {"%g", FormatW(u"%g", 0.0001), u"0.0001"},
      {"%G", FormatW(u"%G", 1e20), u"1E+20"},
      {"%a", FormatW(u"%a", 1.0), u"0x1p+0"},
      {"%+.1f", FormatW(u"%+.1f", 2.25), u"+2.2"},
      {"trace prefix", FormatW(u"TID[%04d] ", 42), u"TID[0042] "},
      {"trace head", FormatW(u"%2d.%02d.%04d  %02d:%02d:%02d.%03d\t%s\t", 5, 3, 2024, 14, 7, 9, 42, u"Mod"),
       u" 5.03.2024  14:07:09.042\tMod\t"},
      {"log name", FormatW(u"%s_%d.log", u"D:\\Logs\\MYAPP", 1), u"D:\\Logs\\MYAPP_1.log"},
  };
  (void)x;
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name << ": got " << Show(c.actual);
}

// %s and %S swap their meaning against the wide functions: here %S takes wide text and converts it
// to UTF-8. Its precision counts output bytes but never splits a character. The first character of
// the test text takes two bytes, so "%.1S" prints nothing and "%.2S" prints it whole and drops the
// "x".
TEST(FormatTest, NarrowConversionsTable) {
  // A surrogate without its partner cannot be written as UTF-8, so it becomes the three bytes of
  // U+FFFD here, while wide output keeps it.
  const WCHAR lone_surrogate[] = {u'a', 0xDC00, 0};
  NarrowCase cases[] = {
      {"%s narrow", FormatA("[%s]", "abc"), "[abc]"},
      {"%S wide", FormatA("[%S]", u"\u00E4"), "[\xC3\xA4]"},
      {"%ls wide", FormatA("%ls", u"x"), "x"},
      {"%hs narrow", FormatA("%hs", "y"), "y"},
      {"%S unpaired surrogate", FormatA("%S", lone_surrogate), "a\xEF\xBF\xBD"},
      {"%.1S does not split a character", FormatA("%.1S", u"\u00E4"), ""},
      {"%.2S", FormatA("%.2S", u"\u00E4x"), "\xC3\xA4"},
      {"%c narrow", FormatA("%c", 'q'), "q"},
      {"%C wide", FormatA("%C", u'\u20AC'), "\xE2\x82\xAC"},
      {"%d", FormatA("%d|%5.2f|%-3s|", 12, 1.0, "a"), "12| 1.00|a  |"},
      {"%I64d", FormatA("%I64d", 1LL << 40), "1099511627776"},
      {"%p", FormatA("%p", reinterpret_cast<void*>(0xABCDEF)), "0000000000ABCDEF"},
      {"%s null", FormatA("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"%%", FormatA("%%d"), "%d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Precision and width beyond the engine's scratch space, and the corner where
// the precision asks for no digits at all.
TEST(FormatTest, IntegerPrecisionEdges) {
  // Precision counts digits and not the sign: -5 with a precision of 66 is a minus, 65 zeros and
  // the 5. With '#', octal needs a leading zero, so zero still prints one digit at precision 0,
  // while 8 at precision 3 is already "010" and gets no further zero.
  NarrowCase cases[] = {
      {"%.70d pads to 70 digits", FormatA("%.70d", 7), std::string(69, '0') + "7"},
      {"%.70x", FormatA("%.70x", 0xab), std::string(68, '0') + "ab"},
      {"%-+.66d", FormatA("[%-+.66d]", -5), "[-" + std::string(65, '0') + "5]"},
      {"%.0d of zero prints no digit", FormatA("[%.0d]", 0), "[]"},
      {"%5.0d of zero is all padding", FormatA("[%5.0d]", 0), "[     ]"},
      {"%#.0o of zero prints one zero", FormatA("[%#.0o]", 0), "[0]"},
      {"%#.3o keeps its zeros", FormatA("[%#.3o]", 8), "[010]"},
      {"%#o", FormatA("[%#o]", 8), "[010]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

  // A huge '*' width is counted in full, and only the buffer is written.
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // The full text would have INT_MAX characters. The first four are padding, so four spaces are
  // stored, the other four cells keep their '#', and the result is -1 because the text was cut.
  EXPECT_EQ(_snprintf(buffer, 4, "%*d", INT_MAX, 1), -1);
  EXPECT_EQ(std::string(buffer, 8), "    ####");
  // INT_MAX is the largest length the int result can report.
  EXPECT_EQ(_scprintf("%*d", INT_MAX, 1), INT_MAX);
}

// Widths of floating-point conversions are applied by the engine: padding,
// zeros behind the sign or "0x", no zeros for infinities, left alignment.
TEST(FormatTest, FloatWidthsMatchTheCLibrary) {
  // The expected text comes from the C library's own snprintf, which makes it the reference and
  // avoids digits written by hand. That works because these formats mean the same in both.
  struct Case {
    const char* format;
    double value;
  } cases[] = {
      {"[%08.3f]", -3.25},   {"[%+010.1f]", 2.5},      {"[% 09.2f]", 1.5},
      {"[%-9.2e]", 12345.0}, {"[%012a]", -1.5},       {"[%012A]", 1.0},
      {"[%08f]", HUGE_VAL},  {"[%-8f|]", -HUGE_VAL},  {"[%#08.0f]", 3.0},
      {"[%6.2f]", 3.14159},  {"[%2.2f]", 123.456},    {"[%010g]", 1e-10},
  };
  for (const auto& c : cases) {
    char expected[64];
    std::snprintf(expected, sizeof expected, c.format, c.value);
    EXPECT_EQ(FormatA(c.format, c.value), expected) << c.format;
    std::string narrow = expected;
    // The wide engine gets the same format converted to UTF-16 and must give the same characters
    // as the narrow one.
    EXPECT_EQ(FormatW(zyl::platform::Utf8ToUtf16Lossy(c.format).c_str(), c.value),
              zyl::platform::Utf8ToUtf16Lossy(narrow))
        << c.format;
  }
  // A huge '*' width is counted, not built.
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(_snprintf(buffer, 4, "%*.1f", INT_MAX, 1.0), -1);
  EXPECT_EQ(std::string(buffer, 8), "    ####");
  // Left alignment puts the padding behind the number, and the count must come out the same.
  EXPECT_EQ(_scprintf("%-*.1f", INT_MAX, 1.0), INT_MAX);
}

// %n would write through a pointer taken from the arguments, so it is refused like an unknown
// conversion or a lone '%' at the end. The value 12345 shows that nothing was stored.
TEST(FormatTest, RefusedConversions) {
  int written = 12345;
  WCHAR buffer[32];
  errno = 0;
  EXPECT_EQ(_snwprintf(buffer, 32, u"ab%n", &written), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(written, 12345);
  EXPECT_EQ(_snwprintf(buffer, 32, u"%y", 1), -1);
  EXPECT_EQ(_snwprintf(buffer, 32, u"trailing %"), -1);
  // FormatW has no error code to return and gives an empty string, which looks the same as an
  // empty result.
  EXPECT_EQ(FormatW(u"%n", &written), u"");
  EXPECT_EQ(_scwprintf(u"%n", &written), -1);
}

// The return value does not tell whether the buffer is terminated. "hello" in 5 cells returns 5,
// just as it does in 6, but leaves no room for the terminator; with 4 cells the result is -1 and
// the cells are filled. Callers must terminate the buffer themselves or leave a spare cell.
TEST(FormatTest, VsnwprintfTruncationBoundaries) {
  struct Case {
    const char* name;
    size_t count;
    int result;
    std::u16string content;  // the first count characters of the buffer
    bool terminated;
  } cases[] = {
      {"fits with room", 10, 5, u"hello", true},
      {"fits with terminator exactly", 6, 5, u"hello", true},
      {"exactly count: no terminator", 5, 5, u"hello", false},
      {"one short: -1, filled", 4, -1, u"hell", false},
      {"count 1", 1, -1, u"h", false},
  };
  for (const auto& c : cases) {
    WCHAR buffer[16];
    for (auto& w : buffer) w = u'#';
    int r = _snwprintf(buffer, c.count, u"%s", u"hello");
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(std::u16string(buffer, c.content.size()), c.content) << c.name;
    if (c.terminated) {
      EXPECT_EQ(buffer[c.content.size()], 0) << c.name;
    } else {
      // An unterminated text ends right at the limit, so the next cell must still hold its '#'.
      EXPECT_EQ(buffer[c.count], u'#') << c.name << ": nothing written beyond count";
    }
  }
  // A null buffer with a count of 0 asks for the length without the terminator and is not an
  // error.
  EXPECT_EQ(_snwprintf(nullptr, 0, u"%d", 12345), 5) << "size query";
  EXPECT_EQ(_snprintf(nullptr, 0, "%s", "abc"), 3);
  char narrow[4];
  EXPECT_EQ(_snprintf(narrow, 4, "%s", "abcd"), 4);
  // Compared by length, because the four characters fill the array and leave no terminator for a
  // string comparison.
  EXPECT_EQ(std::memcmp(narrow, "abcd", 4), 0);
  EXPECT_EQ(_snprintf(narrow, 3, "%s", "abcd"), -1);
}

TEST(FormatTest, TraceBufferRule) {
  // A text of 4086 characters fits the trace buffer, one of 4087 does not.
  std::u16string long_text(4086, u'x');
  // The buffer is larger than the count of 4086 and starts as zeros, so a text that uses the whole
  // count is still followed by a terminator.
  WCHAR buffer[4096] = {};
  EXPECT_EQ(_snwprintf(buffer, 4086, u"%s", long_text.c_str()), 4086);
  long_text.push_back(u'y');
  EXPECT_EQ(_snwprintf(buffer, 4086, u"%s", long_text.c_str()), -1);
}

TEST(FormatTest, CountFunctions) {
  // "ab-123" has 6 characters; the narrow count below is 2 because it counts UTF-8 bytes.
  EXPECT_EQ(_scwprintf(u"%s-%d", u"ab", 123), 6);
  EXPECT_EQ(_scprintf("%S", u"\u00E4"), 2);
}

TEST(FormatTest, SecureForms) {
  WCHAR buffer[6];
  EXPECT_EQ(swprintf_s(buffer, 6, u"%s", u"hello"), 5);
  EXPECT_EQ(std::u16string(buffer), u"hello");
  errno = 0;
  // Unlike _snwprintf, the text must fit with its terminator. If it does not, nothing of it is
  // kept: the buffer becomes an empty string, the result is -1 and errno is ERANGE.
  EXPECT_EQ(swprintf_s(buffer, 5, u"%s", u"hello"), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(swprintf_s(nullptr, 5, u"x"), -1);

  char narrow[4];
  EXPECT_EQ(sprintf_s(narrow, 4, "%d", 123), 3);
  EXPECT_STREQ(narrow, "123");
  EXPECT_EQ(sprintf_s(narrow, 4, "%d", 1234), -1);
  EXPECT_STREQ(narrow, "");

  // _TRUNCATE asks for as much as fits: five characters and the terminator. The -1 reports the cut
  // and the text is still usable.
  EXPECT_EQ(_snwprintf_s(buffer, 6, _TRUNCATE, u"%s", u"hello world"), -1);
  EXPECT_EQ(std::u16string(buffer), u"hello");
  // A count of 3 that fits the buffer cuts the text in the same way and terminates it.
  EXPECT_EQ(_snwprintf_s(buffer, 6, 3, u"%s", u"hello"), -1);
  EXPECT_EQ(std::u16string(buffer), u"hel");
  EXPECT_EQ(_snwprintf_s(buffer, 6, 10, u"%s", u"hi"), 2);
  // Here the count is no help: 10 characters would be wanted and the buffer holds 5 with a
  // terminator. Without _TRUNCATE this is an error, and the buffer is emptied.
  EXPECT_EQ(_snwprintf_s(buffer, 6, 10, u"%s", u"hello world"), -1);
  EXPECT_EQ(buffer[0], 0);
}

// wsprintf takes no size, so the caller must provide 1024 characters if the text may be long.
// Output stops at 1023 and the last cell takes the terminator.
TEST(FormatTest, WsprintfStopsAt1024) {
  std::u16string big(2000, u'z');
  WCHAR buffer[1024];
  EXPECT_EQ(wsprintfW(buffer, u"%s", big.c_str()), 1023);
  EXPECT_EQ(buffer[1023], 0);
  EXPECT_EQ(wsprintfW(buffer, u"%s %S %d", u"a", "b", 3), 5);
  EXPECT_EQ(std::u16string(buffer), u"a b 3");
  char narrow[1024];
  EXPECT_EQ(wsprintfA(narrow, "%s=%lu", "n", static_cast<ULONG>(7)), 3);
  EXPECT_STREQ(narrow, "n=7");
}

// These functions keep the cut text and terminate it, and they report the cut by an HRESULT. Eight
// digits with a terminator need 9 cells, so 7 digits remain in a buffer of 8.
TEST(FormatTest, StrSafePrintf) {
  WCHAR buffer[8];
  EXPECT_EQ(StringCchPrintfW(buffer, 8, u"%d", 1234567), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"1234567");
  EXPECT_EQ(StringCchPrintfW(buffer, 8, u"%d", 12345678), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"1234567");
  EXPECT_EQ(StringCchPrintfW(buffer, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
  // The Cb forms count bytes: the 16 bytes of this buffer are 8 units, which leaves room for 7 and
  // the terminator.
  EXPECT_EQ(StringCbPrintfW(buffer, sizeof buffer, u"%s", u"abcdefgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcdefg");
  char narrow[4];
  EXPECT_EQ(StringCchPrintfA(narrow, 4, "%s", "abc"), S_OK);
  EXPECT_EQ(StringCchPrintfA(narrow, 4, "%s", "abcd"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(StringCbPrintfA(narrow, 4, "%d", 12), S_OK);
}

TEST(FormatTest, StrSafeCopyCatLength) {
  WCHAR buffer[6];
  EXPECT_EQ(StringCchCopyW(buffer, 6, u"hello"), S_OK);
  EXPECT_EQ(StringCchCopyW(buffer, 6, u"hello!"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"hello");
  EXPECT_EQ(StringCchCopyW(buffer, 6, u"ab"), S_OK);
  EXPECT_EQ(StringCchCatW(buffer, 6, u"cd"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  // The size is that of the whole buffer and not of the space left: "abcd" is there already, so
  // one more character fits before the terminator.
  EXPECT_EQ(StringCchCatW(buffer, 6, u"ef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  // The source is longer than 2, and stopping there is what was asked for, so the result is S_OK
  // and not a cut.
  EXPECT_EQ(StringCchCopyNW(buffer, 6, u"xyz", 2), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"xy");

  // Starts at a value that no call below returns, so a result that was never stored would show.
  size_t length = 99;
  EXPECT_EQ(StringCchLengthW(u"abc", 4, &length), S_OK);
  EXPECT_EQ(length, 3u);
  // The limit includes the terminator. Within 3 units of "abc" none is found, so the call fails
  // and sets the length to 0.
  EXPECT_EQ(StringCchLengthW(u"abc", 3, &length), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(StringCchLengthW(nullptr, 3, &length), STRSAFE_E_INVALID_PARAMETER);
  // In bytes the text takes 6 and its terminator 2, so 8 is the smallest limit that works.
  EXPECT_EQ(StringCbLengthW(u"abc", 8, &length), S_OK);
  EXPECT_EQ(length, 6u);

  char narrow[4];
  EXPECT_EQ(StringCchCopyA(narrow, 4, "abcd"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(StringCchLengthA("ab", STRSAFE_MAX_CCH, &length), S_OK);
  EXPECT_EQ(length, 2u);
  // The buffer is full with "abc", but adding an empty string needs no room and succeeds.
  EXPECT_EQ(StringCbCatA(narrow, 4, ""), S_OK);
}

TEST(FormatTest, FormatHelpersReturnWholeText) {
  // Longer than the 1024 characters at which wsprintfW stops, to show that the string forms grow
  // with the text.
  std::u16string big(10000, u'q');
  EXPECT_EQ(FormatW(u"%s!", big.c_str()).size(), 10001u);
  EXPECT_EQ(FormatA("%s=%d", "k", 5), "k=5");
}
