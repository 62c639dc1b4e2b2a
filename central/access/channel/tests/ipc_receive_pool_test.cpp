// Many local channels received by one process: a few shared threads carry
// them all, each channel's messages stay in order, a callback that blocks
// holds back its own channel only, and Terminate under load ends delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/channel/ipc_receive_pool.h"
#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "platform/base/environment.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "central/access/channel/tests/channel_fixture.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace ipc_receive_pool_test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kServer = 7;
constexpr uint16_t kClient = 8;

// Threads of this process now.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
  }
  return -1;
}

// One channel's receiving end: counts messages, checks that their address
// words arrive as 0, 1, 2, ...; notes the thread of each delivery;
// optionally held at a gate or running an action first.
struct Channel {
  CQvEIPCReceive receiver;
  CQvEIPCSend sender;
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t received = 0;
  uint32_t out_of_order = 0;
  std::vector<std::thread::id> threads;
  HANDLE gate = nullptr;  // when set, every delivery waits for it
  std::function<void()> action;  // when set, run by every delivery
  HANDLE reached = nullptr;  // when set, signalled once `reach` messages came
  uint32_t reach = 0;

  static HRESULT Deliver(void* context, IpcBlockHeader* header, uint8_t*, uint32_t,
                         uint32_t*) {
    auto* self = static_cast<Channel*>(context);
    if (self->gate) WaitForSingleObject(self->gate, 60000);
    if (self->action) self->action();
    std::lock_guard<std::mutex> lock(self->mutex);
    if (header->AddressWord != self->received) ++self->out_of_order;
    ++self->received;
    self->threads.push_back(std::this_thread::get_id());
    if (self->reached && self->received == self->reach) SetEvent(self->reached);
    self->changed.notify_all();
    return S_OK;
  }
  HRESULT Open(uint32_t pid, uint16_t connect) {
    HRESULT hr = receiver.Initialize(&Deliver, nullptr, this, pid, kServer, kClient, connect,
                                     QVE_IPC_APP_TO_SERVICE);
    if (SUCCEEDED(hr)) hr = sender.Initialize(pid, kServer, kClient, connect, QVE_IPC_APP_TO_SERVICE);
    return hr;
  }
  bool WaitFor(uint32_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return received >= count; });
  }
  uint32_t Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

class IpcReceivePoolTest : public channel_test::ChannelTest {
 protected:
  HRESULT Send(Channel& c, uint32_t n, uint32_t size) {
    const std::vector<uint8_t> data(size, static_cast<uint8_t>(n));
    return c.sender.Send(abort_, n, 0, 0, 0, 0, data.data(), size);
  }
};

TEST_F(IpcReceivePoolTest, HundredsOfChannelsShareAFewThreadsAndKeepTheirOrder) {
  // More channels than one waiting thread watches, sent to from a few
  // threads at once, messages of one and of several blocks.
  constexpr int kChannels = 300;
  constexpr uint32_t kMessages = 12;
  const int threads_before = ProcessThreads();
  std::vector<std::unique_ptr<Channel>> channels;
  for (int i = 0; i < kChannels; ++i) {
    channels.push_back(std::make_unique<Channel>());
    ASSERT_EQ(channels.back()->Open(pid_, static_cast<uint16_t>(100 + i)), S_OK) << i;
  }
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t m = 0; m < kMessages; ++m) {
        for (int i = t; i < kChannels; i += 4) {
          if (FAILED(Send(*channels[i], m, m % 3 == 2 ? 40000 : 100))) ++failed;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(channels[i]->WaitFor(kMessages, 30s)) << i << ": " << channels[i]->Received();
    EXPECT_EQ(channels[i]->out_of_order, 0u) << i;
  }
  // Three waiting threads and at most the bounded set of workers, not one
  // thread per channel (a few more threads of the platform may start on the
  // side, e.g. to watch the receiving process).
  const size_t bound = (kChannels + kIpcGroupChannels - 1) / kIpcGroupChannels +
                       kIpcMaxReceiveWorkers;
  EXPECT_LE(ipc_receive_pool::ThreadCount(), bound);
  EXPECT_LE(ProcessThreads() - threads_before, static_cast<int>(bound) + 10);
  for (auto& c : channels) c->receiver.Terminate();
}

