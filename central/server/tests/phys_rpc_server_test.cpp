// The singleton inside the test process: the flag table of the security
// settings, installation and replacement by UUID, failures that must leave
// nothing behind, re-planning on a settings change, IDs and the status
// report. Providers are the fake provider library.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "central/server/installed_server.h"
#include "central/server/life_beat_management.h"
#include "central/server/phys_rpc_server.h"
#include "central/server/tests/harbek_test_support.h"
#include "central/server/tests/test_notify.h"
#include "platform/apartment/com_apartment.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using harbek_test::SetFakeProtocols;
using harbek_test::SetNumber;
using harbek_test::TestNotify;

// The digits contain upper-case letters on purpose; the test of letter case turns them into lower
// case to get a different text.
constexpr const char16_t* kApp = u"{5A1D2C11-0000-4000-8000-00000000A001}";

// Gives each test its own singleton on the four fake protocols. The server is created by the first
// call of Server(), so registry values and part factories that it should start with have to be set
// before that.
class PhysRpcServerTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    SetFakeProtocols();
  }
  void TearDown() override {
    // The reverse of SetUp: the singleton goes while COM is still initialized and the instance
    // still exists.
    CQvEPhysRPCServer::ReleaseSingleton();
    CoUninitialize();
    InstanceTest::TearDown();
  }
  // Only writes the values. A test that wants a running server to plan again calls Touch
  // afterwards.
  void Settings(DWORD level, DWORD compat, DWORD remote) {
    SetNumber(CQvEPhysRPCServer::kSecurityKey, u"Level", level);
    SetNumber(CQvEPhysRPCServer::kSecurityKey, u"CompatMode", compat);
    SetNumber(CQvEPhysRPCServer::kDiscoveryKey, u"RemoteCommunication", remote);
  }
  // A registry change below the watched key.
  void Touch() {
    static DWORD revision = 0;
    // The number rises with each call and is kept across tests, so the value written differs from
    // the last one and is a real change.
    SetNumber(CQvEPhysRPCServer::kSettingsRevisionKey, u"Revision", ++revision);
  }
  CQvEPhysRPCServer* Server() { return CQvEPhysRPCServer::GetOrCreate(nullptr); }
  HRESULT Install(DWORD flags, const std::u16string& uuid, USHORT* id) {
    // 4242 is only what the application claims; the supervision tests find the installations under
    // getpid().
    TestNotify* notify = new TestNotify(uuid, 4242);
    HRESULT hr = Server()->InstallService(flags, notify, id);
    // Drops the creator's reference whatever the result, so an installed server lives on the
    // references the server took itself.
    notify->Release();
    return hr;
  }
  DWORD InstalledFlags(USHORT id) {
    IServerStubCore* stub = Server()->FindServerStub(id);
    // 0xDEAD equals none of the expected flag sets, so a missing stub shows up as a mismatch. A
    // stub that is found comes with a reference, released below.
    if (stub == nullptr) return 0xDEAD;
    DWORD flags = stub->GetInstalledFlags();
    stub->Release();
    return flags;
  }
};

TEST(EffectiveProtocols, FollowTheSecurityModeAndTheRemoteSwitch) {
  // The bits follow the protocol IDs: 0x1 RPC, 0x2 TCP, 0x4 HTTP, 0x8 shared memory.
  struct Case {
    DWORD requested, level, compat;
    bool remote;
    DWORD expected;
  };
  // A request for RPC (0x1) brings shared memory along, giving 0x9. At level 1 TCP takes the place
  // of RPC (0xA), and compatibility keeps both (0xB). TCP asked for at level 0 is dropped, so 0x2
  // gives 0 and 0x7 gives 0xD. With remote communication off, RPC and HTTP requests both end as
  // shared memory alone. The unknown bit 0x100 passes through.
  const Case cases[] = {
      {0x1, 0, 0, true, 0x9},   {0x1, 1, 0, true, 0xA},   {0x1, 1, 1, true, 0xB},
      {0x4, 0, 0, true, 0x4},   {0x4, 1, 0, true, 0xE},   {0x2, 0, 0, true, 0x0},
      {0x7, 0, 0, true, 0xD},   {0x7, 0, 1, true, 0xD},   {0xF, 1, 1, true, 0xF},
      {0x1, 0, 0, false, 0x8},  {0x4, 1, 1, false, 0x8},  {0x100, 0, 0, true, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.requested << " level " << c.level
                                    << " compat " << c.compat << " remote " << c.remote);
    EXPECT_EQ(CQvEPhysRPCServer::EffectiveProtocols(c.requested, c.remote, c.level, c.compat),
              c.expected);
  }
}

