// Trevick in a client process and Varrow in a host process, each loaded by
// name and driven through its PAL_ functions, over loopback TCP and between
// two simulated computers: connect and version probe, messages of 1 byte to
// 1 MiB both ways, the older message form, orderly disconnect, rundown when
// the server dies, a client whose callback hangs, the fifth failed send, a
// third party naming another client's ID, and RPC_Shutdown from elsewhere.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "discovery/tests/host_agent.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "tests/support/child_process.h"
#include "tests/support/held_port.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/rpc/tests/rpc_peer.h"

namespace rpc_test {
namespace {

using namespace std::chrono_literals;

// The test process chooses the library directory; its children keep the
// one it gave them.
struct Environment {
  Environment() {
    if (getenv("RPC_TEST_LIB_DIR_CHOSEN") != nullptr) return;
    setenv("ZYL_LIB_DIR", RPC_TEST_LIB_DIR, 1);
    setenv("RPC_TEST_LIB_DIR_CHOSEN", "1", 1);
  }
} g_environment;

const std::vector<size_t> kSizes = {1, 31, 32, 40, 1000, 65536, 1u << 20};

std::string HashOf(size_t size, unsigned seed) {
  const auto bytes = Message(size, seed);
  return std::to_string(Hash(bytes.data(), bytes.size()));
}

// The telegram as a receiver rebuilds it from the older form: Reserved 0,
// the SendID's high half 0, only the caller-header bit of the flags kept.
std::string OldFormHashOf(size_t size, unsigned seed) {
  auto bytes = Message(size, seed);
  for (int i = 12; i < 16; ++i) bytes[i] = 0;
  bytes[22] = bytes[23] = 0;
  bytes[30] &= 1;
  bytes[31] = 0;
  return std::to_string(Hash(bytes.data(), bytes.size()));
}

Peer StartPeer() {
  Peer peer(zyl::test::ChildProcess::Start("rpc_peer"));
  EXPECT_EQ(peer.Await("ready"), "ready");
  return peer;
}

// Connects `client` to the server peer; returns {handle, server-side id}.
std::pair<std::string, std::string> Connect(Peer& server, Peer& client, const std::string& name,
                                            const std::string& port) {
  std::vector<std::string> connected;
  zyl::test::WaitUntil(
      [&] {
        connected = Words(client.Ask("connect " + name + " " + port, "handle"));
        return connected.size() == 3 && connected[2] == "0";
      },
      20s);
  EXPECT_EQ(connected.size(), 3u);
  if (connected.size() != 3 || connected[2] != "0") return {};
  const auto event = Words(server.Await("event server"));
  EXPECT_EQ(event.size(), 6u);
  if (event.size() != 6) return {};
  EXPECT_EQ(event[3], "1");
  return {connected[1], event[2]};
}

void ExchangeBothWays(Peer& server, Peer& client, const std::string& handle, const std::string& id,
                      const std::vector<size_t>& sizes) {
  for (unsigned i = 0; i < sizes.size(); ++i) {
    const std::string n = std::to_string(sizes[i]);
    ASSERT_EQ(Words(client.Ask("send " + handle + " " + n + " " + std::to_string(i), "sent")).at(1),
              "0")
        << n;
    const auto got = Words(server.Await("event server " + id + " 4"));
    ASSERT_EQ(got.size(), 6u) << "message " << n << " did not reach the server";
    EXPECT_EQ(got[4], n);
    EXPECT_EQ(got[5], HashOf(sizes[i], i));
    ASSERT_EQ(
        Words(server.Ask("ssend " + id + " " + n + " " + std::to_string(i + 100), "sent")).at(1),
        "0")
        << n;
    const auto back = Words(client.Await("event client " + handle + " 2"));
    ASSERT_EQ(back.size(), 6u) << "message " << n << " did not reach the client";
    EXPECT_EQ(back[4], n);
    EXPECT_EQ(back[5], HashOf(sizes[i], i + 100));
  }
}

void Quit(Peer& peer) {
  peer.child().WriteLine("quit");
  EXPECT_EQ(peer.child().Wait(20s), 0);
}

class RpcTransport : public zyl::test::InstanceTest {};

TEST_F(RpcTransport, LoopbackMessagesBothWaysProbeInfoAndOrderlyDisconnect) {
  Peer server = StartPeer();
  Peer client = StartPeer();
  // A dynamic endpoint: the client finds it through the endpoint map of the
  // computer and learns the port from the version probe.
  ASSERT_EQ(server.Ask("listen -", "ok"), "ok 0");
  EXPECT_EQ(server.Ask("listen -", "ok"), "ok " + std::to_string(static_cast<int>(0x80008504u)));
  auto [handle, id] = Connect(server, client, "localhost", "-");
  ASSERT_FALSE(handle.empty());
  const auto port = Words(client.Ask("cinfo " + handle + " 3", "info"));
  ASSERT_EQ(port.size(), 3u);
  EXPECT_EQ(port[1], "0");
  EXPECT_GT(std::stoi(port[2]), 0) << "the probe told the client its port";
  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(server, client, handle, id, kSizes));
  EXPECT_EQ(client.Ask("cinfo " + handle + " 4", "info"), "info 0 0");
  EXPECT_EQ(client.Ask("cinfo " + handle + " 1", "info"),
            "info " + std::to_string(0x80008503u) + " -");
  EXPECT_EQ(server.Ask("sinfo " + id + " 6", "info").rfind("info 0 ", 0), 0u);
  EXPECT_EQ(server.Ask("sinfo " + id + " 2", "info"), "info " + std::to_string(0x80008503u) + " -");
  EXPECT_EQ(server.Ask("sinfo 65535 1", "info"), "info " + std::to_string(0x80004005u) + " -");
  // An unknown client: the message is released and refused.
  EXPECT_EQ(Words(server.Ask("ssend 65535 10 1", "sent")).at(1), std::to_string(0x80070006u));

