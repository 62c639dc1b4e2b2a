// The ping library's link to the monitor service, with the monitor program
// running in the test's instance: the lasting pipe connection and its
// registrations, deliveries by family and filter, the host supervisions, a
// monitor that is killed and started again, pings answered from the
// monitor's ping map (echoes counted), and the adapter map's readers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/pipe.h"
#include "monitor/plonder/monitor_callbacks.h"
#include "monitor/plonder/monitor_notification.h"
#include "monitor/plonder/monitor_ping.h"
#include "monitor/plonder/monitor_pipe_client.h"
#include "monitor/plonder/shared_maps.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using plonder::QvServiceComm;

DWORD Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

// Records what reaches a callback of one family.
class Recorder : public plonder::MonitorCallback {
 public:
  explicit Recorder(DWORD family, std::chrono::milliseconds pause = 0ms)
      : MonitorCallback(family), pause_(pause) {}
  void fire(const void* message, DWORD length) override {
    in_delivery_ = true;
    if (pause_ > 0ms) std::this_thread::sleep_for(pause_);
    std::lock_guard<std::mutex> lock(lock_);
    if (m_dwFamily == vigrem::kFamilyApplication && length >= sizeof(vigrem::CApplication)) {
      const auto* record = static_cast<const vigrem::CApplication*>(message);
      names_.push_back(record->m_wszName);
    } else {
      names_.push_back(u"");
    }
    arrived_.notify_all();
  }
  bool WaitFor(const std::u16string& name, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(lock_);
    return arrived_.wait_for(lock, bound, [&] {
      for (const auto& n : names_)
        if (n == name) return true;
      return false;
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(lock_);
    return names_.size();
  }
  std::atomic<bool> in_delivery_{false};

 private:
  std::chrono::milliseconds pause_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::u16string> names_;
};

// A registration of an application at the monitor: every one is announced
// to the connected clients.
HRESULT RegisterApp(const char16_t* name) {
  vigrem::CApplication telegram =
      vigrem::test::AppRecord(vigrem::OPCODE_REGISTER_APP, name, GetCurrentProcessId(), 0, 0);
  return QvServiceComm::send2Service(&telegram);
}

class MonitorLinkTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    StartAndWaitForThePipe();
  }
  // The monitor offers its pipe shortly after it reports running.
  void StartAndWaitForThePipe() {
    monitor_ = vigrem::test::StartMonitor();
    ASSERT_TRUE(monitor_.valid()) << "the monitor did not start";
    vigrem::test::RawPipeClient probe;
    ASSERT_TRUE(probe.Connect()) << "the monitor pipe did not come";
  }
  void TearDown() override {
    if (monitor_.valid()) { EXPECT_EQ(vigrem::test::StopMonitor(monitor_), 0); }
    InstanceTest::TearDown();
  }
  zyl::test::ChildProcess monitor_;
};

TEST_F(MonitorLinkTest, RegistrationsShareOneConnectionAndOnlyRealRemovalsCount) {
  QvServiceComm comm;
  auto* first = new Recorder(vigrem::kFamilyApplication);
  auto* second = new Recorder(vigrem::kFamilyApplication);
  auto* third = new Recorder(vigrem::kFamilyApplication);
  ASSERT_EQ(comm.addCallback(first), S_OK);
  ASSERT_EQ(comm.addCallback(second), S_OK);
  ASSERT_EQ(comm.addCallback(third), S_OK);
  EXPECT_TRUE(comm.connected());
  // Handles that were never registered change nothing.
  Recorder stranger(vigrem::kFamilyApplication);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(comm.removeCallback(&stranger), E_INVALIDARG);
  EXPECT_EQ(comm.removeCallback(nullptr), E_INVALIDARG);
  EXPECT_EQ(comm.registered(), 3u);
  ASSERT_TRUE(comm.connected());
  ASSERT_EQ(RegisterApp(u"ACCOUNTED"), S_OK);
  EXPECT_TRUE(third->WaitFor(u"ACCOUNTED"));
  EXPECT_EQ(comm.removeCallback(first), S_OK);
  EXPECT_EQ(comm.removeCallback(second), S_OK);
  EXPECT_TRUE(comm.connected());
  EXPECT_EQ(comm.removeCallback(second), E_INVALIDARG) << "removed twice";
  EXPECT_TRUE(comm.connected());
  EXPECT_EQ(comm.removeCallback(third), S_OK);
  EXPECT_FALSE(comm.connected());
  EXPECT_EQ(comm.registered(), 0u);
}

