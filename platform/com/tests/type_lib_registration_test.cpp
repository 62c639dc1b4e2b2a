// Registration of type libraries in the instance's registry store.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/com/classes_root.h"
#include "platform/com/tests/type_lib_test_util.h"
#include "platform/com/type_lib_registration.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "probe_automation.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::test::Bstr;
using zyl::test::Ref;

class TypeLibRegistration : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    std::string p = std::string(zyl::platform::LibraryDirectory()) + "/probe_automation.tlb";
    // Each byte becomes one UTF-16 unit, which is correct only while the library path is plain
    // ASCII.
    path_.assign(p.begin(), p.end());
  }
  // Reads one string value below HKEY_CLASSES_ROOT; a null name selects the key's default value. A
  // missing key, a missing value, another value type and text too long for the buffer all come
  // back as "<missing>", so a comparison fails with readable text.
  static std::u16string Value(const std::u16string& key, const char16_t* name = nullptr) {
    char16_t buf[512] = {};
    // The size is given in bytes: 512 units of 2 bytes make 1024.
    DWORD bytes = sizeof buf;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) != ERROR_SUCCESS)
      return u"<missing>";
    return buf;
  }
  std::u16string path_;
};

const char16_t kLibKey[] = u"TypeLib\\{4C1E2A10-7B3D-4F61-9E2A-0D5C8B7A6F00}";
const char16_t kItemKey[] = u"Interface\\{4C1E2A10-7B3D-4F61-9E2A-0D5C8B7A6F10}";
const char16_t kListKey[] = u"Interface\\{4C1E2A10-7B3D-4F61-9E2A-0D5C8B7A6F11}";

