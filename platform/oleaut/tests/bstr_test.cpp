/*
 * Checks BSTR allocation and reallocation against the memory layout: a 4-byte length in front of
 * the text and a NUL behind it. A table of allocation calls feeds one parameterised test, which
 * compares the reported lengths, the raw prefix and the content. Separate tests cover null
 * strings, reallocation and sizes that cannot be represented.
 */
#include "platform/oleaut/bstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The prefix counts bytes, not characters, and ends right where the BSTR points. Copying it out
// with memcpy avoids reading character storage through a DWORD pointer.
DWORD PrefixOf(BSTR b) {
  DWORD len;
  std::memcpy(&len, reinterpret_cast<const char*>(b) - 4, 4);
  return len;
}

struct AllocCase {
  const char* name;
  BSTR (*make)();
  // Whole UTF-16 units, so an odd byte count rounds down: 3 bytes give 1.
  UINT chars;
  UINT bytes;
  std::u16string text;  // expected content, first `bytes / 2` units
};

const AllocCase kAllocCases[] = {
    {"plain", [] { return SysAllocString(u"abc"); }, 3, 6, u"abc"},
    {"empty_text", [] { return SysAllocString(u""); }, 0, 0, u""},
    {"embedded_nul", [] { return SysAllocStringLen(u"a\0b\0c", 5); }, 5, 10,
     std::u16string(u"a\0b\0c", 5)},
    {"len_prefix_of_longer", [] { return SysAllocStringLen(u"abcdef", 2); }, 2, 4, u"ab"},
    {"len_without_text", [] { return SysAllocStringLen(nullptr, 4); }, 4, 8,
     std::u16string(4, u'\0')},
    {"bytes_even", [] { return SysAllocStringByteLen("abcd", 4); }, 2, 4, u"\u6261\u6463"},
    {"bytes_odd", [] { return SysAllocStringByteLen("abc", 3); }, 1, 3, u"\u6261"},
    {"bytes_one", [] { return SysAllocStringByteLen("z", 1); }, 0, 1, u""},
    {"bytes_without_text", [] { return SysAllocStringByteLen(nullptr, 7); }, 3, 7,
     std::u16string(3, u'\0')},
};

class BstrAllocTest : public ::testing::TestWithParam<AllocCase> {};

TEST_P(BstrAllocTest, LengthPrefixContentAndTerminator) {
  const AllocCase& c = GetParam();
  BSTR b = c.make();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), c.chars);
  EXPECT_EQ(SysStringByteLen(b), c.bytes);
  EXPECT_EQ(PrefixOf(b), c.bytes);
  EXPECT_EQ(std::u16string(b, c.bytes / 2), c.text);
  const char* raw = reinterpret_cast<const char*>(b);
  // NUL right after the last byte, read as bytes and as a UTF-16 unit.
  EXPECT_EQ(raw[c.bytes], 0);
  // Rounding up steps over a unit that an odd last byte has half filled. For 3 bytes the index is
  // 2, so bytes 4 and 5 must be zero too.
  EXPECT_EQ(b[(c.bytes + 1) / 2], u'\0');
  SysFreeString(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, BstrAllocTest, ::testing::ValuesIn(kAllocCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BstrTest, OddByteLengthKeepsTheLastByte) {
  BSTR b = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(reinterpret_cast<const char*>(b)[2], 'c');
  SysFreeString(b);
}

TEST(BstrTest, NullBstrIsEmptyEverywhere) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);  // no effect
}

TEST(BstrTest, ReAllocFromTextInsideTheOldString) {
  BSTR b = SysAllocString(u"hello world");
  // The new text lies inside the string being replaced, so it must be copied before the old block
  // is released or overwritten.
  ASSERT_TRUE(SysReAllocString(&b, b + 6));
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"world");
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 1, 3));
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"orl");
  SysFreeString(b);
}

TEST(BstrTest, ReAllocToNullAndFromNull) {
  BSTR b = SysAllocString(u"x");
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  ASSERT_TRUE(SysReAllocString(&b, u"new"));
  EXPECT_EQ(std::u16string(b), u"new");
  SysFreeString(b);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
  EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
}

TEST(BstrTest, ReAllocLenWithoutTextKeepsOldText) {
  BSTR b = SysAllocString(u"abc");
  // Null text means resize: the old units survive up to the new length.
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 5));
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(std::u16string(b, 3), u"abc");
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 1));
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"a");
  EXPECT_EQ(b[1], u'\0');
  SysFreeString(b);
}

TEST(BstrTest, TooLargeAllocationFails) {
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  // 0x80000000 units need 2^32 bytes, one more than the 32-bit length prefix can express.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
}

}  // namespace
