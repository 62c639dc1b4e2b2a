// A redundant pair on two computers (network namespaces): each host runs the
// redundancy driver with its real partner links: the RPC link over the
// terminal bus (the RPC libraries through the host's own Harbek and Corvale,
// secured with the shared key as shipped), the redundancy LAN over a link of
// its own (a veth pair with fixed MAC addresses and its own subnet) and the
// serial cable (two pseudo-terminal pairs joined by a relay in the test, each
// slave the host's COM1). The pair settles on one master and one
// standby over either link alone and over both; every telegram is taken
// once whichever link brings it; a cut terminal bus leaves the pair talking
// over LAN and cable; a cut LAN and a cut cable are reported once each, and
// their return too, and the pair keeps one master meanwhile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "central/access/brandock/tests/central_hosts.h"
#include "central/access/tests/cal_road_support.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"
#include "platform/serial/tests/pty_line.h"
#include "redundancy/control/redu_lan.h"
#include "redundancy/control/redundancy_driver.h"
#include "redundancy/control/redundancy_eval.h"
#include "redundancy/control/rpc_handler.h"
#include "redundancy/control/serial_port.h"
#include "redundancy/control/telegram/partner_info.h"
#include "redundancy/control/telegram/telegram_codec.h"
#include "redundancy/control/tests/monitor_adapter_child.h"
#include "redundancy/control/tests/multi_client_child.h"
#include "redundancy/control/tests/recording_diagnosis.h"
#include "redundancy/rpc/rpc_client_dll.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace zyl::redundancy;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::TestNetwork;
using rpc_lib_road::CentralCommunication;

constexpr const WCHAR* kLanKey = u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan";
// The cable's ping period in the hosts (the program's is 5 s).
constexpr DWORD kPingMs = 200;
// The program's pacer period (its cooldown time).
constexpr int kProgramPacerMs = 2000;
// The driver's pacer runs this often; each run counts as one cooldown time.
constexpr auto kPacerPeriod = 100ms;
// Long enough for several ping ticks and pacer rounds on both hosts.
constexpr auto kQuiet = std::chrono::milliseconds(8 * kPingMs);

// The driver's millisecond tick in a host. At first it is advanced by hand:
// one cooldown time per pacer run, standing still in between, so that the
// fast pacer makes the pair settle quickly. Once the host runs at the
// program's pace (RunInRealTime) it is the real time from the last hand
// tick on, as the program's tick: an input between two pacer runs then gets
// a tick of its own, and the value sample sees its step (the sample ignores
// a step between samples of one tick).
class PacedClock {
 public:
  DWORD Now() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!real_) return tick_;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - since_);
    return tick_ + static_cast<DWORD>(since.count());
  }
  // One pacer run by hand: one cooldown time further.
  void Advance(DWORD cooldown) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!real_) tick_ += cooldown;
  }
  void RunInRealTime() {
    std::lock_guard<std::mutex> hold(lock_);
    real_ = true;
    since_ = std::chrono::steady_clock::now();
  }

 private:
  std::mutex lock_;
  DWORD tick_ = 100000;
  bool real_ = false;
  std::chrono::steady_clock::time_point since_;
};

// Set while the driver's PartnerInput on this thread dropped a telegram it
// had taken before.
thread_local bool t_dropped_old = false;

void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void SetDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value));
}

// The links' trace lines, on the host's standard error when ZYL_PAIR_TRACE
// is set (for a failure's analysis).
class HostDiagnosis : public RecordingDiagnosis {
 public:
  void TraceTextA(DWORD, DWORD, const char* text) override {
    if (!shown_) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::fprintf(stderr, "%lld.%03lld [%s] %s\n", static_cast<long long>(now.count() / 1000),
                 static_cast<long long>(now.count() % 1000), name_.c_str(), text);
  }
  void SetName(const std::string& name) { name_ = name; }

 private:
  const bool shown_ = std::getenv("ZYL_PAIR_TRACE") != nullptr;
  std::string name_;
};

// The module around the driver, as far as the pair needs it: the links, a
// main thread for the driver's thread messages, a pacer, and lines to the
// test for what happens.
class PairHost : public IDriverHost, public IReduLanOwner, public IRPCHandlerOwner {
 public:
  explicit PairHost(std::u16string name) : name_(std::move(name)), port_(this) {
    diagnosis_.SetName(zyl::platform::Utf16ToUtf8Lossy(name_));
  }
  ~PairHost() { JoinConnect(); }

  void Attach(CRedundancyDriver* driver, CReduLan* lan, CSerialPort* serial, CRPCHandler* rpc) {
    driver_ = driver;
    lan_ = lan;
    serial_ = serial;
    rpc_ = rpc;
  }

