// Adapter monitoring: the address-text helpers and the event-log warning in
// this process; the connect states, address changes and removals of links
// inside a test host, watched by a CAdapterStatus in a child there; and the
// adapter requests and notifications of the monitor program through its
// pipe.
#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/vigrem/adapter_status.h"
#include "monitor/vigrem/adapter_utils.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using vigrem::CAdapter;
using namespace std::chrono_literals;

std::string Narrow(const WCHAR* text) { return zyl::platform::Utf16ToUtf8Lossy(text); }
std::u16string Wide(const std::string& text) { return zyl::platform::Utf8ToUtf16Lossy(text); }

// An adapter entry with the given hardware address. An empty vector leaves the length at 0 and
// skips the copy, which would have no source.
IP_ADAPTER_INFO Entry(std::vector<BYTE> address) {
  IP_ADAPTER_INFO entry{};
  entry.AddressLength = static_cast<UINT>(address.size());
  if (!address.empty()) std::memcpy(entry.Address, address.data(), address.size());
  return entry;
}

// Separator style and letter case do not matter, but a text without separators is not the same as
// one with them.
TEST(AdapterTextTest, MacTextsMatchAcrossSeparatorsAndCaseOnly) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    bool same;
  } cases[] = {
      {u"00-1B-21-0A-0B-0C", u"00:1b:21:0a:0b:0c", true},
      {u"00:1B:21:0A:0B:0C", u"00:1B:21:0A:0B:0C", true},
      {u"001B210A0B0C", u"00:1B:21:0A:0B:0C", false},
      {u"00:1B:21:0A:0B:0D", u"00:1B:21:0A:0B:0C", false},
      {u"", u"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(vigrem::IsSameMacText(c.a, c.b), c.same) << Narrow(c.a) << " / " << Narrow(c.b);
}

// Six bytes take 12 digits, 5 separators and a terminator, 18 characters in all, so 17 must fail
// with 0x8007007A, the insufficient-buffer error. An entry without an address still yields a key,
// six zero bytes.
TEST(AdapterTextTest, FormattingRefusesATooSmallBuffer) {
  const IP_ADAPTER_INFO entry = Entry({0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
  WCHAR text[18];
  EXPECT_EQ(vigrem::FormatAdapterMac(&entry, text, 17, u":"), static_cast<HRESULT>(0x8007007Au));
  ASSERT_EQ(vigrem::FormatAdapterMac(&entry, text, 18, u":"), S_OK);
  EXPECT_EQ(Narrow(text), "00:1B:2C:3D:4E:5F");
  ASSERT_EQ(vigrem::FormatAdapterMac(&entry, text, 18, u""), S_OK);
  EXPECT_EQ(Narrow(text), "001B2C3D4E5F");
  const IP_ADAPTER_INFO none = Entry({});
  EXPECT_EQ(vigrem::AdapterKey(&none), u"00:00:00:00:00:00");
}

TEST(AdapterTextTest, UsableAddresses) {
  struct Case {
    const WCHAR* ip;
    bool valid;
  } cases[] = {{u"", false},          {nullptr, false},         {u"10", false},
               {u"0.0.0.0", false},   {u"127.0.0.1", false},    {u"10.213.0.1", true},
               {u"169.254.1.9", true}, {u"127.0.0.2", true}};
  for (const Case& c : cases)
    EXPECT_EQ(vigrem::CAdapterStatus::isValidIP(c.ip), c.valid) << (c.ip ? Narrow(c.ip) : "(null)");
}

class AdapterInstanceTest : public zyl::test::InstanceTest {};

std::string EventLogText() {
  std::ifstream file(zyl::platform::EventLogFilePath());
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(AdapterInstanceTest, AWarningIsCutTo1023Characters) {
  const std::u16string long_text(1500, u'x');
  ASSERT_TRUE(vigrem::MonitorEventLog().reportWarning(u"%ls", long_text.c_str()));
  const std::string log = EventLogText();
  // The process id belongs to this test, as the warning is written in this process. It also tells
  // the line from other entries in the log.
  const std::string head = "WARNING ZylMonitor[" + std::to_string(getpid()) + "] 257/1: ";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  // Takes the text from behind the head up to the end of that line, so one character too many
  // would show as well.
  const std::string text = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
  EXPECT_EQ(text, std::string(1023, 'x'));
}

TEST_F(AdapterInstanceTest, TheEventSourceIsRegisteredForErrorsAndWarnings) {
  // Constructing the object is what writes the registry values read below.
  vigrem::CMonitorEventLog log(u"ZylMonitor");
  const WCHAR* key = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ZylMonitor";
  DWORD types = 0, categories = 0, size = sizeof(DWORD);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, u"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size),
            ERROR_SUCCESS);
  // The read before replaced the size with the bytes it returned, so it is set anew for each
  // value.
  size = sizeof(DWORD);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, u"CategoryCount", RRF_RT_REG_DWORD, nullptr, &categories, &size),
            ERROR_SUCCESS);
  // 3 is the error type, 1, together with the warning type, 2.
  EXPECT_EQ(types, 3u);
  EXPECT_EQ(categories, 1u);
  // Starts with an 'x', so the check at the end passes only when the read really stored an empty
  // text.
  WCHAR file[8] = {u'x'};
  size = sizeof(file);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, u"EventMessageFile", RRF_RT_REG_SZ, nullptr, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(file[0], 0);
}

TEST_F(AdapterInstanceTest, AMissingBindValueCountsAsBound) {
  const WCHAR* guid = u"{11111111-2222-3333-4444-555555555555}";
  // Has to come before the value is written: without a Bind value there is nothing to exclude the
  // adapter.
  EXPECT_TRUE(vigrem::CAdapterStatus::isBoundToService(guid, u"lanmanserver"));
  // Two device paths, each with its own terminator; the literal's implicit zero ends the list.
  // sizeof below counts all of them, where a string length would stop after the first path.
  const WCHAR bind[] = u"\\Device\\{11111111-2222-3333-4444-555555555555}\0\\Device\\{AAAA}\0";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\Linkage", u"Bind",
                            REG_MULTI_SZ, bind, sizeof(bind)),
            ERROR_SUCCESS);
  EXPECT_TRUE(vigrem::CAdapterStatus::isBoundToService(guid, u"lanmanserver"));
  EXPECT_FALSE(vigrem::CAdapterStatus::isBoundToService(u"{99999999-2222-3333-4444-555555555555}", u"lanmanserver"));
  // The other service still has no Bind value, so the same adapter that was refused above counts
  // as bound to it.
  EXPECT_TRUE(vigrem::CAdapterStatus::isBoundToService(u"{99999999-2222-3333-4444-555555555555}",
                                                       u"lanmanworkstation"));
}

