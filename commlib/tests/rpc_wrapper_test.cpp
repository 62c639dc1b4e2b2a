#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "commlib/rpc_client_a.h"
#include "commlib/rpc_client_w.h"
#include "commlib/rpc_server_a.h"
#include "commlib/rpc_server_w.h"
#include "central/access/tests/rpc_lib_road_support.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using MessageHeaderArg = zyl::rpc::MessageHeader*;
constexpr auto kWait = 30s;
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
  using PushFunc = BOOL (*)(uint16_t service, uint32_t code, uint16_t client, MessageHeaderArg,
                            const zyl::rpc::DataDescriptor* data, void* answer);
  auto push = reinterpret_cast<PushFunc>(GetProcAddress(module, "RPCSERVER_ByteStreamToClientEx"));
  bool sent = false;
  if (push != nullptr) {
    zyl::rpc::MessageHeader header{0, 42, 0, 1, {0, 0, 0}, 0};
    zyl::rpc::DataDescriptor data{static_cast<uint32_t>(text.size()), 0,
                                  const_cast<char*>(text.data())};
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
  EXPECT_EQ(client.SendCommand(u"localhost", kService, u"nobody listens", &reply), E_FAIL);
  EXPECT_FALSE(client.isConnected());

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

struct PingCase {
  const char* name;
  const WCHAR* computer;
  DWORD timeout;
  bool answered;
  const char* call;  // arguments the ping library saw; empty: not called
};

TEST_F(RpcWrapperTest, PingServerAsksThePingLibrary) {
  setenv("VENLOW_PING_ANSWERS", "HOSTA;hostb", 1);
  auto last_call = reinterpret_cast<const char* (*)()>(GetProcAddress(
      GetModuleHandleA("Plonder_x64.DLL") != nullptr ? GetModuleHandleA("Plonder_x64.DLL")
                                                     : LoadLibraryA("Plonder_x64.DLL"),
      "PlonderDoubleLastCall"));
  ASSERT_NE(last_call, nullptr);
  const PingCase cases[] = {
      {"answering host", u"HOSTA", 500, true, "HOSTA,15,20,500"},
      {"silent host", u"nobody", 700, false, "nobody,15,20,700"},
      {"time-out 0 does not ping", u"nobody", 0, true, "nobody,15,20,700"},
  };
  for (const PingCase& c : cases) {
    EXPECT_EQ(CRPCClientW::PingServer(c.computer, c.timeout), c.answered) << c.name;
    EXPECT_STREQ(last_call(), c.call) << c.name;
  }
  EXPECT_TRUE(CRPCClientA::PingServer("hostb", 100));
  unsetenv("VENLOW_PING_ANSWERS");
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
  auto child = StartWithLibraryDirectory("rpc_without_ping", getenv("VENLOW_RPC_NOPING_DIR"),
                                         {"VENLOW_PING_ANSWERS=HOSTA"});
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