  // The connection to the partner's server on a thread of its own (the
  // module's connect thread), one at a time.
  void ConnectToPartner(bool update) {
    std::lock_guard<std::mutex> hold(connect_lock_);
    if (connecting_) return;
    if (connect_thread_.joinable()) connect_thread_.join();
    connecting_ = true;
    connect_thread_ = std::thread([this, update] {
      if (CRPCHandler* rpc = rpc_) rpc->Connect2Partner(update);
      std::lock_guard<std::mutex> done(connect_lock_);
      connecting_ = false;
    });
  }
  void JoinConnect() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> hold(connect_lock_);
      thread = std::move(connect_thread_);
    }
    if (thread.joinable()) thread.join();
  }

  // A telegram from the partner on any link.
  void Take(const WCHAR* text, size_t length, int source) {
    CRedundancyDriver* driver = driver_;
    if (driver == nullptr) return;
    const CPartnerInfo info(text, length);
    // Until the driver has committed to its partner it takes every copy.
    const bool checked = (driver->Committed() & 0x18) == 0x18;
    t_dropped_old = false;
    driver->PartnerInput(text, length, source);
    if (info.Type() != RQ_TYPE_STATE && info.Type() != RQ_TYPE_VALUE && info.Type() != RQ_TYPE_AS &&
        info.Type() != RQ_TYPE_VERSION)
      return;
    const char* what = !checked ? "early " : t_dropped_old ? "again " : "taken ";
    ChildSay(what + std::to_string(info.Sequence()) + " " + std::to_string(source));
  }

  // IDriverHost
  bool PostToMain(UINT message, WPARAM, LPARAM lparam) override {
    std::lock_guard<std::mutex> hold(lock_);
    posts_.push_back({message, lparam});
    posted_.notify_all();
    return true;
  }
  void Trace(const std::string& line) override {
    diagnosis_.TraceTextA(4, 1, line.c_str());
    if (line.find("old, dropped") != std::string::npos) t_dropped_old = true;
  }
  void LogEvent(LogType, const std::u16string&) override {}
  std::u16string ComputerName() override { return name_; }
  DWORD Countdown() override { return 10; }
  bool RedundancyRunning() override { return true; }
  bool RuntimeBound() override { return true; }
  bool AsCheckConfigured() override { return false; }
  bool ApplicationsSynchronized() override { return false; }
  bool CooperatingProductOnline() override { return false; }
  bool ProjectComputerIsServer() override { return false; }
  DWORD MyVersion() override { return 0x07030000; }
  DWORD PartnerVersion() override { return partner_version_; }
  void SetPartnerVersion(DWORD version) override { partner_version_ = version; }
  void SetNetworkDown(bool) override {}
  HRESULT CreateAlarm(DWORD, DWORD, const std::vector<std::u16string>&) override { return S_OK; }
  std::vector<IsolationVeto> IsolationVetoes() override { return {}; }
  void SignalIsolation() override {}
  bool TerminalBusDownWithDhcp() override { return false; }
  void RestartComputer() override { ChildSay("restart"); }
  void PacerFailed() override { ChildSay("pacer failed"); }
  IPartnerRpcLink* RpcLink() override { return rpc_; }
  IPartnerSerialLink* SerialLink() override { return serial_; }
  IPartnerLanLink* LanLink() override { return lan_; }

  // IReduLanOwner
  CDiagnosisBase* Diagnosis() override { return &diagnosis_; }
  void ReduLanStatus(bool available) override {
    lan_input_ = available;
    ChildSay(available ? "lan 1" : "lan 0");
    CRedundancyDriver::ReduLanStatus(available, driver_);
  }
  bool ReduLanInput() override { return lan_input_; }
  void PartnerInput(const WCHAR* text, size_t length) override { Take(text, length, SOURCE_REDU_LAN); }

  // IRPCHandlerOwner
  bool ApplicationString(std::u16string* out) override {
    *out = name_ + u"\\!Ostlin!";
    return true;
  }
  IRPCDriverPort* DriverPort() override { return driver_ != nullptr ? &port_ : nullptr; }

  // Runs the driver's thread messages until `stop`.
  void RunMain(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop) {
      posted_.wait_for(hold, 100ms, [&] { return !posts_.empty() || stop; });
      while (!posts_.empty()) {
        const auto [message, lparam] = posts_.front();
        posts_.pop_front();
        hold.unlock();
        if (message == WM_CHECK_AS && driver_ != nullptr) driver_->CheckASPref();
        if (message == WM_CONNECT_2_PARTNER_SERVER && rpc_ != nullptr) ConnectToPartner(false);
        // A multi-client announced itself: it gets the current state.
        if (message == WM_ANSWER_CLIENT && rpc_ != nullptr && driver_ != nullptr)
          rpc_->SendState(driver_->MyState(), static_cast<DWORD>(lparam), false);
        hold.lock();
      }
    }
  }

 private:
  // The driver as the RPC handler sees it; its partner telegrams are
  // counted like those of the other links.
  class TakingPort : public IRPCDriverPort {
   public:
    explicit TakingPort(PairHost* host) : host_(host) {}
    void Lock() override { host_->driver_->Lock(); }
    void Unlock() override { host_->driver_->Unlock(); }
    void RPCInput(int client_link, int server_link, int count, bool network) override {
      if (client_link != -1) ChildSay("rpc client " + std::to_string(client_link));
      if (server_link != -1) ChildSay("rpc server " + std::to_string(server_link));
      if (count != -1) ChildSay("rpc clients " + std::to_string(count));
      host_->driver_->RPCInput(client_link, server_link, count, network);
    }
    void PartnerInput(const WCHAR* text, size_t length, int source) override {
      host_->Take(text, length, source);
    }
    void ResetPending() override { host_->driver_->ResetPending(); }
    void SetPending() override { host_->driver_->SetPending(); }
    void CounselorUpdate(bool partner_lost) override { host_->driver_->CounselorUpdate(partner_lost); }
    int ExtendedState(DWORD peer_version) override { return host_->driver_->ExtendedState(peer_version); }
    bool FaultPostponed() override { return host_->driver_->FaultPostponed(); }
    bool NetworkInput() override { return host_->driver_->NetworkConnected(); }

   private:
    PairHost* const host_;
  };

  const std::u16string name_;
  HostDiagnosis diagnosis_;
  CRedundancyDriver* driver_ = nullptr;
  CReduLan* lan_ = nullptr;
  CSerialPort* serial_ = nullptr;
  CRPCHandler* rpc_ = nullptr;
  TakingPort port_;
  std::mutex connect_lock_;
  bool connecting_ = false;
  std::thread connect_thread_;
  std::atomic<DWORD> partner_version_{0};
  std::atomic<bool> lan_input_{false};
  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::pair<UINT, LPARAM>> posts_;
};

}  // namespace

