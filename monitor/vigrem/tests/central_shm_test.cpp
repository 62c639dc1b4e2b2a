// The central shared-memory channel of the monitor, from a second process:
// which mappings it creates, what it refuses, and how it behaves when a
// second monitor starts or the first one is killed and started again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/ipc/shm_central_client.h"
#include "monitor/vigrem/app_checker.h"
#include "monitor/vigrem/central_shm_server.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using vigrem::test::AppRecord;
using vigrem::test::Bytes;
using vigrem::test::RawPipeClient;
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
  if (SUCCEEDED(hr)) { EXPECT_EQ(length, sizeof(*reply)); }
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

// Writes one application request and reads past the notifications it
// causes to its 4-byte reply.
HRESULT AppRequest(RawPipeClient& client, const vigrem::CApplication& record) {
  if (!client.Write(Bytes(record))) return E_FAIL;
  for (;;) {
    auto message = client.Read(zyl::test::kDefaultWait);
    if (!message) return E_FAIL;
    if (message->size() == 4) return vigrem::test::Word(*message);
  }
}

TEST_F(CentralShmTest, MonitorsStartedAfterASigkillServeTheClientsThatHeldOn) {
  const DWORD self = static_cast<DWORD>(getpid());
  RawPipeClient first;
  ASSERT_TRUE(first.Connect());
  ASSERT_EQ(AppRequest(first, AppRecord(vigrem::OPCODE_REGISTER_APP, u"Survivor", self)), S_OK);
  // Held across the kills: the application map, and a channel client with
  // the channel's block, mutex and events.
  HANDLE map = OpenFileMappingW(FILE_MAP_READ, FALSE, vigrem::kApplicationMapName);
  ASSERT_NE(map, nullptr);
  ShmCentralClient held;
  ASSERT_EQ(held.Open(zyl::kCentralShmServerName), S_OK);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    monitor_.Kill(SIGKILL);
    ASSERT_TRUE(monitor_.Wait(zyl::test::kDefaultWait).has_value());
    monitor_ = StartMonitor();
    ASSERT_TRUE(monitor_.valid());
    // The client that held the channel's objects is answered by the new
    // monitor.
    CentralShmRequest request = CreateRequest(u"Global\\ZYL_COMPUTER_NAME_RESOLVER", kResolverSize);
    CentralShmRequest reply{};
    DWORD length = sizeof(reply);
    // The channel gives a request 500 ms for its answer; a monitor that is
    // still starting on a loaded machine can miss that; the request is then
    // made again, each attempt bounded.
    HRESULT answered = E_FAIL;
    ASSERT_TRUE(zyl::test::WaitUntil(
        [&] {
          length = sizeof(reply);
          answered = held.Request(&request, sizeof(request), &reply, &length);
          return answered != HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        },
        zyl::test::kDefaultWait));
    ASSERT_EQ(answered, S_OK);
    ASSERT_EQ(length, sizeof(reply));
    EXPECT_EQ(reply.error, 0u);
    ASSERT_NE(reply.handle, 0u);
    CentralShmRequest closed;
    ASSERT_EQ(Exchange(CloseRequest(reply.handle), &closed), S_OK);
    EXPECT_EQ(closed.error, 0u);
    // Pipe clients connect again; the application registered before is
    // supervised from the kept map.
    RawPipeClient again;
    ASSERT_TRUE(again.Connect());
    EXPECT_EQ(AppRequest(again, AppRecord(vigrem::OPCODE_REGISTER_APP, u"Survivor", self)),
              static_cast<HRESULT>(0x80071392));
  }
  // The first connection went with the first monitor.
  EXPECT_FALSE(first.Write(Bytes(AppRecord(vigrem::OPCODE_GET_APP_STATUS, u"Survivor", self))));
  RawPipeClient last;
  ASSERT_TRUE(last.Connect());
  EXPECT_EQ(AppRequest(last, AppRecord(vigrem::OPCODE_UNREGISTER_APP, u"Survivor", self)), S_OK);
  CloseHandle(map);
}

// Answers each request with its own bytes.
class EchoChannel : public vigrem::CShmCommServer {
 protected:
  void onReceiveShmData(const void* data, DWORD length) override { setReply(data, length, S_OK); }
};

HRESULT Echo(ShmCentralClient& client, uint8_t tag) {
  uint8_t request[8] = {tag, 1, 2, 3, 4, 5, 6, tag};
  uint8_t reply[64] = {};
  DWORD length = sizeof(reply);
  HRESULT hr = client.Request(request, sizeof(request), reply, &length);
  if (hr == S_OK && (length != sizeof(request) || std::memcmp(reply, request, length) != 0))
    return E_UNEXPECTED;
  return hr;
}

class ShmChannelTest : public zyl::test::InstanceTest {};

TEST_F(ShmChannelTest, ABlockThatNoServerAnswersOnIsServedByTheNextServer) {
  const WCHAR* kName = u"Test-Channel";
  auto ended = std::make_unique<EchoChannel>();
  ASSERT_EQ(ended->initShmServer(kName, 560, 560), S_OK);
  ShmCentralClient held;
  ASSERT_EQ(held.Open(kName), S_OK);
  ASSERT_EQ(Echo(held, 1), S_OK);
  // The server goes; the client's handles keep its block and events, the
  // ready event as the server left it. Asked now, the client learns in
  // bounded time that nobody answers (and takes that ready signal).
  ended.reset();
  EXPECT_EQ(Echo(held, 2), HRESULT_FROM_WIN32(ERROR_TIMEOUT));

  EchoChannel next;
  ASSERT_EQ(next.initShmServer(kName, 560, 560), S_OK);
  EXPECT_EQ(Echo(held, 3), S_OK);
  ShmCentralClient fresh;
  ASSERT_EQ(fresh.Open(kName), S_OK);
  EXPECT_EQ(Echo(fresh, 4), S_OK);
  // Once served again, the channel is refused to a further server.
  EchoChannel third;
  EXPECT_EQ(third.initShmServer(kName, 560, 560), static_cast<HRESULT>(0x800700B7));
  EXPECT_EQ(Echo(held, 5), S_OK);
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
