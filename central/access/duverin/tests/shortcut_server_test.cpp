// The server side of the local shortcut: connect ids (first, wrap, none
// left), one rundown record per client process when a service is removed,
// duplicate services, and a client process that ends, watched or not yet
// watched (rundown with connect id 65535).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/channel/tests/watch_gate.h"
#include "central/access/duverin/shortcut_server_connection.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

const GUID kService = {
    0x1a2b3c4d, 0x5e6f, 0x4a1b, {0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
const char* kServiceText = "1a2b3c4d-5e6f-4a1b-8c9d-0e1f2a3b4c5d";

struct Seen {
  std::mutex mu;
  std::vector<std::pair<uint16_t, uint16_t>> events;  // (event, connect id)
  std::vector<uint32_t> peers;
  HRESULT answer = S_OK;
  static HRESULT Handler(uint64_t self, uint32_t peer, uint32_t, uint16_t connect_id,
                         uint16_t event) {
    auto* seen = reinterpret_cast<Seen*>(self);
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->events.push_back({event, connect_id});
    seen->peers.push_back(peer);
    return seen->answer;
  }
  std::vector<std::pair<uint16_t, uint16_t>> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

// The test process also plays a client process: it owns the client notify
// event of its own process id, so records can be posted to it, but it has
// no client worker that would take them.
class ShortcutServerTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    WCHAR name[64];
    ASSERT_EQ(BuildLocalNotifyEventName(GetCurrentProcessId(), kLocalRoleClient, name, 64), S_OK);
    client_event_ = CreateEventW(nullptr, FALSE, FALSE, name);
    server_ = new CCALServerLocalConnection();
    ASSERT_EQ(server_->AddService(kService, 2, &Seen::Handler, reinterpret_cast<uint64_t>(&seen_)),
              S_OK);
  }
  void TearDown() override {
    SetEvent(gate_.release);
    server_->Close();
    server_->Release();
    CloseHandle(client_event_);
    InstanceTest::TearDown();
  }
  // A connect record from this process, handled on the test thread.
  void ConnectFromHere() {
    uint32_t me = GetCurrentProcessId();
    ASSERT_EQ(server_->PostNotification(kService, me, me, kLocalNoConnectId, CAL_LOCALEVENT_CONNECT,
                                        kLocalToServer),
              S_OK);
    ASSERT_EQ(server_->DispatchNotifications(), S_OK);
  }

  HANDLE client_event_ = nullptr;
  CCALServerLocalConnection* server_ = nullptr;
  Seen seen_;
  WatchGate gate_;
};

TEST_F(ShortcutServerTest, ConnectIdsStartAt57345AndWrapAfter65520) {
  ConnectFromHere();
  server_->SetLastConnectIdForTest(65519);
  ConnectFromHere();
  ConnectFromHere();
  auto events = seen_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], std::make_pair(CAL_LOCALEVENT_CONNECT, uint16_t{57345}));
  EXPECT_EQ(events[1].second, 65520);
  EXPECT_EQ(events[2].second, 57344);
}

TEST_F(ShortcutServerTest, ConnectWithoutFreeIdIsRefusedAtOnce) {
  server_->SetConnectIdLimitForTest(57346);  // three ids: 57344 .. 57346
  for (int i = 0; i < 3; ++i) ConnectFromHere();
  uint16_t before = server_->NotifyRecordsInUse();
  ConnectFromHere();
  EXPECT_EQ(seen_.Events().size(), 3u);  // the fourth reached no handler
  // ... but its client got a refusal record (connect id 65535).
  EXPECT_EQ(server_->NotifyRecordsInUse(), before + 1);
  uint32_t sender = 0;
  uint16_t connect_id = 0, event = 0;
  GUID service{};
  {
    UbxLock map_lock_order(server_->MapLockForTest());
    ASSERT_EQ(server_->TakeNotification(GetCurrentProcessId(), &sender, &connect_id, &service,
                                        &event, kLocalToClient),
              S_OK);
  }
  EXPECT_EQ(event, CAL_LOCALEVENT_DISCONNECT);
  EXPECT_EQ(connect_id, kLocalNoConnectId);
  EXPECT_EQ(sender, GetCurrentProcessId());
  EXPECT_EQ(server_->FindServiceByConnectId(65535), nullptr);
}