// args: this computer's name, the partner's name, the default state (2
// master, 3 standby), the links ("lan", "cable", "rpc" joined by "+"), the
// cable end's device, the LAN adapter's MAC. Says "ready", then "state <n>"
// on every change of the driver's state, "values <mine> <partner's>" on
// every change of the two validation values, "lan <0|1>" and "cable <0|1>"
// for the links, "taken <seq> <source>" for a telegram the driver took and
// "again <seq> <source>" for one it had taken before ("early <seq> <source>"
// before the driver committed to its partner, when it takes every copy). On
// the line "pace <ms>" it runs at the program's pace from then on (its pacer
// every <ms> milliseconds, its tick the real time) and says "paced <ms>".
// Ends when its input closes.
ZYL_CHILD(tandrel_pair_host) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  const std::u16string name = zyl::platform::Utf8ToUtf16Lossy(args.at(0));
  const std::u16string partner = zyl::platform::Utf8ToUtf16Lossy(args.at(1));
  const int default_state = std::stoi(args.at(2));
  const bool with_lan = args.at(3).find("lan") != std::string::npos;
  const bool with_cable = args.at(3).find("cable") != std::string::npos;
  const bool with_rpc = args.at(3).find("rpc") != std::string::npos;
  SetText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName", name);
  if (with_lan) {
    SetText(kLanKey, u"MAC", zyl::platform::Utf8ToUtf16Lossy(args.at(5)));
    SetDword(kLanKey, u"LifebeatTolerance", 1);
    SetDword(kLanKey, u"LifebeatIntervall", 200);
  }
  if (with_cable && !zyl::test::ListCommPort(args.at(4), u"COM1")) return 3;
  CentralCommunication central;
  if (with_rpc) {
    const std::string failed = central.Start();
    if (!failed.empty()) {
      ChildSay("failed " + failed);
      return 7;
    }
  }

  PairHost host(name);
  PacedClock clock;
  DriverEnvironment env;
  env.host = &host;
  env.tick = [&clock] { return clock.Now(); };
  env.hand_paced = true;
  env.fault_delay_ms = 0;
  env.postponed_event_name.clear();
  auto driver = std::make_unique<CRedundancyDriver>(default_state, env);
  CRedundancyDriver::ResetCableReports();
  std::unique_ptr<CReduLan> lan;
  std::unique_ptr<CSerialPort> serial;
  if (with_lan) lan = std::make_unique<CReduLan>(&host);
  if (with_cable) serial = std::make_unique<CSerialPort>(name, partner);
  std::unique_ptr<CRPCHandler> rpc;
  if (with_rpc) rpc = std::make_unique<CRPCHandler>(partner, &host);
  host.Attach(driver.get(), lan.get(), serial.get(), rpc.get());
  CRedundancyDriver* d = driver.get();
  if (rpc) {
    if (!rpc->Start() || !rpc->StartServer() || !rpc->StartClient()) return 9;
    host.ConnectToPartner(false);
  }
  if (serial) {
    if (!serial->COM(1, 19200, 2, 8, 0)) return 4;
    if (!serial->StartListen(
            [&host](const WCHAR* text, size_t length, int source) { host.Take(text, length, source); },
            [d](bool status, const DWORD* flags) {
              ChildSay(status ? "cable 1" : "cable 0");
              CRedundancyDriver::SerialCB(status, flags, d);
            },
            kPingMs))
      return 5;
  }
  if (lan) {
    lan->readConfig();
    if (lan->init(partner) != S_OK) return 6;
  }
  d->SetDisconnectCountdown(10);
  d->RPCInput(-1, -1, -1, true);

  std::atomic<bool> stop{false};
  std::atomic<std::chrono::milliseconds> period{kPacerPeriod};
  std::mutex pacer_lock;
  std::condition_variable pacer_woken;
  std::thread main_thread([&] { host.RunMain(stop); });
  std::thread pacer([&] {
    int said = -1;
    std::string values;
    std::unique_lock<std::mutex> hold(pacer_lock);
    while (!stop) {
      clock.Advance(d->Settings().CooldownTime);
      d->Pacer();
      const int state = d->MyState();
      if (state != said) {
        ChildSay("state " + std::to_string(said = state));
        if (rpc) rpc->SendState(state, kNoRpcLink, true);
      }
      char text[64];
      std::snprintf(text, sizeof text, "values %.0f %.0f", d->MyValue(), d->PartnerValue());
      if (text != values) ChildSay(values = text);
      pacer_woken.wait_for(hold, period.load(), [&] { return stop.load(); });
    }
  });
  ChildSay("ready");
  while (const auto line = zyl::test::ChildHear(600s)) {
    if (line->rfind("pace ", 0) != 0) continue;
    period = std::chrono::milliseconds(std::stoi(line->substr(5)));
    clock.RunInRealTime();
    ChildSay("paced " + line->substr(5));
  }
  {
    std::lock_guard<std::mutex> hold(pacer_lock);
    stop = true;
  }
  pacer_woken.notify_all();
  pacer.join();
  main_thread.join();
  if (rpc) {
    // The partner hears of the end at once.
    rpc->SendToPartnerClient(WriteBareTelegram(kUnsequencedTelegram, u'q', true, name));
    rpc->Shutdown();
    host.JoinConnect();
  }
  if (serial) serial->Close();
  if (lan) lan->cleanup();
  host.Attach(nullptr, nullptr, nullptr, nullptr);
  // The driver's threads send through the RPC link until they end.
  driver.reset();
  rpc.reset();
  if (!central.Stop()) return 10;
  WSACleanup();
  return 0;
}

