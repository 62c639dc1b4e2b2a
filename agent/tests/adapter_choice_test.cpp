// The adapter choice against the real monitor: three test hosts each run
// "Vigrem -debug" (which fills the adapter map from the host's own links);
// a child in each host plays the agent's CIP through one scenario and says
// what it saw.
#include "agent/adapter_choice.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/apartment/co_init.h"
#include "platform/base/errors.h"
#include "platform/net/net_links.h"
#include "platform/net/network_identification.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace zyl::agent {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::ChildSay;
using test::TestNetwork;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::string Setting(const WCHAR* name) {
  WCHAR buffer[128] = {};
  DWORD size = sizeof buffer - sizeof(WCHAR);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, name, RRF_RT_REG_SZ, nullptr, buffer,
                   &size) != ERROR_SUCCESS) {
    return "-";
  }
  return Narrow(buffer);
}

DWORD AutoConfig() {
  DWORD value = 0, size = sizeof value;
  RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"AutoConfig", RRF_RT_REG_DWORD, nullptr, &value,
               &size);
  return value;
}

void Set(const WCHAR* key, const WCHAR* name, const std::u16string& text) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

void SetDword(const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, name, REG_DWORD, &value, sizeof value);
}

std::string Result(HRESULT hr) {
  return hr == S_OK ? "S_OK" : hr == E_FAIL ? "E_FAIL" : hr == S_FALSE ? "S_FALSE" : "other";
}

// A stand-in for the adapter dialog's local server: counts the dialogs it
// was asked to show.
class CountingDialog : public IAdapterDialog {
 public:
  STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(showAdapterDialog)() override {
    ++shown;
    return S_OK;
  }
  int shown = 0;
};

class DialogCIP : public CIP {
 public:
  CountingDialog dialog;

 protected:
  HRESULT CreateAdapterDialog(IAdapterDialog** out) override {
    *out = &dialog;
    return S_OK;
  }
};

// Waits (bounded) until the monitor's map shows `adapters` terminal-bus
// adapters.
bool MapReady(CIP& ip, int adapters) {
  return test::WaitUntil([&] { return ip.getCountTerminalBusAdapter() == adapters; }, 20s);
}

