// The local channel between two processes: messages of every size in both
// directions, sequence numbers, ownership of delivered buffers, and what a
// sender sees when its receiver ends, dies or gets stuck.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/ipc_block.h"
#include "central/access/ipc_object_names.h"
#include "central/access/qve_ipc_receive.h"
#include "central/access/qve_ipc_send.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

// Drives CQvEIPCSend against CQvEIPCReceive, partly inside the test process and partly with a
// child holding the receiving end. Both ends find each other by passing the same process id, three
// channel numbers and direction. The receiver hands finished messages to a static callback with a
// context pointer: Inbox copies them for the test thread, Echo sends them back the other way, and
// Stuck blocks. The tests then use the result of Send and the contents of the Inbox to check
// order, refusal and ownership.
constexpr uint16_t kServer = 1;
constexpr uint16_t kClient = 2;
constexpr uint16_t kConnect = 3;
// Bytes the receiver leaves free in front of a message; the callback's length includes them, so a
// 10-byte message arrives with length 42.
constexpr uint16_t kPrefix = 32;

// The multiplied index repeats every 256 bytes, so i >> 13 is added to tell blocks apart: byte
// 16384 is 2 higher than byte 0. Swapped or repeated 16384-byte blocks thus show up in a
// comparison.
std::vector<uint8_t> Pattern(uint32_t size) {
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 131u + size + (i >> 13));
  return v;
}

struct Received {
  IpcBlockHeader header;
  std::vector<uint8_t> data;
  uint32_t length;
};

// Collects delivered messages for the test thread.
class Inbox {
 public:
  static uint16_t Prefix(void*) { return kPrefix; }
  // Copies the message because the buffer goes back to the receiver on return; with keep_ on,
  // owned is set to 0 and the buffer belongs to the test, which frees it with IpcMemFree.
  static HRESULT Deliver(void* context, IpcBlockHeader* header, uint8_t* buffer, uint32_t length,
                         uint32_t* owned) {
    auto* self = static_cast<Inbox*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(
        {*header, std::vector<uint8_t>(buffer + kPrefix, buffer + length), length});
    if (self->keep_) {
      *owned = 0;
      self->kept_.push_back(buffer);
    }
    self->changed_.notify_all();
    return S_OK;
  }
  // Counts messages not yet taken: after a Take the count starts again from zero. Returns false on
  // timeout.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(messages_);
  }
  // Sets the flag without the mutex, so it has to be called before a receiver is initialized with
  // this inbox.
  void Keep() { keep_ = true; }
  std::vector<uint8_t*> kept_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> messages_;
  bool keep_ = false;
};

// Sends back every message it receives on "AS" through "SA" with the same
// caller words, but with the sequence number it saw as the address word.
struct Echo {
  CQvEIPCSend sender;
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static HRESULT Deliver(void* context, IpcBlockHeader* h, uint8_t* buffer, uint32_t length,
                         uint32_t*) {
    auto* self = static_cast<Echo*>(context);
    // length counts the prefix and TotalLength doesn't: a one-byte message gives 33 against 32 +
    // 1.
    if (length != kPrefix + h->TotalLength) return E_FAIL;
    self->sender.Send(self->abort, h->SequenceNumber, h->LowWord, h->HighWord, h->KindWord,
                      h->FlagWord, buffer + kPrefix, length - kPrefix);
    return S_OK;
  }
};

// args: application process id.
ZYL_CHILD(ipc_echo) {
  const uint32_t pid = static_cast<uint32_t>(std::stoul(args.at(0)));
  Echo echo;
  CQvEIPCReceive receiver;
  // The sender is set up before the receiver, because Deliver may use it as soon as the first
  // message comes in. The exit codes 10 and 11 tell which half failed.
  if (FAILED(echo.sender.Initialize(pid, kServer, kClient, kConnect, QVE_IPC_SERVICE_TO_APP)))
    return 10;
  if (FAILED(receiver.Initialize(&Echo::Deliver, &Inbox::Prefix, &echo, pid, kServer, kClient,
                                 kConnect, QVE_IPC_APP_TO_SERVICE))) {
    return 11;
  }
  ChildSay("ready");
  ChildHear(120s);
  receiver.Terminate();
  return 0;
}

