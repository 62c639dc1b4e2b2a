#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commlib/rpc_client_a.h"
#include "commlib/rpc_client_w.h"
#include "commlib/rpc_server_a.h"
#include "commlib/rpc_server_w.h"
#include "central/access/brandock/tests/rpc_lib_road_support.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "monitor/vigrem/host_pinger.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "tests/support/child_lines.h"
#include "tests/support/child_process.h"
#include "tests/support/echo_requests.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;
// The connects that no server answers fail after the local handshake's wait
// (30 s by default); these tests shorten it, the path stays the same.
constexpr DWORD kNobodyServesWaitMs = 2000;
constexpr const WCHAR* kService = u"{6C1D3A52-0F0B-4C52-9B11-2D7E5A0C9E41}";
constexpr const char* kServiceA = "{6C1D3A52-0F0B-4C52-9B11-2D7E5A0C9E41}";

std::string Narrow(const WCHAR* text) {
  return zyl::platform::Utf16ToUtf8Lossy(text != nullptr ? text : u"");
}

// What the handlers saw, in order, with a bounded wait for a line.
class EventLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.push_back(line);
    m_changed.notify_all();
  }
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, kWait, [&] {
      for (const std::string& seen : m_lines) {
        if (seen == line) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
};

// Echo server: replies show what arrived; command 4 sets a status.
class EchoServer : public CRPCServerW {
 public:
  ~EchoServer() override { stopServer(); }
  int onReceiveString(uint16_t, uint32_t command, BSTR text, BSTR* reply) override {
    log.Add("string " + std::to_string(command) + " [" + Narrow(text) + "] " +
            std::to_string(SysStringLen(text)));
    if (command == 4) *m_pStatus = static_cast<int32_t>(E_ACCESSDENIED);
    SysFreeString(*reply);
    *reply = SysAllocString((u"echo:" + std::u16string(text, SysStringLen(text))).c_str());
    return 1;
  }
  int onReceiveAnsiStr(uint16_t, uint32_t command, const char* text, char** reply) override {
    log.Add("ansi " + std::to_string(command) + " [" + text + "]");
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    *reply = static_cast<char*>(MemAlloc(static_cast<uint32_t>(upper.size() + 1)));
    std::memcpy(*reply, upper.c_str(), upper.size() + 1);
    return 1;
  }
  int onReceiveData(uint16_t, uint32_t command, const void* data, uint32_t length, void** reply,
                    uint32_t* reply_length) override {
    log.Add("data " + std::to_string(command) + " " + std::to_string(length));
    if (command == 9) release_wait();
    auto* bytes = static_cast<uint8_t*>(MemAlloc(length));
    for (uint32_t i = 0; i < length; ++i)
      bytes[i] = static_cast<const uint8_t*>(data)[length - 1 - i];
    *reply = bytes;
    *reply_length = length;
    return 1;
  }
  int onClientConnected(uint16_t client) override {
    last_client = client;
    log.Add("connected");
    return 1;
  }
  int onClientDisconnected(uint16_t) override {
    log.Add("disconnected");
    return 1;
  }
  int onClientRunDown(uint16_t) override {
    log.Add("rundown");
    return 1;
  }
  // Command 9 holds the handler until the test lets it go.
  void release_wait() {
    std::unique_lock<std::mutex> guard(hold_lock);
    hold_changed.wait_for(guard, kWait, [&] { return !hold; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(hold_lock);
    hold = false;
    hold_changed.notify_all();
  }

  EventLog log;
  uint16_t last_client = 0;
  std::mutex hold_lock;
  std::condition_variable hold_changed;
  bool hold = true;
};

class LoggingClient : public CRPCClientW {
 public:
  ~LoggingClient() override { Disconnect(); }
  int onConnect(uint32_t connection) override {
    log.Add("connect " + std::to_string(connection));
    return 1;
  }
  int onDisconnect(uint32_t connection) override {
    log.Add("disconnect " + std::to_string(connection));
    return 1;
  }
  int onServerRunDown(uint32_t) override {
    log.Add("server rundown");
    return 1;
  }
  int onReceiveData(uint32_t command, const void* data, uint32_t length) override {
    log.Add("pushed " + std::to_string(command) + " " +
            std::string(static_cast<const char*>(data), length));
    return 1;
  }
  EventLog log;
};

// Every test runs the central communication of its machine instance:
// Harbek and Corvale as programs, the shared-memory provider between them.
class RpcWrapperTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(programs_.Start(HARBEK_PROGRAM, CORVALE_PROGRAM), "");
  }
  void TearDown() override {
    EXPECT_TRUE(programs_.Stop());
    InstanceTest::TearDown();
  }
  rpc_lib_road::RoadPrograms programs_;
};

// Sends `text` with command 42 to the server's newest client, unasked.
bool PushToClient(const EchoServer& server, const std::string& text) {
  HMODULE module = LoadLibraryA("CARROWIN_x64.DLL");
  // The export's own type.
  using PushFunc = BOOL (*)(uint16_t service, uint32_t code, uint16_t client, CallerHeader* header,
                            const ResultBlock* data, ResultBlock** answer);
  auto push = reinterpret_cast<PushFunc>(GetProcAddress(module, "RPCSERVER_ByteStreamToClientEx"));
  bool sent = false;
  if (push != nullptr) {
    CallerHeader header{0, 42, 0, 1, {0, 0, 0}, 0};
    ResultBlock data{static_cast<uint32_t>(text.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    sent = push(server.serviceHandle(), 0, server.last_client, &header, &data, nullptr) != 0;
  }
  FreeLibrary(module);
  return sent;
}

// The protocol sequences a server chose for its installation, joined by ';'.
template <typename Server>
class ProtocolServer : public Server {
 public:
  std::string Chosen() const {
    std::string joined;
    for (const auto& protocol : this->m_protocols) {
      if (protocol[0] == 0) break;
      if (!joined.empty()) joined += ';';
      joined += Narrow(protocol);
    }
    return joined;
  }
};

TEST_F(RpcWrapperTest, ClientAndServerExchangeStringsDataAndStatus) {
  EchoServer server;
  ASSERT_TRUE(server.startServer(kService, 1));
  LoggingClient client;
  ASSERT_NE(client.Connect(kService, u"localhost", u"tester"), 0);

  BSTR reply = nullptr;
  ASSERT_NE(client.SendString(1, u"hello", &reply), 0);
  EXPECT_EQ(Narrow(reply), "echo:hello");
  EXPECT_EQ(client.lastStatus(), S_OK);
  SysFreeString(reply);

  // The empty text travels as its terminator; the server sees the command
  // without the text bit.
  reply = nullptr;
  ASSERT_NE(client.SendString(2, u"", &reply), 0);
  EXPECT_EQ(Narrow(reply), "echo:");
  SysFreeString(reply);

  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  void* data_reply = nullptr;
  uint32_t data_length = 0;
  ASSERT_NE(client.SendData(3, bytes, sizeof(bytes), &data_reply, &data_length), 0);
  ASSERT_EQ(data_length, 5u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data_reply),
                                 static_cast<uint8_t*>(data_reply) + 5),
            (std::vector<uint8_t>{5, 4, 3, 2, 1}));
  CRPCClientW::MemFree(data_reply);

  char* ansi_reply = nullptr;
  ASSERT_NE(client.SendAnsiStr(5, "abc", &ansi_reply), 0);
  EXPECT_STREQ(ansi_reply, "ABC");
  CRPCClientW::MemFree(ansi_reply);

  reply = nullptr;
  ASSERT_NE(client.SendString(4, u"deny", &reply), 0);
  EXPECT_EQ(client.lastStatus(), E_ACCESSDENIED);
  SysFreeString(reply);

  EXPECT_EQ(server.log.Lines(),
            (std::vector<std::string>{"connected", "string 1 [hello] 5", "string 2 [] 0",
                                      "data 3 5", "ansi 5 [abc]", "string 4 [deny] 4"}));
}

TEST_F(RpcWrapperTest, ConnectAndDisconnectAreSeenOnBothSides) {
  EchoServer server;
  ASSERT_TRUE(server.startServer(kService, 1));
  LoggingClient client;
  ASSERT_NE(client.Connect(kService, u"localhost", u"tester"), 0);
  EXPECT_TRUE(client.isConnected());
  EXPECT_TRUE(server.log.WaitFor("connected"));
  EXPECT_TRUE(client.log.WaitFor("connect 0"));
  // A connected client connects no further.
  EXPECT_NE(client.Connect(kService, u"localhost", u"tester"), 0);

  ASSERT_TRUE(PushToClient(server, "news"));
  EXPECT_TRUE(client.log.WaitFor("pushed 42 news"));

  EXPECT_NE(client.Disconnect(), 0);
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(client.log.WaitFor("disconnect 0"));
  EXPECT_TRUE(server.log.WaitFor("disconnected"));
  EXPECT_EQ(client.Disconnect(), 0);
}

TEST_F(RpcWrapperTest, OneClientDisconnectingLeavesTheRepliesOfAnotherInItsAllocator) {
  EchoServer server;
  ASSERT_TRUE(server.startServer(kService, 1));
  LoggingClient first, second;
  ASSERT_NE(first.Connect(kService, u"localhost", u"first"), 0);
  ASSERT_NE(second.Connect(kService, u"localhost", u"second"), 0);
  EXPECT_NE(first.Disconnect(), 0);
  // The reply block must still be one that MemFree may free.
  const uint8_t bytes[] = {7, 8};
  void* reply = nullptr;
  uint32_t length = 0;
  ASSERT_NE(second.SendData(3, bytes, sizeof(bytes), &reply, &length), 0);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(static_cast<uint8_t*>(reply)[0], 8);
  CRPCClientW::MemFree(reply);
}

TEST_F(RpcWrapperTest, ASendWithoutReplyPointerDoesNotWaitForTheServer) {
  EchoServer server;
  ASSERT_TRUE(server.startServer(kService, 1));
  LoggingClient client;
  ASSERT_NE(client.Connect(kService, u"localhost", u"tester"), 0);
  const char data[] = "x";
  // Command 9 holds the server's handler until released: the send returns
  // while the handler still runs.
  ASSERT_NE(client.SendData(9, data, 1, nullptr, nullptr), 0);
  EXPECT_TRUE(server.log.WaitFor("data 9 1"));
  server.Release();
}

TEST_F(RpcWrapperTest, ServerRunDownLeavesTheClientNotConnectedAndItCanConnectAgain) {
  auto server = std::make_unique<EchoServer>();
  ASSERT_TRUE(server->startServer(kService, 1));
  LoggingClient client;
  ASSERT_NE(client.Connect(kService, u"localhost", u"tester"), 0);
  EXPECT_TRUE(server->stopServer());
  EXPECT_FALSE(server->isStarted());
  EXPECT_TRUE(client.log.WaitFor("server rundown"));
  EXPECT_FALSE(client.isConnected());
  BSTR reply = nullptr;
  EXPECT_EQ(client.SendString(1, u"lost", &reply), 0);

  ASSERT_TRUE(server->startServer(kService, 1));
  // Right after the service came back the central communication may still
  // refuse a connect while it drops its link to the old one.
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return client.Connect(kService, u"localhost", u"tester") != 0; }, kWait));
  ASSERT_NE(client.SendString(1, u"again", &reply), 0);
  EXPECT_EQ(Narrow(reply), "echo:again");
  SysFreeString(reply);
}

