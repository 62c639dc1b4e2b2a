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
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "central/access/channel/ipc_object_names.h"
#include "central/access/channel/tests/watch_gate.h"
#include "central/access/tibbert/shortcut_client.h"
#include "central/access/tibbert/tests/shortcut_server_double.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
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

// Publishes service N; each line "restart" closes the server layer and opens
// a new one in the same process, which publishes the service again. "close"
// and "open" do the two steps one at a time ("closed", "ready").
ZYL_CHILD(shortcut_restarting_server) {
  const GUID service = ServiceNumber(std::stoul(args.at(0)));
  auto server = std::make_unique<Counted<ShortcutServerDouble>>();
  if (FAILED((*server)->AddService(service, 1))) return 2;
  zyl::test::ChildSay("ready");
  while (std::optional<std::string> line = zyl::test::ChildHear(30s)) {
    if (*line == "restart" || *line == "close") server.reset();
    if (*line == "close") zyl::test::ChildSay("closed");
    if (*line != "restart" && *line != "open") continue;
    server = std::make_unique<Counted<ShortcutServerDouble>>();
    if (FAILED((*server)->AddService(service, 1))) return 3;
    zyl::test::ChildSay("ready");
  }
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

// A client layer that connects to service N and disconnects again, `count`
// times one after another, through its kept server partner; says "going"
// after the first connection came up and "done <connections up>" at the end.
ZYL_CHILD(shortcut_connect_loop) {
  const GUID service = ServiceNumber(std::stoul(args.at(0)));
  const uint32_t count = static_cast<uint32_t>(std::stoul(args.at(1)));
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  uint32_t up = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t pid = 0;
    if (client->Connect(Recorder::Handler, recorder.Value(), service, &pid, 2) != S_OK) break;
    Recorder::Event event{};
    if (!recorder.Next(&event) || event.event != CAL_LOCALEVENT_CONNECT) break;
    ++up;
    if (i == 0) zyl::test::ChildSay("going");
    if (client->Disconnect(2) != S_OK) break;
  }
  zyl::test::ChildSay("done " + std::to_string(up));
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

// Connects and disconnects `handle` to the service, leaving the server as an
// idle partner of the client's worker.
void ConnectOnce(CCALClientLocalConnection* client, Recorder* recorder, uint32_t service,
                 uint32_t handle, uint32_t expected_pid) {
  uint32_t pid = 0;
  ASSERT_EQ(client->Connect(Recorder::Handler, recorder->Value(), ServiceNumber(service), &pid,
                            handle),
            S_OK);
  EXPECT_EQ(pid, expected_pid);
  Recorder::Event event{};
  ASSERT_TRUE(recorder->Next(&event));
  EXPECT_EQ(event.event, CAL_LOCALEVENT_CONNECT);
  ASSERT_EQ(client->Disconnect(handle), S_OK);
}

// Holds the client's worker in its watch hook (asked to watch this process)
// and then kills `server`: the worker cannot have seen the end yet.
void KillWhileTheWorkerIsHeld(CCALClientLocalConnection* client, WatchGate* gate,
                              ChildProcess* server) {
  client->SetWatchHookForTest(&WatchGate::Hook, gate);
  ASSERT_EQ(client->WatchProcess(GetCurrentProcessId()), S_OK);
  ASSERT_EQ(WaitForSingleObject(gate->reached, 10000), WAIT_OBJECT_0);
  server->Kill();
  ASSERT_TRUE(server->Wait(10s).has_value());
}

// A server that the client's worker keeps as an idle partner after the
// last disconnect: it stays in the wait set, is no longer counted as
// watched, and leaves the set when it ends.
TEST_F(ShortcutTableTest, IdleServerStaysInTheWaitSetUntilItEnds) {
  ChildProcess child = ChildProcess::Start("shortcut_server", {"11"});
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  const auto server_pid = static_cast<uint32_t>(child.pid());
  ConnectOnce(client.object, &recorder, 11, 2, server_pid);
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return client->WatchedCount() == 0u && client->HeldPartnerCount() == 1u; },
      zyl::test::kDefaultWait));
  // The next connection takes the idle partner up again.
  ConnectOnce(client.object, &recorder, 11, 3, server_pid);
  EXPECT_EQ(client->HeldPartnerCount(), 1u);

  child.CloseInput();
  ASSERT_TRUE(child.Wait(10s).has_value());
  EXPECT_TRUE(
      zyl::test::WaitUntil([&] { return client->HeldPartnerCount() == 0u; }, zyl::test::kDefaultWait));
  // Nothing of the server is kept alive by the client: its notify event is
  // gone with it.
  HANDLE event = nullptr;
  EXPECT_TRUE(FAILED(OpenLocalNotifyEvent(server_pid, kLocalRoleServer, &event)));
  EXPECT_EQ(event, nullptr);
}

