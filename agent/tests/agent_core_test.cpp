// The discovery cycle driven tick by tick on one host: when the sockets are
// set up and joins go out, when the refresh ends, the search for missing
// computers, cable and reachability changes, monitor notifications, and a
// stop that waits for the work items it would otherwise pull the maps from
// under.
#include "agent/agent_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/tests/map_test_host.h"
#include "discovery/xml/xml_dom.h"
#include "monitor/vigrem/adapter_record.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/kernel/message_queue.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::agent {
namespace {

using test::ComputerXml;
using test::Narrow;
using test::RecordingMapHost;
using test::TextAt;
using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;

// The network side, recorded; multicasts are noted with the tick they went
// out at.
class RecordingNetwork : public IAgentNetwork {
 public:
  HRESULT InitializeSecurity() override { return S_OK; }
  void StopReception() override { ++receptionStops; }
  HRESULT initComm() override {
    ++inits;
    if (FAILED(initResult)) return initResult;
    up = true;
    return S_OK;
  }
  HRESULT cleanUpComm() override {
    ++cleanups;
    up = false;
    return S_OK;
  }
  bool isInitialized() override { return up; }
  HRESULT sendMulticast(const WCHAR* text, DWORD) override {
    if (!up) return S_FALSE;
    std::lock_guard<std::mutex> hold(lock);
    std::u16string what = TextAt(text, u"Event");
    if (what.empty()) what = u"list";
    multicasts.push_back({core ? core->TickCounter() : 0, Narrow(what), text});
    return S_OK;
  }
  HRESULT sendToHost(const WCHAR* address, const std::optional<HostSecurity>& known,
                     const WCHAR* text, DWORD) override {
    std::lock_guard<std::mutex> hold(lock);
    unicasts.push_back(Narrow(address) + " " + Narrow(TextAt(text, u"Event")) +
                       (known ? " known" : " unknown"));
    return S_OK;
  }
  std::u16string LocalDomain() override { return domain; }
  HRESULT AdapterOperStatus(DWORD* status) override {
    ++operQueries;
    *status = operStatus;
    return S_OK;
  }
  std::u16string SystemAdapterMac() override { return u"02:00:00:00:00:01"; }
  void ResetAdapterChoice() override { ++resets; }
  void RefreshAdapterLink() override {}
  WORD SecurityLevel() override { return 1; }
  bool PingAnswers(DWORD) override { return false; }
  void RestartReception() override { ++receptionRestarts; }
  WORD CompatMode() override { return compat; }
  HRESULT DropSecCompatMode(const WCHAR* leave) override {
    dropped.push_back(Narrow(TextAt(leave, u"Event")));
    compat = 0;
    return S_OK;
  }
  HRESULT ShowAdapterDialog() override {
    ++dialogs;
    return dialogResult;
  }
  NetworkStatistics Statistics() override { return statistics; }

  struct Multicast {
    DWORD tick;
    std::string event;
    std::u16string text;
  };
  std::vector<DWORD> TicksOf(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<DWORD> ticks;
    for (const auto& m : multicasts)
      if (m.event == event) ticks.push_back(m.tick);
    return ticks;
  }

  COstrigCore* core = nullptr;
  HRESULT initResult = S_OK;
  bool up = false;
  int inits = 0, cleanups = 0, resets = 0, operQueries = 0, receptionRestarts = 0, receptionStops = 0;
  DWORD operStatus = 2;
  WORD compat = 0;
  std::vector<std::string> dropped;
  int dialogs = 0;
  HRESULT dialogResult = S_OK;
  NetworkStatistics statistics;
  std::u16string domain = u"WORKGROUP";
  std::mutex lock;
  std::vector<Multicast> multicasts;
  std::vector<std::string> unicasts;
};

class RecordingSinks : public IDiscoveryEventSink, public IIsolationFlag {
 public:
  void FireDiscoveryEvent(LONG event, const WCHAR* xml) override {
    std::u16string who = TextAt(xml, u"Computer");
    if (who.empty()) who = TextAt(xml, u"Header/FQName");
    std::lock_guard<std::mutex> hold(lock);
    fired.push_back(std::to_string(event) + " " + Narrow(who));
  }
  bool IsolationInProgress() override { return isolated; }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> taken;
    taken.swap(fired);
    return taken;
  }
  std::mutex lock;
  std::vector<std::string> fired;
  bool isolated = false;
};