TEST_F(RpcWrapperTest, SendCommandReturnsTheServersStatusOrEFail) {
  BSTR reply = nullptr;
  CRPCClientW client;
  ASSERT_TRUE(rpc_lib_road::SetLocalHandshakeWait(kNobodyServesWaitMs));
  EXPECT_EQ(client.SendCommand(u"localhost", kService, u"nobody listens", &reply), E_FAIL);
  EXPECT_FALSE(client.isConnected());
  ASSERT_TRUE(rpc_lib_road::SetLocalHandshakeWait(0));

  EchoServer server;
  ASSERT_TRUE(server.startServer(kService, 1));
  EXPECT_EQ(client.SendCommand(u"localhost", kService, u"run", &reply), S_OK);
  EXPECT_EQ(Narrow(reply), "echo:run");
  SysFreeString(reply);
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(server.log.WaitFor("string 777 [run] 3"));
  EXPECT_TRUE(server.log.WaitFor("disconnected"));
}

TEST_F(RpcWrapperTest, FailuresThrowWhenExceptionsAreOn) {
  ASSERT_TRUE(rpc_lib_road::SetLocalHandshakeWait(kNobodyServesWaitMs));
  CRPCClientW client;
  client.useException(true);
  EXPECT_THROW(
      {
        try {
          client.Connect(kService, u"localhost", u"tester");
        } catch (int code) {
          EXPECT_EQ(code, 10);
          throw;
        }
      },
      int);
  client.useException(false);
  EXPECT_EQ(client.Connect(kService, u"localhost", u"tester"), 0);
}

