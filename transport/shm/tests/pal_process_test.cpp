// The provider between two real processes on the instance's shared memory:
// a listener child and a client child, each driving its side through the
// PAL_ functions of the library loaded by name.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "transport/shm/sh_mem_base.h"
#include "transport/shm/tests/shm_sides.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

using gorlin_test::kWait;
using gorlin_test::LineStarting;
// The provider's handshake waits 30 s for an answer.
constexpr auto kHandshakeWait = 60s;

// Every line up to "bye" after telling the child to quit, behind `lines`
// (the lines read before).
std::vector<std::string> LinesUntilBye(ChildProcess& child, std::vector<std::string> lines = {}) {
  child.WriteLine("quit");
  LineStarting(child, "bye", kWait, &lines);
  return lines;
}

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int count = 0;
  for (const auto& line : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

class ShmProcessTest : public gorlin_test::ShmChildrenTest {
 protected:
  // Connects and returns the handle text; fails the test otherwise.
  std::string Connect(ChildProcess& client, std::chrono::milliseconds timeout = kHandshakeWait) {
    client.WriteLine("connect");
    auto line = LineStarting(client, "connect ", timeout);
    EXPECT_TRUE(line.has_value());
    if (!line) return "";
    EXPECT_EQ(line->substr(0, 19), "connect 0x00000000 ") << *line;
    return line->substr(19);
  }

  // Connects (expecting the client's handle and the listener's connection
  // number), has a message of `size` bytes echoed, and returns the
  // listener's other lines up to its "bye".
  std::vector<std::string> ConnectAndEcho(ChildProcess& listener, ChildProcess& client,
                                          const std::string& handle, const std::string& number,
                                          size_t size) {
    EXPECT_EQ(Connect(client), handle);
    std::vector<std::string> seen;
    EXPECT_EQ(LineStarting(listener, "connected ", kWait, &seen), "connected " + number);
    client.WriteLine("send " + std::to_string(size));
    EXPECT_EQ(LineStarting(client, "data ", kWait), "data " + std::to_string(size) + " ok");
    return LinesUntilBye(listener, std::move(seen));
  }

  // After the client's first listener died: a listener that starts later
  // serves the client's second connect on the same channel, as its one
  // connection, and echoes a split message.
  void ExpectTheNextListenerServes(ChildProcess& client) {
    ChildProcess again = StartListener();
    const auto seen = ConnectAndEcho(again, client, "2", "1", 65497);
    EXPECT_EQ(Count(seen, "connected"), 0) << "a second connection was reported";
    EXPECT_EQ(Count(seen, "disconnected"), 0) << "a connection was dropped";
    EXPECT_EQ(Count(LinesUntilBye(client), "rundown"), 0);
  }
};

TEST_F(ShmProcessTest, MessagesAroundTheSplitSizeArriveWholeAndInOrderBothWays) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  EXPECT_EQ(Connect(client), "1");
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");

  // One data message, the largest single message, the smallest split one,
  // a split one of many parts, and a small one behind it.
  const std::vector<size_t> sizes = {1, 65496, 65497, 1u << 20, 3};
  for (size_t size : sizes) client.WriteLine("send " + std::to_string(size));
  // The listener sees each message whole and in order, and echoes it.
  for (size_t size : sizes) {
    EXPECT_EQ(LineStarting(listener, "data ", kWait), "data 1 " + std::to_string(size) + " ok");
  }
  // The client's send results and echoes interleave; each kind keeps its order.
  std::vector<std::string> sent, echoed;
  while (sent.size() < sizes.size() || echoed.size() < sizes.size()) {
    auto line = client.ReadLine(kWait);
    ASSERT_TRUE(line.has_value()) << sent.size() << " sent, " << echoed.size() << " echoed";
    if (line->rfind("sent ", 0) == 0) sent.push_back(*line);
    if (line->rfind("data ", 0) == 0) echoed.push_back(*line);
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sent[i], "sent 0x00000000");
    EXPECT_EQ(echoed[i], "data " + std::to_string(sizes[i]) + " ok");
  }
}

TEST_F(ShmProcessTest, SplitMessagesOfSeveralSendingThreadsStayWhole) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  Connect(client);
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
  client.WriteLine("burst 4 25 140000");
  EXPECT_EQ(LineStarting(client, "burst ", kWait), "burst 0");
  for (int i = 0; i < 100; ++i) {
    auto line = LineStarting(listener, "data ", kWait);
    ASSERT_EQ(line, "data 1 140000 ok") << "message " << i;
  }
}

TEST_F(ShmProcessTest, UnloadingAConnectedClientLibraryTellsTheListener) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  Connect(client);
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
  client.WriteLine("unload");
  EXPECT_EQ(LineStarting(client, "unloaded ", kWait), "unloaded 1");
  // The client process lives on: the listener learns of the end from the
  // disconnect message, which the close lets through before it stops.
  EXPECT_EQ(LineStarting(listener, "disconnected ", kWait), "disconnected 1");
  EXPECT_FALSE(client.Wait(0ms).has_value()) << "the client process ended";
}