TEST_F(PhysRpcServerTest, InstallationListensOnTheEffectiveProtocols) {
  struct Case {
    DWORD level, compat, remote, requested, expected;
  };
  // A selection of the rules above, this time read from the registry and carried through to real
  // listeners. The last row asks for three protocols with remote off and gets 0x8.
  const Case cases[] = {
      {0, 0, 1, 0x1, 0x9}, {1, 0, 1, 0x1, 0xA}, {1, 1, 1, 0x1, 0xB},
      {0, 0, 1, 0x4, 0x4}, {0, 0, 0, 0x7, 0x8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " compat " << c.compat << " remote "
                                    << c.remote << " requested " << c.requested);
    Settings(c.level, c.compat, c.remote);
    USHORT id = 0;
    ASSERT_EQ(Install(c.requested, kApp, &id), S_OK);
    EXPECT_EQ(InstalledFlags(id), c.expected);
    // All four protocols have a provider here, so nothing planned may be missing from the
    // listeners.
    EXPECT_EQ(Server()->ListeningProtocols(), c.expected);
    ASSERT_EQ(Server()->RemoveService(id), S_OK);
    // The only installation is gone, so no listener has a user left and all must be down when
    // RemoveService returns.
    EXPECT_EQ(Server()->ListeningProtocols(), 0u) << "idle listeners stay";
    // The next round writes its settings with no server running and starts a new one on them.
    CQvEPhysRPCServer::ReleaseSingleton();
  }
}

