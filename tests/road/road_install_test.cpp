// What the install ships besides programs and libraries: the configuration
// imports into a fresh instance with the installed zylreg and gives the
// secured TCP mode between computers and the discovery settings, and the
// systemd units start installed programs with the instance root taken from
// the unit's parameter.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;

std::string Installed(const std::string& relative) { return std::string(ROAD_PREFIX) + "/" + relative; }

ChildProcess::Run Tool(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> shell_args{"-c", "exec \"$0\" \"$@\" 2>&1", Installed(program)};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return ChildProcess::StartProgram("/bin/sh", shell_args).Finish(nullptr, zyl::test::kDefaultWait);
}

class InstalledConfigurationTest : public zyl::test::InstanceTest {};

TEST_F(InstalledConfigurationTest, ShippedSettingsGiveSecuredTcpOnBothSides) {
  ASSERT_EQ(Tool("bin/zylreg", {"init"}).code, 0);
  for (const char* reg : {"share/zyl/zyl-transport.reg", "share/zyl/zyl-security.reg",
                          "share/zyl/zyl-discovery.reg"}) {
    const auto r = Tool("bin/zylreg", {"import", Installed(reg)});
    ASSERT_EQ(r.code, 0) << reg << ": " << r.output;
  }
  struct Case {
    const char* key;
    const char* value;
    const char* expected;
  } cases[] = {
      {"HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\1", "ClientDLL64",
       "Grendam_x64.dll"},
      {"HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\1", "ServerDLL64",
       "Grendam_x64.dll"},
      {"HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\1", "Name", "TCP"},
      {"HKLM\\Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", "Level", "0x1"},
      {"HKLM\\Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", "CompatMode", "0x0"},
      {"HKLM\\Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", "PortInbound", "0x22ce"},
      // Discovery: the product's group in the access list that the secured
      // level needs, discovery installed, older agents not served.
      {"HKLM\\Software\\Wow6432Node\\Halvorn\\ZYL\\LocalACL", "zyl", "REG_SZ"},
      {"HKLM\\Software\\Wow6432Node\\Halvorn\\ZYL\\LocalACL", "Administrators", "REG_SZ"},
      {"HKLM\\SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", "ZYL", "installed"},
      {"HKLM\\Software\\Halvorn\\ZYL\\Discovery", "V60Compatibilty", "0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    const auto r = Tool("bin/zylreg", {"query", c.key, "/v", c.value});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  }
  // The provider finds its library in the install.
  EXPECT_EQ(::access(Installed("lib/libGrendam.so").c_str(), R_OK), 0);
  // No key is shipped: secured, and without a key until one is set.
  const auto status = Tool("bin/zylpsk", {"status"});
  EXPECT_NE(status.output.find("security level: secured"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("pre-shared key: none"), std::string::npos) << status.output;
}

// The installed unit of `program` ("zyl-<program in lower case>@.service"),
// empty when missing.
std::string UnitText(const std::string& program, std::string* lower) {
  *lower = program;
  (*lower)[0] = static_cast<char>((*lower)[0] - 'A' + 'a');
  std::ifstream in(Installed("lib/systemd/system/zyl-" + *lower + "@.service"));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What every unit holds, and that it parses when a systemd is at hand (an
// instance of it named as `systemctl enable` would name it).
void CheckUnit(const std::string& lower, const std::string& text) {
  EXPECT_NE(text.find("Environment=ZYL_ROOT=%f\n"), std::string::npos) << text;
  // Active only once the program serves (it tells systemd so).
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('@' + std::string("ZYL_")), std::string::npos) << "unreplaced: " << text;
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    const std::string dir = zyl::test::MakeTempDirectory("zyl-unit-");
    ASSERT_FALSE(dir.empty());
    const std::string instance = dir + "/zyl-" + lower + "@var-lib-zyl.service";
    std::ofstream(instance) << text;
    const auto r =
        ChildProcess::StartProgram(
            "/bin/sh", {"-c", "exec systemd-analyze verify --man=no \"$0\" 2>&1", instance})
            .Finish(nullptr, zyl::test::kDefaultWait);
    EXPECT_EQ(r.code, 0) << r.output;
    zyl::test::RemoveTree(dir);
  }
}

bool Executable(const std::string& program) {
  struct stat st {};
  return ::stat(Installed("bin/" + program).c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST(InstalledUnits, StartInstalledProgramsOfTheInstanceNamedByTheParameter) {
  for (const char* program : {"Harbek", "Corvale"}) {
    SCOPED_TRACE(program);
    std::string lower;
    const std::string text = UnitText(program, &lower);
    ASSERT_FALSE(text.empty()) << "no unit";
    EXPECT_NE(text.find("ExecStart=" + Installed(std::string("bin/") + program) + " -Service\n"),
              std::string::npos)
        << text;
    // Room for more connections than the default 1024 descriptors.
    EXPECT_NE(text.find("LimitNOFILE=65536\n"), std::string::npos) << text;
    EXPECT_TRUE(Executable(program));
    CheckUnit(lower, text);
  }
}

// The redundancy control runs as the instance's service "Tandrel" through
// the service runner, after the central communication server it watches.
TEST(InstalledUnits, TheRedundancyControlRunsAsTheServiceOfTheInstance) {
  std::string lower;
  const std::string text = UnitText("Tandrel", &lower);
  ASSERT_FALSE(text.empty()) << "no unit";
  EXPECT_NE(text.find("ExecStart=" + Installed("bin/zylsvc") + " run Tandrel\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ExecStartPre=" + Installed("bin/zylreg") + " add "), std::string::npos)
      << text;
  EXPECT_NE(text.find("After=network-online.target zyl-vigrem@%i.service zyl-harbek@%i.service\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nWantedBy=multi-user.target"), std::string::npos) << text;
  for (const char* program : {"zylsvc", "zylreg", "Tandrel"})
    EXPECT_TRUE(Executable(program)) << program;
  CheckUnit(lower, text);
}

}  // namespace
