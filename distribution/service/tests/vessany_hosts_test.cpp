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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/scarrow.h"
#include "distconfig.h"
#include "distribution/config/tests/provider_call.h"
#include "distribution/config/zyl_svc_publisher.h"
#include "distribution/service/tests/test_text.h"
#include "zylsvcpublisher.h"
#include "discovery/tests/host_agent.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/handle_table.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/object.h"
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
    if (const char* traces = TraceFolder()) {
      const std::string levels = net_->Root(host) + "/trace-levels.reg";
      {
        std::ofstream reg(levels);
        reg << "REGEDIT4\n";
        for (const char* module : {"Tibbert", "Duverin", "Corvale", "Harbek", "GRENDAM", "Ferrox", "Vessany", "Mirrick"})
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
  // Where each computer's traces go (<computer>.trace), or null: none.
  virtual const char* TraceFolder() const { return getenv("VESSANY_HOSTS_TRACE"); }
  std::string Traces(int host) const {
    const char* folder = TraceFolder();
    std::ifstream in(std::string(folder ? folder : "") + "/" + ComputerName(host) + ".trace");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// GetServer on A for first-level providers that B's folder places on B
// (A reads the folder through its mirror): a class that B publishes is
// reached through the broker and B's publication and receives the
// configuration and the prefix map; a class B does not publish and a
// computer that does not answer fail with the broker's answer and a trace
// line on A. B registers none of the classes: only its publication answers.
class MirrickRemoteProviderHostsTest : public VessanyHostsTest {
 protected:
  static constexpr const char* kAway = "10.213.0.9";  // in the test network, no host there
  const char* TraceFolder() const override { return folder_.c_str(); }
  void SetUp() override {
    folder_ = "/tmp/mirrick-hosts-" + std::to_string(getpid());
    mkdir(folder_.c_str(), 0755);
    VessanyHostsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(Child(0, {"providers"}), "");
  }
  void TearDown() override {
    if (publisher_.valid()) {
      publisher_.WriteLine("exit");
      EXPECT_EQ(publisher_.Wait(20s).value_or(-1), 0);
    }
    VessanyHostsTest::TearDown();
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  std::string Dcf(int host) const override {
    if (host != 1) return "";
    const std::string b = TestNetwork::Address(1);
    return "[ServerHosts]\r\nServer1=SRVMAP PCM\r\nServer2=FakeHost.Published " + b +
           "\r\nServer3=FakeHost.Unpublished " + b + "\r\nServer4=FakeHost.Away " + kAway +
           "\r\n[First-Level-Provider]\r\nPUB= \r\nUNPUB= \r\nAWAY= \r\n"
           "[PUB-First]\r\nIID={E36DAB78-AE8D-48BE-B9C8-6E1634D1842F}\r\nServer=FakeHost.Published\r\n"
           "[PUB-Prefix]\r\nPrefix1=PA SRVMAP\r\nPrefix2=PB FakeHost.Published\r\n"
           "[UNPUB-First]\r\nIID={E36DAB78-AE8D-48BE-B9C8-6E1634D1842F}\r\nServer=FakeHost.Unpublished\r\n"
           "[AWAY-First]\r\nIID={E36DAB78-AE8D-48BE-B9C8-6E1634D1842F}\r\nServer=FakeHost.Away\r\n";
  }
  std::string folder_;
  ChildProcess publisher_;
};

TEST_F(MirrickRemoteProviderHostsTest, GetServerReachesOnlyWhatTheOtherComputerPublishes) {
  vessany_b_ = net_->StartProgram(1, VESSANY_PROGRAM, {"-Service"});
  ASSERT_EQ(net_->StartChild(1, "vessany_host_setup", {"wait"}).Finish(nullptr, kWait).code, 0);
  publisher_ = net_->StartChild(1, "mirrick_host_publisher");
  ASSERT_EQ(publisher_.ReadLine(kWait).value_or("<none>"), "published 00000000");
  client_ = net_->StartChild(0, "dist_client");
  ASSERT_EQ(client_.ReadLine(kWait).value_or("<none>"), "ready");
  ASSERT_EQ(Ask("config \\\\" + TestNetwork::Address(1) + "\\projects\\PRJ"), "config 00000000");

  EXPECT_EQ(Ask("config-server PUB"), "provider 00000000");
  // The provider on B read the map back through A's objects.
  EXPECT_EQ(publisher_.ReadLine(kWait).value_or("<none>"),
            "PutConfig2 PUB mux PA=SRVMAP;PB=FAKEHOST.PUBLISHED");
  EXPECT_EQ(publisher_.ReadLine(kWait).value_or("<none>"), "released");

  // B answers, but publishes no such class: the generic proxy's connection
  // is refused there.
  EXPECT_EQ(Ask("config-server UNPUB"), "provider " + vessany_test::Hex(RPC_E_DISCONNECTED));
  // No computer answers at that address.
  EXPECT_EQ(Ask("config-server AWAY"), "provider " + vessany_test::Hex(RPC_E_DISCONNECTED));
  EXPECT_EQ(Ask("release"), "released");
  // A's traces name the class, the computer and the answer of each refusal.
  const std::vector<std::string> refusals = {
      "CProviderType::CreateObject - FakeHost.Unpublished on " + TestNetwork::Address(1) +
          " through the broker => 0x80010108",
      std::string("CProviderType::CreateObject - FakeHost.Away on ") + kAway + " through the broker => 0x80010108"};
  std::string traces;
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        traces = Traces(0);
        return std::all_of(refusals.begin(), refusals.end(),
                           [&](const std::string& line) { return traces.find(line) != std::string::npos; });
      },
      kWait))
      << [&] {
           std::string mine;
           std::istringstream lines(traces);
           for (std::string line; std::getline(lines, line);)
             if (line.find("module=Mirrick") != std::string::npos) mine += line + "\n";
           return mine;
         }();
}

}  // namespace

