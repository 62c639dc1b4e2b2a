// The program Mossgrave in a fresh instance: started on demand by COM
// activation and ended 5 s after its last client, a second instance that
// ends at once; and its host connections against a stand-in for the
// redundancy control (a child process that serves the state messages on
// the real RPC server library, with Corvale and Harbek of the instance):
// the announce in ANSI or UTF-16 by the peer's version, the state messages
// with the application filter and the postponed states, silence, a client
// whose callbacks fail, and the removal of an idle connection.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/brandock/tests/rpc_lib_road_support.h"
#include "central/access/tests/cal_road_support.h"
#include "mossgrave.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/service_control.h"
#include "redundancy/state/tests/fake_tandrel.h"
#include "redundancy/state/tests/notify_sink.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/process_stop.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::WaitUntil;
constexpr auto kWait = 30s;
constexpr char16_t kSettingsKey[] = u"Software\\HALVORN\\Redundancy\\Mossgrave\\Settings";
constexpr char16_t kHost[] = u"127.0.0.1";

std::string Utf8(const std::u16string& s) { return zyl::platform::Utf16ToUtf8Lossy(s); }

}  // namespace

namespace {

using Notification = zyl::test::Notification;
using Sink = zyl::test::NotifySink;

class MossgraveProgramTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
    InstanceTest::SetUp();
    SetSetting(u"SyncTimeout", 1000);
    ASSERT_EQ(Run({"-RegServer"}), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
  }
  void TearDown() override {
    diag_.reset();
    // The server ends 5 s after its last client.
    EXPECT_TRUE(WaitUntil([] { return !zyl::test::MossgraveRuns(); }, kWait));
    EXPECT_TRUE(tandrel_.Stop());
    CoUninitialize();
    InstanceTest::TearDown();
  }
  static void SetSetting(const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  }
  int Run(const std::vector<std::string>& args) {
    ChildProcess child = ChildProcess::StartProgram(MOSSGRAVE_PROGRAM, args);
    return child.Finish(nullptr, 60s).code;
  }
  void StartTandrel() {
    ASSERT_EQ(tandrel_.Start(HARBEK_PROGRAM, CORVALE_PROGRAM), "");
    lines_ = &tandrel_.lines();
  }
  void Tell(const std::string& command) { ASSERT_TRUE(tandrel_.Tell(command)) << command; }
  // Starts `processes` client processes of `requests` one-host
  // subscriptions each (their ids into `ids` unless null), sends `sent` as
  // quick state changes of the host and checks that every subscription
  // heard them last, in order.
  void QuickChangesToProcesses(int processes, int requests, const std::vector<int>& sent,
                               std::vector<ChildProcess>* clients, std::vector<LONG>* ids);
  void Activate() {
    ASSERT_EQ(CoCreateInstance(CLSID_MossgraveDiag, nullptr, CLSCTX_LOCAL_SERVER, IID_IMossgraveDiag,
                               diag_.out_void()),
              S_OK);
  }
  LONG Subscribe(Sink* sink, const char16_t* pc1, const char16_t* pc2, const char16_t* app) {
    BSTR b1 = SysAllocString(pc1), b2 = SysAllocString(pc2), ba = SysAllocString(app);
    LONG id = 0;
    EXPECT_EQ(diag_->QueryMasterDiag(4711, b1, b2, ba, sink, &id), S_OK);
    SysFreeString(b1);
    SysFreeString(b2);
    SysFreeString(ba);
    return id;
  }
  struct Release {
    void operator()(zyl::com::Object<Sink>* sink) const { sink->Release(); }
  };
  using SinkRef = std::unique_ptr<zyl::com::Object<Sink>, Release>;
  // Subscribes `count` new sinks to the host, no application filter.
  void SubscribeMany(int count, std::vector<SinkRef>* sinks, std::vector<LONG>* ids) {
    for (int i = 0; i < count; ++i) {
      sinks->push_back(NewSink());
      ids->push_back(Subscribe(sinks->back().get(), kHost, u"", u""));
      ASSERT_NE(ids->back(), 0);
    }
  }
  // Has the program write its log files below a new folder of the
  // instance (set before the program starts): the folder.
  std::string UseUbxFolder() {
    const std::string ubx = root() + "/ubx";
    EXPECT_EQ(::mkdir(ubx.c_str(), 0755), 0);
    const std::u16string ubx_path = zyl::platform::Utf8ToUtf16Lossy(ubx);
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin Ubx", u"Path", REG_SZ,
                              ubx_path.c_str(), static_cast<DWORD>((ubx_path.size() + 1) * 2)),
              ERROR_SUCCESS);
    return ubx;
  }
  // What the log file of this computer below `ubx` holds now (the first
  // of the rotation written being 02).
  static std::string LogText(const std::string& ubx) {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 2] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(name, &size);
    std::ifstream in(ubx + "/Diagnosis/RS_" + Utf8(std::u16string(name, size).substr(0, 15)) + "_02.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static SinkRef NewSink() {
    HRESULT hr = S_OK;
    SinkRef sink(zyl::com::Object<Sink>::New(nullptr, &hr));
    EXPECT_EQ(hr, S_OK);
    return sink;
  }
  // Makes a sink's callback hang, from its first call until Release (or
  // 90 s at the most); the destructor releases it too.
  class HangingCallback {
   public:
    explicit HangingCallback(zyl::com::Object<Sink>* sink) {
      sink->probe = [this] {
        std::unique_lock<std::mutex> hold(lock_);
        called_ = true;
        changed_.notify_all();
        changed_.wait_for(hold, 90s, [this] { return go_on_; });
        return size_t{0};
      };
    }
    ~HangingCallback() { Release(); }
    // True once the callback was called, within kWait.
    bool WaitCalled() {
      std::unique_lock<std::mutex> hold(lock_);
      return changed_.wait_for(hold, kWait, [this] { return called_; });
    }
    void Release() {
      {
        std::lock_guard<std::mutex> hold(lock_);
        go_on_ = true;
      }
      changed_.notify_all();
    }

   private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool called_ = false, go_on_ = false;
  };

  zyl::test::FakeTandrel tandrel_;
  zyl::test::ChildLines* lines_ = nullptr;
  zyl::com::ComPtr<IMossgraveDiag> diag_;
};