TEST_F(MonitorLinkTest, NotificationsReachTheirFamilyOnly) {
  QvServiceComm comm;
  auto* applications = new Recorder(vigrem::kFamilyApplication);
  auto* hosts = new Recorder(vigrem::kFamilyHost);
  ASSERT_EQ(comm.addCallback(applications), S_OK);
  ASSERT_EQ(comm.addCallback(hosts), S_OK);
  ASSERT_EQ(RegisterApp(u"FAMILY"), S_OK);
  ASSERT_TRUE(applications->WaitFor(u"FAMILY"));
  EXPECT_EQ(hosts->Count(), 0u);
  EXPECT_EQ(comm.removeCallback(hosts), S_OK);
  EXPECT_EQ(comm.removeCallback(applications), S_OK);
}

struct AppSeen {
  std::mutex lock;
  std::vector<std::u16string> names;
};

HRESULT NoteApplication(void*, ULONG64 context, DWORD, const WCHAR* name, DWORD, DWORD) {
  auto* seen = reinterpret_cast<AppSeen*>(context);
  std::lock_guard<std::mutex> lock(seen->lock);
  seen->names.push_back(name);
  return 0;
}

TEST_F(MonitorLinkTest, AnApplicationFilterMatchesWholeNames) {
  QvServiceComm comm;
  AppSeen seen;
  auto* filtered =
      new plonder::CAppCallback(u"app1, App2", &NoteApplication, reinterpret_cast<ULONG64>(&seen));
  EXPECT_EQ(filtered->filter(), u";APP1;APP2;");
  auto* everything = new Recorder(vigrem::kFamilyApplication);
  ASSERT_EQ(comm.addCallback(filtered), S_OK);
  ASSERT_EQ(comm.addCallback(everything), S_OK);
  ASSERT_EQ(RegisterApp(u"APP22"), S_OK);
  ASSERT_EQ(RegisterApp(u"APP2"), S_OK);
  // Deliveries are in order: once the second arrived, the first was judged.
  ASSERT_TRUE(everything->WaitFor(u"APP2"));
  {
    std::lock_guard<std::mutex> lock(seen.lock);
    EXPECT_EQ(seen.names, std::vector<std::u16string>{u"APP2"});
  }
  EXPECT_EQ(plonder::CAppCallback(u"*", &NoteApplication, 0).filter(), u"*");
  EXPECT_EQ(comm.removeCallback(filtered), S_OK);
  EXPECT_EQ(comm.removeCallback(everything), S_OK);
}

TEST_F(MonitorLinkTest, TheLastRemovalDoesNotWaitForADeliveryInProgress) {
  QvServiceComm comm;
  auto* slow = new Recorder(vigrem::kFamilyApplication, 300ms);
  auto* other = new Recorder(vigrem::kFamilyApplication);
  ASSERT_EQ(comm.addCallback(slow), S_OK);
  ASSERT_EQ(comm.addCallback(other), S_OK);
  std::atomic<bool> stop{false};
  std::thread announcer([&] {
    for (int i = 0; !stop && i < 200; ++i) RegisterApp((u"BUSY" + std::u16string(1, u'A' + i % 26)).c_str());
  });
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return slow->in_delivery_.load(); }, 10s));
  const auto removing = std::chrono::steady_clock::now();
  EXPECT_EQ(comm.removeCallback(other), S_OK);
  EXPECT_EQ(comm.removeCallback(slow), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - removing, 5s);
  EXPECT_FALSE(comm.connected());
  stop = true;
  announcer.join();
}