// Only a few idle partners are kept: after connections to nine servers one
// after another, eight stay in the wait set, and the one that left is
// reached again all the same.
TEST_F(ShortcutTableTest, FewIdleServersAreKept) {
  constexpr uint32_t kServers = 9;
  std::vector<ChildProcess> servers;
  for (uint32_t i = 0; i < kServers; ++i) {
    servers.push_back(ChildProcess::Start("shortcut_server", {std::to_string(20 + i)}));
  }
  for (ChildProcess& server : servers) ASSERT_TRUE(server.WaitForLine("ready", 10s));
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  for (uint32_t i = 0; i < kServers; ++i) {
    ASSERT_NO_FATAL_FAILURE(ConnectOnce(client.object, &recorder, 20 + i, 2,
                                        static_cast<uint32_t>(servers[i].pid())));
  }
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return client->WatchedCount() == 0u && client->HeldPartnerCount() == 8u; },
      zyl::test::kDefaultWait))
      << client->HeldPartnerCount();
  ASSERT_NO_FATAL_FAILURE(
      ConnectOnce(client.object, &recorder, 20, 3, static_cast<uint32_t>(servers[0].pid())));
  for (ChildProcess& server : servers) server.CloseInput();
  for (ChildProcess& server : servers) EXPECT_TRUE(server.Wait(10s).has_value());
}

// A server killed between two connects is found dead by the second, also
// while the client's worker still holds its exit mutex and notify event
// (opening them by name would succeed then).
TEST_F(ShortcutTableTest, ServerThatDiedBetweenConnectsIsFoundDead) {
  ChildProcess child = ChildProcess::Start("shortcut_server", {"12"});
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  ConnectOnce(client.object, &recorder, 12, 2, static_cast<uint32_t>(child.pid()));
  // The server has taken the disconnect's notification: a record it left
  // behind would be freed only once the worker sees its end.
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return client->HeldPartnerCount() == 1u && client->NotifyRecordsInUse() == 0; },
      zyl::test::kDefaultWait));
  WatchGate gate;
  ASSERT_NO_FATAL_FAILURE(KillWhileTheWorkerIsHeld(client.object, &gate, &child));
  EXPECT_EQ(client->HeldPartnerCount(), 1u);

  uint32_t pid = 0;
  EXPECT_EQ(client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(12), &pid, 3),
            E_FAIL);
  EXPECT_FALSE(client->HasRecord(3));
  EXPECT_EQ(client->NotifyRecordsInUse(), 0);
  SetEvent(gate.release);
  EXPECT_TRUE(
      zyl::test::WaitUntil([&] { return client->HeldPartnerCount() == 0u; }, zyl::test::kDefaultWait));
  client->SetWatchHookForTest(nullptr, nullptr);
}

// Holds the worker in its watch hook when it comes to watch one of the
// partners named, one at a time: `at` is the index of the next.
struct PartnerGates {
  std::vector<uint32_t> pids;
  WatchGate gates[2];
  static void Hook(void* self, uint32_t process_id) {
    auto* partners = static_cast<PartnerGates*>(self);
    for (size_t i = 0; i < partners->pids.size(); ++i) {
      if (partners->pids[i] == process_id) WatchGate::Hook(&partners->gates[i], process_id);
    }
  }
};