TEST_F(MossgraveProgramTest, StartsOnDemandEndsFiveSecondsAfterTheLastClientAndRunsOnce) {
  EXPECT_FALSE(zyl::test::MossgraveRuns());
  ASSERT_NO_FATAL_FAILURE(Activate());
  EXPECT_TRUE(zyl::test::MossgraveRuns());
  // A second local server ends at once with 0 while the first serves.
  EXPECT_EQ(Run({}), 0);
  EXPECT_TRUE(zyl::test::MossgraveRuns());

  // Arguments checked before any connection exists.
  BSTR too_long = SysAllocString(u"ABCDEFGHIJKLMNOP");
  BSTR empty = SysAllocString(u"");
  LONG id = 7;
  EXPECT_EQ(diag_->QueryMasterDiag(1, too_long, empty, empty, nullptr, &id), E_INVALIDARG);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(diag_->QueryMasterDiag(1, empty, empty, empty, nullptr, &id), E_INVALIDARG);
  EXPECT_EQ(diag_->ReleaseNotificationDiag(0), E_INVALIDARG);
  SysFreeString(too_long);
  SysFreeString(empty);

  const auto released = std::chrono::steady_clock::now();
  diag_.reset();
  ASSERT_TRUE(WaitUntil([] { return !zyl::test::MossgraveRuns(); }, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - released, 4500ms);
}

TEST_F(MossgraveProgramTest, StateMessagesReachTheClientThroughTheFilterAndThePostponedStates) {
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  auto sink = NewSink();
  const LONG id = Subscribe(sink.get(), kHost, u"", u"APPX");
  ASSERT_NE(id, 0);
  // No version known yet: the announce is ANSI text.
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  // A version record under 4 bytes is dropped; the current version makes
  // the next announce (the host has not answered yet) a UTF-16 telegram.
  Tell("short");
  Tell("version 07030000");
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("utf16")));

  struct Case {
    const char* message;
    int reported;
  };
  const Case cases[] = {
      {"2127.0.0.1\\!Ostlin!\\APPX", 2},  // master, the application listed
      {"8127.0.0.1\\APPX", 6},             // postponed, for the diagnosis class
      {"3127.0.0.1", 5},                   // no list: filtered as disconnected
      {"1127.0.0.1\\APP", 5},              // another application only
      {"9127.0.0.1\\APPX", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const size_t before = sink->count();
    Tell(std::string("state ") + c.message);
    ASSERT_TRUE(WaitUntil([&] { return sink->count() > before; }, kWait));
    const Notification n = sink->last();
    EXPECT_EQ(n.id, id);
    EXPECT_EQ(n.pc1, "127.0.0.1");
    EXPECT_EQ(n.s1, c.reported);
    EXPECT_EQ(n.pc2, "");
    EXPECT_EQ(n.s2, 0);
  }
  // Rejected: another host's name, a letter first. The next valid message
  // is the only one that arrives.
  const size_t before = sink->count();
  Tell("state 2HOSTC\\APPX");
  Tell("state X127.0.0.1\\APPX");
  Tell("state 2127.0.0.1\\APPX");
  ASSERT_TRUE(WaitUntil([&] { return sink->count() > before; }, kWait));
  EXPECT_EQ(sink->count(), before + 1);
  EXPECT_EQ(sink->last().s1, 2);

  // 15 s without a message from a host that sent its version: disconnected.
  const auto last_message = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return sink->last().s1 == 5; }, 40s));
  EXPECT_GE(std::chrono::steady_clock::now() - last_message, 14s);

  EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);
  EXPECT_EQ(diag_->ReleaseNotificationDiag(id), E_INVALIDARG);
}

TEST_F(MossgraveProgramTest, AClientFailingWithDisconnectedIsKickedOutOneWithSysCallFailedKept) {
  SetSetting(u"ServerTTL", 5);
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  auto gone = NewSink();
  auto busy = NewSink();
  gone->answer.store(RPC_E_DISCONNECTED);
  busy->answer.store(RPC_E_SYS_CALL_FAILED);
  const LONG gone_id = Subscribe(gone.get(), kHost, u"", u"");
  const LONG busy_id = Subscribe(busy.get(), kHost, u"", u"");
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  Tell("state 2127.0.0.1");
  // Ten tries each for the first record.
  ASSERT_TRUE(WaitUntil([&] { return gone->count() >= 10 && busy->count() >= 10; }, kWait));
  // The server lets go of the kicked-out client's sink (only the test's
  // own reference is left).
  auto references = [](zyl::com::Object<Sink>* sink) {
    sink->AddRef();
    return sink->Release();
  };
  ASSERT_TRUE(WaitUntil([&] { return references(gone.get()) == 1; }, kWait));
  const size_t calls = gone->count();
  busy->answer.store(S_OK);
  const size_t busy_calls = busy->count();
  Tell("state 3127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return busy->count() > busy_calls; }, kWait));
  EXPECT_EQ(busy->last().s1, 3);
  // The kicked-out client hears nothing more and its request is gone; the
  // kept one is still there to release.
  EXPECT_EQ(gone->count(), calls);
  EXPECT_GT(references(busy.get()), 1u);
  EXPECT_EQ(diag_->ReleaseNotificationDiag(gone_id), E_INVALIDARG);
  EXPECT_EQ(diag_->ReleaseNotificationDiag(busy_id), S_OK);

  // Without requests the connection is removed after ServerTTL periods:
  // the stand-in sees its client go.
  ASSERT_TRUE(lines_->WaitFor("disconnect", kWait));
  // The same clean-up finds a kick-out and no request left: every remote
  // holder of the object the subscriptions were made on is cut off.
  EXPECT_TRUE(WaitUntil([&] { return diag_->ReleaseNotificationDiag(0) == RPC_E_DISCONNECTED; }, kWait));
}

// A client whose callback does not return: its release waits at most 20 s
// for the request's thread and leaves it to end on its own; once the call
// returns the thread ends and the server, idle, ends as usual.
TEST_F(MossgraveProgramTest, AReleaseWaitsAtMostTwentySecondsForACallbackThatHangs) {
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  auto sink = NewSink();
  HangingCallback hang(sink.get());
  // A one-host request is told of its unconnected host at once.
  const LONG id = Subscribe(sink.get(), kHost, u"", u"");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(hang.WaitCalled());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 19s);
  EXPECT_LE(waited, 25s);
  hang.Release();
  // The hanging call comes back; the released request calls nobody again.
  EXPECT_TRUE(WaitUntil([&] { return sink->count() == 1; }, kWait));
  EXPECT_FALSE(WaitUntil([&] { return sink->count() > 1; }, 2s));
}

