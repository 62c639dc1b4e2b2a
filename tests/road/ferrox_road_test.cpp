// The generic proxy and stub between two computers, from the installed
// tree: a program on ROADB publishes a counter object through the generic
// stub; a program on ROADA calls it through a generic proxy that names
// ROADB by its address, over ROADA's client access layer and central
// communication client, the TCP provider, ROADB's central communication
// server and server access layer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/road/road_hosts.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace road_test {
namespace {

constexpr const char* kProgId = "RoadTest.Counter";
constexpr const char* kInstance = "{7C0E4B51-2A9D-4E63-B8F1-0D2C3E4F5A61}";
constexpr const char* kCounterIid = "{0B7E5A31-6C2D-4F8E-9A10-3D4C5B6A7F01}";
constexpr const char* kSinkIid = "{0B7E5A31-6C2D-4F8E-9A10-3D4C5B6A7F02}";
constexpr const char* kContainerIid = "{B196B284-BAB4-101A-B69C-00AA00341D07}";
constexpr const char* kPointIid = "{B196B286-BAB4-101A-B69C-00AA00341D07}";

// The counter's description in a computer's registry, as its setup writes
// it: the type library by path, the counter as server interface with Note
// one-way, the sink (OnNote one-way) and the connection-point interfaces as
// supported ones.
std::string CounterGroup() {
  const std::string group = std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\ProxyStub\\") +
                            kProgId + "\\Typelib StubCounter";
  std::string reg = "REGEDIT4\n\n";
  reg += "[" + group + "]\n\"Path\"=\"" FERROX_ROAD_TLB "\"\n\n";
  reg += "[" + group + "\\Server]\n\"IID\"=\"" + kCounterIid + "\"\n\n";
  reg += "[" + group + "\\Server\\" + kCounterIid + "]\n\"Note\"=dword:00000001\n\n";
  reg += "[" + group + "\\SupportedIIDs]\n\"IStubSink\"=\"" + kSinkIid + "\"\n" +
         "\"IConnectionPointContainer\"=\"" + kContainerIid + "\"\n" + "\"IConnectionPoint\"=\"" +
         kPointIid + "\"\n\n";
  reg += "[" + group + "\\SupportedIIDs\\IStubSink]\n\"OnNote\"=dword:00000001\n";
  return reg;
}

class FerroxRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    ASSERT_EQ(hosts_.Start(SecurityMode::kPreSharedKey), "");
    for (int h : {0, 1}) {
      const std::string file = hosts_.net().Root(h) + "/counter-group.reg";
      std::ofstream(file) << CounterGroup();
      ASSERT_EQ(hosts_.RunToEnd(h, "bin/zylreg", {"import", file}), "");
    }
    hosts_.server = hosts_.Run(1, FERROX_ROAD_SERVER, {kInstance, kProgId});
    ASSERT_EQ(hosts_.server.ReadLine(kRoadWait).value_or("<silent>"), "ready 00000000");
    hosts_.client =
        hosts_.Run(0, FERROX_ROAD_CLIENT, {kInstance, kProgId, zyl::test::TestNetwork::Address(1)});
    ASSERT_EQ(hosts_.client.ReadLine(2 * kRoadWait).value_or("<silent>"), "ready 00000000");
  }
  std::string Client(const std::string& command) { return RoadHosts::Ask(hosts_.client, command); }
  std::string Server(const std::string& command) { return RoadHosts::Ask(hosts_.server, command); }

  RoadHosts hosts_;
};

TEST_F(FerroxRoadTest, CallsQueriesOneWayCallsAndErrorsReachTheOtherComputer) {
  // In and out values, the extremes of the type included.
  const struct {
    const char* value;
    const char* total;
  } adds[] = {{"5", "5"}, {"-7", "-2"}, {"2147483647", "2147483645"}, {"-2147483647", "-2"}};
  for (const auto& add : adds) EXPECT_EQ(Client(std::string("add ") + add.value), std::string("add 00000000 ") + add.total);

  // Interfaces the registry describes are answered by the object; others
  // are not.
  EXPECT_EQ(Client("query"), "query 00000000 80004002");

  // One-way calls arrive in the order they were made; the list comes back
  // as the object's string, byte for byte.
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(Client("note 0 200"), "noted 00000000");
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Server("notes") == "notes " + expected; }, kRoadWait));
  EXPECT_EQ(Client("notes"), "notes 00000000 " + expected);

  // A failure carries the object's error text to the caller.
  EXPECT_EQ(Client("fail the meter on ROADB is gone"), "fail 80041234 the meter on ROADB is gone|RoadCounter");
}

TEST_F(FerroxRoadTest, TheCallersSinkIsCalledBackFromTheOtherComputer) {
  ASSERT_EQ(Client("advise"), "advised 00000000");
  // ROADB's program fires on its own thread; the call runs on ROADA's sink.
  EXPECT_EQ(Server("fire 5"), "fired 1 00000000");
  EXPECT_EQ(Client("wait-event 5 15000"), "event 5");
  // A call from ROADA during which ROADB calls back into ROADA.
  EXPECT_EQ(Client("fire 6"), "fire 00000000 1");
  EXPECT_EQ(Client("wait-event 6 15000"), "event 6");
  // One-way calls of ROADB into ROADA arrive in the order they were made.
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(Client("firenotes 100"), "firenotes 00000000");
  EXPECT_EQ(Client("wait-notes 100 30000"), "sink-notes " + expected);
  EXPECT_EQ(Client("unadvise"), "unadvised 00000000");
  EXPECT_EQ(Server("sinks"), "sinks 0");
}

TEST_F(FerroxRoadTest, DeathOfThePublisherEndsPendingAndLaterCalls) {
  ASSERT_EQ(Client("add 1"), "add 00000000 1");
  ASSERT_EQ(Client("slow 120000"), "slow-started");
  ASSERT_TRUE(hosts_.server.WaitForLine("slowing", kRoadWait));
  hosts_.Kill(hosts_.server);
  // The pending call ends as the server being unavailable, a later one as
  // the object being disconnected once the connection's loss has reached the
  // client. The client layer stops sending a moment before it reports the
  // loss, so a call made in between may still meet the unavailable server;
  // it never succeeds.
  EXPECT_EQ(RoadHosts::Ask(hosts_.client, "slow-result 90000", std::chrono::seconds(100)), "slow 800706BA");
  std::string later;
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        later = Client("add 1");
        return later != "add 800706BA 0";
      },
      kRoadWait));
  EXPECT_EQ(later, "add 80010108 0");
}

}  // namespace
}  // namespace road_test
