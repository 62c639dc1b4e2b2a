// Service frame and service control across real processes: a test service
// program is created, started, queried from another process, paused, stopped
// and killed; registration switches, the event log and crash reports.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/instance/instance.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/service/crash_handler.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_program.h"
#include "platform/service/service_status_store.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;
using namespace std::chrono_literals;

// Path of the helper service program, fixed at compile time. Tests run it directly and also
// register it as the image path of a service.
const char kProgram[] = ZYL_TEST_SERVICE_PROGRAM;

std::u16string W(const std::string& s) { return zyl::platform::Utf8ToUtf16Lossy(s); }

// A file that cannot be opened reads as an empty string, which lets callers poll a log before its
// first line exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns a service handle.
struct Sc {
  // Null stands for a failed open or create; the destructor then closes nothing, so a test can
  // wrap the result first and check it afterwards.
  SC_HANDLE h = nullptr;
  explicit Sc(SC_HANDLE handle) : h(handle) {}
  ~Sc() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  // Copying is ruled out because two owners would close the same handle twice.
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
};

// Adds a manager handle with full rights and a list of service names to the instance fixture.
// Names in the list have their processes killed at the end, so a test that lets the program
// register itself must add the name on its own.
class ServiceTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    // The base goes first because the manager is opened within the instance it sets up; TearDown
    // releases the two in reverse.
    InstanceTest::SetUp();
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // No service process outlives its test.
    for (const auto& name : started_) {
      // The start time is compared as well as the pid, since the number may meanwhile belong to
      // another process. The check for a positive pid matters too: kill with 0 would signal the
      // test's own process group.
      zyl::platform::ServiceStatusRecord record;
      if (zyl::platform::ReadServiceStatus(name, &record) && record.pid > 0 &&
          zyl::platform::IsSameProcessAlive(record.pid, record.start_time))
        ::kill(record.pid, SIGKILL);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    InstanceTest::TearDown();
  }

  // Quotes the program path and puts the extra text behind the closing quote, so u" -Service"
  // yields "<path>" -Service. The name is listed before the creation is tried; TearDown passes
  // over names that have no readable status.
  SC_HANDLE CreateTestService(const std::u16string& name, const std::u16string& extra = u"") {
    std::u16string command = u"\"" + W(kProgram) + u"\"" + extra;
    started_.push_back(name);
    return CreateServiceW(manager_, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                          command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed
    // query the zeroed record is returned, and state 0 equals none of the service states, so a
    // wait on it keeps polling.
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
    return status;
  }

  // Samples the state with a fresh query per poll, so a state that passes quickly can be missed.
  // The tests therefore wait for states that last, such as running, paused or stopped.
  static bool WaitState(SC_HANDLE service, DWORD state) {
    return WaitUntil([&] { return Status(service).dwCurrentState == state; }, kDefaultWait);
  }

  std::string EventLog() const { return ReadFile(root() + "/log/eventlog.txt"); }
  // Searches the whole log, not just new lines: text left by an earlier run within the same test
  // satisfies the wait at once.
  bool WaitLog(const std::string& text) const {
    return WaitUntil([&] { return EventLog().find(text) != std::string::npos; }, kDefaultWait);
  }

  // Runs the test program with arguments and returns its exit code.
  int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    ChildProcess child = ChildProcess::StartProgram(kProgram, args, env);
    auto code = child.Wait(kDefaultWait);
    // An empty result becomes -1, which cannot be mistaken for a real exit code between 0 and 255.
    return code ? *code : -1;
  }

  SC_HANDLE manager_ = nullptr;
  std::vector<std::u16string> started_;
};

// Another process of the instance asks for the status: "<state> <pid>".
ZYL_CHILD(query_status) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, W(args.at(0)).c_str(), SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    // The error goes out on the same line the parent reads, so its comparison fails with the code
    // visible instead of running into a timeout.
    zyl::test::ChildSay("error " + std::to_string(GetLastError()));
    return 1;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                       sizeof status, &needed);
  zyl::test::ChildSay(std::to_string(status.dwCurrentState) + " " +
                      std::to_string(status.dwProcessId));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}

