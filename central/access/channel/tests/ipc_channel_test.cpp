// The local channel between two processes: messages of every size in both
// directions, sequence numbers, ownership of delivered buffers, and what a
// sender sees when its receiver ends, dies or gets stuck.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/channel/ipc_block.h"
#include "central/access/channel/ipc_object_names.h"
#include "central/access/channel/ipc_ring.h"
#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/channel/tests/named_view.h"
#include "common/brevant_sec_attributes.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/process.h"
#include "tests/support/child_process.h"
#include "central/access/channel/tests/channel_fixture.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

constexpr uint16_t kServer = 1;
constexpr uint16_t kClient = 2;
constexpr uint16_t kConnect = 3;
constexpr uint16_t kPrefix = 32;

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
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(messages_);
  }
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

// Sends one message of each size given (address word = its position, bytes
// = Pattern(size)) on "AS", then says "sent" and the result of the last send.
// args: application process id, sizes.
ZYL_CHILD(ipc_writer) {
  const uint32_t pid = static_cast<uint32_t>(std::stoul(args.at(0)));
  CQvEIPCSend sender;
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (FAILED(sender.Initialize(pid, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE))) return 10;
  HRESULT hr = S_OK;
  for (size_t i = 1; i < args.size() && SUCCEEDED(hr); ++i) {
    const std::vector<uint8_t> data = Pattern(static_cast<uint32_t>(std::stoul(args[i])));
    hr = sender.Send(abort, static_cast<uint32_t>(i - 1), 0, 0, 0, 0, data.data(),
                     static_cast<uint32_t>(data.size()));
  }
  ChildSay("sent " + std::to_string(static_cast<unsigned>(hr)));
  ChildHear(120s);
  return 0;
}

// Delivered messages, held back by a gate: a reader that is slower than its
// writer for as long as the test keeps the gate shut.
class GatedInbox {
 public:
  GatedInbox() : gate_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~GatedInbox() { CloseHandle(gate_); }
  static HRESULT Deliver(void* context, IpcBlockHeader* header, uint8_t* buffer, uint32_t length,
                         uint32_t* owned) {
    auto* self = static_cast<GatedInbox*>(context);
    WaitForSingleObject(self->gate_, 60000);
    return Inbox::Deliver(&self->inbox_, header, buffer, length, owned);
  }
  void Open() { SetEvent(gate_); }
  Inbox& inbox() { return inbox_; }
  // Opens the gate when it goes out of scope: declared after the receiver,
  // so that a failed test never leaves the receive thread waiting at it.
  struct OpenOnExit {
    GatedInbox& reader;
    ~OpenOnExit() { reader.Open(); }
  };

 private:
  HANDLE gate_;
  Inbox inbox_;
};

// A view of the ring of the channel "AS" of (pid, kServer, kClient,
// kConnect), for watching how full it is.
class RingWatch {
 public:
  explicit RingWatch(uint32_t pid)
      : view_(channel_test::RingName(pid, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE).text,
              kIpcMappingSize) {}
  bool WaitFull() {
    return view_.data() &&
           zyl::test::WaitUntil([&] { return ring().Filled() == kIpcRingBlocks; }, 20s);
  }
  IpcRing ring() { return IpcRing(view_.data()); }

 private:
  channel_test::NamedView view_;
};

