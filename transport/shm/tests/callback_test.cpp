// The data callbacks run on the thread that took the record from the ring:
// what they may do there (block, send back, disconnect) and what the
// channel guarantees meanwhile (order, the bytes they were handed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
using gorlin::kShmRingSlots;
using gorlin_test::kWait;
using gorlin_test::LineStarting;
using gorlin_test::RawPeer;
using zyl::test::ChildProcess;

using ShmCallbackTest = gorlin_test::ShmChildrenTest;

TEST_F(ShmCallbackTest, AWholeMessageStaysInItsSlotUntilTheCallbackReturns) {
  // The test plays the client by hand, so it sees the ring as the writer.
  ChildProcess listener = StartListener();
  RawPeer client(false);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Write(gorlin_test::Control(gorlin::SHM_CONNECT, getpid())));
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(gorlin_test::Word(*answer, 0), gorlin::SHM_CONNECT_ANSWER);
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");

  listener.WriteLine("hold");
  ASSERT_EQ(LineStarting(listener, "holding", kWait), "holding");
  // Once the listener has given the connect's slot back the ring is empty,
  // and a write into an empty ring starts again at slot 0: the message
  // goes there. (The connect's answer and the "connected" line may come
  // before the slot is given back.)
  const gorlin::CShmRing ring = client.outgoing();
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return ring.Filled() == 0; }, kWait));
  ASSERT_TRUE(client.Write(gorlin_test::Data(5000, gorlin_test::Pattern(5000))));
  ASSERT_EQ(LineStarting(listener, "waiting ", kWait), "waiting 5000");
  // While the callback holds the bytes, its slot is not given back: the
  // writer fills the other slots and finds the ring full.
  for (uint32_t i = 1; i < kShmRingSlots; ++i)
    ASSERT_TRUE(client.Write(gorlin_test::Data(100 + i, gorlin_test::Pattern(100 + i))));
  EXPECT_EQ(ring.Filled(), kShmRingSlots);
  // A peer that does not keep to the ring overwrites the held message's
  // slot: the callback reads its own copy, not the mapping.
  std::memset(client.OutgoingSlot(0) + 8, 0x5A, 5000);

  listener.WriteLine("release");
  // The held message was not touched, and the others follow in order.
  EXPECT_EQ(LineStarting(listener, "data ", kWait), "data 1 5000 ok");
  for (uint32_t i = 1; i < kShmRingSlots; ++i)
    EXPECT_EQ(LineStarting(listener, "data ", kWait), "data 1 " + std::to_string(100 + i) + " ok");
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return ring.Filled() == 0; }, kWait));
}

TEST_F(ShmCallbackTest, CallbacksThatSendBackWhileThePeerIsHeldKeepTheOrderOfBothWays) {
  // The listener echoes every message from inside its callback; the client
  // takes nothing for a while, so the echoes fill the way back and the
  // listener's callbacks go on sending into a full ring.
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  ConnectFirst(listener, client);
  Hold(client);
  ASSERT_FALSE(HasFailure());

  // Split (two parts), tiny and large whole messages.
  const std::vector<size_t> sizes = gorlin_test::MixedSizes(10, {65536, 1, 40000});
  for (size_t size : sizes) client.WriteLine("send " + std::to_string(size));
  // The listener takes every message although its echoes wait.
  ExpectData(listener, "data 1 ", sizes);
  client.WriteLine("release");
  ExpectData(client, "data ", sizes);
  QuitWithoutRundown(client);
}

TEST_F(ShmCallbackTest, ACallbackThatDisconnectsItsConnectionEndsItAndTheNextConnectWorks) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  struct Case {
    const char* what;
    size_t size;
  };
  // The echo that triggers the disconnect is whole, or the last part of a
  // split message (the callback runs while its reassembly is being closed).
  const Case cases[] = {{"whole message", 300}, {"split message", 200000}};
  int connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++connection;
    Connect(client, std::to_string(connection));
    ASSERT_EQ(LineStarting(listener, "connected ", kWait),
              "connected " + std::to_string(connection));
    client.WriteLine("drop-on-data");
    ASSERT_EQ(LineStarting(client, "armed", kWait), "armed");
    client.WriteLine("send " + std::to_string(c.size));
    // The echo may arrive, and its callback drop the connection, before the
    // sending thread has said "sent": that line comes before the callback's
    // lines or after them, never later than the next command's.
    std::vector<std::string> before;
    EXPECT_EQ(LineStarting(client, "dropped ", kWait, &before), "dropped 0x00000000");
    const auto said = [&](const std::string& line) {
      return std::find(before.begin(), before.end(), line) != before.end();
    };
    EXPECT_TRUE(said("data " + std::to_string(c.size) + " ok")) << ::testing::PrintToString(before);
    if (!said("sent 0x00000000")) {
      EXPECT_EQ(LineStarting(client, "sent ", kWait), "sent 0x00000000");
    }
    EXPECT_EQ(LineStarting(listener, "disconnected ", kWait),
              "disconnected " + std::to_string(connection));
    // The handle is gone; the channel is free for the next connect.
    client.WriteLine("send 10");
    EXPECT_EQ(LineStarting(client, "sent ", kWait), "sent 0x80004003");
  }
  Connect(client, std::to_string(connection + 1));
  client.WriteLine("send 77");
  EXPECT_EQ(LineStarting(listener, "data ", kWait),
            "data " + std::to_string(connection + 1) + " 77 ok");
  EXPECT_EQ(LineStarting(client, "data ", kWait), "data 77 ok");
}

TEST_F(ShmCallbackTest, ACallbackThatStopsTheListenerClosesItAndListeningStartsAgain) {
  // From the receiver thread (a data callback) and from the sender thread
  // (the disconnect callback of a client whose process ended).
  struct Case {
    const char* what;
    bool on_data;
  };
  const Case cases[] = {{"data callback", true}, {"disconnect callback", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess listener = StartListener();
    {
      ChildProcess client = StartClient();
      ConnectFirst(listener, client);
      listener.WriteLine(c.on_data ? "stop-on-data" : "stop-on-disconnect");
      ASSERT_EQ(LineStarting(listener, "armed", kWait), "armed");
      if (c.on_data) {
        client.WriteLine("send 20");
        EXPECT_EQ(LineStarting(client, "rundown ", kWait), "rundown 1");
      } else {
        client.Kill(9);
        ASSERT_TRUE(client.Wait(kWait).has_value());
        EXPECT_EQ(LineStarting(listener, "disconnected ", kWait), "disconnected 1");
      }
      EXPECT_EQ(LineStarting(listener, "stopped-in-callback ", kWait),
                "stopped-in-callback 0x00000000");
    }
    // The listener's channel is closed and opens again for the next client.
    listener.WriteLine("listen");
    ASSERT_EQ(LineStarting(listener, "listen", kWait), "listening");
    ChildProcess client = StartClient();
    Connect(client, "1");
    EXPECT_EQ(LineStarting(listener, "connected ", kWait), "connected 2");
    client.WriteLine("send 30");
    EXPECT_EQ(LineStarting(listener, "data ", kWait), "data 2 30 ok");
    EXPECT_EQ(LineStarting(client, "data ", kWait), "data 30 ok");
    listener.WriteLine("quit");
    EXPECT_TRUE(LineStarting(listener, "bye", kWait).has_value());
    EXPECT_TRUE(listener.Wait(kWait).has_value());
  }
}

}  // namespace