TEST_F(ShmProcessTest, KilledClientGivesOneDisconnectAndTheNextClientConnects) {
  ChildProcess listener = StartListener();
  {
    ChildProcess client = StartClient();
    Connect(client);
    ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
    client.WriteLine("send 200000");
    ASSERT_EQ(LineStarting(listener, "data ", kWait), "data 1 200000 ok");
    client.Kill(9);
    ASSERT_TRUE(client.Wait(kWait).has_value());
  }
  ASSERT_EQ(LineStarting(listener, "disconnected ", kWait), "disconnected 1");

  // The dead client's leftovers (its half of the objects, the listener's
  // echo it never took) do not block the next client process.
  ChildProcess next = StartClient();
  const auto between = ConnectAndEcho(listener, next, "1", "2", 70000);
  EXPECT_EQ(Count(between, "disconnected 1"), 0) << "the first client was reported twice";
}

TEST_F(ShmProcessTest, KilledListenerGivesTheClientOneRundownAndSendsFail) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  const std::string handle = Connect(client);
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
  listener.Kill(9);
  ASSERT_TRUE(listener.Wait(kWait).has_value());
  EXPECT_EQ(LineStarting(client, "rundown ", kWait), "rundown " + handle);

  // The handle is gone: the buffer stays with the caller and the call fails.
  client.WriteLine("send 10");
  EXPECT_EQ(LineStarting(client, "sent ", kWait), "sent 0x80004003");

  ExpectTheNextListenerServes(client);
}

TEST_F(ShmProcessTest, AListenerKilledInItsConnectCallbackLeavesNoConnectForTheNext) {
  // The listener dies while it reports the connection: the connect it has
  // answered must not be answered again by the listener after it.
  ChildProcess listener = StartListener();
  listener.WriteLine("hold-connect");
  ASSERT_EQ(LineStarting(listener, "holding", kWait), "holding");
  ChildProcess client = StartClient();
  EXPECT_EQ(Connect(client), "1");
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
  ASSERT_EQ(LineStarting(listener, "waiting ", kWait), "waiting 0");
  listener.Kill(9);
  ASSERT_TRUE(listener.Wait(kWait).has_value());
  ASSERT_EQ(LineStarting(client, "rundown ", kWait), "rundown 1");

  ExpectTheNextListenerServes(client);
}

TEST_F(ShmProcessTest, ListenerStopTellsTheClient) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  const std::string handle = Connect(client);
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
  listener.WriteLine("stop");
  EXPECT_EQ(LineStarting(listener, "stopped ", kWait), "stopped 0x00000000");
  // The client learns of the end at once instead of losing messages into a
  // mapping that nobody reads.
  EXPECT_EQ(LineStarting(client, "rundown ", kWait), "rundown " + handle);
  client.WriteLine("send 5");
  EXPECT_EQ(LineStarting(client, "sent ", kWait), "sent 0x80004003");

  // Listening again serves a new connect; the number of the connection
  // before the stop no longer reaches anybody.
  listener.WriteLine("listen");
  ASSERT_TRUE(listener.WaitForLine("listening", kWait));
  EXPECT_EQ(Connect(client), "2");
  EXPECT_EQ(LineStarting(listener, "connected ", kWait), "connected 2");
  listener.WriteLine("send 1 10");
  EXPECT_EQ(LineStarting(listener, "sent ", kWait), "sent 0x00000000");
  listener.WriteLine("send 2 11");
  EXPECT_EQ(LineStarting(listener, "sent ", kWait), "sent 0x00000000");
  EXPECT_EQ(LineStarting(client, "data ", kWait), "data 11 ok");
}

TEST_F(ShmProcessTest, AConnectWhileTheRundownCallbackRunsIsServedWhenItReturns) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  ConnectFirst(listener, client);
  client.WriteLine("hold-rundown");
  ASSERT_EQ(LineStarting(client, "holding", kWait), "holding");
  listener.WriteLine("stop");
  EXPECT_EQ(LineStarting(listener, "stopped ", kWait), "stopped 0x00000000");
  ASSERT_EQ(LineStarting(client, "rundown ", kWait), "rundown 1");
  ASSERT_EQ(LineStarting(client, "waiting ", kWait), "waiting 0");

  // The rundown has been heard while its callback still runs: the channel
  // is free for a new connect, which the listener answers at once and the
  // client takes once the callback has returned.
  listener.WriteLine("listen");
  ASSERT_TRUE(listener.WaitForLine("listening", kWait));
  client.WriteLine("connect-in-background");
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 2");
  client.WriteLine("release");
  EXPECT_EQ(LineStarting(client, "connect ", kHandshakeWait), "connect 0x00000000 2");
  client.WriteLine("send 12");
  EXPECT_EQ(LineStarting(client, "data ", kWait), "data 12 ok");
}