TEST_F(RpcWrapperTest, TextWithoutTerminatorIsReadOnlyUpToItsLength) {
  EchoServer server;
  ASSERT_TRUE(server.startServer(kService, 1));
  LoggingClient client;
  ASSERT_NE(client.Connect(kService, u"localhost", u"tester"), 0);
  const WCHAR wide[] = {u'a', u'b', u'c'};
  void* reply = nullptr;
  uint32_t length = 0;
  ASSERT_NE(client.SendData(0x2000000u | 6, wide, sizeof(wide), &reply, &length), 0);
  CRPCClientW::MemFree(reply);
  const char ansi[] = {'x', 'y'};
  ASSERT_NE(client.SendData(0x1000000u | 7, ansi, sizeof(ansi), &reply, &length), 0);
  CRPCClientW::MemFree(reply);
  EXPECT_TRUE(server.log.WaitFor("string 6 [abc] 3"));
  EXPECT_TRUE(server.log.WaitFor("ansi 7 [xy]"));
}

struct ProtocolCase {
  const char* name;
  uint32_t mask;
  const char* installed;  // empty: not started
};

TEST_F(RpcWrapperTest, ProtocolMaskChoosesTheProtocolSequencesInTableOrder) {
  const ProtocolCase cases[] = {
      {"all ten", 0x3FF,
       "ncacn_ip_tcp;ncacn_nb_tcp;ncacn_nb_ipx;ncacn_nb_nb;ncacn_np;ncacn_spx;ncacn_dnet_sp;ncacn_"
       "ip_udp;ncadg_ipx;"
       "ncalrpc"},
      {"local and tcp", 0x201, "ncacn_ip_tcp;ncalrpc"},
      {"bits above 512 ignored", 0xFFFFFC10u, "ncacn_np"},
      {"no known bit", 0xFFFFFC00u, ""},
  };
  for (const ProtocolCase& c : cases) {
    ProtocolServer<CRPCServerW> server;
    EXPECT_EQ(server.startServer(kService, c.mask), *c.installed != 0) << c.name;
    EXPECT_EQ(server.Chosen(), c.installed) << c.name;
    server.stopServer();
  }
}