TEST_F(PhysRpcServerTest, RpcInterfaceInstallsForRpc) {
  Settings(0, 0, 1);
  TestNotify* notify = new TestNotify(kApp, 1);
  // This interface's InstallService takes no flags; the call has to end as a request for 0x1,
  // which level 0 widens to 0x9.
  IQvEPhysRPCServer* rpc = static_cast<IQvEPhysRPCServer*>(Server());
  // Starts as the value that a failed installation reports, so success has to overwrite it.
  USHORT id = 0xFFFF;
  EXPECT_EQ(rpc->InstallService(notify, &id), S_OK);
  notify->Release();
  EXPECT_EQ(InstalledFlags(id), 0x9u);
  IServerStubCore* stub = Server()->FindServerStub(id);
  ASSERT_NE(stub, nullptr);
  // The process comes from the call, not from the application's word.
  EXPECT_EQ(stub->GetIdentity().process_id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(stub->GetRequestedFlags(), 0x1u);
  stub->Release();
  // The coclass lists the sink interfaces, the object does not answer them.
  void* sink = nullptr;
  EXPECT_EQ(Server()->QueryInterface(IID_IHarbekNotify, &sink), E_NOINTERFACE);
  EXPECT_EQ(Server()->QueryInterface(IID_IHarbekDataNotify, &sink), E_NOINTERFACE);
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(Server()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  // An object with several interfaces has several addresses. Comparing them as void* pins down
  // that IDispatch is answered by the PAL interface and not by the RPC one.
  EXPECT_EQ(static_cast<void*>(dispatch), static_cast<void*>(static_cast<IQvEPhysRPCServerPAL*>(Server())));
  dispatch->Release();
}

TEST_F(PhysRpcServerTest, SameUuidReplacesTheEarlierInstallation) {
  USHORT first = 0, second = 0, other = 0;
  ASSERT_EQ(Install(0x1, kApp, &first), S_OK);
  ASSERT_EQ(Install(0x1, kApp, &second), S_OK);
  EXPECT_NE(first, second);
  // The replaced ID is dead at once. The result is null, so there is no reference to release.
  EXPECT_EQ(Server()->FindServerStub(first), nullptr);
  EXPECT_EQ(Server()->InstalledServerCount(), 1u);
  // Letter case makes another server.
  std::u16string lower = kApp;
  // Adding 32 turns A to F into a to f, so \"{5A1D\" becomes \"{5a1d\"; digits, braces and hyphens
  // stay as they are.
  for (char16_t& c : lower) c = (c >= u'A' && c <= u'F') ? static_cast<char16_t>(c + 32) : c;
  ASSERT_EQ(Install(0x1, lower, &other), S_OK);
  EXPECT_EQ(Server()->InstalledServerCount(), 2u);
  EXPECT_EQ(Server()->RemoveService(second), S_OK);
  // An ID can be removed once; the second attempt finds nothing.
  EXPECT_EQ(Server()->RemoveService(second), E_FAIL);
}

// Stubs that claim another user installed them.
IServerStubCore* ForeignStub(uint16_t id, IHarbekNotify* notify, const std::u16string& uuid,
                             const ApplicationIdentity& identity, CQvEPhysRPCServer* owner) {
  // Only the user changes. The UUID stays the same, so the next installation of it meets this one.
  ApplicationIdentity foreign = identity;
  foreign.user_id = identity.user_id + 1;
  return CInstalledServer::Create(id, notify, uuid, foreign, owner);
}

TEST_F(PhysRpcServerTest, OnlyTheSameUserReplacesAnInstallation) {
  // A null factory selects the built-in part, so only the stubs are replaced and the listeners
  // stay the normal ones.
  CQvEPhysRPCServer::SetPartFactories(nullptr, &ForeignStub);
  USHORT first = 0;
  ASSERT_EQ(Install(0x1, kApp, &first), S_OK);
  // Put back before the second installation, which has to carry the real user for the two to
  // differ. The factories are static and would otherwise reach later tests too.
  CQvEPhysRPCServer::SetPartFactories(nullptr, nullptr);
  USHORT second = 0;
  EXPECT_EQ(Install(0x1, kApp, &second), E_ACCESSDENIED);
  EXPECT_EQ(second, 0xFFFF);
  IServerStubCore* stub = Server()->FindServerStub(first);
  EXPECT_NE(stub, nullptr) << "the other user's installation was evicted";
  if (stub != nullptr) stub->Release();
}

TEST_F(PhysRpcServerTest, SupervisionFollowsInstallAndRemove) {
  const uint32_t self = static_cast<uint32_t>(getpid());
  USHORT a = 0, b = 0;
  ASSERT_EQ(Install(0x4, u"{5A1D2C11-0000-4000-8000-00000000A00A}", &a), S_OK);
  ASSERT_EQ(Install(0x4, u"{5A1D2C11-0000-4000-8000-00000000A00B}", &b), S_OK);
  // Both installations come from this process, so they share one entry, with the IDs in order of
  // installation.
  EXPECT_EQ(Server()->LifeBeat()->ServersOf(self), (std::vector<uint16_t>{a, b}));
  ASSERT_EQ(Server()->RemoveService(b), S_OK);
  EXPECT_EQ(Server()->LifeBeat()->ServersOf(self), (std::vector<uint16_t>{a}));
  ASSERT_EQ(Server()->RemoveService(a), S_OK);
  // The process is dropped from supervision with its last ID, although it is still running.
  EXPECT_EQ(Server()->LifeBeat()->WatchedProcessCount(), 0u);
  // A process that has already ended takes its installations with it.
  EXPECT_EQ(Server()->LifeBeat()->RegisterServer(0x7FFFFFF0, 9), S_OK);
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return Server()->LifeBeat()->WatchedProcessCount() == 0; }, zyl::test::kDefaultWait));
}