TEST_F(ShmProcessTest, LateAnswerToATimedOutConnectLeavesNoConnectionBehind) {
  // Nothing answers the first connect: its wait is shortened (30 s by default).
  ASSERT_TRUE(gorlin_test::SetWaitSetting(gorlin::kConnectTimeoutValue, 2000));
  ChildProcess client = StartClient();
  client.WriteLine("connect");
  // No listener: the handshake gives up after its wait.
  EXPECT_EQ(LineStarting(client, "connect ", kHandshakeWait), "connect 0x80008501 0");

  // A listener that starts now answers the waiting connect message; the
  // client refuses the answer, so the listener sees the client come and go.
  // Its receiver takes the waiting message at once, so the connection may be
  // reported before the listener says that it listens.
  ChildProcess listener = ChildProcess::Start("shm_listener");
  std::vector<std::string> before;
  EXPECT_EQ(LineStarting(listener, "disconnected ", kWait, &before), "disconnected 1");
  EXPECT_EQ(Count(before, "listening"), 1);
  EXPECT_EQ(Count(before, "connected 1"), 1);

  // The channel is free: the next connect succeeds and carries data.
  EXPECT_EQ(Connect(client), "1");
  EXPECT_EQ(LineStarting(listener, "connected ", kWait), "connected 2");
  client.WriteLine("send 65496");
  EXPECT_EQ(LineStarting(client, "data ", kWait), "data 65496 ok");
}

TEST_F(ShmProcessTest, DisconnectAndReconnectGiveAHigherHandle) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  EXPECT_EQ(Connect(client), "1");
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
  client.WriteLine("disconnect");
  EXPECT_EQ(LineStarting(client, "disconnected ", kWait), "disconnected 0x00000000");
  EXPECT_EQ(LineStarting(listener, "disconnected ", kWait), "disconnected 1");
  EXPECT_EQ(Connect(client), "2");
  EXPECT_EQ(LineStarting(listener, "connected ", kWait), "connected 2");
  // A second connect while connected fails: the channel carries one.
  client.WriteLine("connect");
  EXPECT_EQ(LineStarting(client, "connect ", kWait), "connect 0x80008501 0");
}

struct InfoCase {
  const char* side;  // "server" or "client"
  unsigned code;
  const char* expected;
};

TEST_F(ShmProcessTest, ConnectionInformationTables) {
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  Connect(client);
  ASSERT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
  const InfoCase cases[] = {
      {"server", 1, "info 0x00000000 bstr:LOCALHOST"}, {"server", 3, "info 0x00000000 bstr:"},
      {"server", 4, "info 0x00000000 i4:0"},           {"server", 5, "info 0x00000000 i4:0"},
      {"server", 6, "info 0x00000000 bstr:LOCALHOST"}, {"server", 2, "info 0x80008503 vt:0"},
      {"server", 7, "info 0x80008503 vt:0"},           {"client", 2, "info 0x00000000 bstr:LOCALHOST"},
      {"client", 3, "info 0x00000000 bstr:0"},         {"client", 4, "info 0x00000000 i4:0"},
      {"client", 5, "info 0x00000000 i4:0"},           {"client", 1, "info 0x80008503 vt:0"},
      {"client", 7, "info 0x80008503 vt:0"},
  };
  for (const InfoCase& c : cases) {
    const bool server = std::string(c.side) == "server";
    ChildProcess& side = server ? listener : client;
    side.WriteLine(server ? "info 1 " + std::to_string(c.code) : "info " + std::to_string(c.code));
    EXPECT_EQ(LineStarting(side, "info ", kWait), c.expected) << c.side << " code " << c.code;
  }
  // An unknown client number answers 0 and leaves the VARIANT untouched.
  listener.WriteLine("info 99 1");
  EXPECT_EQ(LineStarting(listener, "info ", kWait), "info 0x00000000 vt:0");
}

TEST_F(ShmProcessTest, ConnectOfAKilledClientIsNotAnsweredAndDoesNotBlockTheNext) {
  {
    ChildProcess dead = StartClient();
    dead.WriteLine("connect");
    // Its connect message is written at once (nobody holds the objects).
    dead.Kill(9);
    ASSERT_TRUE(dead.Wait(kWait).has_value());
  }
  ChildProcess listener = StartListener();
  ChildProcess client = StartClient();
  EXPECT_EQ(Connect(client), "1");
  // The first connection the listener reports is the live client's.
  EXPECT_EQ(LineStarting(listener, "connected ", kWait), "connected 1");
  client.WriteLine("send 1");
  EXPECT_EQ(LineStarting(client, "data ", kWait), "data 1 ok");
  const auto lines = LinesUntilBye(listener);
  EXPECT_EQ(Count(lines, "connected"), 0);
  EXPECT_EQ(Count(lines, "disconnected"), 0);
}

}  // namespace
