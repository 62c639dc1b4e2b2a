// The group bell of the receive pool across processes: round trips on
// hundreds of channels between processes whose pools sleep on their bells
// never stall, bits and references forged by another process are refused
// without harm, and a writer or receiver killed meanwhile leaves the other
// channels working.
#include "central/access/channel/ipc_doorbell.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/channel/ipc_object_names.h"
#include "central/access/channel/ipc_receive_pool.h"
#include "central/access/channel/ipc_ring.h"
#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/channel/tests/named_view.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"
#include "tests/support/child_process.h"
#include "central/access/channel/tests/channel_fixture.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace ipc_doorbell_test {
namespace {

using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

constexpr uint16_t kServer = 21;
constexpr uint16_t kClient = 22;
constexpr uint32_t kMarker = 0xFFFFu;

// The ring of one channel ("AS" of `connect`) and a bell, mapped as
// another process of the installation can.
class RingView {
 public:
  RingView(uint32_t pid, uint16_t connect)
      : view_(channel_test::RingName(pid, kServer, kClient, connect, QVE_IPC_APP_TO_SERVICE).text,
              kIpcMappingSize) {}
  IpcRingControl* control() const {
    return view_.data() ? IpcRing(view_.data()).control() : nullptr;
  }

 private:
  channel_test::NamedView view_;
};

struct BellName {
  explicit BellName(uint32_t id) {
    if (FAILED(BuildBellName(text, 32, id))) text[0] = 0;
  }
  WCHAR text[32] = {};
};

// Messages of one channel: their address words in arrival order.
class Inbox {
 public:
  static HRESULT Deliver(void* context, IpcBlockHeader* header, uint8_t*, uint32_t, uint32_t*) {
    auto* self = static_cast<Inbox*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->words_.push_back(header->AddressWord);
    self->changed_.notify_all();
    return S_OK;
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return words_.size() >= count; });
  }
  std::vector<uint32_t> Words() {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> words_;
};

// True when `words` are 0, 1, 2, ... (as many as there are).
bool InOrder(const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] != i) return false;
  return true;
}

HRESULT SendWord(CQvEIPCSend& sender, HANDLE abort, uint32_t word, uint32_t size) {
  const std::vector<uint8_t> data(size, static_cast<uint8_t>(word));
  return sender.Send(abort, word, 0, 0, 0, 0, data.data(), size);
}

// One channel of the echo child: what arrives on "AS" goes back on "SA".
struct EchoChannel {
  CQvEIPCSend sender;
  CQvEIPCReceive receiver;
  HANDLE abort = nullptr;
  static HRESULT Deliver(void* context, IpcBlockHeader* h, uint8_t* buffer, uint32_t length,
                         uint32_t*) {
    auto* self = static_cast<EchoChannel*>(context);
    self->sender.Send(self->abort, h->AddressWord, 0, 0, 0, 0, buffer, length);
    return S_OK;
  }
};

// args: application process id, first connect id, channels.
ZYL_CHILD(bell_echo) {
  const uint32_t pid = static_cast<uint32_t>(std::stoul(args.at(0)));
  const uint32_t first = static_cast<uint32_t>(std::stoul(args.at(1)));
  const uint32_t count = static_cast<uint32_t>(std::stoul(args.at(2)));
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::unique_ptr<EchoChannel>> channels;
  for (uint32_t i = 0; i < count; ++i) {
    auto c = std::make_unique<EchoChannel>();
    c->abort = abort;
    const auto connect = static_cast<uint16_t>(first + i);
    if (FAILED(c->sender.Initialize(pid, kServer, kClient, connect, QVE_IPC_SERVICE_TO_APP)))
      return 10;
    if (FAILED(c->receiver.Initialize(&EchoChannel::Deliver, nullptr, c.get(), pid, kServer,
                                      kClient, connect, QVE_IPC_APP_TO_SERVICE))) {
      return 11;
    }
    channels.push_back(std::move(c));
  }
  ChildSay("ready");
  ChildHear(120s);
  for (auto& c : channels) c->receiver.Terminate();
  return 0;
}