// ---- A watcher inside a test host -------------------------------------------

// Prints every announcement; commands on stdin. args[0]: how many times the
// event set-up fails before it succeeds; args[1]: milliseconds the event
// thread takes before its first set-up (a thread scheduled late).
class Watcher : public vigrem::CAdapterStatus {
 public:
  Watcher(int failing_opens, int slow_start_ms) : m_failingOpens(failing_opens), m_slowStartMs(slow_start_ms) {}
  // Called here and not left to the base destructor, in which virtual calls no longer reach the
  // overrides of this class.
  ~Watcher() override { cleanUp(); }

  // Prints address, connect state and opcode. The tests match these lines by prefix, so the order
  // of the fields matters.
  void fireAdapterInfo(CAdapter* record) override {
    Print("status " + Narrow(record->m_wszMac) + " " + std::to_string(record->m_nConnectState) + " " +
          std::to_string(record->m_dwOpcode));
  }
  void fireIPChange(CAdapter* record) override {
    Print("ip " + Narrow(record->m_wszMac) + " " + Narrow(record->m_wszPrevIP) + " -> " + Narrow(record->m_wszIP));
  }
  // Switched by the command loop and read by loadAdapterList, which may run on another thread.
  std::atomic<bool> failRead{false};
  HRESULT renew(const std::string& link) { return execRenewIP(static_cast<int>(if_nametoindex(link.c_str()))); }