ZYL_CHILD(cip_scenario) {
  CCoInit com;
  const std::string scenario = args.at(0);
  const int adapters = std::stoi(args.at(1));
  std::u16string address;
  if (scenario == "not_configured") {
    // A hardware-address text of 16 characters counts as none (4096): the
    // first terminal-bus adapter is taken by itself.
    Set(kDiscoveryKey, u"LocalMAC", u"02:00:00:00:00:0");
    CIP ip;
    if (!MapReady(ip, adapters)) return 2;
    const HRESULT first = ip.initIP(&address);
    const HRESULT second = ip.initIP(&address);
    ChildSay(Result(first) + " " + Result(second) + " " + Narrow(address) + " auto " +
             std::to_string(AutoConfig()) + " mac " + std::to_string(Setting(u"LocalMAC").size()) +
             " IP " + (Setting(u"IP") == Narrow(address) ? "same" : "differs"));
  } else if (scenario == "gone") {
    // A configured adapter that the map does not hold (4097): the settings
    // are cleared and the first adapter is taken.
    Set(kDiscoveryKey, u"LocalMAC", u"02:00:00:00:00:99");
    Set(kDiscoveryKey, u"LocalIP", u"10.213.9.9");
    CIP ip;
    if (!MapReady(ip, adapters)) return 2;
    const HRESULT first = ip.initIP(&address);
    const bool replaced = Setting(u"LocalMAC") != "02:00:00:00:00:99";
    const HRESULT second = ip.initIP(&address);
    ChildSay(Result(first) + " " + Result(second) + " " + Narrow(address) + " replaced " +
             (replaced ? "yes" : "no"));
  } else if (scenario == "dialog") {
    // Two terminal-bus adapters, AutoConfig on and the dialog allowed
    // (4098). The dialog's server does not exist: each attempt fails and
    // the next one tries again.
    Set(kServicesDiscoveryKey, u"Installed", u"1");
    Set(kBrevantShellKey, u"Installed", u"1");
    SetDword(u"AutoConfig", 1);
    CIP ip;
    if (!MapReady(ip, adapters)) return 2;
    if (!ip.SettingsDialogAllowed()) return 4;
    ip.chooseFirstAdapter();  // a complete configuration to start from
    SetDword(u"AutoConfig", 1);
    const HRESULT a = ip.initIP(&address);
    const HRESULT b = ip.initIP(&address);
    const HRESULT confirm = ip.chooseAdapter();
    ChildSay("real " + Result(a) + " " + Result(b) + " shown " +
             std::to_string(ip.DialogDisplayed()) + " confirm " +
             (FAILED(confirm) ? "failed" : "shown"));

    // With a dialog that shows: once, then E_FAIL until the answer arrived.
    DialogCIP asked;
    const HRESULT c = asked.initIP(&address);
    const HRESULT d = asked.initIP(&address);
    const int after_two = asked.dialog.shown;
    asked.DialogAnswered();
    asked.initIP(&address);
    const int after_answer = asked.dialog.shown;
    // The user's choice settles the adapter (AutoConfig off): the flag goes
    // with it and an explicit request shows the dialog again.
    SetDword(u"AutoConfig", 0);
    const HRESULT settled = asked.initIP(&address);
    const HRESULT again = asked.chooseAdapter();
    ChildSay("double " + Result(c) + " " + Result(d) + " " + std::to_string(after_two) + " " +
             std::to_string(after_answer) + " settled " + Result(settled) + " again " +
             Result(again) + " " + std::to_string(asked.dialog.shown));
  } else if (scenario == "ras") {
    // "RAS" selects by address (the second adapter's); "ras" does not.
    Set(kDiscoveryKey, u"AdapterType", u"RAS");
    Set(kDiscoveryKey, u"LocalIP", u"10.213.1.3");
    Set(kDiscoveryKey, u"LocalMAC", u"");
    CIP ip;
    if (!MapReady(ip, adapters)) return 2;
    const HRESULT upper = ip.initIP(&address);
    std::string taken;
    ip.Lock();
    taken = Narrow(ip.CurrentAdapter().m_wszIP);
    ip.Unlock();
    Set(kDiscoveryKey, u"LocalIP", u"10.213.7.7");
    const HRESULT missing = ip.initIP(&address);
    Set(kDiscoveryKey, u"AdapterType", u"ras");
    Set(kDiscoveryKey, u"LocalIP", u"10.213.1.3");
    const HRESULT lower = ip.initIP(&address);
    ChildSay("RAS " + Result(upper) + " " + taken + " missing " + Result(missing) + " ras " +
             Result(lower) + " type " + Setting(u"AdapterType"));
  } else if (scenario == "identification") {
    // Classes 2,2,2 finish on the third check; 2,1,2 (a carrier flap in
    // between) starts the count again.
    CIP ip;
    if (!MapReady(ip, adapters)) return 2;
    // Settled at once, or after the first adapter was taken (4096).
    if (ip.initIP(&address) != S_OK && ip.initIP(&address) != S_OK) return 3;
    unsigned network_class = 0;
    auto class_is = [&](unsigned wanted) {
      return test::WaitUntil(
          [&] {
            return ip.GetNetworkClassOfCurAdapter(&network_class) == S_OK &&
                   network_class == wanted;
          },
          10s);
    };
    if (!class_is(platform::kNetworkIdentified)) return 4;
    std::string line = "222";
    for (int check = 0; check < 3; ++check)
      line += " " + Result(ip.isNetworkIdentificationFinished());
    ip.m_nStableChecks = 0;  // communication stopped
    line += " | 212";
    line += " " + Result(ip.isNetworkIdentificationFinished());
    const int index = static_cast<int>(if_nametoindex("eth0"));
    if (platform::SetLinkAdminState(index, false) != ERROR_SUCCESS ||
        platform::SetLinkAdminState(index, true) != ERROR_SUCCESS ||
        !class_is(platform::kNetworkIdentifying)) {
      return 5;
    }
    line += " " + Result(ip.isNetworkIdentificationFinished());
    if (!class_is(platform::kNetworkIdentified)) return 6;
    for (int check = 0; check < 3; ++check)
      line += " " + Result(ip.isNetworkIdentificationFinished());
    // The operational status of the chosen adapter by its id.
    std::u16string guid;
    ip.Lock();
    guid = ip.CurrentAdapter().m_wszUuid;
    ip.Unlock();
    DWORD status = 0;
    const HRESULT known = AdapterOperStatus(guid, &status);
    line += " | oper " + Result(known) + " " + std::to_string(status);
    const HRESULT unknown = AdapterOperStatus(u"{00000000-0000-0000-0000-000000000000}", &status);
    line += unknown == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) ? " not-found" : " other";
    ChildSay(line);
  } else {
    return 3;
  }
  return 0;
}