class IpcChannelTest : public channel_test::ChannelTest {
 protected:
  // A receiver of "SA" here, the echo child on "AS" and a sender of "AS".
  struct EchoPeer {
    Inbox inbox;
    CQvEIPCReceive receiver;
    ChildProcess child;
    CQvEIPCSend sender;
  };
  void StartEcho(EchoPeer* peer) {
    ASSERT_EQ(peer->receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &peer->inbox, pid_,
                                        kServer, kClient, kConnect, QVE_IPC_SERVICE_TO_APP),
              S_OK);
    peer->child = ChildProcess::Start("ipc_echo", {std::to_string(pid_)});
    ASSERT_TRUE(peer->child.WaitForLine("ready", 20s));
    ASSERT_EQ(peer->sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE),
              S_OK);
  }
  // A receiver and a sender of "AS", both here.
  struct LocalPair {
    Inbox inbox;
    CQvEIPCReceive receiver;
    CQvEIPCSend sender;
  };
  void StartLocal(LocalPair* pair) {
    ASSERT_EQ(pair->receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &pair->inbox, pid_,
                                        kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE),
              S_OK);
    ASSERT_EQ(pair->sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE),
              S_OK);
  }
  // A receiver of "AS" here whose callback waits at the reader's gate.
  struct HeldReader {
    GatedInbox reader;
    CQvEIPCReceive receiver;
    GatedInbox::OpenOnExit open_on_exit{reader};
  };
  void StartHeldReader(HeldReader* held) {
    ASSERT_EQ(held->receiver.Initialize(&GatedInbox::Deliver, &Inbox::Prefix, &held->reader, pid_,
                                        kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE),
              S_OK);
  }
  // A child that sends one message of each size on "AS".
  ChildProcess StartWriter(const std::vector<uint32_t>& sizes) {
    std::vector<std::string> args = {std::to_string(pid_)};
    for (uint32_t size : sizes) args.push_back(std::to_string(size));
    return ChildProcess::Start("ipc_writer", args);
  }
};

TEST_F(IpcChannelTest, MessagesOfEverySizeTravelBothWaysByteExactAndInOrder) {
  EchoPeer echo;
  ASSERT_NO_FATAL_FAILURE(StartEcho(&echo));
  Inbox& inbox = echo.inbox;
  ChildProcess& child = echo.child;
  CQvEIPCSend& sender = echo.sender;

  const uint32_t sizes[] = {1, 16383, 16384, 16385, 32768, 1u << 20, 3 * 16384 + 5};
  // An empty message is refused and uses up its sequence number.
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, nullptr, 0), E_ABORT);
  const uint8_t one = 1;
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, &one, 0), E_ABORT);
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    const std::vector<uint8_t> data = Pattern(sizes[i]);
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
    EXPECT_EQ(got[i].header.BlockKind, sizes[i] <= 16384 ? kIpcBlockWhole : kIpcBlockLast);
  }
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(20s), 0);
}

// A message gathered from pieces arrives as their bytes one after the other,
// wherever a piece ends: on, before and after a fragment's end, at the ring's
// wrap, with empty pieces among them and across three pieces.
TEST_F(IpcChannelTest, PiecesAreGatheredIntoOneMessageWhereverTheyEnd) {
  EchoPeer echo;
  ASSERT_NO_FATAL_FAILURE(StartEcho(&echo));
  constexpr uint32_t F = kIpcMaxFragment;
  struct Case {
    const char* name;
    std::vector<uint32_t> pieces;
  };
  const Case cases[] = {
      {"header and a short payload", {20, 100}},
      {"header and payload ending a fragment", {20, F - 20}},
      {"header and payload one past a fragment", {20, F - 19}},
      {"header and payload one short of a fragment", {20, F - 21}},
      {"first piece one fragment exactly", {F, 1}},
      {"first piece one short of a fragment", {F - 1, 2}},
      {"first piece one past a fragment", {F + 1, F - 1}},
      {"empty pieces around the payload", {0, 3 * F + 5, 0}},
      {"three pieces, the middle one inside a fragment", {F - 10, 20, 2 * F}},
      {"beyond the ring, a piece ending at its wrap", {kIpcRingBlocks * F, 2 * F + 7}},
      {"beyond the ring, a piece ending just after its wrap", {20, kIpcRingBlocks * F - 19, 5}},
  };
  std::vector<std::vector<uint8_t>> expected;
  for (size_t c = 0; c < std::size(cases); ++c) {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<IpcSendPiece> pieces;
    std::vector<uint8_t> whole;
    for (size_t i = 0; i < cases[c].pieces.size(); ++i) {
      std::vector<uint8_t> piece = Pattern(cases[c].pieces[i]);
      for (uint8_t& b : piece) b = static_cast<uint8_t>(b + 17 * i + c);
      whole.insert(whole.end(), piece.begin(), piece.end());
      bytes.push_back(std::move(piece));
    }
    for (const auto& b : bytes) pieces.push_back({b.data(), static_cast<uint32_t>(b.size())});
    ASSERT_EQ(echo.sender.SendPieces(abort_, 0, static_cast<uint16_t>(c), 0, 0, 0, pieces.data(),
                                     static_cast<uint32_t>(pieces.size())),
              S_OK)
        << cases[c].name;
    expected.push_back(std::move(whole));
  }
  ASSERT_TRUE(echo.inbox.WaitFor(std::size(cases), 60s));
  std::vector<Received> got = echo.inbox.Take();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    EXPECT_EQ(got[c].header.LowWord, c);
    EXPECT_EQ(got[c].header.TotalLength, expected[c].size());
    EXPECT_TRUE(got[c].data == expected[c]);
  }
  // Nothing to send, too many pieces, or a piece without bytes: refused.
  const uint8_t one = 1;
  const IpcSendPiece empty[2] = {{nullptr, 0}, {&one, 0}};
  EXPECT_EQ(echo.sender.SendPieces(abort_, 0, 0, 0, 0, 0, empty, 2), E_ABORT);
  const IpcSendPiece missing[1] = {{nullptr, 5}};
  EXPECT_EQ(echo.sender.SendPieces(abort_, 0, 0, 0, 0, 0, missing, 1), E_INVALIDARG);
  const IpcSendPiece many[CQvEIPCSend::kMostPieces + 1] = {};
  EXPECT_EQ(echo.sender.SendPieces(abort_, 0, 0, 0, 0, 0, many, CQvEIPCSend::kMostPieces + 1),
            E_INVALIDARG);
  echo.child.WriteLine("quit");
  EXPECT_EQ(echo.child.Wait(20s), 0);
}

