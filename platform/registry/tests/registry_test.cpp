// Behaviour of the registry functions within one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/tests/registry_test_util.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

using Names = std::vector<std::u16string>;
using zyl::test::kOk;

// Gives the tests below their store: the fixture's root() is a directory path, and the registry
// calls made while the fixture is alive are expected to work on the store of that instance. The
// tests create keys under names of their own, hold them in Key so that the handle closes with the
// scope, and check each status before they trust the data that came with it.
class RegistryTest : public InstanceTest {};

// The change-notify file lives in the run directory, which the product group
// may write: a link planted in its place must not make the store change the
// mode of, grow or map the file the link points to.
TEST_F(RegistryTest, LinkPlantedAsTheNotifyFileIsNotFollowed) {
  // The target sits outside run, so a change to its mode or size can only come through the link.
  std::string precious = root() + "/precious";
  {
    FILE* f = std::fopen(precious.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // fputs adds no newline, so the file holds exactly the ten bytes that the size check at the
    // end expects.
    std::fputs("0123456789", f);
    std::fclose(f);
  }
  // The mode is set by hand because the one fopen gives depends on the umask of the process
  // running the test.
  ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
  // The directory and the link have to exist before the first registry call below. If the store
  // had made its own notify file first, symlink would fail and the case would not be tested.
  ASSERT_EQ(mkdir((root() + "/run").c_str(), 0770), 0);
  ASSERT_EQ(symlink(precious.c_str(), (root() + "/run/registry.notify").c_str()), 0);

  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\PlantedLink"));
  // The write itself must still succeed: a planted link may cost the store its notify file, but
  // not the ability to store values.
  EXPECT_EQ(SetDword(key, u"Value", 7), kOk);

  struct stat st;
  ASSERT_EQ(stat(precious.c_str(), &st), 0);
  // The mask drops the file type bits and keeps permissions plus the setuid, setgid and sticky
  // bits, so an added group right such as 0660 would show here.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 10);
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCaseAndKeepTheCaseOfCreation) {
  Key created(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\CaseTest\\MixedCase"));
  ASSERT_EQ(SetString(created, u"ValueName", u"one"), kOk);

  // out() hands over the raw handle slot without closing what is in it, so it is given a Key that
  // holds nothing yet.
  Key opened;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\casetest\\MIXEDcase", 0, KEY_ALL_ACCESS,
                          opened.out()),
            kOk);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(GetBytes(opened, u"VALUENAME", &type, &data), kOk);
  EXPECT_EQ(data, WideBytes(u"one"));

  // Writing through another spelling overwrites the same value, keeping the
  // first spelling.
  ASSERT_EQ(SetString(opened, u"valuename", u"two"), kOk);
  // Two things are checked at once: a single name means no second value was added, and its
  // spelling is that of the first write, not of the later "valuename".
  EXPECT_EQ(ValueNames(created), Names{u"ValueName"});
  ASSERT_EQ(GetBytes(created, u"ValueName", &type, &data), kOk);
  EXPECT_EQ(data, WideBytes(u"two"));

  // Creating with another spelling opens the existing key.
  HKEY again = nullptr;
  // The status is the same for a new and an existing key; only the disposition tells them apart.
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\CASETEST\\mixedcase", 0, nullptr, 0,
                            KEY_READ, nullptr, &again, &disposition),
            kOk);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);
  Key parent(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\CaseTest"));
  // One entry here shows that the second create added no sibling that differs in case alone.
  EXPECT_EQ(SubKeyNames(parent), Names{u"MixedCase"});

  // Non-ASCII letters fold too.
  ASSERT_EQ(SetString(created, u"Größe", u"x"), kOk);
  // Folding maps one character to one character: ß does not become SS, so the six-letter GRÖSSE is
  // a different name from the five-letter Größe. The next lookup changes only letters with a
  // one-to-one partner and does match.
  ASSERT_EQ(GetBytes(created, u"GRÖSSE", &type, &data), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(GetBytes(created, u"GRÖßE", &type, &data), kOk);
}

// One value to store and read back. The label serves both as the trace text and as the value's
// name, so labels must differ from each other.
struct TypeCase {
  const char* label;
  DWORD type;
  std::string bytes;
};

TEST_F(RegistryTest, EveryValueTypeKeepsItsTypeAndBytesExactly) {
  // Byte strings that contain zeros are built with an explicit length, because construction from a
  // plain literal stops at the first zero. The multi-string row is a, terminator, bc, terminator,
  // and a final empty string: 4 + 6 + 2 = 12 bytes. The unterminated string and the unknown type
  // number must come back untouched, with nothing added or refused.
  const TypeCase cases[] = {
      {"none, empty", REG_NONE, ""},
      {"none, bytes", REG_NONE, std::string("\x01\x02", 2)},
      {"string with terminator", REG_SZ, WideBytes(u"text")},
      {"string without terminator", REG_SZ, WideBytes(u"text", false)},
      {"empty string", REG_SZ, WideBytes(u"")},
      {"expandable string", REG_EXPAND_SZ, WideBytes(u"%HOME%\\x")},
      {"binary with zero bytes", REG_BINARY, std::string("\x00\xff\x00\x10", 4)},
      {"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
      {"big-endian dword", REG_DWORD_BIG_ENDIAN, std::string("\x12\x34\x56\x78", 4)},
      {"multi string", REG_MULTI_SZ, WideBytes(u"a") + WideBytes(u"bc") + std::string(2, '\0')},
      {"qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"unknown type number", 0x1234, "xyz"},
  };
  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Types"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Widens the label one char at a time, which is correct only while the labels are plain ASCII.
    std::u16string name(c.label, c.label + std::strlen(c.label));
    ASSERT_EQ(SetBytes(key, name, c.type, c.bytes), kOk);
    DWORD type = 0;
    std::string data;
    // GetBytes asks for the size first and then reads into a buffer of that size, so each row
    // covers both the size query and the data read, including a size of zero.
    ASSERT_EQ(GetBytes(key, name, &type, &data), kOk);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.bytes);
  }
}

TEST_F(RegistryTest, DefaultValueHasTheEmptyName) {
  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Default"));
  DWORD type = 0;
  DWORD size = 0;
  // The key exists but its default value was never set, which is reported as a missing value and
  // not as an empty string.
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Ten bytes are four characters and the terminator at two bytes each. The name is null here and
  // empty in the read and delete below: both spellings have to reach the same value.
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"dflt"), 10), kOk);
  std::string data;
  ASSERT_EQ(GetBytes(key, u"", &type, &data), kOk);
  EXPECT_EQ(data, WideBytes(u"dflt"));
  EXPECT_EQ(ValueNames(key), Names{u""});
  ASSERT_EQ(RegDeleteValueW(key, u""), kOk);
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, EnumerationOrderIsStableWhileEntriesComeAndGo) {
  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Order"));
  // The temporary Key closes its handle at the end of the statement; the created key stays in the
  // store.
  for (auto name : {u"beta", u"Alpha", u"gamma", u"Delta"}) Key(CreateKey(key, name));
  // Subkeys: case-insensitive name order.
  EXPECT_EQ(SubKeyNames(key), (Names{u"Alpha", u"beta", u"Delta", u"gamma"}));
  // The new key Charlie sorts into the middle of the list, so an order based on creation would put
  // it last and fail the check.
  ASSERT_EQ(RegDeleteKeyW(key, u"BETA"), kOk);
  Key(CreateKey(key, u"Charlie"));
  EXPECT_EQ(SubKeyNames(key), (Names{u"Alpha", u"Charlie", u"Delta", u"gamma"}));

  // Values: creation order; overwriting keeps the place, deleting closes the gap.
  for (auto name : {u"z", u"a", u"m", u"q"}) ASSERT_EQ(SetDword(key, name, 1), kOk);
  EXPECT_EQ(ValueNames(key), (Names{u"z", u"a", u"m", u"q"}));
  ASSERT_EQ(RegDeleteValueW(key, u"A"), kOk);
  ASSERT_EQ(SetDword(key, u"b", 2), kOk);
  ASSERT_EQ(SetDword(key, u"Z", 3), kOk);
  // Traced from z, a, m, q: deleting "A" removes a, b goes to the end, and writing "Z" changes the
  // first value in place without changing its spelling or position.
  EXPECT_EQ(ValueNames(key), (Names{u"z", u"m", u"q", u"b"}));

  // Index access past the end.
  WCHAR name[16];
  DWORD chars = 16;
  // Four values have the indexes 0 to 3, so 4 is the first index past the end. The enumeration
  // loops in the helpers rely on this status to stop.
  EXPECT_EQ(RegEnumValueW(key, 4, name, &chars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  // The count is an in and out parameter, so it is set to the buffer's capacity again before each
  // call.
  chars = 16;
  EXPECT_EQ(RegEnumKeyExW(key, 4, name, &chars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(RegEnumKeyW(key, 0, name, 16), kOk);
  EXPECT_EQ(std::u16string(name), u"Alpha");
}

TEST_F(RegistryTest, QueryInfoKeyReportsCountsMaximaClassAndWriteTime) {
  Key key;
  // A writable array, because the class parameter is a pointer to non-const characters.
  WCHAR cls[] = u"MyClass";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Info", 0, cls, 0, KEY_ALL_ACCESS,
                            nullptr, key.out(), nullptr),
            kOk);
  Key(CreateKey(key, u"short"));
  Key(CreateKey(key, u"a-longer-name"));
  ASSERT_EQ(SetDword(key, u"v", 1), kOk);
  ASSERT_EQ(SetString(key, u"longest value name", u"0123456789"), kOk);

  WCHAR class_buf[32];
  DWORD class_chars = 32, sub_keys = 0, max_sub = 0, max_class = 0, values = 0, max_name = 0,
        max_data = 0, sd = 99;
  FILETIME first{};
  ASSERT_EQ(RegQueryInfoKeyW(key, class_buf, &class_chars, nullptr, &sub_keys, &max_sub, &max_class,
                             &values, &max_name, &max_data, &sd, &first),
            kOk);
  EXPECT_EQ(std::u16string(class_buf), u"MyClass");
  // The length comes back without the terminator, although the capacity passed in has to leave
  // room for it.
  EXPECT_EQ(class_chars, 7u);
  EXPECT_EQ(sub_keys, 2u);
  EXPECT_EQ(max_sub, 13u);  // characters, without terminator
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_name, 18u);
  EXPECT_EQ(max_data, 22u);  // bytes: ten characters and the terminator
  // A FILETIME counts 100-nanosecond steps from the year 1601, so a present-day time has a
  // non-zero high half. Zero would mean that no write time was recorded.
  EXPECT_NE(first.dwHighDateTime, 0u);

  // Class buffer too small: ERROR_MORE_DATA with the length needed.
  class_chars = 3;
  EXPECT_EQ(RegQueryInfoKeyW(key, class_buf, &class_chars, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  // The length reported is the full 7 of "MyClass", not the 3 passed in, so a caller can allocate
  // 8 characters and ask again.
  EXPECT_EQ(class_chars, 7u);

  // The narrow form counts UTF-8 bytes.
  ASSERT_EQ(SetString(key, u"ééé", u"x"), kOk);  // 3 characters, 6 bytes in UTF-8
  ASSERT_EQ(SetString(key, u"data", u"ééééééééééé"), kOk);  // 24 bytes UTF-16, 23 UTF-8
  DWORD max_name_a = 0, max_data_a = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &max_name_a, &max_data_a, nullptr, nullptr),
            kOk);
  // Still 18: "longest value name" is ASCII and takes 18 bytes, while the new three-character name
  // takes only 6.
  EXPECT_EQ(max_name_a, 18u);
  // Eleven two-byte characters and one terminator byte make 23. Halving the UTF-16 size of 24
  // would give 12, too small for this text, so the narrow maximum has to be worked out from the
  // converted data.
  EXPECT_EQ(max_data_a, 23u);

  // The write time moves when a value changes.
  FILETIME second{};
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, &second),
            kOk);
  // Joins the two 32-bit halves, since comparing the low halves alone would go wrong when they
  // wrap. The check allows equality because two writes may fall within one step of the clock.
  auto ticks = [](FILETIME f) { return (uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime; };
  EXPECT_GE(ticks(second), ticks(first));
}

