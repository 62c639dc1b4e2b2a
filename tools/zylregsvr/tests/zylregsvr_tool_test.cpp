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
  };
  for (const Case& c : cases) {
    auto r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  EXPECT_TRUE(ClassRegistered());
}

}  // namespace
