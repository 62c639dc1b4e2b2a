// The program Mossgrave on a third computer (network namespace) with its
// own central communication, started on demand by a client there, follows
// the real redundant pair: the program Tandrel as the service of each of
// the two other computers (tandrel_service_hosts.h). The client gets the
// pair's states by subscription and snapshot, hears an administrator's
// failover within the notify delay and half a sync period of the pair's
// last change, hears of a killed Tandrel at once (the link's end) and of a
// computer cut off the network within its silence.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mossgrave.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "central/access/brandock/tests/central_hosts.h"
#include "redundancy/control/tests/tandrel_service_hosts.h"
#include "redundancy/state/tests/notify_sink.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::redundancy::test::kServiceWait;
using zyl::redundancy::test::TandrelServiceHostsTest;
using zyl::test::ChildSay;
using zyl::test::WaitUntil;

// Mossgrave's defaults: the period of its host connections is half of it.
constexpr DWORD kSyncTimeoutMs = 6000;
// The hosts' "NotifyDelay" (tandrel_service_host sets 0).
constexpr DWORD kNotifyDelayMs = 0;
// The silence after which a host that sent its version counts as lost.
constexpr auto kSilence = 15s;

void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
  return text;
}

// The words of a line after its first.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

// The client computer "HOSTC": its central communication, Mossgrave
// registered in its instance. Says "ready" (or "failed <what>"), then
// "notify <id> <pc1> <s1> <pc2> <s2>" for every StateNotification its sink
// gets. Input lines, each answered "<line> = <answer>" (HRESULTs in hex):
// "subscribe <pc1> <pc2>" (QueryMasterDiag, no application filter) →
// "<hr> <id>"; "release <id>" → "<hr>"; "snapshot <pc1> <pc2>"
// (QueryMasterSyncDiag) → "<hr> <s1> <s2>"; "compare <pc1> <pc2>"
// (CompareRedundantHosts) → "<hr> <result>". When its input closes: lets
// go of the server, waits for it to end (5 s after its last client) and
// stops the central communication; exit code 0 when all of it went well.
ZYL_CHILD(mossgrave_client_host) {
  SetText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
          rpc_lib_road::kTestComputers[2]);
  const char* root = std::getenv("ZYL_ROOT");
  const std::string ubx = std::string(root ? root : "/tmp") + "/ubx";
  ::mkdir(ubx.c_str(), 0755);
  SetText(u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin Ubx", u"Path", zyl::platform::Utf8ToUtf16Lossy(ubx));
  rpc_lib_road::CentralCommunication central;
  std::string failed = central.Start();
  if (failed.empty() &&
      zyl::test::ChildProcess::StartProgram(MOSSGRAVE_PROGRAM, {"-RegServer"}).Finish(nullptr, kServiceWait).code != 0)
    failed = "registration";
  zyl::platform::EnableRemoting();
  zyl::com::ComPtr<IMossgraveDiag> diag;
  zyl::com::ComPtr<IMossgraveCompare> compare;
  if (failed.empty() && (FAILED(CoCreateInstance(CLSID_MossgraveDiag, nullptr, CLSCTX_LOCAL_SERVER, IID_IMossgraveDiag,
                                                 diag.out_void())) ||
                         FAILED(CoCreateInstance(CLSID_MossgraveCompare, nullptr, CLSCTX_LOCAL_SERVER,
                                                 IID_IMossgraveCompare, compare.out_void()))))
    failed = "activation";
  if (!failed.empty()) {
    ChildSay("failed " + failed);
    return 2;
  }
  HRESULT hr = S_OK;
  auto sink = zyl::com::ComPtr<zyl::test::NotifySink>::Attach(zyl::com::Object<zyl::test::NotifySink>::New(nullptr, &hr));
  sink->told = [](const zyl::test::Notification& n) {
    ChildSay("notify " + std::to_string(n.id) + " " + n.pc1 + " " + std::to_string(n.s1) + " " + n.pc2 + " " +
             std::to_string(n.s2));
  };
  ChildSay("ready");
  while (auto line = zyl::test::ChildHear(600s)) {
    const std::vector<std::string> words = Words(*line);
    std::string answer = "unknown";
    auto name = [&](size_t i) { return zyl::platform::Utf8ToUtf16Lossy(words.size() > i ? words[i] : ""); };
    BSTR pc1 = SysAllocString(name(1).c_str()), pc2 = SysAllocString(name(2).c_str());
    BSTR none = SysAllocString(u"");
    if (words.at(0) == "subscribe") {
      LONG id = 0;
      hr = diag->QueryMasterDiag(static_cast<ULONG>(getpid()), pc1, pc2, none, sink.get(), &id);
      answer = Hex(hr) + " " + std::to_string(id);
    } else if (words.at(0) == "release" && words.size() == 2) {
      answer = Hex(diag->ReleaseNotificationDiag(std::stol(words[1])));
    } else if (words.at(0) == "snapshot") {
      MossgraveEnum s1 = RSE_UNINITIALIZED, s2 = RSE_UNINITIALIZED;
      hr = diag->QueryMasterSyncDiag(pc1, pc2, none, &s1, &s2);
      answer = Hex(hr) + " " + std::to_string(s1) + " " + std::to_string(s2);
    } else if (words.at(0) == "compare") {
      LONG result = 9;
      hr = compare->CompareRedundantHosts(pc1, pc2, &result);
      answer = Hex(hr) + " " + std::to_string(result);
    }
    for (BSTR b : {pc1, pc2, none}) SysFreeString(b);
    ChildSay(*line + " = " + answer);
  }
  diag.reset();
  compare.reset();
  const bool ended = WaitUntil([] { return !zyl::test::MossgraveRuns(); }, kServiceWait);
  return central.Stop() && ended ? 0 : 3;
}

