// The account of a running process: this process's and a child's own id, no
// answer for a process that has ended or never existed.
#include "platform/thread/process_account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/base/errors.h"
#include "tests/support/child_process.h"

namespace {

using zyl::platform::GetProcessUserId;
using zyl::test::ChildProcess;

// Checks the lookup of a process's user id against processes that are known to run or to have
// ended. The helper child says "ready" and then blocks on its input, so the parent can query it
// alive, close the input to let it end, and ask again for the same pid.
ZYL_CHILD(account_wait) {
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(std::chrono::seconds(20));
  return 0;
}

TEST(ProcessAccountTest, OwnAndChildProcessReportTheEffectiveUser) {
  // A marker unlikely to be the real id, so a call that succeeds without writing the output is
  // noticed.
  uid_t uid = 12345;
  ASSERT_TRUE(GetProcessUserId(static_cast<DWORD>(getpid()), &uid));
  EXPECT_EQ(uid, geteuid());

  ChildProcess child = ChildProcess::Start("account_wait");
  ASSERT_TRUE(child.WaitForLine("ready", std::chrono::seconds(10)));
  uid = 12345;
  ASSERT_TRUE(GetProcessUserId(static_cast<DWORD>(child.pid()), &uid));
  EXPECT_EQ(uid, geteuid());
  child.CloseInput();
  ASSERT_TRUE(child.Wait(std::chrono::seconds(10)).has_value());
  EXPECT_FALSE(GetProcessUserId(static_cast<DWORD>(child.pid()), &uid));
}

TEST(ProcessAccountTest, MissingProcessOrOutputIsRefused) {
  uid_t uid = 0;
  // Cleared first, so the error checked below must come from this call.
  SetLastError(0);
  EXPECT_FALSE(GetProcessUserId(0, &uid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetProcessUserId(static_cast<DWORD>(getpid()), nullptr));
  EXPECT_FALSE(GetProcessUserId(0x7FFFFFF0u, &uid));
}

}  // namespace