// Whether `sink` heard `sent` last, in that order (repeats of one state
// taken as one: a request told of its host before the host answered may
// hear a state twice).
bool HeardLast(zyl::test::NotifySink* sink, const std::vector<int>& sent) {
  std::vector<int> states = sink->states1();
  states.erase(std::unique(states.begin(), states.end()), states.end());
  return states.size() >= sent.size() && std::equal(sent.rbegin(), sent.rend(), states.rbegin());
}

// "2,3,2" -> {2, 3, 2}.
std::vector<int> ParseStates(const std::string& list) {
  std::vector<int> states;
  std::stringstream in(list);
  for (std::string state; std::getline(in, state, ',');) states.push_back(std::stoi(state));
  return states;
}

// Many requests (more than the server has workers for callbacks) each
// hear every state in the order it came, while one client's callback
// hangs: the others are not held up, and the hanging one hears the rest in
// order once its call returns.
TEST_F(MossgraveProgramTest, ManyRequestsHearEveryStateInOrderPastOneWhoseCallbackHangs) {
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  auto hanging = NewSink();
  HangingCallback hang(hanging.get());
  const LONG hanging_id = Subscribe(hanging.get(), kHost, u"", u"");
  ASSERT_NE(hanging_id, 0);
  ASSERT_TRUE(hang.WaitCalled());
  constexpr int kRequests = 80;
  std::vector<SinkRef> sinks;
  std::vector<LONG> ids;
  ASSERT_NO_FATAL_FAILURE(SubscribeMany(kRequests, &sinks, &ids));
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  const std::vector<int> sent = {2, 3, 2, 3, 2, 3};
  for (int state : sent) Tell("state " + std::to_string(state) + "127.0.0.1");
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& sink : sinks)
          if (sink->last().s1 != 3 || sink->count() < sent.size()) return false;
        return true;
      },
      kWait));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(HeardLast(sinks[static_cast<size_t>(i)].get(), sent));
  }
  EXPECT_EQ(hanging->count(), 0u);  // still inside its first call
  hang.Release();
  ASSERT_TRUE(WaitUntil([&] { return hanging->last().s1 == 3 && hanging->count() > sent.size(); }, kWait));
  EXPECT_TRUE(HeardLast(hanging.get(), sent));
  EXPECT_EQ(diag_->ReleaseNotificationDiag(hanging_id), S_OK);
  for (LONG id : ids) EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);
}

// A client process with many subscriptions: subscribes args[0] sinks to
// the host and says "subscribed <id>,<id>,..."; with args[1] "hang" each
// sink's callback blocks from its first call on (until the process ends)
// and the process says "called" at the first one; with "hold" likewise
// until it hears "go". On "check <s>,<s>,..." waits (bounded) until every
// sink (or the number after the states) heard those states last, in that
// order (HeardLast), and says "heard <n>" (the sinks that did); on "counts" says "counts <n>,<n>,..."
// (the calls each sink had); on "release" releases them all, says
// "released <failures>" and ends, as it does on the end of its input.
ZYL_CHILD(mossgrave_many_sinks) {
  const int count = std::stoi(args.at(0));
  const bool hang = args.at(1) == "hang" || args.at(1) == "hold";
  bool go = false;  // guarded by lock: "hold" callbacks return
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  zyl::com::ComPtr<IMossgraveDiag> diag;
  if (FAILED(CoCreateInstance(CLSID_MossgraveDiag, nullptr, CLSCTX_LOCAL_SERVER, IID_IMossgraveDiag,
                              diag.out_void()))) {
    zyl::test::ChildSay("failed activation");
    return 2;
  }
  std::mutex lock;
  std::condition_variable released;
  bool called = false;
  std::vector<zyl::com::ComPtr<zyl::test::NotifySink>> sinks;
  std::vector<LONG> ids;
  std::string said = "subscribed ";
  BSTR host = SysAllocString(kHost), none = SysAllocString(u"");
  for (int i = 0; i < count; ++i) {
    HRESULT hr = S_OK;
    sinks.push_back(
        zyl::com::ComPtr<zyl::test::NotifySink>::Attach(zyl::com::Object<zyl::test::NotifySink>::New(nullptr, &hr)));
    if (hang)
      sinks.back()->probe = [&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!called) zyl::test::ChildSay("called");
        called = true;
        // Until "go" or the test kills this process (bounded, not to
        // outlive it).
        released.wait_for(hold, 120s, [&] { return go; });
        return size_t{0};
      };
    LONG id = 0;
    if (FAILED(diag->QueryMasterDiag(static_cast<ULONG>(getpid()), host, none, none, sinks.back().get(), &id))) {
      zyl::test::ChildSay("failed subscription");
      return 2;
    }
    said += (ids.empty() ? "" : ",") + std::to_string(id);
    ids.push_back(id);
  }
  SysFreeString(host);
  SysFreeString(none);
  zyl::test::ChildSay(said);
  while (auto line = zyl::test::ChildHear(120s)) {
    if (*line == "release") {
      int failures = 0;
      for (LONG id : ids) failures += FAILED(diag->ReleaseNotificationDiag(id)) ? 1 : 0;
      zyl::test::ChildSay("released " + std::to_string(failures));
      break;
    }
    if (*line == "go") {
      {
        std::lock_guard<std::mutex> hold(lock);
        go = true;
      }
      released.notify_all();
      continue;
    }
    if (*line == "counts") {
      std::string counts = "counts ";
      for (size_t i = 0; i < sinks.size(); ++i) counts += (i ? "," : "") + std::to_string(sinks[i]->count());
      zyl::test::ChildSay(counts);
      continue;
    }
    if (line->rfind("check ", 0) != 0) continue;
    std::stringstream words(line->substr(6));
    std::string states;
    int expected = count;
    words >> states >> expected;
    const std::vector<int> sent = ParseStates(states);
    auto heard = [&] {
      int n = 0;
      for (auto& sink : sinks) n += HeardLast(sink.get(), sent) ? 1 : 0;
      return n;
    };
    WaitUntil([&] { return heard() >= expected; }, kWait);
    zyl::test::ChildSay("heard " + std::to_string(heard()));
  }
  sinks.clear();
  diag.reset();
  CoUninitialize();
  return 0;
}

