// The server access layer against the real central communication server:
// this process loads the layer by name and installs a service through its
// listen at a Harbek started for the test; a remote client speaks telegrams
// to it over the TCP provider (loopback), calls both ways, names stubs that
// do not exist, disconnects while a call of the server waits, and the
// service is removed again.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/duverin/duverin_exports.h"
#include "central/access/channel/qve_telegram.h"
#include "central/access/channel/rpc_telegram.h"
#include "central/access/tests/cal_road_support.h"
#include "central/server/harbek_program.h"
#include "central/server/pal_wrapper.h"
#include "central/server/phys_rpc_server.h"
#include "central/server/tests/harbek_test_support.h"
#include "central/server/tests/pal_remote_client.h"
#include "common/security/psk_setting.h"
#include "harbek.h"
#include "platform/apartment/com_apartment.h"
#include "platform/remoting/remoting.h"
#include "platform/service/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/held_port.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using harbek_test::HeaderOf;
using harbek_test::RemoteClient;

const WCHAR* const kServiceId = u"4d5e6f70-8192-43a4-b5c6-d7e8f90a1b2c";
constexpr uint32_t kClientSide = 0x00020001;
constexpr uint16_t kConnectID = 0x0102;
constexpr auto kWait = 20s;

void* Alloc(uint32_t size) { return std::malloc(size ? size : 1); }
void Free(void* block) { std::free(block); }

// The application: records the events, answers every call with "echo:"
// and the body.
struct App {
  std::mutex mu;
  std::vector<std::pair<uint16_t, uint16_t>> events;  // (event, client id)

  size_t Count(uint16_t event) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (auto& e : events) n += e.first == event;
    return n;
  }
  uint16_t Client() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& e : events)
      if (e.first == CAL_SERVER_EVENT_CONNECT) return e.second;
    return 0xFFFF;
  }
};

