// Shutdown requests of an instance that does not own the machine: they are
// recorded (event log and the runtime folder's request file), never carried
// out. No test here may mark its instance as the machine's own and then ask
// for a shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"
#include "platform/service/system_shutdown.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;

// A missing or unreadable file yields an empty string rather than an error, so a caller's find()
// for expected text is what reveals that nothing was written.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tests depend on starting with no request file and no ownership mark: one expects exactly one
// line after a single request, another counts lines, and the last expects no file at all.
class SystemShutdownTest : public zyl::test::InstanceTest {};

TEST_F(SystemShutdownTest, RequestOfAnInstanceNotOwningTheMachineIsRecorded) {
  // ASSERT rather than EXPECT, because going on after a failure here would issue a real request
  // from an instance marked as the machine's own.
  ASSERT_FALSE(zyl::platform::InstanceOwnsMachine());
  if (!zyl::platform::MayShutDownMachine()) { GTEST_SKIP() << "needs root or CAP_SYS_BOOT"; }
  std::u16string message = u"Server fault\r\nrestarting";
  ASSERT_TRUE(InitiateSystemShutdownExW(nullptr, message.data(), 120, TRUE, TRUE,
                                        SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_HUNG));

  const std::string requests = ReadFileText(zyl::platform::ShutdownRequestFilePath());
  // CR and LF each become one space, hence the two spaces in "fault  restarting", so message text
  // cannot split a record. The reason is the OR of major 0x00040000 and minor 0x00000005.
  EXPECT_NE(requests.find(" delay=120 force=1 reboot=1 reason=0x00040005 message=Server fault  restarting\n"),
            std::string::npos)
      << requests;
  // The first newline must also be the last character. Empty text would satisfy this too, since
  // both sides become npos, so the check above has to cover that case.
  EXPECT_EQ(requests.find('\n'), requests.size() - 1) << "one request, one line";
  const std::string log = ReadFileText(zyl::platform::EventLogFilePath());
  EXPECT_NE(log.find("System Shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("Restart of computer"), std::string::npos) << log;
  EXPECT_NE(log.find("delay 120 s, reason 0x00040005"), std::string::npos) << log;

  // A second request is appended.
  std::u16string other = u"second";
  // This form of the call has no reason parameter, and the record shows it as 0x00000000.
  ASSERT_TRUE(InitiateSystemShutdownW(nullptr, other.data(), 0, FALSE, FALSE));
  const std::string both = ReadFileText(zyl::platform::ShutdownRequestFilePath());
  EXPECT_NE(both.find(" delay=0 force=0 reboot=0 reason=0x00000000 message=second\n"), std::string::npos) << both;
}

TEST_F(SystemShutdownTest, LocalNamesAreAcceptedOthersAndBadDelaysRefused) {
  if (!zyl::platform::MayShutDownMachine()) { GTEST_SKIP() << "needs root or CAP_SYS_BOOT"; }
  WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
  // On input the size is the buffer's capacity in characters, including the terminating null.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(computer, &size));
  const std::u16string local = u"\\\\" + std::u16string(computer);
  struct Case {
    std::u16string machine;
    DWORD delay;
    DWORD error;  // ERROR_SUCCESS: accepted
  } cases[] = {
      {local, 5, ERROR_SUCCESS},
      {u".", 5, ERROR_SUCCESS},
      {u"\\\\SOMEWHERE-ELSE", 5, ERROR_NOT_SUPPORTED},
      {u"", MAX_SHUTDOWN_TIMEOUT, ERROR_SUCCESS},
      {u"", MAX_SHUTDOWN_TIMEOUT + 1, ERROR_INVALID_PARAMETER},
  };
  int accepted = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(zyl::platform::Utf16ToUtf8Lossy(c.machine) + " " + std::to_string(c.delay));
    std::u16string message = u"m";
    // Clears the code left by an earlier iteration, so a refusal that sets no error cannot pass on
    // a stale value.
    SetLastError(0);
    const BOOL ok = InitiateSystemShutdownExW(c.machine.data(), message.data(), c.delay, FALSE, TRUE, 0);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_TRUE(ok);
      ++accepted;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // Only the accepted requests were recorded.
  const std::string requests = ReadFileText(zyl::platform::ShutdownRequestFilePath());
  // Each record ends in one newline, so with three rows expecting ERROR_SUCCESS the file must hold
  // three lines; a refused request that was still written would make it more.
  int lines = 0;
  for (char c : requests) lines += c == '\n';
  EXPECT_EQ(lines, accepted) << requests;
}

TEST_F(SystemShutdownTest, TheMarkOfTheMachinesOwnInstance) {
  EXPECT_FALSE(zyl::platform::InstanceOwnsMachine());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zyl::platform::kPlatformKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // The value merely being present is not enough: zero still means not the owner.
  DWORD zero = 0;
  ASSERT_EQ(RegSetValueExW(key, zyl::platform::kOwnsMachineValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&zero),
                           sizeof(zero)),
            ERROR_SUCCESS);
  EXPECT_FALSE(zyl::platform::InstanceOwnsMachine());
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key, zyl::platform::kOwnsMachineValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&one),
                           sizeof(one)),
            ERROR_SUCCESS);
  // EXPECT lets the test continue after a failure, so the mark is still deleted below.
  EXPECT_TRUE(zyl::platform::InstanceOwnsMachine());
  // Removed again at once: nothing in this test asks for a shutdown.
  RegDeleteValueW(key, zyl::platform::kOwnsMachineValue);
  RegCloseKey(key);
  // The answer must follow the registry on every call; a result cached from the check above would
  // fail here.
  EXPECT_FALSE(zyl::platform::InstanceOwnsMachine());
}

// Drops every privilege (a root test runs it as "nobody"), then asks.
ZYL_CHILD(shutdown_unprivileged) {
  // Setting the real, effective and saved ids together leaves no way back to root, and on Linux
  // also clears the effective and permitted capabilities. Exit codes tell the outcomes apart: 3
  // the ids could not be changed, 1 the request was accepted, 2 it failed with another error, 0 it
  // was refused as expected.
  if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 3;
  std::u16string message = u"m";
  SetLastError(0);
  if (InitiateSystemShutdownExW(nullptr, message.data(), 5, FALSE, TRUE, 0)) return 1;
  return GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 2;
}

TEST_F(SystemShutdownTest, WithoutThePrivilegeTheRequestIsRefusedAndNotRecorded) {
  // The drop cannot be undone within a process, so it happens in a child and the test runner keeps
  // its own rights.
  auto child = ChildProcess::Start("shutdown_unprivileged");
  EXPECT_EQ(child.Wait(kDefaultWait), 0);
  EXPECT_EQ(access(zyl::platform::ShutdownRequestFilePath().c_str(), F_OK), -1);
}

}  // namespace
