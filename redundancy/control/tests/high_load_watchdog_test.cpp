// The high-load watchdog in a process of its own, stopped with SIGSTOP for
// longer than the threshold; with the watchdog disabled and with a tracer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/utf.h"
#include "redundancy/control/high_load_watchdog.h"
#include "redundancy/control/tandrel_settings.h"
#include "redundancy/control/tests/fault_services_host.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/process_stop.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;

// Reports what the watchdog does as lines on stdout.
class PrintingHost : public IHighLoadHost {
 public:
  void Trace(DWORD, const std::string& line) override { Print("trace " + line); }
  void ErrorTrace(const std::string& line) override { Print("error " + line); }
  HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) override {
    std::string line = "alarm " + std::to_string(number);
    for (const auto& text : texts) line += " " + zyl::platform::Utf16ToUtf8Lossy(text);
    Print(line);
    return S_OK;
  }
  std::u16string ComputerName() override { return u"HOST-A"; }
  void DriverFault() override { Print("fault"); }
  void Print(const std::string& line) {
    std::lock_guard hold(lock_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex lock_;
};

// The watchdog's process: "cycles" and "blocked" answer the counters,
// "check <ms>" measures a block of that length at once, "quit" ends it.
ZYL_CHILD(high_load_watchdog) {
  PrintingHost host;
  CHighLoadWatchdog watchdog(&host);
  if (!watchdog.Start()) return 1;
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    if (command == "cycles") host.Print("cycles " + std::to_string(watchdog.Cycles()));
    if (command == "blocked") host.Print("blocked " + std::to_string(watchdog.BlockedIntervals()));
    if (command.rfind("check ", 0) == 0) {
      const DWORD ms = static_cast<DWORD>(std::stoul(command.substr(6)));
      host.Print(watchdog.Check(1000, 1000 + ms) ? "check fault" : "check none");
    }
  }
  watchdog.Stop();
  return 0;
}

class HighLoadWatchdogTest : public zyl::test::InstanceTest {
 protected:
  // The number that the child answers to `command`.
  static long Ask(ChildProcess* child, const std::string& command) {
    child->WriteLine(command);
    for (;;) {
      auto line = child->ReadLine(kDefaultWait);
      if (!line) return -1;
      if (line->rfind(command + " ", 0) == 0) return std::stol(line->substr(command.size() + 1));
    }
  }
  // Starts the child and waits until its thread has measured once.
  static ChildProcess StartWatchdog() {
    auto child = ChildProcess::Start("high_load_watchdog");
    EXPECT_TRUE(child.WaitForLine("trace RC_Mod::CheckHighLoadThread - starting ...", kDefaultWait));
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask(&child, "cycles") > 0; }, kDefaultWait));
    return child;
  }
  static void StopFor(ChildProcess* child, std::chrono::milliseconds duration) {
    ASSERT_TRUE(zyl::test::StopOutsideExclusiveLocks(child->pid()));
    // The block itself is what is tested: nothing to wait for.
    std::this_thread::sleep_for(duration);
    ASSERT_EQ(kill(child->pid(), SIGCONT), 0);
  }
  static void Quit(ChildProcess* child) {
    child->WriteLine("quit");
    EXPECT_TRUE(child->WaitForLine("trace RC_Mod::CheckHighLoadThread - done", kDefaultWait));
    EXPECT_EQ(child->Wait(kDefaultWait), 0);
  }
};

TEST_F(HighLoadWatchdogTest, StoppedLongerThanTheDefaultThresholdIsAFault) {
  auto child = StartWatchdog();
  StopFor(&child, std::chrono::milliseconds(6000));
  EXPECT_TRUE(child.WaitForLine("alarm 1012351 HOST-A CheckHighLoad", kDefaultWait));
  EXPECT_TRUE(child.WaitForLine("error setting state to FAULT because of long system overload", kDefaultWait));
  auto line = child.ReadLine(kDefaultWait);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("RC_Mod::CheckHighLoadThread - Blocking for "), std::string::npos) << *line;
  EXPECT_NE(line->find("threshold time (4.5 sec) exceeded! => setting state to FAULT"), std::string::npos) << *line;
  EXPECT_TRUE(child.WaitForLine("fault", kDefaultWait));
  Quit(&child);
}

TEST_F(HighLoadWatchdogTest, DisabledTheMeasurementGoesOnWithoutFault) {
  WriteSettingDword(u"HighLoadTimeOut", 1000);
  WriteSettingDword(u"EnableHighLoadWatchdog", 0);
  auto child = StartWatchdog();
  StopFor(&child, std::chrono::milliseconds(2500));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask(&child, "blocked") >= 1; }, kDefaultWait));
  // Enabled again (read anew each time): the next block is a fault.
  WriteSettingDword(u"EnableHighLoadWatchdog", 1);
  StopFor(&child, std::chrono::milliseconds(2500));
  EXPECT_TRUE(child.WaitForLine("fault", kDefaultWait));
  Quit(&child);
}

TEST_F(HighLoadWatchdogTest, NoFaultWhileADebuggerIsAttached) {
  auto child = StartWatchdog();
  child.WriteLine("check 6000");
  EXPECT_TRUE(child.WaitForLine("check fault", kDefaultWait));
  // Attached without stopping it: the process runs on, traced.
  ASSERT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0) << errno;
  child.WriteLine("check 6000");
  EXPECT_TRUE(child.WaitForLine("check none", kDefaultWait));
  // Detached again (from a stop) before it ends: its leak check at exit
  // cannot run traced.
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, child.pid(), nullptr, nullptr), 0) << errno;
  int status = 0;
  ASSERT_EQ(waitpid(child.pid(), &status, __WALL), child.pid());
  ASSERT_EQ(ptrace(PTRACE_DETACH, child.pid(), nullptr, nullptr), 0) << errno;
  Quit(&child);
}

TEST(HighLoadWatchdog, AWrappedTickCounterOrAShortIntervalIsNoFault) {
  RecordingFaultHost host;
  CHighLoadWatchdog watchdog(&host);
  EXPECT_FALSE(watchdog.Check(0xFFFFFF00u, 0x00001000u));
  EXPECT_FALSE(watchdog.Check(1000, 5500));
  EXPECT_EQ(watchdog.BlockedIntervals(), 0u);
  EXPECT_EQ(host.faults, 0);
  EXPECT_TRUE(host.alarms.empty());
}

}  // namespace
}  // namespace zyl::redundancy
