// Registry helpers over the instance's registry store.
#include "common/registry_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::CRegistryUtil;

// Exercises the registry helpers against the store of each test's own instance, so a test starts
// without this key and may count what it finds there. Values go in through the helpers, or through
// the raw registry call when a test needs a type or length of its own choosing, and are read back
// through the helper under test. One child process writes to the same store to show that changes
// from outside are seen. Strings handed out as BSTR belong to the test, which frees them through
// the fixture.
constexpr const WCHAR* kBase = u"Software\\Halvorn\\HollinTest";

class RegistryUtilTest : public zyl::test::InstanceTest {
 protected:
  // Stores any type and byte count directly. A failed ASSERT in here leaves only this function, so
  // the calling test would go on.
  static void SetRaw(const WCHAR* path, const WCHAR* name, DWORD type, const void* data,
                     DWORD bytes) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, path, name, type, data, bytes), ERROR_SUCCESS);
  }
  // Takes ownership: the text is freed here and must not be used afterwards. The copy goes by the
  // stored length, not up to the first terminator, so embedded or trailing nulls stay visible to
  // the comparison.
  static std::u16string TakeBstr(BSTR text) {
    std::u16string result(text, SysStringLen(text));
    SysFreeString(text);
    return result;
  }
};

TEST_F(RegistryUtilTest, DwordRoundTripAndDefaults) {
  // A missing value and a missing key both give the caller's default; the two different numbers
  // show that it is passed through.
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kBase, u"Missing", 77), 77u);
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey", u"X", 78), 78u);
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kBase, u"Level", 0x1234), S_OK);
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kBase, u"Level", 0), 0x1234u);
  // Eight bytes do not fit a DWORD, so the read falls back to the default 9 instead of cutting the
  // number short.
  const ULONGLONG wide = 5;
  SetRaw(kBase, u"Wide", REG_QWORD, &wide, sizeof(wide));
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kBase, u"Wide", 9),
            9u);  // more than 4 bytes
  // The type is not checked, only the size: the letter and its terminator are the bytes 61 00 00
  // 00, which read as 0x61.
  SetRaw(kBase, u"Text", REG_SZ, u"a", 4);
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kBase, u"Text", 9),
            0x61u);  // first 4 bytes
}

// Writes the DWORD given as argument to kBase "Level" of the instance.
ZYL_CHILD(registry_util_set_level) {
  // The parent's step compares the exit code with 0, so a failed write must end in another code.
  return CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kBase, u"Level",
                                 static_cast<DWORD>(std::stoul(args.at(0)))) == S_OK
             ? 0
             : 2;
}

// Settings are read at every connection and kept between reads: every kind
// of change is seen at the very next read.
TEST_F(RegistryUtilTest, DwordReadsSeeEveryChangeAtTheNextRead) {
  // The default 7 stands for "no value": no step writes 7, so reading it proves that the value is
  // gone.
  auto level = [] { return CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kBase, u"Level", 7); };
  const std::u16string sub = std::u16string(kBase) + u"\\Sub";
  // The steps build on each other and must stay in this order; expected is what "Level" reads
  // after the change, not what the change wrote. Writing 9 under the subkey, for example, leaves
  // the 2 from the child in place.
  const struct {
    const char* change;
    std::function<bool()> make;
    DWORD expected;
  } steps[] = {
      {"none yet", [] { return true; }, 7},
      {"written here",
       [] { return CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kBase, u"Level", 1) == S_OK; }, 1},
      {"read again", [] { return true; }, 1},
      {"written by another process",
       [] {
         // A child that ends with another code, or gives none in time, fails the step.
         return zyl::test::ChildProcess::Start("registry_util_set_level", {"2"})
                    .Wait(std::chrono::seconds(20)) == 0;
       },
       2},
      {"another value of another key written",
       [&] { return CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, sub.c_str(), u"Level", 9) == S_OK; },
       2},
      {"value deleted",
       [] { return CRegistryUtil::deleteValue(HKEY_LOCAL_MACHINE, kBase, u"Level") == S_OK; }, 7},
      {"written again",
       [] { return CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kBase, u"Level", 3) == S_OK; }, 3},
      {"key deleted", [] { return CRegistryUtil::deleteKey(HKEY_LOCAL_MACHINE, kBase) == S_OK; }, 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    // A change that fails stops the test, since the later expectations rest on it.
    ASSERT_TRUE(step.make());
    EXPECT_EQ(level(), step.expected);
  }
  // The key was deleted by the last step; writing a value creates it again.
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kBase, u"Level", 4), S_OK);
  EXPECT_EQ(level(), 4u);
  {
    // While this object lives, reads go to its own empty store and give the default 7; once it is
    // gone the first instance's 4 is back. A value kept from an earlier read must therefore not
    // carry over between instances.
    zyl::test::TempInstance other;  // another instance: its own settings
    EXPECT_EQ(level(), 7u);
  }
  EXPECT_EQ(level(), 4u);
}

