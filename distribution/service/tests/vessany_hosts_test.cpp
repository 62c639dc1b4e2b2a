// Two computers (network namespaces, each a machine instance with its
// central communication secured by a pass phrase): a client on A asks A's
// distribution service for a project folder of B, named "\\B\share\...";
// A mirrors B's configuration through the broker and B's published
// service, answers every lookup as B does, and makes a change on B's files
// first; a change that B refuses leaves the mirror as it was. With each
// computer's monitor and agent (secure discovery), a provider that a client
// on B registers reaches A's service as a discovery object and stands there
// as B's, until B takes it out. With VESSANY_HOSTS_TRACE naming a folder,
// each computer's traces are written there (<computer>.trace) by its
// diagnosis viewer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/scarrow.h"
#include "discovery/tests/host_agent.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/share_info.h"
#include "tests/support/child_process.h"
#include "tests/support/ferrox_registration.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::TestNetwork;

constexpr const char* kPassPhrase = "vessany-hosts-pass-phrase";
constexpr auto kWait = 60s;

std::string ComputerName(int host) { return host == 0 ? "VESA" : "VESB"; }

class VessanyHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    net_ = std::make_unique<TestNetwork>(2);
    ASSERT_TRUE(net_->ok()) << net_->error();
    for (int host = 0; host < 2; ++host) ASSERT_EQ(SetUpHost(host), "") << ComputerName(host);
  }
  void TearDown() override {
    for (ChildProcess* p : {&client_, &client_b_, &vessany_a_, &vessany_b_}) {
      if (!p->valid()) continue;
      if (p == &client_ || p == &client_b_) p->WriteLine("exit");
      else p->Kill(15);
      p->Wait(20s);
    }
    for (ChildProcess& agent : agents_)
      if (agent.valid()) {
        agent.WriteLine("quit");
        if (!agent.Wait(20s)) agent.Kill();
      }
    for (int host = 0; host < 2 && net_; ++host)
      for (ChildProcess* p : {&corvale_[host], &harbek_[host], &viewers_[host]})
        if (p->valid()) {
          p->Kill(15);
          p->Wait(20s);
        }
    // With discovery: the monitors end, then the hosts with their agents.
    if (discovery_) zyl::test::EndHosts(&monitors_, &net_);
    net_.reset();
  }
  std::string RunToEnd(int host, const std::string& program, const std::vector<std::string>& args,
                       const std::string* input = nullptr) {
    ChildProcess::Run run = net_->StartProgram(host, program, args).Finish(input, kWait);
    return run.code == 0 ? "" : program + " ended with " + std::to_string(run.code) + ": " + run.output;
  }
  std::string Child(int host, const std::vector<std::string>& args) {
    ChildProcess::Run run = net_->StartChild(host, "vessany_host_setup", args).Finish(nullptr, kWait);
    return run.code == 0 ? "" : "setup child ended with " + std::to_string(run.code) + ": " + run.output;
  }
  std::string SetUpHost(int host) {
    const std::string name = ComputerName(host);
    const std::vector<std::vector<std::string>> reg = {
        {"init"},
        {"import", ZYL_TRANSPORT_REG},
        {"import", ZYL_SECURITY_REG},
        {"add", "HKLM\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "/v", "ComputerName", "/t",
         "REG_SZ", "/d", name, "/f"},
        {"add", "HKLM\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/v", "Hostname", "/t", "REG_SZ",
         "/d", name, "/f"},
        {"add", "HKLM\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/v", "Domain", "/t", "REG_SZ",
         "/d", "vessany.test", "/f"},
        {"add", "HKLM\\SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\Services\\QVE", "/v", "vessany-test", "/t", "REG_SZ",
         "/d", "1", "/f"},
    };
    for (const auto& args : reg) {
      std::string failed = RunToEnd(host, ZYLREG_PROGRAM, args);
      if (!failed.empty()) return failed;
    }
    for (const char* program : {HARBEK_PROGRAM, CORVALE_PROGRAM, VESSANY_PROGRAM}) {
      std::string failed = RunToEnd(host, program, {"-RegServer"});
      if (!failed.empty()) return failed;
    }
    if (discovery_) {
      // The host's monitor, and its discovery configured as the discovery
      // tests do (the pass phrase of the next step is the one that stays).
      monitors_.push_back(net_->StartProgram(host, VIGREM_PROGRAM, {"-debug"}));
      std::string failed = Child(host, {"discovery", name, TestNetwork::Address(host)});
      if (!failed.empty()) return failed;
    }
    const std::string phrase = kPassPhrase;
    std::string failed = RunToEnd(host, ZYLPSK_PROGRAM, {"set"}, &phrase);
    if (!failed.empty()) return failed;
    const std::string folder = net_->Root(host) + "/projects";
    const std::string dcf = Dcf(host);
    if (!dcf.empty()) {
      mkdir(folder.c_str(), 0755);
      mkdir((folder + "/PRJ").c_str(), 0755);
      std::ofstream(folder + "/PRJ/prj.dcf", std::ios::binary) << dcf;
    }
    // Without discovery A mirrors B; B's project folder is shared, remote
    // changes as remote_edit_ says. With discovery each shares its own.
    const bool mirrors = host == 0 && !discovery_;
    failed = Child(host, mirrors ? std::vector<std::string>{"mirror", TestNetwork::Address(1)}
                                 : std::vector<std::string>{"share", folder, remote_edit_ ? "1" : "0"});
    if (!failed.empty()) return failed;
    if (const char* traces = getenv("VESSANY_HOSTS_TRACE")) {
      const std::string levels = net_->Root(host) + "/trace-levels.reg";
      {
        std::ofstream reg(levels);
        reg << "REGEDIT4\n";
        for (const char* module : {"Tibbert", "Duverin", "Corvale", "Harbek", "GRENDAM", "Ferrox", "Vessany"})
          reg << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\" << module
              << "]\n\"DefaultType\"=dword:00000007\n\"DefaultLevel\"=dword:ffffffff\n";
      }
      RunToEnd(host, ZYLREG_PROGRAM, {"import", levels});
      const std::string file = std::string(traces) + "/" + ComputerName(host) + ".trace";
      viewers_[host] = net_->StartProgram(host, "/bin/sh", {"-c", "exec \"$0\" > \"$1\" 2>&1", OSPREL_PROGRAM, file});
      zyl::test::WaitUntil([&] {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("READY") != std::string::npos;
      }, kWait);
    }
    harbek_[host] = net_->StartProgram(host, HARBEK_PROGRAM, {"-Service"});
    failed = RunToEnd(host, ZYLSVC_PROGRAM, {"wait", "Harbek", "--timeout", "30"});
    if (!failed.empty()) return failed;
    corvale_[host] = net_->StartProgram(host, CORVALE_PROGRAM, {"-Service"});
    failed = RunToEnd(host, ZYLSVC_PROGRAM, {"wait", "Corvale", "--timeout", "30"});
    if (!failed.empty() || !discovery_) return failed;
    // The agent runs as its service would, kept by a process of the host.
    agents_[host] = net_->StartChild(host, "vessany_host_agent");
    const std::string started = agents_[host].ReadLine(90s).value_or("<no answer>");
    return started == "agent" ? "" : "host agent: " + started;
  }
  // The ".dcf" file of a host's project folder; none when empty.
  virtual std::string Dcf(int host) const {
    return host == 1 ? "[ServerHosts]\r\nServer1=SRV1 PCB1\r\n[RedundantHosts]\r\nHost1=PCB1 PCB2\r\n" : "";
  }
  std::string Ask(const std::string& command) {
    EXPECT_TRUE(client_.WriteLine(command));
    return client_.ReadLine(kWait).value_or("<no answer>");
  }
  std::string ReadB(const std::string& relative) {
    std::ifstream in(net_->Root(1) + "/" + relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool remote_edit_ = true;  // B lets clients of other computers change its folders
  bool discovery_ = false;   // each host with its monitor and its agent
  std::unique_ptr<TestNetwork> net_;
  ChildProcess harbek_[2], corvale_[2], viewers_[2], agents_[2];
  std::vector<ChildProcess> monitors_;
  ChildProcess vessany_a_, vessany_b_, client_, client_b_;
};

TEST_F(VessanyHostsTest, AMirrorOfTheOtherComputerAnswersAsItDoesAndChangesItFirst) {
  vessany_b_ = net_->StartProgram(1, VESSANY_PROGRAM, {"-Service"});
  ASSERT_EQ(net_->StartChild(1, "vessany_host_setup", {"wait"}).Finish(nullptr, kWait).code, 0);
  client_ = net_->StartChild(0, "dist_client");
  ASSERT_EQ(client_.ReadLine(kWait).value_or("<none>"), "ready");
  const std::string path = "\\\\" + TestNetwork::Address(1) + "\\projects\\PRJ";
  EXPECT_EQ(Ask("at " + TestNetwork::Address(1) + " " + path), "remote 00000000");
  ASSERT_EQ(Ask("get " + path), "got 00000000");
  EXPECT_EQ(Ask("lookup SRV1"), "host PCB1");
  EXPECT_EQ(Ask("lookup PCB2"), "lookup 80070057");
  // A change goes to B's files first.
  EXPECT_EQ(Ask("add NEWSRV PCN"), "added 00000000");
  EXPECT_EQ(Ask("lookup NEWSRV"), "host PCN");
  EXPECT_NE(ReadB("projects/PRJ/prj.dcf").find("=NEWSRV PCN"), std::string::npos);
  // B refuses a conflicting change: the mirror stays as it was.
  EXPECT_EQ(Ask("add SRV1 PCZ"), "added 80004005");
  EXPECT_EQ(Ask("lookup SRV1"), "host PCB1");
  EXPECT_EQ(Ask("release"), "released");
}

// A program on A reaches B's folder through DistribConfig of its own
// computer: A's service mirrors B, and the answers are B's.
TEST_F(VessanyHostsTest, DistribConfigReachesTheOtherComputerThroughItsOwnService) {
  vessany_b_ = net_->StartProgram(1, VESSANY_PROGRAM, {"-Service"});
  ASSERT_EQ(net_->StartChild(1, "vessany_host_setup", {"wait"}).Finish(nullptr, kWait).code, 0);
  client_ = net_->StartChild(0, "dist_client");
  ASSERT_EQ(client_.ReadLine(kWait).value_or("<none>"), "ready");
  const std::string path = "\\\\" + TestNetwork::Address(1) + "\\projects\\PRJ";
  ASSERT_EQ(Ask("config " + path), "config 00000000");
  EXPECT_EQ(Ask("config-lookup SRV1"), "host PCB1 PCB2");
  EXPECT_EQ(Ask("config-lookup PCB2"), "lookup 80070057 ");
  EXPECT_EQ(Ask("release"), "released");
}

// B lets other computers read only: a change on the mirror is refused there
// and changes nothing, here or there.
class VessanyReadOnlyHostTest : public VessanyHostsTest {
 protected:
  VessanyReadOnlyHostTest() { remote_edit_ = false; }
};

TEST_F(VessanyReadOnlyHostTest, TheOtherComputerRefusesChangesOfItsReaders) {
  vessany_b_ = net_->StartProgram(1, VESSANY_PROGRAM, {"-Service"});
  ASSERT_EQ(net_->StartChild(1, "vessany_host_setup", {"wait"}).Finish(nullptr, kWait).code, 0);
  client_ = net_->StartChild(0, "dist_client");
  ASSERT_EQ(client_.ReadLine(kWait).value_or("<none>"), "ready");
  const std::string before = ReadB("projects/PRJ/prj.dcf");
  ASSERT_EQ(Ask("get //" + TestNetwork::Address(1) + "/projects/PRJ/prj.dcf"), "got 00000000");
  EXPECT_EQ(Ask("lookup SRV1"), "host PCB1");
  EXPECT_EQ(Ask("add NEWSRV PCN"), "added 80070005");
  EXPECT_EQ(Ask("lookup NEWSRV"), "lookup 80070057");
  EXPECT_EQ(ReadB("projects/PRJ/prj.dcf"), before);
  EXPECT_EQ(Ask("release"), "released");
}

// Each computer with its monitor and agent. A's folder names B as the host
// of a server, so A's service follows B's provider objects; B's folder
// names A. Both know the server type ALARM.
class VessanyProvidersHostsTest : public VessanyHostsTest {
 protected:
  VessanyProvidersHostsTest() { discovery_ = true; }
  std::string Dcf(int host) const override {
    return "[ServerHosts]\r\nServer1=SRVX " + ComputerName(1 - host) + "\r\n[First-Level-Provider]\r\nALARM= \r\n";
  }
  // Both computers' services, running; "" or what failed.
  std::string StartServices() {
    vessany_a_ = net_->StartProgram(0, VESSANY_PROGRAM, {"-Service"});
    vessany_b_ = net_->StartProgram(1, VESSANY_PROGRAM, {"-Service"});
    for (int host = 0; host < 2; ++host)
      if (net_->StartChild(host, "vessany_host_setup", {"wait"}).Finish(nullptr, kWait).code != 0)
        return ComputerName(host) + ": the service does not run";
    return "";
  }
  std::string AskB(const std::string& command) {
    EXPECT_TRUE(client_b_.WriteLine(command));
    return client_b_.ReadLine(kWait).value_or("<no answer>");
  }
  // Asks A's client until the answer is `expected` (bounded); the last
  // answer.
  std::string AskUntil(const std::string& command, const std::string& expected, std::chrono::seconds bound) {
    std::string answer;
    zyl::test::WaitUntil([&] { return (answer = Ask(command)) == expected; }, bound);
    return answer;
  }
};

TEST_F(VessanyProvidersHostsTest, AProviderOfTheOtherComputerStandsHereUntilItIsTakenOut) {
  ASSERT_EQ(StartServices(), "");
  // A's service loads its folder and with it follows B's providers.
  client_ = net_->StartChild(0, "dist_client");
  ASSERT_EQ(client_.ReadLine(kWait).value_or("<none>"), "ready");
  ASSERT_EQ(Ask("get " + net_->Root(0) + "/projects/PRJ"), "got 00000000");
  EXPECT_EQ(Ask("prefix ALARM PB"), "prefix 80070057");
  client_b_ = net_->StartChild(1, "dist_client");
  ASSERT_EQ(client_b_.ReadLine(kWait).value_or("<none>"), "ready");
  ASSERT_EQ(AskB("get " + net_->Root(1) + "/projects/PRJ"), "got 00000000");
  // B publishes a provider that claims another computer as its host first,
  // then one of its own: A takes only the second (events in order).
  const std::string foreign = AskB("register PCOTHER P.X.1 PX");
  ASSERT_EQ(foreign.rfind("registered 00000000 ", 0), 0u) << foreign;
  const std::string own = AskB("register " + ComputerName(1) + " P.B.1 PB");
  ASSERT_EQ(own.rfind("registered 00000000 ", 0), 0u) << own;
  const std::string id = own.substr(20);
  ASSERT_NE(id, "0");
  // On B both stand (registered here).
  EXPECT_EQ(AskB("prefix ALARM PB"), "server <?XML><Cfg><ProgId>P.B.1</ProgId></Cfg> " + ComputerName(1));
  EXPECT_EQ(AskB("prefix ALARM PX"), "server <?XML><Cfg><ProgId>P.X.1</ProgId></Cfg> PCOTHER");
  // Event 1 on A: B's provider is the server of its prefix there.
  const std::string served = "server <?XML><Cfg><ProgId>P.B.1</ProgId></Cfg> " + ComputerName(1);
  EXPECT_EQ(AskUntil("prefix ALARM PB", served, 120s), served);
  EXPECT_EQ(Ask("lookup <?XML><Cfg><ProgId>P.B.1</ProgId></Cfg>"), "host " + ComputerName(1));
  // The provider whose host is not its publisher was refused.
  EXPECT_EQ(Ask("prefix ALARM PX"), "prefix 80070057");
  EXPECT_EQ(Ask("lookup <?XML><Cfg><ProgId>P.X.1</ProgId></Cfg>"), "lookup 80070057");
  // Event 3 on A: B takes its provider out, and A no longer resolves it.
  EXPECT_EQ(AskB("unregister " + id), "unregistered 00000000");
  EXPECT_EQ(AskUntil("prefix ALARM PB", "prefix 80070057", 120s), "prefix 80070057");
  EXPECT_EQ(Ask("lookup <?XML><Cfg><ProgId>P.B.1</ProgId></Cfg>"), "lookup 80070057");
  EXPECT_EQ(AskB("prefix ALARM PB"), "prefix 80070057");
  EXPECT_EQ(Ask("release"), "released");
  EXPECT_EQ(AskB("release"), "released");
}

// B's provider stands before A follows B: A's service gets it once its
// folder names B.
TEST_F(VessanyProvidersHostsTest, AProviderPublishedBeforeTheFolderNamesItsComputerArrivesWithTheFolder) {
  ASSERT_EQ(StartServices(), "");
  client_b_ = net_->StartChild(1, "dist_client");
  ASSERT_EQ(client_b_.ReadLine(kWait).value_or("<none>"), "ready");
  ASSERT_EQ(AskB("get " + net_->Root(1) + "/projects/PRJ"), "got 00000000");
  const std::string own = AskB("register " + ComputerName(1) + " P.B.1 PB");
  ASSERT_EQ(own.rfind("registered 00000000 ", 0), 0u) << own;
  // A's agent lists B's object before A's service follows B.
  ChildProcess listed = net_->StartChild(0, "vessany_host_setup", {"listed", ComputerName(1) + ":ZylServiceProvider:"});
  ASSERT_EQ(listed.Wait(120s).value_or(-1), 0);
  client_ = net_->StartChild(0, "dist_client");
  ASSERT_EQ(client_.ReadLine(kWait).value_or("<none>"), "ready");
  ASSERT_EQ(Ask("get " + net_->Root(0) + "/projects/PRJ"), "got 00000000");
  const std::string served = "server <?XML><Cfg><ProgId>P.B.1</ProgId></Cfg> " + ComputerName(1);
  EXPECT_EQ(AskUntil("prefix ALARM PB", served, 60s), served);
  EXPECT_EQ(Ask("release"), "released");
  EXPECT_EQ(AskB("release"), "released");
}

}  // namespace

