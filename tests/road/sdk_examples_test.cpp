// The SDK as an application author meets it: the example applications in
// examples/ are built with nothing but the installed prefix (its headers
// and libraries found through pkg-config), a C program binds the
// platform's COM functions by name, and the example server and client
// call each other between two computers, also after the server computer's
// central communication server restarted and the server listened again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/road/road_hosts.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace road_test {
namespace {

using zyl::test::ChildProcess;

constexpr auto kBuildWait = std::chrono::minutes(5);

std::string PkgConfigPath() { return "PKG_CONFIG_PATH=" + RoadHosts::Installed("lib/pkgconfig"); }

// Runs a shell command line with the install's pkg-config files (and no
// others) to its end; its output and exit code.
ChildProcess::Run Shell(const std::string& command) {
  return ChildProcess::StartProgram("/bin/sh", {"-c", "exec 2>&1; " + command},
                                    {PkgConfigPath(), "PKG_CONFIG_LIBDIR="})
      .Finish(nullptr, kBuildWait);
}

// examples/ built afresh against the install with the tree's C compiler (a
// sanitized install needs the sanitizers' run time of its own compiler),
// into a folder of this test process (the tests of whole computers run side
// by side), removed again at the end.
class Examples {
 public:
  Examples() : folder_(std::string(EXAMPLES_BUILD) + "-" + std::to_string(::getpid())) {}
  ~Examples() { zyl::test::RemoveTree(folder_); }
  Examples(const Examples&) = delete;
  Examples& operator=(const Examples&) = delete;

  // "" or what failed.
  std::string Build() const {
    zyl::test::RemoveTree(folder_);
    const ChildProcess::Run run =
        Shell("cmake -S '" + std::string(EXAMPLES_SOURCE) + "' -B '" + folder_ + "' -G Ninja -DCMAKE_C_COMPILER='" +
              EXAMPLES_C_COMPILER + "' && cmake --build '" + folder_ + "'");
    return run.code == 0 ? "" : "the examples did not build: " + run.output;
  }
  const std::string& folder() const { return folder_; }
  std::string Program(const std::string& name) const { return folder_ + "/" + name; }

 private:
  std::string folder_;
};

// The next line of `app` that begins with `prefix` ("" on time-out).
std::string LineStartingWith(ChildProcess& app, const std::string& prefix) {
  while (auto line = app.ReadLine(kRoadWait)) {
    if (line->compare(0, prefix.size(), prefix) == 0) return *line;
  }
  return "";
}

TEST(SdkExamples, BuildFromTheInstallOnlyAndBindComByName) {
  // The compiler and linker flags name the install, not the source tree.
  const ChildProcess::Run flags = Shell("pkg-config --cflags --libs zyl-cal-client zyl-cal-server");
  ASSERT_EQ(flags.code, 0) << flags.output;
  for (const char* expected : {"/include", "-lTibbert", "-lDuverin", "-lzylplat_apartment"})
    EXPECT_NE(flags.output.find(expected), std::string::npos) << expected << ": " << flags.output;
  EXPECT_NE(flags.output.find(ROAD_PREFIX), std::string::npos) << flags.output;

  const Examples examples;
  ASSERT_EQ(examples.Build(), "");
  zyl::test::TempInstance instance;
  const ChildProcess::Run run =
      ChildProcess::StartProgram(examples.Program("com_by_name"), {}).Finish(nullptr, kRoadWait);
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output, "CoInitializeEx 00000000\nCoInitializeEx 00000001\nCoUninitialize\n");
}

// The UTF-16 text of a program's trace files in `directory` as ASCII.
std::string TraceText(const std::string& directory, const std::string& program) {
  std::string text;
  for (const std::string& name : zyl::test::DirectoryNames(directory)) {
    if (name.compare(0, program.size() + 1, program + "_") != 0) continue;
    std::ifstream in(directory + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i];
  }
  return text;
}

// The README's steps on two computers: set up, traces on at the server's
// computer, start, and the check that they see each other with the
// example applications; then Harbek of the server's computer restarts and
// the server listens again.
TEST(SdkExamples, TheReadmesTwoComputersWithTheExampleApplications) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  const Examples examples;
  ASSERT_EQ(examples.Build(), "");
  RoadHosts hosts;
  ASSERT_EQ(hosts.Start(SecurityMode::kPreSharedKey, /*central=*/false), "");
  const std::vector<std::string> traces = RoadHosts::ReadmeStep("traces");
  ASSERT_FALSE(traces.empty());
  for (const std::string& line : traces) ASSERT_EQ(hosts.RunReadmeLine(1, line), "");
  for (int h : {0, 1}) {
    ASSERT_EQ(hosts.StartHarbek(h), "");
    ASSERT_EQ(hosts.StartCorvale(h), "");
  }

  const std::vector<std::string> check = RoadHosts::ReadmeStep("check");
  ASSERT_EQ(check.size(), 2u);
  const std::vector<std::string> vars{"EXAMPLES=" + examples.folder(),
                                      "OTHER=" + zyl::test::TestNetwork::Address(1)};
  ChildProcess server;
  ASSERT_EQ(hosts.RunReadmeLine(1, check[0], vars, nullptr, &server), "");
  ASSERT_EQ(LineStartingWith(server, "listening"), "listening 00000000");
  auto call = [&] {
    std::string line = check[1];
    ChildProcess client;
    // The client's answer line, read from the program the line starts.
    EXPECT_EQ(hosts.RunReadmeLine(0, line + " &", vars, nullptr, &client), "");
    const std::string answer = client.ReadLine(2 * kRoadWait).value_or("<silent>");
    return answer + " / " + std::to_string(client.Wait(kRoadWait).value_or(-1));
  };
  EXPECT_EQ(call(), "answer 00000000 echo: hello / 0");
  // The server's computer wrote its central communication's traces into
  // the instance's Diagnosis folder.
  const std::string diagnosis = hosts.net().Root(1) + "/Diagnosis";
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return TraceText(diagnosis, "HARBEK").find("Harbek") != std::string::npos; },
      kRoadWait))
      << "no Harbek lines in " << diagnosis;

  // Harbek of the server's computer ends and comes back: the service
  // listens again, and the client on the other computer reaches it again.
  hosts.Kill(hosts.host(1).harbek);
  ASSERT_EQ(hosts.StartHarbek(1), "");
  ASSERT_TRUE(server.WriteLine("relisten"));
  ASSERT_EQ(LineStartingWith(server, "listening"), "listening 00000000");
  // The first call after the restart can still meet the client computer's
  // link to the old Harbek and be refused (0x80008500): the call is
  // repeated, as an application would, until it goes through within the
  // road's bound.
  std::string answer;
  const bool reached = zyl::test::WaitUntil(
      [&] {
        answer = call();
        std::printf("[ road ] call after the restart: %s\n", answer.c_str());
        return answer == "answer 00000000 echo: hello / 0";
      },
      kRoadWait);
  EXPECT_TRUE(reached) << answer;

  server.CloseInput();
  EXPECT_EQ(server.Wait(kRoadWait).value_or(-1), 0);
}

}  // namespace
}  // namespace road_test
