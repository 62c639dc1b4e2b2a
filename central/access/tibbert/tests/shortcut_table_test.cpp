// The local shortcut's table, notify records and worker, across processes:
// a table opened by a second process, full tables, posts to gone receivers
// and the purge, the takeover rule for live and dead owners, the client's
// connect (unregistered service, stale entry, answer, disconnect, rundown)
// and the rundown of a watched partner process that ends.
#include "central/access/channel/shortcut_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "central/access/channel/ipc_object_names.h"
#include "central/access/tibbert/shortcut_client.h"
#include "central/access/tibbert/tests/shortcut_server_double.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

GUID ServiceNumber(uint32_t n) {
  GUID id{};
  id.Data1 = 0x5E5E0000u + n;
  id.Data2 = 0x1234;
  id.Data4[7] = 0x42;
  return id;
}

// Events that reached a connection's handler, in order.
struct Recorder {
  struct Event {
    uint32_t peer;
    uint32_t own;
    uint16_t connect_id;
    uint16_t event;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Event> events;

  static HRESULT Handler(uint64_t caller, uint32_t peer, uint32_t own, uint16_t connect_id,
                         uint16_t event) {
    auto* self = reinterpret_cast<Recorder*>(caller);
    std::lock_guard<std::mutex> guard(self->lock);
    self->events.push_back({peer, own, connect_id, event});
    self->changed.notify_all();
    return S_OK;
  }
  uint64_t Value() { return reinterpret_cast<uint64_t>(this); }
  bool Next(Event* out, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, timeout, [&] { return !events.empty(); })) return false;
    *out = events.front();
    events.pop_front();
    return true;
  }
};

template <typename T>
struct Counted {
  T* object = new T();
  ~Counted() {
    object->Close();
    object->Release();
  }
  T* operator->() { return object; }
};

// Publishes service N as a server layer, reports "ready", waits for a line.
ZYL_CHILD(shortcut_server) {
  Counted<ShortcutServerDouble> server;
  if (FAILED(server->AddService(ServiceNumber(std::stoul(args.at(0))), 1))) return 2;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(30s);
  return 0;
}

// A client layer (notify event "_C" and its worker) that holds no record.
ZYL_CHILD(shortcut_idle_client) {
  Counted<CCALClientLocalConnection> client;
  if (FAILED(client->Open())) return 2;
  zyl::test::ChildSay("ready");
  zyl::test::ChildHear(30s);
  return 0;
}

class ShortcutTableTest : public zyl::test::InstanceTest {};

TEST_F(ShortcutTableTest, SecondProcessFindsTheTableAsTheFirstLeftIt) {
  ChildProcess child = ChildProcess::Start("shortcut_server", {"1"});
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  Counted<CCALClientLocalConnection> client;
  ASSERT_EQ(client->Open(), S_OK);
  uint32_t pid = 0;
  EXPECT_EQ(client->FindServiceProcess(ServiceNumber(1), &pid), S_OK);
  EXPECT_EQ(pid, static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(client->FindServiceProcess(ServiceNumber(2), &pid), S_FALSE);
  EXPECT_EQ(client->FindServiceProcess(ServiceNumber(1), nullptr), E_FAIL);
  child.CloseInput();
  EXPECT_TRUE(child.Wait(10s).has_value());
}

TEST_F(ShortcutTableTest, FullTableEntersNothingMoreAndReportsSuccess) {
  Counted<ShortcutServerDouble> server;
  for (uint32_t n = 1; n <= kLocalServiceEntries; ++n) {
    ASSERT_EQ(server->AddService(ServiceNumber(n), n), S_OK) << n;
  }
  EXPECT_EQ(server->PublishService(ServiceNumber(100)), S_OK);
  uint32_t pid = 0;
  EXPECT_EQ(server->FindServiceProcess(ServiceNumber(100), &pid), S_FALSE);
  EXPECT_EQ(server->FindServiceProcess(ServiceNumber(61), &pid), S_OK);
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(server->PublishService(GUID{}), E_FAIL);
  // Withdrawing frees the entry for the next service.
  EXPECT_EQ(server->WithdrawService(ServiceNumber(5)), S_OK);
  EXPECT_EQ(server->PublishService(ServiceNumber(100)), S_OK);
  EXPECT_EQ(server->FindServiceProcess(ServiceNumber(100), &pid), S_OK);
}

TEST_F(ShortcutTableTest, LiveOwnerKeepsItsEntryAndADeadOwnersEntryIsTakenOver) {
  ChildProcess child = ChildProcess::Start("shortcut_server", {"7"});
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  Counted<ShortcutServerDouble> server;
  ASSERT_EQ(server->Open(), S_OK);
  EXPECT_EQ(server->PublishService(ServiceNumber(7)), E_FAIL);
  uint32_t pid = 0;
  ASSERT_EQ(server->FindServiceProcess(ServiceNumber(7), &pid), S_OK);
  EXPECT_EQ(pid, static_cast<uint32_t>(child.pid()));
  // Another process's entry is not withdrawn by us.
  EXPECT_EQ(server->WithdrawService(ServiceNumber(7)), S_OK);
  ASSERT_EQ(server->FindServiceProcess(ServiceNumber(7), &pid), S_OK);
  EXPECT_EQ(pid, static_cast<uint32_t>(child.pid()));

  child.Kill();
  ASSERT_TRUE(child.Wait(10s).has_value());
  EXPECT_EQ(server->PublishService(ServiceNumber(7)), S_OK);
  ASSERT_EQ(server->FindServiceProcess(ServiceNumber(7), &pid), S_OK);
  EXPECT_EQ(pid, GetCurrentProcessId());
}

TEST_F(ShortcutTableTest, ClientConnectToUnregisteredOrDeadServer) {
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  uint32_t pid = 0;
  EXPECT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(3), &pid, 2),
            S_FALSE);
  EXPECT_FALSE(client->HasRecord(2));
  EXPECT_EQ(client->Connect(Recorder::Handler, recorder.Value(), GUID{}, &pid, 2), E_INVALIDARG);
  EXPECT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(3), nullptr, 2),
            E_INVALIDARG);

  ChildProcess child = ChildProcess::Start("shortcut_server", {"3"});
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  child.Kill();
  ASSERT_TRUE(child.Wait(10s).has_value());
  // The stale entry stays in the table; the connect finds its process gone.
  EXPECT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(3), &pid, 2),
            E_FAIL);
  EXPECT_FALSE(client->HasRecord(2));
  EXPECT_EQ(client->NotifyRecordsInUse(), 0);
}

