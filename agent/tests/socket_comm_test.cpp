// The receiving side of the agent in one process: what is dropped, what is
// counted, which proxy copies go to the own group; the proxy table; the
// grading of the receive buffer's load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/proxy_table.h"
#include "agent/socket_comm.h"
#include "agent/telegram_reception.h"
#include "agent/telegram_receive_queue.h"
#include "agent/telegram_sender.h"
#include "agent/tests/agent_test_util.h"
#include "common/tests/elsmere_double.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"
#include "common/security/psk_setting.h"

namespace zyl::agent {
namespace {

DWORD Address(const char16_t* text) {
  DWORD address = 0;
  EXPECT_TRUE(TextToAddress(text, &address));
  return address;
}

const DWORD kLocal = Address(u"10.0.0.10");
const DWORD kRemote = Address(u"10.0.0.20");
const DWORD kProxy = Address(u"10.0.0.30");

using test::RecordingSocket;

class RecordingInterpreter : public ITelegramInterpreter {
 public:
  void interpretTelegram(const WCHAR* text, WORD version) override {
    std::lock_guard<std::mutex> hold(lock);
    got.push_back(std::to_string(version) + " " + std::string(text, text + std::char_traits<char16_t>::length(text)));
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> hold(lock);
    return got;
  }
  std::mutex lock;
  std::vector<std::string> got;
};

class ReceptionTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    test::ConfigureSecureAgent();
    ASSERT_EQ(remoteSecurity_.InitializeSecurity(), S_OK);
    ASSERT_EQ(security_.InitializeSecurity(), S_OK);
  }
  // What the remote agent puts on the wire for one multicast (proxy
  // copies first when it has proxies).
  std::vector<RecordingSocket::Sent> RemoteMulticast(const std::u16string& text,
                                                     const std::u16string& proxies = u"",
                                                     DWORD mask = kSendAll) {
    remoteSocket_.sent.clear();
    remoteSender_.SetProxyList(proxies);
    EXPECT_EQ(remoteSender_.sendMulticast(text.c_str(), mask), S_OK);
    return remoteSocket_.sent;
  }
  void Deliver(RecordingSocket::Sent sent, DWORD source) {
    reception_.onReceiveSocketTelegram(sent.bytes.data(), static_cast<DWORD>(sent.bytes.size()),
                                       source, 8910);
  }

  CAgentSecurity remoteSecurity_, security_;
  RecordingSocket remoteSocket_{kRemote};
  CTelegramSender remoteSender_{&remoteSocket_, &remoteSecurity_};
  RecordingSocket socket_{kLocal};
  RecordingInterpreter interpreter_;
  CProxyTable proxies_;
  CTelegramReception reception_{&security_, &socket_, nullptr, &interpreter_, &proxies_};
};

TEST_F(ReceptionTest, BothVersionsAreInterpretedAndARepeatedV2TelegramIsRedundant) {
  auto wire = RemoteMulticast(u"<UBXComputer/>");
  ASSERT_EQ(wire.size(), 2u);
  for (const auto& sent : wire) Deliver(sent, kRemote);
  Deliver(wire[1], kRemote);  // V2 again
  Deliver(wire[0], kRemote);  // V1 has no key: interpreted again
  EXPECT_EQ(interpreter_.Got(), (std::vector<std::string>{"1 <UBXComputer/>", "2 <UBXComputer/>",
                                                          "1 <UBXComputer/>"}));
  EXPECT_EQ(reception_.Counters().received, 4);
  EXPECT_EQ(reception_.Counters().redundant, 1);
  EXPECT_TRUE(socket_.sent.empty());
}

