// The HTTP transport inside the real central communication server, on two
// test computers (network namespaces). On the first: the Harbek program,
// which loads the HTTP server provider for protocol 2 as its protocol key
// names it, the application double installed on HTTP, and the web-server
// host with the bridge (its own process, listening on every address). The
// scripted remote client speaks telegrams through the HTTP client provider
// to the bridge, from the first computer (loopback) or from the second.
#include <signal.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "central/access/channel/qve_telegram.h"
#include "central/server/pal_wrapper.h"
#include "central/server/tests/harbek_host_support.h"
#include "platform/base/utf.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/http/server/tests/selvorn_harness.h"

namespace {

using namespace std::chrono_literals;
using harbek_test::kClientSide;
using harbek_test::kConnectID;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::TestNetwork;

constexpr const char* kTcpPort = "47312";
constexpr const char* kBridgePath = "/ZylWebBridge/Nesbrin.dll";
constexpr const char16_t* kBridgeKey = u"Software\\Halvorn\\ZYL\\Nesbrin";
constexpr const char16_t* kClientKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Haskel";
constexpr auto kWait = 20s;
// The client's receive time-out, in seconds: a receive that gets nothing
// for this long (less up to one 2 s watchdog cycle) expires, and with its
// last receive the client's connection. Wake-ups come every 1 to 2 s.
constexpr DWORD kReceiveTimeout = 8;

// Settings beside the TCP ones. Every computer: a short receive time-out
// of the client provider, so that an ended response runs the client down
// within a few seconds. The server computer ("server"): the HTTP provider
// on protocol 2, wake-ups every second on idle sessions, and a reconnect
// threshold of the bridge low enough that a few hundred calls move the
// session to new receive requests many times.
ZYL_CHILD(harbek_http_setup) {
  selvorn_test::SetDword(kClientKey, u"ReceiveTimeout", kReceiveTimeout);
  if (!args.empty() && args[0] == "server") {
    const std::u16string protocol = HarbekPALWrapper::ProtocolKey(2);
    selvorn_test::SetString(protocol.c_str(), u"ServerDLL64", u"Selvorn_x64.dll");
    selvorn_test::SetString(protocol.c_str(), u"Name", u"HTTP");
    selvorn_test::SetDword(selvorn_test::kSelvornKey, u"WakeUpTimeout", 1000);
    selvorn_test::SetDword(kBridgeKey, u"ReconnectBytes", 1024);
    // The clients speak to the web host without credentials.
    selvorn_test::SetDword(u"Software\\Halvorn\\ZYL\\WebHost", u"AllowAnonymous", 1);
  }
  ChildSay("ok");
  return 0;
}

size_t Collect(char* data, size_t size, size_t count, void* page) {
  static_cast<std::string*>(page)->append(data, size * count);
  return size * count;
}

long Counter(const std::string& page, const std::string& name) {
  const std::string label = name + "</td><td>";
  const size_t at = page.find(label);
  return at == std::string::npos ? -1 : std::atol(page.c_str() + at + label.size());
}

// The bridge's statistics page as a local client sees it: answers
// "statistics <max connections> <current connections>" or "failed".
ZYL_CHILD(bridge_statistics) {
  if (args.empty()) return 2;
  std::string page;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 3;
  curl_easy_setopt(curl, CURLOPT_URL, (args[0] + "?statistics").c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK || status != 200) {
    ChildSay("failed " + std::to_string(result) + " " + std::to_string(status));
    return 0;
  }
  ChildSay("statistics " + std::to_string(Counter(page, "Max connections")) + " " +
           std::to_string(Counter(page, "Current connections")));
  return 0;
}

struct Place {
  const char* name;
  int client_host;
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

class HarbekHttpTest : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    ASSERT_EQ(hosts_.Start(kTcpPort), "");
    for (int host : {0, 1}) {
      ChildProcess setup = hosts_.net->StartChild(host, "harbek_http_setup", {host == 0 ? "server" : "client"});
      ASSERT_TRUE(setup.WaitForLine("ok", kWait));
      ASSERT_EQ(setup.Wait(kWait), std::optional<int>(0));
    }
    // Installed on HTTP alone; Harbek loads the provider for it.
    ASSERT_EQ(hosts_.StartApp("4"), "");
    web_ = hosts_.net->StartProgram(
        0, ZYLWEBHOST_PATH,
        {"--address", "0.0.0.0", "--port", "0", "--extension", std::string(kBridgePath) + "=" + NESBRIN_PATH});
    auto ready = web_.ReadLine(kWait);
    ASSERT_TRUE(ready.has_value());
    ASSERT_EQ(ready->rfind("ready ", 0), 0u) << *ready;
    port_ = ready->substr(6);