TEST_F(IpcChannelTest, SequenceNumberWrapsAfterItsLastValue) {
  LocalPair pair;
  ASSERT_NO_FATAL_FAILURE(StartLocal(&pair));
  Inbox& inbox = pair.inbox;
  CQvEIPCSend& sender = pair.sender;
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
  const std::vector<uint8_t> a = Pattern(40000), b = Pattern(10);
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, a.data(), 40000), S_OK);
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, b.data(), 10), S_OK);
  ASSERT_TRUE(inbox.WaitFor(2, 20s));
  receiver.Terminate();
  ASSERT_EQ(inbox.kept_.size(), 2u);
  // Neither freed nor reused by the receiver: still the messages.
  EXPECT_EQ(std::memcmp(inbox.kept_[0] + kPrefix, a.data(), a.size()), 0);
  EXPECT_EQ(std::memcmp(inbox.kept_[1] + kPrefix, b.data(), b.size()), 0);
  for (uint8_t* p : inbox.kept_) IpcMemFree(p);
}

TEST_F(IpcChannelTest, SendAfterTheReceiverEndedIsRefused) {
  LocalPair pair;
  ASSERT_NO_FATAL_FAILURE(StartLocal(&pair));
  Inbox& inbox = pair.inbox;
  CQvEIPCSend& sender = pair.sender;
  const std::vector<uint8_t> small = Pattern(10), large = Pattern(50000);
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 10), S_OK);
  ASSERT_TRUE(inbox.WaitFor(1, 20s));
  pair.receiver.Terminate();
  // Nobody reads any more: neither a one-block nor a longer message is
  // reported as sent.
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 10), E_ABORT);
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, large.data(), 50000), E_ABORT);
  // A new receiver on the same channel is served again.
  ASSERT_EQ(pair.receiver.Initialize(&Inbox::Deliver, &Inbox::Prefix, &inbox, pid_, kServer,
                                     kClient, kConnect, QVE_IPC_APP_TO_SERVICE),
            S_OK);
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, large.data(), 50000), S_OK);
  ASSERT_TRUE(inbox.WaitFor(2, 20s));
  EXPECT_TRUE(inbox.Take().back().data == large);
}