namespace {

// The redundancy LAN, a network of its own: each host's "rl0"
// (10.214.0.<host+1>/24, MAC 00:1b:21:aa:bb:0<host+1>) is a port of a bridge
// in a namespace of its own. A cut takes host 0's bridge port down, so the
// hosts lose the carrier as with a pulled cable and keep their adapters.
class RedundancyLan {
 public:
  explicit RedundancyLan(const TestNetwork& net) {
    const std::string host0 = net.Namespace(0);
    // Named like the network's namespaces, so that a later run removes it
    // when this process died without doing so.
    switch_ = host0.substr(0, host0.size() - 3) + "-rl";
    const std::string stem = "zrl" + std::to_string(getpid());
    ok_ = Run("ip netns add " + switch_) &&
          Run("ip -n " + switch_ + " link add rlbr type bridge mcast_snooping 0") &&
          Run("ip -n " + switch_ + " link set rlbr up");
    for (int host = 0; host < 2 && ok_; ++host) {
      const std::string ns = net.Namespace(host);
      const std::string end = stem + "h" + std::to_string(host);
      const std::string port = Port(host);
      ok_ = Run("ip link add " + end + " type veth peer name " + port) &&
            Run("ip link set " + end + " netns " + ns) && Run("ip link set " + port + " netns " + switch_) &&
            Run("ip -n " + switch_ + " link set " + port + " master rlbr") &&
            Run("ip -n " + switch_ + " link set " + port + " up") &&
            Run("ip -n " + ns + " link set " + end + " name rl0") &&
            Run("ip -n " + ns + " link set rl0 address " + Mac(host, ':')) &&
            Run("ip -n " + ns + " addr add 10.214.0." + std::to_string(host + 1) + "/24 dev rl0") &&
            Run("ip -n " + ns + " link set rl0 up");
    }
  }
  ~RedundancyLan() { Run("ip netns del " + switch_); }
  bool ok() const { return ok_; }
  static std::string Mac(int host, char separator) {
    std::string mac = "00-1b-21-aa-bb-0" + std::to_string(host + 1);
    for (char& c : mac)
      if (c == '-') c = separator;
    return mac;
  }
  // Takes host 0's bridge port down (both hosts lose the partner) or up.
  bool Cut(bool cut) { return Run("ip -n " + switch_ + " link set " + Port(0) + (cut ? " down" : " up")); }
  // Takes a host's own adapter down or up (as its administrator would).
  bool SetAdapter(const TestNetwork& net, int host, bool up) {
    return Run("ip -n " + net.Namespace(host) + " link set rl0 " + (up ? "up" : "down"));
  }

