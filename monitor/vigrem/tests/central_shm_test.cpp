// The central shared-memory channel of the monitor, from a second process:
// which mappings it creates, what it refuses, and how it behaves when a
// second monitor starts or the first one is killed and started again.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

#include "common/ipc/shm_central_client.h"
#include "monitor/vigrem/central_shm_server.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using vigrem::test::StartMonitor;
using vigrem::test::StopMonitor;
using zyl::CentralShmRequest;
using zyl::ShmCentralClient;

CentralShmRequest CreateRequest(const WCHAR* name, DWORD size, DWORD protect = PAGE_READWRITE) {
  CentralShmRequest request{};
  request.operation = zyl::kCentralShmCreateMapping;
  request.protect = protect;
  request.maximum_size_low = size;
  swprintf_s(request.text, 260, u"%ls", name);
  return request;
}

HRESULT Exchange(const CentralShmRequest& request, CentralShmRequest* reply) {
  DWORD length = sizeof(*reply);
  std::memset(reply, 0, sizeof(*reply));
  HRESULT hr = ShmCentralClient::SendAndReceive(zyl::kCentralShmServerName, &request,
                                                sizeof(request), reply, &length);
  if (SUCCEEDED(hr)) EXPECT_EQ(length, sizeof(*reply));
  return hr;
}

CentralShmRequest CloseRequest(uint64_t handle) {
  CentralShmRequest request{};
  request.operation = zyl::kCentralShmCloseHandle;
  request.handle = handle;
  return request;
}

// A table the monitor does not make itself.
constexpr DWORD kResolverSize = 8 + 257 * 136;

class CentralShmTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    monitor_ = StartMonitor();
    ASSERT_TRUE(monitor_.valid());
  }
  void TearDown() override {
    if (monitor_.valid()) StopMonitor(monitor_);
    InstanceTest::TearDown();
  }
  zyl::test::ChildProcess monitor_;
};

TEST_F(CentralShmTest, CreatesAnAllowedTableWhichTheClientOpensAndThenReleases) {
  CentralShmRequest reply;
  ASSERT_EQ(Exchange(CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize), &reply), S_OK);
  EXPECT_EQ(reply.error, 0u);
  ASSERT_NE(reply.handle, 0u);
  HANDLE mine = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE,
                                 u"Global\\ZYL_COMPUTER_NAME_RESOLVER");
  ASSERT_NE(mine, nullptr);
  // While this process holds the table, the monitor answers "already exists".
  CentralShmRequest again;
  ASSERT_EQ(Exchange(CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize), &again), S_OK);
  EXPECT_EQ(again.error, static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
  ASSERT_NE(again.handle, 0u);

  CentralShmRequest closed;
  ASSERT_EQ(Exchange(CloseRequest(reply.handle), &closed), S_OK);
  EXPECT_EQ(closed.error, 0u);
  ASSERT_EQ(Exchange(CloseRequest(again.handle), &closed), S_OK);
  EXPECT_EQ(closed.error, 0u);
  // A handle closed once is no longer this requester's.
  ASSERT_EQ(Exchange(CloseRequest(reply.handle), &closed), S_OK);
  EXPECT_EQ(closed.error, static_cast<uint32_t>(ERROR_INVALID_HANDLE));

  // The mapping lives on through this process's handle.
  void* view = MapViewOfFile(mine, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  UnmapViewOfFile(view);
  CloseHandle(mine);
}

TEST_F(CentralShmTest, RefusesNamesSizesAndProtectionsOutsideTheSystemTables) {
  struct Case {
    const char* what;
    CentralShmRequest request;
  };
  const Case cases[] = {
      {"unknown name", CreateRequest(u"Global\\Anything", 4096)},
      {"session name of a table", CreateRequest(u"ZYL_COMPUTER_NAME_RESOLVER", kResolverSize)},
      {"name in other case", CreateRequest(u"Global\\zyl_computer_name_resolver", kResolverSize)},
      {"smaller size", CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize - 1)},
      {"larger size", CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize + 1)},
      {"read-only", CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize, PAGE_READONLY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CentralShmRequest reply;
    ASSERT_EQ(Exchange(c.request, &reply), S_OK);
    EXPECT_EQ(reply.handle, 0u);
    EXPECT_EQ(reply.error, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Anything"), nullptr);
}

TEST_F(CentralShmTest, ClosesNoHandleItDidNotMakeForTheRequester) {
  // The monitor's own handles (its channel block among them) are not the
  // requester's to close.
  for (uint64_t handle : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, uint64_t{0x1000}}) {
    CentralShmRequest reply;
    ASSERT_EQ(Exchange(CloseRequest(handle), &reply), S_OK);
    EXPECT_EQ(reply.error, static_cast<uint32_t>(ERROR_INVALID_HANDLE)) << handle;
  }
  // The channel still serves.
  CentralShmRequest reply;
  ASSERT_EQ(Exchange(CreateRequest(u"Global\\ZYL_QVESCLIENT_INFOMAP", 8 + 65 * 7256), &reply), S_OK);
  EXPECT_EQ(reply.error, 0u);
  ASSERT_EQ(Exchange(CloseRequest(reply.handle), &reply), S_OK);
  EXPECT_EQ(reply.error, 0u);
}

TEST_F(CentralShmTest, RefusesOverlongShortAndUnknownRequests) {
  uint8_t big[561] = {};
  EXPECT_EQ(ShmCentralClient::Send(zyl::kCentralShmServerName, big, sizeof(big)),
            static_cast<HRESULT>(0x8007007A));
  CentralShmRequest request = CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize);
  EXPECT_EQ(ShmCentralClient::Send(zyl::kCentralShmServerName, &request, 559), E_INVALIDARG);
  request.operation = 9;
  EXPECT_EQ(ShmCentralClient::Send(zyl::kCentralShmServerName, &request, sizeof(request)),
            E_INVALIDARG);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\ZYL_COMPUTER_NAME_RESOLVER"), nullptr);
}