TEST_F(ShortcutServerTest, RemoveServicePostsOneRundownPerClientProcess) {
  ConnectFromHere();
  ConnectFromHere();
  ASSERT_EQ(server_->NotifyRecordsInUse(), 0u);
  EXPECT_EQ(server_->RemoveService(2), S_OK);
  EXPECT_EQ(server_->NotifyRecordsInUse(), 1u);
  EXPECT_EQ(server_->RemoveService(2), E_INVALIDARG);
  EXPECT_EQ(server_->FindServiceById(kService), nullptr);
}

TEST_F(ShortcutServerTest, SecondListenOfTheSameServiceFails) {
  EXPECT_EQ(server_->AddService(kService, 3, &Seen::Handler, 0), E_FAIL);
  EXPECT_EQ(server_->AddService(GUID{}, 4, &Seen::Handler, 0), E_INVALIDARG);
}

TEST_F(ShortcutServerTest, DisconnectOfAnotherProcessLeavesTheClient) {
  ConnectFromHere();
  uint32_t me = GetCurrentProcessId();
  ASSERT_EQ(server_->PostNotification(kService, me + 1, me, 57345, CAL_LOCALEVENT_DISCONNECT,
                                      kLocalToServer),
            S_OK);
  ASSERT_EQ(server_->DispatchNotifications(), S_OK);
  EXPECT_NE(server_->FindServiceByConnectId(57345), nullptr);
  EXPECT_EQ(seen_.Events().size(), 2u);  // the handler hears it all the same
}

TEST_F(ShortcutServerTest, ClientProcessThatEndsRunsDownWithConnectId65535) {
  auto child = zyl::test::ChildProcess::Start("cal_local_client", {kServiceText, "2"});
  auto line = child.ReadLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "server " + std::to_string(GetCurrentProcessId()));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return seen_.Events().size() == 2; }, 10s));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return server_->WatchedCount() == 1; }, 10s));
  child.Kill();
  ASSERT_TRUE(child.Wait(10s));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return seen_.Events().size() == 3; }, 10s));
  auto events = seen_.Events();
  EXPECT_EQ(events[2], std::make_pair(CAL_LOCALEVENT_RUNDOWN, uint16_t{65535}));
  EXPECT_EQ(server_->FindServiceByConnectId(57345), nullptr);
  EXPECT_EQ(server_->FindServiceByConnectId(57346), nullptr);
}

// The client ends after its connect and before the server's worker has
// come to watch it (the hook holds the worker there): the server still
// hears the rundown and forgets the connection.
TEST_F(ShortcutServerTest, ClientProcessThatEndsBeforeItIsWatchedRunsDown) {
  server_->SetWatchHookForTest(&WatchGate::Hook, &gate_);
  auto child = zyl::test::ChildProcess::Start("cal_local_client", {kServiceText, "1"});
  auto line = child.ReadLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "server " + std::to_string(GetCurrentProcessId()));
  const bool reached = WaitForSingleObject(gate_.reached, 10000) == WAIT_OBJECT_0;
  child.Kill();
  const bool child_ended = child.Wait(10s).has_value();
  SetEvent(gate_.release);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(child_ended);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return seen_.Events().size() == 2; }, 10s));
  auto events = seen_.Events();
  EXPECT_EQ(events[0], std::make_pair(CAL_LOCALEVENT_CONNECT, uint16_t{57345}));
  EXPECT_EQ(events[1], std::make_pair(CAL_LOCALEVENT_RUNDOWN, uint16_t{65535}));
  EXPECT_EQ(server_->FindServiceByConnectId(57345), nullptr);
  EXPECT_EQ(server_->WatchedCount(), 0u);
}

}  // namespace