 protected:
  int openEventSocket() override {
    // The delay applies to the first opening only; it is set to 0 so that later attempts are not
    // held up.
    if (m_slowStartMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(m_slowStartMs));
      m_slowStartMs = 0;
    }
    // Fails the way a socket call does, with -1 and errno set, and counts down, so with 2 the
    // third attempt reaches the real function.
    if (m_failingOpens > 0) {
      --m_failingOpens;
      Print("open failed");
      errno = ENOBUFS;
      return -1;
    }
    return CAdapterStatus::openEventSocket();
  }
  HRESULT loadAdapterList(vigrem::CAdapterInfoList* list) override {
    if (failRead) return E_UNEXPECTED;
    return CAdapterStatus::loadAdapterList(list);
  }

 private:
  static void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output that does not go to a terminal is held in a buffer; without the flush the waiting
    // test would not see the line in time.
    std::fflush(stdout);
  }
  int m_failingOpens;
  int m_slowStartMs;
};

// The command loop ends when the test closes stdin. The child then returns 0 and destroys the
// watcher on the way out, so the exit code the tests check also covers the shutdown.
ZYL_CHILD(adapter_watch) {
  Watcher watcher(args.empty() ? 0 : std::atoi(args[0].c_str()), args.size() < 2 ? 0 : std::atoi(args[1].c_str()));
  // Prints what init returned; the tests wait for "ready 0" before they change a link.
  std::printf("ready %d\n", watcher.init());
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    std::string command(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command.rfind("get ", 0) == 0) {
      // The record starts with opcode 0, so the 100581 that the tests expect must have been filled
      // in by getMacStatus.
      CAdapter record(0, Wide(command.substr(4)).c_str());
      const HRESULT hr = watcher.getMacStatus(Wide(command.substr(4)).c_str(), &record);
      std::printf("state %08X %d %s %u\n", static_cast<unsigned>(hr), record.m_nConnectState,
                  Narrow(record.m_wszIP).c_str(), record.m_dwOpcode);
    } else if (command == "count") {
      std::printf("count %d\n", watcher.getAdapterCount());
    } else if (command == "failread") {
      // Toggles, so a second "failread" makes the list readable again.
      watcher.failRead = !watcher.failRead;
      std::printf("failread %d\n", watcher.failRead ? 1 : 0);
    } else if (command.rfind("renew ", 0) == 0) {
      std::printf("renewed %08X\n", static_cast<unsigned>(watcher.renew(command.substr(6))));
    } else if (command == "update") {
      std::printf("updated %d\n", watcher.updateShmAdapterList());
    }
    std::fflush(stdout);
  }
  return 0;
}