// Takes one service through its whole life: never started, running, seen from a second process,
// stopped. The service runs in a process of its own, so what the test sees of it comes through
// stored status and the event log.
TEST_F(ServiceTest, StartRunStopAcrossProcesses) {
  Sc service(CreateTestService(u"ZylTestSvc", u" extra-ignored"));
  ASSERT_NE(service.h, nullptr) << GetLastError();
  EXPECT_EQ(Status(service.h).dwCurrentState, SERVICE_STOPPED);
  // A service that has not run yet is stopped too, but carries its own exit code, which tells it
  // apart from one that ended normally with 0.
  EXPECT_EQ(Status(service.h).dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);

  LPCWSTR args[] = {u"alpha", u"two words"};
  ASSERT_TRUE(StartServiceW(service.h, 2, args)) << GetLastError();
  // No wait lies between the two starts, so the second must be refused even if the service is
  // still on its way to running.
  EXPECT_FALSE(StartServiceW(service.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  DWORD pid = Status(service.h).dwProcessId;
  ASSERT_GT(pid, 0u);

  // The name is given in lower case although the service was created as ZylTestSvc; the lookup has
  // to ignore case.
  ChildProcess query = ChildProcess::Start("query_status", {"zyltestsvc"});
  auto line = query.ReadLine(kDefaultWait);
  ASSERT_TRUE(line.has_value());
  // 4 is SERVICE_RUNNING. The pid must be the one this process sees, which shows that both read
  // the same status.
  EXPECT_EQ(*line, "4 " + std::to_string(pid));

  // ServiceMain got the service name and the start arguments.
  EXPECT_TRUE(WaitLog("args [ZylTestSvc] [alpha] [two words]"));

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // A successful control call does not yet mean the service has stopped, hence the wait before the
  // exit code and pid are checked.
  ASSERT_TRUE(WaitState(service.h, SERVICE_STOPPED));
  EXPECT_EQ(Status(service.h).dwWin32ExitCode, 0u);
  EXPECT_EQ(Status(service.h).dwProcessId, 0u);
  // The process has ended (a zombie waiting for its reaper counts as ended).
  std::uint64_t start_time = 0;
  EXPECT_TRUE(WaitUntil(
      [&] { return !zyl::platform::ProcessStartTime(static_cast<pid_t>(pid), &start_time); },
      kDefaultWait));
  // The log is read after the process has ended, so its last lines are in the file and no polling
  // is needed. Control 1 is SERVICE_CONTROL_STOP.
  std::string log = EventLog();
  EXPECT_NE(log.find("control 1 context 42"), std::string::npos);
  EXPECT_NE(log.find("service stopped"), std::string::npos);

  EXPECT_FALSE(ControlService(service.h, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

// Sends controls one after another and checks both effects: the state the service reports and the
// line its handler logs. Waiting for the state between pause and continue keeps the second from
// arriving while the first is still being handled.
TEST_F(ServiceTest, PauseContinueAndInterrogateReachTheHandler) {
  // The command line may carry the service switch as well.
  Sc service(CreateTestService(u"ZylTestSvc", u" -Service"));
  ASSERT_NE(service.h, nullptr);
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr));
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_PAUSE, &status)) << GetLastError();
  ASSERT_TRUE(WaitState(service.h, SERVICE_PAUSED));
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_CONTINUE, &status));
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // 200 lies in the range 128..255 that belongs to the service itself, so it must pass through to
  // the handler unchanged.
  ASSERT_TRUE(ControlService(service.h, 200, &status));
  EXPECT_TRUE(WaitLog("control 200 context 42"));
  // One plain read is enough for controls 2 and 3: the states they cause were already seen.
  // Interrogate changes no state, so its line is waited for separately.
  std::string log = EventLog();
  EXPECT_NE(log.find("control 2 context 42"), std::string::npos);
  EXPECT_NE(log.find("control 3 context 42"), std::string::npos);
  EXPECT_TRUE(WaitLog("control 4 context 42"));

  // Codes that are no controls are refused before anything is sent.
  EXPECT_FALSE(ControlService(service.h, 77, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Shutdown is a defined control, yet a caller may not send it, and it is refused with the same
  // error as the undefined 77.
  EXPECT_FALSE(ControlService(service.h, SERVICE_CONTROL_SHUTDOWN, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitState(service.h, SERVICE_STOPPED));
}

// SIGKILL leaves the service no chance to report anything, so its stored status still says
// running. Stopped can only come from noticing that the process is gone.
TEST_F(ServiceTest, KilledServiceIsReportedStoppedAndCanStartAgain) {
  Sc service(CreateTestService(u"ZylTestSvc"));
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr));
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  pid_t pid = static_cast<pid_t>(Status(service.h).dwProcessId);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitState(service.h, SERVICE_STOPPED));
  // This code marks an end without a final report, as opposed to the 0 of a regular stop.
  EXPECT_EQ(Status(service.h).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service.h, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  // A different pid shows that the status describes the new process and not the record left by the
  // killed one.
  EXPECT_NE(static_cast<pid_t>(Status(service.h).dwProcessId), pid);
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitState(service.h, SERVICE_STOPPED));
}

// Named objects in both scopes, made by a process that is then killed.
constexpr int kLeftoversPerScope = 100;

// Returns the names in one scope's object folder as a set, so tests can count them and look up a
// single name.
std::set<std::string> ObjectFiles(const std::string& root, const char* scope) {
  return zyl::test::DirectoryNames(zyl::test::ObjectScopeDir(root, scope));
}

// Creates 100 events in each of two scopes, 200 in total, and keeps the handles open on purpose.
// It then waits to be killed, so no regular exit gets to close them.
ZYL_CHILD(object_leaver) {
  for (int i = 0; i < kLeftoversPerScope; ++i) {
    for (const char* prefix : {"Global\\Left", "Local\\Left"}) {
      if (CreateEventW(nullptr, FALSE, FALSE, W(prefix + std::to_string(i)).c_str()) == nullptr)
        return 1;
    }
  }
  zyl::test::ChildSay("ready");
  // Blocks until the parent kills the child; the limit of 60 s ends it should the parent fail to.
  zyl::test::ChildHear(60s);
  return 0;
}

// Object files of a killed process are reclaimed when a service of the
// instance starts, in both scopes and far more than the few names each
// creation looks at; objects that a live process holds stay.
TEST_F(ServiceTest, ServiceStartReclaimsObjectsNoProcessHolds) {
  HANDLE held = CreateEventW(nullptr, FALSE, FALSE, u"Global\\HeldByTheTest");
  ASSERT_NE(held, nullptr);
  // A name without a prefix belongs to the local scope, which the check of the "local" folder
  // further down relies on.
  HANDLE held_local = CreateEventW(nullptr, FALSE, FALSE, u"HeldLocally");
  ASSERT_NE(held_local, nullptr);
  ChildProcess leaver = ChildProcess::Start("object_leaver");
  // Each creation also looks at a few files of its scope: slow on a loaded machine.
  ASSERT_TRUE(leaver.WaitForLine("ready", 60s));
  leaver.Kill();
  // Waiting reaps the child, so its process is certainly gone before files are counted and the
  // service starts.
  ASSERT_TRUE(leaver.Wait(kDefaultWait).has_value());
  // 100 left by the child plus the one held here make 101. This first proves that the files
  // outlive the kill; otherwise the later check would pass without anything having been reclaimed.
  ASSERT_EQ(ObjectFiles(root(), "global").size(), static_cast<size_t>(kLeftoversPerScope + 1));
  ASSERT_EQ(ObjectFiles(root(), "local").size(), static_cast<size_t>(kLeftoversPerScope + 1));

  Sc service(CreateTestService(u"ZylTestSvc"));
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  for (const char* scope : {"global", "local"}) {
    // rfind with start position 0 finds "Left" only at the beginning of the name: "Left7" gives 0,
    // "HeldByTheTest" gives npos.
    for (const auto& name : ObjectFiles(root(), scope))
      EXPECT_NE(name.rfind("Left", 0), 0u) << scope << "/" << name << " remains";
  }
  EXPECT_EQ(ObjectFiles(root(), "global").count("HeldByTheTest"), 1u);
  EXPECT_EQ(ObjectFiles(root(), "local").count("HeldLocally"), 1u);
  // The held one is still the same object.
  ASSERT_TRUE(SetEvent(held));
  HANDLE again = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\HeldByTheTest");
  ASSERT_NE(again, nullptr);
  // The event was set through the old handle. A wait with timeout 0 succeeds on the new handle
  // only if both reach the same object; a newly made event would be unsignalled.
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  CloseHandle(again);

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitState(service.h, SERVICE_STOPPED));
  CloseHandle(held_local);
  CloseHandle(held);
}