std::u16string Telegram(const std::u16string& name, const std::u16string& ip, const std::u16string& event) {
  std::u16string text = ComputerXml(name, ip);
  return text.replace(text.find(u"Startup"), 7, event);
}

class AgentCoreTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The user has chosen (no first-use dialog); ticks come from the test.
    Put(u"RemoteCommunication", 1);
    Put(u"TimerResolution", 0);
  }
  static void Put(const WCHAR* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, name, REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
  }
  void Start(bool remote = true) {
    AgentCoreParts parts;
    parts.services = &services_;
    parts.network = &network_;
    parts.events = &sinks_;
    parts.isolation = &sinks_;
    parts.localName = services_.localName;
    parts.remoteCommunication = remote;
    core_ = std::make_unique<COstrigCore>(parts);
    network_.core = core_.get();
    core_->TelegramInterpreter().SetReplyDelayRange(1);
    ASSERT_EQ(core_->initDiscover(), S_OK);
    EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"4 PCB"});
  }
  void TearDown() override {
    if (core_) core_->cleanUpDiscover();
    core_.reset();
    InstanceTest::TearDown();
  }
  // Ticks until the tick counter reaches `tick` (the tick `tick` not run).
  void TickTo(DWORD tick) {
    while (core_->TickCounter() < tick) core_->onTimerTick();
  }
  // Hands the messages posted to this thread to the agent.
  int Pump() {
    int handled = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
      handled += core_->mainThread(msg.message, msg.wParam, msg.lParam) ? 1 : 0;
    return handled;
  }
  HRESULT Interpret(const std::u16string& text) {
    return core_->TelegramInterpreter().interpret(text.c_str(), 2, 0);
  }

  RecordingMapHost services_;
  RecordingNetwork network_;
  RecordingSinks sinks_;
  std::unique_ptr<COstrigCore> core_;
};

std::vector<DWORD> Every20(DWORD from, DWORD to) {
  std::vector<DWORD> ticks;
  for (DWORD t = from; t <= to; t += 20) ticks.push_back(t);
  return ticks;
}

TEST_F(AgentCoreTest, WithoutAReplyTheRefreshJoinsEveryTwentyTicksForFiveMinutes) {
  network_.initResult = E_FAIL;  // the adapter is not ready before tick 5
  Start();
  TickTo(5);
  EXPECT_EQ(network_.inits, 5);
  EXPECT_TRUE(network_.multicasts.empty());
  network_.initResult = S_OK;
  TickTo(400);
  EXPECT_EQ(network_.inits, 6);
  EXPECT_EQ(network_.TicksOf("JoinMulticast"), Every20(5, 325));
  EXPECT_FALSE(core_->RefreshActive());
  EXPECT_TRUE(network_.TicksOf("JoinMulticastEx").empty());  // nothing is missing
  EXPECT_EQ(network_.dialogs, 0);  // the user had chosen: no first-use dialog
}

TEST_F(AgentCoreTest, AFirstReplyEndsTheRefreshAtTheThirdJoin) {
  network_.initResult = E_FAIL;
  Start();
  TickTo(5);
  network_.initResult = S_OK;
  TickTo(7);
  ASSERT_EQ(Interpret(Telegram(u"PCA", u"10.0.0.1", u"ReplyJoin")), S_OK);
  EXPECT_EQ(core_->FirstReplyTick(), 7u);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"4 PCA"});
  TickTo(200);
  EXPECT_EQ(network_.TicksOf("JoinMulticast"), (std::vector<DWORD>{5, 25, 45}));
  EXPECT_FALSE(core_->RefreshActive());
  EXPECT_EQ(core_->RefreshCount(), 3u);
}