TEST_F(IpcChannelTest, AbortEventEndsAWaitingSend) {
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE), S_OK);
  // One block more than the ring holds.
  const uint32_t size = (kIpcRingBlocks + 1) * kIpcMaxFragment;
  const std::vector<uint8_t> data = Pattern(size);
  EXPECT_EQ(sender.Send(nullptr, 0, 0, 0, 0, 0, data.data(), 10), E_FAIL);
  // Without a receiver the ring fills, then the send waits.
  std::thread aborter([&] {
    std::this_thread::yield();
    SetEvent(abort_);
  });
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, data.data(), size), E_ABORT);
  aborter.join();
  // A set abort event refuses even a message that the ring has room for.
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, data.data(), 10), E_ABORT);
  CQvEIPCSend unmapped;
  EXPECT_EQ(unmapped.Send(abort_, 0, 0, 0, 0, 0, data.data(), 10), E_FAIL);
}

TEST_F(IpcChannelTest, StuckOrKilledReceiverEndsTheSendWithAbort) {
  auto child = ChildProcess::Start("ipc_stuck", {std::to_string(pid_)});
  ASSERT_TRUE(child.WaitForLine("ready", 20s));
  CQvEIPCSend sender;
  ASSERT_EQ(sender.Initialize(pid_, kServer, kClient, kConnect, QVE_IPC_APP_TO_SERVICE), S_OK);
  const std::vector<uint8_t> small = Pattern(100), large = Pattern(1u << 20);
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
  start = std::chrono::steady_clock::now();
  sending.join();
  EXPECT_EQ(hr, E_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(IpcChannelTest, SlowReaderHoldsTheWriterBackAndLosesNothing) {
  HeldReader held;
  ASSERT_NO_FATAL_FAILURE(StartHeldReader(&held));
  GatedInbox& reader = held.reader;
  const std::vector<uint32_t> sizes = {1,     64,       4096, 16383,    16384, 16385,
                                       65536, 1u << 20, 7,    1u << 20, 2};
  auto writer = StartWriter(sizes);
  RingWatch watch(pid_);
  // The reader is held in its first message: the writer fills the ring and
  // then waits instead of overwriting a block.
  ASSERT_TRUE(watch.WaitFull());
  EXPECT_FALSE(writer.ReadLine(0ms).has_value());
  reader.Open();
  ASSERT_TRUE(reader.inbox().WaitFor(sizes.size(), 60s));
  std::vector<Received> got = reader.inbox().Take();
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].header.AddressWord, i);
    EXPECT_EQ(got[i].header.TotalLength, sizes[i]);
    EXPECT_TRUE(got[i].data == Pattern(sizes[i]));
  }
  EXPECT_TRUE(writer.WaitForLine("sent 0", 20s));
  EXPECT_EQ(held.receiver.DroppedBlocks(), 0u);
  writer.CloseInput();
  EXPECT_EQ(writer.Wait(20s), 0);
}

TEST_F(IpcChannelTest, WriterKilledInTheMiddleOfAMessageLeavesNoTrace) {
  HeldReader held;
  ASSERT_NO_FATAL_FAILURE(StartHeldReader(&held));
  GatedInbox& reader = held.reader;
  auto first = StartWriter({100, 1u << 20});
  RingWatch watch(pid_);
  // The first message is with the held reader; the ring holds the first
  // blocks of the second, whose writer is waiting for room.
  ASSERT_TRUE(watch.WaitFull());
  first.Kill(9);
  ASSERT_TRUE(first.Wait(20s).has_value());
  reader.Open();
  // The next writer of the channel is served: its messages follow the first
  // one, and the dead writer's fragments are never delivered.
  auto next = StartWriter({5, 40000});
  ASSERT_TRUE(next.WaitForLine("sent 0", 20s));
  ASSERT_TRUE(reader.inbox().WaitFor(3, 20s));
  std::vector<Received> got = reader.inbox().Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].data == Pattern(100));
  EXPECT_TRUE(got[1].data == Pattern(5));
  EXPECT_TRUE(got[2].data == Pattern(40000));
  EXPECT_EQ(watch.ring().Filled(), 0u);
  next.CloseInput();
  EXPECT_EQ(next.Wait(20s), 0);
}

