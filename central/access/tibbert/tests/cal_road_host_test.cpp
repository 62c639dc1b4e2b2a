// The client access layer on one test computer and a server over the server
// access layer on another (network namespaces), each computer with its own
// central communication program: Corvale beside the client (started by the
// layer through its class registration), Harbek beside the server, the TCP
// provider with the shared key between them. Calls both ways byte-exact,
// and the end of Harbek reaches the client as a lost connection.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "central/access/tests/cal_road_support.h"
#include "central/server/tests/harbek_host_support.h"
#include "central/server/tests/harbek_test_support.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;
using namespace cal_road;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

constexpr const char* kPort = "47341";
constexpr auto kWait = 60s;

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
  return text;
}

// The client computer's provider for protocol 1.
ZYL_CHILD(cal_road_host_client_setup) {
  const std::u16string key = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\1";
  harbek_test::SetText(key, u"ClientDLL64", u"Grendam_x64.dll");
  harbek_test::SetText(key, u"Name", u"TCP");
  harbek_test::SetNumber(key, u"ReconnectAllowed", 1);
  harbek_test::SetNumber(key, u"ConnectionRundownAllowed", 1);
  ChildSay("ok");
  return 0;
}

// A client of the service on the server computer; args <address> <port>.
//   "connect"                     -> "connected" | "connect <hr>"
//   "call <size> <seed> <pack>"   -> "call ok" | "call <hr>" | "call changed"
//   "async <count>"               -> "async ok" | "async failed"
//   "data <size> <seed>"          -> "data ok" | "data none" | "data changed"
//   "lost"                        -> "lost" | "not lost"
ZYL_CHILD(cal_road_host_client) {
  ClientLibrary client;
  if (!client.Load() || FAILED(client.initialize())) return 2;
  const std::u16string address = zyl::platform::Utf8ToUtf16Lossy(args.at(0));
  const std::u16string port = zyl::platform::Utf8ToUtf16Lossy(args.at(1));
  Events events;
  uint64_t handle = kCalNoHandle;
  while (auto line = ChildHear(120s)) {
    std::istringstream in(*line);
    std::string command;
    in >> command;
    if (command == "connect") {
      const HRESULT hr = client.connect(address.c_str(), port.c_str(), kService, u"host-client", 2,
                                        ClientEvent, Allocate, Free, 0,
                                        reinterpret_cast<uint64_t>(&events), 30000, 0, &handle, 1);
      ChildSay(hr == S_OK && events.NextOf(CAL_EVENT_CONNECTED) ? "connected"
                                                                 : "connect " + Hex(hr));
    } else if (command == "call") {
      size_t size = 0;
      uint32_t seed = 0, pack = 0;
      in >> size >> seed >> pack;
      const std::string body = Payload(size, seed);
      void* answer = nullptr;
      uint32_t length = 0;
      const HRESULT hr = client.send_sync(handle, pack, body.data(),
                                          static_cast<uint32_t>(body.size()), &answer, &length, 0);
      const bool same = answer && std::string(static_cast<char*>(answer), length) == Reversed(body);
      Free(answer);
      ChildSay(hr != S_OK ? "call " + Hex(hr) : same ? "call ok" : "call changed");
    } else if (command == "async") {
      size_t count = 0;
      in >> count;
      bool sent = true;
      for (size_t i = 0; i < count && sent; ++i) {
        const std::string body = Payload(100 + i, static_cast<uint32_t>(i));
        sent = client.send_async(handle, 0, body.data(), static_cast<uint32_t>(body.size()), 1,
                                 ClientCompletion, reinterpret_cast<uint64_t>(&events)) == S_OK;
      }
      bool good = sent && events.CompletionsReach(count);
      std::lock_guard<std::mutex> guard(events.lock);
      for (HRESULT result : events.completions) good = good && result == S_OK;
      events.completions.clear();
      ChildSay(good ? "async ok" : "async failed");
    } else if (command == "data") {
      size_t size = 0;
      uint32_t seed = 0;
      in >> size >> seed;
      Events::Event event;
      ChildSay(!events.NextOf(CAL_EVENT_DATA, &event) ? "data none"
               : event.data == Payload(size, seed)    ? "data ok"
                                                      : "data changed");
    } else if (command == "lost") {
      ChildSay(events.NextOf(CAL_EVENT_CONNECTION_LOST) ? "lost" : "not lost");
    }
  }
  if (handle != kCalNoHandle) client.disconnect(handle);
  client.uninitialize();
  return 0;
}

class CalRoadHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = zyl::test::TestNetwork::Unavailable()) { GTEST_SKIP() << *why; }
    ASSERT_EQ(hosts_.Start(kPort), "");
    ChildProcess setup = hosts_.net->StartChild(1, "cal_road_host_client_setup");
    ASSERT_TRUE(setup.WaitForLine("ok", kWait));
    ASSERT_EQ(setup.Wait(kWait).value_or(-1), 0);
    ChildProcess reg = hosts_.net->StartProgram(1, CORVALE_PROGRAM, {"-RegServer"});
    ASSERT_EQ(reg.Wait(kWait).value_or(-1), 0);
    server_ = hosts_.net->StartChild(0, "cal_road_server", {"Duverin_x64.dll"});
    ASSERT_TRUE(server_.WaitForLine("ready", kWait));
    client_ = hosts_.net->StartChild(1, "cal_road_host_client",
                                     {zyl::test::TestNetwork::Address(0), kPort});
  }
  void TearDown() override {
    for (ChildProcess* child : {&client_, &server_}) {
      if (!child->valid()) continue;
      child->CloseInput();
      EXPECT_EQ(child->Wait(kWait).value_or(-1), 0);
    }
    hosts_.Stop();
  }
  static std::string Ask(ChildProcess& child, const std::string& command) {
    if (!child.WriteLine(command)) return "<not written>";
    return child.ReadLine(kWait).value_or("<no answer>");
  }

  harbek_test::HarbekHosts hosts_;
  ChildProcess server_;
  ChildProcess client_;
};

TEST_F(CalRoadHostTest, CallsBothWaysBetweenTwoComputers) {
  ASSERT_EQ(Ask(client_, "connect"), "connected");
  struct Case {
    size_t size;
    int pack;
  } cases[] = {{1, 0}, {16385, 1}, {70000, 0}, {70000, 1}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, pack " + std::to_string(c.pack));
    EXPECT_EQ(Ask(client_, "call " + std::to_string(c.size) + " " + std::to_string(seed++) + " " +
                               std::to_string(c.pack)),
              "call ok");
  }
  EXPECT_EQ(Ask(client_, "async 8"), "async ok");
  // The server's call reaches the client's callback, which answers it.
  EXPECT_EQ(Ask(server_, "request 30000 7"), "answered 00000000");
  EXPECT_EQ(Ask(client_, "data 30000 7"), "data ok");
}

TEST_F(CalRoadHostTest, EndOfHarbekLosesTheClientsConnection) {
  ASSERT_EQ(Ask(client_, "connect"), "connected");
  EXPECT_EQ(Ask(client_, "call 10 3 0"), "call ok");
  ::kill(hosts_.harbek.pid(), SIGKILL);
  EXPECT_EQ(Ask(client_, "lost"), "lost");
}

}  // namespace