TEST_F(AgentCoreTest, AnObjectOfAMissingComputerBringsAJoinThatListsTheKnownComputers) {
  Start();
  TickTo(1);
  ASSERT_EQ(Interpret(Telegram(u"PCA", u"10.0.0.1", u"ReplyJoin")), S_OK);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"4 PCA"});
  TickTo(50);  // joins at 0, 20, 40: the refresh has ended
  ASSERT_FALSE(core_->RefreshActive());
  ASSERT_EQ(Interpret(u"<UBXObject><Header><FQName>PCQ:T:One:</FQName></Header><Data/></UBXObject>"), S_OK);
  EXPECT_EQ(Pump(), 1);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"1 PCQ:T:One:"});
  TickTo(61);
  ASSERT_EQ(network_.TicksOf("JoinMulticastEx"), std::vector<DWORD>{60});
  const std::u16string joined = TextAt(network_.multicasts.back().text.c_str(), u"JoinedComputers");
  EXPECT_EQ(joined, u"PCA;PCB");
  // PCQ answers: it is known, nothing is missing any more.
  ASSERT_EQ(Interpret(Telegram(u"PCQ", u"10.0.0.17", u"ReplyJoin")), S_OK);
  TickTo(101);
  EXPECT_EQ(network_.TicksOf("JoinMulticastEx"), std::vector<DWORD>{60});
}

TEST_F(AgentCoreTest, ALostCableClosesTheSocketsAndAReturnedLinkRejoins) {
  Start();
  TickTo(3);
  ASSERT_TRUE(network_.up);
  ASSERT_EQ(Interpret(Telegram(u"PCA", u"10.0.0.1", u"JoinMulticast")), S_OK);
  sinks_.Take();

  core_->onCableEvent(1 << 16 | 2);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"9 PCB"});
  EXPECT_FALSE(network_.up);
  EXPECT_EQ(network_.resets, 1);
  EXPECT_FALSE(core_->CableConnected());
  // The link is polled every 20 ticks until it is reported up.
  TickTo(41);
  EXPECT_EQ(network_.operQueries, 2);  // ticks 20 and 40
  EXPECT_FALSE(network_.up);
  network_.operStatus = 1;
  TickTo(61);
  EXPECT_TRUE(core_->CableConnected());
  TickTo(62);
  EXPECT_TRUE(network_.up);
  EXPECT_EQ(network_.TicksOf("JoinMulticast").back(), 61u);

  // A redundant link back: only a join. A link from down: the remote
  // computers are forgotten.
  core_->onCableEvent(6 << 16 | 1);
  EXPECT_EQ(network_.TicksOf("JoinMulticast").size(), 3u);
  EXPECT_TRUE(core_->Computers().isKnownComputer(u"PCA"));
  core_->onCableEvent(2 << 16 | 1);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"8 PCB"});
  EXPECT_FALSE(core_->Computers().isKnownComputer(u"PCA"));
  EXPECT_TRUE(core_->Computers().isKnownComputer(u"PCB"));
}

TEST_F(AgentCoreTest, AReachabilityChangeIsFiredAndMulticast) {
  Start();
  TickTo(1);
  ASSERT_EQ(Interpret(Telegram(u"PCA", u"10.0.0.1", u"JoinMulticast")), S_OK);
  sinks_.Take();
  core_->onPingStatus(u"10.0.0.1", false);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"6 PCA"});
  ASSERT_EQ(network_.TicksOf("ChangeComputerState").size(), 1u);
  EXPECT_EQ(TextAt(network_.multicasts.back().text.c_str(), u"State"), u"Disconnected");
  core_->onPingStatus(u"10.0.0.1", false);  // no change
  EXPECT_TRUE(sinks_.Take().empty());
  core_->onPingStatus(u"10.0.0.1", true);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"7 PCA"});
  core_->onPingStatus(u"10.0.0.99", true);
  EXPECT_EQ(core_->ComputersNotFound(), 1);
  EXPECT_EQ(network_.TicksOf("ChangeComputerState").size(), 2u);
  // The ring's report arrives as a message.
  core_->Computers().onChangePingState(u"10.0.0.1", false);
  EXPECT_EQ(Pump(), 1);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"6 PCA"});
}