// Runs each test in a network of its own with one host, number 0. Links are changed from outside
// through "ip", while the watcher or the monitor runs as a process inside. Where the test network
// is unavailable the tests are skipped, not failed.
class AdapterHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = zyl::test::TestNetwork::Unavailable()) {
      GTEST_SKIP() << "test network unavailable: " << *reason;
    }
    net_ = std::make_unique<zyl::test::TestNetwork>(1);
    ASSERT_TRUE(net_->ok()) << net_->error();
  }

  // `ip` inside the host.
  bool Ip(const std::string& args) {
    return std::system(("ip netns exec " + net_->Namespace(0) + " ip " + args).c_str()) == 0;
  }

  // Two ports carrying one hardware address (kTeam), like the ports of a
  // team: "pa" (address 10.213.9.1/24) and "pb", each the end of a veth pair
  // whose other end ("pa-peer", "pb-peer") stands for the cable.
  bool MakeTeam() {
    // pb gets no address, so the address reported for the team always comes from pa. Taking a peer
    // down removes the link from its port while the port itself stays up, like a pulled cable.
    return Ip("link add name pa index 50 type veth peer name pa-peer index 60") &&
           Ip("link add name pb index 51 type veth peer name pb-peer index 61") &&
           Ip(std::string("link set pa address ") + kTeam) && Ip(std::string("link set pb address ") + kTeam) &&
           Ip("addr add 10.213.9.1/24 dev pa") && Ip("link set pa up") && Ip("link set pb up") &&
           Ip("link set pa-peer up") && Ip("link set pb-peer up");
  }

  // The next line of `child` for which `match` holds (lines before it are
  // skipped), or nothing within `timeout`.
  static std::optional<std::string> NextLine(zyl::test::ChildProcess& child,
                                             const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds timeout = zyl::test::kDefaultWait) {
    // One deadline for the whole search: skipped lines use up the time instead of starting it
    // again. Skipped lines are also gone for later calls, so a test has to look for announcements
    // in the order in which they come.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = child.ReadLine(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
  }
  static std::function<bool(const std::string&)> Begins(const std::string& prefix) {
    return [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
  }
  // "get" and its answer.
  static std::string Get(zyl::test::ChildProcess& child, const std::string& mac) {
    // Announcements that arrive before the answer are read and discarded. A failed write or a
    // missing answer gives an empty string, which matches no expected state.
    if (!child.WriteLine("get " + mac)) return {};
    return NextLine(child, Begins("state ")).value_or("");
  }
  // Reads the file under the host's root from outside, because the process that writes it runs in
  // the host.
  std::string EventLog() const {
    std::ifstream file(net_->Root(0) + "/log/eventlog.txt");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static constexpr const char* kTeam = "02:00:00:00:0A:01";
  std::unique_ptr<zyl::test::TestNetwork> net_;
};

TEST_F(AdapterHostTest, TeamPortsAddressesAndRemovalGiveTheirStatesAndWarnings) {
  ASSERT_TRUE(MakeTeam());
  zyl::test::ChildProcess watch = net_->StartChild(0, "adapter_watch");
  ASSERT_TRUE(watch.WaitForLine("ready 0", zyl::test::kDefaultWait));
  const std::string team = kTeam;
  // Reply opcode 100581 in every answer.
  EXPECT_EQ(Get(watch, team), "state 00000000 1 10.213.9.1 100581");

  // One port loses its cable: redundancy lost; both: disconnected; back: connected.
  ASSERT_TRUE(Ip("link set pa-peer down"));
  EXPECT_TRUE(NextLine(watch, Begins("status " + team + " 6 100588")));
  ASSERT_TRUE(Ip("link set pb-peer down"));
  EXPECT_TRUE(NextLine(watch, Begins("status " + team + " 2 100588")));
  // The ports come back one after the other, so a line with state 6 may come first; the search
  // below passes over it.
  ASSERT_TRUE(Ip("link set pa-peer up") && Ip("link set pb-peer up"));
  EXPECT_TRUE(NextLine(watch, Begins("status " + team + " 1 100588")));

  // An automatic private address: announced as an IP change, reported to
  // the event log, and the adapter reads disconnected.
  ASSERT_TRUE(Ip("addr del 10.213.9.1/24 dev pa") && Ip("addr add 169.254.10.10/16 dev pa"));
  EXPECT_TRUE(NextLine(watch, Begins("ip " + team + " ") , zyl::test::kDefaultWait));
  // Polled, since the log is written by another process and need not be complete when the
  // announcement arrives.
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return EventLog().find("to(169.254.10.10/255.255.0.0) APIPA(0->0)") != std::string::npos; },
      zyl::test::kDefaultWait))
      << EventLog();
  // Repeats the query until the state has settled. The queries also use up the announcement of
  // state 2, so it cannot be taken for the next status further down.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Get(watch, team) == "state 00000000 2 169.254.10.10 100581"; },
                                   zyl::test::kDefaultWait));

  // A usable address: connected is announced, then the IP change.
  ASSERT_TRUE(Ip("addr del 169.254.10.10/16 dev pa") && Ip("addr add 10.213.9.7/24 dev pa"));
  auto status = NextLine(watch, [&](const std::string& line) {
    return line.rfind("status " + team, 0) == 0 || line == "ip " + team + "  -> 10.213.9.7" ||
           line == "ip " + team + " 169.254.10.10 -> 10.213.9.7";
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "status " + team + " 1 100588");
  EXPECT_TRUE(NextLine(watch, Begins("ip " + team + " ")).value_or("").find("-> 10.213.9.7") != std::string::npos);

  // Both links gone: the adapter leaves the map with a warning.
  ASSERT_TRUE(Ip("link del pa") && Ip("link del pb"));
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return EventLog().find("Adapter has been removed(" + team + " 10.213.9.7/255.255.255.0) (pa)") != std::string::npos; },
      zyl::test::kDefaultWait))
      << EventLog();
  // 80070490 is the not-found error: the adapter is no longer known, rather than known as
  // disconnected.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Get(watch, team).rfind("state 80070490 ", 0) == 0; },
                                   zyl::test::kDefaultWait));
  watch.CloseInput();
  EXPECT_EQ(watch.Wait(zyl::test::kDefaultWait), 0);
}