TEST_F(IpcReceivePoolTest, ACallbackThatBlocksHoldsBackItsOwnChannelOnly) {
  Channel held, free_flowing;
  held.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(held.Open(pid_, 20), S_OK);
  ASSERT_EQ(free_flowing.Open(pid_, 21), S_OK);
  struct OpenOnExit {
    HANDLE gate;
    ~OpenOnExit() { SetEvent(gate); }
  } open_on_exit{held.gate};
  ASSERT_EQ(Send(held, 0, 10), S_OK);
  ASSERT_EQ(Send(held, 1, 10), S_OK);
  for (uint32_t m = 0; m < 50; ++m) ASSERT_EQ(Send(free_flowing, m, 3000), S_OK);
  EXPECT_TRUE(free_flowing.WaitFor(50, 20s));
  EXPECT_EQ(held.Received(), 0u);
  SetEvent(held.gate);
  EXPECT_TRUE(held.WaitFor(2, 20s));
  EXPECT_EQ(held.out_of_order + free_flowing.out_of_order, 0u);
  held.receiver.Terminate();
  CloseHandle(held.gate);
}

TEST_F(IpcReceivePoolTest, ACallbackBlockedOnALibraryLockHoldsBackItsOwnChannelOnly) {
  // The callback blocks on a condition variable of the C++ library, which
  // gives the pool no notice: the other channel still gets its messages.
  Channel held, free_flowing;
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  held.action = [&] {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_changed.wait_for(lock, 30s, [&] { return open; });
  };
  auto open_gate = [&] {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
    gate_changed.notify_all();
  };
  struct OpenOnExit {
    std::function<void()> open;
    ~OpenOnExit() { open(); }
  } open_on_exit{open_gate};
  ASSERT_EQ(held.Open(pid_, 80), S_OK);
  ASSERT_EQ(free_flowing.Open(pid_, 81), S_OK);
  ASSERT_EQ(Send(held, 0, 10), S_OK);
  for (uint32_t m = 0; m < 50; ++m) ASSERT_EQ(Send(free_flowing, m, 100), S_OK);
  EXPECT_TRUE(free_flowing.WaitFor(50, 15s)) << free_flowing.Received();
  EXPECT_EQ(held.Received(), 0u);
  open_gate();
  EXPECT_TRUE(held.WaitFor(1, 20s));
  EXPECT_EQ(held.out_of_order + free_flowing.out_of_order, 0u);
  held.receiver.Terminate();
  free_flowing.receiver.Terminate();
}

TEST_F(IpcReceivePoolTest, CallbacksBlockingOneAfterAnotherEachLeaveTheWaitToAnotherThread) {
  // The thread that notices a channel runs its callback itself; each of
  // these blocks in turn, and every time another thread must take over
  // the wait, or the last channel is never noticed.
  constexpr int kHeld = 6;
  std::vector<std::unique_ptr<Channel>> held;
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct OpenOnExit {
    HANDLE gate;
    ~OpenOnExit() { SetEvent(gate); }
  } open_on_exit{gate};
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Channel>());
    held.back()->gate = gate;
    ASSERT_EQ(held.back()->Open(pid_, static_cast<uint16_t>(40 + i)), S_OK) << i;
  }
  Channel free_flowing;
  ASSERT_EQ(free_flowing.Open(pid_, 50), S_OK);
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_EQ(Send(*held[i], 0, 10), S_OK) << i;
    ASSERT_EQ(Send(*held[i], 1, 10), S_OK) << i;
    // One after another: each is noticed while the ones before block.
    for (uint32_t m = 0; m < 5; ++m)
      ASSERT_EQ(Send(free_flowing, static_cast<uint32_t>(i) * 5 + m, 100), S_OK);
    ASSERT_TRUE(free_flowing.WaitFor(static_cast<uint32_t>(i + 1) * 5, 20s)) << i;
  }
  for (auto& c : held) EXPECT_EQ(c->Received(), 0u);
  SetEvent(gate);
  for (int i = 0; i < kHeld; ++i) {
    EXPECT_TRUE(held[i]->WaitFor(2, 20s)) << i;
    EXPECT_EQ(held[i]->out_of_order, 0u) << i;
  }
  EXPECT_EQ(free_flowing.out_of_order, 0u);
  for (auto& c : held) c->receiver.Terminate();
  free_flowing.receiver.Terminate();
  CloseHandle(gate);
}

