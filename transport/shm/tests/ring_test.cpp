// The ring of slots between the channel's two processes: its indices against
// words a foreign process may leave, a reader that falls behind, and a
// writer or a reader that dies while the ring is in use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"
#include "transport/shm/sh_mem_base.h"
#include "transport/shm/shm_ring.h"
#include "transport/shm/tests/raw_peer.h"
#include "transport/shm/tests/shm_sides.h"

namespace {

using namespace std::chrono_literals;
using gorlin::CShmRing;
using gorlin::kShmRingSlots;
using gorlin_test::kWait;
using gorlin_test::LineStarting;
using gorlin_test::RawPeer;
using zyl::test::ChildProcess;

uint64_t IndexWord(uint32_t write, uint32_t read) {
  return static_cast<uint64_t>(read) << 32 | write;
}

struct IndexCase {
  const char* what;
  uint32_t write, read;
  CShmRing::State to_write, to_read;
};

TEST(ShmRingIndices, WordsFromTheOtherProcessAreUsedOnlyWhenSound) {
  std::vector<BYTE> view(gorlin::kRingMappingSize);
  const BYTE* begin = view.data() + gorlin::kShmRingControlSize;
  const BYTE* end = view.data() + view.size();
  using S = CShmRing::State;
  const IndexCase cases[] = {
      {"empty", 0, 0, S::kReady, S::kEmpty},
      {"one record", 1, 0, S::kReady, S::kReady},
      {"full", kShmRingSlots, 0, S::kFull, S::kReady},
      {"full across the wrap of the counters", 5, 5 - kShmRingSlots, S::kFull, S::kReady},
      {"one beyond full", kShmRingSlots + 1, 0, S::kCorrupt, S::kCorrupt},
      {"read ahead of write", 3, 4, S::kCorrupt, S::kCorrupt},
      {"far apart", 0x7FFFFFFFu, 0, S::kCorrupt, S::kCorrupt},
  };
  for (const IndexCase& c : cases) {
    CShmRing ring(view.data());
    ring.control()->indices.store(IndexWord(c.write, c.read));
    BYTE* free_slot = nullptr;
    const BYTE* filled_slot = nullptr;
    EXPECT_EQ(ring.NextFree(&free_slot), c.to_write) << c.what;
    ring.control()->indices.store(IndexWord(c.write, c.read));
    EXPECT_EQ(ring.NextFilled(&filled_slot), c.to_read) << c.what;
    for (const BYTE* slot : {static_cast<const BYTE*>(free_slot), filled_slot}) {
      if (slot == nullptr) continue;
      EXPECT_TRUE(slot >= begin && slot + gorlin::kSlotSize <= end) << c.what;
      EXPECT_EQ((slot - begin) % gorlin::kSlotSize, 0) << c.what;
    }
    // The receiver's way out of any word is an empty ring the sender can use.
    ring.SkipAll();
    EXPECT_EQ(ring.Filled(), 0u) << c.what;
    EXPECT_EQ(ring.NextFree(&free_slot), S::kReady) << c.what;
  }
}

TEST(ShmRingIndices, RecordsComeOutInTheOrderTheyWentInAcrossTheWrap) {
  std::vector<BYTE> view(gorlin::kRingMappingSize);
  CShmRing ring(view.data());
  // Starts just before the counters wrap; the sender keeps the ring part
  // full so that it never restarts at slot 0.
  ring.control()->indices.store(IndexWord(0xFFFFFFF0u, 0xFFFFFFF0u - 1));
  uint32_t next_in = 1, next_out = 0;
  for (int step = 0; step < 200; ++step) {
    BYTE* slot = nullptr;
    while (ring.NextFree(&slot) == CShmRing::State::kReady) {
      std::memcpy(slot, &next_in, 4);
      ring.Publish();
      ++next_in;
    }
    ASSERT_EQ(ring.Filled(), kShmRingSlots);
    for (int taken = 0; taken < 5; ++taken) {
      const BYTE* record = nullptr;
      ASSERT_EQ(ring.NextFilled(&record), CShmRing::State::kReady);
      uint32_t value;
      std::memcpy(&value, record, 4);
      if (next_out != 0 || step != 0 || taken != 0) { EXPECT_EQ(value, next_out) << step; }
      next_out = value + 1;
      ring.Release();
    }
  }
}

using ShmRingTest = gorlin_test::ShmChildrenTest;

TEST_F(ShmRingTest, ASlowReaderHoldsTheWriterBackAndLosesNothing) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  ConnectFirst(listener, client);
  Hold(listener);
  ASSERT_FALSE(HasFailure());