// Removes itself from inside its own delivery.
class SelfRemover : public plonder::MonitorCallback {
 public:
  explicit SelfRemover(QvServiceComm* comm) : MonitorCallback(vigrem::kFamilyApplication), comm_(comm) {}
  void fire(const void*, DWORD) override { result = comm_->removeCallback(this); }
  std::atomic<HRESULT> result{1};

 private:
  QvServiceComm* comm_;
};

TEST_F(MonitorLinkTest, ARemovalFromInsideADeliveryIsRefusedAndHangsNothing) {
  QvServiceComm comm;
  auto* remover = new SelfRemover(&comm);
  ASSERT_EQ(comm.addCallback(remover), S_OK);
  ASSERT_EQ(RegisterApp(u"INSIDE"), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return remover->result != 1; }, 10s));
  EXPECT_EQ(remover->result, E_UNEXPECTED);
  EXPECT_EQ(comm.removeCallback(remover), S_OK);
}

struct HostSeen {
  std::mutex lock;
  std::vector<std::string> lines;  // "name ip flag"
};

HRESULT NoteHost(void*, ULONG64 context, ULONG64 name, const WCHAR* address, DWORD reachable) {
  auto* seen = reinterpret_cast<HostSeen*>(context);
  auto narrow = [](const WCHAR* text) {
    std::string s;
    for (; *text; ++text) s.push_back(static_cast<char>(*text));
    return s;
  };
  std::lock_guard<std::mutex> lock(seen->lock);
  seen->lines.push_back(narrow(reinterpret_cast<const WCHAR*>(name)) + " " + narrow(address) + " " +
                        std::to_string(reachable));
  return 0;
}

bool InPingMap(const char16_t* dotted) {
  plonder::PingMap map;
  map.createHashTable(plonder::kPingMapName, plonder::kPingMapCapacity);
  zyl::CShmTableLock lock(map);
  return lock.held() && map.FindValue(dotted) != nullptr;
}

TEST_F(MonitorLinkTest, AHostListStartsOneSupervisionPerNameAndReportsListedHostsOnly) {
  QvServiceComm comm;
  HostSeen seen;
  auto* hosts = new plonder::CHostCallback(u"127.0.0.21; 127.0.0.22,,127.0.0.23\t",
                                           &NoteHost, reinterpret_cast<ULONG64>(&seen));
  {
    std::lock_guard<std::mutex> lock(seen.lock);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"127.0.0.21 127.0.0.21 1", "127.0.0.22 127.0.0.22 1",
                                                    "127.0.0.23 127.0.0.23 1"}));
    seen.lines.clear();
  }
  EXPECT_EQ(hosts->hosts(), 3u);
  for (const char16_t* ip : {u"127.0.0.21", u"127.0.0.22", u"127.0.0.23"})
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return InPingMap(ip); }, 10s)) << "supervised";
  ASSERT_EQ(comm.addCallback(hosts), S_OK);
  // A change of a listed host is reported under its name; others are not.
  vigrem::CPingHost change;
  plonder::InitPingHost(&change, nullptr, vigrem::OPCODE_PING_HOST, Address("127.0.0.22"));
  change.m_hrResult = static_cast<int32_t>(E_FAIL);
  hosts->fire(&change, sizeof(change));
  plonder::InitPingHost(&change, nullptr, vigrem::OPCODE_PING_HOST, Address("127.0.0.29"));
  hosts->fire(&change, sizeof(change));
  {
    std::lock_guard<std::mutex> lock(seen.lock);
    EXPECT_EQ(seen.lines, std::vector<std::string>{"127.0.0.22 127.0.0.22 0"});
  }
  EXPECT_EQ(comm.removeCallback(hosts), S_OK);
}