namespace {

// The pair on hosts 0 and 1, the client on host 2.
class MossgraveHostsTest : public TandrelServiceHostsTest {
 protected:
  MossgraveHostsTest() { host_count_ = 3; }
  void TearDown() override {
    if (client_.child.valid()) {
      EXPECT_EQ(End(client_), 0) << client_.All();
    }
    // The trace files of every computer's programs tell what happened.
    if (HasFailure() && net_)
      for (int host = 0; host < 3; ++host) {
        std::error_code error;
        for (const auto& file :
             std::filesystem::directory_iterator(net_->Root(host) + "/ubx/Diagnosis", error)) {
          std::ifstream log(file.path());
          std::stringstream text;
          text << log.rdbuf();
          ADD_FAILURE() << file.path().string() << ":\n" << text.str();
        }
      }
    TandrelServiceHostsTest::TearDown();
  }

  // Both Tandrel services (their child's `mode`, tandrel_service_hosts.h)
  // settled on one master; the client ready. The master's host number.
  int StartAll(const std::string& mode = "") {
    for (int host = 0; host < 2; ++host) Start(host, mode);
    for (int host = 0; host < 2; ++host)
      if (!WaitUntil([&] { return hosts_[host].Last("connected") == "connected"; }, 120s)) {
        ADD_FAILURE() << host << ":" << hosts_[host].All();
        return -1;
      }
    const int master = SettledMaster(120s);
    if (master < 0) {
      ADD_FAILURE() << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
      return -1;
    }
    Follow(client_, net_->StartChild(2, "mossgrave_client_host"));
    if (!WaitUntil([&] { return client_.Last("ready") == "ready"; }, 120s)) {
      ADD_FAILURE() << client_.All();
      return -1;
    }
    return master;
  }
  // Subscribes for the pair; the request's identifier (0 on failure).
  long Subscribe() {
    const std::vector<std::string> answer = Words(Ask(client_, "subscribe HOSTA HOSTB"));
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.empty() ? "" : answer[0], "00000000");
    return answer.size() == 2 ? std::stol(answer[1]) : 0;
  }
  // Everything started (the hosts' `mode`), the client subscribed for the
  // pair and told the pair as the services see it: the request's
  // identifier (0 on failure) and the master's host number.
  long SubscribedToThePair(int* master, const std::string& mode = "") {
    *master = StartAll(mode);
    if (*master < 0) return 0;
    const long id = Subscribe();
    const auto [s1, s2] = Pair(*master);
    const std::string told = Told(id, s1, s2);
    if (id == 0 || !WaitUntil([&] { return client_.Last("notify ") == told; }, kServiceWait)) {
      ADD_FAILURE() << client_.All();
      return 0;
    }
    return id;
  }
  // The line the client says when it is told that HOSTA is in `s1` and
  // HOSTB in `s2`.
  static std::string Told(long id, int s1, int s2) {
    return "notify " + std::to_string(id) + " HOSTA " + std::to_string(s1) + " HOSTB " + std::to_string(s2);
  }
  // The reported pair while `master` (0 or 1) is master and the other
  // standby.
  static std::pair<int, int> Pair(int master) {
    return master == 0 ? std::make_pair(RSE_MASTER, RSE_STANDBY) : std::make_pair(RSE_STANDBY, RSE_MASTER);
  }
  // When the client was first told since `since` that host `host` is in
  // `state` (whatever the other's).
  std::optional<TimePoint> WhenTold(int host, int state, TimePoint since) {
    std::lock_guard<std::mutex> hold(client_.lock);
    for (const auto& [at, line] : client_.lines) {
      const std::vector<std::string> w = Words(line);
      if (at >= since && w.size() == 6 && w[0] == "notify" && w[host == 0 ? 3 : 5] == std::to_string(state))
        return at;
    }
    return std::nullopt;
  }