  // Whole and split messages, more records than the ring holds.
  std::vector<size_t> sizes;
  for (int i = 0; i < 12; ++i) {
    sizes.push_back(1 + i);
    sizes.push_back(65496 - i);
    sizes.push_back(200000 + i);  // four parts
  }
  for (size_t size : sizes) client.WriteLine("send " + std::to_string(size));

  // The writer stops at a full ring and says that it waits.
  RawPeer observer(true);
  ASSERT_TRUE(observer.ok());
  CShmRing ring = observer.incoming();
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        return ring.Filled() == kShmRingSlots && ring.control()->sender_waiting.load() == 1;
      },
      kWait));

  // A held reader holds back the ring, not the callers: every send has
  // returned before it goes on.
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(LineStarting(client, "sent ", kWait), "sent 0x00000000") << sizes[i];
  }

  listener.WriteLine("release");
  ExpectData(listener, "data 1 ", sizes);
  ExpectData(client, "data ", sizes);
  QuitWithoutRundown(client);
}

TEST_F(ShmRingTest, AReaderSlowerThanTheWriterGetsAStreamOfManyRingsWholeAndInOrder) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  ConnectFirst(listener, client);
  // Each message waits in the reader longer than a send waits for room, so
  // the writer fills the ring again and again, sometimes from the sending
  // thread and sometimes from the queue.
  Pace(listener, 8000);
  const std::vector<size_t> sizes = gorlin_test::MixedSizes(12, {1 << 20, 70000, 10});
  for (size_t size : sizes) client.WriteLine("send " + std::to_string(size));
  ExpectData(listener, "data 1 ", sizes);
  ExpectData(client, "data ", sizes);
  QuitWithoutRundown(client);
}

TEST_F(ShmRingTest, AWriterKilledInTheMiddleOfAMessageLeavesNoPartOfItBehind) {
  ChildProcess listener = StartListener();
  {
    ChildProcess writer = ChildProcess::Start("shm_raw_writer");
    ASSERT_TRUE(writer.WaitForLine("connected", kWait));
    ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
    // A whole message, then three of five parts of the next one.
    writer.WriteLine("whole 3000");
    writer.WriteLine("parts 300000 3");
    ASSERT_EQ(LineStarting(writer, "wrote", kWait), "wrote");
    ASSERT_EQ(LineStarting(listener, "data ", kWait), "data 1 3000 ok");
    writer.Kill(9);
    ASSERT_TRUE(writer.Wait(kWait).has_value());
  }
  std::vector<std::string> lines;
  ASSERT_EQ(LineStarting(listener, "disconnected ", kWait, &lines), "disconnected 1");

  // The next client is served from an empty ring, and nothing of the dead
  // writer's message reaches anybody.
  ChildProcess client = StartClient();
  Connect(client, "1");
  ASSERT_EQ(LineStarting(listener, "connected ", kWait, &lines), "connected 2");
  client.WriteLine("send 300000");
  client.WriteLine("send 7");
  ASSERT_EQ(LineStarting(listener, "data ", kWait, &lines), "data 2 300000 ok");
  ASSERT_EQ(LineStarting(listener, "data ", kWait, &lines), "data 2 7 ok");
  EXPECT_EQ(LineStarting(client, "data ", kWait), "data 300000 ok");
  for (const auto& line : lines) EXPECT_NE(line.rfind("data", 0), 0u) << line;
}

TEST_F(ShmRingTest, AReaderKilledWhileTheWriterWaitsForRoomEndsTheConnectionAtOnce) {
  // The writer's wait for room is the default 30 s: a rundown well within
  // kWait comes from the reader's end, not from that wait.
  ChildProcess reader = ChildProcess::Start("shm_raw_reader");
  ASSERT_TRUE(reader.WaitForLine("ready", kWait));
  ChildProcess client = StartClient();
  Connect(client, "1");
  for (uint32_t i = 0; i < kShmRingSlots + 4; ++i) client.WriteLine("send 65496");
  reader.WriteLine("full");
  ASSERT_EQ(LineStarting(reader, "full ", kWait), "full 1");
  const auto killed = std::chrono::steady_clock::now();
  reader.Kill(9);
  ASSERT_TRUE(reader.Wait(kWait).has_value());
  EXPECT_EQ(LineStarting(client, "rundown ", kWait), "rundown 1");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);
  client.WriteLine("send 10");
  EXPECT_EQ(LineStarting(client, "sent 0x8", kWait), "sent 0x80004003");
}

struct CorruptCase {
  const char* what;
  bool incoming;  // the client's incoming ring, else its outgoing one
};