  EXPECT_EQ(client.Ask("disconnect " + handle, "ok"), "ok 0");
  EXPECT_NE(server.Await("event server " + id + " 2"), "");
  EXPECT_EQ(Words(client.Ask("send " + handle + " 10 1", "sent")).at(1),
            std::to_string(0x80070006u));
  EXPECT_EQ(client.Ask("disconnect " + handle, "ok"), "ok " + std::to_string(0x80070006u));
  // An orderly disconnect is no rundown.
  EXPECT_EQ(client.Await("event client " + handle + " 1", 1s), "");
  EXPECT_EQ(server.Ask("stoplisten", "ok"), "ok 0");
  // Listening again after the stop works.
  ASSERT_EQ(server.Ask("listen -", "ok"), "ok 0");
  EXPECT_EQ(server.Ask("stoplisten", "ok"), "ok 0");
  Quit(server);
  Quit(client);
}

TEST_F(RpcTransport, ServerKilledRunsDownTheClient) {
  Peer server = StartPeer();
  Peer client = StartPeer();
  ASSERT_EQ(server.Ask("listen -", "ok"), "ok 0");
  auto [handle, id] = Connect(server, client, "localhost", "-");
  ASSERT_FALSE(handle.empty());
  server.child().Kill();
  server.child().Wait(10s);
  EXPECT_NE(client.Await("event client " + handle + " 1", 20s), "");
  EXPECT_EQ(Words(client.Ask("send " + handle + " 10 1", "sent")).at(1),
            std::to_string(0x80070006u));
  Quit(client);
}

TEST_F(RpcTransport, HungCallbackIsRefusedWithoutStallingOtherClients) {
  Peer server = StartPeer();
  Peer hung = StartPeer();
  Peer other = StartPeer();
  ASSERT_EQ(server.Ask("set server S_INT_SENDDATATIMEOUT 1000", "ok"), "ok");
  ASSERT_EQ(server.Ask("listen -", "ok"), "ok 0");
  auto [hung_handle, hung_id] = Connect(server, hung, "localhost", "-");
  auto [other_handle, other_id] = Connect(server, other, "localhost", "-");
  ASSERT_FALSE(hung_handle.empty());
  ASSERT_FALSE(other_handle.empty());
  ASSERT_EQ(hung.Ask("hang", "ok"), "ok");
  // Two messages for the hung client: the first hangs in its callback, the
  // second waits behind it; both give up when the send time-out runs out.
  server.child().WriteLine("assend " + hung_id + " 100 1");
  ASSERT_NE(hung.Await("event client " + hung_handle + " 2"), "");
  server.child().WriteLine("assend " + hung_id + " 100 2");
  // Meanwhile the other client is served both ways.
  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(server, other, other_handle, other_id, {1, 1000}));
  EXPECT_EQ(Words(server.Await("asent", 20s)).at(1), std::to_string(0x80004004u));
  EXPECT_EQ(Words(server.Await("asent", 20s)).at(1), std::to_string(0x80004004u));
  // The hung client was run down once, and is refused from now on.
  EXPECT_NE(server.Await("event server " + hung_id + " 3", 20s), "");
  EXPECT_EQ(Words(server.Ask("ssend " + hung_id + " 10 3", "sent")).at(1),
            std::to_string(0x80070006u));
  ASSERT_EQ(hung.Ask("release", "ok"), "ok");
  EXPECT_NE(hung.Await("event client " + hung_handle + " 1", 20s), "");
  const auto refused = Words(hung.Ask("send " + hung_handle + " 10 4", "sent")).at(1);
  EXPECT_TRUE(refused == std::to_string(0x80004005u) || refused == std::to_string(0x80070006u))
      << refused;
  EXPECT_EQ(server.Await("event server " + hung_id + " 4", 500ms), "");
  // The server still stops within its bound.
  EXPECT_EQ(server.Ask("stoplisten", "ok", 30s), "ok 0");
  EXPECT_NE(other.Await("event client " + other_handle + " 1", 20s), "");
  Quit(server);
  Quit(hung);
  Quit(other);
}