  // Everything started with the hosts' `mode`, the client subscribed: an
  // administrator's failover goes through and the client hears of it (the
  // tests below).
  void FollowsAFailover(const std::string& mode) {
    int master = -1;
    const long id = SubscribedToThePair(&master, mode);
    ASSERT_NE(id, 0);
    const int standby = 1 - master;
    const auto [s1, s2] = Pair(master);
    EXPECT_EQ(Ask(client_, "snapshot HOSTA HOSTB"), "00000000 " + std::to_string(s1) + " " + std::to_string(s2));
    // Both hosts in the pair with as many applications (none): neither
    // is preferred.
    EXPECT_EQ(Ask(client_, "compare HOSTA HOSTB"), "00000000 0");
    EXPECT_EQ(Ask(client_, "subscribe ABCDEFGHIJKLMNOP HOSTB"), Hex(E_INVALIDARG) + " 0");

    // The server joining the pair's clients makes both services weigh their
    // links again for a few seconds; a failover meanwhile is refused with
    // E_ABORT, or with E_PENDING when the evaluation settled on another
    // state first ("try later"), and changes nothing, as it would for an
    // administrator.
    const auto failover = std::chrono::steady_clock::now();
    const auto not_now = [](const std::string& a) {
      return a == std::to_string(E_ABORT) || a == std::to_string(E_PENDING);
    };
    std::string answer = Administer(master, "failover");
    for (int tries = 1; not_now(answer) && tries < 60; ++tries) {
      std::this_thread::sleep_for(500ms);  // an administrator's pace between tries
      answer = Administer(master, "failover");
    }
    // Taken, the request moves the master out of master (7, the change
    // under way) and waits at most 4 x CooldownTime for the change's end.
    // The change waits for stable values, and the join stepped them a few
    // seconds ago; when the pacer runs late (a loaded machine) the wait can
    // end first: the answer is then E_FAIL while the change goes on.
    const bool taken_late = answer == std::to_string(E_FAIL) &&
                            hosts_[master].WhenPrefix("states 7 ", failover).has_value();
    EXPECT_TRUE(answer == "0" || taken_late) << answer;
    ASSERT_TRUE(WaitUntil([&] { return hosts_[standby].When("states 2 3", failover).has_value() &&
                                       hosts_[master].When("states 3 2", failover).has_value(); },
                          kServiceWait))
        << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
    ASSERT_EQ(SettledMaster(kServiceWait), standby);
    const TimePoint last_change =
        std::max(*hosts_[standby].When("states 2 3", failover), *hosts_[master].When("states 3 2", failover));
    const auto [t1, t2] = Pair(standby);
    const std::string told = Told(id, t1, t2);
    ASSERT_TRUE(WaitUntil([&] { return client_.When(told, failover).has_value(); }, kServiceWait))
        << client_.All();
    // Each service's state is sampled every 10 ms by a call of its host's
    // child: the sample lags the change it reports by up to that and a call.
    constexpr auto kSampling = 100ms;
    EXPECT_LE(*client_.When(Told(id, t1, t2), failover) - last_change,
              std::chrono::milliseconds(kNotifyDelayMs + kSyncTimeoutMs / 2) + kSampling)
        << client_.All();

    EXPECT_EQ(Ask(client_, "release " + std::to_string(id)), "00000000");
    EXPECT_EQ(Ask(client_, "release " + std::to_string(id)), Hex(E_INVALIDARG));
  }