TEST_F(RegistryUtilTest, StringForms) {
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kBase, u"Name", u"abc"), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kBase, u"Name", &text), S_OK);
  EXPECT_EQ(SysStringLen(text), 4u);  // counts the stored terminator
  EXPECT_EQ(TakeBstr(text), std::u16string(u"abc\0", 4));
  EXPECT_EQ(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kBase, u"Name", static_cast<BSTR*>(nullptr)),
            E_POINTER);

  WCHAR buffer[8];
  // The filler shows that the call writes the terminator itself: without it, the comparison below
  // would run on into the '#' characters.
  for (auto& c : buffer) c = u'#';
  ASSERT_EQ(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kBase, u"Name", buffer, 8), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  // "abc" needs four characters with its terminator, so room for three is refused.
  EXPECT_EQ(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kBase, u"Name", buffer, 3),
            HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  EXPECT_EQ(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, kBase, u"Missing", buffer, 8),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryUtilTest, BinaryChecksTheType) {
  const BYTE data[3] = {1, 2, 3};
  ASSERT_EQ(CRegistryUtil::setBinary(HKEY_LOCAL_MACHINE, kBase, u"Blob", data, 3), S_OK);
  BYTE read[8] = {};
  // Goes in as the room in the buffer and comes back as the size of the data, here 8 and then 3.
  DWORD bytes = sizeof(read);
  ASSERT_EQ(CRegistryUtil::getBinary(HKEY_LOCAL_MACHINE, kBase, u"Blob", read, &bytes), S_OK);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(read[2], 3);
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kBase, u"Number", 1), S_OK);
  // The earlier call left 3 here. Without the reset, the 4-byte number could be refused for its
  // size and not for its type.
  bytes = sizeof(read);
  EXPECT_EQ(CRegistryUtil::getBinary(HKEY_LOCAL_MACHINE, kBase, u"Number", read, &bytes),
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

TEST_F(RegistryUtilTest, ValueExistsOnlyForSmallValues) {
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kBase, u"Three", u"abc"), S_OK);
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kBase, u"Flag", 1), S_OK);
  // "abc" takes 8 bytes with its terminator and is reported as absent although it is stored, while
  // the 4-byte "Flag" is found. A false result therefore does not prove that a value is missing.
  EXPECT_FALSE(CRegistryUtil::valueExists(HKEY_LOCAL_MACHINE, kBase, u"Three"));
  EXPECT_TRUE(CRegistryUtil::valueExists(HKEY_LOCAL_MACHINE, kBase, u"Flag"));
  EXPECT_FALSE(CRegistryUtil::valueExists(HKEY_LOCAL_MACHINE, kBase, u"Missing"));
  EXPECT_TRUE(CRegistryUtil::keyExists(HKEY_LOCAL_MACHINE, kBase));
  EXPECT_FALSE(CRegistryUtil::keyExists(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey"));
}

TEST_F(RegistryUtilTest, EnumerationAndCounts) {
  const std::u16string base(kBase);
  // "B" is created before "A" so that the index checks below show subkeys coming in name order.
  // Writing below the base key also creates the base key itself.
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, (base + u"\\B").c_str(), u"v", 1), S_OK);
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, (base + u"\\A").c_str(), u"v", 1), S_OK);
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kBase, u"First", u"x"), S_OK);
  DWORD count = 99;
  ASSERT_EQ(CRegistryUtil::getNumSubKeys(HKEY_LOCAL_MACHINE, kBase, &count), S_OK);
  EXPECT_EQ(count, 2u);
  // Only the key's own values count: "First" does, the "v" of each subkey does not.
  ASSERT_EQ(CRegistryUtil::getNumValues(HKEY_LOCAL_MACHINE, kBase, &count), S_OK);
  EXPECT_EQ(count, 1u);
  // Set to a wrong number again to show that the failing call still writes 0.
  count = 99;
  EXPECT_EQ(CRegistryUtil::getNumValues(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey", &count),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(count, 0u);

  WCHAR name[64];
  ASSERT_EQ(CRegistryUtil::getSubkeyName(HKEY_LOCAL_MACHINE, kBase, 0, name, 64), S_OK);
  EXPECT_EQ(std::u16string(name), u"A");
  ASSERT_EQ(CRegistryUtil::getNthSubkey(HKEY_LOCAL_MACHINE, kBase, 1, name, 64), S_OK);
  EXPECT_EQ(std::u16string(name), u"B");
  // Indexes start at 0, so with two subkeys index 2 is the first past the end; this error is what
  // ends an enumeration loop.
  EXPECT_EQ(CRegistryUtil::getSubkeyName(HKEY_LOCAL_MACHINE, kBase, 2, name, 64),
            HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(CRegistryUtil::getNthSubkey(HKEY_LOCAL_MACHINE, kBase, 2, name, 64),
            HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));

  BSTR value_name = nullptr;
  DWORD type = 0, bytes = 0;
  ASSERT_EQ(CRegistryUtil::getValueInfo(HKEY_LOCAL_MACHINE, kBase, 0, &value_name, &type, &bytes),
            S_OK);
  EXPECT_EQ(TakeBstr(value_name), u"First");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // One letter and its terminator, two bytes each.
  EXPECT_EQ(bytes, 4u);
  // Past the end, null outputs are accepted and the end is still reported.
  EXPECT_EQ(CRegistryUtil::getValueInfo(HKEY_LOCAL_MACHINE, kBase, 1, nullptr, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
}

TEST_F(RegistryUtilTest, DeleteKeyTakesTheSubtree) {
  const std::u16string deep = std::u16string(kBase) + u"\\One\\Two";
  // Creates the levels in between as well, so the delete below has a real subtree to remove.
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, deep.c_str(), u"v", u"x"), S_OK);
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kBase, u"Gone", u"x"), S_OK);
  EXPECT_EQ(CRegistryUtil::deleteValue(HKEY_LOCAL_MACHINE, kBase, u"Gone"), S_OK);
  // Deleting a value that is already gone is reported as an error, not as success.
  EXPECT_EQ(CRegistryUtil::deleteValue(HKEY_LOCAL_MACHINE, kBase, u"Gone"),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CRegistryUtil::deleteKey(HKEY_LOCAL_MACHINE, kBase), S_OK);
  EXPECT_FALSE(CRegistryUtil::keyExists(HKEY_LOCAL_MACHINE, deep.c_str()));
  EXPECT_FALSE(CRegistryUtil::keyExists(HKEY_LOCAL_MACHINE, kBase));
}