TEST_F(ReceptionTest, DatagramsThatAreNotForThisAgentAreIgnored) {
  auto wire = RemoteMulticast(u"<UBXComputer/>");
  const std::string netcc = "<netcc>old";
  const std::string junk = "hello there";
  const struct {
    const char* name;
    std::vector<BYTE> bytes;
    DWORD source;
  } cases[] = {
      {"obsolete telegram", {netcc.begin(), netcc.end()}, kRemote},
      {"unknown data", {junk.begin(), junk.end()}, kRemote},
      {"echo of an own V1 multicast", wire[0].bytes, kLocal},
      {"echo of an own V2 multicast", wire[1].bytes, kLocal},
  };
  LONGLONG ignored = 0;
  for (const auto& c : cases) {
    auto bytes = c.bytes;
    reception_.onReceiveSocketTelegram(bytes.data(), static_cast<DWORD>(bytes.size()), c.source, 1);
    EXPECT_EQ(reception_.Counters().ignored, ++ignored) << c.name;
  }
  EXPECT_TRUE(interpreter_.Got().empty());

  // A secure agent without compatibility takes V2 only.
  test::PutDword(kDiscoverySecurityKey, u"CompatMode", 0);
  ASSERT_EQ(security_.InitializeSecurity(), S_OK);
  Deliver(wire[0], kRemote);
  EXPECT_EQ(reception_.Counters().ignored, ++ignored);
  Deliver(wire[1], kRemote);
  EXPECT_EQ(interpreter_.Got(), std::vector<std::string>{"2 <UBXComputer/>"});

  // A damaged telegram is a parse error.
  auto damaged = RemoteMulticast(u"<UBXComputer/>", u"", kSendV2)[0];
  damaged.bytes.back() ^= 0x55;
  Deliver(damaged, kRemote);
  EXPECT_EQ(reception_.Counters().parseErrors, 1);
  EXPECT_EQ(interpreter_.Got().size(), 1u);
}

TEST_F(ReceptionTest, ProxyCopiesGoToTheOwnGroupOnlyFromTheOwnProxies) {
  proxies_.SetList(u"10.0.0.30; 10.0.0.20");
  // From a proxy of this computer: interpreted and multicast as received,
  // cast "mc", on the port of its version.
  auto wire = RemoteMulticast(u"<UBXComputer/>", u"10.0.0.10");
  ASSERT_EQ(wire.size(), 4u);  // pc V1, mc V1, pc V2, mc V2
  Deliver(wire[0], kRemote);
  Deliver(wire[2], kRemote);
  ASSERT_EQ(socket_.sent.size(), 2u);
  EXPECT_EQ(socket_.sent[0].how, "group");
  EXPECT_EQ(socket_.sent[0].port, 8910);
  EXPECT_EQ(socket_.sent[1].port, 8911);
  for (size_t i = 0; i < 2; ++i) {
    auto expected = wire[i * 2].bytes;
    MarkMulticast(expected.data(), expected.size());
    EXPECT_EQ(socket_.sent[i].bytes, expected) << i;
  }
  // The direct V2 copy that follows is redundant.
  Deliver(wire[3], kRemote);
  EXPECT_EQ(reception_.Counters().redundant, 1);
  EXPECT_EQ(reception_.Counters().proxied, 2);

  // From a computer that is no proxy here: interpreted, not multicast.
  socket_.sent.clear();
  auto other = RemoteMulticast(u"<UBXObject/>", u"10.0.0.10", kSendV2);
  Deliver(other[0], Address(u"10.0.0.99"));
  EXPECT_TRUE(socket_.sent.empty());
  EXPECT_EQ(interpreter_.Got().back(), "2 <UBXObject/>");

  // A redundant proxy copy is not multicast again.
  Deliver(other[0], kProxy);
  EXPECT_TRUE(socket_.sent.empty());
  EXPECT_EQ(reception_.Counters().redundant, 2);
}

DWORD g_now = 0;
DWORD TestClock() { return g_now; }

TEST_F(ReceptionTest, ASeenTelegramIsRememberedForTheWholeFreshnessWindow) {
  // The decoder takes send times up to MaxTelegramAge (120 s) old; a
  // telegram seen 60 s ago is still known when the table is cleaned.
  CTelegramReception reception(&security_, &socket_, nullptr, &interpreter_, &proxies_,
                               &TestClock);
  g_now = 1000;
  auto first = RemoteMulticast(u"<UBXComputer>first</UBXComputer>", u"", kSendV2)[0];
  auto replay = first;
  reception.onReceiveSocketTelegram(first.bytes.data(), static_cast<DWORD>(first.bytes.size()),
                                    kRemote, 1);
  g_now += 60000;
  // The 200th datagram cleans the table.
  for (int i = 0; i < 199; ++i) {
    auto other = RemoteMulticast(u"<UBXObject/>", u"", kSendV2)[0];
    reception.onReceiveSocketTelegram(other.bytes.data(), static_cast<DWORD>(other.bytes.size()),
                                      kRemote, 1);
  }
  EXPECT_EQ(reception.SeenTelegrams(), 200u);
  reception.onReceiveSocketTelegram(replay.bytes.data(), static_cast<DWORD>(replay.bytes.size()),
                                    kRemote, 1);
  EXPECT_EQ(reception.Counters().redundant, 1);
  // Past the window the key goes (the decoder refuses such a telegram).
  g_now += 61000;
  reception.CleanupTeleUUIDMap(120000);
  EXPECT_EQ(reception.SeenTelegrams(), 199u);
}