// Rings the bell of channel `connect` of the application with every bit,
// `rounds` times, says "rang"; then puts a reference with a bit beyond the
// bell into the channel's ring, says "forged", and puts the true one back
// when it hears "restore" ("restored").
// args: application process id, connect id, rounds.
ZYL_CHILD(bell_forger) {
  const uint32_t pid = static_cast<uint32_t>(std::stoul(args.at(0)));
  const auto connect = static_cast<uint16_t>(std::stoul(args.at(1)));
  const int rounds = std::stoi(args.at(2));
  RingView ring(pid, connect);
  if (!ring.control()) return 10;
  const uint64_t reference = ring.control()->bell.load();
  channel_test::NamedView bell(BellName(static_cast<uint32_t>(reference >> 32)).text, kIpcBellSize);
  auto* control = reinterpret_cast<IpcBellControl*>(bell.data());
  if (!control) return 11;
  for (int r = 0; r < rounds; ++r) {
    for (auto& word : control->pending) word.fetch_or(~uint64_t{0});
    control->word.fetch_add(1);
    syscall(SYS_futex, &control->word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    if (r % 16 == 0) std::this_thread::yield();
  }
  ChildSay("rang");
  ring.control()->bell.store((reference & ~uint64_t{0xFFFFFFFF}) | 200u);
  ChildSay("forged");
  if (ChildHear(120s) != std::optional<std::string>("restore")) return 12;
  ring.control()->bell.store(reference);
  ChildSay("restored");
  ChildHear(120s);
  return 0;
}

// Sends on "AS" of `connect` without a pause (address words 0, 1, ...)
// until it is killed; says "sending" after the first message.
// args: application process id, connect id.
ZYL_CHILD(bell_flood) {
  const uint32_t pid = static_cast<uint32_t>(std::stoul(args.at(0)));
  const auto connect = static_cast<uint16_t>(std::stoul(args.at(1)));
  CQvEIPCSend sender;
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (FAILED(sender.Initialize(pid, kServer, kClient, connect, QVE_IPC_APP_TO_SERVICE))) return 10;
  for (uint32_t word = 0; word < kMarker; ++word) {
    if (FAILED(SendWord(sender, abort, word, word % 7 == 0 ? 40000 : 50))) return 11;
    if (word == 0) ChildSay("sending");
  }
  return 12;  // killed long before
}

// A channel received here: its receiver (and, when the writer is here too,
// its sender).
struct Channel {
  Inbox inbox;
  CQvEIPCReceive receiver;
  CQvEIPCSend sender;
  HRESULT OpenReceiver(uint32_t pid, uint16_t connect, uint32_t direction) {
    return receiver.Initialize(&Inbox::Deliver, nullptr, &inbox, pid, kServer, kClient, connect,
                               direction);
  }
};

class IpcDoorbellTest : public channel_test::ChannelTest {
 protected:
  // A channel whose receiver and sender ("AS") are both here.
  void OpenHere(Channel* c, uint16_t connect) {
    ASSERT_EQ(c->OpenReceiver(pid_, connect, QVE_IPC_APP_TO_SERVICE), S_OK);
    ASSERT_EQ(c->sender.Initialize(pid_, kServer, kClient, connect, QVE_IPC_APP_TO_SERVICE), S_OK);
  }
};

TEST_F(IpcDoorbellTest, RoundTripsOnHundredsOfChannelsAcrossProcessesNeverStall) {
  // Two echo processes of 140 channels each (two groups each), three
  // groups here; eight threads send one message per channel and round and
  // wait for every echo before the next round, so that both sides' pools
  // go to sleep and are rung again all the time, from many writers at
  // once. A lost wake-up stalls its channel's round.
  constexpr uint32_t kPerChild = 140;
  constexpr uint32_t kChannels = 2 * kPerChild;
  constexpr uint32_t kRounds = 25;
  constexpr uint32_t kThreads = 8;
  constexpr uint16_t kFirst = 1000;
  std::vector<std::unique_ptr<Channel>> channels;
  for (uint32_t i = 0; i < kChannels; ++i) {
    channels.push_back(std::make_unique<Channel>());
    ASSERT_EQ(channels.back()->OpenReceiver(pid_, static_cast<uint16_t>(kFirst + i),
                                            QVE_IPC_SERVICE_TO_APP),
              S_OK)
        << i;
  }
  std::vector<ChildProcess> children;
  for (uint32_t k = 0; k < 2; ++k) {
    children.push_back(ChildProcess::Start(
        "bell_echo",
        {std::to_string(pid_), std::to_string(kFirst + k * kPerChild), std::to_string(kPerChild)}));
  }
  for (auto& child : children) ASSERT_TRUE(child.WaitForLine("ready", 60s));
  for (uint32_t i = 0; i < kChannels; ++i) {
    ASSERT_EQ(
        channels[i]->sender.Initialize(pid_, kServer, kClient, static_cast<uint16_t>(kFirst + i),
                                       QVE_IPC_APP_TO_SERVICE),
        S_OK);
  }
  std::atomic<int> stalled{-1};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t round = 0; round < kRounds && stalled.load() < 0; ++round) {
        for (uint32_t i = t; i < kChannels; i += kThreads) {
          const uint32_t size = (round + i) % 9 == 0 ? 40000 : 64;
          if (FAILED(SendWord(channels[i]->sender, abort_, round, size))) ++failed;
        }
        for (uint32_t i = t; i < kChannels; i += kThreads) {
          if (!channels[i]->inbox.WaitFor(round + 1, 20s)) {
            stalled = static_cast<int>(i);
            return;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stalled.load(), -1) << "channel " << stalled.load() << " stalled with "
                                << channels[std::max(stalled.load(), 0)]->inbox.Count();
  for (uint32_t i = 0; i < kChannels; ++i) {
    const std::vector<uint32_t> words = channels[i]->inbox.Words();
    EXPECT_EQ(words.size(), kRounds) << i;
    EXPECT_TRUE(InOrder(words)) << i;
  }
  for (auto& child : children) {
    child.CloseInput();
    EXPECT_EQ(child.Wait(30s), 0);
  }
  for (auto& c : channels) c->receiver.Terminate();
}

TEST_F(IpcDoorbellTest, ForgedBitsAndReferencesAreRefusedAndTheChannelsGoOn) {
  Channel rung, other;
  ASSERT_NO_FATAL_FAILURE(OpenHere(&rung, 600));
  ASSERT_NO_FATAL_FAILURE(OpenHere(&other, 601));
  const uint64_t refused_before = ipc_receive_pool::RefusedBells();
  auto forger = ChildProcess::Start("bell_forger", {std::to_string(pid_), "600", "3000"});
  // Messages of the same group while every bit of its bell is rung, those
  // naming no channel (beyond the group's channels, or unused) included.
  for (uint32_t m = 0; m < 200; ++m) ASSERT_EQ(SendWord(other.sender, abort_, m, 100), S_OK);
  ASSERT_TRUE(forger.WaitForLine("rang", 60s));
  EXPECT_TRUE(other.inbox.WaitFor(200, 20s));
  EXPECT_TRUE(InOrder(other.inbox.Words()));
  EXPECT_TRUE(
      zyl::test::WaitUntil([&] { return ipc_receive_pool::RefusedBells() > refused_before; }, 20s));
  EXPECT_EQ(rung.inbox.Count(), 0u);  // rung, but nothing in its ring

  // A reference with a bit beyond the bell: the sender refuses to ring it
  // and the message waits in the ring, until the true reference is back and
  // the next message rings.
  ASSERT_TRUE(forger.WaitForLine("forged", 20s));
  EXPECT_EQ(SendWord(rung.sender, abort_, 0, 100), S_OK);
  EXPECT_EQ(rung.sender.RefusedBells(), 1u);
  ASSERT_TRUE(forger.WriteLine("restore"));
  ASSERT_TRUE(forger.WaitForLine("restored", 20s));
  EXPECT_EQ(SendWord(rung.sender, abort_, 1, 100), S_OK);
  EXPECT_EQ(rung.sender.RefusedBells(), 1u);
  EXPECT_TRUE(rung.inbox.WaitFor(2, 20s));
  EXPECT_EQ(rung.inbox.Words(), (std::vector<uint32_t>{0, 1}));
  forger.CloseInput();
  EXPECT_EQ(forger.Wait(20s), 0);
}

TEST_F(IpcDoorbellTest, AWriterKilledWhileRingingLeavesItsGroupWorking) {
  Channel flooded, other;
  ASSERT_EQ(flooded.OpenReceiver(pid_, 700, QVE_IPC_APP_TO_SERVICE), S_OK);
  ASSERT_NO_FATAL_FAILURE(OpenHere(&other, 701));
  auto writer = ChildProcess::Start("bell_flood", {std::to_string(pid_), "700"});
  ASSERT_TRUE(writer.WaitForLine("sending", 20s));
  ASSERT_TRUE(flooded.inbox.WaitFor(300, 20s));
  writer.Kill(9);
  ASSERT_TRUE(writer.Wait(20s).has_value());
  // The other channel of the group, and the flooded one with a new writer.
  for (uint32_t m = 0; m < 100; ++m) ASSERT_EQ(SendWord(other.sender, abort_, m, 3000), S_OK);
  EXPECT_TRUE(other.inbox.WaitFor(100, 20s));
  EXPECT_TRUE(InOrder(other.inbox.Words()));
  ASSERT_EQ(flooded.sender.Initialize(pid_, kServer, kClient, 700, QVE_IPC_APP_TO_SERVICE), S_OK);
  ASSERT_EQ(SendWord(flooded.sender, abort_, kMarker, 100), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        const std::vector<uint32_t> words = flooded.inbox.Words();
        return !words.empty() && words.back() == kMarker;
      },
      20s));
  std::vector<uint32_t> words = flooded.inbox.Words();
  words.pop_back();
  EXPECT_GE(words.size(), 300u);
  EXPECT_TRUE(InOrder(words));  // a message cut off by the kill is dropped whole
}

