// Supervision of application processes against real processes: a killed
// application's connections are run down in connect order, an orderly one
// leaves nothing behind, a process that ended before it was registered is
// run down at once, a report about another process of the same id is
// ignored, and supervision does not stop after a fixed number of processes.
#include "central/client/supervision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/base/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

struct Disconnect {
  uint16_t server_id, client_id, connect_id;
  BOOL send_to_server, immediate, orderly;
  bool operator==(const Disconnect& o) const {
    return std::tie(server_id, client_id, connect_id, send_to_server, immediate, orderly) ==
           std::tie(o.server_id, o.client_id, o.connect_id, o.send_to_server, o.immediate,
                    o.orderly);
  }
};

class RecordingOwner : public ILifeBeatOwner {
 public:
  HRESULT DisconnectItrn(uint16_t server_id, uint16_t client_id, uint16_t connect_id,
                         BOOL send_to_server, BOOL immediate, BOOL orderly) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({server_id, client_id, connect_id, send_to_server, immediate, orderly});
    changed_.notify_all();
    return S_OK;
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
  }
  std::vector<Disconnect> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Disconnect> seen_;
};

Disconnect Rundown(uint16_t server_id, uint16_t client_id, uint16_t connect_id) {
  return {server_id, client_id, connect_id, TRUE, FALSE, FALSE};
}

ChildProcess StartSleeper() { return ChildProcess::StartProgram("/bin/sleep", {"120"}); }

class SupervisionTest : public zyl::test::InstanceTest {
 protected:
  RecordingOwner owner_;
};

TEST_F(SupervisionTest, KilledApplicationRunsDownEachConnectionInConnectOrder) {
  ChildProcess app = StartSleeper();
  ASSERT_TRUE(app.valid());
  const auto pid = static_cast<uint32_t>(app.pid());
  CorvaleLifeBeatManagement manager(&owner_);
  ASSERT_EQ(manager.AddConnection(pid, 17, 2, 0), S_OK);
  ASSERT_EQ(manager.AddConnection(pid, 5, 1, 3), S_OK);
  ASSERT_EQ(manager.AddConnection(pid, 9, 2, 1), S_OK);
  EXPECT_EQ(manager.ConnectionCount(pid), 3u);

  app.Kill(9);
  ASSERT_TRUE(owner_.WaitFor(3, 10s));
  EXPECT_EQ(owner_.Seen(),
            (std::vector<Disconnect>{Rundown(2, 0, 17), Rundown(1, 3, 5), Rundown(2, 1, 9)}));
  EXPECT_EQ(manager.ProcessCount(), 0u);
}

TEST_F(SupervisionTest, OrderlyDisconnectThenExitLeavesNothing) {
  ChildProcess orderly = StartSleeper();
  ChildProcess sentinel = StartSleeper();
  const auto orderly_pid = static_cast<uint32_t>(orderly.pid());
  CorvaleLifeBeatManagement manager(&owner_);
  ASSERT_EQ(manager.AddConnection(orderly_pid, 1, 1, 1), S_OK);
  ASSERT_EQ(manager.AddConnection(orderly_pid, 2, 1, 2), S_OK);
  ASSERT_EQ(manager.AddConnection(static_cast<uint32_t>(sentinel.pid()), 3, 1, 3), S_OK);

  EXPECT_EQ(manager.RemoveConnection(orderly_pid, 1, 1, 1), S_FALSE);
  EXPECT_EQ(manager.RemoveConnection(orderly_pid, 1, 1, 1), E_FAIL) << "already removed";
  EXPECT_EQ(manager.RemoveConnection(orderly_pid, 2, 1, 9), E_FAIL) << "ids must all match";
  EXPECT_EQ(manager.ConnectionCount(orderly_pid), 1u);
  EXPECT_EQ(manager.RemoveConnection(orderly_pid, 2, 1, 2), S_OK);
  EXPECT_EQ(manager.RemoveConnection(orderly_pid, 2, 1, 2), E_FAIL) << "pid has left the map";

  orderly.Kill(9);
  ASSERT_TRUE(orderly.Wait(10s).has_value());
  // The sentinel ends later on the same watcher thread: once its rundown is
  // seen, a report of the orderly process would have been seen before it.
  sentinel.Kill(9);
  ASSERT_TRUE(owner_.WaitFor(1, 10s));
  EXPECT_EQ(owner_.Seen(), (std::vector<Disconnect>{Rundown(1, 3, 3)}));
}