TEST_F(RpcTransport, StopListenIsBoundedWhileACallbackHangs) {
  Peer server = StartPeer();
  Peer hung = StartPeer();
  ASSERT_EQ(server.Ask("listen -", "ok"), "ok 0");
  auto [handle, id] = Connect(server, hung, "localhost", "-");
  ASSERT_FALSE(handle.empty());
  ASSERT_EQ(hung.Ask("hang", "ok"), "ok");
  // The default send time-out (five minutes) does not run out here.
  server.child().WriteLine("assend " + id + " 100 1");
  ASSERT_NE(hung.Await("event client " + handle + " 2"), "");
  // The stop ends the listen call stuck in the callback by closing the
  // client's connection, and returns.
  EXPECT_EQ(server.Ask("stoplisten", "ok", 30s), "ok 0");
  const auto sent = Words(server.Await("asent", 20s));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1], "0");
  EXPECT_NE(server.Await("event server " + id, 5s), "") << "the client's end was reported";
  ASSERT_EQ(hung.Ask("release", "ok"), "ok");
  EXPECT_NE(hung.Await("event client " + handle + " 1", 20s), "");
  Quit(server);
  Quit(hung);
}

TEST_F(RpcTransport, FifthFailedSendCancelsTheConnection) {
  Peer server = StartPeer();
  Peer client = StartPeer();
  ASSERT_EQ(server.Ask("listen -", "ok"), "ok 0");
  auto [handle, id] = Connect(server, client, "localhost", "-");
  ASSERT_FALSE(handle.empty());
  ASSERT_EQ(server.Ask("refuse 10", "ok"), "ok");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Words(client.Ask("send " + handle + " 64 " + std::to_string(i), "sent")).at(1),
              std::to_string(0x80004005u))
        << "send " << i;
  EXPECT_EQ(Words(client.Ask("send " + handle + " 64 9", "sent")).at(1),
            std::to_string(0x80070006u));
  EXPECT_NE(client.Await("event client " + handle + " 1", 20s), "");
  // The server learns of the cancelled listen call and runs the client down.
  EXPECT_NE(server.Await("event server " + id + " 3", 20s), "");
  Quit(server);
  Quit(client);
}