TEST_F(IpcReceivePoolTest, CallbacksThatDoNotWaitAreRunByTheThreadThatKeepsWatching) {
  // One message at a time, each waited for: the thread that notices the
  // channel runs its callback and goes on watching, so no other thread is
  // woken to take the wait over and every delivery runs on that thread.
  Channel quick;
  ASSERT_EQ(quick.Open(pid_, 60), S_OK);
  constexpr uint32_t kMessages = 20;
  for (uint32_t m = 0; m < kMessages; ++m) {
    ASSERT_EQ(Send(quick, m, 64), S_OK);
    ASSERT_TRUE(quick.WaitFor(m + 1, 20s)) << m;
  }
  EXPECT_EQ(quick.out_of_order, 0u);
  std::lock_guard<std::mutex> lock(quick.mutex);
  for (uint32_t m = 1; m < kMessages; ++m) EXPECT_EQ(quick.threads[m], quick.threads[0]) << m;
  quick.receiver.Terminate();
}

TEST_F(IpcReceivePoolTest, ACallbackWaitingForAnotherChannelsRunToEndLeavesTheWatchToAnother) {
  // `held`'s callback waits until `releaser`'s callback has run; `remover`'s
  // callback ends `held` meanwhile, which waits for held's run to end. The
  // three share a group: the thread that runs remover's callback must pass
  // the group's wait on before it waits, or releaser is never noticed and
  // held's wait only ends by its time-out.
  Channel held, remover, releaser;
  HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE removing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct OpenOnExit {
    HANDLE event;
    ~OpenOnExit() { SetEvent(event); }
  } open_on_exit{released};
  std::atomic<DWORD> held_wait{WAIT_FAILED};
  std::atomic<bool> held_running{false};
  held.action = [&] {
    held_running = true;
    held_wait = WaitForSingleObject(released, 10000);
  };
  remover.action = [&] {
    SetEvent(removing);
    held.receiver.Terminate();
  };
  releaser.action = [&] { SetEvent(released); };
  ASSERT_EQ(held.Open(pid_, 70), S_OK);
  ASSERT_EQ(remover.Open(pid_, 71), S_OK);
  ASSERT_EQ(releaser.Open(pid_, 72), S_OK);
  ASSERT_EQ(Send(held, 0, 10), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return held_running.load(); }, 20s));
  ASSERT_EQ(Send(remover, 0, 10), S_OK);
  ASSERT_EQ(WaitForSingleObject(removing, 20000), WAIT_OBJECT_0);
  ASSERT_EQ(Send(releaser, 0, 10), S_OK);
  EXPECT_TRUE(remover.WaitFor(1, 30s));
  EXPECT_EQ(held_wait.load(), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(held.Received(), 1u);
  EXPECT_TRUE(releaser.WaitFor(1, 20s));
  remover.receiver.Terminate();
  releaser.receiver.Terminate();
  CloseHandle(removing);
  CloseHandle(released);
}

// A callback lends its channel's run and sleeps: the run goes on on another
// thread (the next message arrives meanwhile). Terminate from elsewhere
// then waits until the callback has returned, since the receiver's owner
// may free what the callback still uses; a callback that terminates its own
// receiver meanwhile is not waited for and finishes.
TEST_F(IpcReceivePoolTest, TerminateWaitsForACallbackWhoseLentRunWentOnElsewhere) {
  for (const bool by_callback : {false, true}) {
    SCOPED_TRACE(by_callback ? "terminated by the callback" : "terminated by another thread");
    Channel lent;
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct OpenOnExit {
      HANDLE gate;
      ~OpenOnExit() { SetEvent(gate); }
    } open_on_exit{gate};
    std::atomic<int> calls{0};
    std::atomic<bool> terminated{false};
    std::atomic<bool> callback_done{false};
    std::atomic<bool> lending{false};
    lent.action = [&] {
      if (calls++ != 0) return;
      lending = ipc_receive_pool::LendRun();
      WaitForSingleObject(gate, 20000);
      if (by_callback) lent.receiver.Terminate();
      // Terminate from another thread has not returned while this runs.
      if (!by_callback) { EXPECT_FALSE(terminated.load()); }
      if (lending) ipc_receive_pool::EndLend();
      callback_done = true;
    };
    ASSERT_EQ(lent.Open(pid_, by_callback ? 81 : 80), S_OK);
    ASSERT_EQ(Send(lent, 0, 10), S_OK);
    ASSERT_EQ(Send(lent, 1, 10), S_OK);
    // Message 1 is delivered while message 0's callback sleeps.
    ASSERT_TRUE(lent.WaitFor(1, 20s));
    EXPECT_TRUE(lending.load());
    if (by_callback) {
      SetEvent(gate);
      ASSERT_TRUE(zyl::test::WaitUntil([&] { return callback_done.load(); }, 20s));
      EXPECT_TRUE(lent.WaitFor(2, 20s));
    } else {
      std::thread closer([&] {
        lent.receiver.Terminate();
        terminated = true;
      });
      // The callback still sleeps: Terminate waits for it.
      EXPECT_FALSE(zyl::test::WaitUntil([&] { return terminated.load(); }, 300ms));
      SetEvent(gate);
      closer.join();
      EXPECT_TRUE(callback_done.load());
    }
    CloseHandle(gate);
  }
}