// The ids a client process's "subscribed ..." line names (none when it
// did not come); *called: whether it said "called" before.
std::vector<LONG> SubscribedIds(ChildProcess& client, bool* called = nullptr) {
  std::vector<LONG> ids;
  std::optional<std::string> line;
  while ((line = client.ReadLine(kWait)) && *line == "called")
    if (called) *called = true;
  if (!line || line->rfind("subscribed ", 0) != 0) return ids;
  std::stringstream list(line->substr(11));
  for (std::string id; std::getline(list, id, ',');) ids.push_back(std::stol(id));
  return ids;
}

// Starts a client process of `count` subscriptions whose callbacks block
// (`mode` "hang" or "hold": mossgrave_many_sinks) and waits for its first
// call: one-host requests are told of their host at once, so the first
// call blocks and the others follow it on the way. Its ids (none when it
// did not get that far).
std::vector<LONG> StartBlockedClient(ChildProcess* client, size_t count, const char* mode) {
  *client = ChildProcess::Start("mossgrave_many_sinks", {std::to_string(count), mode});
  bool called = false;
  std::vector<LONG> ids = SubscribedIds(*client, &called);
  if (ids.size() != count || (!called && !client->WaitForLine("called", kWait))) return {};
  return ids;
}

// Whether a line of the log `text` holds `first` and, after it, `then`.
bool LogHasLine(const std::string& text, const std::string& first, const std::string& then) {
  for (size_t at = text.find(first); at != std::string::npos; at = text.find(first, at + 1))
    if (text.substr(at, text.find('\n', at) - at).find(then) != std::string::npos) return true;
  return false;
}

void MossgraveProgramTest::QuickChangesToProcesses(int processes, int requests, const std::vector<int>& sent,
                                                   std::vector<ChildProcess>* clients, std::vector<LONG>* ids) {
  for (int p = 0; p < processes; ++p) {
    clients->push_back(ChildProcess::Start("mossgrave_many_sinks", {std::to_string(requests), "record"}));
    const std::vector<LONG> some = SubscribedIds(clients->back());
    ASSERT_EQ(some.size(), static_cast<size_t>(requests));
    if (ids != nullptr) ids->insert(ids->end(), some.begin(), some.end());
  }
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  std::string check;
  for (int state : sent) {
    Tell("state " + std::to_string(state) + "127.0.0.1");
    check += (check.empty() ? "check " : ",") + std::to_string(state);
  }
  for (auto& client : *clients) ASSERT_TRUE(client.WriteLine(check));
  for (auto& client : *clients)
    EXPECT_EQ(client.ReadLine(kWait), std::optional<std::string>("heard " + std::to_string(requests)));
}

