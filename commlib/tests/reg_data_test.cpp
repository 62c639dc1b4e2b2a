/*
 * Checks the wide and ANSI registry helpers, which find a value through string resource ids for
 * its key, subkey and name or through literal paths. The string table below supplies the ids, and
 * the tests look at the registry directly where the helper's own answer would not be enough. The
 * helpers return 1 for success and 0 for failure, and a failed DWORD read still hands back the
 * caller's default. Both variants work on the same stored values.
 */
#include "commlib/reg_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "platform/module/string_resource.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

// The test executable's string table: the registry layout the tests address.
ZYL_STRING_TABLE_BEGIN
ZYL_STRING(10, u"Software\\ZylRegDataTest")
ZYL_STRING(11, u"Settings")
ZYL_STRING(12, u"Name")
ZYL_STRING(13, u"Count")
ZYL_STRING(14, u"Other")
ZYL_STRING(15, u"")
ZYL_STRING(16,
           u"Software\\ZylRegDataTest\\0123456789012345678901234567890123456789012345678901234567890123456789"
           u"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123"
           u"45678901234567890123456789012345678901234501234567890123456789012")
ZYL_STRING(17, u"Deep")
ZYL_STRING_TABLE_END

namespace {

// These match the ids in the string table above and must change with it; 99 has no entry there.
// The helpers take them in the order subkey, value name, key, although the path is joined as key,
// backslash, subkey.
constexpr UINT kKey = 10, kSub = 11, kName = 12, kCount = 13, kOther = 14, kEmpty = 15, kLongKey = 16,
               kDeep = 17, kMissing = 99;

// Each test runs in a fresh machine instance, so its registry starts empty.
class RegDataTest : public zyl::test::InstanceTest {
 protected:
  // Opens without creating, so the check itself cannot bring the key into being. The path is
  // relative to HKEY_CURRENT_USER.
  static bool KeyExists(LPCWSTR path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // Reads a value without the class under test, to show its stored type and exact length. `text`
  // keeps the terminator if one was stored and is meaningful only when the result is true.
  static bool Raw(LPCWSTR name, DWORD* type, std::u16string* text) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ZylRegDataTest\\Settings", 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    WCHAR buffer[128] = {};
    DWORD size = sizeof(buffer);
    LSTATUS status = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    // The registry reports bytes, so 24 bytes become 12 characters.
    if (text != nullptr) *text = std::u16string(buffer, size / sizeof(WCHAR));
    return status == ERROR_SUCCESS;
  }
  // The test executable itself, whose string table the helpers load the ids from.
  HINSTANCE self_ = GetModuleHandleW(nullptr);
};

TEST_F(RegDataTest, WideWriteReadRoundTripsWithTerminator) {
  CRegDataW data(self_);
  ASSERT_EQ(data.WriteRegString(kSub, kName, kKey, u"hello world"), 1);
  DWORD type = 0;
  std::u16string raw;
  ASSERT_TRUE(Raw(u"Name", &type, &raw));
  EXPECT_EQ(type, REG_SZ);
  // The explicit length keeps the terminator in the comparison: 11 characters plus one. Without it
  // the literal would end at the zero.
  EXPECT_EQ(raw, std::u16string(u"hello world\0", 12)) << "last character and terminator stored";
  WCHAR buffer[64];
  // Sizes are passed in bytes, for wide buffers too, hence sizeof and not an element count.
  ASSERT_EQ(data.ReadRegString(kSub, kName, kKey, buffer, sizeof(buffer)), 1);
  EXPECT_EQ(std::u16string(buffer), u"hello world");
  WCHAR literal[64];
  ASSERT_EQ(data.ReadRegString(u"Software\\ZylRegDataTest\\Settings", u"Name", literal, sizeof(literal)), 1);
  EXPECT_EQ(std::u16string(literal), u"hello world");
  EXPECT_EQ(data.ReadRegString(nullptr, u"Name", literal, sizeof(literal)), 0);
  EXPECT_EQ(data.ReadRegString(u"Software\\ZylRegDataTest\\Settings", nullptr, literal, sizeof(literal)), 0);
  WCHAR small[4];
  // Four characters are 8 bytes, while the stored text needs 24; the read fails and does not
  // report a shortened text as success.
  EXPECT_EQ(data.ReadRegString(kSub, kName, kKey, small, sizeof(small)), 0) << "buffer too small";
}

// Each kind of failed read must return 0 and still set the output to the default, here 77.
TEST_F(RegDataTest, DWordCasesWithDefaults) {
  CRegDataW data(self_);
  ASSERT_EQ(data.WriteRegDWord(kSub, kCount, kKey, 0xDEADBEEFu), 1);
  ASSERT_EQ(data.WriteRegString(kSub, kName, kKey, u"text"), 1);
  struct Case {
    const char* what;
    UINT sub, name, key;
    int result;
    DWORD value;
  } cases[] = {
      {"stored", kSub, kCount, kKey, 1, 0xDEADBEEFu},
      {"missing value", kSub, kOther, kKey, 0, 77},
      {"string value read as dword", kSub, kName, kKey, 0, 77},
      {"missing subkey id", kMissing, kCount, kKey, 0, 77},
      {"missing name id", kSub, kMissing, kKey, 0, 77},
      {"missing key id", kSub, kCount, kMissing, 0, 77},
      {"empty resource", kSub, kCount, kEmpty, 0, 77},
      {"missing key", kDeep, kCount, kKey, 0, 77},
  };
  for (const Case& c : cases) {
    // Starts at a value that is neither the stored one nor the default, so an output left
    // untouched is noticed.
    DWORD value = 5;
    EXPECT_EQ(data.ReadRegDWord(c.sub, c.name, c.key, value, 77), c.result) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
  DWORD value = 5;
  EXPECT_EQ(data.ReadRegDWord(nullptr, u"Count", value, 9), 0);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(data.ReadRegDWord(u"Software\\ZylRegDataTest\\Settings", u"Count", value, 9), 1);
  EXPECT_EQ(value, 0xDEADBEEFu);
  WCHAR buffer[32];
  EXPECT_EQ(data.ReadRegString(kSub, kCount, kKey, buffer, sizeof(buffer)), 0) << "dword read as string";
}

// Puts the unknown id and the empty entry in each of the three positions. The helpers must give up
// before creating any part of the path.
TEST_F(RegDataTest, MissingOrEmptyResourcesNeverTouchTheRegistry) {
  CRegDataW data(self_);
  struct Case {
    UINT sub, name, key;
  } cases[] = {{kMissing, kName, kKey}, {kSub, kMissing, kKey}, {kSub, kName, kMissing},
               {kEmpty, kName, kKey},   {kSub, kEmpty, kKey},   {kSub, kName, kEmpty}};
  for (const Case& c : cases) {
    EXPECT_EQ(data.WriteRegString(c.sub, c.name, c.key, u"x"), 0);
    EXPECT_EQ(data.WriteRegDWord(c.sub, c.name, c.key, 1), 0);
    DWORD value = 0;
    EXPECT_EQ(data.UpdateRegDWord(c.sub, c.name, c.key, value, 3), 0);
    // The update fails, yet the default still reaches the caller.
    EXPECT_EQ(value, 3u);
    WCHAR buffer[8] = {u'k', 0};
    EXPECT_EQ(data.UpdateRegString(c.sub, c.name, c.key, buffer, sizeof(buffer), u"d"), 0);
    // Checked after each round, so the first combination that creates a key is the one that fails.
    EXPECT_FALSE(KeyExists(u"Software\\ZylRegDataTest"));
  }
}

// An update reads an existing value and writes the default only if there is none. The DWORD and
// string forms differ in what the caller gets in the second case.
TEST_F(RegDataTest, UpdateWritesDefaultsOnlyWhenMissing) {
  CRegDataW data(self_);
  DWORD value = 1;
  ASSERT_EQ(data.UpdateRegDWord(kSub, kCount, kKey, value, 42), 1);
  // The DWORD form hands back the default it has just stored.
  EXPECT_EQ(value, 42u);
  DWORD stored = 0;
  ASSERT_EQ(data.ReadRegDWord(kSub, kCount, kKey, stored, 0), 1);
  EXPECT_EQ(stored, 42u);
  ASSERT_EQ(data.WriteRegDWord(kSub, kCount, kKey, 7), 1);
  ASSERT_EQ(data.UpdateRegDWord(kSub, kCount, kKey, value, 42), 1);
  // With 7 already stored, the default of 42 is neither returned nor written.
  EXPECT_EQ(value, 7u);
  ASSERT_EQ(data.ReadRegDWord(kSub, kCount, kKey, stored, 0), 1);
  EXPECT_EQ(stored, 7u) << "existing value not overwritten";

  WCHAR buffer[32] = {u'k', u'e', u'e', u'p', 0};
  ASSERT_EQ(data.UpdateRegString(kSub, kName, kKey, buffer, sizeof(buffer), u"default text"), 1);
  EXPECT_EQ(std::u16string(buffer), u"keep") << "the buffer is not filled with the default";
  // After an update that stored the default, a separate read is needed to obtain the text; the
  // update itself left the buffer alone.
  ASSERT_EQ(data.ReadRegString(kSub, kName, kKey, buffer, sizeof(buffer)), 1);
  EXPECT_EQ(std::u16string(buffer), u"default text");
  ASSERT_EQ(data.WriteRegString(kSub, kName, kKey, u"changed"), 1);
  ASSERT_EQ(data.UpdateRegString(kSub, kName, kKey, buffer, sizeof(buffer), u"default text"), 1);
  EXPECT_EQ(std::u16string(buffer), u"changed");
}

TEST_F(RegDataTest, JoinedPathLongerThan260ElementsFails) {
  // kLongKey is 253 characters: + "\" + "Settings" (8) + terminator = 263 > 260.
  WCHAR probe[300];
  // Pins the length that the sums in this test rest on. LoadStringW does not count the terminator.
  ASSERT_EQ(LoadStringW(self_, kLongKey, probe, 300), 253);
  CRegDataW wide(self_);
  CRegDataA narrow(self_);
  EXPECT_EQ(wide.WriteRegDWord(kSub, kCount, kLongKey, 1), 0);
  EXPECT_EQ(narrow.WriteRegDWord(kSub, kCount, kLongKey, 1), 0);
  DWORD value = 0;
  EXPECT_EQ(wide.ReadRegDWord(kSub, kCount, kLongKey, value, 8), 0);
  EXPECT_EQ(value, 8u);
  // Must come before the shorter path is written below, since that write creates the key.
  EXPECT_FALSE(KeyExists(u"Software\\ZylRegDataTest"));
  // 253 + "\" + "Deep" (4) + terminator = 259 fits.
  EXPECT_EQ(wide.WriteRegDWord(kDeep, kCount, kLongKey, 1), 1);
  // The ANSI helper accepts the same 259-element path and reads what the wide one wrote.
  EXPECT_EQ(narrow.ReadRegDWord(kDeep, kCount, kLongKey, value, 8), 1);
  EXPECT_EQ(value, 1u);
}

// Writes through a copy and reads through an assigned object, so both ways of copying must carry
// the root key along.
TEST_F(RegDataTest, RootKeyIsHonouredAndCopied) {
  HKEY root = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\ZylRegDataTest\\Root", &root), ERROR_SUCCESS);
  CRegDataW data(self_, root);
  CRegDataW copy(data);
  ASSERT_EQ(copy.WriteRegDWord(kSub, kCount, kKey, 11), 1);
  // The whole key and subkey path is created beneath the given root, not in place of it.
  EXPECT_TRUE(KeyExists(u"Software\\ZylRegDataTest\\Root\\Software\\ZylRegDataTest\\Settings"));
  CRegDataW user(self_);
  DWORD value = 0;
  EXPECT_EQ(user.ReadRegDWord(kSub, kCount, kKey, value, 3), 0) << "not under HKEY_CURRENT_USER";
  // Replaces the default root, HKEY_CURRENT_USER; the read that just failed now finds the 11.
  user = data;
  EXPECT_EQ(user.ReadRegDWord(kSub, kCount, kKey, value, 3), 1);
  EXPECT_EQ(value, 11u);
  // Closed by the test, after the last access that goes through this root.
  RegCloseKey(root);
}

TEST_F(RegDataTest, AnsiTwinSharesValuesWithWide) {
  CRegDataA narrow(self_);
  CRegDataW wide(self_);
  ASSERT_EQ(narrow.WriteRegString(kSub, kName, kKey, "ansi text"), 1);
  DWORD type = 0;
  std::u16string raw;
  ASSERT_TRUE(Raw(u"Name", &type, &raw));
  EXPECT_EQ(type, REG_SZ);
  // Text written through the ANSI helper is stored as UTF-16 with its terminator: 9 characters
  // plus one.
  EXPECT_EQ(raw, std::u16string(u"ansi text\0", 10));
  char buffer[64];
  ASSERT_EQ(narrow.ReadRegString(kSub, kName, kKey, buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "ansi text");
  ASSERT_EQ(narrow.ReadRegString("Software\\ZylRegDataTest\\Settings", "Name", buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "ansi text");
  EXPECT_EQ(narrow.ReadRegString(nullptr, "Name", buffer, sizeof(buffer)), 0);
  DWORD value = 0;
  EXPECT_EQ(narrow.ReadRegDWord(kSub, kName, kKey, value, 6), 0) << "string read as dword";
  EXPECT_EQ(value, 6u);
  // The count does not exist yet, so the update stores 19, which the wide helper then reads.
  EXPECT_EQ(narrow.UpdateRegDWord(kSub, kCount, kKey, value, 19), 1);
  EXPECT_EQ(wide.ReadRegDWord(kSub, kCount, kKey, value, 0), 1);
  EXPECT_EQ(value, 19u);
  EXPECT_EQ(narrow.ReadRegString(kSub, kCount, kKey, buffer, sizeof(buffer)), 0) << "dword read as string";
  std::strcpy(buffer, "mine");
  EXPECT_EQ(narrow.UpdateRegString(kSub, kOther, kKey, buffer, sizeof(buffer), "fallback"), 1);
  // As in the wide variant, the default goes to the registry and not into the caller's buffer.
  EXPECT_STREQ(buffer, "mine");
  WCHAR wbuffer[32];
  ASSERT_EQ(wide.ReadRegString(kSub, kOther, kKey, wbuffer, sizeof(wbuffer)), 1);
  EXPECT_EQ(std::u16string(wbuffer), u"fallback");
  EXPECT_EQ(narrow.WriteRegDWord(kMissing, kCount, kKey, 1), 0);
}

}  // namespace