TEST_F(RpcWrapperTest, ProtocolMaskZeroReadsTheProtocolsFromTheRegistry) {
  ProtocolServer<CRPCServerA> server;
  EXPECT_FALSE(server.startServer(kServiceA, 0));  // no PROTOCOLS key

  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\PROTOCOLS",
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  EXPECT_FALSE(server.startServer(kServiceA, 0));  // empty key
  DWORD one = 1;
  std::u16string long_name(60, u'n');
  for (const WCHAR* name : {u"ncalrpc", long_name.c_str(), u"ncacn_ip_tcp"}) {
    ASSERT_EQ(
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)),
        ERROR_SUCCESS);
  }
  RegCloseKey(key);
  ASSERT_TRUE(server.startServer(kServiceA, 0));
  EXPECT_EQ(server.Chosen(), "ncalrpc;ncacn_ip_tcp");

  CRPCClientA client;
  ASSERT_NE(client.Connect(kServiceA, "localhost", "ansi client"), 0);
  EXPECT_EQ(client.SendCommand("localhost", kServiceA, u"cmd", nullptr), S_OK);
}

// A computer that pings through the wrappers (and so through the ping
// library, beside this computer's monitor): "ping <computer> <time-out>"
// answers "ping <0|1>"; "pinga" does the same through the ANSI client.
// "learn <address>" tells the monitor of a host the way every first ping
// does, then waits until the monitor's own pinging of it has settled:
// "learn <0|1> <the monitor's stored result>".
//
// The monitor announces itself (its running event) a timer tick before it
// serves its pipe: the child is ready once the pipe takes a client. The
// monitor pings a host it is told of at once and then only every ten
// minutes, with tries short enough that a first ping of a silent host ends
// well within the library's request time-out.
ZYL_CHILD(venlow_pinger) {
  const WCHAR* settings = u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\CONFIG";
  const DWORD cycle_ms = 600000, icmp_timeout_ms = 300;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, settings, u"PING_UPDATE_CYCLE", REG_DWORD, &cycle_ms,
                  sizeof cycle_ms);
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, settings, u"CS_ICMP_TIMEOUT", REG_DWORD, &icmp_timeout_ms,
                  sizeof icmp_timeout_ms);
  if (!vigrem::test::RawPipeClient().Connect()) {
    zyl::test::ChildSay("no monitor");
    return 1;
  }
  vigrem::CShmPingMap pings;
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(kWait)) {
    std::istringstream in(*line);
    std::string command, computer;
    DWORD timeout = 0;
    in >> command >> computer >> timeout;
    if (command == "quit") break;
    const std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(computer);
    if (command == "learn") {
      const bool delivered = CRPCClientW::PingServer(wide.c_str(), 500);
      // The first result comes with the answer, the second from the host's
      // ping thread, which then waits for its next cycle.
      int32_t stored = 0;
      const bool settled = zyl::test::WaitUntil(
          [&] {
            zyl::CShmTableLock lock(pings);
            const vigrem::CPingHost* host = lock.held() ? pings.FindValue(wide.c_str()) : nullptr;
            if (host == nullptr || host->m_nResultCount < 2) return false;
            stored = host->m_hrResult;
            return true;
          },
          kWait);
      char result[16];
      std::snprintf(result, sizeof result, "%08x", static_cast<unsigned>(stored));
      zyl::test::ChildSay(std::string("learn ") + (delivered ? "1 " : "0 ") +
                          (settled ? result : "unsettled"));
      continue;
    }
    const bool answered = command == "pinga"
                              ? CRPCClientA::PingServer(computer.c_str(), timeout)
                              : CRPCClientW::PingServer(wide.c_str(), timeout);
    zyl::test::ChildSay(std::string("ping ") + (answered ? "1" : "0"));
  }
  return 0;
}

