// Per-connection roles on the shared handler pool: each role's items are
// handled one at a time and in order, hundreds of roles share a bounded set
// of threads, a handler that blocks holds back its own role only, and a
// role stopped from inside or outside ends as a thread of its own would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "central/access/channel/handler_pool.h"
#include "central/access/channel/pooled_worker.h"
#include "common/base/work_queue.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "tests/support/wait.h"

namespace pooled_worker_test {
namespace {

using namespace std::chrono_literals;
using zyl::test::WaitUntil;

// One connection's role: numbers its items 0, 1, 2, ... and checks that
// they come in that order and that no two handlers of it overlap.
struct Role {
  CWorkQueue<int> queue;
  PooledWorker worker;
  std::atomic<int> handled{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> inside{false};
  HANDLE gate = nullptr;  // when set, every handler waits for it

  HRESULT Start() {
    return worker.StartServing(queue, [this](CWorkQueue<int>::Item item, bool stopping) {
      if (stopping) return;
      if (inside.exchange(true)) ++overlaps;
      if (gate) WaitForSingleObject(gate, 60000);
      if (*item != handled.load()) ++out_of_order;
      ++handled;
      inside = false;
    });
  }
  void Push(int n) { queue.Push(std::make_unique<int>(n)); }
  void PushAndWake(int n) { worker.PushAndWake(queue, std::make_unique<int>(n)); }
};

// How items reach a role: through its queue's event, scheduled straight on
// the pool (PushAndWake), or both interleaved; with the handler held at a
// gate while the items come (the role running) or not (the role asleep
// between items).
struct FeedCase {
  const char* name;
  bool (*woken)(int n);  // item n scheduled straight, else by the event
  bool held;
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class PooledWorkerFeedTest : public ::testing::TestWithParam<FeedCase> {};

TEST_P(PooledWorkerFeedTest, ItemsAreHandledOnceEachInOrder) {
  constexpr int kItems = 300;
  Role r;
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct OpenOnExit {
    HANDLE gate;
    ~OpenOnExit() { SetEvent(gate); }
  } open_on_exit{gate};
  if (GetParam().held) r.gate = gate;
  ASSERT_EQ(r.Start(), S_OK);
  for (int n = 0; n < kItems; ++n) {
    if (GetParam().woken(n)) {
      r.PushAndWake(n);
    } else {
      r.Push(n);
    }
    // Asleep between items: each one waited for before the next.
    if (!GetParam().held) {
      ASSERT_TRUE(WaitUntil([&] { return r.handled.load() == n + 1; }, 20s)) << n;
    }
  }
  SetEvent(gate);
  ASSERT_TRUE(WaitUntil([&] { return r.handled.load() == kItems; }, 30s)) << r.handled.load();
  EXPECT_EQ(r.out_of_order.load(), 0);
  EXPECT_EQ(r.overlaps.load(), 0);
  EXPECT_TRUE(r.worker.Stop(10000));
  EXPECT_EQ(r.handled.load(), kItems);
  CloseHandle(gate);
}

const FeedCase kFeeds[] = {
    {"WokenAsleep", [](int) { return true; }, false},
    {"WokenWhileRunning", [](int) { return true; }, true},
    {"InterleavedAsleep", [](int n) { return n % 2 == 0; }, false},
    {"InterleavedWhileRunning", [](int n) { return n % 3 != 1; }, true},
};

INSTANTIATE_TEST_SUITE_P(Feeds, PooledWorkerFeedTest, ::testing::ValuesIn(kFeeds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PooledWorkerTest, AnItemForARoleThatIsNotRunningSetsTheQueuesEvent) {
  Role never_started;
  never_started.PushAndWake(0);
  EXPECT_EQ(WaitForSingleObject(never_started.queue.GetEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(never_started.queue.GetCount(), 1u);
}

TEST(PooledWorkerTest, HundredsOfRolesKeepTheirOrderOnABoundedSetOfThreads) {
  constexpr int kRoles = 400;
  constexpr int kItems = 40;
  std::vector<std::unique_ptr<Role>> roles;
  for (int i = 0; i < kRoles; ++i) {
    roles.push_back(std::make_unique<Role>());
    ASSERT_EQ(roles.back()->Start(), S_OK) << i;
  }
  // Fed from four threads at once; each role by one of them, in order.
  std::vector<std::thread> feeders;
  for (int t = 0; t < 4; ++t) {
    feeders.emplace_back([&, t] {
      for (int n = 0; n < kItems; ++n)
        for (int i = t; i < kRoles; i += 4) roles[i]->Push(n);
    });
  }
  for (auto& f : feeders) f.join();
  for (int i = 0; i < kRoles; ++i) {
    Role& r = *roles[i];
    ASSERT_TRUE(WaitUntil([&] { return r.handled.load() == kItems; }, 30s)) << i;
    EXPECT_EQ(r.out_of_order.load(), 0) << i;
    EXPECT_EQ(r.overlaps.load(), 0) << i;
  }
  const size_t bound = (kRoles + kIpcGroupChannels - 1) / kIpcGroupChannels + kHandlerMaxWorkers;
  EXPECT_LE(handler_pool::ThreadCount(), bound);
  for (auto& r : roles) EXPECT_TRUE(r->worker.Stop(10000));
  for (auto& r : roles) EXPECT_FALSE(r->worker.Running());
}

TEST(PooledWorkerTest, AHandlerThatBlocksHoldsBackItsOwnRoleOnly) {
  Role held, free_flowing;
  held.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct OpenOnExit {
    HANDLE gate;
    ~OpenOnExit() { SetEvent(gate); }
  } open_on_exit{held.gate};
  ASSERT_EQ(held.Start(), S_OK);
  ASSERT_EQ(free_flowing.Start(), S_OK);
  held.Push(0);
  held.Push(1);
  for (int n = 0; n < 200; ++n) free_flowing.Push(n);
  EXPECT_TRUE(WaitUntil([&] { return free_flowing.handled.load() == 200; }, 20s));
  EXPECT_EQ(held.handled.load(), 0);
  SetEvent(held.gate);
  EXPECT_TRUE(WaitUntil([&] { return held.handled.load() == 2; }, 20s));
  EXPECT_EQ(held.out_of_order.load() + free_flowing.out_of_order.load(), 0);
  EXPECT_TRUE(held.worker.Stop(10000));
  EXPECT_TRUE(free_flowing.worker.Stop(10000));
  CloseHandle(held.gate);
}

// An owner that the role keeps alive with a reference, given back last, as
// the connections do: stopped from one of its own handlers, the role ends
// after that handler, handles nothing more and frees its owner.
struct Owner {
  CWorkQueue<int> queue;
  PooledWorker worker;
  std::atomic<int> references{1};
  std::atomic<int> handled{0};
  std::atomic<int> finished{0};
  std::atomic<bool> own_stop_waited{true};
  std::atomic<bool>* freed;

  explicit Owner(std::atomic<bool>* freed_flag) : freed(freed_flag) {}
  ~Owner() { *freed = true; }
  void Release() {
    if (--references == 0) delete this;
  }
  HRESULT Start() {
    ++references;  // the role's
    return worker.StartServing(
        queue,
        [this](CWorkQueue<int>::Item item, bool stopping) {
          if (stopping) return;
          ++handled;
          // Item 1 ends the role from inside: no wait for itself.
          if (*item == 1) own_stop_waited = worker.Stop(60000);
        },
        nullptr, {}, [this] { ++finished; }, [this] { Release(); });
  }
};

TEST(PooledWorkerTest, ARoleStoppedFromItsOwnHandlerEndsAfterItAndGivesBackItsOwner) {
  std::atomic<bool> freed{false};
  auto* owner = new Owner(&freed);
  ASSERT_EQ(owner->Start(), S_OK);
  HANDLE ended = owner->worker.EndedEvent();
  for (int n = 0; n < 5; ++n) owner->queue.Push(std::make_unique<int>(n));
  ASSERT_EQ(WaitForSingleObject(ended, 20000), WAIT_OBJECT_0);
  EXPECT_FALSE(owner->own_stop_waited.load());
  EXPECT_EQ(owner->handled.load(), 2);
  EXPECT_EQ(owner->finished.load(), 1);
  EXPECT_FALSE(owner->worker.Running());
  // The role gives back its reference right after it has ended.
  ASSERT_TRUE(WaitUntil([&] { return owner->references.load() == 1; }, 10s));
  EXPECT_FALSE(freed.load());
  owner->Release();  // the last reference: the role's went before
  EXPECT_TRUE(freed.load());
}

TEST(PooledWorkerTest, StopFromOutsideWaitsForTheRunningHandlerAndCanStartAgain) {
  Role role;
  role.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(role.Start(), S_OK);
  role.Push(0);
  role.Push(1);
  ASSERT_TRUE(WaitUntil([&] { return role.inside.load(); }, 10s));
  // While the handler blocks, a stop cannot finish.
  EXPECT_FALSE(role.worker.Stop(200));
  EXPECT_TRUE(role.worker.Running());
  SetEvent(role.gate);
  EXPECT_TRUE(role.worker.WaitEnded(10000));
  // Item 1 came after the stop: it is not handled.
  EXPECT_EQ(role.handled.load(), 1);
  EXPECT_FALSE(role.worker.Running());
  // Started again, the role serves new items.
  role.queue.Clear();
  ASSERT_EQ(role.Start(), S_OK);
  role.Push(1);
  EXPECT_TRUE(WaitUntil([&] { return role.handled.load() == 2; }, 10s));
  EXPECT_TRUE(role.worker.Stop(10000));
  CloseHandle(role.gate);
}

// Started again while the pool still ends its last turn (the release of
// the ended role is held until the new start has served an item): the new
// registration shares the queue's event with the ending one, and the push
// after the start still reaches it.
TEST(PooledWorkerTest, ARoleStartedAgainWhileItsLastTurnEndsHearsTheNextItem) {
  CWorkQueue<int> queue;
  PooledWorker worker;
  std::atomic<int> handled{0};
  std::atomic<bool> held_release_done{false};
  auto handle = [&](CWorkQueue<int>::Item item, bool stopping) {
    if (!stopping && *item == handled.load()) ++handled;
  };
  ASSERT_EQ(worker.StartServing(queue, handle, nullptr, {}, {}, [&] {
    // On the pool's worker, after the ended event and before the pool has
    // forgotten this turn's registration.
    WaitUntil([&] { return handled.load() == 2; }, 10s);
    held_release_done = true;
  }), S_OK);
  queue.Push(std::make_unique<int>(0));
  ASSERT_TRUE(WaitUntil([&] { return handled.load() == 1; }, 10s));
  worker.RequestStop();
  ASSERT_TRUE(worker.WaitEnded(10000));
  ASSERT_EQ(worker.StartServing(queue, handle), S_OK);
  queue.Push(std::make_unique<int>(1));
  EXPECT_TRUE(WaitUntil([&] { return handled.load() == 2; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return held_release_done.load(); }, 20s));
  EXPECT_TRUE(worker.Stop(10000));
}

// A role woken by several handles: an auto-reset event and a mutex whose
// holder ends without giving it back (watched until it is seen, as the
// connection thread watches the central client's exit mutex): each signal
// is seen once, and the mutex is free again for others.
struct Watcher : IpcPooledRole {
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  std::mutex lock;
  uint32_t fired = 0;            // bits of the handles woken, not yet drained
  std::vector<std::string> seen;  // in order
  std::atomic<int> drains{0};
  bool watch_mutex = true;  // role's turns and WakeHandles only

  bool HasWork() const override { return fired != 0; }
  size_t WakeHandles(HANDLE* out) const override {
    out[0] = wake;
    out[1] = mutex;
    return watch_mutex ? 2 : 1;
  }
  void Woken(size_t index, bool abandoned) override {
    if (index == 1) ReleaseMutex(mutex);  // taken by the pool's waiting thread
    std::lock_guard<std::mutex> hold(lock);
    fired |= 1u << index;
    if (index == 1) seen.push_back(abandoned ? "abandoned" : "released");
    if (index == 0) seen.push_back("wake");
  }
  Step Drain() override {
    ++drains;
    std::lock_guard<std::mutex> hold(lock);
    if (fired & 2u) watch_mutex = false;
    fired = 0;
    return Step::kSleep;
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
};

// A connection's two roles, as a central communication client's: a handler
// of the first, told that the connection broke, stops the second and waits
// for its end. Many connections break at once, more than the pool has
// workers: every such handler holds a worker while the roles they wait for
// need one too.
TEST(PooledWorkerTest, MoreHandlersStoppingOtherRolesAtOnceThanWorkersAllEnd) {
  constexpr int kConnections = static_cast<int>(kHandlerMaxWorkers) * 3;
  struct Connection {
    CWorkQueue<int> events, sends;
    PooledWorker dispatch, send;
    std::atomic<bool> stopped{false};
    std::atomic<int> send_finished{0};
  };
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kConnections; ++i) connections.push_back(std::make_unique<Connection>());
  // Every handler waits a while before its stop: meanwhile the other
  // connections' handlers are queued, and the stopped roles queue behind
  // them.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (auto& c : connections) {
    Connection* raw = c.get();
    ASSERT_EQ(raw->dispatch.StartServing(raw->events,
                                         [raw, never](CWorkQueue<int>::Item, bool stopping) {
                                           if (stopping) return;
                                           WaitForSingleObject(never, 300);
                                           raw->stopped = raw->send.Stop(60000);
                                         }),
              S_OK);
  }
  for (auto& c : connections) {
    Connection* raw = c.get();
    ASSERT_EQ(raw->send.StartServing(raw->sends, [](CWorkQueue<int>::Item, bool) {}, nullptr, {},
                                     [raw] { ++raw->send_finished; }),
              S_OK);
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& c : connections) c->events.Push(std::make_unique<int>(0));
  for (int i = 0; i < kConnections; ++i) {
    Connection& c = *connections[i];
    ASSERT_TRUE(WaitUntil([&] { return c.stopped.load(); }, 30s)) << i;
    EXPECT_EQ(c.send_finished.load(), 1) << i;
    EXPECT_FALSE(c.send.Running()) << i;
  }
  // Each waits for its own second role only, not for a worker's time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_LE(handler_pool::ThreadCount(),
            (2 * kConnections + kIpcGroupChannels - 1) / kIpcGroupChannels + kHandlerMaxWorkers);
  for (auto& c : connections) EXPECT_TRUE(c->dispatch.Stop(10000));
  CloseHandle(never);
}

// The owner's code that a role runs after its turns are over, the finish
// and the release: an owner that waited only for the turns (a channel's
// close) or for the role's end (its stop returns when the ended event is
// set, before the release) may next wait for the releases and then let its
// library go, so that wait lasts until the code held here is done.
struct OwnerCodeCase {
  const char* name;
  bool in_finish;  // held in the finish, else in the release
};

void PrintTo(const OwnerCodeCase& c, std::ostream* os) { *os << c.name; }

class PooledWorkerOwnerCodeTest : public ::testing::TestWithParam<OwnerCodeCase> {};

TEST_P(PooledWorkerOwnerCodeTest, TheWaitForReleasesLastsUntilTheOwnersCodeIsOver) {
  const bool in_finish = GetParam().in_finish;
  CWorkQueue<int> queue;
  auto worker = std::make_unique<PooledWorker>();
  HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> done{false};
  auto held = [&] {
    SetEvent(inside);
    WaitForSingleObject(go_on, 20000);
    done = true;
  };
  std::function<void()> finish, release;
  (in_finish ? finish : release) = held;
  ASSERT_EQ(worker->StartServing(
                queue, [](CWorkQueue<int>::Item, bool) {}, nullptr, {}, finish, release),
            S_OK);
  queue.Push(std::make_unique<int>(1));
  // Asked from another thread, so the stopping turn runs on a pool worker.
  std::thread stopper([&] { worker->RequestStop(); });
  stopper.join();
  EXPECT_TRUE(worker->WaitTurnsOver(10000));
  ASSERT_EQ(WaitForSingleObject(inside, 10000), WAIT_OBJECT_0);
  // The role has ended once its finish is over, before its release.
  EXPECT_EQ(worker->WaitEnded(0), !in_finish);
  EXPECT_FALSE(PooledWorker::WaitReleasesDone(200));
  EXPECT_FALSE(done.load());
  SetEvent(go_on);
  EXPECT_TRUE(PooledWorker::WaitReleasesDone(20000));
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(worker->WaitEnded(10000));
  worker.reset();
  CloseHandle(inside);
  CloseHandle(go_on);
}

INSTANTIATE_TEST_SUITE_P(Held, PooledWorkerOwnerCodeTest,
                         ::testing::Values(OwnerCodeCase{"InTheFinish", true},
                                           OwnerCodeCase{"InTheRelease", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A role whose handlers may give up its turn, kept alive by its owner's
// reference as the connections' roles are: item 0 lends the turn and
// sleeps; the items behind it are handled meanwhile, on another thread and
// in order. A stop then ends the turns at once, but the role ends, and
// gives back the owner, only after item 0 has returned, and until then
// the wait for the releases does not return.
TEST(PooledWorkerTest, AnItemThatLentItsTurnSleepsWhileTheNextRunAndTheRoleEndsAfterIt) {
  constexpr int kBehind = 40;
  struct Lending {
    CWorkQueue<int> queue;
    PooledWorker worker;
    std::atomic<int> references{1};
    std::atomic<int> next{1};
    std::atomic<int> out_of_order{0};
    std::atomic<bool> lent{false};
    std::atomic<bool> slept{false};
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Lending() { CloseHandle(go); }
  };
  auto owner = std::make_unique<Lending>();
  Lending* o = owner.get();
  o->worker.SetLendable();
  ++o->references;  // the role's
  ASSERT_EQ(o->worker.StartServing(
                o->queue,
                [o](CWorkQueue<int>::Item item, bool) {
                  if (*item != 0) {
                    if (*item != o->next++) ++o->out_of_order;
                    return;
                  }
                  o->lent = PooledWorker::LendTurn();
                  o->slept = WaitForSingleObject(o->go, 20000) == WAIT_OBJECT_0;
                },
                nullptr, {}, {}, [o] { --o->references; }),
            S_OK);
  for (int n = 0; n <= kBehind; ++n) o->queue.Push(std::make_unique<int>(n));
  ASSERT_TRUE(WaitUntil([&] { return o->next.load() == kBehind + 1; }, 15s));
  EXPECT_TRUE(o->lent.load());
  EXPECT_EQ(o->out_of_order.load(), 0);
  o->worker.RequestStop();
  EXPECT_TRUE(o->worker.WaitTurnsOver(10000));
  EXPECT_TRUE(o->worker.Running());
  EXPECT_FALSE(o->worker.TakesItems());
  EXPECT_FALSE(PooledWorker::WaitReleasesDone(0));
  EXPECT_EQ(o->references.load(), 2);
  SetEvent(o->go);
  EXPECT_TRUE(o->worker.WaitEnded(10000));
  EXPECT_TRUE(PooledWorker::WaitReleasesDone(10000));
  EXPECT_TRUE(o->slept.load());
  EXPECT_EQ(o->references.load(), 1);
}

// Outside a handler of a lendable role there is no turn to lend.
TEST(PooledWorkerTest, NoTurnIsLentOutsideAnItemOfALendableRole) {
  EXPECT_FALSE(PooledWorker::LendTurn());
  Role role;  // not lendable
  std::atomic<int> lent{-1};
  ASSERT_EQ(role.worker.StartServing(role.queue,
                                     [&](CWorkQueue<int>::Item, bool) { lent = PooledWorker::LendTurn(); }),
            S_OK);
  role.Push(0);
  ASSERT_TRUE(WaitUntil([&] { return lent.load() != -1; }, 10s));
  EXPECT_EQ(lent.load(), 0);
  EXPECT_TRUE(role.worker.Stop(10000));
}

TEST(HandlerPoolTest, ARoleWatchingSeveralHandlesSeesEachSignalOnceAndGivesBackTheMutex) {
  Watcher watcher;
  // Held by a thread that ends without giving it back.
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(watcher.mutex, 5000), WAIT_OBJECT_0); }).join();
  IpcReceiveSlot* slot = handler_pool::AddWatching(&watcher);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return watcher.drains.load() == 1; }, 10s));
  SetEvent(watcher.wake);
  ASSERT_TRUE(WaitUntil([&] { return watcher.drains.load() == 2; }, 10s));
  EXPECT_EQ(watcher.Seen(), (std::vector<std::string>{"abandoned", "wake"}));
  // The mutex is free: another thread takes it at once.
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(watcher.mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(watcher.mutex);
  }).join();
  // A second wake is one more turn, and nothing else was seen.
  SetEvent(watcher.wake);
  ASSERT_TRUE(WaitUntil([&] { return watcher.drains.load() == 3; }, 10s));
  EXPECT_EQ(watcher.Seen(), (std::vector<std::string>{"abandoned", "wake", "wake"}));
  handler_pool::Remove(slot);
  CloseHandle(watcher.wake);
  CloseHandle(watcher.mutex);
}

}  // namespace
}  // namespace pooled_worker_test
