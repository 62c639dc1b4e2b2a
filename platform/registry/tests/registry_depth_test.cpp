// Deep and wide trees: how deep keys may be created, deleting trees of any
// depth, and enumeration by index while the store changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry/registry_api.h"
#include "platform/registry/tests/registry_test_util.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

using zyl::test::kOk;

class RegistryDepthTest : public InstanceTest {};

std::u16string Chain(int levels) {
  std::u16string path;
  for (int i = 0; i < levels; ++i) path += i == 0 ? u"L" : u"\\L";
  return path;
}

LSTATUS Create(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (key) RegCloseKey(key);
  return rc;
}

bool Exists(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != kOk) return false;
  RegCloseKey(key);
  return true;
}

// Keys may be created 512 levels below the hive root and no deeper, whether
// in one call or level by level; what exists at any depth is deleted whole.
TEST_F(RegistryDepthTest, CreationStopsAt512Levels) {
  // "Software\Deep" is levels 1 and 2.
  Key deep(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Deep"));
  struct Case {
    const char* name;
    int levels;  // below Software\Deep
    LSTATUS result;
  } cases[] = {{"level 512 in one call", 510, kOk}, {"level 513 in one call", 511, ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Create(deep, Chain(c.levels)), c.result);
    EXPECT_EQ(Exists(deep, Chain(c.levels)), c.result == kOk);
  }
  // One more level below the deepest key.
  Key deepest;
  ASSERT_EQ(RegOpenKeyExW(deep, Chain(510).c_str(), 0, KEY_ALL_ACCESS, deepest.out()), kOk);
  EXPECT_EQ(Create(deepest, u"M"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Deep"), kOk);
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Deep"));
}

TEST_F(RegistryDepthTest, TreesOfAnyDepthAreDeletedWhole) {
  struct Case {
    const char* name;
    int levels;
  } cases[] = {{"1000 levels", 1000}, {"20000 levels", 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { Key made(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Deep\\Top")); }
    Key sibling(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Deep\\Sibling"));
    // Deeper than can be created: as an older or imported store may hold.
    ASSERT_EQ(RunStoreSql(root(), ChainSql(KeyIdSql({"SOFTWARE", "DEEP", "TOP"}), c.levels)), SQLITE_OK);
    ASSERT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Deep\\Top\\" + Chain(300)));

    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Deep\\Top"), kOk);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Deep\\Top"));
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Software\\Deep\\Sibling"));
    // Nothing of the tree is left behind in the store.
    EXPECT_EQ(QueryStoreNumber(root(), "SELECT count(*) FROM keys WHERE lname = X'004C'"), 0)
        << "keys of the deleted tree remain";
  }
}

std::vector<std::u16string> EnumerateAll(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD chars = 256;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc != kOk) {
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      break;
    }
    names.emplace_back(name, chars);
  }
  return names;
}

// Index i is the i-th subkey in name order at the time of the call, also
// when the calls skip about, alternate between keys, or the key changes
// between them (in this process or another connection).
TEST_F(RegistryDepthTest, EnumerationByIndexFollowsTheStore) {
  Key a(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\EnumA"));
  Key b(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\EnumB"));
  for (const char16_t* n : {u"k1", u"k3", u"k5", u"k7"}) {
    Key made(CreateKey(a, n));
    Key other(CreateKey(b, n));
  }
  auto at = [](HKEY key, DWORD index) {
    WCHAR name[256];
    DWORD chars = 256;
    LSTATUS rc = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    return rc == kOk ? std::u16string(name, chars) : u"<" + std::u16string(rc == ERROR_NO_MORE_ITEMS ? u"end" : u"error") + u">";
  };
  EXPECT_EQ(at(a, 0), u"k1");
  EXPECT_EQ(at(a, 1), u"k3");
  EXPECT_EQ(at(b, 2), u"k5") << "another key in between";
  EXPECT_EQ(at(a, 2), u"k5");
  { Key made(CreateKey(a, u"k2")); }  // before the position reached
  EXPECT_EQ(at(a, 3), u"k5") << "a key made before the position moves the rest";
  EXPECT_EQ(at(a, 4), u"k7");
  ASSERT_EQ(RunStoreSql(root(), "DELETE FROM keys WHERE lname = X'004B0031';"), SQLITE_OK);  // "K1" of both
  EXPECT_EQ(at(a, 4), u"<end>") << "another connection deleted one";
  EXPECT_EQ(at(a, 3), u"k7");
  EXPECT_EQ(at(a, 1), u"k3") << "going back";
  EXPECT_EQ(at(a, 0), u"k2");
  EXPECT_EQ(EnumerateAll(a), (std::vector<std::u16string>{u"k2", u"k3", u"k5", u"k7"}));
}

// The notification file is the product group's: a member that shortens it
// must not kill the registry's writers (nor its readers).
TEST_F(RegistryDepthTest, WritersSurviveAShortenedNotifyFile) {
  Key key(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Shortened"));
  ASSERT_EQ(SetDword(key, u"Before", 1), kOk);
  ASSERT_EQ(truncate((root() + "/run/registry.notify").c_str(), 0), 0);
  EXPECT_EQ(SetDword(key, u"After", 2), kOk);
  DWORD type = 0;
  std::string data;
  EXPECT_EQ(GetBytes(key, u"After", &type, &data), kOk);
  EXPECT_EQ(data, std::string("\x02\0\0\0", 4));
}

}  // namespace
}  // namespace zyl::test