// Inside a host: the agent registered, started and kept until the line
// "quit" (or 300 s without one); says "agent" once it runs, else ends with
// the set-up's code.
ZYL_CHILD(vessany_host_agent) {
  IOstrigComp* kept = nullptr;
  if (const int failed = zyl::test::StartConfiguredAgent(&kept)) return failed;
  zyl::test::ChildSay("agent");
  while (auto line = zyl::test::ChildHear(300s))
    if (*line == "quit") break;
  kept->Release();
  CoUninitialize();
  return 0;
}

// Inside a host (the Ferrox library registered first): "mirror <address>"
// (A's settings), "share <folder> <1|0>" (B's share, project root and
// whether other computers may change it), "discovery <name> <address>"
// (the computer's secure discovery over eth0), "listed <text>" (until this
// computer's agent lists an object whose name holds the text) and "wait"
// (until the service runs).
ZYL_CHILD(vessany_host_setup) {
  if (args.empty()) return 2;
  if (args[0] == "discovery" && args.size() == 3)
    return zyl::test::ConfigureHostDiscovery(zyl::platform::Utf8ToUtf16Lossy(args[1]), args[2]);
  if (args[0] == "listed" && args.size() == 2) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    const std::u16string part = zyl::platform::Utf8ToUtf16Lossy(args[1]);
    const bool listed = zyl::test::WaitUntil(
        [&] {
          BSTR list = nullptr;
          const bool found = SUCCEEDED(odi_getObjectList(u"VessanyHosts", nullptr, &list)) && list != nullptr &&
                             std::u16string(list).find(part) != std::u16string::npos;
          SysFreeString(list);
          return found;
        },
        90s);
    CoUninitialize();
    return listed ? 0 : 1;
  }
  const char16_t* settings = u"Software\\Halvorn\\ZYL\\Services\\DistService";
  if (args[0] == "wait") {
    bool runs = zyl::test::WaitUntil([] {
      HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Vessany_running");
      if (event == nullptr) return false;
      CloseHandle(event);
      return true;
    }, 30s);
    return runs ? 0 : 1;
  }
  if (FAILED(zyl::test::RegisterFerroxLibrary())) return 3;
  std::u16string value = zyl::platform::Utf8ToUtf16Lossy(args.size() > 1 ? args[1] : "") + u'\0' + u'\0';
  if (args[0] == "mirror") {
    // The in-process distribution configuration, for clients of this host.
    if (FAILED(zyl::platform::RegisterServerLibrary(u"Mirrick_x64.dll", false))) return 8;
    if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, settings, u"MirroredHosts", REG_MULTI_SZ, value.data(),
                        static_cast<DWORD>(value.size() * sizeof(char16_t))) != ERROR_SUCCESS)
      return 4;
    return 0;
  }
  if (args[0] == "share") {
    DWORD edit = args.size() > 2 && args[2] == "1" ? 1 : 0;
    if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, settings, u"ProjectRoots", REG_MULTI_SZ, value.data(),
                        static_cast<DWORD>(value.size() * sizeof(char16_t))) != ERROR_SUCCESS ||
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, settings, u"RemoteEdit", REG_DWORD, &edit, sizeof edit) != ERROR_SUCCESS)
      return 5;
    std::u16string share = u"Path=" + zyl::platform::Utf8ToUtf16Lossy(args[1]) + u'\0' + u"Type=0" + u'\0' + u'\0';
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShareTableKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return 6;
    LSTATUS rc = RegSetValueExW(key, u"projects", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(share.data()),
                                static_cast<DWORD>(share.size() * sizeof(char16_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? 0 : 7;
  }
  return 2;
}
