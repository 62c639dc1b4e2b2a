// The channel's shared-memory format against a hand-driven peer: the test
// process opens the named mappings and events itself and plays the listener
// or the client byte by byte, against a child that runs the provider.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/shm/sh_mem_base.h"
#include "transport/shm/tests/raw_peer.h"
#include "transport/shm/tests/shm_sides.h"

namespace {

using namespace std::chrono_literals;
using gorlin::ShmDataPartHeader;
using zyl::test::ChildProcess;

using gorlin_test::kWait;
using gorlin_test::LineStarting;

using gorlin_test::Control;
using gorlin_test::Data;
using gorlin_test::Part;
using gorlin_test::RawPeer;
using gorlin_test::Word;

class ShmWireTest : public zyl::test::InstanceTest {};

TEST_F(ShmWireTest, ClientHandshakeAndTheSplitRuleOnTheWire) {
  RawPeer listener(true);
  ASSERT_TRUE(listener.ok());
  ChildProcess client = ChildProcess::Start("shm_client");
  ASSERT_TRUE(client.WaitForLine("ready", kWait));
  client.WriteLine("connect");

  auto connect = listener.Read();
  ASSERT_TRUE(connect.has_value());
  EXPECT_EQ(Word(*connect, 0), gorlin::SHM_CONNECT);
  EXPECT_EQ(Word(*connect, 4), static_cast<DWORD>(client.pid()));
  ASSERT_TRUE(listener.Write(Control(gorlin::SHM_CONNECT_ANSWER, GetCurrentProcessId())));
  ASSERT_EQ(LineStarting(client, "connect ", kWait), "connect 0x00000000 1");

  // The largest single message goes whole.
  client.WriteLine("send 65496");
  auto single = listener.Read();
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(Word(*single, 0), gorlin::SHM_DATA);
  EXPECT_EQ(Word(*single, 4), 65496u);
  EXPECT_TRUE(gorlin_test::MatchesPattern(single->data() + 8, 65496));

  // One byte more goes as two parts of 32749 and 32748 bytes.
  client.WriteLine("send 65497");
  const std::vector<BYTE> whole = gorlin_test::Pattern(65497);
  ShmDataPartHeader first{}, second{};
  auto part0 = listener.Read();
  auto part1 = listener.Read();
  ASSERT_TRUE(part0.has_value() && part1.has_value());
  std::memcpy(&first, part0->data(), sizeof first);
  std::memcpy(&second, part1->data(), sizeof second);
  EXPECT_EQ(first.type, gorlin::SHM_DATA_PART);
  EXPECT_EQ(second.type, gorlin::SHM_DATA_PART);
  EXPECT_EQ(std::memcmp(&first.MessageGuid, &second.MessageGuid, sizeof(GUID)), 0);
  EXPECT_EQ(first.MessageLength, 65497u);
  EXPECT_EQ(second.MessageLength, 65497u);
  EXPECT_EQ(first.PartCount, 2u);
  EXPECT_EQ(second.PartCount, 2u);
  EXPECT_EQ(first.PartIndex, 0u);
  EXPECT_EQ(second.PartIndex, 1u);
  EXPECT_EQ(first.PartLength, 32749u);
  EXPECT_EQ(second.PartLength, 32748u);
  EXPECT_EQ(first.PartOffset, 0u);
  EXPECT_EQ(second.PartOffset, 32749u);
  EXPECT_EQ(std::memcmp(part0->data() + 40, whole.data(), 32749), 0);
  EXPECT_EQ(std::memcmp(part1->data() + 40, whole.data() + 32749, 32748), 0);
}

TEST_F(ShmWireTest, ClientDropsMalformedMessagesAndKeepsWorking) {
  RawPeer listener(true);
  ASSERT_TRUE(listener.ok());
  ChildProcess client = ChildProcess::Start("shm_client");
  ASSERT_TRUE(client.WaitForLine("ready", kWait));
  client.WriteLine("connect");
  ASSERT_TRUE(listener.Read().has_value());
  ASSERT_TRUE(listener.Write(Control(gorlin::SHM_CONNECT_ANSWER, GetCurrentProcessId())));
  ASSERT_EQ(LineStarting(client, "connect ", kWait), "connect 0x00000000 1");

  const std::vector<BYTE> big = gorlin_test::Pattern(100000);
  GUID guid{};
  guid.Data1 = 0x1234;
  GUID other = guid;
  other.Data1 = 0x5678;
  struct Case {
    const char* what;
    std::vector<BYTE> message;
  };
  const Case cases[] = {
      {"data length beyond the mapping", Data(70000, std::vector<BYTE>(100, 1))},
      {"data length 0", Data(0, {})},
      {"part beyond its message", Part(guid, 1000, 0, 2, 900, 200, big)},
      {"part larger than a mapping holds", Part(guid, 200000, 0, 2, 0, 70000, big)},
      {"message of 4 GiB", Part(guid, 0xFFFFFFF0u, 0, 2, 0, 1000, big)},
      {"part count 1", Part(guid, 1000, 0, 1, 0, 1000, big)},
      {"index beyond count", Part(guid, 1000, 2, 2, 0, 500, big)},
      {"second part without the first", Part(guid, 100000, 1, 2, 50000, 50000, big)},
      // A first part, then a part of another message: both are dropped.
      {"first part of an unfinished message", Part(guid, 100000, 0, 2, 0, 50000, big)},
      {"part of another message", Part(other, 100000, 1, 2, 50000, 50000, big)},
      // Parts that leave a gap.
      {"gap: first", Part(guid, 100000, 0, 2, 0, 40000, big)},
      {"gap: last", Part(guid, 100000, 1, 2, 50000, 50000, big)},
      {"unknown type", Control(4, 0)},
  };
  for (const Case& c : cases) ASSERT_TRUE(listener.Write(c.message)) << c.what;

  // The first data the client reports is the sound message behind them.
  const std::vector<BYTE> sound = gorlin_test::Pattern(100000);
  ASSERT_TRUE(listener.Write(Part(other, 100000, 0, 2, 0, 50000, sound)));
  ASSERT_TRUE(listener.Write(Part(other, 100000, 1, 2, 50000, 50000, sound)));
  EXPECT_EQ(LineStarting(client, "data ", kWait), "data 100000 ok");
}

TEST_F(ShmWireTest, ListenerChecksThePeerProcessOfHandshakeAndDisconnect) {
  ChildProcess listener = ChildProcess::Start("shm_listener");
  ASSERT_TRUE(listener.WaitForLine("listening", kWait));
  RawPeer client(false);
  ASSERT_TRUE(client.ok());

  // A connect naming no live process of this user is refused silently.
  ASSERT_TRUE(client.Write(Control(gorlin::SHM_CONNECT, 0x3FFFFFF0u)));
  ASSERT_TRUE(client.Write(Control(gorlin::SHM_CONNECT, 0)));
  ASSERT_TRUE(client.Write(Control(gorlin::SHM_CONNECT, GetCurrentProcessId())));
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Word(*answer, 0), gorlin::SHM_CONNECT_ANSWER);
  EXPECT_EQ(Word(*answer, 4), static_cast<DWORD>(listener.pid()));
  EXPECT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");

