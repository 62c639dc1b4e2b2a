// Names of the local channel's objects and of the process-exit mutexes.
#include "central/access/channel/ipc_object_names.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "tests/support/instance_fixture.h"

namespace {

// Checks the exact text of the channel object names and exit mutex names, the smallest buffer each
// builder accepts, and which exit mutex is opened when both scopes exist. The name tests build
// into a local WCHAR buffer and compare it, narrowed to a std::string, with a literal. The last
// test creates real named mutexes and tells them apart by who owns them.
std::string Narrow(const WCHAR* text) {
  std::string out;
  // Keeps the low byte only, which is enough for ASCII names; a character such as 0x0141 would
  // compare equal to 'A'.
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

TEST(IpcObjectNamesTest, ChannelNamesFollowTheirFormats) {
  struct Case {
    bool local;
    uint32_t a;
    // Goes into local names only, as the second group of eight hex digits; server and client go
    // into the others only.
    uint32_t b;
    uint16_t server;
    uint16_t client;
    uint16_t connect;
    // 1 gives "AS"; the other values tried here, 0 and 2, give "SA".
    uint32_t direction;
    // 0 to 3 select the last letter: M, N, F, D.
    uint32_t kind;
    const char* expected;
  } cases[] = {
      {false, 0x1A2B, 0, 1, 2, 3, 1, 0, "Global\\ZYL00001A2B000100020003ASM"},
      {false, 0x1A2B, 0, 1, 2, 3, 1, 1, "Global\\ZYL00001A2B000100020003ASN"},
      {false, 0x1A2B, 0, 1, 2, 3, 1, 2, "Global\\ZYL00001A2B000100020003ASF"},
      {false, 0x1A2B, 0, 1, 2, 3, 1, 3, "Global\\ZYL00001A2B000100020003ASD"},
      {false, 0xDEADBEEF, 0, 0xABCD, 0xFFFF, 0, 0, 0, "Global\\ZYLDEADBEEFABCDFFFF0000SAM"},
      {false, 7, 0, 0, 0, 0, 2, 1, "Global\\ZYL00000007000000000000SAN"},
      {true, 0x10, 0x2000, 0, 0, 0xBEEF, 1, 2, "Global\\ZYLLOCAL0000001000002000BEEFASF"},
      {true, 0xFFFFFFFF, 1, 0, 0, 1, 0, 3, "Global\\ZYLLOCALFFFFFFFF000000010001SAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    WCHAR name[QVE_IPC_NAME_CHARS];
    HRESULT hr = c.local ? BuildLocalIPCObjectName(name, QVE_IPC_NAME_CHARS, c.a, c.b, c.connect,
                                                   c.direction, c.kind)
                         : BuildIPCObjectName(name, QVE_IPC_NAME_CHARS, c.a, c.server, c.client,
                                              c.connect, c.direction, c.kind);
    // Must stop the test on failure, since Narrow would otherwise read a buffer that may hold no
    // terminated text.
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(Narrow(name), c.expected);
  }
}

TEST(IpcObjectNamesTest, RefusesMissingOrShortBuffersAndUnknownKinds) {
  WCHAR name[64];
  // A normal name needs 34 characters with its terminator, a local one 39.
  EXPECT_EQ(BuildIPCObjectName(nullptr, 64, 1, 1, 1, 1, 1, 0), E_FAIL);
  EXPECT_EQ(BuildIPCObjectName(name, 31, 1, 1, 1, 1, 1, 0), E_FAIL);
  EXPECT_EQ(BuildIPCObjectName(name, 33, 1, 1, 1, 1, 1, 0), E_FAIL);
  EXPECT_EQ(BuildIPCObjectName(name, 34, 1, 1, 1, 1, 1, 0), S_OK);
  EXPECT_EQ(BuildIPCObjectName(name, 64, 1, 1, 1, 1, 1, 4), E_FAIL);
  EXPECT_EQ(BuildLocalIPCObjectName(name, 38, 1, 2, 3, 1, 0), E_FAIL);
  EXPECT_EQ(BuildLocalIPCObjectName(name, 39, 1, 2, 3, 1, 0), S_OK);
  // As a signed number this kind would be -1 and pass a check of the upper bound alone.
  EXPECT_EQ(BuildLocalIPCObjectName(name, 64, 1, 2, 3, 1, 0xFFFFFFFF), E_FAIL);
  EXPECT_EQ(BuildProcessExitMutexName(1, 1, 43, name), E_FAIL);
  EXPECT_EQ(BuildProcessExitMutexName(1, 1, 44, nullptr), E_FAIL);
  // The longer text takes 38 characters with its terminator, yet 39 is refused: the limit is 40,
  // not the text's length.
  EXPECT_EQ(BuildClientServiceExitMutexName(true, 39, name), E_FAIL);
  EXPECT_EQ(BuildClientServiceExitMutexName(true, 40, nullptr), E_FAIL);
}

TEST(IpcObjectNamesTest, ExitMutexNames) {
  WCHAR name[64];
  ASSERT_EQ(BuildProcessExitMutexName(0x12AB, 1, 44, name), S_OK);
  EXPECT_EQ(Narrow(name), "Global\\ZYLCAL_PROCESS_EXIT_MUTEX_000012AB_S");
  ASSERT_EQ(BuildProcessExitMutexName(0x12AB, 0, 44, name), S_OK);
  EXPECT_EQ(Narrow(name), "Global\\ZYLCAL_PROCESS_EXIT_MUTEX_000012AB_C");
  // Only 1 gives the suffix "S"; 2 ends in "C" just as 0 does.
  ASSERT_EQ(BuildProcessExitMutexName(0xFFFFFFFF, 2, 64, name), S_OK);
  EXPECT_EQ(Narrow(name), "Global\\ZYLCAL_PROCESS_EXIT_MUTEX_FFFFFFFF_C");
  ASSERT_EQ(BuildClientServiceExitMutexName(true, 40, name), S_OK);
  EXPECT_EQ(Narrow(name), "Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
  ASSERT_EQ(BuildClientServiceExitMutexName(false, 40, name), S_OK);
  EXPECT_EQ(Narrow(name), "Local\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
}

class ClientServiceExitMutexTest : public zyl::test::InstanceTest {};

TEST_F(ClientServiceExitMutexTest, OpensTheGlobalNameFirstThenTheLocalOne) {
  EXPECT_EQ(OpenClientServiceExitMutex(), nullptr);
  // Owned from creation by this thread, so a wait on it from another thread times out.
  HANDLE local = CreateMutexW(nullptr, TRUE, u"Local\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
  ASSERT_NE(local, nullptr);
  HANDLE opened = OpenClientServiceExitMutex();
  ASSERT_NE(opened, nullptr);
  CloseHandle(opened);
  HANDLE global = CreateMutexW(nullptr, FALSE, u"Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
  ASSERT_NE(global, nullptr);
  opened = OpenClientServiceExitMutex();
  ASSERT_NE(opened, nullptr);
  // The global one is free, the local one owned by this thread: a wait from
  // another thread tells which one was opened.
  DWORD result = 0;
  // A mutex can be taken again by its owner, so a wait on this thread would succeed for either one
  // and prove nothing.
  std::thread waiter([&] {
    result = WaitForSingleObject(opened, 5000);
    // Only the thread that took the mutex can release it; ending without this would leave it
    // abandoned.
    if (result == WAIT_OBJECT_0) ReleaseMutex(opened);
  });
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(opened);
  CloseHandle(global);
  ReleaseMutex(local);
  CloseHandle(local);
}

}  // namespace