TEST_F(ShmRingTest, CorruptIndicesAreRefusedAndNeverAddressASlot) {
  const CorruptCase cases[] = {
      {"incoming ring, write index far ahead", true},
      {"outgoing ring, read index ahead of the write index", false},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer listener(true);
    ASSERT_TRUE(listener.ok());
    ChildProcess client = StartClient();
    client.WriteLine("connect");
    auto connect = listener.Read();
    ASSERT_TRUE(connect.has_value());
    ASSERT_TRUE(listener.Write(gorlin_test::Control(gorlin::SHM_CONNECT_ANSWER, getpid())));
    ASSERT_EQ(LineStarting(client, "connect ", kWait), "connect 0x00000000 1");
    if (c.incoming) {
      // The client's receiver refuses the word, drops what it claims and
      // goes on with the records that follow.
      listener.outgoing().control()->indices.store(IndexWord(0x40000000u, 0));
      listener.WakePeer();
      ASSERT_TRUE(zyl::test::WaitUntil([&] { return listener.outgoing().Filled() == 0; }, kWait));
      ASSERT_TRUE(listener.Write(gorlin_test::Data(33, gorlin_test::Pattern(33))));
      EXPECT_EQ(LineStarting(client, "data ", kWait), "data 33 ok");
    } else {
      // The client's sender refuses to write into a ring whose reader
      // claims more than was written, and ends the connection.
      listener.incoming().control()->indices.store(IndexWord(2, 9));
      client.WriteLine("send 10");
      EXPECT_EQ(LineStarting(client, "rundown ", kWait), "rundown 1");
      EXPECT_EQ(listener.incoming().control()->indices.load(), IndexWord(2, 9));
    }
    client.WriteLine("quit");
    EXPECT_TRUE(client.WaitForLine("bye", kWait));
    EXPECT_TRUE(client.Wait(kWait).has_value());
  }
}

}  // namespace

// A client played by hand in a child: it connects, then on "whole <n>"
// writes one data message and on "parts <total> <k>" the first k parts of a
// split message, and says "wrote" once the listener has taken them all.
ZYL_CHILD(shm_raw_writer) {
  RawPeer peer(false);
  if (!peer.ok()) return 2;
  if (!peer.Write(gorlin_test::Control(gorlin::SHM_CONNECT, getpid()))) return 3;
  auto answer = peer.Read();
  if (!answer || gorlin_test::Word(*answer, 0) != gorlin::SHM_CONNECT_ANSWER) return 4;
  zyl::test::ChildSay("connected");
  while (auto line = zyl::test::ChildHear(std::chrono::minutes(2))) {
    unsigned total = 0, parts = 0;
    if (std::sscanf(line->c_str(), "whole %u", &total) == 1) {
      if (!peer.Write(gorlin_test::Data(total, gorlin_test::Pattern(total)))) return 5;
    } else if (std::sscanf(line->c_str(), "parts %u %u", &total, &parts) == 2) {
      const std::vector<BYTE> whole = gorlin_test::Pattern(total);
      const DWORD count = (total + gorlin::kPartCapacity - 1) / gorlin::kPartCapacity;
      GUID guid{};
      guid.Data1 = 0x5eed;
      for (DWORD i = 0; i < parts && i < count; ++i) {
        const DWORD offset = i * gorlin::kPartCapacity;
        const DWORD length = std::min<DWORD>(gorlin::kPartCapacity, total - offset);
        if (!peer.Write(gorlin_test::Part(guid, total, i, count, offset, length, whole))) return 6;
      }
      if (!zyl::test::WaitUntil([&] { return peer.outgoing().Filled() == 0; }, kWait)) return 7;
      zyl::test::ChildSay("wrote");
    }
  }
  return 0;
}

// A listener played by hand in a child: it answers one connect and then
// takes nothing; "full" says "full 1" once its incoming ring is full.
ZYL_CHILD(shm_raw_reader) {
  RawPeer peer(true);
  if (!peer.ok()) return 2;
  zyl::test::ChildSay("ready");
  auto connect = peer.Read();
  if (!connect || gorlin_test::Word(*connect, 0) != gorlin::SHM_CONNECT) return 3;
  if (!peer.Write(gorlin_test::Control(gorlin::SHM_CONNECT_ANSWER, getpid()))) return 4;
  while (auto line = zyl::test::ChildHear(std::chrono::minutes(2))) {
    if (*line != "full") continue;
    const bool full =
        zyl::test::WaitUntil([&] { return peer.incoming().Filled() == kShmRingSlots; }, kWait);
    zyl::test::ChildSay(full ? "full 1" : "full 0");
  }
  return 0;
}