 private:
  static std::string Port(int host) { return "zrl" + std::to_string(getpid()) + "s" + std::to_string(host); }
  static bool Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
  std::string switch_;
  bool ok_ = false;
};

// The lines a host said, read by a thread of the test.
class HostLines {
 public:
  explicit HostLines(ChildProcess child) : child_(std::move(child)) {
    reader_ = std::thread([this] {
      while (auto line = child_.ReadLine(150s)) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(*line);
      }
    });
  }
  ~HostLines() { End(); }
  ChildProcess& child() { return child_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // Lines beginning with `prefix`.
  std::vector<std::string> With(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : Lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  std::string Last(const std::string& prefix) {
    const auto lines = With(prefix);
    return lines.empty() ? "" : lines.back();
  }
  int End() {
    if (ended_) return code_;
    ended_ = true;
    child_.CloseInput();
    code_ = child_.Wait(60s).value_or(-1);
    if (reader_.joinable()) reader_.join();
    return code_;
  }

 private:
  ChildProcess child_;
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  int code_ = -1;
};

struct LinkCase {
  const char* name;
  const char* links;
};

class TandrelPairHostsTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    // Every process binds the product's libraries with the ping library
    // from one directory.
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
    net_ = std::make_unique<TestNetwork>(host_count_);
    ASSERT_TRUE(net_->ok()) << net_->error();

    lan_ = std::make_unique<RedundancyLan>(*net_);
    ASSERT_TRUE(lan_->ok());
    ASSERT_TRUE(cable_.ok());
  }
  void TearDown() override {
    for (auto& host : hosts_)
      if (host) { EXPECT_EQ(host->End(), 0); }
    for (auto& monitor : monitors_) {
      if (monitor) {
        EXPECT_EQ(monitor->End(), 0);
      }
    }
    if (HasFailure())
      for (int host = 0; host < 2; ++host) {
        if (!hosts_[host]) continue;
        std::string said;
        for (const std::string& line : hosts_[host]->Lines())
          if (line.rfind("taken", 0) != 0) said += " [" + line + "]";
        ADD_FAILURE() << "host " << host << " said:" << said;
      }
    hosts_[0].reset();
    hosts_[1].reset();
    monitors_[0].reset();
    monitors_[1].reset();
    lan_.reset();
    net_.reset();
  }
  void StartPair(const std::string& links) {
    const char* names[2] = {"HOSTA", "HOSTB"};
    for (int host = 0; host < 2; ++host) {
      ChildProcess child = net_->StartChild(
          host, "tandrel_pair_host",
          {names[host], names[1 - host], host == 0 ? "2" : "3", links, cable_.End(host).slave(),
           RedundancyLan::Mac(host, '-')});
      hosts_[host] = std::make_unique<HostLines>(std::move(child));
      ASSERT_TRUE(zyl::test::WaitUntil([&] { return !hosts_[host]->With("ready").empty(); }, 30s));
    }
  }
  // Each pair host's monitor, started before the hosts: it reports the
  // terminal-bus adapter connected, so the gateway ping answers reachable.
  void StartMonitors() {
    for (int host = 0; host < 2; ++host) {
      monitors_[host] =
          std::make_unique<HostLines>(net_->StartChild(host, "tandrel_monitor_adapter"));
      ASSERT_TRUE(zyl::test::WaitUntil([&] { return !monitors_[host]->Lines().empty(); }, 60s))
          << host;
      ASSERT_EQ(monitors_[host]->Lines().front(), "ready") << host;
    }
  }
  // What both hosts said but the telegrams, for a failure's message.
  std::string Said() {
    std::string text;
    for (int host = 0; host < 2; ++host) {
      text += "\nhost " + std::to_string(host) + ":";
      for (const std::string& line : hosts_[host]->Lines())
        if (line.rfind("taken", 0) != 0 && line.rfind("again", 0) != 0) text += " [" + line + "]";
    }
    return text;
  }
  // By the hosts' last lines: one host master, the other standby.
  bool IsOneMaster() {
    const std::string a = hosts_[0]->Last("state"), b = hosts_[1]->Last("state");
    return (a == "state 2" && b == "state 3") || (a == "state 3" && b == "state 2");
  }
  // One host master, the other standby. (Hosts that start within one
  // countdown of each other start together: either may become master.)
  ::testing::AssertionResult OneMaster() {
    if (!zyl::test::WaitUntil([&] { return IsOneMaster(); }, 60s))
      return ::testing::AssertionFailure() << Said();
    return ::testing::AssertionSuccess();
  }
  // One master over `links` ("lan", "cable", "rpc client", "rpc server"),
  // settled: each link up on both hosts and then `quiet` without a state,
  // values or link line on either. A link that a host lost while it was its
  // only one (under load, before the others came up) and that is back
  // already may still move its state: the loss made it master, the
  // partner's state telegrams make it standby again, and the host says so
  // only on its next pacer runs. Links that come up on the hosts at
  // different times move their values, and a standby ahead by more than the
  // hysteresis takes over.
  ::testing::AssertionResult Settled(std::initializer_list<const char*> links,
                                     std::chrono::milliseconds quiet) {
    std::vector<std::string> prefixes = {"state ", "values "};
    for (const char* link : links) prefixes.push_back(std::string(link) + " ");
    auto said = [&] {
      size_t n = 0;
      for (auto& host : hosts_)
        for (const std::string& line : host->Lines())
          n += std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const std::string& prefix) { return line.rfind(prefix, 0) == 0; });
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const size_t before = said();
      bool up = IsOneMaster();
      for (auto& host : hosts_)
        for (const char* link : links)
          up = up && host->Last(std::string(link) + " ") == std::string(link) + " 1";
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return ::testing::AssertionFailure() << "not settled:" << Said();
      // Up: settled unless a line comes within `quiet`; else the next line.
      const bool changed =
          zyl::test::WaitUntil([&] { return said() != before; }, up ? std::min(quiet, left) : left);
      if (up && !changed) return ::testing::AssertionSuccess();
    }
  }
  // The RPC link: each host's client reaches the partner's server, and the
  // partner's client is known to its server.
  void RpcLinksUp() {
    for (int host = 0; host < 2; ++host)
      for (const char* link : {"rpc client", "rpc server"})
        ASSERT_TRUE(zyl::test::WaitUntil(
            [&] { return hosts_[host]->Last(link) == std::string(link) + " 1"; }, 60s))
            << host << " " << link;
  }
  // No sequence number was taken twice by a host.
  ::testing::AssertionResult EachTakenOnce(int host) {
    std::map<std::string, int> taken;
    for (const std::string& line : hosts_[host]->With("taken ")) {
      const std::string sequence = line.substr(6, line.find(' ', 6) - 6);
      if (++taken[sequence] > 1) return ::testing::AssertionFailure() << "taken twice: " << line;
    }
    if (taken.empty()) return ::testing::AssertionFailure() << "nothing taken";
    return ::testing::AssertionSuccess();
  }

  int host_count_ = 2;
  std::unique_ptr<TestNetwork> net_;
  std::unique_ptr<RedundancyLan> lan_;
  zyl::test::PtyCable cable_;
  std::unique_ptr<HostLines> hosts_[2];
  std::unique_ptr<HostLines> monitors_[2];
};