TEST_F(CentralShmTest, AnswersUncRequestsWithAMissingShare) {
  CentralShmRequest request{};
  request.operation = zyl::kCentralShmUncToLocal;
  swprintf_s(request.text, 260, u"%ls", u"\\\\host\\share\\rest");
  CentralShmRequest reply;
  ASSERT_EQ(Exchange(request, &reply), S_OK);
  EXPECT_EQ(reply.error, 2310u);
  EXPECT_EQ(reply.text[0], 0);
}

TEST_F(CentralShmTest, ASecondServerFindsTheChannelServedAndTheFirstKeepsServing) {
  vigrem::CShmCommServer second;
  EXPECT_EQ(second.initShmServer(zyl::kCentralShmServerName, 560, 560),
            static_cast<HRESULT>(0x800700B7));

  // A second monitor program runs beside the first without the channel.
  zyl::test::ChildProcess other =
      zyl::test::ChildProcess::StartProgram(VIGREM_PROGRAM, {"-debug"});
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return vigrem::test::CatchesConsoleSignals(other.pid()); },
                                   zyl::test::kDefaultWait));
  CentralShmRequest reply;
  ASSERT_EQ(Exchange(CreateRequest(u"Global\\ZYL_QVECSERVER_INFOMAP", 8 + 65 * 7256), &reply), S_OK);
  EXPECT_EQ(reply.error, 0u);
  ASSERT_EQ(Exchange(CloseRequest(reply.handle), &reply), S_OK);
  EXPECT_EQ(reply.error, 0u);
  EXPECT_EQ(StopMonitor(other), 0);
}

TEST_F(CentralShmTest, AKilledMonitorIsReplacedByANewOneThatServes) {
  monitor_.Kill(SIGKILL);
  ASSERT_TRUE(monitor_.Wait(zyl::test::kDefaultWait).has_value());
  // Nothing serves: a request fails in bounded time.
  CentralShmRequest reply;
  EXPECT_LT(Exchange(CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize), &reply), 0);

  monitor_ = StartMonitor();
  ASSERT_TRUE(monitor_.valid());
  ASSERT_EQ(Exchange(CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize), &reply), S_OK);
  EXPECT_EQ(reply.error, 0u);
  ASSERT_EQ(Exchange(CloseRequest(reply.handle), &reply), S_OK);
}

TEST_F(CentralShmTest, ConsoleStopEndsTheMonitorAndItsRunningEvent) {
  EXPECT_EQ(StopMonitor(monitor_), 0);
  EXPECT_FALSE(vigrem::test::MonitorRunning());
  CentralShmRequest request = CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize);
  EXPECT_EQ(ShmCentralClient::Send(zyl::kCentralShmServerName, &request, sizeof(request)),
            HRESULT_FROM_WIN32(ERROR_NOT_READY));
}

TEST(AcknowledgeEventName, AcceptsOnlyTheChannelsFormWithTheRequestersId) {
  struct Case {
    const WCHAR* name;
    DWORD pid;
    bool ok;
  };
  const Case cases[] = {
      {u"Global\\ShmCurACKEvent-0x00007FFC12345678-4711", 4711, true},
      {u"Global\\ShmCurACKEvent-0xabc-1", 1, true},
      {u"Global\\ShmCurACKEvent-0x00007FFC12345678-4712", 4711, false},
      {u"Global\\ShmCurACKEvent-0x-4711", 4711, false},
      {u"Global\\ShmCurACKEvent-0x12G4-4711", 4711, false},
      {u"Global\\ShmCurACKEvent-0x12-4711x", 4711, false},
      {u"Global\\KETTERLY_CLIENTINFOCHANGED_EVENT", 4711, false},
      {u"Global\\ShmCurACKEvent-0x00007FFC123456780-4711", 4711, false},
      {u"Global\\ShmCurACKEvent-0x12-", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(vigrem::IsAcknowledgeEventName(c.name, c.pid), c.ok);
}

}  // namespace