// Receives on "AS"; the first message's callback never returns.
struct Stuck {
  // Nobody sets this event; the wait ends after 120 seconds at the latest, so a forgotten child
  // doesn't hang for ever.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static HRESULT Deliver(void* context, IpcBlockHeader*, uint8_t*, uint32_t, uint32_t*) {
    ChildSay("stuck");
    WaitForSingleObject(static_cast<Stuck*>(context)->never, 120000);
    return S_OK;
  }
};

// args: application process id.
ZYL_CHILD(ipc_stuck) {
  const uint32_t pid = static_cast<uint32_t>(std::stoul(args.at(0)));
  Stuck stuck;
  CQvEIPCReceive receiver;
  if (FAILED(receiver.Initialize(&Stuck::Deliver, nullptr, &stuck, pid, kServer, kClient, kConnect,
                                 QVE_IPC_APP_TO_SERVICE))) {
    return 11;
  }
  ChildSay("ready");
  ChildHear(120s);
  return 0;
}

class IpcChannelTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // Manual reset, so once set it stays set for a Send that begins later.
    abort_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pid_ = GetCurrentProcessId();
  }
  void TearDown() override {
    CloseHandle(abort_);
    InstanceTest::TearDown();
  }
  HANDLE abort_ = nullptr;
  uint32_t pid_ = 0;
};

TEST_F(IpcChannelTest, MessagesOfEverySizeTravelBothWaysByteExactAndInOrder) {
  Inbox inbox;
  CQvEIPCReceive receiver;
  // The return direction is listening before the child starts, so no echo finds it without a
  // reader.
  ASSERT_EQ(receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &inbox, pid_, kServer, kClient,
                                kConnect, QVE_IPC_SERVICE_TO_APP),
            S_OK);
  auto child = ChildProcess::Start("ipc_echo", {std::to_string(pid_)});
  ASSERT_TRUE(child.WaitForLine("ready", 20s));
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE), S_OK);

  // Sizes around the 16384-byte block: 16384 fits one block, 16385 needs two, 1 << 20 fills
  // exactly 64, and 3 * 16384 + 5 leaves 5 bytes for a fourth.
  const uint32_t sizes[] = {1, 16383, 16384, 16385, 32768, 1u << 20, 3 * 16384 + 5};
  // An empty message is refused and uses up its sequence number.
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, nullptr, 0), E_ABORT);
  const uint8_t one = 1;
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, &one, 0), E_ABORT);
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    const std::vector<uint8_t> data = Pattern(sizes[i]);
    // The words get distinct values that change with i, so fields swapped on the way would be
    // noticed.
    ASSERT_EQ(sender.Send(abort_, 0xA0000000u + i, static_cast<uint16_t>(0x1100 + i),
                          static_cast<uint16_t>(0x2200 + i), 0x00030000u + i, i & 1, data.data(),
                          sizes[i]),
              S_OK)
        << sizes[i];
  }
  ASSERT_TRUE(inbox.WaitFor(std::size(sizes), 60s));
  std::vector<Received> got = inbox.Take();
  ASSERT_EQ(got.size(), std::size(sizes));
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(got[i].length, kPrefix + sizes[i]);
    EXPECT_TRUE(got[i].data == Pattern(sizes[i]));
    EXPECT_EQ(got[i].header.TotalLength, sizes[i]);
    // The echo's address word is the sequence number it received: the two
    // refused empty messages used up 0 and 1.
    EXPECT_EQ(got[i].header.AddressWord, i + 2);
    EXPECT_EQ(got[i].header.LowWord, 0x1100 + i);
    EXPECT_EQ(got[i].header.HighWord, 0x2200 + i);
    EXPECT_EQ(got[i].header.KindWord, 0x00030000u + i);
    EXPECT_EQ(got[i].header.FlagWord, i & 1);
    EXPECT_EQ(got[i].header.StatusWord, 0u);
    // The delivered header carries the kind of the block that completed the message: whole up to
    // 16384 bytes, last for anything longer.
    EXPECT_EQ(got[i].header.BlockKind, sizes[i] <= 16384 ? kIpcBlockWhole : kIpcBlockLast);
  }
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(20s), 0);
}