// A computer that is only there to be pinged; with "ignore" it takes no
// echo request from then on.
ZYL_CHILD(venlow_pinged_host) {
  const bool ignore = !args.empty() && args[0] == "ignore";
  if (ignore && !zyl::test::IgnoreEchoRequests(true)) return 1;
  zyl::test::ChildSay("up");
  while (auto line = zyl::test::ChildHear(kWait))
    if (*line == "quit") break;
  if (ignore) zyl::test::IgnoreEchoRequests(false);
  return 0;
}

struct PingCase {
  const char* name;
  int host;  // -1: an address no route leads to
  DWORD timeout;
  bool answered;
  bool echoed;  // an echo request reached the host
};

// The hosts are known to the monitor first (the first ping of a host only
// hands it to the monitor, and answers whether the monitor took it); the
// table then shows the answers the library gives from the monitor's result
// and its own confirming echo.
TEST(VenlowPingAcrossComputers, PingServerAsksThePingLibrary) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(3);
  ASSERT_TRUE(net.ok()) << net.error();
  zyl::test::ChildProcess monitor = net.StartProgram(0, VIGREM_PROGRAM, {"-debug"});
  zyl::test::ChildLines pinger(net.StartChild(0, "venlow_pinger"));
  zyl::test::ChildLines answering(net.StartChild(1, "venlow_pinged_host"));
  zyl::test::ChildLines silent(net.StartChild(2, "venlow_pinged_host", {"ignore"}));
  ASSERT_EQ(pinger.Await("ready", kWait), "ready");
  ASSERT_EQ(answering.Await("up"), "up");
  ASSERT_EQ(silent.Await("up"), "up");
  const std::string unrouted = "10.213.1.1";
  EXPECT_EQ(pinger.Ask("learn " + zyl::test::TestNetwork::Address(1), "learn", kWait),
            "learn 1 00000000");
  EXPECT_EQ(pinger.Ask("learn " + zyl::test::TestNetwork::Address(2), "learn", kWait),
            "learn 1 80004005");
  EXPECT_EQ(pinger.Ask("learn " + unrouted, "learn", kWait), "learn 1 80004005");

  zyl::test::ChildLines* hosts[] = {&pinger, &answering, &silent};
  const PingCase cases[] = {
      {"time-out 0 does not ping", 2, 0, true, false},
      {"answering host", 1, 500, true, true},
      {"silent host", 2, 700, false, true},
      {"unrouted address", -1, 500, false, false},
  };
  for (const PingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = c.host < 0 ? unrouted : zyl::test::TestNetwork::Address(c.host);
    const std::string pid = std::to_string(hosts[c.host < 0 ? 0 : c.host]->child().pid());
    const long before = zyl::test::EchoRequestsReceived(pid);
    EXPECT_EQ(pinger.Ask("ping " + address + " " + std::to_string(c.timeout), "ping", kWait),
              c.answered ? "ping 1" : "ping 0");
    if (c.host >= 0) { EXPECT_EQ(zyl::test::EchoRequestsReceived(pid) > before, c.echoed); }
  }
  EXPECT_EQ(pinger.Ask("pinga localhost 100", "ping", kWait), "ping 1");
  EXPECT_EQ(pinger.Ask("ping " + zyl::test::TestNetwork::Address(1) + " 100", "ping", kWait),
            "ping 1");
  for (zyl::test::ChildLines* host : hosts) {
    host->child().WriteLine("quit");
    EXPECT_EQ(host->child().Wait(kWait), 0);
  }
  EXPECT_TRUE(vigrem::test::StopMonitor(monitor).has_value());
}