    const int host = GetParam().client_host;
    const std::string address = host == 0 ? "127.0.0.1" : TestNetwork::Address(0);
    client_ = hosts_.net->StartChild(host, "data_path_host_client", {"Haskel_x64.dll"});
    url_ = "http://" + address + ":" + port_ + "/";
    const std::string connected = Ask("connect " + url_ + " 0", 3 * kWait);
    ASSERT_EQ(connected.rfind("connected ", 0), 0u) << connected;
    ASSERT_NE(connected, "connected " + std::to_string(QVE_NO_ID));
  }

  void TearDown() override {
    if (client_.valid()) {
      client_.CloseInput();
      EXPECT_EQ(client_.Wait(kWait), std::optional<int>(0));
    }
    if (web_.valid()) {
      web_.CloseInput();
      EXPECT_EQ(web_.Wait(kWait), std::optional<int>(0));
    }
    hosts_.Stop();
  }

  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = kWait) {
    if (!client_.WriteLine(command)) return "";
    return client_.ReadLine(timeout).value_or("");
  }

  // "statistics <max> <current>" of the bridge, read on the server computer.
  std::string Statistics() {
    ChildProcess child =
        hosts_.net->StartChild(0, "bridge_statistics", {"http://127.0.0.1:" + port_ + kBridgePath});
    std::string line = child.ReadLine(kWait).value_or("silent");
    child.Wait(kWait);
    return line;
  }

  // The bridge's counts of responses: the most at one time, and now (-1
  // when the page could not be read; `line` says what came).
  struct Counts {
    int max = -1;
    int current = -1;
    std::string line;
  };
  Counts ResponseCounts() {
    Counts c;
    c.line = Statistics();
    if (std::sscanf(c.line.c_str(), "statistics %d %d", &c.max, &c.current) != 2) c.max = c.current = -1;
    return c;
  }
  // Waits until `current` responses are open (a response that a resume
  // replaced ends a little after the new one came); the counts then.
  Counts WaitForResponses(int current) {
    Counts last;
    if (!zyl::test::WaitUntil([&] { return (last = ResponseCounts()).current == current; }, kWait))
      ADD_FAILURE() << "expected " << current << " open responses, last answer \"" << last.line << "\"";
    return last;
  }

  std::string RundownTelegram() const {
    return "telegram 3 " + std::to_string(kClientSide) + " " + std::to_string(kConnectID);
  }

  harbek_test::HarbekHosts hosts_;
  ChildProcess web_;
  ChildProcess client_;
  std::string port_;
  std::string url_;  // of the bridge, as the client reaches it
};

TEST_P(HarbekHttpTest, FullSessionResumesAndEndsByTheClient) {
  // Calls and their answers both ways; the answers pass the lowered
  // reconnect threshold again and again, so the session resumes on new
  // receive requests without losing a call.
  EXPECT_EQ(Ask("calls 300", 120s), "calls 300");
  // The replaced responses end; one stays.
  EXPECT_GE(WaitForResponses(1).max, 2);

  // A message the application sends on its own.
  EXPECT_EQ(hosts_.AskApp("send 6 77 unasked"), "sent 0");
  EXPECT_EQ(Ask("await-telegram"), "telegram 6 " + std::to_string(kClientSide) + " " + std::to_string(kConnectID));
  EXPECT_EQ(Ask("calls 5"), "calls 5");

  // The client ends: the bridge's responses go and the application hears
  // that its client has gone.
  EXPECT_EQ(Ask("disconnect"), "disconnected 0");
  EXPECT_EQ(hosts_.AskApp("await rundown"), "notice rundown");
  WaitForResponses(0);
  // The provider runs its own connection down once on a disconnect.
  EXPECT_EQ(Ask("rundowns"), "rundowns 1");
}

