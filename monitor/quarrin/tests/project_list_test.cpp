// The project list in the registry: which entries the check prunes (only
// local project files that are confirmed gone) and the type server's
// command table, in a fresh instance without an agent.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "monitor/quarrin/ostlin_type.h"
#include "monitor/quarrin/quarrin_exports.h"
#include "monitor/quarrin/tests/com_instance_test.h"
#include "monitor/quarrin/tests/test_text.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

using quarrin::test::Wide;

class ProjectListTest : public quarrin::test::ComInstanceTest {
 protected:
  static std::u16string Key(const std::u16string& dsn) {
    return std::u16string(quarrin::kProjectListKey) + u"\\" + dsn;
  }
  static void Put(const std::u16string& dsn, const WCHAR* name, const std::u16string& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, Key(dsn).c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  static bool Listed(const std::u16string& dsn) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key(dsn).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }
  // Entries: A a present local file, B and C missing local files (one after
  // the other, so the walk reads an index again), D a file on another
  // computer's share, E no FullPath, F a folder that cannot be searched.
  void MakeList() {
    const std::string present = root() + "/a.qpj";
    std::ofstream(present) << "project";
    Put(u"A", u"FullPath", Wide(present));
    Put(u"B", u"FullPath", Wide(root() + "/gone/b.qpj"));
    Put(u"C", u"FullPath", Wide(root() + "/c.qpj"));
    Put(u"D", u"FullPath", u"\\\\OTHERPC\\projects\\d.qpj");
    Put(u"E", u"Name", u"no path");
  }
};

TEST_F(ProjectListTest, CleanUpOfEveryEntryRemovesOnlyLocalProjectsThatAreGone) {
  for (const char16_t* dsn : {u"*", u""}) {
    MakeList();
    const std::u16string command =
        u"<CleanUpProjectHistory><DSN>" + std::u16string(dsn) + u"</DSN></CleanUpProjectHistory>";
    EXPECT_EQ(DiscoverCommand(command.c_str(), nullptr), S_OK);
    EXPECT_TRUE(Listed(u"A"));
    EXPECT_FALSE(Listed(u"B"));
    EXPECT_FALSE(Listed(u"C"));
    EXPECT_TRUE(Listed(u"D"))
        << "a share that cannot be reached is no proof that the project has gone";
    EXPECT_TRUE(Listed(u"E"));
  }
}

TEST_F(ProjectListTest, CleanUpOfOneEntryChecksOnlyThatEntry) {
  MakeList();
  EXPECT_EQ(
      DiscoverCommand(u"<CleanUpProjectHistory><DSN>C</DSN></CleanUpProjectHistory>", nullptr),
      S_OK);
  EXPECT_FALSE(Listed(u"C"));
  EXPECT_TRUE(Listed(u"B"));
  quarrin::COstlinType type;
  EXPECT_EQ(type.checkMyProject(u"E"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(Listed(u"E"));
  EXPECT_EQ(type.checkMyProject(u"A"), S_OK);
  EXPECT_EQ(type.removeProject(nullptr), E_POINTER);
  // A DSN is one entry's name, never a path into the list's parent keys.
  type.deleteProjectEntry(u"..\\..\\STORAGE");
  EXPECT_TRUE(Listed(u"A"));
}

TEST_F(ProjectListTest, ProjectFileStates) {
  const std::string present = root() + "/p.qpj";
  std::ofstream(present) << "x";
  EXPECT_EQ(quarrin::CheckProjectFile(Wide(present)), quarrin::ProjectFile::kPresent);
  EXPECT_EQ(quarrin::CheckProjectFile(Wide(root() + "/q.qpj")),
            quarrin::ProjectFile::kConfirmedMissing);
  EXPECT_EQ(quarrin::CheckProjectFile(Wide(root() + "/none/q.qpj")),
            quarrin::ProjectFile::kConfirmedMissing);
  EXPECT_EQ(quarrin::CheckProjectFile(u"\\\\OTHERPC\\projects\\d.qpj"),
            quarrin::ProjectFile::kUnknown);
  EXPECT_EQ(quarrin::CheckProjectFile(u""), quarrin::ProjectFile::kUnknown);
}

TEST_F(ProjectListTest, DiscoverCommandTable) {
  EXPECT_EQ(DiscoverCommand(u"<Unknown/>", nullptr), E_NOTIMPL);
  EXPECT_EQ(DiscoverCommand(u"not xml", nullptr), E_INVALIDARG);
  EXPECT_EQ(DiscoverCommand(nullptr, nullptr), E_INVALIDARG);
}

TEST_F(ProjectListTest, TypeServerCommandTable) {
  struct Case {
    const char16_t* command;
    HRESULT result;
    const char16_t* reply;
  } cases[] = {
      {u"<TestCommand/>", S_OK, u"<ReplyTestCommand>OK</ReplyTestCommand>"},
      {u"<cleanup/>", E_NOTIMPL, nullptr},
      {u"<OBJECTDOUBLECLICK><FQName>a:b:c:d</FQName><HWND>0x10</HWND></OBJECTDOUBLECLICK>", S_OK,
       nullptr},
      {u"<shutdown/>", S_OK, nullptr},
      {u"<Refresh/>", S_OK, nullptr},
      {u"no xml", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    BSTR command = SysAllocString(c.command);
    BSTR reply = nullptr;
    EXPECT_EQ(talkByBSTR(command, &reply), c.result) << std::string(c.command, c.command + 12);
    EXPECT_EQ(std::u16string(reply ? reply : u""), std::u16string(c.reply ? c.reply : u""));
    SysFreeString(reply);
    SysFreeString(command);
  }
}

TEST_F(ProjectListTest, TheSetupRegistersTheTypeOnlyForReleasesUpToItsOwn) {
  const WCHAR* known = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\KnownTypes\\OstlinProject";
  const auto release = [](const std::u16string& value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, quarrin::kReleaseKey, u"Release", REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  };
  const auto registered = [&] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, known, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  };
  EXPECT_EQ(DllInstall(TRUE, nullptr), S_OK);  // no release value
  EXPECT_FALSE(registered());
  release(u"V06.02.00.01_00.00.00.00");
  EXPECT_EQ(DllInstall(TRUE, nullptr), S_OK);
  EXPECT_FALSE(registered());
  release(u"V06.02.00.00_00.00.00.00");
  EXPECT_EQ(DllInstall(TRUE, nullptr), S_OK);
  EXPECT_TRUE(registered());
  EXPECT_EQ(DllInstall(FALSE, nullptr), S_OK);
  EXPECT_FALSE(registered());
}

}  // namespace
