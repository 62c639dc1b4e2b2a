/*
 * Checks the string lookup calls against two tables, one built into this executable and one in a
 * library loaded for the test. Id 1 has a different text in each, so a result also shows which
 * module was searched. The cases cover copying, truncation, missing ids, the size-zero form that
 * hands out a pointer, and conversion to bytes.
 */
#include "platform/module/string_resource.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/module/module.h"

// The executable's own table.
ZYL_STRING_TABLE_BEGIN
ZYL_STRING(1, u"executable one")
ZYL_STRING(2, u"abcdef")
ZYL_STRING_TABLE_END

namespace {

// Holds one reference to a library for the length of a test. A failed load leaves a null module,
// so tests assert on get() before use.
class Library {
 public:
  explicit Library(const WCHAR* name = u"ZylStrProbe.dll") : module_(LoadLibraryW(name)) {}
  ~Library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

// size counts UTF-16 units with the terminator, result without it: size 11 for "library one"
// leaves room for 10 units, "library on".
struct WideCase {
  bool library;
  UINT id;
  int size;
  int result;
  std::u16string text;
};

TEST(LoadString, WideCopiesAndTruncates) {
  Library lib;
  ASSERT_NE(lib.get(), nullptr);
  const WideCase cases[] = {
      {true, 1, 100, 11, u"library one"},      {true, 1, 12, 11, u"library one"},
      {true, 1, 11, 10, u"library on"},        {true, 1, 1, 0, u""},
      {true, 7, 2, 1, u"x"},                   {true, 65535, 50, 7, u"Gr\u00fc\u00dfe \u20ac"},
      {false, 1, 100, 14, u"executable one"},  {false, 2, 4, 3, u"abc"},
  };
  for (const WideCase& c : cases) {
    WCHAR buffer[128];
    // The filler shows how far the call wrote. With result 10 the terminator sits at index 10, and
    // index 11 must still be '#'.
    for (WCHAR& ch : buffer) ch = u'#';
    HINSTANCE module = c.library ? lib.get() : GetModuleHandleW(nullptr);
    EXPECT_EQ(LoadStringW(module, c.id, buffer, c.size), c.result) << c.id << " " << c.size;
    EXPECT_EQ(std::u16string(buffer), c.text) << c.id << " " << c.size;
    EXPECT_EQ(buffer[c.result + 1], u'#') << "wrote past the terminator";
  }
}

TEST(LoadString, NullInstanceIsTheExecutable) {
  WCHAR buffer[32];
  EXPECT_EQ(LoadStringW(nullptr, 2, buffer, 32), 6);
  EXPECT_EQ(std::u16string(buffer), u"abcdef");
}

TEST(LoadString, UnknownAndEmptyIdsFail) {
  Library lib;
  ASSERT_NE(lib.get(), nullptr);
  // A module without a table of its own finds none, though the executable
  // and another loaded library have entries with the id.
  Library without_table(u"ZylModProbe.dll");
  ASSERT_NE(without_table.get(), nullptr);
  // Some of these ids exist in the other module's table, so a lookup that strayed there would
  // succeed.
  struct Case {
    HINSTANCE module;
    UINT id;
  } cases[] = {{lib.get(), 2},  {lib.get(), 9}, {lib.get(), 0}, {GetModuleHandleW(nullptr), 7},
               {nullptr, 3},    {without_table.get(), 1}};
  for (const Case& c : cases) {
    WCHAR wide[16] = {u'z', 0};
    char narrow[16] = {'z', 0};
    SetLastError(0);
    EXPECT_EQ(LoadStringW(c.module, c.id, wide, 16), 0) << c.id;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND) << c.id;
    SetLastError(0);
    EXPECT_EQ(LoadStringA(c.module, c.id, narrow, 16), 0) << c.id;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND) << c.id;
    const WCHAR* pointer = u"unchanged";
    EXPECT_EQ(LoadStringW(c.module, c.id, reinterpret_cast<LPWSTR>(&pointer), 0), 0) << c.id;
  }
}

// With size 0 the buffer argument is really the address of a pointer, which receives the text's
// place in the table. The string is built from the returned length, not from a terminator, and the
// pointer is used only while lib keeps the library loaded.
TEST(LoadString, SizeZeroReturnsReadOnlyPointer) {
  Library lib;
  ASSERT_NE(lib.get(), nullptr);
  const WCHAR* pointer = nullptr;
  ASSERT_EQ(LoadStringW(lib.get(), 1, reinterpret_cast<LPWSTR>(&pointer), 0), 11);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(std::u16string(pointer, 11), u"library one");
  const WCHAR* second = nullptr;
  ASSERT_EQ(LoadStringW(lib.get(), 1, reinterpret_cast<LPWSTR>(&second), 0), 11);
  EXPECT_EQ(second, pointer) << "points into the table itself";
}

// Sizes and results count UTF-8 bytes here. The text of id 65535 has 7 UTF-16 units but 11 bytes:
// two letters take 2 bytes each, the euro sign 3 and the other four 1 each.
TEST(LoadString, AnsiConvertsAndTruncatesBytes) {
  Library lib;
  ASSERT_NE(lib.get(), nullptr);
  struct Case {
    UINT id;
    int size;
    int result;
    std::string text;
  } cases[] = {{1, 100, 11, "library one"},
               {1, 5, 4, "libr"},
               {65535, 50, 11, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
               {7, 1, 0, ""}};
  for (const Case& c : cases) {
    char buffer[64];
    for (char& ch : buffer) ch = '#';
    EXPECT_EQ(LoadStringA(lib.get(), c.id, buffer, c.size), c.result) << c.id;
    EXPECT_EQ(std::string(buffer), c.text) << c.id;
  }
  char buffer[8];
  EXPECT_EQ(LoadStringA(GetModuleHandleW(nullptr), 1, buffer, 8), 7);
  EXPECT_EQ(std::string(buffer), "executa");
}

// Id 1 exists in the executable, so the failure is due to the buffer.
TEST(LoadString, NullBufferFails) {
  EXPECT_EQ(LoadStringW(nullptr, 1, nullptr, 10), 0);
  EXPECT_EQ(LoadStringA(nullptr, 1, nullptr, 10), 0);
}

}  // namespace