vigrem::CAdapter AdapterRecord(uint32_t opcode, const WCHAR* mac, int old_state, int new_state) {
  vigrem::CAdapter record(opcode, mac);
  record.m_dwFamily = vigrem::kFamilyAdapter;
  record.m_nPrevConnectState = old_state;
  record.m_nConnectState = new_state;
  vigrem::CopyField(record.m_wszPrevIP, 64, u"10.0.0.2");
  vigrem::CopyField(record.m_wszIP, 64, u"10.0.0.12");
  return record;
}

TEST_F(AgentCoreTest, MonitorNotificationsReachTheMainThread) {
  Start();
  TickTo(1);
  ASSERT_TRUE(network_.up);
  auto deliver = [&](const vigrem::CAdapter& record, DWORD length = sizeof(vigrem::CAdapter)) {
    core_->onMonitorRecord(reinterpret_cast<const BYTE*>(&record), length);
    return Pump();
  };
  const WCHAR* ours = u"02:00:00:00:00:01";
  EXPECT_EQ(deliver(AdapterRecord(vigrem::NOTIF_ADAPTER_STATUS, u"02:00:00:00:00:09", 1, 2)), 0);
  EXPECT_EQ(deliver(AdapterRecord(vigrem::NOTIF_ADAPTER_STATUS, ours, 1, 6)), 0);  // redundancy loss
  EXPECT_EQ(deliver(AdapterRecord(vigrem::NOTIF_ADAPTER_STATUS, ours, 1, 2), 100), 0);  // cut short
  sinks_.isolated = true;
  EXPECT_EQ(deliver(AdapterRecord(vigrem::NOTIF_ADAPTER_STATUS, ours, 1, 2)), 0);
  sinks_.isolated = false;
  EXPECT_TRUE(network_.up);
  EXPECT_EQ(deliver(AdapterRecord(vigrem::NOTIF_ADAPTER_STATUS, ours, 1, 2)), 1);
  EXPECT_FALSE(network_.up);
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"9 PCB"});
  // An address change restarts discovery: shutdown and startup of the
  // local computer, the sockets set up again at once.
  core_->onCableEvent(2 << 16 | 1);
  sinks_.Take();
  EXPECT_EQ(deliver(AdapterRecord(vigrem::NOTIF_IP_CHANGE, u"02:00:00:00:00:01", 1, 1)), 1);
  EXPECT_EQ(sinks_.Take(), (std::vector<std::string>{"5 PCB", "4 PCB"}));
  EXPECT_TRUE(network_.up);
  EXPECT_EQ(network_.receptionRestarts, 1);
  EXPECT_EQ(core_->TickCounter(), 0u);
}

TEST_F(AgentCoreTest, WithoutRemoteCommunicationNoSocketIsOpened) {
  Start(false);
  TickTo(100);
  EXPECT_EQ(network_.inits, 0);
  core_.reset();
  EXPECT_TRUE(network_.multicasts.empty());
  EXPECT_EQ(sinks_.Take(), std::vector<std::string>{"5 PCB"});
}

TEST_F(AgentCoreTest, WithoutADomainTheSocketsWait) {
  network_.domain = u"";
  Start();
  TickTo(30);
  EXPECT_EQ(network_.inits, 0);
  network_.domain = u"PLANT";
  TickTo(31);
  EXPECT_EQ(network_.inits, 1);
}