TEST_P(HarbekHttpTest, AMalformedTelegramEndsOnlyTheSessionThatSentIt) {
  // A second client on the server computer, with a logical connection too.
  ChildProcess other = hosts_.net->StartChild(0, "data_path_host_client", {"Haskel_x64.dll"});
  ASSERT_TRUE(other.WriteLine("connect http://127.0.0.1:" + port_ + "/ 0"));
  const std::string connected = other.ReadLine(3 * kWait).value_or("");
  ASSERT_EQ(connected.rfind("connected ", 0), 0u) << connected;
  ASSERT_EQ(Ask("calls 10"), "calls 10");

  // Harbek refuses the telegram; the provider ends that client's session
  // and the client runs its connection down.
  EXPECT_EQ(Ask("garbage 64"), "garbage 0");
  EXPECT_EQ(Ask("await-rundown"), "rundown");
  EXPECT_EQ(hosts_.AskApp("await rundown"), "notice rundown");

  // The other session carries on.
  ASSERT_TRUE(other.WriteLine("calls 20"));
  EXPECT_EQ(other.ReadLine(kWait), std::optional<std::string>("calls 20"));
  WaitForResponses(1);
  ASSERT_TRUE(other.WriteLine("rundowns"));
  EXPECT_EQ(other.ReadLine(kWait), std::optional<std::string>("rundowns 0"));
  other.CloseInput();
  EXPECT_EQ(other.Wait(kWait), std::optional<int>(0));
}

TEST_P(HarbekHttpTest, WakeUpsKeepAnIdleSessionAlive) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  // Idle while the client waits 20 s for a rundown: without the provider's
  // wake-ups it would have come after one receive time-out.
  EXPECT_EQ(Ask("await-rundown", 2 * kWait), "no rundown");
  EXPECT_EQ(Ask("calls 10"), "calls 10");
}

TEST_P(HarbekHttpTest, HarbekEndsTheSessionWhenItsLastApplicationGoes) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  ::kill(hosts_.app.pid(), SIGKILL);
  hosts_.app.Wait(kWait);
  // The logical connection's rundown travels to the client, then the idle
  // listener stops and the provider ends the HTTP session.
  EXPECT_EQ(Ask("await-telegram"), RundownTelegram());
  EXPECT_EQ(Ask("await-rundown"), "rundown");
  WaitForResponses(0);
}

TEST_P(HarbekHttpTest, HarbekStoppingEndsTheSession) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  ::kill(hosts_.harbek.pid(), SIGTERM);
  EXPECT_EQ(hosts_.harbek.Wait(kWait), std::optional<int>(0));
  EXPECT_EQ(Ask("await-rundown"), "rundown");
  EXPECT_EQ(Ask("rundowns"), "rundowns 1");
  WaitForResponses(0);
}

TEST_P(HarbekHttpTest, HarbekKilledMakesTheBridgeEndTheSession) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  ::kill(hosts_.harbek.pid(), SIGKILL);
  EXPECT_TRUE(hosts_.harbek.Wait(kWait).has_value());
  EXPECT_EQ(Ask("await-rundown"), "rundown");
  EXPECT_EQ(Ask("rundowns"), "rundowns 1");
  WaitForResponses(0);
}

TEST_P(HarbekHttpTest, TheBridgeReachesAHarbekThatCameBack) {
  ASSERT_EQ(Ask("calls 10"), "calls 10");
  ::kill(hosts_.harbek.pid(), SIGKILL);
  EXPECT_TRUE(hosts_.harbek.Wait(kWait).has_value());
  ASSERT_EQ(Ask("await-rundown"), "rundown");
  // The application went with its server; both start again, and the same
  // bridge finds the new provider for a new session.
  hosts_.app.CloseInput();
  hosts_.app.Wait(kWait);
  ASSERT_EQ(hosts_.StartHarbek(), "");
  ASSERT_EQ(hosts_.StartApp("4"), "");
  const std::string connected = Ask("connect " + url_ + " 0", 3 * kWait);
  ASSERT_EQ(connected.rfind("connected ", 0), 0u) << connected;
  EXPECT_EQ(Ask("calls 10"), "calls 10");
  WaitForResponses(1);
}

INSTANTIATE_TEST_SUITE_P(ClientPlaces, HarbekHttpTest,
                         ::testing::Values(Place{"Loopback", 0}, Place{"OtherHost", 1}),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

}  // namespace