// An interpreter that holds the queue's worker on each item until released
// (bounded), so that the queue fills.
class HeldInterpreter : public ITelegramInterpreter {
 public:
  ~HeldInterpreter() { CloseHandle(release); }
  void interpretTelegram(const WCHAR*, WORD) override {
    ++calls;
    WaitForSingleObject(release, 30000);
  }
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> calls{0};
};

TEST_F(ReceptionTest, AboveTheHighLoadMarkTheQueueStillTakesTelegramsUntilItIsFull) {
  HeldInterpreter blocked;  // holds the worker on its first item
  CTelegramReceiveQueue queue(&blocked);
  CTelegramReception reception(&security_, &socket_, &queue, &blocked, &proxies_);
  auto first = RemoteMulticast(u"<UBXComputer/>", u"", kSendV2)[0];
  reception.onReceiveSocketTelegram(first.bytes.data(), static_cast<DWORD>(first.bytes.size()),
                                    kRemote, 1);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return blocked.calls == 1; }, std::chrono::seconds(10)));
  const auto fill_to = [&](DWORD received) {
    while (reception.Counters().received < static_cast<LONGLONG>(received) + 1) {
      auto sent = RemoteMulticast(u"<UBXComputer/>", u"", kSendV2)[0];
      reception.onReceiveSocketTelegram(sent.bytes.data(), static_cast<DWORD>(sent.bytes.size()), kRemote, 1);
    }
  };
  // Up to the mark, across the high-load band (reported, still queued), to
  // the maximum; beyond it telegrams are dropped and counted.
  const struct {
    DWORD received;
    DWORD queued;
    LONGLONG overflows;
  } marks[] = {
      {CTelegramReception::kQueueHighLoad, CTelegramReception::kQueueHighLoad, 0},
      {CTelegramReception::kQueueHighLoad + 1, CTelegramReception::kQueueHighLoad + 1, 0},
      {CTelegramReception::kQueueHighLoad + 2, CTelegramReception::kQueueHighLoad + 2, 0},
      {CTelegramReception::kQueueMax - 1, CTelegramReception::kQueueMax - 1, 0},
      {CTelegramReception::kQueueMax, CTelegramReception::kQueueMax, 0},
      {CTelegramReception::kQueueMax + 2, CTelegramReception::kQueueMax, 2},
  };
  for (const auto& mark : marks) {
    fill_to(mark.received);
    EXPECT_EQ(queue.Size(), mark.queued) << mark.received;
    EXPECT_EQ(reception.Counters().queueOverflows, mark.overflows) << mark.received;
  }
  EXPECT_EQ(reception.Counters().parseErrors, 0);
  SetEvent(blocked.release);
  queue.StopThread();
  queue.Cleanup();
}