TEST_F(SupervisionTest, ProcessThatEndedBeforeRegistrationIsRunDownAtOnce) {
  ChildProcess gone = StartSleeper();
  const auto pid = static_cast<uint32_t>(gone.pid());
  gone.Kill(9);
  ASSERT_TRUE(gone.Wait(10s).has_value());
  CorvaleLifeBeatManagement manager(&owner_);
  EXPECT_EQ(manager.AddConnection(pid, 4, 7, 8), S_FALSE);
  EXPECT_EQ(owner_.Seen(), (std::vector<Disconnect>{Rundown(7, 8, 4)}));
  EXPECT_EQ(manager.ProcessCount(), 0u);
}

TEST_F(SupervisionTest, ReportAboutAnotherProcessOfTheSameIdIsIgnored) {
  ChildProcess app = StartSleeper();
  const auto pid = static_cast<uint32_t>(app.pid());
  CorvaleLifeBeatManagement manager(&owner_);
  ASSERT_EQ(manager.AddConnection(pid, 1, 1, 1), S_OK);
  // A report for the id while the registered process still runs, as a
  // watcher gives it for an earlier process that had the same id.
  EXPECT_EQ(CorvaleLifeBeatManagement::OnProcessExit(pid, &manager), S_FALSE);
  EXPECT_TRUE(owner_.Seen().empty());
  EXPECT_EQ(manager.ConnectionCount(pid), 1u);
  // Still supervised: its real end is reported.
  app.Kill(9);
  ASSERT_TRUE(owner_.WaitFor(1, 10s));
  EXPECT_EQ(owner_.Seen(), (std::vector<Disconnect>{Rundown(1, 1, 1)}));
  EXPECT_EQ(CorvaleLifeBeatManagement::OnProcessExit(pid, &manager), E_FAIL);
}

TEST_F(SupervisionTest, NineConnectionsOfOneProcessAllRunDown) {
  ChildProcess app = StartSleeper();
  const auto pid = static_cast<uint32_t>(app.pid());
  CorvaleLifeBeatManagement manager(&owner_);
  std::vector<Disconnect> expected;
  for (uint16_t k = 0; k < 9; ++k) {
    ASSERT_EQ(manager.AddConnection(pid, static_cast<uint16_t>(100 + k), 1, k), S_OK);
    expected.push_back(Rundown(1, k, static_cast<uint16_t>(100 + k)));
  }
  // The middle one goes orderly; the others keep their order.
  EXPECT_EQ(manager.RemoveConnection(pid, 104, 1, 4), S_FALSE);
  expected.erase(expected.begin() + 4);
  app.Kill(9);
  ASSERT_TRUE(owner_.WaitFor(8, 10s));
  EXPECT_EQ(owner_.Seen(), expected);
}

TEST_F(SupervisionTest, SupervisionGoesOnBeyondFourWatchers) {
  // Four watchers hold 4 * 58 processes; the next one gets a fifth watcher.
  constexpr size_t kProcesses = 4 * 58 + 1;
  std::vector<ChildProcess> apps;
  apps.reserve(kProcesses);
  CorvaleLifeBeatManagement manager(&owner_);
  for (size_t k = 0; k < kProcesses; ++k) {
    apps.push_back(StartSleeper());
    ASSERT_TRUE(apps.back().valid());
    ASSERT_EQ(manager.AddConnection(static_cast<uint32_t>(apps.back().pid()),
                                    static_cast<uint16_t>(k), 1, static_cast<uint16_t>(k)),
              S_OK)
        << k;
  }
  EXPECT_EQ(manager.WatcherCount(), 5u);
  EXPECT_EQ(manager.ProcessCount(), kProcesses);
  apps.back().Kill(9);
  ASSERT_TRUE(owner_.WaitFor(1, 10s));
  const uint16_t last = static_cast<uint16_t>(kProcesses - 1);
  EXPECT_EQ(owner_.Seen(), (std::vector<Disconnect>{Rundown(1, last, last)}));
}

}  // namespace