TEST_F(AgentCoreTest, StoppingLeavesTheGroupAndWaitsForPendingReplies) {
  Start();
  TickTo(1);
  core_->TelegramInterpreter().SetReplyDelayRange(600000);
  ASSERT_EQ(Interpret(Telegram(u"PCA", u"10.0.0.1", u"JoinMulticast")), S_OK);
  ASSERT_EQ(Interpret(Telegram(u"PCC", u"10.0.0.3", u"JoinMulticast")), S_OK);
  const DWORD start = GetTickCount();
  EXPECT_EQ(core_->cleanUpDiscover(), S_OK);
  EXPECT_LT(GetTickCount() - start, 5000u);
  EXPECT_EQ(core_->TelegramInterpreter().ReplyJoinItems().pending, 0);
  EXPECT_EQ(network_.TicksOf("LeaveMulticast").size(), 1u);
  EXPECT_FALSE(network_.up);
  EXPECT_EQ(network_.receptionStops, 1);
  EXPECT_EQ(sinks_.Take().back(), "5 PCB");
  EXPECT_EQ(core_->Computers().count(), 0u);
}

TEST_F(AgentCoreTest, ObjectEventsAreFiredOnTheMainThreadInOrder) {
  Start();
  ASSERT_EQ(Interpret(Telegram(u"PCA", u"10.0.0.1", u"JoinMulticast")), S_OK);
  sinks_.Take();
  for (const WCHAR* name : {u"PCA:T:1:", u"PCA:T:2:", u"PCA:T:3:"}) {
    ASSERT_EQ(Interpret(u"<UBXObject><Header><FQName>" + std::u16string(name) +
                        u"</FQName></Header><Data/></UBXObject>"),
              S_OK);
  }
  ASSERT_EQ(Interpret(u"<UBXObject><Header><FQName>PCA:T:1:</FQName><Event>remove</Event></Header>"
                      u"<Data/></UBXObject>"),
            S_OK);
  EXPECT_TRUE(sinks_.Take().empty());  // nothing before the main thread runs
  EXPECT_EQ(Pump(), 4);
  EXPECT_EQ(sinks_.Take(), (std::vector<std::string>{"1 PCA:T:1:", "1 PCA:T:2:", "1 PCA:T:3:",
                                                     "3 PCA:T:1:"}));
}

// True when no message reaches this thread's queue within `ms`.
bool NoMessageWithin(DWORD ms) {
  return MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT) == WAIT_TIMEOUT;
}

TEST_F(AgentCoreTest, MessagesLeftAtTheStopAreDroppedAndNoneFollow) {
  Start();
  TickTo(1);
  core_->Computers().onChangePingState(u"10.0.0.1", false);
  core_->cleanUpDiscover();
  EXPECT_EQ(Pump(), 0);  // freed by the stop (the leak check sees the texts)
  core_->Computers().onChangePingState(u"10.0.0.1", true);
  EXPECT_EQ(Pump(), 0);
}

TEST_F(AgentCoreTest, TimerResolutionSetsTheTickPeriod) {
  Put(u"TimerResolution", 20);
  Start();
  EXPECT_EQ(core_->TimerPeriod(), 20u);
  // The timer's messages are the ticks: the first one sets the sockets up.
  EXPECT_TRUE(WaitUntil([&] { Pump(); return core_->TickCounter() >= 3; }, kDefaultWait));
  EXPECT_TRUE(network_.up);
  core_->cleanUpDiscover();
  Pump();
  EXPECT_TRUE(NoMessageWithin(200));  // the stop ended the timer
}

TEST_F(AgentCoreTest, TimerResolutionZeroMeansNoTimer) {
  Start();
  EXPECT_EQ(core_->TimerPeriod(), 0u);
  EXPECT_TRUE(NoMessageWithin(300));
  EXPECT_EQ(core_->TickCounter(), 0u);
  // A restart runs its single network check: the sockets stand without ticks.
  EXPECT_EQ(core_->restartDiscover(nullptr), S_OK);
  EXPECT_TRUE(network_.up);
}

TEST_F(AgentCoreTest, TheFirstUseDialogComesBeforeTheSockets) {
  // Security by default, no remote-communication choice, no secure level.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication"), ERROR_SUCCESS);
  network_.dialogResult = E_FAIL;
  Start();
  TickTo(2);
  EXPECT_EQ(network_.dialogs, 2);  // not shown: asked again at the next tick
  EXPECT_EQ(network_.inits, 0);
  network_.dialogResult = S_OK;
  TickTo(3);
  EXPECT_TRUE(core_->AdapterDialogDone());
  EXPECT_EQ(network_.inits, 0);
  TickTo(5);
  EXPECT_EQ(network_.dialogs, 3);
  EXPECT_EQ(network_.inits, 1);
}