// With the diagnosis stand-in loaded: fills a queue whose worker is held
// to two beyond its maximum and says how many telegrams were reported as
// high load and how many as dropped.
ZYL_CHILD(reception_queue_traces) {
  HeldInterpreter held;
  // Without security: the telegrams travel as V1, and the key material (and
  // the libraries behind it) is not needed in this child's library directory.
  test::PutDword(kDiscoverySecurityKey, u"Level", 0);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kLocalAclKey);  // else the stored key brings security back
  CAgentSecurity remoteSecurity, security;
  const HRESULT remote_hr = remoteSecurity.InitializeSecurity(), local_hr = security.InitializeSecurity();
  if (remote_hr != S_OK || local_hr != S_OK) {
    char line[64];
    std::snprintf(line, sizeof line, "no security set-up 0x%08x 0x%08x", static_cast<unsigned>(remote_hr),
                  static_cast<unsigned>(local_hr));
    zyl::test::ChildSay(line);
    std::_Exit(2);
  }
  RecordingSocket remoteSocket{kRemote}, socket{kLocal};
  CTelegramSender sender{&remoteSocket, &remoteSecurity};
  CProxyTable proxies;
  CTelegramReceiveQueue queue(&held);
  CTelegramReception reception(&security, &socket, &queue, &held, &proxies);
  const auto deliver = [&] {
    remoteSocket.sent.clear();
    sender.sendMulticast(u"<UBXComputer/>", kSendV1);
    auto& sent = remoteSocket.sent.at(0);
    reception.onReceiveSocketTelegram(sent.bytes.data(), static_cast<DWORD>(sent.bytes.size()), kRemote, 1);
  };
  deliver();
  if (!zyl::test::WaitUntil([&] { return held.calls == 1; }, std::chrono::seconds(10))) {
    zyl::test::ChildSay("the worker took nothing");
    std::_Exit(3);
  }
  for (DWORD i = 0; i < CTelegramReception::kQueueMax + 2; ++i) deliver();

  HMODULE library = LoadLibraryW(u"Elsmere_x64.dll");
  auto state = library ? reinterpret_cast<ElsmereDoubleStateFn>(GetProcAddress(library, "ElsmereDoubleState")) : nullptr;
  if (!state) {
    zyl::test::ChildSay("no stand-in");
    std::_Exit(4);
  }
  size_t high = 0, dropped = 0;
  {
    ElsmereDoubleRecord* record = state();
    std::lock_guard<std::mutex> hold(record->lock);
    for (const ElsmereDoubleLine& line : record->lines) {
      if (line.text.find(u"Inbound queue high load!") != std::u16string::npos) ++high;
      if (line.text.find(u"Inbound queue buffer max item size(1500) exceeded!") != std::u16string::npos) ++dropped;
    }
  }
  zyl::test::ChildSay("high " + std::to_string(high) + " dropped " + std::to_string(dropped));
  SetEvent(held.release);
  queue.StopThread();
  queue.Cleanup();
  // Ends without the exit handlers once it has answered: the stand-in's
  // own clean-up order is not what this child tests.
  std::_Exit(0);
}

TEST_F(ReceptionTest, EveryTelegramQueuedAboveTheHighLoadMarkIsReportedAndEveryDroppedOneToo) {
  zyl::test::ChildProcess child = zyl::test::ChildProcess::StartProgram(
      zyl::test::SelfExe(), zyl::test::ChildArguments("reception_queue_traces", {}),
      {std::string("ZYL_LIB_DIR=") + ELSMERE_DOUBLE_DIR});
  const std::string said = child.ReadLine(std::chrono::seconds(60)).value_or("nothing");
  EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
  // Arrivals at 1201 to 1499 queued items are reported; at 1500 dropped.
  EXPECT_EQ(said, "high " + std::to_string(CTelegramReception::kQueueMax - 1 - CTelegramReception::kQueueHighLoad) +
                      " dropped 2");
}

TEST_F(ReceptionTest, ATelegramWhoseHandlingFailsIsCountedAndLoggedWithoutItsPassPhrase) {
  class FailingInterpreter : public ITelegramInterpreter {
   public:
    void interpretTelegram(const WCHAR* text, WORD) override {
      if (std::u16string(text).find(u"Boom") != std::u16string::npos) throw std::runtime_error("handling failed");
      ++handled;
    }
    int handled = 0;
  } failing;
  CTelegramReception reception(&security_, &socket_, nullptr, &failing, &proxies_);
  reception.SetSenderNames([](DWORD address) { return address == kRemote ? std::u16string(u"PCREMOTE") : u"?"; });
  auto bad = RemoteMulticast(u"<Boom><NewPSK>very secret</NewPSK></Boom>", u"", kSendV2)[0];
  reception.onReceiveSocketTelegram(bad.bytes.data(), static_cast<DWORD>(bad.bytes.size()), kRemote, 1);
  EXPECT_EQ(reception.Counters().parseErrors, 1);
  EXPECT_EQ(failing.handled, 0);

  std::ifstream log(zyl::platform::EventLogFilePath());
  const std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("ERROR Ostrig["), std::string::npos) << all;
  EXPECT_NE(all.find("<Crash><SenderIP>10.0.0.20</SenderIP><Sender>PCREMOTE</Sender>"
                     "<Boom><NewPSK>*</NewPSK></Boom></Crash>"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("very secret"), std::string::npos);

  // The next telegram is handled as usual.
  auto good = RemoteMulticast(u"<UBXComputer/>", u"", kSendV2)[0];
  reception.onReceiveSocketTelegram(good.bytes.data(), static_cast<DWORD>(good.bytes.size()), kRemote, 1);
  EXPECT_EQ(failing.handled, 1);
  EXPECT_EQ(reception.Counters().parseErrors, 1);
}