// Watches and unwatches of one partner take effect in the order they were
// asked for, also when some wait for the worker's turn and the partner is
// already in the wait set when the next is asked: a watch that comes after
// a queued unwatch leaves the partner watched.
TEST_F(ShortcutTableTest, WatchesTakeEffectInTheOrderAsked) {
  std::vector<ChildProcess> servers;
  for (uint32_t i = 0; i < 3; ++i)
    servers.push_back(ChildProcess::Start("shortcut_server", {std::to_string(30 + i)}));
  for (ChildProcess& server : servers) ASSERT_TRUE(server.WaitForLine("ready", 10s));
  const auto partner = static_cast<uint32_t>(servers[0].pid());
  const auto first_stop = static_cast<uint32_t>(servers[1].pid());
  const auto second_stop = static_cast<uint32_t>(servers[2].pid());
  Counted<CCALClientLocalConnection> client;
  ASSERT_EQ(client->Open(), S_OK);
  PartnerGates gates;
  gates.pids = {first_stop, second_stop};
  client->SetWatchHookForTest(&PartnerGates::Hook, &gates);
  ASSERT_EQ(client->WatchProcess(first_stop), S_OK);
  ASSERT_EQ(WaitForSingleObject(gates.gates[0].reached, 10000), WAIT_OBJECT_0);
  // Queued behind the held worker: the partner is taken in, then the
  // worker stops again before the unwatch.
  ASSERT_EQ(client->WatchProcess(partner), S_OK);
  ASSERT_EQ(client->WatchProcess(second_stop), S_OK);
  ASSERT_EQ(client->UnwatchProcess(partner), S_OK);
  SetEvent(gates.gates[0].release);
  ASSERT_EQ(WaitForSingleObject(gates.gates[1].reached, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(client->HeldPartnerCount(), 2u);  // the partner and the first stop
  // The partner is held now, and its unwatch still waits: this watch comes
  // after it.
  ASSERT_EQ(client->WatchProcess(partner), S_OK);
  SetEvent(gates.gates[1].release);
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return client->HeldPartnerCount() == 3u && client->WatchedCount() == 3u; },
      zyl::test::kDefaultWait))
      << "held " << client->HeldPartnerCount() << ", watched " << client->WatchedCount();
  client->SetWatchHookForTest(nullptr, nullptr);
  for (ChildProcess& server : servers) server.CloseInput();
  for (ChildProcess& server : servers) EXPECT_TRUE(server.Wait(10s).has_value());
}

// Two threads connect to one server at the same moment: both connections
// come up with their own connect ids, over one watched partner.
TEST_F(ShortcutTableTest, TwoConnectsAtOnceBothComeUp) {
  ChildProcess child = ChildProcess::Start("shortcut_server", {"13"});
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  for (int round = 0; round < 2; ++round) {  // the second over the idle partner
    HRESULT results[2] = {E_FAIL, E_FAIL};
    std::thread connects[2];
    for (uint32_t i = 0; i < 2; ++i) {
      connects[i] = std::thread([&, i] {
        uint32_t pid = 0;
        results[i] = client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(13), &pid,
                                     10 + i);
      });
    }
    for (std::thread& t : connects) t.join();
    ASSERT_EQ(results[0], S_OK);
    ASSERT_EQ(results[1], S_OK);
    Recorder::Event first{}, second{};
    ASSERT_TRUE(recorder.Next(&first));
    ASSERT_TRUE(recorder.Next(&second));
    EXPECT_EQ(first.event, CAL_LOCALEVENT_CONNECT);
    EXPECT_EQ(second.event, CAL_LOCALEVENT_CONNECT);
    EXPECT_NE(first.connect_id, second.connect_id);
    EXPECT_TRUE(
        zyl::test::WaitUntil([&] { return client->WatchedCount() == 1u; }, zyl::test::kDefaultWait));
    EXPECT_EQ(client->HeldPartnerCount(), 1u);
    ASSERT_EQ(client->Disconnect(10), S_OK);
    ASSERT_EQ(client->Disconnect(11), S_OK);
  }
  child.CloseInput();
  EXPECT_TRUE(child.Wait(10s).has_value());
}

// Client processes connect to one server at the same time, again and
// again over the partners both sides keep; one of them is killed in the
// middle of its connects, and the others' connects all come up, also the
// ones after its end.
TEST_F(ShortcutTableTest, ClientProcessesConnectAtOnceAndOneIsKilledMeanwhile) {
  ChildProcess server = ChildProcess::Start("shortcut_server", {"16"});
  ASSERT_TRUE(server.WaitForLine("ready", 10s));
  constexpr int kConnects = 60;
  ChildProcess killed = ChildProcess::Start("shortcut_connect_loop", {"16", "1000000"});
  std::vector<ChildProcess> clients;
  for (int i = 0; i < 2; ++i)
    clients.push_back(ChildProcess::Start("shortcut_connect_loop", {"16", std::to_string(kConnects)}));
  ASSERT_TRUE(killed.WaitForLine("going", 10s));
  for (ChildProcess& client : clients) ASSERT_TRUE(client.WaitForLine("going", 10s));
  killed.Kill();
  ASSERT_TRUE(killed.Wait(10s).has_value());
  for (ChildProcess& client : clients) {
    EXPECT_TRUE(client.WaitForLine("done " + std::to_string(kConnects), 60s));
    EXPECT_EQ(client.Wait(10s).value_or(-1), 0);
  }
  ChildProcess later = ChildProcess::Start("shortcut_connect_loop", {"16", "3"});
  EXPECT_TRUE(later.WaitForLine("done 3", 10s));
  EXPECT_EQ(later.Wait(10s).value_or(-1), 0);
  server.CloseInput();
  EXPECT_TRUE(server.Wait(10s).has_value());
}

