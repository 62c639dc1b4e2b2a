// The library across two test hosts, each with its monitor and its agent:
// host A's agent publishes A's project list through the library; a program
// on host B sees the projects as objects of A and runs commands on A's
// type server, directly and through the library's remote commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "discovery/tests/host_agent.h"
#include "monitor/quarrin/ostlin_type.h"
#include "ostrig.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/module/module.h"
#include "platform/net/net_links.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::discovery::Text;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::Narrow;
using zyl::test::TestNetwork;
using zyl::test::WaitUntil;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

using zyl::test::PutText;
void PutProject(const std::u16string& dsn, const std::u16string& name, const std::u16string& path) {
  const std::u16string key = std::u16string(quarrin::kProjectListKey) + u"\\" + dsn;
  PutText(key.c_str(), u"DSN", dsn);
  PutText(key.c_str(), u"Name", name);
  PutText(key.c_str(), u"FullPath", path);
}

// Inside a host: args: computer name, role ("a" or "b"), address. Both
// configure the discovery and start their agent. Role a publishes a project
// list (one project present, one gone), then on the line "peer" says whether
// its agent lists HOSTB, until another line; role b waits for A's project,
// then on the line "command" runs commands on A and reports each step.
ZYL_CHILD(quarrin_host) {
  const std::u16string name = Wide(args.at(0));
  const bool a = args.at(1) == "a";
  if (const int failed = zyl::test::ConfigureHostDiscovery(name, args.at(2))) return failed;
  if (a) {
    // In the host's instance, which goes with the host.
    const char* instance = getenv("ZYL_ROOT");
    if (instance == nullptr) return 7;
    const std::string present = std::string(instance) + "/plant.qpj";
    std::ofstream(present) << "project";
    PutProject(u"PLANT", u"Plant", Wide(present));
    PutProject(u"GONE", u"Gone", Wide(present + ".missing"));
    if (FAILED(CODIType::registerType(quarrin::kProjectTypeRegistration))) return 8;
  }
  IOstrigComp* kept = nullptr;
  if (const int failed = zyl::test::StartConfiguredAgent(&kept)) return failed;
  if (a) {
    ChildSay("started");
    for (std::optional<std::string> line; (line = ChildHear(240s)) && *line == "peer";)
      ChildSay(zyl::test::AgentListsComputer(u"HOSTB", 60s) ? "peer listed" : "peer not listed");
  } else {
    const auto projects = [] {
      Text list;
      odi_getObjectList(u"QuarrinHosts",
                        u"<Filter><Computer>HOSTA</Computer><Type>OstlinProject</Type></Filter>",
                        list.out());
      return list.str();
    };
    const bool listed = WaitUntil(
        [&] { return projects().find(u"HOSTA:OstlinProject:Plant:PLANT") != std::u16string::npos; },
        90s);
    ChildSay(listed ? "project listed" : "project not listed: " + Narrow(projects()));
    ChildSay(projects().find(u"GONE") == std::u16string::npos ? "gone not listed" : "gone listed");
    if (ChildHear(240s).value_or("") != "command") return 9;
    // The command goes to the address HOSTA announced: the projects may have
    // come in a list whose announcement this agent missed.
    ChildSay(zyl::test::AgentListsComputer(u"HOSTA", 60s) ? "host listed" : "host not listed");
    Text reply;
    LONG executor = -1;
    const HRESULT hr = odi_sendCommand(u"QuarrinHosts", u"HOSTA", u"OstlinProject",
                                       u"<TestCommand/>", 20000, reply.out(), &executor);
    ChildSay("command " + std::to_string(static_cast<unsigned>(hr)) + " " +
             std::to_string(executor) + " " +
             (reply.str().find(u"ReplyTestCommand") != std::u16string::npos ? "answer"
                                                                            : Narrow(reply.str())));
    // The library's remote command, through both agents.
    HMODULE library = LoadLibraryW(u"Quarrin.dll");
    using Command = HRESULT (*)(const WCHAR*, BSTR*);
    const auto remote =
        library ? reinterpret_cast<Command>(GetProcAddress(library, "RemoteCommand")) : nullptr;
    Text answer;
    const HRESULT routed =
        remote ? remote(
                     u"<TestCommand><Receiver>HOSTA</Receiver><ProcessContext>OSTRIG</"
                     u"ProcessContext></TestCommand>",
                     answer.out())
               : E_FAIL;
    ChildSay("remote " + std::to_string(static_cast<unsigned>(routed)) + " " +
             (answer.str().find(u"ReplyTestCommand") != std::u16string::npos
                  ? "answer"
                  : Narrow(answer.str())));
    if (library) FreeLibrary(library);
  }
  kept->Release();
  CoUninitialize();
  return 0;
}

TEST(QuarrinHostsTest, ProjectsOfOneHostAreObjectsOnTheOtherAndItsTypeServerAnswers) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  auto net = std::make_unique<TestNetwork>(2);
  ASSERT_TRUE(net->ok()) << net->error();
  std::vector<ChildProcess> monitors;
  for (int host = 0; host < 2; ++host)
    monitors.push_back(net->StartProgram(host, VIGREM_PROGRAM, {"-debug"}));
  ChildProcess a = net->StartChild(0, "quarrin_host", {"HOSTA", "a", TestNetwork::Address(0)});
  ASSERT_EQ(a.ReadLine(90s).value_or("no answer"), "started");
  ChildProcess b = net->StartChild(1, "quarrin_host", {"HOSTB", "b", TestNetwork::Address(1)});
  EXPECT_EQ(b.ReadLine(150s).value_or("no answer"), "project listed");
  EXPECT_EQ(b.ReadLine(30s).value_or("no answer"), "gone not listed");
  // A sends a command's reply to B's computer at the address B announced and
  // drops it while it has none; so B commands A once A lists B. (B's own
  // announcement may have come before A's agent listened; A then learns of
  // B from the answer to A's announcement, sent after a random delay of up
  // to four seconds.) Likewise B sends the command to A's address, so B
  // commands once it lists A: A's projects alone do not give it.
  a.WriteLine("peer");
  EXPECT_EQ(a.ReadLine(90s).value_or("no answer"), "peer listed");
  b.WriteLine("command");
  EXPECT_EQ(b.ReadLine(70s).value_or("no answer"), "host listed");
  EXPECT_EQ(b.ReadLine(40s).value_or("no answer"), "command 0 0 answer");
  EXPECT_EQ(b.ReadLine(40s).value_or("no answer"), "remote 0 answer");
  EXPECT_EQ(b.Wait(30s).value_or(-1), 0);
  a.WriteLine("quit");
  EXPECT_EQ(a.Wait(30s).value_or(-1), 0);
  zyl::test::EndHosts(&monitors, &net);
}

}  // namespace