HRESULT Callback(uint32_t, uint16_t client, uint16_t event, uint64_t context, uint64_t, void* data,
                 uint32_t length, void** answer, uint32_t* answer_length) {
  auto* app = reinterpret_cast<App*>(context);
  {
    std::lock_guard<std::mutex> lock(app->mu);
    app->events.push_back({event, client});
  }
  if (event == CAL_SERVER_EVENT_DATA && answer != nullptr && answer_length != nullptr) {
    std::string text = "echo:" + std::string(static_cast<char*>(data), data ? length : 0);
    *answer = Alloc(static_cast<uint32_t>(text.size()));
    std::memcpy(*answer, text.data(), text.size());
    *answer_length = static_cast<uint32_t>(text.size());
  }
  return S_OK;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One decoded telegram of the service: its header, the caller header and
// the body.
struct Received {
  QvETelegramHeader header{};
  CallerHeader caller{};
  std::string body;
};

class DuverinRealHarbekTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    // This process, the server and the provider bind from a library
    // directory with the ping library.
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(DUVERIN_LIB_DIR, PING_LIBRARY).empty());
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    // Secure mode with a shared key for both ends; the start condition and
    // the TCP provider on protocol 1 for the server.
    harbek_test::SetNumber(CQvEPhysRPCServer::kSecurityKey, u"Level", 1);
    zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
    zyl::tcp::SecretBytes key;
    ASSERT_TRUE(zyl::tcp::DerivePreSharedKey(api, u"duverin-real-harbek", &key));
    ASSERT_EQ(zyl::tcp::WritePreSharedKey(key), S_OK);
    harbek_test::SetNumber(kHarbekServicesKey, u"Harbek", 1);
    // The server's TCP listener binds beside the port this process holds.
    ASSERT_NE(port_.number(), 0);
    harbek_test::SetProtocol(1, u"Grendam_x64.dll", u"TCP", port_.u16text());
    zyl::test::ChildProcess reg = zyl::test::ChildProcess::StartProgram(HARBEK_PROGRAM, {"-RegServer"});
    ASSERT_EQ(reg.Wait(kWait).value_or(-1), 0);
    harbek_ = zyl::test::ChildProcess::StartProgram(HARBEK_PROGRAM, {"-Service"});
    ASSERT_TRUE(zyl::test::WaitUntil(
        [] {
          return ReadAll(zyl::platform::EventLogFilePath()).find("Service started") !=
                 std::string::npos;
        },
        kWait));
    ASSERT_TRUE(server_.Load(u"Duverin_x64.dll"));
    ASSERT_EQ(server_.initialize(), S_OK);
    counted_ = true;
    ASSERT_EQ(server_.listen(2, kServiceId, nullptr, &Callback, &Alloc, &Free,
                             reinterpret_cast<uint64_t>(&app_), &listen_id_),
              S_OK);
    ASSERT_TRUE(client_.Load());
    HRESULT hr = E_FAIL;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (FAILED(hr = client_.Connect("127.0.0.1", port_.text())) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);  // the listener may still be starting
    ASSERT_EQ(hr, S_OK);
  }
  void TearDown() override {
    if (counted_) {
      EXPECT_EQ(server_.uninitialize(), S_OK);
    }
    if (harbek_.valid()) {
      ::kill(harbek_.pid(), SIGTERM);
      EXPECT_TRUE(harbek_.Wait(kWait).has_value());
    }
    CoUninitialize();
    InstanceTest::TearDown();
  }

  // Sends the connect request; the server-side id of the answer.
  uint32_t ConnectService() {
    if (FAILED(client_.Send(QvEBuildConnectRequest(kClientSide, 1, kConnectID, u"remote-station",
                                                   kServiceId),
                            QVE_CONNECT_REQUEST_SIZE)))
      return QVE_NO_ID;
    std::vector<uint8_t> answer;
    if (!client_.Next(&answer, kWait) || answer.size() < 36) return QVE_NO_ID;
    uint32_t id = QVE_NO_ID;
    std::memcpy(&id, answer.data() + 32, 4);
    return id;
  }
  // Sends one telegram of `msg_id` with the body packed (and a caller
  // header when given).
  // `to`: the server-side id it is addressed to; the connection's by default.
  HRESULT SendTelegram(uint16_t msg_id, uint16_t send_id, const std::string& body,
                       const CallerHeader* caller = nullptr, uint32_t to = QVE_NO_ID) {
    CRPCTelegram telegram(kRpcTelegramPlain);
    uint32_t length = 0;
    BYTE* block = nullptr;
    HRESULT hr = telegram.PackToBuffer(reinterpret_cast<const BYTE*>(body.data()),
                                       static_cast<uint32_t>(body.size()), caller ? 1 : 0,
                                       reinterpret_cast<const BYTE*>(caller), &length, &block);
    if (FAILED(hr)) return hr;
    auto* bytes = static_cast<uint8_t*>(QvETransportAlloc(32 + length));
    QvETelegramHeader h{QVE_TELEGRAM_VERSION_HEADER,
                        32,
                        to == QVE_NO_ID ? server_side_ : to,
                        kClientSide,
                        QVE_NO_ID,
                        0,
                        send_id,
                        kConnectID,
                        msg_id,
                        telegram.mode(),
                        static_cast<uint16_t>(caller ? QVE_FLAG_CALLER_HEADER : 0)};
    std::memcpy(bytes, &h, sizeof(h));
    if (length > 0) std::memcpy(bytes + 32, block, length);
    CRPCTelegram::FreeBuffer(block);
    return client_.Send(reinterpret_cast<QvETelegramHeader*>(bytes), 32 + length);
  }
  // The next telegram, its body unpacked.
  bool Receive(Received* out) {
    std::vector<uint8_t> t;
    if (!client_.Next(&t, kWait)) return false;
    out->header = HeaderOf(t);
    out->body.clear();
    if (t.size() <= 32) return true;
    CRPCTelegram telegram(out->header.AuxWord);
    uint32_t length = 0;
    BYTE* block = nullptr;
    const uint32_t with_header = (out->header.Flags & QVE_FLAG_CALLER_HEADER) ? 1 : 0;
    if (FAILED(telegram.Unpack(t.data() + 32, static_cast<uint32_t>(t.size() - 32), with_header,
                               reinterpret_cast<BYTE*>(&out->caller), &length, &block)))
      return false;
    if (block) out->body.assign(reinterpret_cast<char*>(block), length);
    CRPCTelegram::FreeBuffer(block);
    return true;
  }

  zyl::test::HeldTcpPort port_;  // the server's TCP endpoint
  App app_;
  cal_road::ServerLibrary server_;
  bool counted_ = false;
  uint64_t listen_id_ = 0;
  uint32_t server_side_ = QVE_NO_ID;
  RemoteClient client_;
  zyl::test::ChildProcess harbek_;
};