TEST_F(IpcDoorbellTest, AKilledReceiverFailsItsSenderAtOnceAndTheOthersGoOn) {
  Channel remote, here;
  ASSERT_EQ(remote.OpenReceiver(pid_, 800, QVE_IPC_SERVICE_TO_APP), S_OK);
  ASSERT_NO_FATAL_FAILURE(OpenHere(&here, 801));
  auto echo = ChildProcess::Start("bell_echo", {std::to_string(pid_), "800", "1"});
  ASSERT_TRUE(echo.WaitForLine("ready", 20s));
  ASSERT_EQ(remote.sender.Initialize(pid_, kServer, kClient, 800, QVE_IPC_APP_TO_SERVICE), S_OK);
  ASSERT_EQ(SendWord(remote.sender, abort_, 0, 10), S_OK);
  ASSERT_TRUE(remote.inbox.WaitFor(1, 20s));
  // Killed while it waits; the test goes on once the system reports its end.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(echo.pid()));
  ASSERT_NE(process, nullptr);
  echo.Kill(9);
  EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
  CloseHandle(process);
  ASSERT_TRUE(echo.Wait(20s).has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendWord(remote.sender, abort_, 1, 10), E_ABORT);
  EXPECT_EQ(SendWord(remote.sender, abort_, 2, 100000), E_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (uint32_t m = 0; m < 20; ++m) ASSERT_EQ(SendWord(here.sender, abort_, m, 100), S_OK);
  EXPECT_TRUE(here.inbox.WaitFor(20, 20s));
  EXPECT_TRUE(InOrder(here.inbox.Words()));
}

}  // namespace
}  // namespace ipc_doorbell_test