TEST_F(PhysRpcServerTest, SupervisionSpreadsOverWatchers) {
  // One watcher takes 58 processes; the 59th goes to the next one.
  constexpr int kProcesses = 59;
  std::vector<zyl::test::ChildProcess> sleepers;
  HarbekLifeBeatManagement* life_beat = Server()->LifeBeat();
  for (int i = 0; i < kProcesses; ++i) {
    // Sleeps far longer than the registrations take, so no process ends by itself while they are
    // being counted.
    sleepers.push_back(zyl::test::ChildProcess::StartProgram("/bin/sleep", {"60"}));
    ASSERT_TRUE(sleepers.back().valid());
    EXPECT_EQ(life_beat->RegisterServer(static_cast<uint32_t>(sleepers.back().pid()),
                                        static_cast<uint16_t>(100 + i)),
              S_OK)
        << i;
  }
  EXPECT_EQ(life_beat->WatchedProcessCount(), static_cast<size_t>(kProcesses));
  // A process already known adds the ID and answers E_FAIL.
  EXPECT_EQ(life_beat->RegisterServer(static_cast<uint32_t>(sleepers[0].pid()), 999), E_FAIL);
  // E_FAIL here does not mean that nothing happened: 999 stands behind the 100 of the first
  // registration.
  EXPECT_EQ(life_beat->ServersOf(static_cast<uint32_t>(sleepers[0].pid())),
            (std::vector<uint16_t>{100, 999}));
  sleepers.clear();  // kills them
  // The entries go as the watchers notice the deaths. Reaching 0 takes both watchers, since the
  // 59th process is not on the first.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return life_beat->WatchedProcessCount() == 0; },
                                   zyl::test::kDefaultWait));
}

TEST_F(PhysRpcServerTest, FailuresLeaveNoInstallation) {
  USHORT id = 0;
  // No protocol requested is a failure, not an installation without listeners.
  EXPECT_EQ(Install(0, kApp, &id), E_FAIL);
  EXPECT_EQ(id, 0xFFFF);
  EXPECT_EQ(Server()->InstallService(0x1, nullptr, &id), E_FAIL);
  EXPECT_EQ(id, 0xFFFF);
  TestNotify* notify = new TestNotify(kApp, 1);
  EXPECT_EQ(Server()->InstallService(0x1, notify, nullptr), E_FAIL);
  notify->Release();

  // No provider for any requested protocol: the installation fails and is
  // gone, it does not answer success with nothing to listen on.
  harbek_test::SetProtocol(0, u"", u"");
  // Shared memory has to go as well: at level 0 a request for 0x1 is planned as 0x9, and one
  // working provider would be enough for success. One protocol names no library, the other a
  // library that does not exist, so both ways of being unavailable are covered.
  harbek_test::SetProtocol(3, u"NoSuchProvider_x64.dll", u"SHM");
  Settings(0, 0, 1);
  EXPECT_TRUE(FAILED(Install(0x1, kApp, &id)));
  EXPECT_EQ(id, 0xFFFF);
  // The stub registered on the way has to be taken back when no listener starts.
  EXPECT_EQ(Server()->InstalledServerCount(), 0u);
  EXPECT_EQ(Server()->ListeningProtocols(), 0u);

  // A protocol that is there is enough.
  EXPECT_EQ(Install(0x4 | 0x1, kApp, &id), S_OK);
  // Of the planned protocols RPC and shared memory have no provider, so HTTP alone remains in the
  // installed flags.
  EXPECT_EQ(InstalledFlags(id), 0x4u);

  VARIANT v;
  // An unknown server is an error, but an unknown client of a known server is not: the next call
  // succeeds with an empty value. Codes 11 and 0x80FF fail even for the known server.
  EXPECT_EQ(Server()->GetClientInfo(0x7777, 1, 1, &v), E_FAIL);
  EXPECT_EQ(Server()->GetClientInfo(id, 1, 1, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(Server()->GetClientInfo(id, 1, 11, &v), E_FAIL);
  EXPECT_EQ(Server()->GetClientInfo(id, 1, 0x80FF, &v), E_FAIL);
  EXPECT_EQ(Server()->GetClientInfo(id, 1, 1, nullptr), E_FAIL);
}

TEST_F(PhysRpcServerTest, SettingsChangeReplansTheListeners) {
  Settings(0, 0, 1);
  USHORT id = 0;
  ASSERT_EQ(Install(0x7, kApp, &id), S_OK);
  // 0x7 at level 0 loses TCP and gains shared memory: 0xD.
  ASSERT_EQ(Server()->ListeningProtocols(), 0xDu);
  struct Step {
    DWORD level, compat, remote, expected;
  };
  // The steps build on each other. After the first only 0x8 is left, and the second can reach 0xD
  // again only from the original 0x7.
  const Step steps[] = {
      {0, 0, 0, 0x8},  // remote off: shared memory alone
      {0, 0, 1, 0xD},  // back: recreated from the stored request
      {1, 0, 1, 0xE},  // secure mode: TCP instead of RPC
      {1, 1, 1, 0xF},  // compatibility: RPC stays
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "level " << s.level << " compat " << s.compat << " remote "
                                    << s.remote);
    Settings(s.level, s.compat, s.remote);
    // Comes after all three values, so the planning it triggers finds the complete new settings.
    Touch();
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] {
          // The server's listeners and the stub's flags are two records of the same plan; the step
          // is done when both have arrived. The planning runs on its own time, so they are polled.
          return Server()->ListeningProtocols() == s.expected && InstalledFlags(id) == s.expected;
        },
        zyl::test::kDefaultWait))
        << std::hex << Server()->ListeningProtocols() << " " << InstalledFlags(id);
  }
}