// Children that run with another library directory.
ZYL_CHILD(rpc_without_ping) {
  bool zero = CRPCClientW::PingServer(u"HOSTA", 0);
  bool pinged = CRPCClientW::PingServer(u"HOSTA", 500);
  CRPCClientW client;
  zyl::test::ChildSay(std::string("lib ") + (CRPCClientW::isLibLoaded() ? "1" : "0") + " zero " +
                      (zero ? "1" : "0") + " ping " + (pinged ? "1" : "0"));
  return 0;
}

ZYL_CHILD(rpc_broken_binding) {
  bool loaded = CRPCClientW::LoadLib();
  CRPCClientW client;
  int connected = client.Connect(kService, u"localhost", u"tester");
  int sent = client.SendString(1, u"x", nullptr);
  CRPCServerW server;
  bool started = server.startServer(kService, 1);
  zyl::test::ChildSay(std::string("load ") + (loaded ? "1" : "0") + " lib " +
                      (CRPCClientW::isLibLoaded() ? "1" : "0") + " connect " +
                      std::to_string(connected) + " send " + std::to_string(sent) + " server " +
                      (started ? "1" : "0") + " serverlib " +
                      (CRPCServerW::isLibLoaded() ? "1" : "0"));
  return 0;
}

// Starts a child with its own library directory (the environment passed on
// must not hold this process's one as well).
zyl::test::ChildProcess StartWithLibraryDirectory(const char* child, const char* directory,
                                                  std::vector<std::string> env = {}) {
  std::string own = getenv("ZYL_LIB_DIR");
  unsetenv("ZYL_LIB_DIR");
  env.push_back(std::string("ZYL_LIB_DIR=") + directory);
  auto process = zyl::test::ChildProcess::StartProgram(zyl::test::SelfExe(),
                                                      zyl::test::ChildArguments(child, {}), env);
  setenv("ZYL_LIB_DIR", own.c_str(), 1);
  return process;
}