TEST_F(MonitorLinkTest, AfterTheMonitorRestartsNotificationsAndSupervisionsResume) {
  QvServiceComm comm;
  HostSeen seen;
  auto* applications = new Recorder(vigrem::kFamilyApplication);
  auto* hosts = new plonder::CHostCallback(u"127.0.0.31", &NoteHost, reinterpret_cast<ULONG64>(&seen));
  ASSERT_EQ(comm.addCallback(applications), S_OK);
  ASSERT_EQ(comm.addCallback(hosts), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return InPingMap(u"127.0.0.31"); }, 10s));
  monitor_.Kill(SIGKILL);
  ASSERT_TRUE(monitor_.Wait(10s).has_value());
  {
    // What the killed monitor knew is gone from the map.
    plonder::PingMap map;
    map.createHashTable(plonder::kPingMapName, plonder::kPingMapCapacity);
    zyl::CShmTableLock lock(map);
    ASSERT_TRUE(lock.held());
    map.Remove(u"127.0.0.31");
  }
  StartAndWaitForThePipe();
  // The kept host is supervised by the new monitor, and its notifications
  // reach the callbacks again.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return InPingMap(u"127.0.0.31"); }, 15s));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return comm.connected(); }, 10s));
  bool announced = false;
  for (int attempt = 0; attempt < 20 && !announced; ++attempt) {
    const std::u16string name = u"AGAIN" + std::u16string(1, u'A' + attempt);
    RegisterApp(name.c_str());
    announced = applications->WaitFor(name, 500ms);
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(comm.removeCallback(hosts), S_OK);
  EXPECT_EQ(comm.removeCallback(applications), S_OK);
}

TEST_F(MonitorLinkTest, TheMonitorIsSeenRunningAndStopped) {
  EXPECT_TRUE(zyl::test::WaitUntil([] { return plonder::MonitorRunning(); }, 5s));
  vigrem::test::StopMonitor(monitor_);
  EXPECT_TRUE(zyl::test::WaitUntil([] { return !plonder::MonitorRunning(); }, 5s));
}

// ---- pings answered from the ping map (the test writes the monitor's records) ----

struct EchoLog {
  std::mutex lock;
  std::vector<DWORD> timeouts;
  bool answer = false;
};

void PutHost(plonder::PingMap& map, const char* dotted, HRESULT result) {
  vigrem::CPingHost record;
  plonder::InitPingHost(&record, nullptr, vigrem::OPCODE_PING_HOST, Address(dotted));
  record.m_hrResult = result;
  record.m_nResultCount = 1;  // the result of a ping
  zyl::CShmTableLock lock(map);
  ASSERT_TRUE(lock.held());
  map.Remove(record.m_wszIP);
  ASSERT_NE(map.insertByPtr(record.m_wszIP, &record), nullptr);
}

// Notifications read past on request connections, counted apart for
// requests that cause none themselves.
std::atomic<int> g_passed_over{0};
std::atomic<int> g_passed_over_foreign{0};
bool CountingReplyFilter(const void* request, DWORD request_length, const void* message,
                         DWORD length) {
  const bool reply = vigrem::IsMonitorReply(request, request_length, message, length);
  if (!reply) {
    ++g_passed_over;
    if (static_cast<const vigrem::MonitorTelegramHeader*>(request)->m_dwOpcode !=
        vigrem::OPCODE_SET_APP_STATUS)
      ++g_passed_over_foreign;
  }
  return reply;
}

