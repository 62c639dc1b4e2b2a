// The central communication's use of discovery across two test hosts, each
// with its monitor and its agent: host A is a client computer whose
// server map uses host B as active host, host B the server computer.
//   - A's "KetterlyODIType" object named after B reaches B's client map as
//     A's active-host count, and its removal takes the count back to 0;
//   - A reads B's security mode through its own agent, as the client
//     process's connect decision does;
//   - B's sink gets A's start-up with A's security mode in the record.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "central/client/connect_decision.h"
#include "central/client/peer_security.h"
#include "central/info/ketterly.h"
#include "discovery/scarrow.h"
#include "discovery/tests/host_agent.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/memory.h"
#include "platform/thread/process.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::TestNetwork;
using zyl::test::WaitUntil;

constexpr char kService[] = "{00000000-0000-0000-0000-000000000001}";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

GUID Service() {
  GUID guid{};
  zyl::platform::ParseGuid(std::string_view(kService), &guid);
  return guid;
}

// The active-host count of a client in this computer's client map; -1 when
// it is not listed.
int ClientActiveCount(const std::u16string& client) {
  KetterlySClient* records = nullptr;
  uint16_t count = 0;
  int active = -1;
  if (SUCCEEDED(KetterlyS_GetClientInfoArray(nullptr, &records, &count)))
    for (uint16_t i = 0; i < count; ++i)
      if (client == records[i].GetClientName()) active = records[i].GetActiveHostCount();
  CoTaskMemFree(records);
  return active;
}

// Computer start-ups with the security mode of their record.
struct StartupSink : CODISink {
  void onComputerStartup(void* record, const WCHAR* computer) override {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(Narrow(computer ? computer : u"") + " " + std::to_string(odi_getComputerSecMode(record)));
  }
  bool Saw(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    for (const std::string& s : seen)
      if (s == line) return true;
    return false;
  }
  std::mutex lock;
  std::vector<std::string> seen;
};

// Inside a host: args: computer name, peer's name, role ("client" or
// "server"), address.
ZYL_CHILD(corvale_discovery_host) {
  const std::u16string name = Wide(args.at(0)), peer = Wide(args.at(1));
  IOstrigComp* kept = nullptr;
  if (const int failed = zyl::test::StartHostAgent(name, args.at(3), &kept)) return failed;
  const GUID service = Service();
  if (args.at(2) == "server") {
    StartupSink sink;
    ChildSay(sink.advise(u"CorvaleHostSink", nullptr) == S_OK ? "advised" : "not advised");
    KetterlyS_Init();
    ChildSay(KetterlyS_ClientAdd(peer.c_str(), &service, u"TCP") == S_OK ? "client added" : "client not added");
    const bool started = WaitUntil([&] { return sink.Saw(Narrow(peer) + " 1"); }, 90s);
    ChildSay(started ? "startup with mode 1" : "no startup");
    const bool counted = WaitUntil([&] { return ClientActiveCount(peer) == 1; }, 90s);
    ChildSay("active " + std::to_string(ClientActiveCount(peer)));
    if (counted) {
      WaitUntil([&] { return ClientActiveCount(peer) == 0; }, 60s);
      ChildSay("active " + std::to_string(ClientActiveCount(peer)));
    }
    ChildHear(60s);
    KetterlyS_Free();
    sink.unadvise();
  } else {
    const DWORD pid = GetCurrentProcessId();
    KetterlyC_Init();
    const bool published = KetterlyC_ServerAdd(peer.c_str(), &service, u"TCP", pid) == S_OK &&
                           KetterlyC_SetServerRState(peer.c_str(), &service, 2, TRUE, pid) == S_OK;
    ChildSay(published ? "published" : "not published");
    std::u16string text;
    uint32_t mode = 0;
    const bool known = WaitUntil(
        [&] { return SUCCEEDED(corvale::QueryPeerModeText(u"Corvale::Connect", peer.c_str(), &text)); }, 90s);
    ChildSay(known && corvale::ParseSecurityMode(text, &mode) ? "peer mode " + std::to_string(mode)
                                                              : "peer mode unknown");
    if (ChildHear(120s).value_or("") == "release")
      ChildSay(SUCCEEDED(KetterlyC_ServerRemove(peer.c_str(), &service, pid)) ? "released" : "not released");
    ChildHear(60s);
    KetterlyC_Free();
  }
  kept->Release();
  CoUninitialize();
  return 0;
}

TEST(CorvaleDiscoveryHostsTest, AClientComputersUsesReachTheServerComputerThroughTheAgents) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  auto net = std::make_unique<TestNetwork>(2);
  ASSERT_TRUE(net->ok()) << net->error();
  std::vector<ChildProcess> monitors;
  for (int host = 0; host < 2; ++host) monitors.push_back(net->StartProgram(host, VIGREM_PROGRAM, {"-debug"}));
  ChildProcess server =
      net->StartChild(1, "corvale_discovery_host", {"HOSTB", "HOSTA", "server", TestNetwork::Address(1)});
  EXPECT_EQ(server.ReadLine(90s).value_or("no answer"), "advised");
  EXPECT_EQ(server.ReadLine(30s).value_or("no answer"), "client added");
  ChildProcess client =
      net->StartChild(0, "corvale_discovery_host", {"HOSTA", "HOSTB", "client", TestNetwork::Address(0)});
  EXPECT_EQ(client.ReadLine(90s).value_or("no answer"), "published");
  EXPECT_EQ(client.ReadLine(100s).value_or("no answer"), "peer mode 1");
  EXPECT_EQ(server.ReadLine(100s).value_or("no answer"), "startup with mode 1");
  EXPECT_EQ(server.ReadLine(100s).value_or("no answer"), "active 1");
  client.WriteLine("release");
  EXPECT_EQ(client.ReadLine(30s).value_or("no answer"), "released");
  EXPECT_EQ(server.ReadLine(70s).value_or("no answer"), "active 0");
  client.WriteLine("quit");
  server.WriteLine("quit");
  EXPECT_EQ(client.Wait(60s).value_or(-1), 0);
  EXPECT_EQ(server.Wait(60s).value_or(-1), 0);
  zyl::test::EndHosts(&monitors, &net);
}

}  // namespace