TEST_P(TandrelPairHostsTest, SettlesOnOneMasterAndTakesEachTelegramOnce) {
  ASSERT_NO_FATAL_FAILURE(StartPair(GetParam().links));
  if (std::string(GetParam().links).find("rpc") != std::string::npos) {
    ASSERT_NO_FATAL_FAILURE(RpcLinksUp());
  }
  EXPECT_TRUE(OneMaster());
  for (int host = 0; host < 2; ++host) {
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return EachTakenOnce(host) == true; }, 30s))
        << EachTakenOnce(host);
  }
  // Over both links the same telegrams came twice: the second copies were
  // dropped.
  if (std::string(GetParam().links).find('+') != std::string::npos) {
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] { return !hosts_[0]->With("again ").empty() || !hosts_[1]->With("again ").empty(); }, 30s));
  }
}

// Both links: the pair goes on over them when the terminal bus is cut; each
// link's loss and return is reported once on each host.
using TandrelPairCutsTest = TandrelPairHostsTest;

TEST_F(TandrelPairCutsTest, ThePairGoesOnOverEachLinkWhileTheOtherOrTheBusIsCut) {
  ASSERT_NO_FATAL_FAILURE(StartPair("lan+cable"));
  ASSERT_TRUE(Settled({"lan", "cable"}, kQuiet));
  auto count = [&](int host, const std::string& line) {
    int n = 0;
    for (const std::string& l : hosts_[host]->Lines()) n += l == line;
    return n;
  };
  // The cable's reports so far (under load a host may have lost it before
  // its LAN came up): from here on it goes down and up once, at its cut.
  int cable_lost[2], cable_back[2];
  for (int host = 0; host < 2; ++host) {
    cable_lost[host] = count(host, "cable 0");
    cable_back[host] = count(host, "cable 1");
  }
  // Telegrams still come while the terminal bus is down.
  ASSERT_TRUE(net_->CutLink(0));
  ASSERT_TRUE(net_->CutLink(1));
  const size_t before = hosts_[1]->With("taken ").size() + hosts_[1]->With("again ").size();
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return hosts_[1]->With("taken ").size() + hosts_[1]->With("again ").size() > before + 2; },
      30s));
  EXPECT_TRUE(OneMaster());
  ASSERT_TRUE(net_->RestoreLink(0));
  ASSERT_TRUE(net_->RestoreLink(1));

  // The LAN: lost once after the tolerance, back once; the cable carries on.
  int lan_lost[2], lan_back[2];
  for (int host = 0; host < 2; ++host) {
    lan_lost[host] = count(host, "lan 0");
    lan_back[host] = count(host, "lan 1");
  }
  ASSERT_TRUE(lan_->Cut(true));
  for (int host = 0; host < 2; ++host)
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("lan") == "lan 0"; }, 30s));
  EXPECT_TRUE(OneMaster());
  ASSERT_TRUE(lan_->Cut(false));
  for (int host = 0; host < 2; ++host) {
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("lan") == "lan 1"; }, 30s));
    EXPECT_EQ(count(host, "lan 0"), lan_lost[host] + 1) << host;
    EXPECT_EQ(count(host, "lan 1"), lan_back[host] + 1) << host;
  }

  // The cable: lost once on the fifth silent ping tick, back with the next
  // frame; the LAN carries on.
  cable_.Cut(true);
  for (int host = 0; host < 2; ++host)
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("cable") == "cable 0"; }, 30s));
  EXPECT_TRUE(OneMaster());
  cable_.Cut(false);
  for (int host = 0; host < 2; ++host) {
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("cable") == "cable 1"; }, 30s));
    EXPECT_EQ(count(host, "cable 0"), cable_lost[host] + 1) << host;
    EXPECT_EQ(count(host, "cable 1"), cable_back[host] + 1) << host;
    EXPECT_TRUE(EachTakenOnce(host)) << host;
  }
}