TEST_F(MonitorLinkTest, EveryRequestGetsItsOwnAnswerWhileNotificationsFlood) {
  const DWORD pid = GetCurrentProcessId();
  vigrem::CApplication steady =
      vigrem::test::AppRecord(vigrem::OPCODE_REGISTER_APP, u"STEADY", pid, 0x100, 0);
  ASSERT_EQ(QvServiceComm::send2Service(&steady), S_OK);
  // A second application whose status stays: the machine's adapter count
  // is no fixed answer (other programs add and remove interfaces).
  vigrem::CApplication fixed =
      vigrem::test::AppRecord(vigrem::OPCODE_REGISTER_APP, u"FIXED", pid, 0x300, 0);
  ASSERT_EQ(QvServiceComm::send2Service(&fixed), S_OK);
  ASSERT_EQ(RegisterApp(u"FLOOD"), S_OK);
  uint8_t reply[QvServiceComm::kBufferSize];
  LONG first_failure = 0;
  // Not retried: the monitor always has an instance waiting for the next
  // client.
  auto exchange = [&](const void* request, DWORD length, DWORD* word) {
    const LONG n = zyl::CPipe::callNamedPipe(plonder::kMonitorPipe, request, length, reply,
                                             sizeof(reply), 5000, CountingReplyFilter);
    if (n == 4) std::memcpy(word, reply, 4);
    if (n != 4 && first_failure == 0) first_failure = n;
    return n == 4;
  };
  vigrem::CApplication get_fixed =
      vigrem::test::AppRecord(vigrem::OPCODE_GET_APP_STATUS, u"FIXED", pid);
  DWORD fixed_status = 0;
  ASSERT_TRUE(exchange(&get_fixed, sizeof(get_fixed), &fixed_status));
  ASSERT_EQ(fixed_status, 0x300u);
  // A raw connection changes FLOOD's status without pause and outside the
  // exchanges' mutex: each change is written to every connection, request
  // connections included, at any moment.
  std::atomic<bool> stop{false};
  std::atomic<int> flood_failures{0};
  std::vector<std::thread> flooders;
  // (One connection: it reads only between its own requests, and a client
  // that lets its end fill up is cut off.)
  for (DWORD base : {1u}) {
    flooders.emplace_back([&, base] {
      vigrem::test::RawPipeClient client;
      if (!client.Connect()) ++flood_failures;
      for (DWORD i = 0; !stop && flood_failures == 0; ++i) {
        const auto change = vigrem::test::Bytes(
            vigrem::test::AppRecord(vigrem::OPCODE_SET_APP_STATUS, u"FLOOD", pid, base + (i & 1)));
        if (!client.Write(change)) ++flood_failures;
        for (;;) {  // notifications up to the reply
          auto message = client.Read(5s);
          if (!message) ++flood_failures;
          if (!message || message->size() == 4) break;
        }
      }
    });
  }
  g_passed_over = 0;
  g_passed_over_foreign = 0;
  int requests = 0, wrong = 0;
  DWORD first_wrong = 0;
  auto note_wrong = [&](DWORD word) {
    if (wrong++ == 0) first_wrong = word;
  };
  DWORD status = 0x100;
  // A status change (its own notification comes first), the status, the
  // other application's status; until enough of the latter two met foreign
  // notifications (bounded).
  const bool met = zyl::test::WaitUntil(
      [&] {
        for (int i = 0; i < 30; ++i, ++requests) {
          DWORD word = 0xDEADBEEF;
          switch (requests % 3) {
            case 0: {
              status = status == 0x100 ? 0x200 : 0x100;
              vigrem::CApplication set =
                  vigrem::test::AppRecord(vigrem::OPCODE_SET_APP_STATUS, u"STEADY", pid, status);
              if (!exchange(&set, sizeof(set), &word) || word != 0) note_wrong(word);
              break;
            }
            case 1: {
              vigrem::CApplication get =
                  vigrem::test::AppRecord(vigrem::OPCODE_GET_APP_STATUS, u"STEADY", pid);
              if (!exchange(&get, sizeof(get), &word) || word != status) note_wrong(word);
              break;
            }
            default:
              if (!exchange(&get_fixed, sizeof(get_fixed), &word) || word != 0x300u)
                note_wrong(word);
          }
        }
        return requests >= 300 && g_passed_over_foreign >= 10;
      },
      60s);
  stop = true;
  for (auto& flooder : flooders) flooder.join();
  EXPECT_TRUE(met) << requests << " requests met " << g_passed_over_foreign
                   << " foreign notifications";
  EXPECT_EQ(wrong, 0) << "of " << requests << ", first failed exchange: " << first_failure
                      << ", first wrong answer: " << first_wrong;
  EXPECT_GE(g_passed_over, requests / 3) << "every status change is announced before its reply";
  EXPECT_EQ(flood_failures, 0);
}

