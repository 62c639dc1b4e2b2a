// The Harbek program between two computers (network namespaces): an
// application installed at Harbek on one host over the TCP provider, a
// scripted remote client on the other that speaks telegrams through the
// provider's PAL_ functions. 10000 synchronous calls arrive without loss;
// killing the application gives the client a rundown telegram of its
// logical connection; killing Harbek gives the client one rundown of the
// physical connection.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "central/access/qve_telegram.h"
#include "central/server/harbek_program.h"
#include "central/server/pal_wrapper.h"
#include "central/server/phys_rpc_server.h"
#include "central/server/tests/data_path_app_double.h"
#include "central/server/tests/harbek_host_support.h"
#include "central/server/tests/pal_remote_client.h"
#include "harbek.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/tcp/security/psk_setting.h"

namespace {

using harbek_test::HeaderOf;
using harbek_test::RemoteClient;
using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

const char16_t* const kService = harbek_test::kHostService;
constexpr uint32_t kClientSide = 0x00010001;
constexpr uint16_t kConnectID = 0x0101;
constexpr auto kWait = 20s;

ZYL_CHILD(data_path_host_client) {
  RemoteClient client;
  if (!client.Load()) {
    ChildSay("no provider");
    return 2;
  }
  uint32_t server_side = QVE_NO_ID;
  while (auto line = ChildHear(120s)) {
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "connect") {
      std::string address, port;
      in >> address >> port;
      HRESULT hr = E_FAIL;
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (FAILED(hr = client.Connect(address, port)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);  // the listener may still be starting
      if (FAILED(hr)) {
        ChildSay("connect failed " + std::to_string(hr));
        continue;
      }
      hr = client.Send(QvEBuildConnectRequest(kClientSide, 1, kConnectID, u"remote-station", kService),
                       QVE_CONNECT_REQUEST_SIZE);
      std::vector<uint8_t> answer;
      if (FAILED(hr) || !client.Next(&answer, kWait)) {
        ChildSay("no answer");
        continue;
      }
      server_side = answer.size() >= 36 ? *reinterpret_cast<const uint32_t*>(answer.data() + 32) : QVE_NO_ID;
      ChildSay("connected " + std::to_string(server_side));
    } else if (cmd == "calls") {
      int count = 0;
      in >> count;
      int done = 0;
      for (; done < count; ++done) {
        const uint16_t send_id = static_cast<uint16_t>(done);
        auto* call = static_cast<uint8_t*>(QvETransportAlloc(32 + 4));
        QvETelegramHeader h{QVE_TELEGRAM_VERSION_HEADER, 32, server_side, kClientSide, QVE_NO_ID, 0,
                            send_id, kConnectID, QVE_RPC_CLIENTSYNCHRON, 0, QVE_FLAG_CONTAINERS};
        std::memcpy(call, &h, sizeof(h));
        const uint32_t payload = static_cast<uint32_t>(done);
        std::memcpy(call + 32, &payload, 4);
        if (FAILED(client.Send(reinterpret_cast<QvETelegramHeader*>(call), 36))) break;
        std::vector<uint8_t> answer;
        if (!client.Next(&answer, kWait)) break;
        const QvETelegramHeader a = HeaderOf(answer);
        uint32_t echoed = 0;
        if (answer.size() == 32 + 5 + 4) std::memcpy(&echoed, answer.data() + 37, 4);
        if (a.SendID != send_id || a.Status != 0 || a.MsgID != QVE_RPC_CLIENTSYNCHRON ||
            echoed != payload)
          break;
      }
      ChildSay("calls " + std::to_string(done));
    } else if (cmd == "await-telegram") {
      std::vector<uint8_t> t;
      if (client.Next(&t, kWait)) {
        const QvETelegramHeader h = HeaderOf(t);
        ChildSay("telegram " + std::to_string(h.MsgID) + " " + std::to_string(h.SendToID) + " " +
                 std::to_string(h.ConnectID));
      } else {
        ChildSay("no telegram");
      }
    } else if (cmd == "await-rundown") {
      ChildSay(client.WaitRundown(kWait) ? "rundown" : "no rundown");
    } else if (cmd == "rundowns") {
      ChildSay("rundowns " + std::to_string(client.Rundowns()));
    }
  }
  return 0;
}

class DataPathHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = zyl::test::TestNetwork::Unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(hosts_.Start(kPort), "");
    ASSERT_EQ(hosts_.StartApp(), "");
    client_ = hosts_.net->StartChild(1, "data_path_host_client");
    ASSERT_TRUE(client_.WriteLine("connect " + zyl::test::TestNetwork::Address(0) + " " + kPort));
    auto connected = client_.ReadLine(3 * kWait);
    ASSERT_TRUE(connected.has_value());
    ASSERT_EQ(connected->rfind("connected ", 0), 0u) << *connected;
    ASSERT_NE(*connected, "connected " + std::to_string(QVE_NO_ID));
  }
  void TearDown() override {
    if (client_.valid()) {
      client_.CloseInput();
      client_.Wait(kWait);
    }
    hosts_.Stop();
  }
  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = kWait) {
    if (!client_.WriteLine(command)) return "";
    return client_.ReadLine(timeout).value_or("");
  }

  static constexpr const char* kPort = "47311";
  harbek_test::HarbekHosts hosts_;
  ChildProcess& harbek_ = hosts_.harbek;
  ChildProcess& app_ = hosts_.app;
  ChildProcess client_;
};

TEST_F(DataPathHostTest, TenThousandCallsArriveWithoutLoss) {
  EXPECT_EQ(Ask("calls 10000", 300s), "calls 10000");
}

TEST_F(DataPathHostTest, KillingTheApplicationRunsDownTheLogicalConnection) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  ::kill(app_.pid(), SIGKILL);
  app_.Wait(kWait);
  // The installation goes with the process; its client hears the rundown
  // of its logical connection (the idle listener then stops as well).
  EXPECT_EQ(Ask("await-telegram"),
            "telegram 3 " + std::to_string(kClientSide) + " " + std::to_string(kConnectID));
  // The listener that no installation uses any more stops after the
  // rundown telegram has left.
  EXPECT_EQ(Ask("await-rundown"), "rundown");
}

TEST_F(DataPathHostTest, KillingHarbekGivesTheClientOneRundown) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  ::kill(harbek_.pid(), SIGKILL);
  harbek_.Wait(kWait);
  EXPECT_EQ(Ask("await-rundown"), "rundown");
  EXPECT_EQ(Ask("rundowns"), "rundowns 1");
}

}  // namespace
