// The discovery library across two test hosts, each with its monitor and
// its agent program: host A's program lists host B's computer and objects
// through its own agent, and runs a command on host B whose reply comes
// back through both agents.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "discovery/tests/host_agent.h"
#include "discovery/xml/xml_dom.h"
#include "ostrig.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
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
using zyl::test::AgentListsComputer;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::EndHosts;
using zyl::test::PutDword;
using zyl::test::PutText;
using zyl::test::Narrow;
using zyl::test::TestNetwork;
using zyl::test::WaitUntil;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Inside a host: args: computer name, peer's name, role ("a" or "b").
// Configures the host's instance, starts the agent through the library and
// keeps it. Role b publishes an object, then on the line "peer" says whether
// its agent lists the peer and on "publish" publishes two more objects;
// role a waits until the peer and its object are listed, then on the line
// "command" runs a command on the peer, and reports each step.
ZYL_CHILD(scarrow_host) {
  const std::u16string name = Wide(args.at(0)), peer = Wide(args.at(1));
  const bool a = args.at(2) == "a";
  IOstrigComp* kept = nullptr;
  if (const int failed = zyl::test::StartHostAgent(name, args.at(3), &kept)) return failed;
  int code = 0;
  if (!a) {
    CODIType provider(u"TestType", u"HostB");
    LONG id = -1;
    if (FAILED(provider.createObject(u"PumpB", u"<Data><State>Running</State></Data>", &id))) code = 5;
    ChildSay(code == 0 ? "published" : "not published");
    for (std::optional<std::string> line;
         (line = ChildHear(240s)) && (*line == "publish" || *line == "peer");) {
      if (*line == "peer") {
        ChildSay(AgentListsComputer(peer, 60s) ? "peer listed" : "peer not listed");
        continue;
      }
      LONG more = -1;
      const bool done = SUCCEEDED(provider.createObject(u"PumpD", u"<Data><State>On</State></Data>", &more)) &&
                        SUCCEEDED(provider.createObject(u"PumpC", u"<Data><State>On</State></Data>", &more));
      ChildSay(done ? "published more" : "not published");
    }
  } else {
    const bool known = AgentListsComputer(peer, 40s);
    ChildSay(known ? "peer listed" : "peer not listed");
    const std::u16string object = peer + u":TestType:PumpB:";
    const bool listed = known && WaitUntil(
                                     [&] {
                                       Text list;
                                       return SUCCEEDED(odi_getObjectList(u"HostTest", nullptr, list.out())) &&
                                              list.str().find(object) != std::u16string::npos;
                                     },
                                     60s);
    ChildSay(listed ? "object listed" : "object not listed");
    if (ChildHear(240s).value_or("") != "command") return 6;
    Text result;
    LONG executor = 0;
    const HRESULT hr = odi_sendCommand(u"ScarrowHosts", peer.c_str(), u"Built-In", u"<GetObjectList/>", 20000,
                                       result.out(), &executor);
    ChildSay("command " + std::to_string(static_cast<unsigned>(hr)) + " " +
             std::to_string(static_cast<unsigned>(executor)) + " " +
             (result.str().find(u"PumpB") != std::u16string::npos ? "answer" : "no answer"));
    DWORD address = 0;
    const HRESULT resolved = odi_resolveComputerName(u"HostTest", peer.c_str(), &address, nullptr);
    ChildSay("resolved " + std::to_string(static_cast<unsigned>(resolved)) + " " +
             Narrow(zyl::discovery::AddressText(address)));
    // Objects of the other computer reach a sink through its filter.
    struct Sink : CODISink {
      void onCreateObject(void*, const WCHAR* object, const WCHAR*) override {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(Narrow(object ? object : u""));
      }
      std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
      }
      std::mutex lock;
      std::vector<std::string> seen;
    } sink;
    const std::u16string filter = u"<Filter><Computer>" + peer + u"</Computer><Name>PumpC</Name></Filter>";
    ChildSay(sink.advise(u"HostSink", filter.c_str()) == S_OK ? "advised" : "not advised");
    const bool delivered = WaitUntil([&] { return !sink.Seen().empty(); }, 30s);
    const std::vector<std::string> seen = sink.Seen();
    std::string text;
    for (const std::string& object : seen) text += " " + object;
    ChildSay(delivered ? "events" + text : "no events");
    sink.unadvise();
  }
  kept->Release();
  CoUninitialize();
  return code;
}