TEST_F(MonitorLinkTest, PingsAskTheMapAndConfirmWithTheCountedEchoes) {
  plonder::SharedMaps maps;
  plonder::PingMap writer;
  writer.createHashTable(plonder::kPingMapName, plonder::kPingMapCapacity);
  EchoLog log;
  plonder::EchoSettings settings;
  settings.timeout_ms = 1500;
  settings.attempts = 2;
  plonder::CPingCache echoes(settings, [&](DWORD, DWORD timeout) {
    std::lock_guard<std::mutex> lock(log.lock);
    log.timeouts.push_back(timeout);
    return log.answer;
  });
  auto take = [&] {
    std::lock_guard<std::mutex> lock(log.lock);
    std::vector<DWORD> seen;
    seen.swap(log.timeouts);
    return seen;
  };
  // A new host: handed to the monitor, no echo; then in the map.
  EXPECT_EQ(plonder::MonitorPing(maps, echoes, Address("127.0.0.41"), u"127.0.0.41", u"fresh", 20), S_OK);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(zyl::test::WaitUntil([] { return InPingMap(u"127.0.0.41"); }, 10s));

  struct Case {
    const char* host;
    HRESULT stored;
    bool answer;
    HRESULT result;
    std::vector<DWORD> echoes;
  } cases[] = {
      {"10.213.9.1", E_FAIL, false, E_FAIL, {200}},
      {"10.213.9.2", E_FAIL, true, S_OK, {200}},
      {"10.213.9.3", S_OK, true, S_OK, {200}},
      {"10.213.9.4", S_OK, false, E_FAIL, {200, 1500, 1500}},
  };
  for (const Case& c : cases) {
    PutHost(writer, c.host, c.stored);
    log.answer = c.answer;
    const std::u16string dotted(c.host, c.host + std::strlen(c.host));
    EXPECT_EQ(plonder::MonitorPing(maps, echoes, Address(c.host), dotted, nullptr, 10), c.result) << c.host;
    EXPECT_EQ(take(), c.echoes) << c.host;
    // The cached form answers with the stored result and never echoes.
    EXPECT_EQ(plonder::MonitorCachedPing(maps, Address(c.host), dotted, nullptr), c.stored) << c.host;
    EXPECT_TRUE(take().empty()) << c.host;
  }
  // Each lookup counted one single ping.
  zyl::CShmTableLock lock(writer);
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(writer.FindValue(u"10.213.9.1")->m_dwSinglePing, 2u);
}

// ---- the adapter map's readers ----

class AdapterMapTest : public zyl::test::InstanceTest {};

void PutAdapter(plonder::AdapterMap& map, const char16_t* mac, int32_t position, int32_t state) {
  plonder::AdapterCopy copy;
  vigrem::CAdapter& record = copy.get();
  record.m_dwFamily = vigrem::kFamilyAdapter;
  record.m_dwLength = vigrem::kAdapterSize;
  record.m_nPosition = position;
  record.m_nConnectState = state;
  std::memcpy(record.m_wszMac, mac, (std::u16string(mac).size() + 1) * sizeof(WCHAR));
  // An unterminated description, as any writer of the block could leave it.
  for (WCHAR& c : record.m_wszDescription) c = u'D';
  zyl::CShmTableLock lock(map);
  ASSERT_TRUE(lock.held());
  ASSERT_NE(map.insertByPtr(mac, &record), nullptr);
}

struct AdapterSeen {
  std::vector<std::pair<std::u16string, DWORD>> calls;
  size_t longest_description = 0;
};

HRESULT NoteAdapter(void*, DWORD state, const WCHAR* description, const WCHAR* mac, const WCHAR*,
                    ULONG64 context) {
  auto* seen = reinterpret_cast<AdapterSeen*>(context);
  seen->calls.emplace_back(mac, state);
  seen->longest_description = std::max(seen->longest_description, std::u16string(description).size());
  return 0;
}