namespace {

// The first-level provider classes of the remote GetServer test: B
// publishes the first.
const char16_t* const kHostProviders[] = {u"FakeHost.Published", u"FakeHost.Unpublished", u"FakeHost.Away"};

LSTATUS SetText(HKEY key, const std::u16string& path, const char16_t* name, const std::u16string& value) {
  return RegSetKeyValueW(key, path.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// What this computer's generic proxy and stub know of a provider class: its
// class ID, the publisher's connector as the server interface and the
// interfaces that travel in the hand-over (the provider's, the map's and
// the configuration's).
bool WriteProviderGroup(const std::u16string& progid) {
  const std::u16string base = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\ProxyStub\\" + progid;
  const std::u16string publisher = base + u"\\Typelib ZylISvcPublisherX";
  const std::u16string library = base + u"\\Typelib DistConfLib";
  const std::u16string supported = library + u"\\SupportedIIDs";
  // The generic proxy and stub name a service by its class: one of its own
  // for each ProgID.
  const size_t index = std::find_if(std::begin(kHostProviders), std::end(kHostProviders),
                                    [&](const char16_t* p) { return progid == p; }) -
                       std::begin(kHostProviders);
  const std::u16string clsid = u"{5A00010" + std::u16string(1, char16_t(u'0' + index)) +
                               u"-1111-4222-8333-000000000062}";
  return SetText(HKEY_CLASSES_ROOT, progid + u"\\CLSID", u"", clsid) == ERROR_SUCCESS &&
         SetText(HKEY_LOCAL_MACHINE, publisher, u"Path", u"zylsvcpublisher.tlb") == ERROR_SUCCESS &&
         SetText(HKEY_LOCAL_MACHINE, publisher + u"\\Server", u"IID", zyl::platform::FormatGuid(IID_IZylSvcPublisher)) ==
             ERROR_SUCCESS &&
         SetText(HKEY_LOCAL_MACHINE, library, u"Path", u"distconfig.tlb") == ERROR_SUCCESS &&
         SetText(HKEY_LOCAL_MACHINE, supported, u"IPutConfig2", zyl::platform::FormatGuid(IID_IPutConfig2)) ==
             ERROR_SUCCESS &&
         SetText(HKEY_LOCAL_MACHINE, supported, u"ICDCMap", zyl::platform::FormatGuid(IID_ICDCMap)) == ERROR_SUCCESS &&
         SetText(HKEY_LOCAL_MACHINE, supported, u"IDistConfMux", zyl::platform::FormatGuid(IID_IDistConfMux)) ==
             ERROR_SUCCESS;
}

// The published provider: says what PutConfig brought (provider_call.h;
// the map is read back through the caller's object) and "released" when
// its last reference goes.
class HostProvider : public zyl::com::ObjectRoot, public IPutConfig2 {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IPutConfig2>>;
  STDMETHODIMP PutConfig(IUnknown* configuration, IUnknown* map_unknown, BSTR type) override {
    zyl::test::ChildSay(
        vessany_test::Narrow(zyl::mirrick::test::DescribePutConfig(u"PutConfig2", type, configuration, map_unknown)));
    return S_OK;
  }

 protected:
  ~HostProvider() override { zyl::test::ChildSay("released"); }
};

class HostProviderFactory : public CIZylSvcPublisherObjFactory {
 public:
  HRESULT CreateServiceObject(DWORD, IUnknown** object) override {
    zyl::com::ComPtr<IPutConfig2> made;
    HRESULT hr = zyl::com::CreateObject<HostProvider>(nullptr, made.out());
    if (SUCCEEDED(hr)) hr = made->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
    return hr;
  }
};

}  // namespace

// Inside a host: publishes the first provider class of kHostProviders and
// says "published <hr>"; then what its objects say, until "exit".
ZYL_CHILD(mirrick_host_publisher) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  if (FAILED(zyl::test::RegisterFerroxLibrary()) || !WriteProviderGroup(kHostProviders[0])) return 4;
  HostProviderFactory factory;
  DWORD cookie = 0;
  const HRESULT hr = ZylPublishService(kHostProviders[0], nullptr, &factory, &cookie, nullptr, nullptr);
  zyl::test::ChildSay("published " + vessany_test::Hex(hr));
  while (auto line = zyl::test::ChildHear(300s))
    if (*line == "exit") break;
  if (SUCCEEDED(hr)) ZylUnPublishService(cookie);
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 5;
}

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
  if (args[0] == "providers") {
    // The classes listed as first-level providers, as this computer's
    // generic proxies know them.
    for (const char16_t* progid : kHostProviders) {
      DWORD one = 1;
      if (!WriteProviderGroup(progid) ||
          RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Halvorn\\ZYL\\DistribConfig\\FirstLevelProviders",
                          progid, REG_DWORD, &one, sizeof one) != ERROR_SUCCESS)
        return 9;
    }
    return 0;
  }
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