// One key content and the exact text expected for it. The fill step is a plain function pointer,
// so the lambdas given for it cannot capture anything.
struct XmlCase {
  const char* label;
  void (*fill)(const WCHAR* path);
  std::u16string expected;
  friend void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.label; }
};

class Key2XmlTest : public RegistryUtilTest, public ::testing::WithParamInterface<XmlCase> {};

TEST_P(Key2XmlTest, WritesTextValuesOnly) {
  HKEY key = nullptr;
  // The key has to exist even when the case writes nothing, because a missing key makes key2XML
  // fail. The handle can be closed at once, as the later calls go by path.
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kBase, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  GetParam().fill(kBase);
  BSTR xml = nullptr;
  ASSERT_EQ(CRegistryUtil::key2XML(HKEY_LOCAL_MACHINE, kBase, u"Cfg", &xml), S_OK);
  EXPECT_EQ(TakeBstr(xml), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Key2XmlTest,
    ::testing::Values(XmlCase{"TextAndNumber",
                              [](const WCHAR* path) {
                                // The number is stored next to the text but must leave no element
                                // in the result.
                                CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, path, u"a", u"1");
                                CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, path, u"b", 2);
                              },
                              u"<Cfg><a>1</a></Cfg>"},
                      XmlCase{"EmptyKey", [](const WCHAR*) {}, u"<Cfg></Cfg>"},
                      XmlCase{"MultiStringGivesFirstString",
                              [](const WCHAR* path) {
                                // Eight characters are written out and the literal adds one more
                                // null, which makes 9 characters or 18 bytes and gives the list
                                // its closing empty string.
                                RegSetKeyValueW(HKEY_LOCAL_MACHINE, path, u"m", REG_MULTI_SZ,
                                                u"one\0two\0", 18);
                              },
                              u"<Cfg><m>one</m></Cfg>"},
                      XmlCase{"UnterminatedTextEndsAtItsData",
                              [](const WCHAR* path) {
                                // Four bytes are just "xy", stored without a terminator; the
                                // output must end there and not read on.
                                RegSetKeyValueW(HKEY_LOCAL_MACHINE, path, u"u", REG_SZ, u"xyz", 4);
                              },
                              u"<Cfg><u>xy</u></Cfg>"}),
    [](const ::testing::TestParamInfo<XmlCase>& info) { return std::string(info.param.label); });