// A client process with more subscriptions than the server has workers
// stops answering (SIGSTOP) while another process's requests still hear
// every state change, each within a bound; once it goes on (SIGCONT) each
// of its subscriptions hears the states it missed, in order.
TEST_F(MossgraveProgramTest, StoppedClientProcessHoldsUpNoOtherProcess) {
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  constexpr int kStoppedRequests = 40;
  ChildProcess client = ChildProcess::Start("mossgrave_many_sinks", {std::to_string(kStoppedRequests), "record"});
  ASSERT_EQ(SubscribedIds(client).size(), static_cast<size_t>(kStoppedRequests));
  // Lets the client go on when the test ends early; a client that has
  // ended is reaped already and its pid may be another process's by then.
  struct Resume {
    ChildProcess& client;
    ~Resume() {
      if (client.valid() && !client.Wait(std::chrono::milliseconds(0))) ::kill(client.pid(), SIGCONT);
    }
  } resume{client};
  constexpr int kRequests = 20;
  std::vector<SinkRef> sinks;
  std::vector<LONG> ids;
  ASSERT_NO_FATAL_FAILURE(SubscribeMany(kRequests, &sinks, &ids));
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  auto all_heard = [&](int state) {
    for (auto& sink : sinks)
      if (sink->last().s1 != state) return false;
    return true;
  };
  Tell("state 2127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return all_heard(2); }, kWait));
  ASSERT_TRUE(zyl::test::StopOutsideExclusiveLocks(client.pid()));
  // Every state reaches this process's requests within the bound, well
  // before a server short of workers would add any (after 3 s) or could
  // add enough for the stopped client's 40 requests.
  for (int state : {3, 2, 3, 2, 3}) {
    SCOPED_TRACE(state);
    const auto told = std::chrono::steady_clock::now();
    Tell("state " + std::to_string(state) + "127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return all_heard(state); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - told, 2500ms);
  }
  ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
  // What it heard before it stopped, then the changes while it was stopped.
  ASSERT_TRUE(client.WriteLine("check 2,3,2,3,2,3"));
  EXPECT_EQ(client.ReadLine(kWait), std::optional<std::string>("heard " + std::to_string(kStoppedRequests)));
  ASSERT_TRUE(client.WriteLine("release"));
  EXPECT_EQ(client.ReadLine(kWait), std::optional<std::string>("released 0"));
  EXPECT_EQ(client.Wait(kWait), std::optional<int>(0));
  for (LONG id : ids) EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);
}

// Several client processes with many subscriptions each (their callbacks
// go out many at a time): every subscription hears a quick run of state
// changes in the order they came.
TEST_F(MossgraveProgramTest, SubscriptionsOfSeveralProcessesHearQuickChangesInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  std::vector<ChildProcess> clients;
  ASSERT_NO_FATAL_FAILURE(QuickChangesToProcesses(3, 60, {2, 3, 2, 3, 2, 3, 2, 3}, &clients, nullptr));
  for (auto& client : clients) {
    client.CloseInput();
    EXPECT_EQ(client.Wait(kWait), std::optional<int>(0));
  }
}

// The notification trace line of every record of every request reaches
// the log file, each request's lines in the order of its records.
TEST_F(MossgraveProgramTest, EveryNotificationIsInTheLogInItsRequestsOrder) {
  const std::string ubx = UseUbxFolder();
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  const std::vector<int> sent = {2, 3, 2, 3, 2, 3};
  std::vector<ChildProcess> clients;
  std::vector<LONG> ids;
  ASSERT_NO_FATAL_FAILURE(QuickChangesToProcesses(3, 60, sent, &clients, &ids));
  // Per request, the host states its notification lines show (a master, 2,
  // or standby, 3, is reported as it is).
  auto told = [&] {
    std::map<LONG, std::vector<int>> states;
    const std::regex notify(
        R"(\] ClieReq::NotifyThread\[([0-9A-F]+)\] - state notify for app:"-" on svr\[127\.0\.0\.1,-\], )"
        R"(states int\[(-?\d+),-1\] -> ext\[(\d+),0\]\r$)");
    std::istringstream text(LogText(ubx));
    std::smatch parts;
    for (std::string line; std::getline(text, line);)
      if (std::regex_search(line, parts, notify)) {
        const int state = std::stoi(parts[2]);
        if (state == 2 || state == 3) {
          EXPECT_EQ(std::stoi(parts[3]), state) << line;
        }
        states[static_cast<LONG>(std::stoul(parts[1], nullptr, 16))].push_back(state);
      }
    return states;
  };
  auto all_in_order = [&] {
    const std::map<LONG, std::vector<int>> states = told();
    for (LONG id : ids) {
      auto it = states.find(id);
      if (it == states.end() || it->second.size() < sent.size() ||
          !std::equal(sent.begin(), sent.end(), it->second.end() - static_cast<std::ptrdiff_t>(sent.size())))
        return false;
    }
    return true;
  };
  // The writer writes a little after the clients were told.
  EXPECT_TRUE(WaitUntil(all_in_order, kWait));
  const std::map<LONG, std::vector<int>> states = told();
  for (LONG id : ids) {
    SCOPED_TRACE(id);
    auto it = states.find(id);
    ASSERT_NE(it, states.end());
    EXPECT_GE(it->second.size(), sent.size());
  }
  for (auto& client : clients) {
    client.CloseInput();
    EXPECT_EQ(client.Wait(kWait), std::optional<int>(0));
  }
}

// Subscriptions are released while their callbacks are on their way (all
// of one process's calls held inside the process): each release returns
// once its call came back, and the released subscriptions are called never
// again while the others of the process hear every change.
TEST_F(MossgraveProgramTest, SubscriptionsReleasedWithTheirCallbacksOnTheWayAreCalledNoMore) {
  const std::string ubx = UseUbxFolder();
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  constexpr size_t kRequests = 8;
  constexpr size_t kReleased = 4;
  ChildProcess client;
  const std::vector<LONG> ids = StartBlockedClient(&client, kRequests, "hold");
  ASSERT_EQ(ids.size(), kRequests);
  std::atomic<HRESULT> released[kReleased];
  for (auto& hr : released) hr = E_PENDING;
  std::vector<std::thread> releases;
  struct Join {
    std::vector<std::thread>* threads;
    ~Join() {
      for (auto& t : *threads) t.join();
    }
  } join{&releases};
  for (size_t i = 0; i < kReleased; ++i)
    releases.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      released[i] = diag_->ReleaseNotificationDiag(ids[i]);
      CoUninitialize();
    });
  // Each release has taken its request off the host's connection (its log
  // line) and waits for the call on its way.
  for (size_t i = 0; i < kReleased; ++i) {
    SCOPED_TRACE(i);
    char removed[64];
    std::snprintf(removed, sizeof removed, "] ClieReq %X ", static_cast<unsigned>(ids[i]));
    EXPECT_TRUE(WaitUntil([&] { return LogHasLine(LogText(ubx), "SvrCon::RemoveReq[", removed); }, kWait));
  }
  for (size_t i = 0; i < kReleased; ++i) EXPECT_EQ(released[i].load(), E_PENDING) << i;
  ASSERT_TRUE(client.WriteLine("go"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& hr : released)
          if (hr.load() == E_PENDING) return false;
        return true;
      },
      kWait));
  for (size_t i = 0; i < kReleased; ++i) EXPECT_EQ(released[i].load(), S_OK) << i;
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  Tell("state 2127.0.0.1");
  Tell("state 3127.0.0.1");
  // The kept ones hear both; then no released one was called after its
  // first call.
  ASSERT_TRUE(client.WriteLine("check 2,3 " + std::to_string(kRequests - kReleased)));
  ASSERT_EQ(client.ReadLine(kWait), std::optional<std::string>("heard " + std::to_string(kRequests - kReleased)));
  ASSERT_TRUE(client.WriteLine("counts"));
  const std::optional<std::string> counts = client.ReadLine(kWait);
  ASSERT_TRUE(counts.has_value());
  ASSERT_EQ(counts->rfind("counts ", 0), 0u) << *counts;
  std::stringstream list(counts->substr(7));
  std::vector<int> each;
  for (std::string n; std::getline(list, n, ',');) each.push_back(std::stoi(n));
  ASSERT_EQ(each.size(), kRequests);
  for (size_t i = 0; i < kReleased; ++i) EXPECT_EQ(each[i], 1) << "released subscription " << i;
  for (size_t i = kReleased; i < kRequests; ++i) EXPECT_GE(each[i], 3) << "kept subscription " << i;
  // The kept ones are given back by the client.
  ASSERT_TRUE(client.WriteLine("release"));
  const std::optional<std::string> last = client.ReadLine(kWait);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->rfind("released ", 0), 0u) << *last;
  EXPECT_EQ(client.Wait(kWait), std::optional<int>(0));
}