// Listeners of one protocol share its port: a listener that starts while
// another of its protocol is still being run down gets (from a provider)
// the very listener being stopped. These record such overlaps; a rundown
// lingers a while for a start to meet it.
class PortListener final : public IOnePALServerCore {
 public:
  // Shared by all listeners of the test, whatever their protocol, and alive after they are
  // deleted, so the test can read it at the end. The counts are not reset: another test in the
  // same process would continue from them.
  struct Port {
    std::mutex lock;
    std::condition_variable changed;
    int stopping = 0;
    int starts = 0;
    int overlaps = 0;
    bool rundown_begun = false;
  };
  static Port& port() {
    static Port p;
    return p;
  }
  static IOnePALServerCore* Create(uint16_t id, DWORD flag, CQvEPhysRPCServer*) {
    // The new object starts with one reference, which goes to the caller.
    return new PortListener(id, flag);
  }
  PortListener(uint16_t id, DWORD flag) : id_(id), flag_(flag) {}
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is taken into a local, because the member is gone after the delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  uint16_t GetProtocolId() const override { return id_; }
  DWORD GetProtocolFlag() const override { return flag_; }
  std::u16string GetProtocolName() const override { return u"PORT"; }
  HRESULT StartListen() override {
    std::lock_guard<std::mutex> lock(port().lock);
    // A nonzero count means that another listener is inside Rundown at this moment, which is the
    // overlap the test looks for.
    if (port().stopping != 0) ++port().overlaps;
    ++port().starts;
    listening_ = true;
    port().changed.notify_all();
    return S_OK;
  }
  HRESULT Rundown() override {
    std::unique_lock<std::mutex> lock(port().lock);
    // A listener that never started or is already down has nothing to wait for.
    if (!listening_) return S_FALSE;
    ++port().stopping;
    port().rundown_begun = true;
    // Remembers the count so that the wait below can tell a new start from earlier ones. The wait
    // gives up the lock, which lets a StartListen in: it would see `stopping` at 1, count an
    // overlap and end the wait early.
    const int starts = port().starts;
    port().changed.notify_all();
    // Bounded: a planning that waits for this rundown starts nothing.
    port().changed.wait_for(lock, std::chrono::milliseconds(500),
                            [&] { return port().starts != starts; });
    --port().stopping;
    // Cleared only after the lingering, so until then the listener still accepts stubs, and a
    // second Rundown would not be turned away.
    listening_ = false;
    return S_OK;
  }
  HRESULT AddServerStub(IServerStubCore* stub) override {
    std::lock_guard<std::mutex> lock(port().lock);
    // Stubs may be added only between StartListen and the end of Rundown.
    if (!listening_) return E_FAIL;
    stubs_[stub->GetID()] = true;
    return S_OK;
  }
  HRESULT RemoveServerStub(uint16_t stub_id) override {
    std::lock_guard<std::mutex> lock(port().lock);
    // Removing an ID that is not there is no error, only S_FALSE.
    return stubs_.erase(stub_id) != 0 ? S_OK : S_FALSE;
  }
  LONG GetInstalledServerCount() const override {
    std::lock_guard<std::mutex> lock(port().lock);
    return static_cast<LONG>(stubs_.size());
  }
  void WriteStatus(std::u16string*) override {}

