// The state document of a service in a pair on two computers, with a
// redundancy state server's client on a third: the viewer on the master's
// computer gets the partner links, the sampled values and the multi-client
// by its name, escaped, from the service itself. Each server's monitor has
// its terminal-bus adapter connected (the child tandrel_service_host stands
// in for it, tandrel_service_hosts.cpp), so that the gateway ping through
// the ping library answers reachable: the multi-client then counts in the
// value of the server it announced itself to.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "central/access/tests/cal_road_support.h"
#include "platform/base/utf.h"
#include "redundancy/control/redundancy_eval.h"
#include "redundancy/control/tests/diagnosis_viewer.h"
#include "redundancy/control/tests/multi_client_child.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using tandrel_test::StateDocument;
using zyl::test::ChildProcess;
using zyl::test::TestNetwork;

// The multi-client's name: characters that XML reserves, within the 15 an
// entry keeps.
constexpr char kClientName[] = "RS<&>\"'";

}  // namespace

// The viewer on a computer whose service runs. args: the name of a
// multi-client. Says "document <text>" (its line ends as spaces) for the
// first well-formed state document that lists that multi-client while the
// server is master or standby with a stable value that differs from its
// partner's and both partner links are up, or "no document" after two
// minutes; "no viewer" when the service's handshake objects never came.
ZYL_CHILD(tandrel_state_viewer) {
  tandrel_test::TestViewer viewer;
  if (!zyl::test::WaitUntil([&] { return viewer.Open() || (viewer.Close(), false); }, 60s)) {
    zyl::test::ChildSay("no viewer");
    return 2;
  }
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    std::u16string document = viewer.NextDocument(5000);
    if (document.find(u"<Data type=\"2\">") == std::u16string::npos) continue;
    const std::optional<StateDocument> parsed = tandrel_test::ParseStateDocument(document);
    if (!parsed || parsed->values.at("Stable") != "1") continue;
    const std::string role = parsed->values.at("State");
    if ((role != "2" && role != "3") ||
        parsed->values.at("Validation") == parsed->values.at("PartnerValidation"))
      continue;
    bool listed = false;
    for (const auto& client : parsed->multi_clients) listed |= client.at("Name") == args.at(0);
    if (!listed) continue;
    // Both partner links up: on a loaded machine a link may be between a
    // drop and its reconnect when a document is written, and the document
    // then rightly shows it down.
    if (parsed->values.at("Client2PState") != "1" || parsed->values.at("Server2PState") != "1") continue;
    std::string line = zyl::platform::Utf16ToUtf8Lossy(document);
    for (char& c : line)
      if (c == '\n') c = ' ';
    zyl::test::ChildSay("document " + line);
    return 0;
  }
  zyl::test::ChildSay("no document");
  return 3;
}

namespace {

// The next line of `child` that begins with `prefix`, or "<none>".
std::string NextLine(ChildProcess& child, const std::string& prefix, std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto line = child.ReadLine(wait);
    if (!line) break;
    if (line->rfind(prefix, 0) == 0) return *line;
  }
  return "<none>";
}

class TandrelDocumentHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
    net_ = std::make_unique<TestNetwork>(3);
    ASSERT_TRUE(net_->ok()) << net_->error();
  }
  void TearDown() override {
    for (ChildProcess* child : {&client_, &viewer_, &servers_[0], &servers_[1]}) {
      if (!child->valid()) continue;
      child->CloseInput();
      EXPECT_TRUE(child->Wait(120s).has_value());
    }
    net_.reset();
  }

  std::unique_ptr<TestNetwork> net_;
  ChildProcess servers_[2];
  ChildProcess client_;
  ChildProcess viewer_;
};

TEST_F(TandrelDocumentHostsTest, TheDocumentShowsThePartnerLinksTheSamplesAndTheMultiClient) {
  for (int host = 0; host < 2; ++host)
    servers_[host] = net_->StartChild(host, "tandrel_service_host", {std::to_string(host)});
  for (int host = 0; host < 2; ++host)
    ASSERT_EQ(NextLine(servers_[host], "connected", 120s), "connected") << host;
  // Host 0 sees the pair formed: one master, one standby.
  std::string states;
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        states = NextLine(servers_[0], "states ", 120s);
        return states == "states 2 3" || states == "states 3 2" || states == "<none>";
      },
      150s));
  ASSERT_NE(states, "<none>");

  // The multi-client announces itself to the master: its weight widens the
  // master's lead and moves no role. (Its weight exceeds the hysteresis, so
  // a standby would take over, and a document of that moment can show the
  // switch half done.)
  const int master = states == "states 2 3" ? 0 : 1;
  client_ = net_->StartChild(
      2, "tandrel_multi_client",
      {kClientName, zyl::platform::Utf16ToUtf8Lossy(rpc_lib_road::kTestComputers[master]),
       std::to_string(0x07030000)});
  ASSERT_EQ(NextLine(client_, "announced", 120s), "announced");
  viewer_ = net_->StartChild(master, "tandrel_state_viewer", {kClientName});
  const std::string line = NextLine(viewer_, "document ", 150s);
  ASSERT_NE(line, "<none>");
  const std::optional<StateDocument> doc =
      tandrel_test::ParseStateDocument(zyl::platform::Utf8ToUtf16Lossy(line.substr(9)));
  ASSERT_TRUE(doc.has_value()) << line;

  EXPECT_EQ(doc->order, tandrel_test::kStateDocumentOrder) << line;
  ASSERT_EQ(doc->multi_clients.size(), 1u) << line;
  EXPECT_EQ(doc->multi_clients[0].at("Name"), kClientName);
  EXPECT_FALSE(doc->multi_clients[0].at("ClientID").empty());
  EXPECT_EQ(doc->values.at("NumberOfMultiClients"), "1") << line;
  // Both partner links up (the viewer waits for that), with their
  // connection identifiers.
  EXPECT_NE(doc->values.at("PartnerClientID"), "-1") << line;
  EXPECT_NE(doc->values.at("PartnerServerID"), "-1") << line;
  const std::string role = doc->values.at("State");
  EXPECT_EQ(doc->values.at("PartnerState"), role == "2" ? "3" : "2") << line;
  // The same links on both servers, the terminal bus reachable on both
  // (the default weights): this server's value exceeds its partner's by the
  // multi-client's weight, which counts only while the gateway ping answers
  // reachable.
  const zyl::redundancy::EvalWeights weights;
  EXPECT_EQ(std::stod(doc->values.at("PartnerValidation")),
            static_cast<double>(weights.ClientWeight + weights.ServerWeight + weights.LANWeight))
      << line;
  EXPECT_EQ(
      std::stod(doc->values.at("Validation")) - std::stod(doc->values.at("PartnerValidation")),
      static_cast<double>(weights.MCWeight))
      << line;
  // A stable value: its sample's frequency lies in [1, FreqLevel).
  const double frequency = std::stod(doc->values.at("Frequency"));
  EXPECT_GE(frequency, 1.0) << line;
  EXPECT_LT(frequency, 1.001) << line;
  EXPECT_TRUE(doc->applications.empty()) << line;
}

}  // namespace