TEST_F(IpcChannelTest, SequenceNumberWrapsAfterItsLastValue) {
  Inbox inbox;
  CQvEIPCReceive receiver;
  ASSERT_EQ(receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &inbox, pid_, kServer, kClient,
                                kConnect, QVE_IPC_APP_TO_SERVICE),
            S_OK);
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE), S_OK);
  // The highest number is 0xFFFF0000, not 0xFFFFFFFF, so starting one below it makes the third
  // send wrap to 0.
  sender.SetNextSequenceNumber(0xFFFEFFFFu);
  const uint8_t byte = 0x5A;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, &byte, 1), S_OK);
  ASSERT_TRUE(inbox.WaitFor(3, 20s));
  std::vector<Received> got = inbox.Take();
  EXPECT_EQ(got[0].header.SequenceNumber, 0xFFFEFFFFu);
  EXPECT_EQ(got[1].header.SequenceNumber, 0xFFFF0000u);
  EXPECT_EQ(got[2].header.SequenceNumber, 0u);
}

TEST_F(IpcChannelTest, KeptBuffersBelongToTheCallback) {
  Inbox inbox;
  inbox.Keep();
  CQvEIPCReceive receiver;
  ASSERT_EQ(receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &inbox, pid_, 9, 9, 9,
                                QVE_IPC_APP_TO_SERVICE),
            S_OK);
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, 9, 9, 9, QVE_IPC_APP_TO_SERVICE), S_OK);
  // 40000 bytes take three blocks and 10 take one, so both an assembled and a single-block buffer
  // are kept.
  const std::vector<uint8_t> a = Pattern(40000), b = Pattern(10);
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, a.data(), 40000), S_OK);
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, b.data(), 10), S_OK);
  ASSERT_TRUE(inbox.WaitFor(2, 20s));
  // Ending the receiver first shows that the buffers outlive it, and kept_ can then be read
  // without the mutex.
  receiver.Terminate();
  ASSERT_EQ(inbox.kept_.size(), 2u);
  // Neither freed nor reused by the receiver: still the messages.
  EXPECT_EQ(std::memcmp(inbox.kept_[0] + kPrefix, a.data(), a.size()), 0);
  EXPECT_EQ(std::memcmp(inbox.kept_[1] + kPrefix, b.data(), b.size()), 0);
  for (uint8_t* p : inbox.kept_) IpcMemFree(p);
}

TEST_F(IpcChannelTest, SendAfterTheReceiverEndedIsRefused) {
  Inbox inbox;
  CQvEIPCReceive receiver;
  ASSERT_EQ(receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &inbox, pid_, kServer, kClient,
                                kConnect, QVE_IPC_APP_TO_SERVICE),
            S_OK);
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE), S_OK);
  const std::vector<uint8_t> small = Pattern(10), large = Pattern(50000);
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 10), S_OK);
  ASSERT_TRUE(inbox.WaitFor(1, 20s));
  receiver.Terminate();
  // Nobody reads any more: neither a one-block nor a longer message is
  // reported as sent.
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 10), E_ABORT);
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, large.data(), 50000), E_ABORT);
  // A new receiver on the same channel is served again.
  ASSERT_EQ(receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &inbox, pid_, kServer, kClient,
                                kConnect, QVE_IPC_APP_TO_SERVICE),
            S_OK);
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, large.data(), 50000), S_OK);
  // The first small message was not taken out of the inbox, so the new one is the second.
  ASSERT_TRUE(inbox.WaitFor(2, 20s));
  EXPECT_TRUE(inbox.Take().back().data == large);
}

TEST_F(IpcChannelTest, AbortEventEndsAWaitingSend) {
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE), S_OK);
  const std::vector<uint8_t> data = Pattern(40000);
  EXPECT_EQ(sender.Send(nullptr, 0, 0, 0, 0, 0, data.data(), 10), E_FAIL);
  // Without a receiver the first block is written, then the send waits.
  std::thread aborter([&] {
    // The yield doesn't guarantee that Send is already waiting; either order must end in E_ABORT,
    // because the event stays set and no reader frees the block.
    std::this_thread::yield();
    SetEvent(abort_);
  });
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, data.data(), 40000), E_ABORT);
  aborter.join();
  CQvEIPCSend unmapped;
  EXPECT_EQ(unmapped.Send(abort_, 0, 0, 0, 0, 0, data.data(), 10), E_FAIL);
}