TEST(ScarrowHostsTest, AProgramOnOneHostListsAndCommandsTheOtherHostThroughTheAgents) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  auto net = std::make_unique<TestNetwork>(2);
  ASSERT_TRUE(net->ok()) << net->error();
  std::vector<ChildProcess> monitors;
  for (int host = 0; host < 2; ++host) monitors.push_back(net->StartProgram(host, VIGREM_PROGRAM, {"-debug"}));
  ChildProcess b = net->StartChild(1, "scarrow_host", {"HOSTB", "HOSTA", "b", TestNetwork::Address(1)});
  ASSERT_EQ(b.ReadLine(90s).value_or("no answer"), "published");
  ChildProcess a = net->StartChild(0, "scarrow_host", {"HOSTA", "HOSTB", "a", TestNetwork::Address(0)});
  EXPECT_EQ(a.ReadLine(100s).value_or("no answer"), "peer listed");
  EXPECT_EQ(a.ReadLine(70s).value_or("no answer"), "object listed");
  // The peer sends its reply to the caller's computer at the address that
  // computer announced, and drops it while it has none; so the command
  // goes once the peer lists this computer. (This computer's own
  // announcement may have come before the peer's agent listened; the peer
  // then learns of it from the answer to its own announcement, which is
  // sent after a random delay of up to four seconds.)
  b.WriteLine("peer");
  EXPECT_EQ(b.ReadLine(90s).value_or("no answer"), "peer listed");
  a.WriteLine("command");
  EXPECT_EQ(a.ReadLine(30s).value_or("no answer"), "command 0 0 answer");
  EXPECT_EQ(a.ReadLine(30s).value_or("no answer"), "resolved 0 " + TestNetwork::Address(1));
  ASSERT_EQ(a.ReadLine(30s).value_or("no answer"), "advised");
  b.WriteLine("publish");
  EXPECT_EQ(b.ReadLine(30s).value_or("no answer"), "published more");
  EXPECT_EQ(a.ReadLine(40s).value_or("no answer"), "events PumpC");
  EXPECT_EQ(a.Wait(30s).value_or(-1), 0);
  b.WriteLine("quit");
  EXPECT_EQ(b.Wait(30s).value_or(-1), 0);
  EndHosts(&monitors, &net);
}

}  // namespace