TEST_F(IpcReceivePoolTest, TerminateUnderLoadEndsDeliveryAndRefusesTheSender) {
  Channel c;
  ASSERT_EQ(c.Open(pid_, 30), S_OK);
  HRESULT last = S_OK;
  std::thread flood([&] {
    for (uint32_t m = 0; SUCCEEDED(last); ++m) last = Send(c, m, m % 2 ? 20000 : 64);
  });
  EXPECT_TRUE(c.WaitFor(200, 20s));
  c.receiver.Terminate();
  const uint32_t at_end = c.Received();
  // The sender notices the ended receiver instead of waiting for room.
  flood.join();
  EXPECT_EQ(last, E_ABORT);
  EXPECT_EQ(c.Received(), at_end);
  EXPECT_EQ(c.out_of_order, 0u);
}

// A thread that waits for a message of its own channel receives on the
// channel itself: it runs every message in order, also while the sender is
// held back by a full ring, and the pool takes the channel up again after
// it.
TEST_F(IpcReceivePoolTest, AThreadWaitingOnItsChannelRunsItInOrderThenGivesItBack) {
  Channel c;
  c.reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  c.reach = 120;
  ASSERT_EQ(c.Open(pid_, 31), S_OK);
  ASSERT_TRUE(c.receiver.BeginOwnWait());
  // One borrower at a time.
  std::thread([&] { EXPECT_FALSE(c.receiver.BeginOwnWait()); }).join();
  HRESULT sent = S_OK;
  std::thread sender([&] {
    // More than the ring holds: the sender waits for room that only the
    // waiting thread makes.
    for (uint32_t m = 0; m < c.reach && SUCCEEDED(sent); ++m)
      sent = Send(c, m, m % 3 ? 100 : 40000);
  });
  EXPECT_EQ(c.receiver.WaitOwn(c.reached, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  sender.join();
  EXPECT_EQ(sent, S_OK);
  c.receiver.EndOwnWait();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ASSERT_EQ(c.received, c.reach);
    EXPECT_EQ(c.out_of_order, 0u);
    for (const std::thread::id& id : c.threads) ASSERT_EQ(id, std::this_thread::get_id());
  }
  for (uint32_t m = c.reach; m < c.reach + 3; ++m) ASSERT_EQ(Send(c, m, 100), S_OK);
  ASSERT_TRUE(c.WaitFor(c.reach + 3, 20s));
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    EXPECT_EQ(c.out_of_order, 0u);
    EXPECT_NE(c.threads.back(), std::this_thread::get_id());
  }
  c.receiver.Terminate();
  CloseHandle(c.reached);
}

// The ends of such a wait: its time-out gives the channel back to the pool
// (which then runs a message that came while nobody waited); Terminate ends
// the borrow at once and the thread goes on waiting for its event alone.
TEST_F(IpcReceivePoolTest, TimeOutAndTerminateEndAThreadsWaitOnItsChannel) {
  Channel c;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(c.Open(pid_, 32), S_OK);
  ASSERT_TRUE(c.receiver.BeginOwnWait());
  EXPECT_EQ(c.receiver.WaitOwn(never, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(Send(c, 0, 100), S_OK);
  c.receiver.EndOwnWait();
  ASSERT_TRUE(c.WaitFor(1, 20s));

  // Once the pool's run of that message has ended.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return c.receiver.BeginOwnWait(); }, 20s));
  std::atomic<DWORD> waited{12345};
  std::thread waiter([&] {
    waited = c.receiver.WaitOwn(never, 30000);
    c.receiver.EndOwnWait();
  });
  auto terminated = std::async(std::launch::async, [&] { c.receiver.Terminate(); });
  ASSERT_EQ(terminated.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waited.load(), 12345u);  // still waiting
  SetEvent(never);
  waiter.join();
  EXPECT_EQ(waited.load(), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(never);
}

}  // namespace
}  // namespace ipc_receive_pool_test