TEST_F(ShortcutTableTest, ConnectAnswerDisconnectAndRundownInOneProcess) {
  Counted<ShortcutServerDouble> server;
  ASSERT_EQ(server->AddService(ServiceNumber(9), 1), S_OK);
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  uint32_t pid = 0;
  ASSERT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(9), &pid, 2), S_OK);
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(9), &pid, 2),
            E_INVALIDARG);
  Recorder::Event event{};
  ASSERT_TRUE(recorder.Next(&event));
  EXPECT_EQ(event.event, CAL_LOCALEVENT_CONNECT);
  EXPECT_EQ(event.connect_id, 57345);
  EXPECT_EQ(event.own, GetCurrentProcessId());

  // A second connection of the same service, then the server runs the
  // service down: both records hear it and leave the map.
  ASSERT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(9), &pid, 3), S_OK);
  ASSERT_TRUE(recorder.Next(&event));
  EXPECT_EQ(event.connect_id, 57346);
  ASSERT_EQ(client->Disconnect(3), S_OK);
  EXPECT_FALSE(client->HasRecord(3));
  EXPECT_EQ(client->Disconnect(3), E_FAIL);

  ASSERT_EQ(server->NotifyClient(ServiceNumber(9), 57345, GetCurrentProcessId(),
                                 CAL_LOCALEVENT_DISCONNECT),
            S_OK);
  ASSERT_TRUE(recorder.Next(&event));
  EXPECT_EQ(event.event, CAL_LOCALEVENT_DISCONNECT);
  EXPECT_EQ(event.connect_id, 57345);
  // Disconnected by the server: the record stays until it connects again.
  EXPECT_TRUE(client->HasRecord(2));
  ASSERT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(9), &pid, 2), S_OK);
  ASSERT_TRUE(recorder.Next(&event));
  EXPECT_EQ(event.event, CAL_LOCALEVENT_CONNECT);

  ASSERT_EQ(
      server->NotifyClient(ServiceNumber(9), 65535, GetCurrentProcessId(), CAL_LOCALEVENT_RUNDOWN),
      S_OK);
  ASSERT_TRUE(recorder.Next(&event));
  EXPECT_EQ(event.event, CAL_LOCALEVENT_RUNDOWN);
  EXPECT_FALSE(client->HasRecord(2));
}