TEST_F(RpcWrapperTest, WithoutThePingLibraryOnlyATimeOutOfZeroAnswers) {
  auto child = StartWithLibraryDirectory("rpc_without_ping", getenv("VENLOW_RPC_NOPING_DIR"));
  EXPECT_EQ(child.ReadLine(kWait), "lib 1 zero 1 ping 0");
  EXPECT_EQ(child.Wait(kWait), 0);
}

TEST_F(RpcWrapperTest, AClientLibraryWithoutOneEntryPointIsNotBound) {
  auto child = StartWithLibraryDirectory("rpc_broken_binding", VENLOW_RPC_BROKEN_DIR);
  EXPECT_EQ(child.ReadLine(kWait), "load 0 lib 0 connect 0 send 0 server 0 serverlib 0");
  EXPECT_EQ(child.Wait(kWait), 0);
}

// A server in its own process: it answers until told to stop on stdin.
ZYL_CHILD(rpc_echo_server) {
  EchoServer server;
  if (!server.startServer(kService, 1)) return 1;
  zyl::test::ChildSay("started");
  std::optional<std::string> line;
  while ((line = zyl::test::ChildHear(kWait))) {
    if (*line == "stop") break;
  }
  server.stopServer();
  zyl::test::ChildSay("stopped");
  while ((line = zyl::test::ChildHear(kWait))) {
    if (*line == "restart") {
      server.startServer(kService, 1);
      zyl::test::ChildSay("started");
    }
    if (*line == "quit") break;
  }
  return 0;
}

// A client in its own process that connects and then waits to be killed.
ZYL_CHILD(rpc_idle_client) {
  CRPCClientW client;
  if (client.Connect(kService, u"localhost", u"child") == 0) return 1;
  zyl::test::ChildSay("connected");
  zyl::test::ChildHear(kWait);
  return 0;
}

TEST_F(RpcWrapperTest, ClientAndServerInTwoProcesses) {
  auto server = zyl::test::ChildProcess::Start("rpc_echo_server");
  ASSERT_TRUE(server.WaitForLine("started", kWait));
  LoggingClient client;
  ASSERT_NE(client.Connect(kService, u"localhost", u"parent"), 0);
  BSTR reply = nullptr;
  ASSERT_NE(client.SendString(4, u"across", &reply), 0);
  EXPECT_EQ(Narrow(reply), "echo:across");
  EXPECT_EQ(client.lastStatus(), E_ACCESSDENIED);
  SysFreeString(reply);

  ASSERT_TRUE(server.WriteLine("stop"));
  ASSERT_TRUE(server.WaitForLine("stopped", kWait));
  EXPECT_TRUE(client.log.WaitFor("server rundown"));
  EXPECT_FALSE(client.isConnected());
  ASSERT_TRUE(server.WriteLine("restart"));
  ASSERT_TRUE(server.WaitForLine("started", kWait));
  // Right after the service came back the central communication may still
  // refuse a connect while it drops its link to the old one.
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return client.Connect(kService, u"localhost", u"parent") != 0; }, kWait));
  EXPECT_EQ(client.SendCommand(u"localhost", kService, u"x", nullptr), S_OK);
  client.Disconnect();
  ASSERT_TRUE(server.WriteLine("quit"));
  EXPECT_EQ(server.Wait(kWait), 0);
}

TEST_F(RpcWrapperTest, AClientProcessThatDiesIsRunDownAtTheServer) {
  EchoServer server;
  ASSERT_TRUE(server.startServer(kService, 1));
  auto client = zyl::test::ChildProcess::Start("rpc_idle_client");
  ASSERT_TRUE(client.WaitForLine("connected", kWait));
  EXPECT_TRUE(server.log.WaitFor("connected"));
  client.Kill(9);
  EXPECT_TRUE(server.log.WaitFor("rundown"));
}

}  // namespace