TEST_F(AgentCoreTest, RemovingOnlyTheCompatibilityModeClosesTheV1ChannelAndRefreshes) {
  network_.compat = 1;
  Start();
  TickTo(1);
  ASSERT_EQ(Interpret(Telegram(u"PCA", u"10.0.0.1", u"JoinMulticast")), S_OK);
  sinks_.Take();
  const DWORD revision = ReadMachineDword(kSettingsRevisionKey, u"Revision", 0);
  const WCHAR* settings =
      u"<NewSettings><SettingsChanged>2</SettingsChanged><SecSettings><SecOnlyCompModeChanged>1"
      u"</SecOnlyCompModeChanged></SecSettings></NewSettings>";
  EXPECT_EQ(core_->restartDiscover(settings), S_OK);
  EXPECT_EQ(network_.dropped, std::vector<std::string>{"LeaveMulticastV1"});
  EXPECT_TRUE(network_.up);
  EXPECT_EQ(network_.cleanups, 0);
  EXPECT_EQ(ReadMachineDword(kSettingsRevisionKey, u"Revision", 0), revision + 1);
  EXPECT_EQ(sinks_.Take(), (std::vector<std::string>{"5 PCB", "4 PCB"}));
  EXPECT_FALSE(core_->Computers().isKnownComputer(u"PCA"));
  EXPECT_EQ(network_.TicksOf("JoinMulticast").size(), 2u);
  // Compatibility mode is off now: the same request restarts fully.
  EXPECT_EQ(core_->restartDiscover(settings), S_OK);
  EXPECT_EQ(network_.dropped.size(), 1u);
  EXPECT_EQ(network_.cleanups, 1);
  EXPECT_TRUE(network_.up);
}

TEST_F(AgentCoreTest, TheStatisticsTextShowsTheCounters) {
  EXPECT_EQ(AgentStatisticsText(nullptr), u"Ostrig not initialized");
  NetworkStatistics& s = network_.statistics;
  s.received = 1234567;
  s.redundant = 12;
  s.ignored = 1000;
  s.parseErrors = 3;
  s.socketHighestQueued = 4096;
  s.socketBuffer = 320000;
  s.queueSize = 2;
  s.queueHighWater = 1500;
  s.queueLongestWait = 250;
  s.queueOverflows = 7;
  s.sent = 42;
  Start();
  TickTo(1);
  ASSERT_EQ(Interpret(u"<UBXObject><Header><FQName>PCQ:T:One:</FQName></Header><Data/></UBXObject>"), S_OK);
  Pump();
  core_->onPingStatus(u"10.0.0.99", false);
  const std::string text = Narrow(AgentStatisticsText(core_.get()));
  EXPECT_EQ(text.rfind("Ostrig startup: 2", 0), 0u) << text;
  for (const char* line : {
           "\r\n                  =============================================\r\n",
           "                   Tele Rx:       \ttotal:1,234,567, redundant:12, ignored:1,000, ParseError:3\r\n",
           "                   SocketRxBuffer:\tmax avail:4,096 from max:320,000 bytes, overflow:0\r\n",
           "                   AsyncRxQueue:\tcur size:2, high size:1,500, max wait:250 ms, overflow::7\r\n",
           "                   Tele Tx:       \ttotal:42\r\n",
           "                   Work item queues:\r\n",
           "                   VerifyDisconComputer:\tcur size:0, high size:0, work item counter:0\r\n",
           // the object's computer and the ping report's computer
           "                   Computer items not found:\t2\r\n",
           "                   Object items not found:\t0\r\n",
           "                   Missing Computer Info:\t1 PCQ\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

}  // namespace
}  // namespace zyl::agent