TEST_F(IpcChannelTest, KilledIdleReaderFailsTheNextSendAtOnce) {
  EchoPeer echo;
  ASSERT_NO_FATAL_FAILURE(StartEcho(&echo));
  const std::vector<uint8_t> small = Pattern(10), large = Pattern(100000);
  ASSERT_EQ(echo.sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 10), S_OK);
  ASSERT_TRUE(echo.inbox.WaitFor(1, 20s));
  // The reader has read everything and is killed while it waits.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(echo.child.pid()));
  ASSERT_NE(process, nullptr);
  echo.child.Kill(9);
  EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
  CloseHandle(process);
  ASSERT_TRUE(echo.child.Wait(20s).has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(echo.sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 10), E_ABORT);
  EXPECT_EQ(echo.sender.Send(abort_, 0, 0, 0, 0, 0, large.data(), 100000), E_ABORT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(IpcChannelTest, RingIndicesOutOfOrderAreRepairedByTheReceiver) {
  LocalPair pair;
  ASSERT_NO_FATAL_FAILURE(StartLocal(&pair));
  Inbox& inbox = pair.inbox;
  CQvEIPCSend& sender = pair.sender;
  RingWatch watch(pid_);
  // Someone with access to the mapping writes indices 1000 blocks apart.
  watch.ring().control()->indices.store(1000);
  const std::vector<uint8_t> data = Pattern(40000);
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, data.data(), 40000), E_ABORT);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return pair.receiver.DroppedBlocks() != 0; }, 20s));
  EXPECT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, data.data(), 40000), S_OK);
  ASSERT_TRUE(inbox.WaitFor(1, 20s));
  std::vector<Received> got = inbox.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == data);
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
  ASSERT_EQ(sender.Send(abort_, 0, 0, 0, 0, 0, small.data(), 10), S_OK);
  ASSERT_TRUE(inbox.WaitFor(1, 20s));
  std::vector<Received> got = inbox.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == small);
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
  ASSERT_NE(small, nullptr);
  CQvEIPCSend sender;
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
    const std::string path = zyl::test::ObjectScopeDir(root(), "global") + "/ZYL00001A2B000100020003AS" + letter;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
    EXPECT_EQ(st.st_mode & 0004, 0u);
  }
}

// The channel objects' access list is read from the registry once and again
// after a change: a list entered later holds for the channels opened after it
// (a group of the list is given its own access entry on the object's file),
// and once removed, the next channels have none again.
TEST_F(IpcChannelTest, AChangedLocalAccessListHoldsForChannelsOpenedAfterIt) {
  std::vector<std::unique_ptr<CQvEIPCSend>> senders;
  // Whether the mapping of a channel opened now carries an access list of its own.
  const auto next_has_list = [&] {
    const uint16_t connect_id = static_cast<uint16_t>(senders.size() + 1);
    senders.push_back(std::make_unique<CQvEIPCSend>());
    EXPECT_EQ(senders.back()->Initialize(0x1A2B, 1, 2, connect_id, QVE_IPC_APP_TO_SERVICE), S_OK);
    char name[64];
    std::snprintf(name, sizeof name, "ZYL00001A2B00010002%04XASM", connect_id);
    const std::string path = zyl::test::ObjectScopeDir(root(), "global") + "/" + name;
    return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
  };
  EXPECT_FALSE(next_has_list());
  EXPECT_FALSE(next_has_list());  // the list built once serves again

  // The list and the keys above it are made only now.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zyl::CBrevantSecAttributes::kLocalAclKey, 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string sid = u"S-1-22-2-1";
  ASSERT_EQ(RegSetValueExW(key, u"daemon", 0, REG_SZ, reinterpret_cast<const BYTE*>(sid.c_str()),
                           static_cast<DWORD>((sid.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  // The registry's watch reports the change from its own thread.
  EXPECT_TRUE(zyl::test::WaitUntil(next_has_list, std::chrono::seconds(10)));
  EXPECT_TRUE(next_has_list());

  ASSERT_EQ(RegDeleteValueW(key, u"daemon"), ERROR_SUCCESS);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return !next_has_list(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(next_has_list());
  RegCloseKey(key);
}

}  // namespace