TEST_F(TypeLibRegistration, RegisterQueryLoadAndUnregister) {
  Ref<ITypeLib> lib;
  // REGKIND_REGISTER makes this one call both load the file and write the registry entries that
  // are checked next.
  ASSERT_EQ(LoadTypeLibEx(path_.c_str(), REGKIND_REGISTER, lib.out()), S_OK);

  EXPECT_EQ(Value(std::u16string(kLibKey) + u"\\2.3"), u"Probe Automation Library");
  // The path sits below the version, the locale (0 is neutral) and the platform.
  EXPECT_EQ(Value(std::u16string(kLibKey) + u"\\2.3\\0\\win64"), path_);
  EXPECT_EQ(Value(kItemKey), u"IProbeItem");
  EXPECT_EQ(Value(std::u16string(kItemKey) + u"\\TypeLib"), u"{4C1E2A10-7B3D-4F61-9E2A-0D5C8B7A6F00}");
  EXPECT_EQ(Value(std::u16string(kItemKey) + u"\\TypeLib", u"Version"), u"2.3");
  EXPECT_EQ(Value(kListKey), u"<missing>") << "a vtable-only interface is not an automation interface";

  // The major version must match exactly, while the registered minor version must be at least the
  // one requested. With 2.3 registered, 2.0 is found, but 2.4, 3.0 and 1.3 are not.
  struct Case {
    USHORT major, minor;
    LCID lcid;
    HRESULT expected;
  } cases[] = {
      {2, 3, 0, S_OK},
      {2, 0, 0, S_OK},        // an older minor version is served by 2.3
      {2, 3, 0x0409, S_OK},   // falls back to the neutral locale
      {2, 4, 0, TYPE_E_LIBNOTREGISTERED},
      {3, 0, 0, TYPE_E_LIBNOTREGISTERED},
      {1, 3, 0, TYPE_E_LIBNOTREGISTERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " lcid " << c.lcid);
    Bstr path;
    EXPECT_EQ(QueryPathOfRegTypeLib(LIBID_ProbeAutomationLib, c.major, c.minor, c.lcid, path.out()), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(path.str(), path_);
    }
  }

  Ref<ITypeLib> by_id;
  ASSERT_EQ(LoadRegTypeLib(LIBID_ProbeAutomationLib, 2, 3, 0, by_id.out()), S_OK);
  Ref<ITypeInfo> info;
  // Finding a known interface shows that the library was really loaded from the registered path,
  // not merely looked up.
  EXPECT_EQ(by_id->GetTypeInfoOfGuid(IID_IProbeItem2, info.out()), S_OK);

  // Version, locale and platform have to name the entry that was registered above.
  ASSERT_EQ(UnRegisterTypeLib(LIBID_ProbeAutomationLib, 2, 3, 0, SYS_WIN64), S_OK);
  Bstr path;
  EXPECT_EQ(QueryPathOfRegTypeLib(LIBID_ProbeAutomationLib, 2, 3, 0, path.out()), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(LoadRegTypeLib(LIBID_ProbeAutomationLib, 2, 3, 0, by_id.out()), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(Value(kItemKey), u"<missing>");
  HKEY key = nullptr;
  // With its only version gone, the library's own key must disappear too, not just the 2.3 subkey.
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, kLibKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  // Removing an entry that no longer exists is reported as an error, not silently accepted.
  EXPECT_EQ(UnRegisterTypeLib(LIBID_ProbeAutomationLib, 2, 3, 0, SYS_WIN64), TYPE_E_REGISTRYACCESS);
}

TEST_F(TypeLibRegistration, RegisteredPathThatHoldsNoLibraryFailsToLoad) {
  Ref<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLib(path_.c_str(), lib.out()), S_OK);
  // The path is stored as given, without a check that it holds this library. A readable text file
  // therefore registers successfully, and the mismatch shows only on loading.
  ASSERT_EQ(RegisterTypeLib(lib.get(), u"/proc/self/status", nullptr), S_OK);
  Ref<ITypeLib> by_id;
  // This code, rather than TYPE_E_LIBNOTREGISTERED, shows that the lookup succeeded and the file's
  // content was refused.
  EXPECT_EQ(LoadRegTypeLib(LIBID_ProbeAutomationLib, 2, 3, 0, by_id.out()), TYPE_E_UNSUPFORMAT);
  EXPECT_FALSE(by_id);
}

// The string values that class, interface and type library registrations
// write and read below HKCR.
using ClassesRoot = zyl::test::InstanceTest;

TEST_F(ClassesRoot, StringValuesRoundTripExpandAndRefuseOtherTypes) {
  using zyl::platform::GetClassesString;
  using zyl::platform::SetClassesString;
  const std::u16string key = u"ZylTest.Classes\\Sub";
  // The marker text reveals whether a failed read writes to its output; it must leave the string
  // alone.
  std::u16string text = u"untouched";
  EXPECT_FALSE(GetClassesString(key, nullptr, &text));
  EXPECT_EQ(text, u"untouched");

  ASSERT_EQ(SetClassesString(key, nullptr, u"default"), ERROR_SUCCESS);  // makes the key
  ASSERT_EQ(SetClassesString(key, u"Empty", u""), ERROR_SUCCESS);
  ASSERT_TRUE(GetClassesString(key, nullptr, &text));
  EXPECT_EQ(text, u"default");
  // An empty value counts as present: the call succeeds and replaces the previous "default" with
  // an empty string, whereas the missing name below makes it fail.
  ASSERT_TRUE(GetClassesString(key, u"Empty", &text));
  EXPECT_EQ(text, u"");
  EXPECT_FALSE(GetClassesString(key, u"Missing", &text));

  ASSERT_TRUE(SetEnvironmentVariableW(u"ZYL_CLASSES_ROOT_DIR", u"/opt/zyl"));
  const std::u16string expandable = u"%ZYL_CLASSES_ROOT_DIR%/lib/libServer.so";
  // The size is in bytes and includes the terminator: 39 characters plus one, at 2 bytes each,
  // make 80.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), u"Path", REG_EXPAND_SZ,
                            expandable.c_str(),
                            static_cast<DWORD>((expandable.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  // The stored text keeps the variable's name, and the value set above is substituted on reading.
  ASSERT_TRUE(GetClassesString(key, u"Path", &text));
  EXPECT_EQ(text, u"/opt/zyl/lib/libServer.so");

  const DWORD number = 7;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), u"Number", REG_DWORD, &number,
                            sizeof number),
            ERROR_SUCCESS);
  // The value exists but is a number, so the read fails instead of converting it to "7".
  EXPECT_FALSE(GetClassesString(key, u"Number", &text));
}

}  // namespace