// pc is created after the watcher is ready. pa and pb keep their links throughout, so the loss of
// pc's cable leads to state 6 only if pc was added to the ports of the existing adapter.
TEST_F(AdapterHostTest, APortThatJoinsLaterCountsWithItsAdapter) {
  ASSERT_TRUE(MakeTeam());
  zyl::test::ChildProcess watch = net_->StartChild(0, "adapter_watch");
  ASSERT_TRUE(watch.WaitForLine("ready 0", zyl::test::kDefaultWait));
  ASSERT_TRUE(Ip("link add name pc index 52 type veth peer name pc-peer index 62") &&
              Ip(std::string("link set pc address ") + kTeam) && Ip("link set pc up") && Ip("link set pc-peer up"));
  // Three ports with link, then one of them without: redundancy lost.
  ASSERT_TRUE(Ip("link set pc-peer down"));
  EXPECT_TRUE(NextLine(watch, Begins(std::string("status ") + kTeam + " 6 100588")));
  watch.CloseInput();
  EXPECT_EQ(watch.Wait(zyl::test::kDefaultWait), 0);
}

// A watcher whose event thread starts late still reports a cable lost the
// moment it is ready.
TEST_F(AdapterHostTest, ACableLostRightAfterTheStartIsReported) {
  ASSERT_TRUE(MakeTeam());
  // No failing set-ups, but 500 ms before the first one. The cable goes down within that time and
  // no other link change follows, so a missed loss would not be made up for later.
  zyl::test::ChildProcess watch = net_->StartChild(0, "adapter_watch", {"0", "500"});
  ASSERT_TRUE(watch.WaitForLine("ready 0", zyl::test::kDefaultWait));
  ASSERT_TRUE(Ip("link set pa-peer down"));
  EXPECT_TRUE(NextLine(watch, Begins(std::string("status ") + kTeam + " 6 100588")));
  watch.CloseInput();
  EXPECT_EQ(watch.Wait(zyl::test::kDefaultWait), 0);
}

TEST_F(AdapterHostTest, AnUnreadableAdapterListRemovesNothing) {
  zyl::test::ChildProcess watch = net_->StartChild(0, "adapter_watch");
  ASSERT_TRUE(watch.WaitForLine("ready 0", zyl::test::kDefaultWait));
  ASSERT_TRUE(watch.WriteLine("count"));
  auto count = NextLine(watch, Begins("count "));
  ASSERT_TRUE(count.has_value());
  // With no adapter in the list, the comparison after the failed read would prove nothing.
  ASSERT_NE(*count, "count 0");
  // DHCP belongs to the system here: a renewal is refused, an unknown
  // interface is not found.
  ASSERT_TRUE(watch.WriteLine("renew eth0"));
  // 80070032 is the not-supported error and 80070490 further down the not-found one, so an
  // interface that exists is told from one that does not.
  EXPECT_TRUE(watch.WaitForLine("renewed 80070032", zyl::test::kDefaultWait));
  ASSERT_TRUE(watch.WriteLine("renew nosuch"));
  EXPECT_TRUE(watch.WaitForLine("renewed 80070490", zyl::test::kDefaultWait));
  ASSERT_TRUE(watch.WriteLine("failread"));
  ASSERT_TRUE(watch.WaitForLine("failread 1", zyl::test::kDefaultWait));
  // The update now meets a list that cannot be read. It must answer 0, keep the count it had
  // before and log no removal; taking the failure for an empty list would drop all adapters.
  ASSERT_TRUE(watch.WriteLine("update"));
  ASSERT_TRUE(watch.WaitForLine("updated 0", zyl::test::kDefaultWait));
  ASSERT_TRUE(watch.WriteLine("count"));
  EXPECT_EQ(NextLine(watch, Begins("count ")), count);
  EXPECT_EQ(EventLog().find("Adapter has been removed"), std::string::npos) << EventLog();
  watch.CloseInput();
  EXPECT_EQ(watch.Wait(zyl::test::kDefaultWait), 0);
}