// Runs `ip -n <namespace> <args...>`; true on success.
bool IpIn(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", ns});
  ChildProcess ip = ChildProcess::StartProgram("/usr/sbin/ip", args);
  return ip.Wait(10s).value_or(-1) == 0;
}

class AdapterChoiceHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    net_ = std::make_unique<TestNetwork>(3);
    ASSERT_TRUE(net_->ok()) << net_->error();
    // Host 2 gets a second adapter: a veth whose other end waits, up, in
    // the network's switch namespace.
    const std::string ns = net_->Namespace(2);
    const std::string switch_ns = ns.substr(0, ns.rfind("-h")) + "-sw";
    ASSERT_TRUE(IpIn(
        ns, {"link", "add", "eth1", "type", "veth", "peer", "name", "eth1p", "netns", switch_ns}));
    ASSERT_TRUE(IpIn(switch_ns, {"link", "set", "eth1p", "up"}));
    ASSERT_TRUE(IpIn(ns, {"addr", "add", "10.213.1.3/24", "dev", "eth1"}));
    ASSERT_TRUE(IpIn(ns, {"link", "set", "eth1", "up"}));
    for (int host = 0; host < 3; ++host) {
      monitors_.push_back(net_->StartProgram(host, VIGREM_PROGRAM, {"-debug"}));
      ASSERT_TRUE(monitors_.back().valid());
    }
  }
  void TearDown() override {
    for (auto& monitor : monitors_) {
      monitor.Kill(SIGINT);
      if (!monitor.Wait(10s)) monitor.Kill();
    }
    monitors_.clear();
    net_.reset();
  }

  std::string Run(int host, const std::string& scenario, int adapters) {
    ChildProcess child =
        net_->StartChild(host, "cip_scenario", {scenario, std::to_string(adapters)});
    std::string line = child.ReadLine(40s).value_or("no answer");
    if (scenario == "dialog") line += " | " + child.ReadLine(20s).value_or("no answer");
    EXPECT_EQ(child.Wait(20s).value_or(-1), 0) << scenario;
    return line;
  }

  std::unique_ptr<TestNetwork> net_;
  std::vector<ChildProcess> monitors_;
};

TEST_F(AdapterChoiceHosts, ReasonsAndAddressSelectionOnThreeHosts) {
  // 4096: not configured -> the host's own adapter, AutoConfig 1.
  EXPECT_EQ(Run(0, "not_configured", 1), "E_FAIL S_OK 10.213.0.1 auto 1 mac 17 IP same");
  // 4097: the configured adapter is gone -> replaced by the first one.
  EXPECT_EQ(Run(1, "gone", 1), "E_FAIL S_OK 10.213.0.2 replaced yes");
  // 4098 and 4099: the dialog's server is missing, every attempt retries;
  // a dialog that shows is asked once until its answer arrived.
  EXPECT_EQ(Run(2, "dialog", 2),
            "real E_FAIL E_FAIL shown 0 confirm failed | double E_FAIL E_FAIL 1 2 settled S_OK "
            "again S_OK 3");
  // RAS by address.
  EXPECT_EQ(Run(2, "ras", 2), "RAS S_OK 10.213.1.3 missing E_FAIL ras E_FAIL type ras");
  // Network identification of the chosen adapter.
  EXPECT_EQ(Run(1, "identification", 1),
            "222 S_FALSE S_FALSE S_OK | 212 S_FALSE S_FALSE S_FALSE S_FALSE S_OK | oper S_OK 1 "
            "not-found");
}

}  // namespace
}  // namespace zyl::agent