namespace {

std::u16string UpperText(std::u16string text) {
  for (auto& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return text;
}

// Inside a host with its monitor: says what the adapter list shows of eth0,
// then with an ignore filter matching its name in other case, then with an
// empty filter.
ZYL_CHILD(scarrow_adapters) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  std::u16string mac;
  std::vector<zyl::platform::NetAdapter> adapters;
  zyl::platform::ReadNetlinkAdapters(&adapters);
  for (const auto& adapter : adapters)
    if (adapter.name == "eth0") mac = Wide(zyl::platform::MacText(adapter.address, ':'));
  const auto list = [] {
    Text text;
    odi_getNetworkAdapterList(text.out());
    return text.str();
  };
  std::u16string shown;
  WaitUntil([&] { return UpperText(shown = list()).find(UpperText(mac)) != std::u16string::npos; }, 30s);
  const size_t begin = shown.find(u"<Name>"), end = shown.find(u"</Name>");
  if (begin == std::u16string::npos || end == std::u16string::npos) {
    ChildSay("eth0 not listed: " + Narrow(shown));
    return 0;
  }
  const std::u16string name = shown.substr(begin + 6, end - begin - 6);
  ChildSay(shown.find(u"<IP>" + Wide(args.at(0)) + u"</IP>") != std::u16string::npos ? "eth0 listed" : Narrow(shown));
  std::u16string lower = name;
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  PutText(u"Software\\Halvorn\\ZYL\\Discovery", u"AdapterIgnoreFilter", lower);
  ChildSay(list() == u"<NetworkAdapterList></NetworkAdapterList>" ? "filtered out" : Narrow(list()));
  PutText(u"Software\\Halvorn\\ZYL\\Discovery", u"AdapterIgnoreFilter", u"");
  ChildSay(UpperText(list()).find(UpperText(mac)) != std::u16string::npos ? "listed again" : "missing");
  ChildSay(odi_getNetworkAdapterList(nullptr) == E_INVALIDARG ? "null refused" : "null taken");
  CoUninitialize();
  return 0;
}

TEST(ScarrowAdaptersTest, TheListShowsTheMonitorsAdaptersThroughTheIgnoreFilter) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  auto net = std::make_unique<TestNetwork>(1);
  ASSERT_TRUE(net->ok()) << net->error();
  std::vector<ChildProcess> monitors;
  monitors.push_back(net->StartProgram(0, VIGREM_PROGRAM, {"-debug"}));
  ChildProcess child = net->StartChild(0, "scarrow_adapters", {TestNetwork::Address(0)});
  EXPECT_EQ(child.ReadLine(60s).value_or("no answer"), "eth0 listed");
  EXPECT_EQ(child.ReadLine(30s).value_or("no answer"), "filtered out");
  EXPECT_EQ(child.ReadLine(30s).value_or("no answer"), "listed again");
  EXPECT_EQ(child.ReadLine(30s).value_or("no answer"), "null refused");
  EXPECT_EQ(child.Wait(30s).value_or(-1), 0);
  EndHosts(&monitors, &net);
}

}  // namespace

namespace {

// Runs `ip -n <namespace> <args...>`; true on success.
bool IpIn(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns});
  ChildProcess ip = ChildProcess::StartProgram("/usr/sbin/ip", args);
  return ip.Wait(10s).value_or(-1) == 0;
}

// Gives the one host of `net` another adapter `name` at `address` (/24): a
// veth whose other end `peer` waits, up, in the switch.
bool AddAdapter(const TestNetwork& net, const std::string& name, const std::string& peer,
                const std::string& address) {
  const std::string ns = net.Namespace(0);
  const std::string switch_ns = ns.substr(0, ns.rfind("-h")) + "-sw";
  return IpIn(ns,
              {"link", "add", name, "type", "veth", "peer", "name", peer, "netns", switch_ns}) &&
         IpIn(switch_ns, {"link", "set", peer, "up"}) &&
         IpIn(ns, {"addr", "add", address + "/24", "dev", name}) &&
         IpIn(ns, {"link", "set", name, "up"});
}

// Inside a host with eth0 and eth1: starts the agent on eth0, chooses eth0
// again, an unknown adapter and eth1 (written with "-"), and reports what
// the agent then keeps as the adapter in use.
ZYL_CHILD(scarrow_move_adapter) {
  PutText(u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path", u"installed");
  PutDword(u"Software\\Halvorn\\ZYL\\Discovery", u"SecurityByDefault", 0);
  PutDword(u"Software\\Halvorn\\ZYL\\Discovery", u"RemoteCommunication", 1);
  std::u16string eth0, eth1;
  std::vector<zyl::platform::NetAdapter> adapters;
  zyl::platform::ReadNetlinkAdapters(&adapters);
  for (const auto& adapter : adapters) {
    if (adapter.name == "eth0") eth0 = Wide(zyl::platform::MacText(adapter.address, ':'));
    if (adapter.name == "eth1") eth1 = Wide(zyl::platform::MacText(adapter.address, '-'));
  }
  PutText(u"Software\\Halvorn\\ZYL\\Discovery", u"LocalMAC", eth0);
  ChildProcess reg = ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-RegServer"});
  if (reg.Wait(60s).value_or(-1) != 0) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  IOstrigComp* kept = nullptr;
  const HRESULT created = CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER,
                                           IID_IOstrigComp, reinterpret_cast<void**>(&kept));
  if (FAILED(created)) {
    ChildSay("agent not created " + std::to_string(static_cast<unsigned>(created)));
    return 4;
  }
  ChildSay("same " + std::to_string(odi_setNetworkAdapter(eth0.c_str())));
  ChildSay("unknown " + std::to_string(static_cast<unsigned>(odi_setNetworkAdapter(u"02:00:5E:00:53:01"))));
  ChildSay("move " + std::to_string(odi_setNetworkAdapter(eth1.c_str())));
  // The agent keeps the new adapter as the one in use.
  const bool stored = WaitUntil(
      [&] {
        WCHAR current[64] = {};
        return odi_getNetworkAdapter(current, 63) == S_OK && zyl::discovery::isSameMacAddress(current, eth1.c_str());
      },
      30s);
  ChildSay(stored ? "eth1 in use" : "eth1 not stored");
  kept->Release();
  CoUninitialize();
  return 0;
}