 private:
  // Private, so the object can end only through Release.
  ~PortListener() override = default;
  std::atomic<ULONG> refs_{1};
  const uint16_t id_;
  const DWORD flag_;
  bool listening_ = false;
  // Used as a set of stub IDs; the bool carries nothing.
  std::map<uint16_t, bool> stubs_;
};

TEST_F(PhysRpcServerTest, ARemovalRunsItsIdleListenerDownBeforeTheNextInstallationStartsOne) {
  // Set before the first Server() call, so every listener of this server is a PortListener.
  CQvEPhysRPCServer::SetPartFactories(&PortListener::Create, nullptr);
  PortListener::Port& port = PortListener::port();
  USHORT first = 0, second = 0;
  // HTTP at level 0 stays a single protocol, so each installation needs exactly one listener. The
  // count of starts below relies on that.
  ASSERT_EQ(Install(0x4, kApp, &first), S_OK);
  // The application ends: its removal leaves the listener idle and runs it
  // down, while the application, started again, installs at once.
  std::thread removal([&] { EXPECT_EQ(Server()->RemoveService(first), S_OK); });
  {
    // Waits until the removal is inside Rundown, so the installation below falls into its 500 ms.
    // The lock is given up at the end of the block, because StartListen needs it.
    std::unique_lock<std::mutex> lock(port.lock);
    EXPECT_TRUE(port.changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return port.rundown_begun; }));
  }
  // Has to wait for the rundown to end before it starts its own listener. A server that did not
  // wait would start within the lingering and be counted.
  EXPECT_EQ(Install(0x4, kApp, &second), S_OK);
  // Joined before the factories are put back and the counts read, so no rundown is still changing
  // them.
  removal.join();
  CQvEPhysRPCServer::SetPartFactories(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(port.lock);
  EXPECT_EQ(port.overlaps, 0) << "a listener started while its protocol's listener was stopping";
  // One start for each installation. A count of 1 would mean that the second one was given the
  // listener being stopped.
  EXPECT_EQ(port.starts, 2);
  EXPECT_EQ(Server()->ListeningProtocols(), 0x4u);
  EXPECT_EQ(InstalledFlags(second), 0x4u);
}

TEST_F(PhysRpcServerTest, StatusReportAndIds) {
  // Taken before anything is installed, so the report has to show its empty form.
  std::u16string empty = Server()->StatusText();
  EXPECT_NE(empty.find(u"0 One Pal servers\r\n\r\nNo registered servers\r\n"), std::u16string::npos);
  EXPECT_NE(empty.find(u"Queue entry 15 : used 0\r\n"), std::u16string::npos);
  USHORT id = 0;
  ASSERT_EQ(Install(0x4, kApp, &id), S_OK);
  // The first installation of a new server gets ID 1.
  EXPECT_EQ(id, 1);
  std::u16string one = Server()->StatusText();
  EXPECT_NE(one.find(u"1 One Pal servers"), std::u16string::npos);
  EXPECT_NE(one.find(u"1 Registered servers:\r\n{5A1D2C11-0000-4000-8000-00000000A001}"),
            std::u16string::npos);

  // Client-stub IDs: 1 ... 57327, then 0, 1.
  for (uint32_t i = 1; i <= 57327; ++i) ASSERT_EQ(Server()->NextClientStubID(), i);
  // 0 is part of the cycle and not skipped, so an ID comes round again after 57328 calls.
  EXPECT_EQ(Server()->NextClientStubID(), 0);
  EXPECT_EQ(Server()->NextClientStubID(), 1);
}

}  // namespace