TEST(ProxyTableTest, AddressesNamesAndMembership) {
  EXPECT_EQ(CProxyResolver::SplitList(u" a;b  c;;"), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_TRUE(CProxyResolver::SplitList(u" ; ").empty());
  CProxyTable table;
  table.SetList(u"10.0.0.30;localhost no-such-host.invalid");
  EXPECT_EQ(table.Lookup(u"10.0.0.30"), kProxy);
  EXPECT_EQ(table.Lookup(u"localhost"), static_cast<DWORD>(INADDR_NONE));  // not resolved yet
  table.Refresh();
  EXPECT_EQ(table.Lookup(u"LocalHost"), Address(u"127.0.0.1"));
  EXPECT_EQ(table.Lookup(u"no-such-host.invalid"), static_cast<DWORD>(INADDR_NONE));
  EXPECT_EQ(table.Lookup(nullptr), static_cast<DWORD>(INADDR_NONE));
  EXPECT_TRUE(table.IsProxy(kProxy));
  EXPECT_TRUE(table.IsProxy(Address(u"127.0.0.1")));
  EXPECT_FALSE(table.IsProxy(kRemote));
  EXPECT_FALSE(table.IsProxy(INADDR_NONE));
}

TEST(ProxyTableTest, TheResolverThreadFillsTheTable) {
  CProxyTable table;
  table.SetList(u"localhost");
  table.StartResolver();
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return table.Lookup(u"localhost") != INADDR_NONE; },
                                   std::chrono::seconds(10)));
}

// An adapter choice or identification that is not ready yet.
class PendingAdapter : public ILocalAdapter {
 public:
  HRESULT initIP(DWORD* address) override {
    *address = kLocal;
    return ip;
  }
  HRESULT isNetworkIdentificationFinished() override { return identified; }
  HRESULT ip = S_OK;
  HRESULT identified = S_OK;
};

class IdleComm : public CSocketComm {
 public:
  using CSocketComm::CSocketComm;

 protected:
  void Receive(BYTE*, DWORD, DWORD, WORD) override { ADD_FAILURE() << "nothing to receive"; }
};

TEST(SocketCommTest, NoSocketStandsBeforeTheAdapterIsReady) {
  zyl::test::TempInstance instance;
  const HRESULT kNotChosen = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  const struct {
    HRESULT ip, identified, result;
  } cases[] = {{kNotChosen, S_OK, kNotChosen}, {S_FALSE, S_OK, S_FALSE}, {S_OK, S_FALSE, S_FALSE}};
  for (const auto& c : cases) {
    PendingAdapter adapter;
    adapter.ip = c.ip;
    adapter.identified = c.identified;
    IdleComm comm(&adapter);
    EXPECT_EQ(comm.initComm(), c.result);
    EXPECT_FALSE(comm.isInitialized());
    EXPECT_FALSE(comm.HasReceiverV1() || comm.HasReceiverV2());
    const BYTE bytes[] = {1};
    EXPECT_EQ(comm.sendToGroup(bytes, 1, 8910), E_HANDLE);
    EXPECT_EQ(comm.cleanUpComm(), S_FALSE);
  }
}

TEST(ReceiveLoadTest, GradesAgainstTheBuffer) {
  const struct {
    DWORD queued;
    ReceiveLoad load;
  } cases[] = {{0, ReceiveLoad::kNormal},
               {240000, ReceiveLoad::kNormal},
               {240001, ReceiveLoad::kHigh},
               {319999, ReceiveLoad::kHigh},
               {320000, ReceiveLoad::kOverflow}};
  for (const auto& c : cases) EXPECT_EQ(GradeReceiveLoad(c.queued, 320000), c.load) << c.queued;
}

}  // namespace
}  // namespace zyl::agent