// All three links: with the terminal bus cut the RPC link is gone, and the
// pair goes on over LAN and cable with the master where it was.
//
// Each host counts the terminal bus as lost when its own RPC link runs down
// (the hosts have no monitor, so the gateway is never reachable then), and
// the two run down apart, by up to 0.75 s in loaded runs. Until the second
// host has judged the bus, the first one's value is lower by the bus's
// weight alone, and a standby that got that value would rightly take over.
// What keeps the master is the value's stability: a changed value is sent
// only once a full sample of pacer runs has passed without a change, seconds
// at the program's pace, in which the second host judges the same cut. At
// the hosts' fast pace with the hand tick the step goes unseen (and a sample
// would last a few tenths of a second), so for the cut the hosts run at the
// program's pace: the pacer every cooldown time (2 s), the real tick.
TEST_F(TandrelPairCutsTest, TheTerminalBusCutLeavesTheMasterOverLanAndCable) {
  ASSERT_NO_FATAL_FAILURE(StartPair("lan+cable+rpc"));
  ASSERT_TRUE(Settled({"lan", "cable", "rpc client", "rpc server"}, kQuiet));
  const std::string states[2] = {hosts_[0]->Last("state"), hosts_[1]->Last("state")};
  const std::string values[2] = {hosts_[0]->Last("values"), hosts_[1]->Last("values")};
  for (auto& host : hosts_) host->child().WriteLine("pace " + std::to_string(kProgramPacerMs));
  for (auto& host : hosts_) {
    ASSERT_TRUE(zyl::test::WaitUntil(
        [&] { return !host->With("paced " + std::to_string(kProgramPacerMs)).empty(); }, 30s));
  }
  ASSERT_TRUE(net_->CutLink(0));
  ASSERT_TRUE(net_->CutLink(1));
  const size_t before = hosts_[1]->With("taken ").size() + hosts_[1]->With("again ").size();
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return hosts_[1]->With("taken ").size() + hosts_[1]->With("again ").size() > before + 4; }, 30s));
  // Both hosts count the bus as lost and have each other's lowered value:
  // the values tie again, as before the cut.
  auto tied = [](const std::string& line) {
    const size_t mine = line.find(' '), partner = line.rfind(' ');
    return mine != partner && line.substr(mine, partner - mine) == line.substr(partner);
  };
  for (int host = 0; host < 2; ++host) {
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] {
          const std::string now = hosts_[host]->Last("values");
          return now != values[host] && tied(now);
        },
        60s))
        << host << ": " << values[host] << " -> " << hosts_[host]->Last("values");
  }
  EXPECT_EQ(hosts_[0]->Last("state"), states[0]);
  EXPECT_EQ(hosts_[1]->Last("state"), states[1]);
  EXPECT_FALSE(zyl::test::WaitUntil(
      [&] { return hosts_[0]->Last("state") != states[0] || hosts_[1]->Last("state") != states[1]; },
      std::chrono::milliseconds(10 * kPingMs)));
  ASSERT_TRUE(net_->RestoreLink(0));
  ASSERT_TRUE(net_->RestoreLink(1));
  EXPECT_TRUE(OneMaster());
  EXPECT_EQ(hosts_[0]->Last("state"), states[0]);
  for (int host = 0; host < 2; ++host) EXPECT_TRUE(EachTakenOnce(host)) << host;
}

// A cut cable while the LAN carries on: the two hosts judge the cable on
// ping ticks of their own, so for a moment one counts the cable in its value
// and the other does not. Neither moment may move the master, cut after cut.
TEST_F(TandrelPairCutsTest, ACutCableNeverMovesTheMasterWhileTheLanCarriesOn) {
  ASSERT_NO_FATAL_FAILURE(StartPair("lan+cable"));
  ASSERT_TRUE(Settled({"lan", "cable"}, kQuiet));
  const size_t states[2] = {hosts_[0]->With("state ").size(), hosts_[1]->With("state ").size()};
  auto moved = [&] {
    return hosts_[0]->With("state ").size() != states[0] || hosts_[1]->With("state ").size() != states[1];
  };
  for (int round = 0; round < 5; ++round) {
    cable_.Cut(true);
    for (int host = 0; host < 2; ++host)
      ASSERT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("cable") == "cable 0"; }, 30s))
          << round << Said();
    EXPECT_FALSE(zyl::test::WaitUntil(moved, kQuiet)) << "cut " << round << Said();
    cable_.Cut(false);
    for (int host = 0; host < 2; ++host)
      ASSERT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("cable") == "cable 1"; }, 30s))
          << round << Said();
    EXPECT_FALSE(zyl::test::WaitUntil(moved, kQuiet)) << "restored " << round << Said();
    if (moved()) break;
  }
}

// The LAN adapter of one host taken down and up by its administrator: both
// hosts lose the partner on the LAN and find it again.
TEST_F(TandrelPairCutsTest, TheLanComesBackAfterAnAdapterWasTakenDownAndUp) {
  ASSERT_NO_FATAL_FAILURE(StartPair("lan"));
  ASSERT_TRUE(OneMaster());
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("lan") == "lan 1"; }, 30s));
  ASSERT_TRUE(lan_->SetAdapter(*net_, 0, false));
  for (int host = 0; host < 2; ++host)
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("lan") == "lan 0"; }, 30s)) << host;
  ASSERT_TRUE(lan_->SetAdapter(*net_, 0, true));
  for (int host = 0; host < 2; ++host)
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return hosts_[host]->Last("lan") == "lan 1"; }, 30s)) << host;
  EXPECT_TRUE(OneMaster());
}

