// The agent's host program for test hosts (see cycle_host.h).
#include "agent/tests/cycle_host.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "agent/agent_core.h"
#include "agent/agent_helpers.h"
#include "agent/agent_network.h"
#include "agent/agent_security.h"
#include "agent/bstr_text.h"
#include "agent/local_description.h"
#include "agent/name_resolver_writer.h"
#include "agent/tests/agent_test_util.h"
#include "agent/tests/host_commands.h"
#include "agent/tests/map_test_host.h"
#include "common/ipc/pipe_client.h"
#include "common/security/psk_setting.h"
#include "platform/base/win_time.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"

namespace zyl::agent::test {

namespace {

void PutText(const WCHAR* key, const WCHAR* name, const std::u16string& text) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// The ping library as the agent binds it: by name, the four exports it
// calls.
struct PingLibrary {
  using RegisterFn = HRESULT (*)(const WCHAR*, HRESULT (*)(void*, ULONG64, ULONG64, const WCHAR*, DWORD),
                                 ULONG64, void**);
  using UnregisterFn = HRESULT (*)(void*);
  using PingFn = HRESULT (*)(DWORD, DWORD, DWORD, DWORD);
  bool Load() {
    library = LoadLibraryW(u"Plonder_x64.dll");
    if (library == nullptr) return false;
    registerHosts = reinterpret_cast<RegisterFn>(GetProcAddress(library, "RegisterHostCallback"));
    unregisterHosts = reinterpret_cast<UnregisterFn>(GetProcAddress(library, "UnregisterHostCallback"));
    ping = reinterpret_cast<PingFn>(GetProcAddress(library, "PingByIPEx"));
    return registerHosts && unregisterHosts && ping;
  }
  HMODULE library = nullptr;
  RegisterFn registerHosts = nullptr;
  UnregisterFn unregisterHosts = nullptr;
  PingFn ping = nullptr;
};

// The outside pieces of the host program: the real resolver block and
// local description, and (with the ping library) the life-beat ring
// registered with the library's host callbacks; a watched host's report
// goes to the computer map, which posts it to the main thread.
class HostServices : public IComputerMapHost {
 public:
  HostServices() : description_(nullptr, [] { return DWORD{0x10001}; }) { resolver_.open(); }
  PingLibrary* pings = nullptr;
  COstrigCore* core = nullptr;
  DWORD TickCount() override { return GetTickCount(); }
  HRESULT SetResolverEntry(const WCHAR* name, DWORD address) override {
    return resolver_.setEntry(name, address);
  }
  HRESULT RemoveResolverEntry(const WCHAR* name) override { return resolver_.removeEntry(name); }
  void ClearResolver() override { resolver_.clear(); }
  HRESULT RegisterHostWatch(const WCHAR* hosts, void** handle) override {
    if (pings == nullptr) {
      *handle = this;
      return S_OK;
    }
    return pings->registerHosts(hosts, &HostServices::OnHost, reinterpret_cast<ULONG64>(this), handle);
  }
  HRESULT UnregisterHostWatch(void* handle) override {
    return pings ? pings->unregisterHosts(handle) : S_OK;
  }
  HRESULT LocalDescription(const WCHAR* event, BSTR* xml) override {
    return description_.getLocalXML(event, xml);
  }
  void ForgetLocalDescription() override { description_.forget(); }
  bool PostPingState(bool, const WCHAR*) override { return false; }
  std::u16string Domain() { return description_.getLocalDomain(); }

 private:
  static HRESULT OnHost(void*, ULONG64 context, ULONG64, const WCHAR* address, DWORD reachable) {
    auto* self = reinterpret_cast<HostServices*>(context);
    if (self->core) self->core->Computers().onChangePingState(address, reachable != 0);
    return 0;
  }

  CShmNameResolverWriter resolver_;
  CLocalDescription description_;
};

// The pipe towards the monitor program of the host: its notifications go
// to the agent (which posts what concerns it to its main thread).
class MonitorLink : public CPipeClient, public IMonitorLink {
 public:
  explicit MonitorLink(COstrigCore** core) : core_(core) {}
  ~MonitorLink() override { disconnect(); }
  bool IsConnected() override { return isConnected(); }
  HRESULT Connect() override { return connect(u"Zyl_Monitor_X", kReadWrite, kDefaultBufferSize); }
  void Disconnect() override { disconnect(); }
  void onReceiveData(const void* data, DWORD length) override {
    (*core_)->onMonitorRecord(static_cast<const BYTE*>(data), length);
  }
  void onPipeError(HRESULT) override {}

 private:
  COstrigCore** core_;
};

// The MAC text of the host's eth0, upper case.
std::u16string Eth0Mac() {
  std::ifstream file("/sys/class/net/eth0/address");
  std::string mac;
  std::getline(file, mac);
  return UpperAscii(Wide(mac));
}

// The host's adapter, whose network counts as identified at the third
// check, as the adapter choice reports it.
class IdentifiedAdapter : public FixedAdapter {
 public:
  using FixedAdapter::FixedAdapter;
  HRESULT isNetworkIdentificationFinished() override { return ++checks_ >= 3 ? S_OK : S_FALSE; }