TEST_F(AdapterHostTest, AFailedEventSetUpIsOpenedAgainAndEventsFollow) {
  ASSERT_TRUE(MakeTeam());
  zyl::test::ChildProcess watch = net_->StartChild(0, "adapter_watch", {"2"});
  // The event thread's lines and "ready" in any order; 0.5 s and 1 s pauses
  // after the two failures.
  int failures = 0;
  // Both conditions are gathered in one search, because NextLine discards what it passes: waiting
  // for "ready 0" first could lose an "open failed" line.
  bool ready = false;
  ASSERT_TRUE(NextLine(watch, [&](const std::string& line) {
    failures += line == "open failed" ? 1 : 0;
    ready = ready || line == "ready 0";
    return ready && failures == 2;
  }));
  // May fall into the pause after the second failure, while no event socket is open. The loss must
  // then be noticed after the third, successful opening.
  ASSERT_TRUE(Ip("link set pa-peer down"));
  EXPECT_TRUE(NextLine(watch, Begins(std::string("status ") + kTeam + " 6 100588")));
  watch.CloseInput();
  EXPECT_EQ(watch.Wait(zyl::test::kDefaultWait), 0);
}

// ---- The monitor program's adapter requests through its pipe ----------------

std::vector<uint8_t> AdapterTelegram(uint32_t opcode, const std::string& mac, int position) {
  // The message is the record's own bytes, with the opcode set by the constructor. The position is
  // used by the request for the nth adapter; the status requests pass -1.
  CAdapter record(opcode, Wide(mac).c_str());
  record.m_nPosition = position;
  std::vector<uint8_t> message(sizeof(record));
  std::memcpy(message.data(), &record, sizeof(record));
  return message;
}

CAdapter AsAdapter(const std::vector<uint8_t>& message) {
  CAdapter record;
  // Copies no more than a record holds; a shorter message leaves the remaining fields as the
  // constructor set them.
  std::memcpy(static_cast<void*>(&record), message.data(), message.size() < sizeof(record) ? message.size() : sizeof(record));
  return record;
}