TEST_F(IpcChannelTest, StuckOrKilledReceiverEndsTheSendWithAbort) {
  auto child = ChildProcess::Start("ipc_stuck", {std::to_string(pid_)});
  ASSERT_TRUE(child.WaitForLine("ready", 20s));
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE), S_OK);
  const std::vector<uint8_t> small = Pattern(100), large = Pattern(1u << 20);
  // Send succeeds although the callback for this message doesn't return: it doesn't wait for the
  // callback.
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 100), S_OK);
  ASSERT_TRUE(child.WaitForLine("stuck", 20s));

  // Alive but stuck: the bounded wait for the block gives up.
  sender.SetBufferFreeTimeout(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, large.data(), 1u << 20), E_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Killed in the middle of a message: the sender notices the process.
  sender.SetBufferFreeTimeout(CQvEIPCSend::kDefaultBufferFreeTimeout);
  HRESULT hr = S_OK;
  std::thread sending([&] { hr = sender.Send(abort_, 0, 0, 0, 0, 0, large.data(), 1u << 20); });
  child.Kill(9);
  ASSERT_TRUE(child.Wait(20s).has_value());
  // Measured from the child's confirmed end, so just the sender's reaction counts; hr is read
  // after join and needs no lock.
  start = std::chrono::steady_clock::now();
  sending.join();
  EXPECT_EQ(hr, E_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(IpcChannelTest, MessagesAboveTheSizeLimitAreRefusedOnBothSides) {
  Inbox inbox;
  CQvEIPCReceive receiver;
  receiver.SetMaxMessageSize(100000);
  ASSERT_EQ(receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &inbox, pid_, kServer, kClient,
                                kConnect, QVE_IPC_APP_TO_SERVICE),
            S_OK);
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE), S_OK);
  const std::vector<uint8_t> big = Pattern(200000), small = Pattern(10);
  // A sender with a larger limit than its receiver: every block of the
  // message is refused, nothing is delivered, the next message passes.
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, big.data(), 200000), S_OK);
  // The large send above returned S_OK although the receiver refused it: the result tells that the
  // blocks were taken, not that a message was delivered.
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 10), S_OK);
  ASSERT_TRUE(inbox.WaitFor(1, 20s));
  std::vector<Received> got = inbox.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == small);
  // Rounded up: 216383 / 16384 is 13, so the 13 blocks are counted one by one, not the message
  // once.
  EXPECT_EQ(receiver.DroppedBlocks(), (200000u + 16383u) / 16384u);
  // The sender refuses what is above its own limit.
  sender.SetMaxMessageSize(100000);
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, big.data(), 200000), E_INVALIDARG);
}

TEST_F(IpcChannelTest, MappingOfTheWrongSizeIsNeverUsed) {
  // Someone holds the channel's mapping name with a mapping that is too small
  // for a block: neither half reads or writes past its end.
  HANDLE small = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                    u"Global\\ZYL00001A2B000100020003ASM");
  // The name spells out the arguments used below: 00001A2B for the process id, then 0001, 0002,
  // 0003 and the direction AS. The handle stays open until both halves were tried, so the name
  // remains taken.
  ASSERT_NE(small, nullptr);
  CQvEIPCSend sender;
  // The sender reports the bad mapping in Send, while the receiver fails already in Initialize.
  EXPECT_EQ(sender.Initialize(0x1A2B, 1, 2, 3, QVE_IPC_APP_TO_SERVICE), S_OK);
  const uint8_t byte = 1;
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, &byte, 1), E_FAIL);
  Inbox inbox;
  CQvEIPCReceive receiver;
  EXPECT_EQ(receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &inbox, 0x1A2B, 1, 2, 3,
                                QVE_IPC_APP_TO_SERVICE),
            E_FAIL);
  CloseHandle(small);
}

TEST_F(IpcChannelTest, ChannelObjectsAreNotWorldAccessible) {
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(0x1A2B, 1, 2, 3, QVE_IPC_APP_TO_SERVICE), S_OK);
  for (const char* letter : {"M", "N", "F", "D"}) {
    SCOPED_TRACE(letter);
    struct stat st {};
    const std::string path = root() + "/run/kobj/global/ZYL00001A2B000100020003AS" + letter;
    // Without this check a missing file would pass, as the zeroed st has no permission bits set.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
    EXPECT_EQ(st.st_mode & 0004, 0u);
  }
}

}  // namespace
