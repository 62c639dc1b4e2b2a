// The central service frame through a probe program: registration
// switches, the run as a service with its stop, a refused start, the
// single-instance guard, crash reports named after the program, and the
// moment the program reports that it serves (to the instance's service
// tool and to systemd's notification socket).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

// Upper bound for one wait on a child process. A passing run goes on as soon as the line or the
// exit arrives, so the full ten seconds are spent only on a failure.
constexpr auto kWait = std::chrono::milliseconds(10000);
constexpr const char16_t* kAppIdKey = u"AppID\\{6E0D51B2-3C11-4F0A-9E21-102233445566}";

class ServiceFrameTest : public zyl::test::InstanceTest {
 protected:
  // Lines until the program ends (or the bound passes).
  static std::vector<std::string> Lines(ChildProcess* child) {
    // The bound applies to each line anew, so a program that keeps printing may be read for longer
    // than kWait in total.
    std::vector<std::string> lines;
    while (auto line = child->ReadLine(kWait)) lines.push_back(*line);
    return lines;
  }
  // Whole lines are compared: "registered" is not found in a line that has more text after it.
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string Program() { return FRAME_PROBE_PROGRAM; }
};

// The later steps build on registry state left by the earlier ones: the run with "more" needs the
// registration before it, and the last check needs the value that was read in between.
TEST_F(ServiceFrameTest, SwitchesCompareWithoutCaseAndOnlyAsTheLastArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  const Case cases[] = {
      {{"-RegServer"}, "register"},
      {{"/rEgSeRvEr"}, "register"},
      {{"-UnregServer"}, "unregister"},
  };
  for (const Case& c : cases) {
    // Names the switch in a failure message, as all cases share the same checks.
    SCOPED_TRACE(c.args[0]);
    ChildProcess run = ChildProcess::StartProgram(Program(), c.args);
    std::vector<std::string> lines = Lines(&run);
    ASSERT_FALSE(lines.empty());
    // Only the start of the line counts, so text may follow the word. "unregister" still fails for
    // "register", because the comparison begins at the first character.
    EXPECT_EQ(lines[0].substr(0, std::string(c.first_line).size()), c.first_line);
    EXPECT_EQ(run.Wait(kWait).value_or(-1), 0);
  }
  // Registered: the AppID names the service.
  ChildProcess reg = ChildProcess::StartProgram(Program(), {"-RegServer"});
  // The exit must be awaited before the registry is read, since another process writes the value.
  ASSERT_EQ(reg.Wait(kWait).value_or(-1), 0);
  WCHAR text[64] = {};
  DWORD bytes = sizeof text;
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService", RRF_RT_REG_SZ, nullptr,
                         text, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"FrameProbe");
  // A switch followed by more text is none: the program runs as a plain
  // local server (it is registered now) and waits for clients.
  ChildProcess runs = ChildProcess::StartProgram(Program(), {"-UnregServer", "more"});
  // This line shows that the program went on to its class objects and did not treat the first
  // argument as a switch.
  EXPECT_EQ(runs.ReadLine(kWait).value_or(""), "registered");
  // The program would go on waiting for clients, so the test has to end it; the Wait after it
  // collects the exit.
  runs.Kill(SIGKILL);
  runs.Wait(kWait);
  // Unregistration removed the AppID values it wrote.
  ChildProcess unreg = ChildProcess::StartProgram(Program(), {"-UnregServer"});
  ASSERT_EQ(unreg.Wait(kWait).value_or(-1), 0);
  // RegGetValueW takes the buffer size through this variable and writes the length back into it,
  // so the first read changed it and it is set again.
  bytes = sizeof text;
  EXPECT_NE(RegGetValueW(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService", RRF_RT_REG_SZ, nullptr,
                         text, &bytes),
            ERROR_SUCCESS);
}

TEST_F(ServiceFrameTest, ServiceRunsUntilStoppedAndASecondInstanceDoesNotServe) {
  ChildProcess service = ChildProcess::StartProgram(Program(), {"-Service"});
  // The second start must come after the first one serves; otherwise either of them could be the
  // instance that wins.
  ASSERT_TRUE(service.WaitForLine("serving", kWait));
  ChildProcess second = ChildProcess::StartProgram(Program(), {"-Service"});
  std::vector<std::string> second_lines = Lines(&second);
  const std::optional<int> second_status = second.Wait(kWait);
  ASSERT_TRUE(second_status.has_value());
  EXPECT_NE(*second_status, 0) << "a start that did not serve reports a failure";
  EXPECT_FALSE(Has(second_lines, "registered")) << "a second instance registered class objects";
  // SIGTERM is the stop request. The lines up to "serving" are already consumed, so the next Lines
  // call begins with the output of the stop.
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  std::vector<std::string> lines = Lines(&service);
  EXPECT_EQ(service.Wait(kWait).value_or(-1), 0);
  // Guards the three indexed reads below, which check the order of the stop: the loop ends, the
  // class objects are revoked, then the event is written.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "loop ended");
  EXPECT_EQ(lines[1], "revoked");
  EXPECT_EQ(lines[2], "event 4 Service stopped");
}