 private:
  int checks_ = 0;
};

// The number after "<name>=" among the options, else `fallback`.
DWORD Option(const std::set<std::string>& options, const std::string& name, DWORD fallback) {
  for (const std::string& option : options)
    if (option.rfind(name + "=", 0) == 0) return std::stoul(option.substr(name.size() + 1));
  return fallback;
}

class SayingSinks : public IDiscoveryEventSink {
 public:
  void FireDiscoveryEvent(LONG event, const WCHAR* xml) override {
    std::u16string who = TextAt(xml, u"Computer");
    if (who.empty()) who = TextAt(xml, u"Header/FQName");
    const std::string line = std::to_string(event) + " " + Narrow(who);
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++fired_[line];
    }
    if (!quiet) Say("event " + line);
    if (event == kComputerStartup && expected != 0 && !complete && count && count() >= expected) {
      complete = true;
      Say("complete");
    }
  }
  bool quiet = false;
  // With `expected` set, "complete" is said once the map holds that many
  // computers.
  size_t expected = 0;
  std::function<size_t()> count;
  std::atomic<bool> complete{false};
  // How often "<event> <name>" was fired.
  int Fired(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    return fired_[line];
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> fired_;
};

}  // namespace

int RunCycleHost(const std::vector<std::string>& args) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  const std::u16string name = Wide(args.at(0));
  PutText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName", name);
  PutText(kDiscoveryKey, u"LocalIP", Wide(args.at(1)));
  PutText(kDiscoveryKey, u"LocalMask", u"255.255.255.0");
  PutDword(kLocalAclKey, u"operator", 1);
  PutDword(kDiscoverySecurityKey, u"Level", 1);
  PutDword(kDiscoverySecurityKey, u"CompatMode", 0);
  PutDword(kDiscoveryKey, u"RemoteCommunication", 1);
  PutDword(kDiscoveryKey, u"TimerResolution", std::stoul(args.at(3)));
  std::set<std::string> options(args.begin() + std::min<size_t>(args.size(), 4), args.end());
  if (const DWORD count = Option(options, "pingcount", 0)) PutDword(kDiscoveryKey, u"PingCount", count);
  const bool ring = options.count("ring") != 0;
  // Short echo waits, so a lost host is noticed within a few seconds.
  PutDword(u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_TIMEOUT", 300);
  PutDword(u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_TIMEOUT", 300);
  PutDword(u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_RETRY", 1);
  PingLibrary pings;
  if (ring && !pings.Load()) return 4;
  tcp::SecretBytes key;
  if (DeriveTelegramKey(Wide(args.at(2)).c_str(), 2, 2, &key) != S_OK) return 3;
  if (tcp::WritePreSharedKey(key) != S_OK) return 3;

  DWORD local = 0;
  TextToAddress(Wide(args.at(1)).c_str(), &local);
  IdentifiedAdapter adapter(local);
  CAgentSecurity security;
  HostServices services;
  CAgentNetwork network(&adapter, &security);
  network.domain = [&] { return services.Domain(); };
  SayingSinks sinks;
  sinks.quiet = options.count("quiet") != 0;
  AgentCoreParts parts;
  parts.services = &services;
  parts.network = &network;
  parts.events = &sinks;
  parts.localName = LocalComputerName();
  COstrigCore* running = nullptr;
  MonitorLink monitor(&running);
  if (ring || options.count("monitor") != 0) {
    parts.monitor = &monitor;
    network.mac = [] { return Eth0Mac(); };
  }
  if (ring) {
    services.pings = &pings;
    network.ping = [&](DWORD address) { return pings.ping(address, 2, 20, 10) >= 0; };
  }
  auto core = std::make_unique<COstrigCore>(parts);
  running = core.get();
  services.core = core.get();
  core->TelegramInterpreter().SetReplyDelayRange(Option(options, "replydelay", 500));
  sinks.expected = Option(options, "expect", 0);
  sinks.count = [&] { return core->Computers().count(); };
  if (options.count("wait") != 0) {
    // Everything stands; discovery starts at "go".
    Say("ready");
    std::string go;
    if (!std::getline(std::cin, go) || go != "go") return 5;
  }
  network.Attach(core->Interpreter());
  const HRESULT started = core->initDiscover();
  Say("started " + std::to_string(started) + " " + Narrow(LocalComputerName()));

  const auto carry_out = [&](const std::string& line) {
    if (line == "names") {
      BSTR names = nullptr;
      core->Computers().getComputerNames(&names);
      Say("names " + Narrow(TakeBstr(names)));
    } else if (line == "stats") {
      const auto& c = network.Reception()->Counters();
      Say("stats parseErrors=" + std::to_string(c.parseErrors) + " foreign=" +
          std::to_string(core->TelegramInterpreter().ForeignAddressCount()));
    } else if (line == "statistics") {
      // The reception line of the statistics text.
      const std::string text = Narrow(AgentStatisticsText(core.get()));
      const size_t from = text.find("Tele Rx:");
      const size_t to = text.find('\r', from);
      Say("statistics " + (from == std::string::npos ? text : text.substr(from, to - from)));
    } else if (line == "ring") {
      Say("ring " + Narrow(core->Computers().lastLifeBeatList()));
    } else if (line == "pending") {
      Say("pending " + std::to_string(core->TelegramInterpreter().VerifyItems().pending.load()));
    } else if (line == "verified") {
      Say("verified " + std::to_string(core->TelegramInterpreter().VerifyItems().started.load()));
    } else if (line.rfind("fired ", 0) == 0) {
      Say(line + " " + std::to_string(sinks.Fired(line.substr(6))));
    } else if (line.rfind("state ", 0) == 0) {
      BSTR state = nullptr;
      core->Computers().getComputerInfo(Wide(line.substr(6)).c_str(), u"State", &state);
      Say(line + " " + Narrow(TakeBstr(state)));
    }
  };
  RunHostCommands(carry_out, [&](const MSG& msg) {
    return network.NotifyWndProc(msg) || core->mainThread(msg.message, msg.wParam, msg.lParam);
  });
  core->cleanUpDiscover();
  monitor.disconnect();
  core.reset();
  WSACleanup();
  return 0;
}

}  // namespace zyl::agent::test