// A client process is killed while the server's callbacks to it are on
// their way (the first inside a callback that hangs, the rest behind it):
// its subscriptions are given up, and another process's subscriptions hear
// every state change meanwhile and after.
TEST_F(MossgraveProgramTest, AClientKilledWithCallbacksOnTheirWayIsDroppedOthersGoOn) {
  const std::string ubx = UseUbxFolder();
  ASSERT_NO_FATAL_FAILURE(StartTandrel());
  ASSERT_NO_FATAL_FAILURE(Activate());
  constexpr int kKilledRequests = 8;
  constexpr int kRequests = 30;
  ChildProcess killed;
  const std::vector<LONG> killed_ids = StartBlockedClient(&killed, kKilledRequests, "hang");
  ASSERT_EQ(killed_ids.size(), static_cast<size_t>(kKilledRequests));
  ChildProcess other = ChildProcess::Start("mossgrave_many_sinks", {std::to_string(kRequests), "record"});
  ASSERT_EQ(SubscribedIds(other).size(), static_cast<size_t>(kRequests));
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  Tell("state 2127.0.0.1");
  ASSERT_TRUE(other.WriteLine("check 2"));
  ASSERT_EQ(other.ReadLine(kWait), std::optional<std::string>("heard " + std::to_string(kRequests)));
  killed.Kill();
  ASSERT_TRUE(killed.Wait(kWait).has_value());
  for (const std::string& states : {std::string("3"), std::string("3,2"), std::string("3,2,3")}) {
    SCOPED_TRACE(states);
    Tell("state " + std::string(1, states.back()) + "127.0.0.1");
    ASSERT_TRUE(other.WriteLine("check " + states));
    EXPECT_EQ(other.ReadLine(kWait), std::optional<std::string>("heard " + std::to_string(kRequests)));
  }
  // Each of the killed process's requests was kicked out.
  auto kicked_out = [&] {
    const std::string text = LogText(ubx);
    for (LONG id : killed_ids) {
      char prefix[96];
      std::snprintf(prefix, sizeof prefix, "ClieReq::NotifyThread[%X] - StateNotification (retries:",
                    static_cast<unsigned>(id));
      if (!LogHasLine(text, prefix, "quit trying => WM_KICKOUT")) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(kicked_out, kWait));
  other.CloseInput();
  EXPECT_EQ(other.Wait(kWait), std::optional<int>(0));
}

}  // namespace

namespace {

std::string ReadString(HKEY root, const std::u16string& key, const char16_t* name) {
  WCHAR buffer[512];
  DWORD size = sizeof buffer;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return "<missing>";
  return Utf8(buffer);
}

DWORD ServiceProcess() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, u"Mossgrave", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS process{};
  DWORD needed = 0;
  if (service == nullptr || !QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                                  sizeof process, &needed) ||
      process.dwCurrentState != SERVICE_RUNNING)
    process.dwProcessId = 0;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return process.dwProcessId;
}

TEST_F(MossgraveProgramTest, AsServiceActivationStartsItAndUnregistrationStopsOnlyTheRecordedProcess) {
  const std::u16string app_id = u"AppID\\{47838A78-41EA-11D0-B59B-0020AFBE27D7}";
  const std::u16string clsid = u"CLSID\\{47838A78-41EA-11D0-B59B-0020AFBE27D7}";
  // Registered as a local server: every class started from the program.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, app_id, u"LocalService"), "<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, app_id, nullptr), "Mossgrave");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"AppID\\Mossgrave.EXE", u"AppID"), "{47838A78-41EA-11D0-B59B-0020AFBE27D7}");
  for (const char16_t* prog_id : {u"Mossgrave.Mossgrave.1", u"Mossgrave.Mossgrave2.1", u"Mossgrave.MossgraveDiag.1",
                                  u"Mossgrave.MossgraveCompare.1"}) {
    const std::string id = ReadString(HKEY_CLASSES_ROOT, std::u16string(prog_id) + u"\\CLSID", nullptr);
    SCOPED_TRACE(Utf8(prog_id));
    ASSERT_NE(id, "<missing>");
    const std::u16string key = u"CLSID\\" + zyl::platform::Utf8ToUtf16Lossy(id);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key + u"\\LocalServer32", nullptr), MOSSGRAVE_PROGRAM);
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key, u"AppID"), "{47838A78-41EA-11D0-B59B-0020AFBE27D7}");
  }
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\Version", nullptr), "1.0");
  ASSERT_EQ(Run({"/SERVICE"}), 0);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, app_id, u"LocalService"), "Mossgrave");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\LocalServer32", nullptr), "<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Mossgrave.Mossgrave\\CurVer", nullptr), "Mossgrave.Mossgrave.1");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\TypeLib", nullptr), "{47838A77-41EA-11D0-B59B-0020AFBE27D7}");

  // Activation starts the service, which answers.
  ASSERT_NO_FATAL_FAILURE(Activate());
  EXPECT_EQ(diag_->ReleaseNotificationDiag(0), E_INVALIDARG);
  const DWORD pid = ServiceProcess();
  ASSERT_NE(pid, 0u);
  diag_.reset();

  // Another process of the same file name is left alone.
  const std::string decoy_path = root() + "/Mossgrave";
  ASSERT_EQ(std::system(("cp /bin/sleep '" + decoy_path + "'").c_str()), 0);
  ChildProcess decoy = ChildProcess::StartProgram(decoy_path, {"300"});
  ASSERT_TRUE(decoy.valid());

  EXPECT_EQ(Run({"-UnregServer"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, kWait));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, app_id, u"LocalService"), "<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid, nullptr), "<missing>");
  EXPECT_FALSE(decoy.Wait(0ms).has_value());
  decoy.Kill();
  decoy.Wait(kWait);
}

}  // namespace

