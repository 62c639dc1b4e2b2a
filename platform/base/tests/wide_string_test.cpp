/*
 * Checks the string functions of the Windows kernel and C runtime on 16-bit text, with some of
 * their narrow counterparts. The tests cover copying, comparing, searching, number conversion,
 * bounded copies and case mapping, largely through tables of inputs and expected results. Buffers
 * are often filled with a marker or sized to the exact unit, so that a missing terminator or a
 * write too far shows.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/wide_string.h"

TEST(WideStringTest, KernelFunctions) {
  WCHAR buffer[16];
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenA("abcd"), 4);
  EXPECT_EQ(lstrcpyW(buffer, u"ab"), buffer);
  EXPECT_EQ(lstrcatW(buffer, u"cd"), buffer);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  lstrcpynW(buffer, u"abcdef", 4);
  EXPECT_EQ(std::u16string(buffer), u"abc") << "max_length includes the terminator";
  EXPECT_LT(lstrcmpW(u"abc", u"abd"), 0);
  // The first differing unit decides, not the length.
  EXPECT_GT(lstrcmpW(u"b", u"abc"), 0);
  EXPECT_EQ(lstrcmpiW(u"HeLLo", u"hello"), 0);
  EXPECT_EQ(lstrcmpiA("ABC", "abc"), 0);
  // Case-sensitive order follows the code values: 'A' is 0x41 and 'a' is 0x61.
  EXPECT_LT(lstrcmpA("ABC", "abc"), 0);
  // A null string is accepted and sorts before any text.
  EXPECT_LT(lstrcmpW(nullptr, u"a"), 0);
  char narrow[8];
  lstrcpynA(narrow, "abcdef", 3);
  EXPECT_STREQ(narrow, "ab");
}

TEST(WideStringTest, CRuntimeFunctions) {
  WCHAR buffer[16];
  // Nine units, with the backslashes at 1 and 3 and "c.t" starting at 4; the offsets below rest on
  // this.
  const WCHAR* text = u"a\\b\\c.txt";
  EXPECT_EQ(wcslen(text), 9u);
  EXPECT_EQ(wcscmp(u"a", u"a"), 0);
  EXPECT_LT(wcscmp(u"a", u"\u00E4"), 0) << "compared as unsigned units";
  EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
  EXPECT_EQ(wcschr(text, u'\\') - text, 1);
  EXPECT_EQ(wcsrchr(text, u'\\') - text, 3);
  EXPECT_EQ(wcschr(text, u'z'), nullptr);
  EXPECT_EQ(wcschr(text, u'\0') - text, 9) << "the terminator is part of the string";
  EXPECT_EQ(wcsstr(text, u"c.t") - text, 4);
  EXPECT_EQ(wcsstr(text, u""), text);
  EXPECT_EQ(wcsstr(text, u"zz"), nullptr);
  {
    // A needle longer than what follows a matching first unit: nothing past
    // the haystack's terminator is read.
    std::vector<WCHAR> tail{u'x', u'{', 0};
    EXPECT_EQ(wcsstr(tail.data(), u"{0123456789abcdef"), nullptr);
    EXPECT_EQ(wcsstr(tail.data(), u"{") - tail.data(), 1);
  }
  wcscpy(buffer, u"ab");
  wcscat(buffer, u"cd");
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  // The marker shows how far wcsncpy writes: units 0 to 3 become a, b, 0, 0 and unit 4 keeps its
  // '#'.
  for (auto& c : buffer) c = u'#';
  wcsncpy(buffer, u"ab", 4);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(buffer[4], u'#') << "padded up to n only";
  EXPECT_EQ(_wcsicmp(u"Stra\u00C4e", u"STRA\u00E4E"), 0);
  // Ignoring case, a comes before B; by plain code value 0x61 would come after 0x42.
  EXPECT_LT(_wcsicmp(u"a", u"B"), 0);
  EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcy", 3), 0);
  EXPECT_EQ(_stricmp("Hello", "hELLO"), 0);
  // The fourth letters, l and p, differ, so a count of 4 has to reach them.
  EXPECT_NE(_strnicmp("Hello", "hELp", 4), 0);
  WCHAR* copy = _wcsdup(u"dup");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"dup");
  // The copy comes from the C allocator and belongs to the caller.
  free(copy);
}

TEST(WideStringTest, IntegerParsingTable) {
  struct Case {
    const WCHAR* text;
    // Base 0 takes the base from the prefix, so "0x1F" is 31 and "017" is octal 15. In base 36,
    // "zz" is 35 * 36 + 35 = 1295.
    int base;
    LONG value;
    // Counts all units up to the end pointer, including white space, sign and prefix: "  -42xyz"
    // gives 2 + 3 = 5. Text with no digit gives 0, the end pointer staying at the start.
    size_t consumed;
    // LONG has 32 bits here. 2147483647 is in range; one more stays at that limit and sets ERANGE,
    // yet its digits are still consumed.
    bool range_error;
  } cases[] = {
      {u"123", 10, 123, 3, false},
      {u"  -42xyz", 10, -42, 5, false},
      {u"+7", 10, 7, 2, false},
      {u"0x1F", 0, 31, 4, false},
      {u"0x1F", 16, 31, 4, false},
      {u"017", 0, 15, 3, false},
      {u"zz", 36, 1295, 2, false},
      {u"abc", 10, 0, 0, false},
      {u"2147483647", 10, 2147483647, 10, false},
      {u"2147483648", 10, 2147483647, 10, true},
      {u"-2147483648", 10, INT32_MIN, 11, false},
      {u"-2147483649", 10, INT32_MIN, 11, true},
  };
  for (const auto& c : cases) {
    WCHAR* end = nullptr;
    // Success does not reset errno, so an ERANGE from an earlier case would otherwise be counted
    // against this one.
    errno = 0;
    LONG v = wcstol(c.text, &end, c.base);
    EXPECT_EQ(v, c.value) << reinterpret_cast<const char*>(c.text);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    EXPECT_EQ(errno == ERANGE, c.range_error);
  }
  EXPECT_EQ(wcstoul(u"4294967295", nullptr, 10), 4294967295u);
  errno = 0;
  EXPECT_EQ(wcstoul(u"4294967296", nullptr, 10), 4294967295u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(wcstoul(u"-1", nullptr, 10), 4294967295u) << "negation wraps as in C";
  EXPECT_EQ(_wtoi(u"  12ab"), 12);
  EXPECT_EQ(_wtol(u"-5"), -5);
  EXPECT_EQ(_wtoi64(u"9000000000"), 9000000000LL);
  EXPECT_EQ(_wcstoui64(u"ffffffffffffffff", nullptr, 16), ~0ULL);
}

TEST(WideStringTest, IntegerToText) {
  // Large enough for 64 binary digits and a terminator.
  WCHAR buffer[72];
  EXPECT_EQ(std::u16string(_itow(-123, buffer, 10)), u"-123");
  // A minus sign appears in base 10 alone; in base 16 the 32-bit pattern is printed as unsigned.
  EXPECT_EQ(std::u16string(_itow(-1, buffer, 16)), u"ffffffff");
  EXPECT_EQ(std::u16string(_ultow(4000000000u, buffer, 10)), u"4000000000");
  EXPECT_EQ(std::u16string(_ultow(5, buffer, 2)), u"101");
  EXPECT_EQ(std::u16string(_i64tow(-9000000000LL, buffer, 10)), u"-9000000000");
  // "12345" needs 6 units with its terminator and is refused at 5; "1234" fits exactly.
  EXPECT_EQ(_itow_s(12345, buffer, 5, 10), ERANGE);
  EXPECT_EQ(_itow_s(1234, buffer, 5, 10), 0);
  EXPECT_EQ(std::u16string(buffer), u"1234");
}

TEST(WideStringTest, SecureCopiesTable) {
  struct Case {
    const char* name;
    // Receives the marked buffer and its size of 6. Some cases pass a smaller size on, to force
    // the failure: n - 2 = 4 is one short for "abcd" and its terminator.
    errno_t (*call)(WCHAR*, size_t);
    errno_t result;
    // A failed copy must leave an empty string, not a partial one. Truncation asked for with
    // _TRUNCATE is different: size 3 keeps "ab" and returns STRUNCATE.
    std::u16string content;
  } cases[] = {
      {"wcscpy_s fits", [](WCHAR* d, size_t n) { return wcscpy_s(d, n, u"abc"); }, 0, u"abc"},
      {"wcscpy_s too small", [](WCHAR* d, size_t n) { return wcscpy_s(d, n - 2, u"abcd"); }, ERANGE, u""},
      {"wcscpy_s null source", [](WCHAR* d, size_t n) { return wcscpy_s(d, n, nullptr); }, EINVAL, u""},
      {"wcsncpy_s count", [](WCHAR* d, size_t n) { return wcsncpy_s(d, n, u"abcdef", 2); }, 0, u"ab"},
      {"wcsncpy_s truncate", [](WCHAR* d, size_t n) { return wcsncpy_s(d, 3, u"abcdef", _TRUNCATE); (void)n; },
       STRUNCATE, u"ab"},
      {"wcsncpy_s too small", [](WCHAR* d, size_t) { return wcsncpy_s(d, 3, u"abcdef", 4); }, ERANGE, u""},
      {"wcscat_s", [](WCHAR* d, size_t n) { wcscpy_s(d, n, u"ab"); return wcscat_s(d, n, u"cd"); }, 0, u"abcd"},
      {"wcscat_s too small", [](WCHAR* d, size_t) { wcscpy_s(d, 4, u"ab"); return wcscat_s(d, 4, u"cd"); },
       ERANGE, u""},
  };
  for (const auto& c : cases) {
    WCHAR buffer[6];
    // The fill holds no terminator, so the text read back ends where the tested call put one.
    for (auto& w : buffer) w = u'#';
    EXPECT_EQ(c.call(buffer, 6), c.result) << c.name;
    EXPECT_EQ(std::u16string(buffer), c.content) << c.name;
  }
  EXPECT_EQ(wcscpy_s(nullptr, 5, u"a"), EINVAL);
  char narrow[4];
  EXPECT_EQ(strcpy_s(narrow, 4, "abc"), 0);
  // "abc" already fills the 4 bytes, so appending fails and the earlier text is lost as well.
  EXPECT_EQ(strcat_s(narrow, 4, "d"), ERANGE);
  EXPECT_STREQ(narrow, "");
  EXPECT_EQ(strncpy_s(narrow, 4, "abcdef", _TRUNCATE), STRUNCATE);
  EXPECT_STREQ(narrow, "abc");
}

TEST(WideStringTest, CaseMappingTable) {
  struct Case {
    WCHAR lower, upper;
    const char* what;
  } pairs[] = {
      {u'a', u'A', "ASCII"},           {u'z', u'Z', "ASCII"},
      {u'\u00E4', u'\u00C4', "Latin-1"}, {u'\u00FE', u'\u00DE', "Latin-1 thorn"},
      {u'\u0101', u'\u0100', "Latin Extended-A"}, {u'\u0142', u'\u0141', "l with stroke"},
      {u'\u017E', u'\u017D', "z caron"},  {u'\u03B1', u'\u0391', "Greek alpha"},
      {u'\u03C9', u'\u03A9', "Greek omega"}, {u'\u03AC', u'\u0386', "Greek tonos"},
      {u'\u0436', u'\u0416', "Cyrillic"}, {u'\u0451', u'\u0401', "Cyrillic io"},
      {u'\uFF41', u'\uFF21', "full-width"},
  };
  // These pairs map both ways, so each is checked in both directions.
  for (const auto& p : pairs) {
    EXPECT_EQ(towupper(p.lower), p.upper) << p.what;
    EXPECT_EQ(towlower(p.upper), p.lower) << p.what;
  }
  // Checked in one direction, since not all of these can be reversed: final sigma shares its
  // capital with the ordinary sigma, so lowering U+03A3 cannot give both.
  EXPECT_EQ(towupper(u'\u00FF'), u'\u0178');
  EXPECT_EQ(towupper(u'\u00DF'), u'\u00DF') << "sharp s has no single upper case";
  EXPECT_EQ(towupper(u'\u00F7'), u'\u00F7') << "division sign";
  EXPECT_EQ(towupper(u'\u03C2'), u'\u03A3') << "final sigma";
  EXPECT_EQ(towupper(u'1'), u'1');
  EXPECT_EQ(towlower(u'\u0130'), u'\u0130') << "dotted I is left alone";

  // Five letters and the terminator, so size 6 is the smallest that works and size 5 finds no end.
  WCHAR text[] = u"Gr\u00FC\u00DFe";
  EXPECT_EQ(_wcsupr_s(text, 6), 0);
  EXPECT_EQ(std::u16string(text), u"GR\u00DC\u00DFE");
  EXPECT_EQ(_wcslwr_s(text, 6), 0);
  EXPECT_EQ(std::u16string(text), u"gr\u00FC\u00DFe");
  EXPECT_EQ(_wcsupr_s(text, 5), EINVAL) << "not terminated within size";
  EXPECT_EQ(_wcsupr_s(nullptr, 5), EINVAL);

  WCHAR word[] = u"abc";
  EXPECT_EQ(CharUpperW(word), word);
  EXPECT_EQ(std::u16string(word), u"ABC");
  // A value with nothing above its low 16 bits is taken as a single character, not an address. The
  // result comes back in the same form and must not be dereferenced.
  LPWSTR single = CharLowerW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(u'Q')));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(single), static_cast<uintptr_t>(u'q'));
}

TEST(WideStringTest, CompareStringOrdinalTable) {
  struct Case {
    const WCHAR* a;
    // A length of -1 means the text runs to its terminator; otherwise that many units count, so
    // "abcX" and "abcY" are equal at 3.
    int la;
    const WCHAR* b;
    int lb;
    BOOL ignore_case;
    int result;
  } cases[] = {
      {u"abc", -1, u"abc", -1, FALSE, CSTR_EQUAL},
      {u"abc", -1, u"ABC", -1, FALSE, CSTR_GREATER_THAN},
      {u"abc", -1, u"ABC", -1, TRUE, CSTR_EQUAL},
      {u"ab", -1, u"abc", -1, FALSE, CSTR_LESS_THAN},
      {u"abcX", 3, u"abcY", 3, FALSE, CSTR_EQUAL},
      {u"\u00E4", -1, u"\u00C4", -1, TRUE, CSTR_EQUAL},
      {u"", 0, u"", -1, FALSE, CSTR_EQUAL},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareStringOrdinal(c.a, c.la, c.b, c.lb, c.ignore_case), c.result);
  // Returns 0 on failure, which is distinct from the three CSTR_ results. A null string and a
  // length below -1 are both refused.
  EXPECT_EQ(CompareStringOrdinal(nullptr, -1, u"a", -1, FALSE), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CompareStringOrdinal(u"a", -2, u"a", -1, FALSE), 0);
}
