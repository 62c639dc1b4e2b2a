// The Harbek program between two computers (network namespaces): an
// application installed at Harbek on one host over the TCP provider, a
// scripted remote client on the other that speaks telegrams through the
// provider's PAL_ functions. 10000 synchronous calls arrive without loss;
// a second client killed in the middle of its calls leaves the first
// client's calls going; killing the application gives the client a
// rundown telegram of its logical connection; killing Harbek gives the
// client one rundown of the physical connection.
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

#include "central/access/channel/qve_telegram.h"
#include "central/server/harbek_program.h"
#include "central/server/pal_wrapper.h"
#include "central/server/phys_rpc_server.h"
#include "central/server/tests/data_path_app_double.h"
#include "central/server/tests/harbek_host_support.h"
#include "central/server/tests/pal_remote_client.h"
#include "common/security/psk_setting.h"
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

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

using harbek_test::kClientSide;
using harbek_test::kConnectID;
constexpr auto kWait = 20s;

class DataPathHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = zyl::test::TestNetwork::Unavailable()) { GTEST_SKIP() << *why; }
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
  // Another remote client on the second host, connected.
  ChildProcess ConnectAnother() {
    ChildProcess other = hosts_.net->StartChild(1, "data_path_host_client");
    EXPECT_TRUE(other.WriteLine("connect " + zyl::test::TestNetwork::Address(0) + " " + kPort));
    const std::string connected = other.ReadLine(3 * kWait).value_or("");
    EXPECT_EQ(connected.rfind("connected ", 0), 0u) << connected;
    return other;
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

TEST_F(DataPathHostTest, AClientKilledInTheMiddleOfItsCallsLeavesTheOtherClientsCallsGoing) {
  ChildProcess victim = ConnectAnother();
  ASSERT_FALSE(HasFailure());
  // Calls one after another until it is killed; the other client calls
  // meanwhile, so the kill meets calls of both on their way.
  ASSERT_TRUE(victim.WriteLine("calls 100000000"));
  EXPECT_EQ(Ask("calls 2000", 300s), "calls 2000");
  ::kill(victim.pid(), SIGKILL);
  victim.Wait(kWait);
  // The application hears the rundown of the killed client's logical
  // connection only; the other client's calls go on as before.
  EXPECT_EQ(hosts_.AskApp("await rundown"), "notice rundown");
  EXPECT_EQ(Ask("calls 2000", 300s), "calls 2000");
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