  Host client_;
};

// The subscription and the snapshot report the pair as the two services
// see it; the comparison prefers neither (both in the pair, as many
// applications); a name of 16 characters is refused. After an
// administrator's failover the client is told the swapped pair within
// NotifyDelay + SyncTimeout/2 of the pair's last state change. A release
// is accepted once.
TEST_F(MossgraveHostsTest, TheClientFollowsThePairThroughAFailover) { FollowsAFailover(""); }

// The same without the hosts' network monitor: the gateway check that a
// redundancy state server's announcement asks for fails on both hosts,
// while the partner's telegrams keep finding the network up. The server's
// announcements, repeated every half sync period while the pair has no
// master, must not make the services' own values flicker so that the
// failover they negotiate never settles.
TEST_F(MossgraveHostsTest, AFailoverGoesThroughWhenTheGatewayCheckFails) { FollowsAFailover("no-monitor"); }

// A Tandrel that is killed ends its links: the client is told at once that
// its host is disconnected, long before any silence counts. A computer cut
// off the network goes silent: the client is told so at the latest once
// its silence has lasted 15 s and a period of the connection.
TEST_F(MossgraveHostsTest, AKilledServiceIsDisconnectedAtOnceACutComputerWithinItsSilence) {
  int master = -1;
  const long id = SubscribedToThePair(&master);
  ASSERT_NE(id, 0);
  const int standby = 1 - master;

  const pid_t pid = static_cast<pid_t>(std::stol(hosts_[standby].Last("pid ").substr(4)));
  ASSERT_GT(pid, 0) << hosts_[standby].All();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return WhenTold(standby, RSE_DISCONNECTED, killed).has_value(); }, kServiceWait))
      << client_.All();
  EXPECT_LE(*WhenTold(standby, RSE_DISCONNECTED, killed) - killed, 2s) << client_.All();

  // The survivor goes on reporting; then its computer is cut off.
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> w = Words(client_.Last("notify "));
    return w.size() == 6 && w[master == 0 ? 3 : 5] != std::to_string(RSE_DISCONNECTED);
  }, kServiceWait)) << client_.All();
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(net_->CutLink(master));
  const bool told = WaitUntil([&] { return WhenTold(master, RSE_DISCONNECTED, cut).has_value(); }, 60s);
  ASSERT_TRUE(net_->RestoreLink(master));
  ASSERT_TRUE(told) << client_.All();
  // The link's own keep-alive may end it first; the silence rule bounds
  // it: 15 s after the last message, judged on the next period.
  EXPECT_LE(*WhenTold(master, RSE_DISCONNECTED, cut) - cut,
            kSilence + std::chrono::milliseconds(kSyncTimeoutMs / 2) + 1s)
      << client_.All();
  EXPECT_EQ(Ask(client_, "release " + std::to_string(id)), "00000000");
}

}  // namespace