TEST_F(RpcTransport, ThirdProcessCanNeitherSendAsNorDisconnectAnotherClient) {
  Peer server = StartPeer();
  Peer client = StartPeer();
  Peer third = StartPeer();
  EXPECT_EQ(server.Ask("listen 0", "ok"), "ok 1706");  // not an endpoint
  const zyl::test::HeldTcpPort held;
  const std::string port = held.text();
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(server.Ask("listen " + port, "ok"), "ok 0");
  auto [handle, id] = Connect(server, client, "localhost", port);
  ASSERT_FALSE(handle.empty());
  // The third party has a connection of its own and names the client's ID.
  const auto raw = Words(third.Ask("raw connect 127.0.0.1 " + port + " 0", "raw "));
  ASSERT_EQ(raw.size(), 4u);
  ASSERT_EQ(raw[1], "0");
  const std::string record = raw[3];
  EXPECT_EQ(Words(third.Ask("raw send " + record + " " + id + " 100 5 0", "rawsent")).at(1),
            "112233");
  EXPECT_EQ(third.Ask("raw disconnect " + record + " " + id, "rawdc"), "rawdc 5");
  EXPECT_EQ(server.Await("event server " + id + " 4", 500ms), "");
  EXPECT_EQ(server.Await("event server " + id + " 2", 500ms), "");
  // The client is untouched.
  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(server, client, handle, id, {100}));
  // A third party on this computer may shut the server down.
  EXPECT_EQ(third.Ask("raw shutdown 127.0.0.1 " + port, "rawshutdown"), "rawshutdown 0");
  EXPECT_NE(client.Await("event client " + handle + " 1", 20s), "");
  Quit(server);
  Quit(client);
  Quit(third);
}

TEST_F(RpcTransport, OlderFormClientGetsAndSendsTheOlderForm) {
  Peer server = StartPeer();
  Peer old_client = StartPeer();
  const zyl::test::HeldTcpPort held;
  const std::string port = held.text();
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(server.Ask("listen " + port, "ok"), "ok 0");
  // A client that never probes is served in the older form.
  const auto raw = Words(old_client.Ask("raw connect 127.0.0.1 " + port + " 1", "raw "));
  ASSERT_EQ(raw.size(), 4u);
  ASSERT_EQ(raw[1], "0");
  ASSERT_EQ(old_client.Await("rawlisten"), "rawlisten 1");
  const std::string id = raw[2], record = raw[3];
  ASSERT_NE(server.Await("event server " + id + " 1"), "");
  for (size_t data : {size_t{0}, size_t{1}, size_t{5000}}) {
    SCOPED_TRACE(data);
    // To the server: rebuilt to exactly the telegram that was split.
    const std::string n = std::to_string(32 + data);
    const auto sent =
        Words(old_client.Ask("raw send " + record + " " + id + " " + n + " 7 1", "rawsent"));
    ASSERT_EQ(sent.at(1), "0");
    const auto got = Words(server.Await("event server " + id + " 4"));
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], n);
    EXPECT_EQ(got[5], OldFormHashOf(32 + data, 7));
    // To the client: a header and a stream of 8 + data bytes.
    ASSERT_EQ(Words(server.Ask("ssend " + id + " " + n + " 8", "sent")).at(1), "0");
    const auto back = Words(old_client.Await("event raw"));
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(back[2], "1");
    EXPECT_EQ(back[3], std::to_string(8 + data));
  }
  // A message too short for a telegram cannot take the older form.
  EXPECT_EQ(Words(server.Ask("ssend " + id + " 10 8", "sent")).at(1), std::to_string(0x80008503u));
  EXPECT_EQ(server.Ask("stoplisten", "ok", 30s), "ok 0");
  EXPECT_NE(server.Await("event server " + id + " 2"), "");
  Quit(server);
  Quit(old_client);
}

// Starts an older-form server on a port the system chooses (a fixed one can
// be held by another program's connection); returns its port, "" if none.
std::string StartOlderServer(Peer& server) {
  const auto ready = Words(server.Await("ready"));
  EXPECT_EQ(ready.size(), 2u) << "the server did not start";
  return ready.size() == 2 ? ready[1] : "";
}