  // A disconnect that names another process does not end the connection.
  ASSERT_TRUE(client.Write(Control(gorlin::SHM_DISCONNECT, static_cast<DWORD>(listener.pid()))));
  const std::vector<BYTE> bytes = gorlin_test::Pattern(33);
  ASSERT_TRUE(client.Write(Data(33, bytes)));
  EXPECT_EQ(LineStarting(listener, "data ", kWait), "data 1 33 ok");
  auto echo = client.Read();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(Word(*echo, 0), gorlin::SHM_DATA);
  EXPECT_EQ(Word(*echo, 4), 33u);

  ASSERT_TRUE(client.Write(Control(gorlin::SHM_DISCONNECT, GetCurrentProcessId())));
  EXPECT_EQ(LineStarting(listener, "disconnected ", kWait), "disconnected 1");

  // Only the sound handshake made a connection.
  listener.WriteLine("quit");
  int connects = 0;
  for (;;) {
    auto line = listener.ReadLine(kWait);
    if (!line || *line == "bye") break;
    connects += line->rfind("connected ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(connects, 0);
}

TEST_F(ShmWireTest, MessageThePeerNeverTakesEndsTheConnectionWithARundown) {
  // The client waits 2 s (the setting) instead of the default 30 s for its
  // peer to take a message; the rundown must then come well within kWait.
  ASSERT_TRUE(gorlin_test::SetWaitSetting(gorlin::kSendTimeoutValue, 2000));
  RawPeer listener(true);
  ASSERT_TRUE(listener.ok());
  ChildProcess client = ChildProcess::Start("shm_client");
  ASSERT_TRUE(client.WaitForLine("ready", kWait));
  client.WriteLine("connect");
  ASSERT_TRUE(listener.Read().has_value());
  ASSERT_TRUE(listener.Write(Control(gorlin::SHM_CONNECT_ANSWER, GetCurrentProcessId())));
  ASSERT_EQ(LineStarting(client, "connect ", kWait), "connect 0x00000000 1");

  // The first messages fill the ring; nobody takes them, so the next one
  // cannot be written. After the channel's wait the connection is reported
  // as lost instead of the message vanishing.
  for (uint32_t i = 0; i <= gorlin::kShmRingSlots; ++i)
    client.WriteLine("send " + std::to_string(10 + i));
  EXPECT_EQ(LineStarting(client, "rundown ", kWait), "rundown 1");
  EXPECT_EQ(listener.incoming().Filled(), gorlin::kShmRingSlots);
  client.WriteLine("send 30");
  EXPECT_EQ(LineStarting(client, "sent ", kWait), "sent 0x80004003");
}

}  // namespace