TEST(ScarrowAdaptersTest, ChoosingAnotherAdapterMovesTheAgentToIt) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  auto net = std::make_unique<TestNetwork>(1);
  ASSERT_TRUE(net->ok()) << net->error();
  ASSERT_TRUE(AddAdapter(*net, "eth1", "eth1p", "10.213.1.1"));
  std::vector<ChildProcess> monitors;
  monitors.push_back(net->StartProgram(0, VIGREM_PROGRAM, {"-debug"}));
  ChildProcess child = net->StartChild(0, "scarrow_move_adapter");
  EXPECT_EQ(child.ReadLine(60s).value_or("no answer"), "same 1");
  EXPECT_EQ(child.ReadLine(30s).value_or("no answer"), "unknown " + std::to_string(static_cast<unsigned>(E_INVALIDARG)));
  EXPECT_EQ(child.ReadLine(30s).value_or("no answer"), "move 0");
  EXPECT_EQ(child.ReadLine(40s).value_or("no answer"), "eth1 in use");
  EXPECT_EQ(child.Wait(30s).value_or(-1), 0);
  EndHosts(&monitors, &net);
}

}  // namespace

namespace {

// Inside a host with its monitor and an adapter named `args[0]`: waits until
// the adapter list holds an adapter of that name, read from the list as XML,
// and says what the list gave.
ZYL_CHILD(scarrow_markup_adapter) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  const std::u16string wanted = Wide(args.at(0));
  std::string said = "not listed";
  WaitUntil(
      [&] {
        Text list;
        if (FAILED(odi_getNetworkAdapterList(list.out()))) return false;
        zyl::xml::xmlNode root;
        if (FAILED(zyl::xml::xmlLoad(list.get(), &root))) {
          said = "no XML: " + Narrow(list.str());
          return true;
        }
        for (LONG index = 0; index < zyl::xml::xmlGetChildCount(root); ++index) {
          zyl::xml::xmlNode adapter;
          Text name;
          if (zyl::xml::xmlGetChildAt(root, index, &adapter) != S_OK ||
              zyl::xml::xmlGetChildText(adapter, u"Name", name.out()) != S_OK)
            continue;
          if (name.str().find(wanted) != std::u16string::npos) {
            said = "listed as text";
            return true;
          }
        }
        return false;
      },
      30s);
  ChildSay(said);
  CoUninitialize();
  return 0;
}

TEST(ScarrowAdaptersTest, AnAdapterNameWithMarkupIsListedAsText) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  auto net = std::make_unique<TestNetwork>(1);
  ASSERT_TRUE(net->ok()) << net->error();
  // The interface name holds the characters that markup gives meaning to.
  const std::string name = "v<&>\"'x";
  ASSERT_TRUE(AddAdapter(*net, name, "markp", "10.213.2.1"));
  std::vector<ChildProcess> monitors;
  monitors.push_back(net->StartProgram(0, VIGREM_PROGRAM, {"-debug"}));
  ChildProcess child = net->StartChild(0, "scarrow_markup_adapter", {name});
  EXPECT_EQ(child.ReadLine(60s).value_or("no answer"), "listed as text");
  EXPECT_EQ(child.Wait(30s).value_or(-1), 0);
  EndHosts(&monitors, &net);
}

}  // namespace
