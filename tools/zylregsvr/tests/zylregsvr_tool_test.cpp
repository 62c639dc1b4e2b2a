// zylregsvr registers an in-process server through its own entry points and
// removes the registration again; failures give a non-zero status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;

// The generic stub's class, one of the classes the generic proxy/stub
// library registers.
constexpr const WCHAR* kStubClassKey = u"CLSID\\{2978C47B-5D03-469E-93E9-5BCE34A4CF39}";

ChildProcess::Run Tool(const std::vector<std::string>& args) {
  std::vector<std::string> shell_args{"-c", "exec \"$0\" \"$@\" 2>&1", ZYLREGSVR_PATH};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return ChildProcess::StartProgram("/bin/sh", shell_args).Finish(nullptr, kDefaultWait);
}

bool ClassRegistered() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kStubClassKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// Whether a type server's description stands among the discovery's known
// types.
bool TypeKnown(const std::u16string& type) {
  const std::u16string path = u"Software\\Halvorn\\ZYL\\Discovery\\KnownTypes\\" + type;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

class ZylregsvrTest : public zyl::test::InstanceTest {};

TEST_F(ZylregsvrTest, RegistersAndRemovesALibrarysClasses) {
  ASSERT_FALSE(ClassRegistered());
  auto r = Tool({"Ferrox_x64.dll"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(ClassRegistered());

  r = Tool({"-u", "Ferrox_x64.dll"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(ClassRegistered());
}

TEST_F(ZylregsvrTest, FailuresGiveANonZeroStatusAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{}, 2, "usage"},
      {{"-x", "Ferrox_x64.dll"}, 2, "usage"},
      {{"NoSuchLibrary_x64.dll"}, 1, "cannot be loaded"},
      // A library without the registration entry point.
      {{"Elsmere_x64.dll"}, 1, "has no DllRegisterServer"},
      // One good and one bad library: the good one is registered, the run fails.
      {{"Ferrox_x64.dll", "NoSuchLibrary_x64.dll"}, 1, "cannot be loaded"},
      // A library without the install entry point.
      {{"-i", "Ferrox_x64.dll"}, 1, "has no DllInstall"},
      {{"-ix", "Plonder_x64.dll"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    auto r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  EXPECT_TRUE(ClassRegistered());
  EXPECT_FALSE(TypeKnown(u"ZylMonitor"));
}

TEST_F(ZylregsvrTest, InstallCallsDllInstallOfTheTypeServers) {
  // The project type is registered only for the project software's release
  // that still needs it.
  static const WCHAR kRelease[] = u"V06.02.00.00_00.00.00.00";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\HALVORN\\DREVKA\\OSTLIN",
                            u"Release", REG_SZ, kRelease, sizeof kRelease),
            ERROR_SUCCESS);
  auto r = Tool({"-i", "Plonder_x64.dll", "Quarrin_x64.dll"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("DllInstall: 0x00000000"), std::string::npos) << r.output;
  EXPECT_TRUE(TypeKnown(u"ZylMonitor"));
  EXPECT_TRUE(TypeKnown(u"OstlinProject"));
  // Not a registration of classes.
  EXPECT_FALSE(ClassRegistered());

  // Uninstall, with a command line that the libraries do not read.
  r = Tool({"-u", "-i:user", "Plonder_x64.dll", "Quarrin_x64.dll"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(TypeKnown(u"ZylMonitor"));
  EXPECT_FALSE(TypeKnown(u"OstlinProject"));
}

}  // namespace