// A redundancy state server's clients on a third computer, over the RPC
// libraries through the central communication of each computer: each gets
// the state of the server it announced itself to, as ANSI text up to version
// 0x0702FFFF and as a UTF-16 telegram above; the server counts them, and
// its value carries the multi-client's weight while one is connected.
//
// The servers' monitors report the terminal-bus adapter connected, as on the
// program's computers: without them the gateway ping answers unreachable,
// each announce then takes the bus and the multi-client out of the server's
// value, and the roles move.
class TandrelMultiClientHostsTest : public TandrelPairHostsTest {
 protected:
  TandrelMultiClientHostsTest() { host_count_ = 3; }
  void TearDown() override {
    for (auto& client : clients_)
      if (client) { EXPECT_EQ(client->End(), 0); }
    TandrelPairHostsTest::TearDown();
  }
  // By how much a host's own value exceeds its partner's, by its last
  // "values" line.
  std::optional<double> Lead(int host) {
    double mine = 0, partner = 0;
    if (std::sscanf(hosts_[host]->Last("values").c_str(), "values %lf %lf", &mine, &partner) != 2)
      return std::nullopt;
    return mine - partner;
  }
  std::unique_ptr<HostLines> clients_[2];
};

TEST_F(TandrelMultiClientHostsTest, ClientsOnAThirdComputerGetTheStateInTheFormOfTheirVersion) {
  ASSERT_NO_FATAL_FAILURE(StartMonitors());
  ASSERT_NO_FATAL_FAILURE(StartPair("rpc"));
  ASSERT_NO_FATAL_FAILURE(RpcLinksUp());
  ASSERT_TRUE(OneMaster());
  struct Client {
    const char* name;
    DWORD version;
    const char* form;
  };
  const Client clients[] = {{"RSOLD", 0x0702FFFF, "ansi"}, {"RSNEW", 0x07030000, "utf16"}};
  const EvalWeights weights;
  // One after the other: a computer's redundancy state server is one
  // application, and a new connection of it replaces the old one.
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(clients[c].name);
    clients_[c] = std::make_unique<HostLines>(net_->StartChild(
        2, "tandrel_multi_client", {clients[c].name, "HOSTA", std::to_string(clients[c].version)}));
    ASSERT_TRUE(zyl::test::WaitUntil([&] { return !clients_[c]->With("announced").empty(); }, 90s))
        << (clients_[c]->Lines().empty() ? "" : clients_[c]->Lines().back());
    // The server's state as it stands when the client's last message is
    // compared: under load the pair may still change roles meanwhile, and
    // each change is sent to the client again.
    std::string state;
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] {
          state = hosts_[0]->Last("state ").substr(6);
          return clients_[c]->Last("state ") ==
                 "state " + state + "HOSTA\\!Ostlin! " + clients[c].form;
        },
        30s))
        << clients_[c]->Last("state ") << " while the server's state is " << state;
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return hosts_[0]->Last("rpc clients") == "rpc clients 1"; }, 30s))
        << hosts_[0]->Last("rpc clients");
    // The multi-client counts in its server's value, and the partner gets
    // that value; the bus stays in both.
    EXPECT_TRUE(
        zyl::test::WaitUntil([&] { return Lead(0) == static_cast<double>(weights.MCWeight); }, 30s))
        << hosts_[0]->Last("values");
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] { return Lead(1) == -static_cast<double>(weights.MCWeight); }, 30s))
        << hosts_[1]->Last("values");
    // That lead exceeds the hysteresis (5 % of the weight sum 37): the
    // multi-client's server is master, and its client hears so.
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] {
          return hosts_[0]->Last("state ") == "state 2" && hosts_[1]->Last("state ") == "state 3";
        },
        30s))
        << hosts_[0]->Last("state ") << ", " << hosts_[1]->Last("state ");
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] {
          return clients_[c]->Last("state ") ==
                 std::string("state 2HOSTA\\!Ostlin! ") + clients[c].form;
        },
        30s))
        << clients_[c]->Last("state ");
    EXPECT_EQ(clients_[c]->End(), 0);
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return hosts_[0]->Last("rpc clients") == "rpc clients 0"; }, 30s))
        << hosts_[0]->Last("rpc clients");
    // Without it the values tie again.
    for (int host = 0; host < 2; ++host)
      EXPECT_TRUE(zyl::test::WaitUntil([&] { return Lead(host) == 0.0; }, 30s))
          << host << ": " << hosts_[host]->Last("values");
  }
  // The partner is no multi-client: the other server never counted one.
  for (const std::string& line : hosts_[1]->With("rpc clients")) EXPECT_EQ(line, "rpc clients 0");
  EXPECT_TRUE(OneMaster());
}

INSTANTIATE_TEST_SUITE_P(Links, TandrelPairHostsTest,
                         ::testing::Values(LinkCase{"LanAlone", "lan"}, LinkCase{"CableAlone", "cable"},
                                           LinkCase{"RpcAlone", "rpc"}, LinkCase{"LanAndCable", "lan+cable"},
                                           LinkCase{"AllThree", "lan+cable+rpc"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