TEST_F(RegistryTest, SizeQueriesAndShortBuffers) {
  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Sizes"));
  ASSERT_EQ(SetString(key, u"name", u"abcdef"), kOk);

  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"name", nullptr, &type, nullptr, &size), kOk);
  EXPECT_EQ(type, REG_SZ);
  // Six characters and the terminator, two bytes each.
  EXPECT_EQ(size, 14u);

  BYTE small[4];
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueExW(key, u"name", nullptr, nullptr, small, &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  // On ERROR_MORE_DATA the size is overwritten with the 14 bytes needed, which is why it is set
  // again before each read into a buffer.
  EXPECT_EQ(size, 14u);
  // A data buffer without a size is refused as a bad parameter, since the call could not know how
  // much it may write.
  EXPECT_EQ(RegQueryValueExW(key, u"name", nullptr, nullptr, small, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegQueryValueExW(key, u"missing", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  // Enumeration: a short name buffer, then a short data buffer.
  WCHAR name[4];
  DWORD chars = 4;  // "name" needs 5 with the terminator
  EXPECT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  WCHAR name_ok[5];
  // Five characters now hold the name and its terminator, so the only thing left that can cause
  // ERROR_MORE_DATA is the four-byte data buffer.
  chars = 5;
  size = sizeof(small);
  EXPECT_EQ(RegEnumValueW(key, 0, name_ok, &chars, nullptr, &type, small, &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 14u);
  chars = 5;
  BYTE big[32];
  size = sizeof(big);
  ASSERT_EQ(RegEnumValueW(key, 0, name_ok, &chars, nullptr, &type, big, &size), kOk);
  // The two counts differ in kind: the name length leaves out the terminator, the data size
  // includes the one stored with the string.
  EXPECT_EQ(chars, 4u);
  EXPECT_EQ(size, 14u);

  Key(CreateKey(key, u"sub"));
  // "sub" fits into three characters only without its terminator, and the terminator counts.
  chars = 3;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
}

// The rights asked for on opening, and the status that each of four operations must then give on
// that handle.
struct AccessCase {
  const char* label;
  REGSAM access;
  LSTATUS query;
  LSTATUS set;
  LSTATUS enumerate;
  LSTATUS create_sub;
};

TEST_F(RegistryTest, RightsAreCheckedPerHandle) {
  constexpr LSTATUS D = ERROR_ACCESS_DENIED;
  // The single-right rows show that the operations are checked separately: KEY_SET_VALUE lets a
  // value be written but creates no subkey, while KEY_WRITE allows both. The view flags are
  // combined with ordinary rights and must neither add to them nor take away.
  const AccessCase cases[] = {
      {"KEY_READ", KEY_READ, kOk, D, kOk, D},
      {"KEY_WRITE", KEY_WRITE, D, kOk, D, kOk},
      {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, kOk, kOk, kOk, kOk},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, kOk, D, D, D},
      {"KEY_SET_VALUE", KEY_SET_VALUE, D, kOk, D, D},
      {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, D, D, kOk, D},
      {"GENERIC_READ", GENERIC_READ, kOk, D, kOk, D},
      {"KEY_READ with the 32-bit view flag", KEY_READ | KEY_WOW64_32KEY, kOk, D, kOk, D},
      {"KEY_WRITE with the 64-bit view flag", KEY_WRITE | KEY_WOW64_64KEY, D, kOk, D, kOk},
  };
  // This handle has full access and outlives the loop, so it can prepare and clean up whatever
  // rights the handle under test has.
  Key setup(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Rights"));
  ASSERT_EQ(SetDword(setup, u"v", 1), kOk);
  Key(CreateKey(setup, u"child"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Key key;
    // Opening succeeds for every row, even with few rights; refusals come later, from the
    // operation that lacks its right.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Rights", 0, c.access, key.out()), kOk);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), c.query);
    // Writes a second value, so that the "v" queried by each row is left alone.
    EXPECT_EQ(SetDword(key, u"w", 2), c.set);
    WCHAR name[16];
    DWORD chars = 16;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), c.enumerate);
    // Starts as null so that a refused create leaves nothing to close.
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key, u"new-child", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              c.create_sub);
    if (sub) RegCloseKey(sub);
    // Removes the key before the next row, so each create starts from the same state. The status
    // is ignored because rows with a refused create have nothing to delete.
    RegDeleteKeyW(setup, u"new-child");
  }
  // A handle without KEY_NOTIFY cannot be watched.
  Key write_only;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Rights", 0, KEY_WRITE, write_only.out()), kOk);
  // A real event is passed so that the missing right is the only reason left for the call to be
  // refused.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(RegNotifyChangeKeyValue(write_only, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  CloseHandle(event);
}

TEST_F(RegistryTest, Wow6432NodeIsTheSameKeyBothWays) {
  struct Case {
    const char* label;
    HKEY root;
    std::u16string written;
    std::u16string read;
  };
  // Each row writes through one spelling of a path and reads through the other. The first two rows
  // cover both directions under HKLM, and the others place the alias directly under HKCR, inside
  // Software\Classes and under HKCU.
  const Case cases[] = {
      {"HKLM 32-bit path written, plain read", HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Vendor\\A", u"Software\\Vendor\\A"},
      {"HKLM plain written, 32-bit read", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\B", u"software\\wow6432node\\Vendor\\B"},
      {"HKCR", HKEY_CLASSES_ROOT, u"Wow6432Node\\CLSID\\{1}", u"CLSID\\{1}"},
      {"HKCR through HKLM", HKEY_LOCAL_MACHINE, u"Software\\Classes\\Wow6432Node\\C", u"Software\\Classes\\C"},
      {"HKCU", HKEY_CURRENT_USER, u"Software\\Wow6432Node\\D", u"Software\\D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Key written(CreateKey(c.root, c.written));
    ASSERT_EQ(SetDword(written, u"v", 7), kOk);
    Key read;
    ASSERT_EQ(RegOpenKeyExW(c.root, c.read.c_str(), 0, KEY_READ, read.out()), kOk);
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(GetBytes(read, u"v", &type, &data), kOk);
    EXPECT_EQ(type, REG_DWORD);
  }
  // Opening a key below the alias from a handle on "Software" works too, and
  // the alias never appears as a subkey.
  Key software;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, software.out()), kOk);
  Key vendor;
  // Vendor was created by the first two rows, once through the alias and once without it. Here the
  // alias is the first component of a relative path, so it has to be recognised from the handle's
  // own position and not just from the start of a full path.
  EXPECT_EQ(RegOpenKeyExW(software, u"Wow6432Node\\Vendor", 0, KEY_READ, vendor.out()), kOk);
  for (const auto& name : SubKeyNames(software)) EXPECT_NE(name, u"Wow6432Node");
  // HKCR is HKLM\Software\Classes.
  Key classes;
  // This key was created through HKEY_CLASSES_ROOT in the loop above; finding it under HKLM shows
  // that the two roots share one set of keys.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{1}", 0, KEY_READ, classes.out()), kOk);
}

TEST_F(RegistryTest, DeletingKeys) {
  Key root(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Del"));
  // One call creates every missing key on the path, so tree, a, b and c all exist afterwards.
  Key(CreateKey(root, u"tree\\a\\b\\c"));
  Key(CreateKey(root, u"tree\\x"));
  {
    Key b;
    ASSERT_EQ(RegOpenKeyExW(root, u"tree\\a\\b", 0, KEY_ALL_ACCESS, b.out()), kOk);
    ASSERT_EQ(SetDword(b, u"v", 1), kOk);
  }
  // A key with subkeys is not deleted by RegDeleteKey.
  EXPECT_EQ(RegDeleteKeyW(root, u"tree"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // Here the parent exists and only the last component is missing; the view flag does not change
  // that result.
  EXPECT_EQ(RegDeleteKeyExW(root, u"tree\\missing", KEY_WOW64_32KEY, 0),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyW(root, u"tree\\x"), kOk);

  // A handle to a key that goes away reports ERROR_KEY_DELETED.
  Key b;
  // Opened before the tree is deleted, so that the handle outlives its key.
  ASSERT_EQ(RegOpenKeyExW(root, u"tree\\a\\b", 0, KEY_ALL_ACCESS, b.out()), kOk);
  ASSERT_EQ(RegDeleteTreeW(root, u"TREE"), kOk);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(b, u"v", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_KEY_DELETED));
  EXPECT_EQ(SetDword(b, u"w", 1), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  Key gone;
  // A lookup by path finds nothing and says so, whereas the handle opened earlier reports that its
  // key was deleted. Callers can tell the two cases apart.
  EXPECT_EQ(RegOpenKeyExW(root, u"tree\\a", 0, KEY_READ, gone.out()),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(SubKeyNames(root).empty());

  // RegDeleteTree without a subkey empties the key and keeps it.
  Key(CreateKey(root, u"k1\\k2"));
  ASSERT_EQ(SetDword(root, u"v", 1), kOk);
  ASSERT_EQ(RegDeleteTreeW(root, nullptr), kOk);
  EXPECT_TRUE(SubKeyNames(root).empty());
  EXPECT_TRUE(ValueNames(root).empty());
  // The same handle still accepts writes after the tree call, so the key was emptied in place and
  // not deleted and created again.
  EXPECT_EQ(SetDword(root, u"after", 1), kOk);

  // The shell's forms.
  Key(CreateKey(root, u"sh\\deep"));
  ASSERT_EQ(RegSetKeyValueW(root, u"sh", u"val", REG_DWORD, "\1\0\0\0", 4), kOk);
  EXPECT_EQ(SHDeleteValueW(root, u"sh", u"val"), kOk);
  EXPECT_EQ(SHDeleteValueW(root, u"sh", u"val"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Deletes sh along with its subkey deep, which RegDeleteKeyW would refuse as it did for tree
  // above.
  EXPECT_EQ(SHDeleteKeyW(root, u"sh"), kOk);
  EXPECT_EQ(SHDeleteKeyW(root, u"sh"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  // Hive roots stay.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // A null and an empty subkey both mean the key of the handle itself, so both spellings have to
  // be refused on a root.
  EXPECT_EQ(RegDeleteTreeW(HKEY_USERS, u""), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // Opening a key made earlier shows that the refused calls removed nothing on the way to their
  // error.
  Key still;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Del", 0, KEY_READ, still.out()), kOk);
}

TEST_F(RegistryTest, CopyTreeCopiesValuesAndSubkeysOverTheDestination) {
  Key source(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\CopySource"));
  ASSERT_EQ(SetDword(source, u"Port", 9000), kOk);
  ASSERT_EQ(SetString(source, u"", u"default text"), kOk);
  ASSERT_EQ(SetBytes(source, u"Blob", REG_BINARY, std::string("\0\1\2", 3)), kOk);
  {
    Key deep(CreateKey(source, u"Security\\Deep"));
    ASSERT_EQ(SetString(deep, u"Name", u"inner"), kOk);
  }
  Key dest(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\CopyDest"));
  // Port exists on both sides with different data and must be overwritten; Kept and Other exist
  // only in the destination and must survive. A copy that cleared the destination first would lose
  // them.
  ASSERT_EQ(SetDword(dest, u"Port", 1), kOk);
  ASSERT_EQ(SetDword(dest, u"Kept", 2), kOk);
  Key(CreateKey(dest, u"Other"));

  ASSERT_EQ(RegCopyTreeW(HKEY_LOCAL_MACHINE, u"Software\\CopySource", dest), kOk);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(GetBytes(dest, u"Port", &type, &data), kOk);
  EXPECT_EQ(type, REG_DWORD);
  // 9000 is 0x2328, stored low byte first as 28 23 00 00.
  EXPECT_EQ(data, std::string("\x28\x23\0\0", 4));  // 9000
  ASSERT_EQ(GetBytes(dest, u"", &type, &data), kOk);
  EXPECT_EQ(data, WideBytes(u"default text"));
  ASSERT_EQ(GetBytes(dest, u"Blob", &type, &data), kOk);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, std::string("\0\1\2", 3));
  EXPECT_EQ(GetBytes(dest, u"Kept", &type, &data), kOk);
  EXPECT_EQ(SubKeyNames(dest), (Names{u"Other", u"Security"}));
  Key deep;
  ASSERT_EQ(RegOpenKeyExW(dest, u"Security\\Deep", 0, KEY_READ, deep.out()), kOk);
  ASSERT_EQ(GetBytes(deep, u"Name", &type, &data), kOk);
  EXPECT_EQ(data, WideBytes(u"inner"));
  // The source is left as it was.
  EXPECT_EQ(SubKeyNames(source), (Names{u"Security"}));

  // Without a subkey the key itself is the source.
  Key second(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\CopySecond"));
  ASSERT_EQ(RegCopyTreeW(source, nullptr, second), kOk);
  // The values arrive in the source's creation order, with the default value as the empty name in
  // the middle.
  EXPECT_EQ(ValueNames(second), (Names{u"Port", u"", u"Blob"}));

  EXPECT_EQ(RegCopyTreeW(HKEY_LOCAL_MACHINE, u"Software\\NoSuchSource", dest),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // A destination opened for reading only takes nothing.
  Key readOnly;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\CopySecond", 0, KEY_READ, readOnly.out()), kOk);
  EXPECT_EQ(RegCopyTreeW(source, nullptr, readOnly), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
}

TEST_F(RegistryTest, NarrowFormsConvertStringsToUtf8) {
  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Narrow"));
  const char text[] = "h\xC3\xA9llo";  // "héllo", 6 bytes + terminator
  // sizeof counts the terminator, so seven bytes go in. The wide read below expects five
  // characters and a terminator, twelve bytes.
  ASSERT_EQ(RegSetValueExA(key, "Greeting", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)), kOk);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(GetBytes(key, u"greeting", &type, &data), kOk);
  EXPECT_EQ(data, WideBytes(u"héllo"));

  ASSERT_EQ(SetString(key, u"Wide", u"ü€"), kOk);
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "WIDE", nullptr, &type, nullptr, &size), kOk);
  EXPECT_EQ(size, 6u);  // 2 + 3 bytes and the terminator
  char buf[16];
  // The size query left 6 in this variable; the read needs the real capacity of the buffer.
  size = sizeof(buf);
  ASSERT_EQ(RegQueryValueExA(key, "wide", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), kOk);
  EXPECT_STREQ(buf, "\xC3\xBC\xE2\x82\xAC");

  // Binary data passes unchanged in both directions.
  ASSERT_EQ(RegSetValueExA(key, "Bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\xff\x00"), 2), kOk);
  ASSERT_EQ(GetBytes(key, u"Bin", &type, &data), kOk);
  EXPECT_EQ(data, std::string("\xff\x00", 2));

  // Narrow enumeration, opening and creation.
  char name[32];
  DWORD chars = sizeof(name);
  size = sizeof(buf);
  // Index 0 is Greeting because values are listed in creation order and it was written first.
  ASSERT_EQ(RegEnumValueA(key, 0, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), kOk);
  EXPECT_STREQ(name, "Greeting");
  EXPECT_STREQ(buf, text);
  Key sub;
  ASSERT_EQ(RegCreateKeyExA(key, "K\xC3\xA4se", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, sub.out(), nullptr), kOk);
  chars = sizeof(name);
  ASSERT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), kOk);
  EXPECT_STREQ(name, "K\xC3\xA4se");
  // Counted in UTF-8 bytes without the terminator: K, two bytes for ä, s and e make 5, although
  // the name has four characters.
  EXPECT_EQ(chars, 5u);
  Key opened;
  // C3 84 is Ä and C3 A4 is ä, so the match needs conversion from UTF-8 before case is folded;
  // folding single bytes as ASCII would miss it.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NARROW\\K\xC3\x84SE", 0, KEY_READ, opened.out()), kOk);
  EXPECT_EQ(RegDeleteValueA(key, "BIN"), kOk);
  EXPECT_EQ(RegDeleteKeyA(key, "k\xC3\xA4se"), kOk);
  // Ill-formed UTF-8 is refused.
  EXPECT_EQ(RegOpenKeyExA(key, "\xC3", 0, KEY_READ, opened.out()),
            static_cast<LSTATUS>(ERROR_NO_UNICODE_TRANSLATION));
}

// One RegGetValueW call and its result. The type and bytes are compared only when the expected
// status is kOk, so failing rows leave them at 0 and empty.
struct GetValueCase {
  const char* label;
  const char16_t* value;
  DWORD flags;
  LSTATUS status;
  DWORD type;
  std::string bytes;
};

TEST_F(RegistryTest, GetValueFiltersTypesExpandsAndTerminates) {
  // Expansion reads the environment of this process, so the variable is set before the first read
  // and removed at the end of the test.
  setenv("ZYL_REG_TEST_DIR", "/opt/x", 1);
  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Get\\Sub"));
  ASSERT_EQ(SetBytes(key, u"sz", REG_SZ, WideBytes(u"abc")), kOk);
  ASSERT_EQ(SetBytes(key, u"unterminated", REG_SZ, WideBytes(u"abc", false)), kOk);
  ASSERT_EQ(SetBytes(key, u"exp", REG_EXPAND_SZ, WideBytes(u"%ZYL_REG_TEST_DIR%\\bin;%NO_SUCH_VAR_X%")), kOk);
  // Names ignore case; an unknown reference stays whole and its closing %
  // opens nothing, as ExpandEnvironmentStrings has it.
  ASSERT_EQ(SetBytes(key, u"exp2", REG_EXPAND_SZ, WideBytes(u"%zyl_reg_test_dir%;%NO_SUCH_VAR_X%ZYL_REG_TEST_DIR%")), kOk);
  ASSERT_EQ(SetDword(key, u"dw", 0x11223344), kOk);
  ASSERT_EQ(SetBytes(key, u"bin4", REG_BINARY, "\1\2\3\4"), kOk);
  ASSERT_EQ(SetBytes(key, u"bin3", REG_BINARY, "\1\2\3"), kOk);
  // The last string is stored without its terminator and the list without its closing one. The 6
  // bytes stored must come back as 4 + 4 + 2 = 10.
  ASSERT_EQ(SetBytes(key, u"multi", REG_MULTI_SZ, WideBytes(u"a") + WideBytes(u"b", false)), kOk);
  ASSERT_EQ(SetBytes(key, u"q", REG_QWORD, std::string(8, '\x01')), kOk);
  constexpr LSTATUS U = ERROR_UNSUPPORTED_TYPE;
  // RRF_RT_DWORD accepts both REG_DWORD and REG_BINARY, but only with four bytes of data. The
  // three-byte binary therefore passes the type filter and fails on size with
  // ERROR_DATATYPE_MISMATCH, while a type outside the filter gives ERROR_UNSUPPORTED_TYPE. An
  // expanded string is reported as REG_SZ; with RRF_NOEXPAND it keeps REG_EXPAND_SZ and its raw
  // text.
  const GetValueCase cases[] = {
      {"string as string", u"sz", RRF_RT_REG_SZ, kOk, REG_SZ, WideBytes(u"abc")},
      {"string gets its terminator", u"unterminated", RRF_RT_REG_SZ, kOk, REG_SZ, WideBytes(u"abc")},
      {"string refused as dword", u"sz", RRF_RT_REG_DWORD, U, 0, ""},
      {"expanded from the environment", u"exp", RRF_RT_REG_SZ, kOk, REG_SZ, WideBytes(u"/opt/x\\bin;%NO_SUCH_VAR_X%")},
      {"expanded as ExpandEnvironmentStrings does", u"exp2", RRF_RT_REG_SZ, kOk, REG_SZ, WideBytes(u"/opt/x;%NO_SUCH_VAR_X%ZYL_REG_TEST_DIR%")},
      {"not expanded", u"exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, kOk, REG_EXPAND_SZ, WideBytes(u"%ZYL_REG_TEST_DIR%\\bin;%NO_SUCH_VAR_X%")},
      {"expandable filter needs RRF_NOEXPAND", u"exp", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, ""},
      {"expandable among other types", u"exp", RRF_RT_REG_EXPAND_SZ | RRF_RT_REG_MULTI_SZ | RRF_NOEXPAND, kOk, REG_EXPAND_SZ, WideBytes(u"%ZYL_REG_TEST_DIR%\\bin;%NO_SUCH_VAR_X%")},
      {"dword", u"dw", RRF_RT_REG_DWORD, kOk, REG_DWORD, "\x44\x33\x22\x11"},
      {"dword through RRF_RT_DWORD", u"dw", RRF_RT_DWORD, kOk, REG_DWORD, "\x44\x33\x22\x11"},
      {"4-byte binary as RRF_RT_DWORD", u"bin4", RRF_RT_DWORD, kOk, REG_BINARY, "\1\2\3\4"},
      {"3-byte binary as RRF_RT_DWORD", u"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, ""},
      {"binary refused as string", u"bin4", RRF_RT_REG_SZ, U, 0, ""},
      {"multi-string gets both terminators", u"multi", RRF_RT_REG_MULTI_SZ, kOk, REG_MULTI_SZ, WideBytes(u"a") + WideBytes(u"b") + std::string(2, '\0')},
      {"qword", u"q", RRF_RT_QWORD, kOk, REG_QWORD, std::string(8, '\x01')},
      {"anything", u"q", RRF_RT_ANY, kOk, REG_QWORD, std::string(8, '\x01')},
      {"anything expands", u"exp", RRF_RT_ANY, kOk, REG_SZ, WideBytes(u"/opt/x\\bin;%NO_SUCH_VAR_X%")},
      {"missing", u"none", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, ""},
      {"no type allowed", u"sz", 0, ERROR_INVALID_PARAMETER, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DWORD type = 0, size = 0;
    // The first call passes no buffer and gets the size alone. Filter and type errors must already
    // show here, before a caller allocates anything.
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Get\\Sub", c.value, c.flags, &type, nullptr, &size);
    ASSERT_EQ(rc, c.status);
    if (rc != kOk) continue;
    // The size has to be that of the finished result, after expansion and added terminators,
    // because the second call gets a buffer of exactly this length.
    EXPECT_EQ(size, c.bytes.size());
    std::string data(size, '\0');
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Get\\Sub", c.value, c.flags, &type, data.data(), &size), kOk);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.bytes);
  }
  // A short buffer: ERROR_MORE_DATA with the size; RRF_ZEROONFAILURE clears it.
  BYTE small[4] = {9, 9, 9, 9};
  DWORD size = sizeof(small);
  EXPECT_EQ(RegGetValueW(key, nullptr, u"sz", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, small, &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(small[0], 0);
  // Narrow form: UTF-8 and a terminator.
  char narrow[16];
  size = sizeof(narrow);
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Get\\Sub", "unterminated", RRF_RT_REG_SZ, nullptr, narrow, &size), kOk);
  // Three bytes of text and the terminator that the stored value lacks.
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(narrow, "abc");
  unsetenv("ZYL_REG_TEST_DIR");
}

TEST_F(RegistryTest, HandlesAndPredefinedRoots) {
  // Closing a predefined root succeeds but must not make it unusable: the calls below go on using
  // HKEY_LOCAL_MACHINE.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), kOk);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), kOk);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  // Held as a plain HKEY and not in Key, because this test closes it by hand and then closes it
  // again on purpose.
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Handles");
  EXPECT_EQ(RegCloseKey(key), kOk);
  EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegSetKeyValueW(HKEY_DYN_DATA, nullptr, u"v", REG_DWORD, "\0\0\0\0", 4),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  // Disposition, options, class-less legacy forms.
  HKEY created = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Handles\\Volatile", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &created, &disposition), kOk);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(created);
  // A path is relative to the handle given, so a leading backslash is refused and not skipped.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"\\Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &created, nullptr),
            static_cast<LSTATUS>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Link", 0, nullptr, REG_OPTION_CREATE_LINK,
                            KEY_ALL_ACCESS, nullptr, &created, nullptr),
            static_cast<LSTATUS>(ERROR_NOT_SUPPORTED));
  Key legacy;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"Software\\Handles\\Legacy", legacy.out()), kOk);
  Key legacy_open;
  ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"Software\\Handles\\Legacy", legacy_open.out()), kOk);
  EXPECT_EQ(RegFlushKey(legacy_open), kOk);

  // A handle from CloseHandle's point of view is an ordinary handle.
  HKEY via_table = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Handles\\Table");
  EXPECT_TRUE(CloseHandle(static_cast<HANDLE>(via_table)));

  // HKEY_CURRENT_USER and RegOpenCurrentUser are the same key.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, u"Software\\Mine", u"v", REG_DWORD, "\5\0\0\0", 4), kOk);
  Key user;
  ASSERT_EQ(RegOpenCurrentUser(KEY_READ, user.out()), kOk);
  DWORD value = 0;
  size = 4;
  // Written through HKEY_CURRENT_USER and read through the other handle in another case, so the
  // value 5 can only come from the same key.
  ASSERT_EQ(RegGetValueW(user, u"SOFTWARE\\MINE", u"v", RRF_RT_REG_DWORD, nullptr, &value, &size), kOk);
  EXPECT_EQ(value, 5u);
  // The same key is also reachable by path, under the subkey "0" of HKEY_USERS.
  ASSERT_EQ(RegGetValueW(HKEY_USERS, u"0\\Software\\Mine", u"v", RRF_RT_REG_DWORD, nullptr, &value, &size), kOk);
}

TEST_F(RegistryTest, EachInstanceHasItsOwnStore) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Mark", u"v", REG_DWORD, "\1\0\0\0", 4), kOk);
  {
    // While this object lives, the predefined roots lead to its own store. The inner scope ends it
    // before the last open, which must then find the first store again with the mark still in it.
    TempInstance other;
    Key missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Mark", 0, KEY_READ, missing.out()),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  }
  Key back;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Mark", 0, KEY_READ, back.out()), kOk);
}

}  // namespace
}  // namespace zyl::test