TEST_F(ShortcutTableTest, LateAnswerToAGivenUpConnectIsRefused) {
  Counted<ShortcutServerDouble> server;
  ASSERT_EQ(server->AddService(ServiceNumber(4), 1), S_OK);
  server->SetAnswerConnects(false);
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  uint32_t pid = 0;
  ASSERT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(4), &pid, 2), S_OK);
  // Given up before any answer: nothing to tell the server, E_FAIL.
  EXPECT_EQ(client->Disconnect(2), E_FAIL);

  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<uint16_t, uint16_t>> events;
  } seen;
  server->SetClientHandler(
      [](void* context, uint16_t event, uint16_t connect_id, uint32_t) {
        auto* s = static_cast<Seen*>(context);
        std::lock_guard<std::mutex> guard(s->lock);
        s->events.emplace_back(event, connect_id);
        s->changed.notify_all();
      },
      &seen);
  // The server answers late: the client refuses with a disconnect.
  ASSERT_EQ(
      server->NotifyClient(ServiceNumber(4), 57999, GetCurrentProcessId(), CAL_LOCALEVENT_CONNECT),
      S_OK);
  std::unique_lock<std::mutex> guard(seen.lock);
  ASSERT_TRUE(seen.changed.wait_for(guard, 10s, [&] { return !seen.events.empty(); }));
  EXPECT_EQ(seen.events.front().first, CAL_LOCALEVENT_DISCONNECT);
  EXPECT_EQ(seen.events.front().second, 57999);
  guard.unlock();
  EXPECT_FALSE(client->HasRecord(2));
  Recorder::Event event{};
  EXPECT_FALSE(recorder.Next(&event, 200ms));
}

TEST_F(ShortcutTableTest, PostToAProcessWithoutNotifyEventLeavesNoRecord) {
  Counted<ShortcutServerDouble> server;
  ASSERT_EQ(server->AddService(ServiceNumber(2), 1), S_OK);
  const HRESULT hr =
      server->NotifyClient(ServiceNumber(2), 57345, 0x7FFFFF00u, CAL_LOCALEVENT_CONNECT);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(server->NotifyRecordsInUse(), 0);
}

TEST_F(ShortcutTableTest, RecordsOfEndedReceiversArePurgedWhenTheQueueIsFull) {
  ChildProcess child = ChildProcess::Start("shortcut_idle_client");
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  Counted<ShortcutServerDouble> server;
  ASSERT_EQ(server->AddService(ServiceNumber(6), 1), S_OK);
  const uint32_t child_pid = static_cast<uint32_t>(child.pid());
  // The idle client holds no record of the service: the records stay.
  for (uint16_t i = 0; i < kLocalNotifySlots; ++i) {
    ASSERT_EQ(server->NotifyClient(ServiceNumber(6), static_cast<uint16_t>(57345 + i), child_pid,
                                   CAL_LOCALEVENT_CONNECT),
              S_OK)
        << i;
  }
  EXPECT_EQ(server->NotifyRecordsInUse(), kLocalNotifySlots);
  // Full, and every receiver alive: refused.
  EXPECT_EQ(server->NotifyClient(ServiceNumber(6), 1, child_pid, CAL_LOCALEVENT_CONNECT), E_FAIL);
  EXPECT_EQ(server->NotifyRecordsInUse(), kLocalNotifySlots);

  child.Kill();
  ASSERT_TRUE(child.Wait(10s).has_value());
  Counted<CCALClientLocalConnection> client;  // a live receiver in this process
  ASSERT_EQ(client->Open(), S_OK);
  EXPECT_EQ(
      server->NotifyClient(ServiceNumber(6), 1, GetCurrentProcessId(), CAL_LOCALEVENT_CONNECT),
      S_OK);
  EXPECT_EQ(server->NotifyRecordsInUse(), 1);
}

TEST_F(ShortcutTableTest, EndOfAWatchedServerProcessRunsItsConnectionsDown) {
  ChildProcess child = ChildProcess::Start("shortcut_server", {"8"});
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  uint32_t pid = 0;
  ASSERT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(8), &pid, 2), S_OK);
  EXPECT_EQ(pid, static_cast<uint32_t>(child.pid()));
  Recorder::Event event{};
  ASSERT_TRUE(recorder.Next(&event));
  EXPECT_EQ(event.event, CAL_LOCALEVENT_CONNECT);
  EXPECT_EQ(event.connect_id, 57345);
  // The worker starts to watch the server on its own thread.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return client->WatchedCount() == 1u; }, zyl::test::kDefaultWait));

  child.Kill();
  ASSERT_TRUE(recorder.Next(&event));
  EXPECT_EQ(event.event, CAL_LOCALEVENT_RUNDOWN);
  EXPECT_EQ(event.connect_id, 65535);
  EXPECT_EQ(event.peer, static_cast<uint32_t>(child.pid()));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return client->WatchedCount() == 0u; }, zyl::test::kDefaultWait));
  // The record no longer names the ended server: the handle may connect
  // again (here: the entry is stale, so the attempt fails once the process
  // is gone for good).
  ASSERT_TRUE(child.Wait(10s).has_value());
  EXPECT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(8), &pid, 2),
            E_FAIL);
}

TEST(ShortcutTrustTest, OwnProcessIsTrustedAndAMissingOneIsNot) {
  EXPECT_TRUE(IsTrustedPeer(GetCurrentProcessId()));
  EXPECT_FALSE(IsTrustedPeer(0x7FFFFF00u));
}

}  // namespace
