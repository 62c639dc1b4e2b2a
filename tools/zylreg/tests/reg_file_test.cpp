// Parsing and writing the .reg text form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry_api.h"
#include "tools/zylreg/reg_file.h"

namespace zyl::zylreg {
namespace {

std::string Utf16(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}
std::string Utf16z(const std::u16string& s) { return Utf16(s) + std::string(2, '\0'); }

const char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

TEST(RegFileParse, ValueFormsBecomeTheBytesWindowsStores) {
  std::string text = std::string(kHeader) +
                     "; a comment\r\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\T]\r\n"
                     "@=\"default\"\r\n"
                     "\"quoted \\\"name\\\"\"=\"back\\\\slash \\\"q\\\"\"\r\n"
                     "\"dw\"=dword:0000002a\r\n"
                     "\"bin\"=hex:01,ff,\\\r\n"
                     "    10\r\n"
                     "\"exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                     "\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                     "\"empty\"=hex:\r\n"
                     "\"custom\"=hex(1234):aa\r\n"
                     "\"gone\"=-\r\n"
                     "\r\n"
                     "[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n";
  ParseResult r = ParseRegFile(text);
  ASSERT_TRUE(r.ok) << r.error_line << ": " << r.error;
  struct Expect {
    RegOperation::Kind kind;
    int line;
    std::u16string name;
    DWORD type;
    std::string data;
  };
  const Expect expected[] = {
      {RegOperation::kKey, 4, u"", 0, ""},
      {RegOperation::kSetValue, 5, u"", REG_SZ, Utf16z(u"default")},
      {RegOperation::kSetValue, 6, u"quoted \"name\"", REG_SZ, Utf16z(u"back\\slash \"q\"")},
      {RegOperation::kSetValue, 7, u"dw", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {RegOperation::kSetValue, 8, u"bin", REG_BINARY, "\x01\xff\x10"},
      {RegOperation::kSetValue, 10, u"exp", REG_EXPAND_SZ, Utf16z(u"%A%")},
      {RegOperation::kSetValue, 11, u"q", REG_QWORD, std::string("\1\0\0\0\0\0\0\0", 8)},
      {RegOperation::kSetValue, 12, u"empty", REG_BINARY, ""},
      {RegOperation::kSetValue, 13, u"custom", 0x1234, "\xaa"},
      {RegOperation::kDeleteValue, 14, u"gone", 0, ""},
      {RegOperation::kDeleteKey, 16, u"", 0, ""},
  };
  ASSERT_EQ(r.operations.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.operations[i].kind, expected[i].kind);
    EXPECT_EQ(r.operations[i].line, expected[i].line);
    EXPECT_EQ(r.operations[i].name, expected[i].name);
    EXPECT_EQ(r.operations[i].type, expected[i].type);
    EXPECT_EQ(r.operations[i].data, expected[i].data);
  }
  EXPECT_EQ(r.operations.back().key, u"HKEY_LOCAL_MACHINE\\Software\\Old");
}

TEST(RegFileParse, EncodingsAndTheOldHeader) {
  // UTF-16LE with BOM.
  std::u16string wide = u"Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\Ä]\r\n\"ß\"=\"€\"\r\n";
  ParseResult r = ParseRegFile("\xFF\xFE" + Utf16(wide));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.operations.size(), 2u);
  EXPECT_EQ(r.operations[0].key, u"HKEY_CURRENT_USER\\Ä");
  EXPECT_EQ(r.operations[1].data, Utf16z(u"€"));
  // UTF-8 with BOM and LF line ends.
  r = ParseRegFile("\xEF\xBB\xBFWindows Registry Editor Version 5.00\n[HKLM\\x]\n\"a\"=\"\xC3\xA9\"\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.operations[1].data, Utf16z(u"é"));
  // REGEDIT4: 8-bit strings in hex(2)/hex(7) are stored as UTF-16.
  r = ParseRegFile("REGEDIT4\r\n\r\n[HKLM\\x]\r\n\"m\"=hex(7):61,00,62,00,00\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.operations[1].data, Utf16z(u"a") + Utf16z(u"b") + std::string(2, '\0'));
}

struct BadCase {
  const char* label;
  std::string text;
  int line;
};

TEST(RegFileParse, MalformedFilesAreRefusedWithTheLineNumber) {
  const std::string h = kHeader;  // lines 1 and 2
  const BadCase cases[] = {
      {"empty file", "", 1},
      {"no header", "[HKLM\\x]\r\n", 1},
      {"wrong header", "\r\nWindows Registry Editor Version 4.00\r\n", 2},
      {"value before any key", h + "\"a\"=\"b\"\r\n", 3},
      {"key without ]", h + "[HKLM\\x\r\n", 3},
      {"empty key", h + "[]\r\n", 3},
      {"name without closing quote", h + "[HKLM\\x]\r\n\"a=\"b\"\r\n", 4},
      {"no equals sign", h + "[HKLM\\x]\r\n\"a\" \"b\"\r\n", 4},
      {"string without closing quote", h + "[HKLM\\x]\r\n\"a\"=\"b\r\n", 4},
      {"text after string", h + "[HKLM\\x]\r\n\"a\"=\"b\" c\r\n", 4},
      {"dword too long", h + "[HKLM\\x]\r\n\"a\"=dword:123456789\r\n", 4},
      {"dword not hex", h + "[HKLM\\x]\r\n\"a\"=dword:xyz\r\n", 4},
      {"bad hex byte", h + "[HKLM\\x]\r\n\"ok\"=hex:01\r\n\"a\"=hex:01,zz\r\n", 5},
      {"bad hex after continuation", h + "[HKLM\\x]\r\n\"a\"=hex:01,\\\r\n  02,,03\r\n", 4},
      {"bad hex type", h + "[HKLM\\x]\r\n\"a\"=hex(q):01\r\n", 4},
      {"unknown data", h + "[HKLM\\x]\r\n\"a\"=word:1\r\n", 4},
      {"garbage line", h + "[HKLM\\x]\r\n\r\n; fine\r\nnonsense\r\n", 6},
      {"value under deleted key", h + "[-HKLM\\x]\r\n\"a\"=\"b\"\r\n", 4},
      {"odd UTF-16", std::string("\xFF\xFE\x41", 3), 1},
      {"invalid UTF-8", std::string("Windows Registry Editor Version 5.00\r\n[HKLM\\\xC3]\r\n"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ParseResult r = ParseRegFile(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_line, c.line) << r.error;
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.operations.empty());
  }
}

TEST(RegFileFormat, WrittenKeysParseBackToTheSameValues) {
  std::vector<RegValue> values = {
      {u"", REG_SZ, Utf16z(u"default")},
      {u"quote\"and\\slash", REG_SZ, Utf16z(u"a\"b\\c")},
      {u"unterminated", REG_SZ, Utf16(u"abc")},  // cannot be quoted: hex(1)
      {u"embedded nul", REG_SZ, Utf16z(std::u16string(u"a\0b", 3))},
      {u"dw", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
      {u"short dword", REG_DWORD, std::string("\x01\x02", 2)},
      {u"exp", REG_EXPAND_SZ, Utf16z(u"%PATH%")},
      {u"multi", REG_MULTI_SZ, Utf16z(u"x") + Utf16z(u"y") + std::string(2, '\0')},
      {u"q", REG_QWORD, std::string(8, '\x7f')},
      {u"long", REG_BINARY, std::string(300, '\x5a')},
      {u"none", REG_NONE, ""},
      {u"odd type", 0x20000, "\x01"},
  };
  std::u16string text = FormatHeader() + FormatKey(u"HKEY_LOCAL_MACHINE\\Software\\R", values);
  ParseResult r = ParseRegFile(EncodeUtf16File(text));
  ASSERT_TRUE(r.ok) << r.error_line << ": " << r.error;
  ASSERT_EQ(r.operations.size(), values.size() + 1);
  EXPECT_EQ(r.operations[0].key, u"HKEY_LOCAL_MACHINE\\Software\\R");
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.operations[i + 1].name, values[i].name);
    EXPECT_EQ(r.operations[i + 1].type, values[i].type);
    EXPECT_EQ(r.operations[i + 1].data, values[i].data);
  }
}

}  // namespace
}  // namespace zyl::zylreg