TEST_F(AdapterMapTest, TheFirstNotificationTranslatesStatesInEntryOrder) {
  plonder::AdapterMap map;
  map.createHashTable(vigrem::kAdapterMapName, vigrem::CShmAdapterMap::kCapacity);
  PutAdapter(map, u"00:00:00:00:00:03", 2, vigrem::Warning_Redundancy_Loss_On_Adapter);
  PutAdapter(map, u"00:00:00:00:00:01", 0, vigrem::AdapterConnected);
  PutAdapter(map, u"00:00:00:00:00:02", 1, vigrem::AdapterDisconnected);
  plonder::SharedMaps maps;
  AdapterSeen seen;
  plonder::CAdapterCallback callback(&NoteAdapter, nullptr, reinterpret_cast<ULONG64>(&seen));
  callback.firstNotification(maps);
  EXPECT_EQ(seen.calls, (std::vector<std::pair<std::u16string, DWORD>>{
                            {u"00:00:00:00:00:01", 3}, {u"00:00:00:00:00:02", 4}, {u"00:00:00:00:00:03", 7}}));
  EXPECT_EQ(seen.longest_description, 127u) << "texts are cut inside their field";

  // Entry numbers 0, 2, 3 (one removed earlier): 0 and 2 only.
  ASSERT_TRUE(map.Remove(u"00:00:00:00:00:02"));
  PutAdapter(map, u"00:00:00:00:00:04", 3, vigrem::AdapterConnected);
  seen.calls.clear();
  callback.firstNotification(maps);
  EXPECT_EQ(seen.calls, (std::vector<std::pair<std::u16string, DWORD>>{{u"00:00:00:00:00:01", 3},
                                                                       {u"00:00:00:00:00:03", 7}}));
}

TEST_F(AdapterMapTest, LookupsUpperCaseTheMacAndMissWithEFail) {
  plonder::AdapterMap map;
  map.createHashTable(vigrem::kAdapterMapName, vigrem::CShmAdapterMap::kCapacity);
  PutAdapter(map, u"0A:0B:0C:0D:0E:0F", 0, vigrem::Warning_Redundancy_Loss_On_Adapter);
  plonder::SharedMaps maps;
  plonder::AdapterCopy copy;
  ASSERT_EQ(maps.LookupAdapter(u"0a:0b:0c:0d:0e:0f", &copy), S_OK);
  EXPECT_EQ(copy.get().m_nConnectState, vigrem::Warning_Redundancy_Loss_On_Adapter);
  EXPECT_EQ(maps.LookupAdapter(u"0a:0b:0c:0d:0e:00", &copy), E_FAIL);
}

struct OldFormSeen {
  std::vector<std::string> calls;  // "connected mac ip"
};

std::string Text(const VARIANT* v) {
  std::string s;
  for (const WCHAR* p = v->bstrVal; p != nullptr && *p; ++p) s.push_back(static_cast<char>(*p));
  return s;
}

HRESULT NoteOldForm(void* record, ULONG64 context) {
  const auto* event = static_cast<const plonder::AdapterEventRecord*>(record);
  reinterpret_cast<OldFormSeen*>(context)->calls.push_back(std::to_string(event->connected) + " " +
                                                           Text(event->mac) + " " + Text(event->address));
  return 0;
}

plonder::AdapterCopy Notice(const char16_t* mac, int32_t previous, int32_t state) {
  plonder::AdapterCopy copy;
  vigrem::CAdapter& record = copy.get();
  record.m_dwOpcode = vigrem::NOTIF_ADAPTER_STATUS;
  record.m_dwFamily = vigrem::kFamilyAdapter;
  record.m_dwLength = vigrem::kAdapterSize;
  record.m_nPrevConnectState = previous;
  record.m_nConnectState = state;
  std::memcpy(record.m_wszMac, mac, (std::u16string(mac).size() + 1) * sizeof(WCHAR));
  std::memcpy(record.m_wszIP, u"10.1.2.3", 18);
  return copy;
}