TEST_F(ServiceFrameTest, RefusedStartEndsAfterAWaitWithoutServing) {
  ChildProcess service =
      ChildProcess::StartProgram(Program(), {"-Service"}, {"FRAME_PROBE_REFUSE=1"});
  ASSERT_TRUE(service.WaitForLine("refused", kWait));
  // The clock starts when the test has read "refused", and the check below sets only a lower limit
  // on the pause; the upper one is kWait.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.WaitForLine("revoked", kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  // Only the fact that the program ends is checked here, not its exit code.
  EXPECT_TRUE(service.Wait(kWait).has_value());
}

TEST_F(ServiceFrameTest, CrashReportCarriesTheProgramNameAndNoProcessId) {
  // The program is copied under a fixed name into a folder of its own, so the report name is known
  // and a Diagnosis folder beside the program would be noticed.
  const std::string bin = root() + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const std::string program = bin + "/FrameProbe";
  std::filesystem::copy_file(Program(), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ChildProcess service = ChildProcess::StartProgram(program, {"-Service"});
  ASSERT_TRUE(service.WaitForLine("serving", kWait));
  ::kill(service.pid(), SIGSEGV);
  // The exit is expected in the shell's form for a signal: with SIGSEGV as 11 on Linux, 128 + 11 =
  // 139.
  EXPECT_EQ(service.Wait(kWait).value_or(-1), 128 + SIGSEGV);
  // regex_match must cover the whole name: FrameProbe_12345678_123456.dmp counts, while
  // FrameProbe_12345678_123456_77.dmp, with a further number, does not.
  std::regex pattern("FrameProbe_[0-9]{8}_[0-9]{6}\\.dmp");
  int reports = 0;
  // In the instance's own dump folder, not beside the program.
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/dump/Diagnosis"))
    reports += std::regex_match(entry.path().filename().string(), pattern) ? 1 : 0;
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(std::filesystem::exists(bin + "/Diagnosis"));
}

// The systemd side of readiness: a datagram socket that stands in for the
// service manager's notification socket.
class NotifySocket {
 public:
  // Does not throw on failure; the result is kept for bound(), which a test checks before it
  // relies on the socket.
  explicit NotifySocket(const std::string& path) : path_(path) {
    // A datagram socket keeps message limits, so one recv yields one notification. SOCK_CLOEXEC
    // keeps the descriptor out of the programs the test starts.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Closing a bound Unix socket leaves its file behind, hence the separate unlink.
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next message, or "" when none came within `timeout`.
  std::string Next(std::chrono::milliseconds timeout) {
    // With a timeout of 0 poll returns at once, so the call tells only whether a message is
    // already queued.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Runs the service tool through the shell to merge its error output into the output. After -c and
// the script, the program becomes $0 and the arguments become $@; exec replaces the shell, so the
// exit code is the tool's own.
ChildProcess::Run Zylsvc(const std::vector<std::string>& args) {
  std::vector<std::string> shell_args{"-c", "exec \"$0\" \"$@\" 2>&1", ZYLSVC_PROGRAM};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return ChildProcess::StartProgram("/bin/sh", shell_args).Finish(nullptr, kWait);
}

// The STATE line of "zylsvc query".
std::string QueriedState() {
  const ChildProcess::Run run = Zylsvc({"query", "FrameProbe"});
  const size_t at = run.output.find("STATE: ");
  // The failure comes back as text, so a comparison with an expected state prints what the tool
  // said.
  if (run.code != 0 || at == std::string::npos) return "query failed: " + run.output;
  // "STATE: " has 7 characters. For "STATE: 4 RUNNING" the newline is 16 after `at`, so the length
  // is 16 - 7 = 9 and the result is "4 RUNNING".
  return run.output.substr(at + 7, run.output.find('\n', at) - at - 7);
}

// FRAME_PROBE_HOLD makes the probe stop at "registering" and at "stopping" until it reads "go".
// That keeps the short pending states in place while the test queries them.
TEST_F(ServiceFrameTest, RunningIsReportedOnlyWhileTheProgramServes) {
  ASSERT_EQ(ChildProcess::StartProgram(Program(), {"-RegServer"}).Wait(kWait).value_or(-1), 0);
  // Bound before the service starts, so that there is a receiver for its first notification.
  NotifySocket manager(root() + "/notify");
  ASSERT_TRUE(manager.bound());
  // Registered, never started.
  EXPECT_EQ(QueriedState(), "1 STOPPED");

  ChildProcess service = ChildProcess::StartProgram(
      Program(), {"-Service"}, {"FRAME_PROBE_HOLD=1", "NOTIFY_SOCKET=" + root() + "/notify"});
  // Started, registering its class objects: not yet serving.
  ASSERT_TRUE(service.WaitForLine("registering", kWait));
  EXPECT_EQ(QueriedState(), "2 START_PENDING");
  // The program is held, so its state cannot advance and the one-second wait has to run out.
  const ChildProcess::Run early = Zylsvc({"wait", "FrameProbe", "--timeout", "1"});
  EXPECT_NE(early.code, 0);
  EXPECT_NE(early.output.find("FrameProbe START_PENDING"), std::string::npos) << early.output;
  EXPECT_EQ(manager.Next(0ms), "") << "readiness before the program serves";

  // Serving: running, told to systemd once.
  ASSERT_TRUE(service.WriteLine("go"));
  ASSERT_TRUE(service.WaitForLine("serving", kWait));
  const ChildProcess::Run ready = Zylsvc({"wait", "FrameProbe", "--timeout", "10"});
  EXPECT_EQ(ready.code, 0) << ready.output;
  // The newline in the searched text closes the number: pid 12 would not match a line that ends in
  // 123.
  EXPECT_NE(ready.output.find("FrameProbe RUNNING pid " + std::to_string(service.pid()) + "\n"),
            std::string::npos)
      << ready.output;
  EXPECT_EQ(QueriedState(), "4 RUNNING");
  EXPECT_EQ(manager.Next(kWait), "READY=1");

  // Stopping: no longer running, told to systemd.
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  ASSERT_TRUE(service.WaitForLine("stopping", kWait));
  EXPECT_EQ(QueriedState(), "3 STOP_PENDING");
  EXPECT_EQ(manager.Next(kWait), "STOPPING=1");
  ASSERT_TRUE(service.WriteLine("go"));
  EXPECT_EQ(service.Wait(kWait).value_or(-1), 0);
  EXPECT_EQ(QueriedState(), "1 STOPPED");
  // READY=1 and STOPPING=1 were each taken once above, so an empty queue after the exit shows that
  // neither was sent twice.
  EXPECT_EQ(manager.Next(0ms), "");
}

TEST_F(ServiceFrameTest, ARefusedStartNeverReportsRunning) {
  ASSERT_EQ(ChildProcess::StartProgram(Program(), {"-RegServer"}).Wait(kWait).value_or(-1), 0);
  NotifySocket manager(root() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess service = ChildProcess::StartProgram(
      Program(), {"-Service"},
      {"FRAME_PROBE_HOLD=1", "FRAME_PROBE_REFUSE=1", "NOTIFY_SOCKET=" + root() + "/notify"});
  ASSERT_TRUE(service.WaitForLine("registering", kWait));
  // The wait has seen the start; the program refuses and ends: the wait
  // ends with it, well before its bound.
  ChildProcess wait = ChildProcess::StartProgram(
      "/bin/sh", {"-c", "exec \"$0\" wait FrameProbe --timeout 60 2>&1", ZYLSVC_PROGRAM});
  // Reading this line before "go" is written proves that the wait saw the pending start and not
  // just the final state.
  ASSERT_EQ(wait.ReadLine(kWait).value_or(""), "FrameProbe START_PENDING");
  ASSERT_TRUE(service.WriteLine("go"));
  ASSERT_TRUE(service.WaitForLine("refused", kWait));
  ASSERT_TRUE(service.WaitForLine("stopping", kWait));
  ASSERT_TRUE(service.WriteLine("go"));
  EXPECT_EQ(wait.ReadLine(kWait).value_or(""), "FrameProbe STOPPED");
  // The tool was given 60 seconds but must end within kWait, which is 10, so running into its own
  // timeout would fail here.
  const std::optional<int> code = wait.Wait(kWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(service.Wait(kWait).has_value());
  // Nothing at all may be queued: a refused start sends no STOPPING=1 either.
  EXPECT_EQ(manager.Next(0ms), "") << "readiness of a program that never served";
}

}  // namespace