// Covers three refusals that come back from the start call itself, without a service process
// having to run: missing program, disabled service, handle without the right.
TEST_F(ServiceTest, StartFailuresLeaveTheServiceStopped) {
  Sc missing(CreateServiceW(manager_, u"NoProgram", nullptr, SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                            u"\"/nonexistent/prog\" -x", nullptr, nullptr, nullptr, nullptr,
                            nullptr));
  ASSERT_NE(missing.h, nullptr);
  EXPECT_FALSE(StartServiceW(missing.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Status(missing.h).dwCurrentState, SERVICE_STOPPED);

  // Uses the real program path, so the start type is the one thing that can make this start fail.
  Sc disabled(CreateServiceW(manager_, u"Disabled", nullptr, SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL,
                             W(kProgram).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_NE(disabled.h, nullptr);
  EXPECT_FALSE(StartServiceW(disabled.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

  // A handle without the start right.
  Sc query_only(OpenServiceW(manager_, u"NoProgram", SERVICE_QUERY_STATUS));
  ASSERT_NE(query_only.h, nullptr);
  EXPECT_FALSE(StartServiceW(query_only.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Runs a list of calls that must fail, each paired with its exact error. The cases share the
// service Alpha, which must exist before the duplicate, display-name and closed-handle cases are
// tried.
TEST_F(ServiceTest, ServiceTableErrors) {
  Sc first(CreateTestService(u"Alpha"));
  ASSERT_NE(first.h, nullptr);
  struct Case {
    const char* what;
    // Returns true when the call succeeded, which for these cases means the test fails.
    std::function<bool()> call;
    DWORD error;
  };
  std::vector<Case> cases = {
      {"open missing",
       [&] { return OpenServiceW(manager_, u"Missing", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"create twice, other case", [&] { return CreateTestService(u"ALPHA") != nullptr; },
       ERROR_SERVICE_EXISTS},
      {"name with slash", [&] { return CreateTestService(u"a/b") != nullptr; }, ERROR_INVALID_NAME},
      {"empty name", [&] { return CreateTestService(u"") != nullptr; }, ERROR_INVALID_NAME},
      {"display name taken",
       [&] {
         // Alpha was created without a display name, so its own name serves as one and blocks a
         // second service from showing the same text.
         return CreateServiceW(manager_, u"Beta", u"Alpha", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                               nullptr, nullptr) != nullptr;
       },
       ERROR_DUPLICATE_SERVICE_NAME},
      {"driver type",
       [&] {
         return CreateServiceW(manager_, u"Driver", nullptr, SERVICE_ALL_ACCESS,
                               SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               u"/bin/true", nullptr, nullptr, nullptr, nullptr,
                               nullptr) != nullptr;
       },
       ERROR_INVALID_PARAMETER},
      {"open a key that is no service",
       [&] {
         // Creating the subkey also creates Eventlog above it, a key without service values.
         // Opening it must fail, so the existence of a key is not enough to make a service.
         HKEY key = nullptr;
         RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                         u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application", 0, nullptr,
                         0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
         RegCloseKey(key);
         return OpenServiceW(manager_, u"Eventlog", SERVICE_ALL_ACCESS) != nullptr;
       },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"closed handle",
       [&] {
         // The handle keeps its old value after the close; the query has to recognise it as no
         // longer valid.
         SC_HANDLE h = OpenServiceW(manager_, u"Alpha", SERVICE_ALL_ACCESS);
         CloseServiceHandle(h);
         SERVICE_STATUS s;
         return QueryServiceStatus(h, &s) != FALSE;
       },
       ERROR_INVALID_HANDLE},
      {"manager handle as service",
       [&] {
         // The manager handle is valid and still open, but of the other kind, so the kind must be
         // checked as well as the validity.
         SERVICE_STATUS s;
         return QueryServiceStatus(manager_, &s) != FALSE;
       },
       ERROR_INVALID_HANDLE},
      {"remote computer",
       [&] { return OpenSCManagerW(u"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT) != nullptr; },
       ERROR_NOT_SUPPORTED},
      {"short status buffer",
       [&] {
         // The status holds nine DWORDs, 36 bytes, and the buffer has 8. The required size must be
         // filled in even though the call fails, because callers use it to allocate.
         DWORD needed = 0;
         BYTE small[8];
         bool ok =
             QueryServiceStatusEx(first.h, SC_STATUS_PROCESS_INFO, small, sizeof small, &needed);
         EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
         return ok;
       },
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    // Clearing the last error keeps a code left by the previous case from satisfying this one.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

// Checks the same service from two sides: the raw registry values that other tools read, and the
// configuration call that rebuilds them into a record.
TEST_F(ServiceTest, ServiceKeyHoldsTheWindowsValues) {
  // A dependency list is a run of zero-terminated names closed by one more zero, and a leading +
  // marks a group. It is pieced together because a plain literal would be cut at its first zero.
  std::u16string deps = std::u16string(u"Alpha") + u'\0' + u"+Group" + u'\0' + u'\0';
  Sc service(CreateServiceW(manager_, u"Keyed", u"Keyed service", SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                            u"\"/opt/x/prog\" -a", nullptr, nullptr, deps.c_str(), nullptr,
                            nullptr));
  ASSERT_NE(service.h, nullptr);
  const char16_t* key = u"SYSTEM\\CurrentControlSet\\Services\\Keyed";
  WCHAR text[128];
  DWORD size = sizeof text;
  // RRF_NOEXPAND asks for the text as stored, without replacing environment variables in it.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, u"ImagePath", RRF_RT_ANY | RRF_NOEXPAND, nullptr,
                         text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"\"/opt/x/prog\" -a");
  DWORD value = 0;
  // The size goes in as capacity and comes back as the bytes written, so it has to be set again
  // before each further read.
  size = sizeof value;
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, key, u"Start", RRF_RT_REG_DWORD, nullptr, &value, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(value, SERVICE_AUTO_START);
  size = sizeof value;
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, key, u"Type", RRF_RT_REG_DWORD, nullptr, &value, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(value, SERVICE_WIN32_OWN_PROCESS);
  size = sizeof text;
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, key, u"ObjectName", RRF_RT_REG_SZ, nullptr, text, &size),
      ERROR_SUCCESS);
  // No account was passed at creation; the stored default is what is checked here.
  EXPECT_EQ(std::u16string(text), u"LocalSystem");

  // The strings land in the same buffer behind the record. The alignment is needed because the
  // bytes are used as a structure that contains pointers.
  alignas(8) BYTE buffer[1024];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service.h, config, sizeof buffer, &needed)) << GetLastError();
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"Keyed service");
  EXPECT_EQ(std::u16string(config->lpDependencies), u"Alpha");
  // "Alpha" takes five characters and its zero, so the next entry starts at offset 6.
  EXPECT_EQ(std::u16string(config->lpDependencies + 6), u"+Group");
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);

  // SERVICE_NO_CHANGE for numbers and null for strings mean keep. Start type and display name are
  // the two values given, and the unchanged path below confirms that the others survive.
  ASSERT_TRUE(ChangeServiceConfigW(service.h, SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, u"Renamed"));
  ASSERT_TRUE(QueryServiceConfigW(service.h, config, sizeof buffer, &needed));
  EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"Renamed");
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"/opt/x/prog\" -a");
}

// Deleting a running service only marks it. It can still be controlled through the open handle,
// but its name is blocked until the process has stopped.
TEST_F(ServiceTest, DeleteRunningServiceMarksItAndStopRemovesIt) {
  Sc service(CreateTestService(u"ZylTestSvc"));
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr));
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(service.h));
  EXPECT_FALSE(DeleteService(service.h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // The name is still taken, but the error says marked for delete rather than exists, so a caller
  // can tell that waiting will help.
  EXPECT_EQ(CreateTestService(u"ZylTestSvc"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &status));
  // Removal follows the stop with a delay, hence the polling. It must happen even though this test
  // still holds its own handle to the service.
  EXPECT_TRUE(WaitUntil(
      [&] {
        SC_HANDLE h = OpenServiceW(manager_, u"ZylTestSvc", SERVICE_QUERY_STATUS);
        if (h != nullptr) CloseServiceHandle(h);
        // The last error is still that of the open: the close in between runs only when the open
        // succeeded.
        return h == nullptr && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
      },
      kDefaultWait));

  // A stopped service goes at once.
  Sc idle(CreateTestService(u"Idle"));
  ASSERT_TRUE(DeleteService(idle.h));
  EXPECT_EQ(OpenServiceW(manager_, u"Idle", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Uses the two-step pattern of the enumeration calls: ask without a buffer, then again with the
// size returned. User depends on Base, and neither is running.
TEST_F(ServiceTest, EnumerationListsServicesAndDependents) {
  std::u16string deps = std::u16string(u"Base") + u'\0' + u'\0';
  Sc base(CreateTestService(u"Base"));
  Sc user(CreateServiceW(manager_, u"User", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr,
                         deps.c_str(), nullptr, nullptr));
  ASSERT_NE(user.h, nullptr);
  HKEY key = nullptr;  // a key that is no service is not listed
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Eventlog", 0, nullptr,
                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegCloseKey(key);

  DWORD needed = 0, count = 0, resume = 0;
  // Failing with ERROR_MORE_DATA is the expected answer to an empty buffer; the needed size is the
  // result that counts.
  EXPECT_FALSE(EnumServicesStatusExW(manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                     SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume,
                                     nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_GT(needed, 0u);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(EnumServicesStatusExW(manager_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                    SERVICE_STATE_ALL, buffer.data(), needed, &needed, &count,
                                    &resume, nullptr));
  // Base and User are counted; the bare Eventlog key is not.
  ASSERT_EQ(count, 2u);
  auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  EXPECT_EQ(std::u16string(entries[0].lpServiceName), u"Base");
  EXPECT_EQ(std::u16string(entries[1].lpServiceName), u"User");
  EXPECT_EQ(entries[0].ServiceStatusProcess.dwCurrentState, SERVICE_STOPPED);

  // Dependents: only active ones when asked for active.
  EXPECT_TRUE(EnumDependentServicesW(base.h, SERVICE_ACTIVE, nullptr, 0, &needed, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(EnumDependentServicesW(base.h, SERVICE_STATE_ALL, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  std::vector<BYTE> dependents(needed);
  ASSERT_TRUE(EnumDependentServicesW(base.h, SERVICE_STATE_ALL,
                                     reinterpret_cast<LPENUM_SERVICE_STATUSW>(dependents.data()),
                                     needed, &needed, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(
      std::u16string(reinterpret_cast<ENUM_SERVICE_STATUSW*>(dependents.data())->lpServiceName),
      u"User");
}

// Drives registration through the program's own switches, spelled with slash or dash and in
// different cases. The variable in the environment changes the service name, so the keys made here
// are RegSvc's own.
TEST_F(ServiceTest, RegServerAndUnregServerCreateAndRemoveTheServiceKey) {
  const std::vector<std::string> env = {"ZYL_TEST_SERVICE_NAME=RegSvc"};
  ASSERT_EQ(RunProgram({"/RegServer"}, env), 0);
  Sc service(OpenServiceW(manager_, u"regsvc", SERVICE_ALL_ACCESS));
  ASSERT_NE(service.h, nullptr);
  // The program created this service, not the fixture's helper, so the name is added by hand for
  // TearDown to kill it.
  started_.push_back(u"RegSvc");
  alignas(8) BYTE buffer[2048];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service.h, config, sizeof buffer, &needed));
  // The registered command is the quoted path alone; the switch used for registering must not end
  // up in it.
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"\"" + W(kProgram) + u"\"");
  EXPECT_EQ(std::u16string(config->lpDisplayName), u"RegSvc (test)");
  DWORD registered = 0, size = sizeof registered;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\ZylServiceTest\\RegSvc", u"Registered",
                         RRF_RT_REG_DWORD, nullptr, &registered, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(registered, 1u);

  // Registering again replaces a running service.
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr));
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  ASSERT_EQ(RunProgram({"-REGSERVER"}, env), 0);
  // Opens the service anew, since the registration behind the first handle has been replaced.
  // Stopped shows that the running process was ended on the way.
  Sc again(OpenServiceW(manager_, u"RegSvc", SERVICE_QUERY_STATUS));
  ASSERT_NE(again.h, nullptr);
  EXPECT_EQ(Status(again.h).dwCurrentState, SERVICE_STOPPED);

  ASSERT_EQ(RunProgram({"-unregserver"}, env), 0);
  EXPECT_EQ(OpenServiceW(manager_, u"RegSvc", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  HKEY key = nullptr;
  // Unregistering must also remove the program's own settings key, not just the service.
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZylServiceTest\\RegSvc", 0, KEY_READ, &key),
      ERROR_FILE_NOT_FOUND);
}

// Runs the service from a command line instead of through the manager. It must still publish its
// status, so the handle sees it running under the child's pid.
TEST_F(ServiceTest, ForegroundServiceStopsCleanlyOnSigtermAndSigint) {
  ASSERT_EQ(RunProgram({"-RegServer"}), 0);
  started_.push_back(u"ZylTestSvc");
  Sc service(OpenServiceW(manager_, u"ZylTestSvc", SERVICE_ALL_ACCESS));
  ASSERT_NE(service.h, nullptr);
  // The second round doubles as a restart test: the service has to come up again after the first
  // signal stopped it.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ChildProcess child = ChildProcess::StartProgram(kProgram, {"-Service"});
    ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
    EXPECT_EQ(static_cast<pid_t>(Status(service.h).dwProcessId), child.pid());
    // A second foreground copy does not take over (exit codes keep 8 bits).
    EXPECT_EQ(RunProgram({"-Service"}), static_cast<int>(ERROR_SERVICE_ALREADY_RUNNING & 0xFF));
    child.Kill(sig);
    auto code = child.Wait(kDefaultWait);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    // Read without waiting: the stopped status must have been stored before the process exited.
    // The stored code 0 sets it apart from a killed service.
    EXPECT_EQ(Status(service.h).dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(service.h).dwWin32ExitCode, 0u);
  }
  // The signals arrive at the handler as an ordinary stop, control 1, so a service needs no signal
  // code of its own.
  EXPECT_NE(EventLog().find("control 1 context 42"), std::string::npos);
}

// A service whose instance goes (its root removed, or another directory put
// in its place) stops as if told to, and on its way out (its last log line,
// its stopped status) makes nothing of the instance again.
TEST_F(ServiceTest, AServiceWhoseInstanceGoesStopsAndMakesNothingAgain) {
  struct Case {
    const char* name;
    bool replaced;  // another directory at the root's path
  } cases[] = {{"removed", false}, {"replaced", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance per case: the last one is gone (and gives back the
    // environment it found before the next one is made).
    instance_.reset();
    instance_ = std::make_unique<zyl::test::TempInstance>();
    ASSERT_EQ(RunProgram({"-RegServer"}), 0);
    ChildProcess child = ChildProcess::StartProgram(kProgram, {"-Service"});
    ASSERT_TRUE(WaitUntil(
        [] {
          // The status store is read directly because manager_ was opened in the instance of
          // SetUp, which no longer exists here.
          zyl::platform::ServiceStatusRecord record;
          return zyl::platform::ReadServiceStatus(u"ZylTestSvc", &record) &&
                 record.status.dwCurrentState == SERVICE_RUNNING;
        },
        kDefaultWait));
    // Waiting for this line as well puts the start-up logging before the removal, so a late
    // start-up write cannot be what brings the root back.
    ASSERT_TRUE(WaitLog("service running"));
    zyl::test::RemoveInstance(root());
    // The path exists again but is another directory, so a service that merely checks whether the
    // path exists would go on running.
    if (c.replaced) ASSERT_EQ(::mkdir(root().c_str(), 0755), 0);
    auto code = child.Wait(kDefaultWait);
    ASSERT_TRUE(code.has_value()) << "the service outlived its instance";
    EXPECT_EQ(*code, 0);
    if (c.replaced) {
      // The new directory must stay empty: no log, no status and no folder may be written into it
      // by the stopping service.
      EXPECT_EQ(zyl::test::DirectoryNames(root()), std::set<std::string>{});
    } else {
      struct stat st;
      // Here the path itself must stay absent, which is why stat has to fail.
      EXPECT_NE(::stat(root().c_str(), &st), 0) << "the stopping service made its instance's root again";
    }
  }
}

// SIGTERM while the system manager stops the system is a shutdown for a
// service that accepts one (pre-shutdown first), a stop otherwise; SIGTERM
// at any other time is a stop.
TEST_F(ServiceTest, SigtermDuringASystemShutdownIsTheShutdownControl) {
  ASSERT_EQ(RunProgram({"-RegServer"}), 0);
  started_.push_back(u"ZylTestSvc");
  Sc service(OpenServiceW(manager_, u"ZylTestSvc", SERVICE_ALL_ACCESS));
  ASSERT_NE(service.h, nullptr);
  // Stand-ins for the system manager's state query.
  for (const char* state : {"stopping", "running"}) {
    const std::string script = root() + "/state-" + state;
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(script) << "#!/bin/sh\necho " << state << "\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  }
  // Control 15 is pre-shutdown (0x0F) and 1 is stop. The blank at the end of the expected text
  // matters: without it "control 1" would also match "control 15".
  struct Case {
    const char* mode;
    const char* state;
    const char* control;
  } cases[] = {
      {"shutdown-aware", "stopping", "control 15 "},
      {"shutdown-aware", "running", "control 1 "},
      {"", "stopping", "control 1 "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.mode) + " " + test.state);
    // The log grows over the three runs. Remembering its length lets the check look at the lines
    // of this run alone.
    const size_t before = EventLog().size();
    ChildProcess child = ChildProcess::StartProgram(
        kProgram, {"-Service"},
        {std::string("ZYL_TEST_SERVICE_MODE=") + test.mode,
         "ZYL_SYSTEM_STATE_COMMAND=" + root() + "/state-" + test.state});
    ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
    child.Kill(SIGTERM);
    // A timeout turns into -1 and fails the comparison, so the loop can go on to the next case.
    EXPECT_EQ(child.Wait(kDefaultWait).value_or(-1), 0);
    const std::string log = EventLog().substr(before);
    EXPECT_NE(log.find(test.control), std::string::npos) << log;
  }
}

// A service can end with a code of its own. The general exit code then holds a marker that points
// to the specific field, and the process returns the specific value, here 7 in both places.
TEST_F(ServiceTest, ServiceSpecificExitCodeIsReportedAndReturned) {
  const std::vector<std::string> env = {"ZYL_TEST_SERVICE_MODE=specific-exit"};
  ASSERT_EQ(RunProgram({"-RegServer"}), 0);
  started_.push_back(u"ZylTestSvc");
  Sc service(OpenServiceW(manager_, u"ZylTestSvc", SERVICE_ALL_ACCESS));
  ASSERT_NE(service.h, nullptr);
  ChildProcess child = ChildProcess::StartProgram(kProgram, {"/service"}, env);
  ASSERT_TRUE(WaitState(service.h, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &status));
  auto code = child.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
  SERVICE_STATUS_PROCESS final_status = Status(service.h);
  EXPECT_EQ(final_status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(final_status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(final_status.dwServiceSpecificExitCode, 7u);
}

// The helper's main function returns without registering a handler. The process must then end by
// itself; otherwise the start would leave one behind that nobody can control.
TEST_F(ServiceTest, ServiceMainReturningWithoutHandlerEndsTheProcess) {
  Sc service(CreateTestService(u"ZylTestSvc"));
  ASSERT_NE(service.h, nullptr);
  // The start inherits this process's environment; set the mode for it.
  ::setenv("ZYL_TEST_SERVICE_MODE", "no-handler", 1);
  // The result is kept and asserted after the variable is removed again, because a failing ASSERT
  // leaves the function and would pass the mode on to later children.
  BOOL started = StartServiceW(service.h, 0, nullptr);
  ::unsetenv("ZYL_TEST_SERVICE_MODE");
  ASSERT_TRUE(started);
  // Nothing was ever reported: the ended process reads as stopped.
  ASSERT_TRUE(WaitState(service.h, SERVICE_STOPPED));
  // The same code as for a killed service: in both cases the process ended without a final report.
  EXPECT_EQ(Status(service.h).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
}

// Without a switch the program has to find out for itself whether the manager started it. Here it
// did not, so it takes its plain path and returns 3.
TEST_F(ServiceTest, WithoutSwitchOutsideTheManagerTheProgramRunsPlain) {
  ChildProcess child = ChildProcess::StartProgram(kProgram, {});
  EXPECT_TRUE(child.WaitForLine("plain mode", kDefaultWait));
  auto code = child.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  // A process that only inherited another service's marks is not that service.
  ChildProcess forged = ChildProcess::StartProgram(
      kProgram, {}, {"ZYL_SERVICE_NAME=ZylTestSvc", "ZYL_SERVICE_PID=1"});
  // The pid mark says 1, which cannot be this child's own pid, so the inherited name is not
  // believed.
  EXPECT_TRUE(forged.WaitForLine("plain mode", kDefaultWait));
}

// Gives the table below a valid function pointer. The dispatcher fails before it would call it.
void UnusedServiceMain(DWORD, LPWSTR*) {}

// Calls the service functions from a process that no manager started. They must fail with their
// documented errors instead of blocking or starting the service main function.
TEST(ServiceFrame, DispatcherOutsideTheManagerFailsAsOnWindows) {
  WCHAR name[] = u"Anything";
  // The entry with two nulls ends the table, as no length is passed.
  SERVICE_TABLE_ENTRYW table[] = {{name, &UnusedServiceMain}, {nullptr, nullptr}};
  SetLastError(0);
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Anything", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS status{};
  status.dwCurrentState = SERVICE_RUNNING;
  // The handle is the address of a local variable, so it is not null but was never issued. The
  // call has to compare handles with the ones it knows rather than follow the pointer.
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&status), &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(StartServiceCtrlDispatcherW(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Lists command lines with the switch they must give. A match needs one leading dash or slash and
// the whole word; upper and lower case are equal for the built-in switches.
TEST(ServiceFrame, SwitchParsing) {
  using zyl::platform::ServiceSwitch;
  struct Case {
    std::vector<const char*> argv;
    // When set, the last argument alone is examined: "-RegServer more" gives nothing, "more
    // /RegServer" registers.
    bool last_only;
    ServiceSwitch expected;
    const char* extra;
  };
  // Unknown switches are skipped and the first known one wins, so "-x -Service -RegServer" is a
  // service start.
  const std::vector<Case> cases = {
      {{"prog"}, false, ServiceSwitch::kNone, ""},
      {{"prog", "-RegServer"}, false, ServiceSwitch::kRegServer, ""},
      {{"prog", "/regserver"}, false, ServiceSwitch::kRegServer, ""},
      {{"prog", "-UNREGSERVER"}, false, ServiceSwitch::kUnregServer, ""},
      {{"prog", "/Service"}, false, ServiceSwitch::kService, ""},
      {{"prog", "Service"}, false, ServiceSwitch::kNone, ""},
      {{"prog", "--Service"}, false, ServiceSwitch::kNone, ""},
      {{"prog", "-RegServerX"}, false, ServiceSwitch::kNone, ""},
      {{"prog", "-x", "-Service", "-RegServer"}, false, ServiceSwitch::kService, ""},
      {{"prog", "-RegServer", "more"}, true, ServiceSwitch::kNone, ""},
      {{"prog", "-RegServer", "more"}, false, ServiceSwitch::kRegServer, ""},
      {{"prog", "more", "/RegServer"}, true, ServiceSwitch::kRegServer, ""},
      {{"prog", "-debug"}, false, ServiceSwitch::kOther, "debug"},
      {{"prog", "/UpgradeOff"}, false, ServiceSwitch::kOther, "UpgradeOff"},
      {{"prog", "-"}, false, ServiceSwitch::kNone, ""},
  };
  // Words a program adds to the built-in switches. A match is reported as kOther together with the
  // word itself.
  const std::vector<std::string> extras = {"debug", "UpgradeOff"};
  for (const auto& c : cases) {
    std::string line;
    // Joins the arguments to name the failing case in the test output.
    for (const char* a : c.argv) line += std::string(a) + " ";
    auto parsed = zyl::platform::ParseServiceSwitch(static_cast<int>(c.argv.size()), c.argv.data(),
                                                    extras, c.last_only);
    EXPECT_EQ(parsed.which, c.expected) << line;
    EXPECT_EQ(parsed.name, c.extra) << line;
  }
}

// Writes three entries through the wide and narrow calls, then compares the text file line by
// line. After that it tries bad arguments and a closed source.
TEST_F(ServiceTest, EventLogLinesCarryTypeSourceAndText) {
  HANDLE source = RegisterEventSourceW(nullptr, u"Harbek");
  ASSERT_NE(source, nullptr);
  LPCWSTR one[] = {u"Service started"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 1, 257, nullptr, 1, 0, one, nullptr));
  // CR and LF each become one blank and separate strings are joined by one, which explains the two
  // blanks before "second line" in the expected text.
  LPCWSTR two[] = {u"ZylMonitor error: 5", u"SetServiceStatus\r\nsecond line"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, two, nullptr));
  LPCSTR narrow[] = {"Server Application x installed twice."};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 1, 257, nullptr, 1, 0, narrow, nullptr));

  std::string log = EventLog();
  std::vector<std::string> lines;
  std::stringstream stream(log);
  for (std::string l; std::getline(stream, l);) lines.push_back(l);
  // Three entries must give exactly three lines, although one of them contains a line break.
  ASSERT_EQ(lines.size(), 3u) << log;
  std::string pid = "[" + std::to_string(::getpid()) + "]";
  // 257/1 is event id and category, in the reverse order of the call, which takes the category
  // first.
  EXPECT_NE(lines[0].find("INFORMATION Harbek" + pid + " 257/1: Service started"),
            std::string::npos);
  EXPECT_NE(lines[1].find("ERROR Harbek" + pid +
                          " 0/0: ZylMonitor error: 5 SetServiceStatus  second line"),
            std::string::npos);
  EXPECT_NE(lines[2].find("WARNING Harbek" + pid + " 257/1: Server Application x installed twice."),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/log/eventlog.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // 0x40 is none of the defined entry types and must be refused rather than written.
  EXPECT_FALSE(ReportEventW(source, 0x40, 0, 0, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A count of one with a null string array is refused before the array is read.
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"Harbek"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// The deliberate fault of the crash tests; kept out of reach of the
// undefined-behaviour checker so that the fault itself happens.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() {
  // Both the pointer and its target are volatile, so the compiler has to load the pointer and
  // perform the write instead of dropping or replacing it.
  volatile int* volatile null_pointer = nullptr;
  *null_pointer = 1;
}

// Crashes on purpose after arming the crash handler.
ZYL_CHILD(crash_child) {
  zyl::platform::CrashHandlerOptions options;
  options.folder = args.at(0);
  // 2 differs from the expected 139, so the parent can tell a handler that was not installed from
  // a crash.
  if (!zyl::platform::InstallCrashHandler("crashy", options)) return 2;
  WriteThroughNull();
  return 0;
}

// The crash happens in a child process, and the parent looks at what remains: the exit code, one
// report file and its contents.
TEST_F(ServiceTest, CrashWritesAReportWithBacktrace) {
  std::string folder = root() + "/dump";
  ChildProcess child = ChildProcess::Start("crash_child", {folder});
  auto code = child.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  // 128 + 11 gives 139, the usual shell notation for an end by SIGSEGV.
  EXPECT_EQ(*code, 128 + SIGSEGV);

  std::vector<std::string> reports;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.rfind("crashy_", 0) == 0) reports.push_back(name);
    }
    ::closedir(dir);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("_" + std::to_string(child.pid()) + ".crash"), std::string::npos);
  std::string report = ReadFile(folder + "/" + reports[0]);
  EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
  // The line end is part of the search, so a longer address that merely starts with 0x0 does not
  // match.
  EXPECT_NE(report.find("address: 0x0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("pid: " + std::to_string(child.pid())), std::string::npos) << report;
  EXPECT_NE(report.find("thread: "), std::string::npos);
  size_t trace = report.find("backtrace:\n");
  ASSERT_NE(trace, std::string::npos);
  // At least a few frames, each naming the binary or a library.
  size_t frames = 0;
  // Starts at the end of the heading and counts each line break that has text behind it.
  // "backtrace:\na\nb\nc\n" gives 3: the last break is at the end of the report and stops the
  // loop.
  for (size_t p = report.find('\n', trace); p != std::string::npos && p + 1 < report.size();
       p = report.find('\n', p + 1))
    ++frames;
  EXPECT_GE(frames, 3u) << report;
  EXPECT_NE(report.find("platform_service_tests"), std::string::npos) << report;
}

// Global because the filter receives nothing but the exception data; the child sets it before it
// crashes.
LONG g_filter_answer = EXCEPTION_CONTINUE_SEARCH;

// Runs inside the crashing process, so it formats into a local array and uses write directly:
// output buffered by stdio could be lost. For an access violation the second information value is
// the address, 0 here.
LONG TestFilter(EXCEPTION_POINTERS* info) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "filter %08x %lu\n",
                        static_cast<unsigned>(info->ExceptionRecord->ExceptionCode),
                        static_cast<unsigned long>(info->ExceptionRecord->ExceptionInformation[1]));
  ssize_t ignored = ::write(1, line, static_cast<size_t>(n));
  (void)ignored;
  return g_filter_answer;
}

// Arms the crash report and a filter that answers args[1], then crashes.
ZYL_CHILD(filter_child) {
  zyl::platform::CrashHandlerOptions options;
  options.folder = args.at(0);
  if (!zyl::platform::InstallCrashHandler("filtered", options)) return 2;
  // Set before the filter is installed, so the filter cannot run with the default answer.
  g_filter_answer = std::stoi(args.at(1));
  // The call returns the previous filter; in a fresh child there must be none.
  if (SetUnhandledExceptionFilter(&TestFilter) != nullptr) return 3;
  WriteThroughNull();
  return 0;
}

// Crashes once per filter answer. The answer decides the exit code alone: a report is written and
// the filter is called in both cases.
TEST_F(ServiceTest, UnhandledExceptionFilterRunsAfterTheReport) {
  struct Case {
    LONG answer;
    int exit_code;
  };
  // Execute-handler ends the process with the exception code, of which the low byte remains:
  // 0xC0000005 gives 5. Continue-search leaves the signal result, 139.
  for (const Case& c :
       {Case{EXCEPTION_EXECUTE_HANDLER, static_cast<int>(EXCEPTION_ACCESS_VIOLATION & 0xFF)},
        Case{EXCEPTION_CONTINUE_SEARCH, 128 + SIGSEGV}}) {
    SCOPED_TRACE(c.answer);
    // A folder for each answer keeps the report count of the second run free of the first run's
    // file.
    std::string folder = root() + "/dump" + std::to_string(c.answer);
    ChildProcess child = ChildProcess::Start("filter_child", {folder, std::to_string(c.answer)});
    auto line = child.ReadLine(kDefaultWait);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "filter c0000005 0");
    auto code = child.Wait(kDefaultWait);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.exit_code);
    size_t reports = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(dir))
        reports += std::string(e->d_name).rfind("filtered_", 0) == 0;
      ::closedir(dir);
    }
    EXPECT_EQ(reports, 1u);
  }
}

// Checks where reports go by default and how old ones are trimmed. No crash is needed, since
// trimming happens when the handler is installed.
TEST_F(ServiceTest, CrashFolderAndTrimming) {
  std::string beside = root() + "/bin";
  ASSERT_EQ(::mkdir(beside.c_str(), 0755), 0);
  EXPECT_EQ(zyl::platform::CrashReportFolder(beside), beside + "/dump");
  // A program folder where nothing can be made falls back to the instance.
  EXPECT_EQ(zyl::platform::CrashReportFolder("/proc/self"), zyl::platform::DumpDir());

  std::string folder = root() + "/reports";
  ASSERT_EQ(::mkdir(folder.c_str(), 0770), 0);
  // Five reports of "prog" and one of "other". With keep at 3 the two oldest of prog go, while the
  // still older one of other stays because it carries another name.
  const char* names[] = {"prog_20200101_000000_1.crash", "prog_20210101_000000_1.crash",
                         "prog_20220101_000000_1.crash", "prog_20230101_000000_1.crash",
                         "prog_20240101_000000_1.crash", "other_20000101_000000_1.crash"};
  for (const char* n : names) std::ofstream(folder + "/" + n) << "x";
  zyl::platform::CrashHandlerOptions options;
  options.folder = folder;
  options.keep = 3;
  ASSERT_TRUE(zyl::platform::InstallCrashHandler("prog", options));
  // The handler is taken out again because this is the test process itself and later tests run in
  // it.
  zyl::platform::RemoveCrashHandler();
  auto exists = [&](const char* n) { return ::access((folder + "/" + n).c_str(), F_OK) == 0; };
  EXPECT_FALSE(exists(names[0]));
  EXPECT_FALSE(exists(names[1]));
  EXPECT_TRUE(exists(names[2]));
  EXPECT_TRUE(exists(names[4]));
  EXPECT_TRUE(exists(names[5]));
}

// Crashes after arming reports named "dump_<date>_<time>_PID=<pid>.dmp"
// in a private folder.
ZYL_CHILD(named_crash_child) {
  zyl::platform::CrashHandlerOptions options;
  options.folder = args.at(0);
  options.base_name = "dump";
  options.extension = ".dmp";
  // Puts "PID=" in front of the process number in the file name.
  options.pid_label = true;
  options.keep = 2;
  options.folder_mode = 0700;
  options.private_reports = true;
  if (!zyl::platform::InstallCrashHandler("named", options)) return 2;
  WriteThroughNull();
  return 0;
}

// Starts with a folder open to everyone and four old files. Afterwards the folder must be private,
// the oldest matching report gone and a new one written.
TEST_F(ServiceTest, CrashReportNamesAndPrivateFolder) {
  std::string folder = root() + "/named";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // mkdir applies the umask, so the mode is set once more; the folder must really be open for the
  // tightening to show.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const char* old[] = {"dump_20200101_000000_PID=1.dmp", "dump_20210101_000000_PID=1.dmp",
                       "dump_20220101_000000_PID=1.dmp", "dump_20200101_000000_1.crash"};
  for (const char* n : old) std::ofstream(folder + "/" + n) << "x";
  ChildProcess child = ChildProcess::Start("named_crash_child", {folder});
  auto code = child.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGSEGV);
  auto exists = [&](const std::string& n) { return ::access((folder + "/" + n).c_str(), F_OK) == 0; };
  EXPECT_FALSE(exists(old[0]));
  // Trimming to two runs at installation, before the crash. These two therefore stay and the new
  // report becomes the third.
  EXPECT_TRUE(exists(old[1]));
  EXPECT_TRUE(exists(old[2]));
  EXPECT_TRUE(exists(old[3])) << "another extension is not this program's";
  std::string fresh;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.find("_PID=" + std::to_string(child.pid()) + ".dmp") != std::string::npos)
        fresh = name;
    }
    ::closedir(dir);
  }
  // Date and time have a fixed width: the name has 29 characters without the pid, so pid 4321
  // gives 33. The check also fails when no new report was found, since fresh is then empty.
  ASSERT_EQ(fresh.size(), std::string("dump_20200101_000000_PID=.dmp").size() +
                              std::to_string(child.pid()).size())
      << fresh;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/" + fresh).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Crashes after arming reports named "twice_<date>_<time>.dmp" (no pid).
ZYL_CHILD(same_second_child) {
  zyl::platform::CrashHandlerOptions options;
  options.folder = args.at(0);
  options.base_name = "twice";
  options.extension = ".dmp";
  // Without the pid a name is unique per second only, which is the collision the next test
  // provokes.
  options.pid_in_name = false;
  if (!zyl::platform::InstallCrashHandler("twice", options)) return 2;
  WriteThroughNull();
  return 0;
}

// The second of the crash cannot be known in advance, so the names of a whole stretch of seconds
// are occupied beforehand. The crash has to find a free name without touching the files present.
TEST_F(ServiceTest, ASecondCrashInTheSameSecondKeepsBothReports) {
  std::string folder = root() + "/same";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A report already holds the name of every second the crash may fall in.
  std::set<std::string> taken;
  time_t now = ::time(nullptr);
  // From one second back to 20 ahead, 22 names in total, which leaves the child time to start on a
  // slow machine.
  for (time_t t = now - 1; t <= now + 20; ++t) {
    // Report names are in UTC; local time could produce names that do not collide.
    struct tm parts {};
    gmtime_r(&t, &parts);
    char name[64];
    std::strftime(name, sizeof name, "twice_%Y%m%d_%H%M%S.dmp", &parts);
    std::ofstream(folder + "/" + name) << "earlier";
    taken.insert(name);
  }
  ChildProcess child = ChildProcess::Start("same_second_child", {folder});
  auto code = child.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGSEGV);
  std::vector<std::string> fresh;
  for (const std::string& name : zyl::test::DirectoryNames(folder)) {
    if (taken.count(name) != 0) {
      // The old text must still be there, so the crash neither overwrote nor extended an existing
      // report.
      EXPECT_EQ(ReadFile(folder + "/" + name), "earlier") << name;
    } else {
      fresh.push_back(name);
    }
  }
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].size(), std::string("twice_20200101_000000_2.dmp").size()) << fresh[0];
  // The alternative name adds a counter starting at 2 before the extension; the last six
  // characters are "_2.dmp".
  EXPECT_EQ(fresh[0].substr(fresh[0].size() - 6), "_2.dmp");
  EXPECT_NE(ReadFile(folder + "/" + fresh[0]).find("signal: 11 (SIGSEGV)"), std::string::npos);
}

// Start arguments travel to the service as text. Whatever is encoded must come back unchanged, and
// damaged text must be refused as a whole.
TEST(ServiceArgs, EncodingRoundTripsAndRejectsGarbage) {
  // The awkward cases: an empty argument between others, a blank, characters outside ASCII, and a
  // comma, which also separates the encoded arguments.
  std::vector<std::u16string> args = {u"a", u"", u"two words", u"\u00e4,\u20ac"};
  std::string text = zyl::platform::EncodeServiceArgs(args.data(), args.size());
  std::vector<std::u16string> back;
  ASSERT_TRUE(zyl::platform::DecodeServiceArgs(text.c_str(), &back));
  EXPECT_EQ(back, args);
  // In order: no hex digits, half a byte, a good argument followed by half a byte, and a lone lead
  // byte that is not valid UTF-8.
  for (const char* bad : {"zz", "6", "61,6", "c3"}) {
    EXPECT_FALSE(zyl::platform::DecodeServiceArgs(bad, &back)) << bad;
  }
}

}  // namespace