TEST_F(AdapterMapTest, TheOldFormHearsOfTheProductAdapterOnlyAndNotOfInitialStates) {
  const std::u16string local = u"02-00-00-00-00-0A";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Discovery", u"LocalMAC",
                            REG_SZ, local.c_str(), static_cast<DWORD>((local.size() + 1) * sizeof(WCHAR))),
            0);
  OldFormSeen seen;
  plonder::CAdapterCallback callback(nullptr, &NoteOldForm, reinterpret_cast<ULONG64>(&seen));
  struct Case {
    const char16_t* mac;
    int32_t state;
  } cases[] = {{u"02:00:00:00:00:0a", 1}, {u"02:00:00:00:00:0A", 2}, {u"02:00:00:00:00:0A", 3},
               {u"02:00:00:00:00:0A", 4}, {u"02:00:00:00:00:0B", 1}};
  for (const Case& c : cases) {
    plonder::AdapterCopy notice = Notice(c.mac, 0, c.state);
    callback.fire(notice.bytes(), vigrem::kAdapterSize);
  }
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"1 02:00:00:00:00:0a 10.1.2.3", "0 02:00:00:00:00:0A 10.1.2.3"}));
}

plonder::CAdapterCallback* g_delivering = nullptr;
DWORD g_old_status_seen = 99;

HRESULT AskOldStatus(void*, DWORD, const WCHAR*, const WCHAR*, const WCHAR*, ULONG64) {
  g_old_status_seen = g_delivering->oldStatus();
  return 0;
}

TEST(PlonderAdapterCallback, ThePreviousStateIsKnownDuringADeliveryOnly) {
  plonder::CAdapterCallback callback(&AskOldStatus, nullptr, 0);
  g_delivering = &callback;
  EXPECT_EQ(callback.oldStatus(), 0u);
  plonder::AdapterCopy notice = Notice(u"02:00:00:00:00:0C", 2, 1);
  callback.fire(notice.bytes(), vigrem::kAdapterSize);
  EXPECT_EQ(g_old_status_seen, 2u);
  EXPECT_EQ(callback.oldStatus(), 0u);
}

TEST(PlonderNotifications, OnlyWholeRecordsOfKnownFamiliesAreTaken) {
  struct Case {
    uint32_t family;
    uint32_t header_length;
    size_t message;
    bool taken;
  } cases[] = {
      {vigrem::kFamilyApplication, 312, 312, true},
      {vigrem::kFamilyApplication, 312, 311, false},    // record cut short
      {vigrem::kFamilyHost, 700, 800, true},            // more than the record: the record only
      {vigrem::kFamilyHost, 900, 800, false},           // says it is longer than it is
      {vigrem::kFamilyAdapter, 1396, 1396, true},
      {vigrem::kFamilyAdapter, 16, 1000, false},
      {4711, 16, 1396, false},                          // unknown family
      {vigrem::kFamilyHost, 16, 15, false},             // not even a header
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> message(c.message, 0x41);  // texts without any terminator
    vigrem::MonitorTelegramHeader header{vigrem::OPCODE_PING_HOST, c.family, c.header_length, 1};
    if (message.size() >= sizeof(header)) std::memcpy(message.data(), &header, sizeof(header));
    plonder::MonitorNotification copy;
    EXPECT_EQ(copy.take(message.data(), static_cast<DWORD>(message.size())), c.taken)
        << c.family << " " << c.message;
    if (!c.taken) continue;
    EXPECT_EQ(copy.family(), c.family);
    if (c.family == vigrem::kFamilyHost) {
      EXPECT_EQ(copy.size(), sizeof(vigrem::CPingHost));
      const auto* host = static_cast<const vigrem::CPingHost*>(copy.data());
      EXPECT_EQ(std::u16string(host->m_wszHost).size(), 255u);
    }
  }
}

TEST(PlonderNames, ListsSplitAtEverySeparatorAndSkipEmptyNames) {
  EXPECT_EQ(plonder::SplitNames(u" a;b,,c\t d;"),
            (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
  EXPECT_TRUE(plonder::SplitNames(u" ;, ").empty());
}

}  // namespace