TEST_F(RpcTransport, OlderFormServerGetsAndSendsTheOlderForm) {
  for (size_t data : {size_t{0}, size_t{3000}}) {
    SCOPED_TRACE(data);
    Peer server(
        zyl::test::ChildProcess::Start("rpc_older_server", {"-", std::to_string(32 + data)}));
    const std::string port = StartOlderServer(server);
    ASSERT_FALSE(port.empty());
    Peer client = StartPeer();
    const auto connected = Words(client.Ask("connect localhost " + port, "handle"));
    ASSERT_EQ(connected.size(), 3u);
    ASSERT_EQ(connected[2], "0");
    const std::string handle = connected[1];
    // The server's message, rebuilt from the older form: exactly the telegram.
    const auto got = Words(client.Await("event client " + handle + " 2"));
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], std::to_string(32 + data));
    EXPECT_EQ(got[5], OldFormHashOf(32 + data, 11));
    // The client found an older server and sends in the older form.
    const std::string n = std::to_string(32 + data);
    ASSERT_EQ(Words(client.Ask("send " + handle + " " + n + " 12", "sent")).at(1), "0");
    EXPECT_EQ(server.Await("event old"), "event old " + n + " " + OldFormHashOf(32 + data, 12));
    // A message too short for a telegram cannot take the older form.
    EXPECT_EQ(Words(client.Ask("send " + handle + " 10 1", "sent")).at(1),
              std::to_string(0x80008503u));
    EXPECT_EQ(client.Ask("disconnect " + handle, "ok"), "ok 0");
    Quit(client);
    server.child().WriteLine("quit");
    EXPECT_EQ(server.child().Wait(20s), 0);
  }
}

TEST_F(RpcTransport, UntoldServerPortIsLearnedFromTheConnection) {
  Peer server(zyl::test::ChildProcess::Start("rpc_older_server", {"-", "32", "silent"}));
  const std::string port = StartOlderServer(server);
  ASSERT_FALSE(port.empty());
  Peer client = StartPeer();
  // No endpoint: the endpoint map finds the server, and its probe answer
  // does not tell the port either.
  const auto connected = Words(client.Ask("connect 127.0.0.1 -", "handle"));
  ASSERT_EQ(connected.size(), 3u);
  ASSERT_EQ(connected[2], "0");
  const std::string handle = connected[1];
  const auto info = Words(client.Ask("cinfo " + handle + " 3", "info"));
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], "0");
  EXPECT_EQ(info[2], port);
  EXPECT_EQ(client.Ask("disconnect " + handle, "ok"), "ok 0");
  Quit(client);
  server.child().WriteLine("quit");
  EXPECT_EQ(server.child().Wait(20s), 0);
}

// ---- two computers -------------------------------------------------------------

TEST(RpcTwoHosts, MessagesShutdownRefusalAndRundownAcrossComputers) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  // Each computer runs its monitor; the ping library beside the providers
  // pings through it. Each computer's agent lists the other before the
  // client names the server's computer.
  vigrem::test::HostMonitors monitors(net);
  zyl::test::HostAgents agents(net, {"SERVER0", "CLIENT1"});
  ASSERT_TRUE(agents.ListEachOther(90s));
  Peer server(net.StartChild(0, "rpc_peer"));
  Peer client(net.StartChild(1, "rpc_peer"));
  ASSERT_EQ(server.Await("ready"), "ready");
  ASSERT_EQ(client.Await("ready"), "ready");
  ASSERT_EQ(server.Ask("monitor", "monitor"), "monitor ok");
  ASSERT_EQ(client.Ask("monitor", "monitor"), "monitor ok");
  const std::string address = zyl::test::TestNetwork::Address(0);
  // The client's connect record carries the address under which its agent
  // lists the client's own computer: the server pings that address.
  ASSERT_EQ(server.Ask("listen 5150", "ok"), "ok 0");
  auto [handle, id] = Connect(server, client, "SERVER0", "5150");
  ASSERT_FALSE(handle.empty());
  EXPECT_EQ(client.Ask("cinfo " + handle + " 2", "info"), "info 0 " + address);
  EXPECT_EQ(server.Ask("sinfo " + id + " 1", "info"), "info 0 IP=010.213.000.002");
  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(server, client, handle, id, kSizes));
  // Shutting the server down from another computer is refused.
  EXPECT_EQ(client.Ask("raw shutdown " + address + " 5150", "rawshutdown"), "rawshutdown 5");
  ASSERT_NO_FATAL_FAILURE(ExchangeBothWays(server, client, handle, id, {10}));
  server.child().Kill();
  server.child().Wait(10s);
  EXPECT_NE(client.Await("event client " + handle + " 1", 20s), "");
  Quit(client);
}

}  // namespace
}  // namespace rpc_test