// After the server restarted, the next connect reaches it: a new server
// process takes the service over from one that was killed while the
// client still held it, and a server layer that restarts in its process is
// reached again.
TEST_F(ShortcutTableTest, ConnectAfterTheServerRestartedReachesIt) {
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  {
    ChildProcess old_server = ChildProcess::Start("shortcut_server", {"14"});
    ASSERT_TRUE(old_server.WaitForLine("ready", 10s));
    ConnectOnce(client.object, &recorder, 14, 2, static_cast<uint32_t>(old_server.pid()));
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return client->HeldPartnerCount() == 1u; },
                                     zyl::test::kDefaultWait));
    WatchGate gate;
    ASSERT_NO_FATAL_FAILURE(KillWhileTheWorkerIsHeld(client.object, &gate, &old_server));
    // The old server's exit mutex is still held by the client's worker:
    // the new server must see that nobody owns it.
    ChildProcess new_server = ChildProcess::Start("shortcut_server", {"14"});
    EXPECT_TRUE(new_server.WaitForLine("ready", 10s)) << "the new server was refused the service";
    SetEvent(gate.release);
    client->SetWatchHookForTest(nullptr, nullptr);
    ConnectOnce(client.object, &recorder, 14, 3, static_cast<uint32_t>(new_server.pid()));
    new_server.CloseInput();
    EXPECT_TRUE(new_server.Wait(10s).has_value());
  }

  ChildProcess server = ChildProcess::Start("shortcut_restarting_server", {"15"});
  ASSERT_TRUE(server.WaitForLine("ready", 10s));
  const auto server_pid = static_cast<uint32_t>(server.pid());
  ConnectOnce(client.object, &recorder, 15, 4, server_pid);
  for (int restart = 0; restart < 3; ++restart) {
    ASSERT_TRUE(server.WriteLine("restart"));
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << restart;
    ConnectOnce(client.object, &recorder, 15, 5, server_pid);
  }
  server.CloseInput();
  EXPECT_TRUE(server.Wait(10s).has_value());
}

// A server layer that closes lets its exit mutex go, and a new layer of the
// same process takes it: a connection made to the new layer while the
// client's worker has still to run the old layer's connections down is not
// one of them.
TEST_F(ShortcutTableTest, ConnectionToAReopenedLayerOutlivesTheRundownOfTheClosedOne) {
  ChildProcess server = ChildProcess::Start("shortcut_restarting_server", {"16"});
  ASSERT_TRUE(server.WaitForLine("ready", 10s));
  const auto server_pid = static_cast<uint32_t>(server.pid());
  Counted<CCALClientLocalConnection> client;
  Recorder recorder;
  ConnectOnce(client.object, &recorder, 16, 4, server_pid);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return client->HeldPartnerCount() == 1u; },
                                   zyl::test::kDefaultWait));
  WatchGate gate;
  struct HookOff {  // goes before the gate, also when an assertion fails
    CCALClientLocalConnection* client;
    ~HookOff() { client->SetEndHookForTest(nullptr, nullptr); }
  } hook_off{client.object};
  client->SetEndHookForTest(&WatchGate::Hook, &gate);
  ASSERT_TRUE(server.WriteLine("close"));
  ASSERT_TRUE(server.WaitForLine("closed", 10s));
  // The worker has let the closed layer's exit mutex go and waits before
  // the rundown; the new layer can take the mutex and publish the service.
  ASSERT_EQ(WaitForSingleObject(gate.reached, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(server.WriteLine("open"));
  ASSERT_TRUE(server.WaitForLine("ready", 10s));
  auto connect = std::async(std::launch::async, [&] {
    uint32_t pid = 0;
    const HRESULT hr =
        client->Connect(Recorder::Handler, recorder.Value(), ServiceNumber(16), &pid, 5);
    return hr == S_OK && pid == server_pid;
  });
  // A connect that is not held back by the rundown is done by then.
  connect.wait_for(300ms);
  SetEvent(gate.release);
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  client->SetEndHookForTest(nullptr, nullptr);
  EXPECT_TRUE(connect.get());
  Recorder::Event event{};
  ASSERT_TRUE(recorder.Next(&event));
  EXPECT_EQ(event.event, CAL_LOCALEVENT_CONNECT);
  EXPECT_EQ(client->Disconnect(5), S_OK);
  server.CloseInput();
  EXPECT_TRUE(server.Wait(10s).has_value());
}

TEST(ShortcutTrustTest, OwnProcessIsTrustedAndAMissingOneIsNot) {
  EXPECT_TRUE(IsTrustedPeer(GetCurrentProcessId()));
  EXPECT_FALSE(IsTrustedPeer(0x7FFFFF00u));
}

}  // namespace