namespace {

class MossgraveHostTest : public MossgraveProgramTest {
 protected:
  void SetUp() override {
    MossgraveProgramTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartTandrel());
  }
  void AutoAnswer(const std::string& messages) {
    ASSERT_TRUE(tandrel_.Write("auto " + messages));
    ASSERT_TRUE(lines_->WaitFor("auto set"));
  }
  // Counts the lines; announces of any form.
  size_t Announces() { return lines_->Count(zyl::test::FakeTandrelAnnounce("ansi")) + lines_->Count(zyl::test::FakeTandrelAnnounce("utf16")); }
};

TEST_F(MossgraveHostTest, SnapshotAndComparisonOfTwoHosts) {
  ASSERT_NO_FATAL_FAILURE(AutoAnswer("8127.0.0.1\\A\\B|3127.0.0.2\\A"));
  ASSERT_NO_FATAL_FAILURE(Activate());
  BSTR h1 = SysAllocString(kHost), h2 = SysAllocString(u"127.0.0.2"), none = SysAllocString(u"");
  BSTR app = SysAllocString(u"A"), nohost = SysAllocString(u"NOHOST");
  MossgraveEnum s1 = RSE_UNINITIALIZED, s2 = RSE_UNINITIALIZED;
  EXPECT_EQ(diag_->QueryMasterSyncDiag(h1, none, app, &s1, &s2), S_OK);
  EXPECT_EQ(s1, RSE_MASTER_FAULT_POSTPONED);
  EXPECT_EQ(s2, RSE_UNINITIALIZED);
  EXPECT_EQ(diag_->QueryMasterSyncDiag(h1, h2, app, &s1, &s2), S_OK);
  EXPECT_EQ(s1, RSE_MASTER_FAULT_POSTPONED);
  EXPECT_EQ(s2, RSE_STANDBY);

  zyl::com::ComPtr<IMossgraveCompare> compare;
  ASSERT_EQ(CoCreateInstance(CLSID_MossgraveCompare, nullptr, CLSCTX_LOCAL_SERVER, IID_IMossgraveCompare,
                             compare.out_void()),
            S_OK);
  LONG result = 9;
  VARIANT apps1, apps2;
  VariantInit(&apps1);
  VariantInit(&apps2);
  // Without the postponed states host 1 is master with two applications.
  ASSERT_EQ(compare->CompareRedundantHostsDetails(h1, h2, &apps1, &apps2, &result), S_OK);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(apps1.vt, VT_ARRAY | VT_BSTR);
  ASSERT_EQ(apps2.vt, VT_ARRAY | VT_BSTR);
  LONG upper = -1;
  SafeArrayGetUBound(apps1.parray, 1, &upper);
  EXPECT_EQ(upper, 1);
  SafeArrayGetUBound(apps2.parray, 1, &upper);
  EXPECT_EQ(upper, 0);
  BSTR first = nullptr;
  LONG index = 1;
  SafeArrayGetElement(apps1.parray, &index, &first);
  EXPECT_EQ(Utf8(first), "B");
  SysFreeString(first);
  VariantClear(&apps1);
  VariantClear(&apps2);
  EXPECT_EQ(compare->CompareRedundantHosts(h2, h1, &result), S_OK);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(compare->CompareRedundantHosts(nullptr, h1, &result), E_INVALIDARG);

  // With an application filter a host that never answered counts as
  // disconnected at once.
  EXPECT_EQ(diag_->QueryMasterSyncDiag(h1, nohost, app, &s1, &s2), S_OK);
  EXPECT_EQ(s1, RSE_MASTER_FAULT_POSTPONED);
  EXPECT_EQ(s2, RSE_DISCONNECTED);
  // Without one, the snapshot runs out after max(MaxSuppress, 2) x
  // SyncTimeout and answers 1460 with both states 0.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(diag_->QueryMasterSyncDiag(h1, nohost, none, &s1, &s2), static_cast<HRESULT>(1460));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
  EXPECT_EQ(s1, RSE_UNINITIALIZED);
  EXPECT_EQ(s2, RSE_UNINITIALIZED);
  compare.reset();
  for (BSTR b : {h1, h2, none, app, nohost}) SysFreeString(b);
}

// A two-host subscription whose second host never answers. With
// "MaxSuppress" 0 nothing is held back: the client hears of the pair at
// once although neither host has answered (with 5 that would take six
// records, one per patience run of 5 periods: far more than the bound
// below). With 5 and an answering host, the client first hears of the pair
// after five suppressed records, the answering host's connection
// re-announcing meanwhile.
TEST_F(MossgraveHostTest, SuppressionWithMaxSuppressZeroAndFive) {
  for (DWORD max_suppress : {0u, 5u}) {
    SCOPED_TRACE(max_suppress);
    ASSERT_NO_FATAL_FAILURE(AutoAnswer(max_suppress == 0 ? "" : "2127.0.0.1"));
    SetSetting(u"MaxSuppress", max_suppress);
    ASSERT_NO_FATAL_FAILURE(Activate());
    auto sink = NewSink();
    // The replies that had left the stand-in when the notification came:
    // each says "sending" before it leaves, and the sync reads every line
    // said before the call.
    const size_t replies_before = lines_->Count("sending");
    sink->probe = [&] {
      EXPECT_TRUE(tandrel_.Sync());
      return lines_->Count("sending") - replies_before;
    };
    const LONG id = Subscribe(sink.get(), kHost, u"NOHOST", u"");
    if (max_suppress == 0) {
      ASSERT_TRUE(WaitUntil([&] { return sink->count() > 0; }, 8s));
      const Notification first = sink->last();
      EXPECT_TRUE(first.s1 == RSE_UNINITIALIZED || first.s1 == RSE_DISCONNECTED) << first.s1;
      EXPECT_EQ(first.s2, RSE_UNINITIALIZED);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return sink->count() > 0; }, kWait));
      const Notification first = sink->last();
      // Five records held back, at most one of them NOHOST's.
      EXPECT_EQ(first.s1, RSE_MASTER);
      EXPECT_EQ(first.s2, RSE_UNINITIALIZED);
      EXPECT_GE(first.probed, 4u);
    }
    EXPECT_EQ(sink->last().pc2, "NOHOST");
    EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);
    diag_.reset();
    ASSERT_TRUE(WaitUntil([] { return !zyl::test::MossgraveRuns(); }, kWait));
  }
}