TEST_F(RegistryUtilTest, Key2XmlOfMissingKeyLeavesOutputAlone) {
  // A marker that is never dereferenced. Finding it unchanged shows that this failure does not
  // touch the output, so callers must set their pointer themselves before the call.
  BSTR xml = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(CRegistryUtil::key2XML(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey", u"Cfg", &xml),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(xml, reinterpret_cast<BSTR>(0x1));
}

TEST_F(RegistryUtilTest, Key2XmlStopsAtAnOverlongNameButHandsOutTheText) {
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kBase, u"a", u"1"), S_OK);
  // The long name is written between "a" and "c". The expected text holds "a" alone, so the walk
  // stops at the name it cannot take and does not skip it to reach "c".
  const std::u16string long_name(200, u'n');
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kBase, long_name.c_str(), u"2"), S_OK);
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, kBase, u"c", u"3"), S_OK);
  BSTR xml = nullptr;
  EXPECT_EQ(CRegistryUtil::key2XML(HKEY_LOCAL_MACHINE, kBase, u"Cfg", &xml),
            HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  // The call failed but still closed the element and handed out a string, which the caller has to
  // free.
  EXPECT_EQ(TakeBstr(xml), u"<Cfg><a>1</a></Cfg>");
}

TEST_F(RegistryUtilTest, CloneBranchCopiesEveryLevelWithTypes) {
  // Source and target are siblings, so the copy never becomes part of what is being copied.
  const std::u16string source = std::u16string(kBase) + u"\\Source";
  const std::u16string target = std::u16string(kBase) + u"\\Target";
  const BYTE blob[2] = {9, 8};
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, source.c_str(), u"top", u"t"), S_OK);
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, (source + u"\\L1").c_str(), u"one", 1),
            S_OK);
  ASSERT_EQ(
      CRegistryUtil::setBinary(HKEY_LOCAL_MACHINE, (source + u"\\L1\\L2").c_str(), u"two", blob, 2),
      S_OK);
  ASSERT_EQ(CRegistryUtil::cloneBranch(HKEY_LOCAL_MACHINE, source.c_str(), HKEY_LOCAL_MACHINE,
                                       target.c_str()),
            S_OK);

  struct Expect {
    std::u16string path;
    const WCHAR* name;
    DWORD type;
    DWORD bytes;
  };
  // One value for each level, each of another type; "t" takes 4 bytes with its terminator.
  const Expect expected[] = {{target, u"top", REG_SZ, 4},
                             {target + u"\\L1", u"one", REG_DWORD, 4},
                             {target + u"\\L1\\L2", u"two", REG_BINARY, 2}};
  for (const Expect& e : expected) {
    DWORD type = 0, bytes = 0;
    // With no data buffer the call gives just type and size, and any type is accepted.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, e.path.c_str(), e.name, RRF_RT_ANY, &type, nullptr,
                           &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(bytes, e.bytes);
  }
  // Type and size alone would also match a wrong number, so one value is compared by content.
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, (target + u"\\L1").c_str(), u"one", 0), 1u);
}

TEST_F(RegistryUtilTest, CloneBranchOfMissingSourceFails) {
  EXPECT_EQ(CRegistryUtil::cloneBranch(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey",
                                       HKEY_LOCAL_MACHINE, u"Software\\Target"),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Needs no instance, since the roots are fixed handle values and no key is opened.
TEST(RegistryRootTextTest, PredefinedRootsAndOthers) {
  const std::pair<HKEY, std::u16string> cases[] = {
      {HKEY_CLASSES_ROOT, u"HKCR"},
      {HKEY_CURRENT_USER, u"HKCU"},
      {HKEY_LOCAL_MACHINE, u"HKLM"},
      {HKEY_USERS, u"HKUSERS"},
      {HKEY_PERFORMANCE_DATA, u"HK_PER_DATA"},
      {HKEY_CURRENT_CONFIG, u"HKCC"},
      {HKEY_DYN_DATA, u"HK_DYN_DATA"},
      {HKEY_CURRENT_USER_LOCAL_SETTINGS, u"HKCU_LOCAL_SETTINGS"},
      {reinterpret_cast<HKEY>(0x1234), u"?"},
  };
  for (const auto& [key, text] : cases)
    EXPECT_EQ(std::u16string(CRegistryUtil::HKEYToString(key)), text);
}

TEST_F(RegistryUtilTest, OpenKeyIsNotAPredefinedRoot) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kBase, &key), ERROR_SUCCESS);
  // A handle to a key opened under a root is not traced back to that root; it gets the same "?" as
  // an unknown value.
  EXPECT_EQ(std::u16string(CRegistryUtil::HKEYToString(key)), u"?");
  RegCloseKey(key);
}

}  // namespace
