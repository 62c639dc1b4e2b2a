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

using namespace std::chrono_literals;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

const char16_t* const kService = harbek_test::kHostService;
constexpr uint32_t kClientSide = 0x00010001;
constexpr uint16_t kConnectID = 0x0101;
constexpr auto kWait = 20s;

// The remote client: one physical connection through the provider, one
// logical connection to the service, then scripted calls.
class RemoteClient {
 public:
  bool Load() {
    HMODULE grendam = LoadLibraryW(u"Grendam_x64.dll");
    if (grendam == nullptr) return false;
    connect_ = reinterpret_cast<PFN_PAL_Connect>(GetProcAddress(grendam, "PAL_Connect"));
    send_ = reinterpret_cast<PFN_PAL_Send>(GetProcAddress(grendam, "PAL_Send"));
    return connect_ && send_;
  }
  static HRESULT Callback(ULONG64, DWORD event, void* data, DWORD length, ULONG64 context) {
    auto* self = reinterpret_cast<RemoteClient*>(context);
    std::lock_guard<std::mutex> lock(self->lock_);
    if (event == PAL_RUNDOWN) {
      ++self->rundowns_;
    } else if (event == PAL_DATA && data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      if (QvEIsContainer(bytes, length)) {
        QvEForEachContainerTelegram(
            bytes, length,
            [](void* c, const uint8_t* t, uint32_t n) {
              static_cast<RemoteClient*>(c)->received_.emplace_back(t, t + n);
            },
            self);
      } else if (length >= sizeof(QvETelegramHeader)) {
        self->received_.emplace_back(bytes, bytes + length);
      }
    }
    self->changed_.notify_all();
    return S_OK;
  }
  HRESULT Connect(const std::string& address, const std::string& port) {
    return connect_(zyl::platform::Utf8ToUtf16Lossy(address).c_str(),
                    zyl::platform::Utf8ToUtf16Lossy(port).c_str(), &Callback, QvETransportAlloc,
                    QvETransportFree, reinterpret_cast<ULONG64>(this), &connection_);
  }
  HRESULT Send(QvETelegramHeader* telegram, uint32_t length) {
    return send_(connection_, telegram, length);
  }
  // The next telegram received, waited for up to `timeout`.
  bool Next(std::vector<uint8_t>* telegram, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!changed_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return false;
    *telegram = std::move(received_.front());
    received_.pop_front();
    return true;
  }
  bool WaitRundown(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return rundowns_ > 0; });
  }
  int Rundowns() {
    std::lock_guard<std::mutex> lock(lock_);
    return rundowns_;
  }

 private:
  PFN_PAL_Connect connect_ = nullptr;
  PFN_PAL_Send send_ = nullptr;
  ULONG64 connection_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> received_;
  int rundowns_ = 0;
};

QvETelegramHeader HeaderOf(const std::vector<uint8_t>& t) {
  QvETelegramHeader h{};
  std::memcpy(&h, t.data(), sizeof(h));
  return h;
}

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