// A host that never answers the announce: after 18 periods the connection
// drops its link and connects again, announcing itself anew.
TEST_F(MossgraveHostTest, AnUnansweredHostIsConnectedAgainAfterEighteenPeriods) {
  ASSERT_NO_FATAL_FAILURE(Activate());
  auto sink = NewSink();
  const LONG id = Subscribe(sink.get(), kHost, u"", u"");
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(lines_->WaitFor("disconnect", 40s));
  // 18 periods of 500 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 8000ms);
  const size_t announces = Announces();
  EXPECT_TRUE(WaitUntil([&] { return Announces() > announces; }, kWait));
  EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);
}

// "Debug" switches the silence rule off; it is read on every check.
TEST_F(MossgraveHostTest, DebugKeepsASilentHostConnected) {
  SetSetting(u"Debug", 1);
  ASSERT_NO_FATAL_FAILURE(Activate());
  auto sink = NewSink();
  const LONG id = Subscribe(sink.get(), kHost, u"", u"");
  ASSERT_TRUE(lines_->WaitFor(zyl::test::FakeTandrelAnnounce("ansi")));
  Tell("version 07030000");
  Tell("state 3127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return sink->last().s1 == RSE_STANDBY; }, kWait));
  EXPECT_FALSE(WaitUntil([&] { return sink->last().s1 == RSE_DISCONNECTED; }, 17s));
  SetSetting(u"Debug", 0);
  EXPECT_TRUE(WaitUntil([&] { return sink->last().s1 == RSE_DISCONNECTED; }, kWait));
  EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);
}

// With "ServerTTL" 60 a connection without requests is removed on the 61st
// period (of SyncTimeout/2) after its last request left.
TEST_F(MossgraveHostTest, AnIdleConnectionIsRemovedOnThe61stPeriod) {
  SetSetting(u"ServerTTL", 60);
  ASSERT_NO_FATAL_FAILURE(AutoAnswer("1127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(Activate());
  auto sink = NewSink();
  const LONG id = Subscribe(sink.get(), kHost, u"", u"");
  ASSERT_TRUE(WaitUntil([&] { return sink->last().s1 == RSE_STANDALONE; }, kWait));
  EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(lines_->WaitFor("disconnect", 60s));
  const auto idle = std::chrono::steady_clock::now() - released;
  EXPECT_GE(idle, 29500ms);
  EXPECT_LE(idle, 35s);
  // Without a kick-out the clean-up cuts no client off.
  EXPECT_FALSE(WaitUntil([&] { return diag_->ReleaseNotificationDiag(0) != E_INVALIDARG; }, 2s));
}

}  // namespace

namespace {

// The diagnosis: trace lines in the program's log files, and the status
// document handed to a running viewer, with the names of clients escaped.
TEST_F(MossgraveProgramTest, LogFileAndViewerDocumentWithEscapedNames) {
  const std::string ubx = UseUbxFolder();
  // The viewer's side: its alive event and its mapping.
  HANDLE alive = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Mossgrave:DiagAppAlive");
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 16,
                                      u"Global\\Mossgrave:DiagData");
  ASSERT_NE(alive, nullptr);
  ASSERT_NE(mapping, nullptr);
  ASSERT_NO_FATAL_FAILURE(Activate());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\Mossgrave:DiagReadyForUpdate");
  HANDLE update = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Mossgrave:DiagUpdateAvailable");
  HANDLE sync = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Mossgrave:DiagSync");
  ASSERT_NE(ready, nullptr);
  ASSERT_NE(update, nullptr);
  ASSERT_NE(sync, nullptr);
  SetEvent(ready);

  auto sink = NewSink();
  const LONG id = Subscribe(sink.get(), kHost, u"", u"<A&'\">");
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (status.empty() && std::chrono::steady_clock::now() < deadline) {
    if (WaitForSingleObject(update, 1000) != WAIT_OBJECT_0) continue;
    // Read as the viewer does: under the mutex that the writer holds while
    // it writes a document.
    ASSERT_EQ(WaitForSingleObject(sync, 10000), WAIT_OBJECT_0);
    const auto* view = static_cast<const char16_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    const std::string document = Utf8(view);
    UnmapViewOfFile(view);
    ReleaseMutex(sync);
    if (document.find("<ClientRequest>") != std::string::npos) status = document;
    SetEvent(ready);
  }
  ASSERT_FALSE(status.empty());
  EXPECT_NE(status.find("\"&lt;A&amp;&apos;&quot;&gt;\" (127.0.0.1|-)"), std::string::npos) << status;
  EXPECT_EQ(status.find("<A&"), std::string::npos);
  EXPECT_NE(status.find("(PID:4711)"), std::string::npos);
  EXPECT_NE(status.find("<ServerConnection>"), std::string::npos);
  EXPECT_EQ(diag_->ReleaseNotificationDiag(id), S_OK);

  auto log_has = [&](const std::string& text) { return LogText(ubx).find(text) != std::string::npos; };
  EXPECT_TRUE(WaitUntil([&] { return log_has("RS_Mod::DoQueryMaster - PID[0X1267] subscribes"); }, kWait));
  for (HANDLE h : {ready, update, sync, mapping, alive}) CloseHandle(h);
}

}  // namespace