// Inside the host: asks the monitor about the team's adapter, then prints
// every adapter notification until stdin closes.
ZYL_CHILD(adapter_pipe_client) {
  vigrem::test::RawPipeClient client;
  // The exit codes 2, 3 and 4 tell at which step the client gave up: connecting, the status
  // requests or the request by position.
  if (!client.Connect()) return 2;
  // The opcode stands lowest byte first: E6 88 01 00 is 0x000188E6, or 100582.
  auto count = client.Exchange({0xE6, 0x88, 0x01, 0x00, 0x00});  // 100582, 5 bytes
  // Stays -1 when the answer is absent or not 4 bytes long, which then fails the test's check of
  // the count.
  int32_t n = -1;
  if (count && count->size() == 4) std::memcpy(&n, count->data(), 4);
  auto status = client.Exchange(AdapterTelegram(vigrem::OPCODE_GET_ADAPTER_STATUS, args.at(0), -1));
  // The same address written with dashes. The monitor looks it up as unknown and answers with
  // state -1, so requests need the spelling with colons.
  auto unknown = client.Exchange(AdapterTelegram(vigrem::OPCODE_GET_ADAPTER_STATUS, "02-00-00-00-0A-01", -1));
  if (!status || !unknown) return 3;
  const CAdapter record = AsAdapter(*status);
  const CAdapter none = AsAdapter(*unknown);
  // Uses the position from the status answer, so the address that comes back has to be the team's
  // again.
  auto nth = client.Exchange(AdapterTelegram(vigrem::OPCODE_GET_NTH_ADAPTER, "", record.m_nPosition));
  if (!nth) return 4;
  std::printf("count %d status %zu %u %d %s none %u %d nth %s\n", n, status->size(), record.m_dwOpcode,
              record.m_nConnectState, Narrow(record.m_wszIP).c_str(), none.m_dwOpcode, none.m_nConnectState,
              Narrow(AsAdapter(*nth).m_wszMac).c_str());
  auto updated = client.Exchange({0xEB, 0x88, 0x01, 0x00, 0x00});  // 100587
  std::printf("updated %zu\n", updated ? updated->size() : 0);
  std::fflush(stdout);
  std::atomic<bool> done{false};
  // Only waits for the end of stdin, on its own thread, so that the main loop can keep reading the
  // pipe.
  std::thread input([&] {
    char line[16];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    }
    done = true;
  });
  while (!done) {
    // The short timeout lets the loop look at done at least every 200 ms or so when no message
    // comes.
    auto message = client.Read(200ms);
    // Messages of another size are no adapter records and are passed over.
    if (!message || message->size() != sizeof(CAdapter)) continue;
    const CAdapter notification = AsAdapter(*message);
    std::printf("notif %u %s %d %s\n", notification.m_dwOpcode, Narrow(notification.m_wszMac).c_str(),
                notification.m_nConnectState, Narrow(notification.m_wszIP).c_str());
    std::fflush(stdout);
  }
  // A thread that is still joinable when destroyed ends the program, so it is joined first; stdin
  // is closed by then and the join does not block.
  input.join();
  return 0;
}

TEST_F(AdapterHostTest, PipeClientsGetTheAdapterRecordsAndNotifications) {
  ASSERT_TRUE(MakeTeam());
  // The "-debug" switch runs the monitor in the console, so no service control manager is needed
  // in the host.
  zyl::test::ChildProcess monitor = net_->StartProgram(0, VIGREM_PROGRAM, {"-debug"});
  zyl::test::ChildProcess client = net_->StartChild(0, "adapter_pipe_client", {kTeam});
  auto summary = NextLine(client, Begins("count "));
  ASSERT_TRUE(summary.has_value());
  int count = 0;
  ASSERT_EQ(std::sscanf(summary->c_str(), "count %d", &count), 1);
  EXPECT_GE(count, 4);  // eth0, the team, the two cable ends
  // 1396 is the size of the status answer in bytes. The rest is the team connected at its address,
  // the dashed spelling unknown, and the lookup by position leading back to the team.
  EXPECT_NE(summary->find(std::string(" status 1396 100581 1 10.213.9.1 none 100581 -1 nth ") + kTeam),
            std::string::npos)
      << *summary;
  // The 4 is the length of the answer in bytes, not a number of adapters.
  EXPECT_TRUE(client.WaitForLine("updated 4", zyl::test::kDefaultWait));

  ASSERT_TRUE(Ip("link set pb-peer down"));
  EXPECT_TRUE(NextLine(client, Begins(std::string("notif 100588 ") + kTeam + " 6 10.213.9.1")));
  ASSERT_TRUE(Ip("addr del 10.213.9.1/24 dev pa"));
  // The address change has an opcode of its own, 100589. The state is still 6, since pb's cable
  // stays down, and the address behind it is left open in the match.
  EXPECT_TRUE(NextLine(client, Begins(std::string("notif 100589 ") + kTeam + " 6 ")));
  client.CloseInput();
  EXPECT_EQ(client.Wait(zyl::test::kDefaultWait), 0);
  EXPECT_EQ(vigrem::test::StopMonitor(monitor), 0);
}

}  // namespace