TEST_F(DuverinRealHarbekTest, ClientCallsBothWaysDisconnectsAndTheServiceIsRemoved) {
  server_side_ = ConnectService();
  ASSERT_NE(server_side_, QVE_NO_ID);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_CONNECT) == 1; }, kWait));
  const uint16_t client = app_.Client();

  struct Case {
    const char* body;
    bool with_header;
    const char* answer;
  } cases[] = {{"hello", false, "echo:hello"},
               {"x", true, "echo:x"},  // the caller's header comes back
               {"", true, "echo:"}};   // no body: the callback sees none
  uint16_t send_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CallerHeader caller{};
    caller.Application0 = 41;
    ASSERT_EQ(SendTelegram(QVE_RPC_CLIENTSYNCHRON, send_id, c.body, c.with_header ? &caller : nullptr),
              S_OK);
    Received answer;
    ASSERT_TRUE(Receive(&answer));
    EXPECT_EQ(answer.header.MsgID, QVE_RPC_CLIENTSYNCHRON);
    EXPECT_EQ(answer.header.SendID, send_id);
    EXPECT_EQ(answer.header.Status, 0u);
    EXPECT_EQ(answer.body, c.answer);
    if (c.with_header) {
      EXPECT_EQ(answer.caller.Application0, 41u);  // the caller's own words come back
      EXPECT_EQ(answer.caller.Result, S_OK);
    }
    ++send_id;
  }

  // Server to client, waiting for the answer.
  void* block = nullptr;
  uint32_t length = 0;
  auto sent = std::async(std::launch::async, [&] {
    return server_.send_sync(listen_id_, client, 1, "ping", 4, &block, &length, 0);
  });
  Received request;
  ASSERT_TRUE(Receive(&request));
  EXPECT_EQ(request.header.MsgID, QVE_RPC_SERVERSYNCHRON);
  EXPECT_EQ(request.body, "ping");
  ASSERT_EQ(SendTelegram(QVE_RPC_SERVERSYNCHRON, static_cast<uint16_t>(request.header.SendID), "pong"),
            S_OK);
  ASSERT_EQ(sent.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(sent.get(), S_OK);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(block), length), "pong");
  Free(block);

  // Disconnect: the application hears it, its sends to the client fail.
  ASSERT_EQ(client_.Send(QvEBuildEndTelegram(QVE_RPC_CLIENTDISCONNECT, server_side_, kClientSide,
                                             kConnectID),
                         32),
            S_OK);
  ASSERT_TRUE(
      zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_DISCONNECT) == 1; }, kWait));
  EXPECT_EQ(server_.send_async(listen_id_, client, 0, "x", 1, 0, nullptr, 0), E_FAIL);

  // Removed: the server's listener that no installation uses any more
  // stops, and the client's physical connection runs down.
  ASSERT_EQ(server_.stop_listen(listen_id_), S_OK);
  EXPECT_TRUE(FAILED(server_.stop_listen(listen_id_))) << "the listen id is gone";
  EXPECT_TRUE(client_.WaitRundown(kWait));
}

TEST_F(DuverinRealHarbekTest, CallsToStubsThatDoNotExistGetTheCentralServersErrorAnswer) {
  server_side_ = ConnectService();
  ASSERT_NE(server_side_, QVE_NO_ID);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_CONNECT) == 1; }, kWait));
  const uint32_t service = server_side_ & 0xFFFF0000u;
  const uint32_t client = server_side_ & 0xFFFFu;
  struct Case {
    const char* name;
    uint32_t to;
  } cases[] = {{"another client of the service", service | ((client + 1) & 0xFFFFu)},
               {"another service", (service + 0x10000u) | client}};
  uint16_t send_id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SendTelegram(QVE_RPC_CLIENTSYNCHRON, ++send_id, "lost", nullptr, c.to), S_OK);
    Received answer;
    ASSERT_TRUE(Receive(&answer));
    EXPECT_EQ(answer.header.MsgID, QVE_RPC_CLIENTSYNCHRON);
    EXPECT_EQ(answer.header.SendID, send_id);
    EXPECT_EQ(static_cast<HRESULT>(answer.header.Status), E_FAIL);
  }
  // The connection itself still serves, and the application saw only it.
  ASSERT_EQ(SendTelegram(QVE_RPC_CLIENTSYNCHRON, ++send_id, "after"), S_OK);
  Received answer;
  ASSERT_TRUE(Receive(&answer));
  EXPECT_EQ(answer.header.Status, 0u);
  EXPECT_EQ(answer.body, "echo:after");
  EXPECT_EQ(app_.Count(CAL_SERVER_EVENT_DATA), 1u);
}

TEST_F(DuverinRealHarbekTest, ClientDisconnectFailsAWaitingServerCallAtOnce) {
  server_side_ = ConnectService();
  ASSERT_NE(server_side_, QVE_NO_ID);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_CONNECT) == 1; }, kWait));
  const uint16_t client = app_.Client();
  void* block = nullptr;
  uint32_t length = 0;
  auto sent = std::async(std::launch::async, [&] {
    return server_.send_sync(listen_id_, client, 0, "unanswered", 10, &block, &length, 0);
  });
  // The request reached the client, which leaves instead of answering.
  Received request;
  ASSERT_TRUE(Receive(&request));
  EXPECT_EQ(request.header.MsgID, QVE_RPC_SERVERSYNCHRON);
  ASSERT_EQ(client_.Send(QvEBuildEndTelegram(QVE_RPC_CLIENTDISCONNECT, server_side_, kClientSide,
                                             kConnectID),
                         32),
            S_OK);
  // Well before the call's own time-out (60 s).
  ASSERT_EQ(sent.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(FAILED(sent.get()));
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(
      zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_DISCONNECT) == 1; }, kWait));
}

}  // namespace
