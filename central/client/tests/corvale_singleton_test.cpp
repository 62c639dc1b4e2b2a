// The COM singleton of the client process inside the test process, with
// recording transport providers for RPC (0), TCP (1) and shared memory (3)
// that play the server side, and the peer computers' published security
// modes answered by the test:
//   - the connect decision, seen as the provider that gets the connect;
//   - an application killed with three connections: three rundowns reach
//     the server in connect order; an orderly disconnect leaves nothing;
//   - settings changes in the registry drop the links the rules name, the
//     application reconnects with the new protocol, the diagnosis file has
//     the events;
//   - a peer's announcement never takes a TCP link to RPC;
//   - the ConnectID wraps at 65520.
#include "central/client/client_singleton.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "central/access/channel/qve_telegram.h"
#include "central/client/connect_decision.h"
#include "central/client/corvale_counters.h"
#include "central/client/peer_security.h"
#include "central/client/settings_watch.h"
#include "central/client/tests/corvale_test_notify.h"
#include "central/client/tests/loopback_pal.h"
#include "central/common/qve_diag_file.h"
#include "common/registry_util.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using corvale::kProtocolRpc;
using corvale::kProtocolSharedMemory;
using corvale::kProtocolTcp;

using corvale_test::kUuid;
using corvale_test::TestNotify;

// One recording provider library, loaded by path as the client loads it.
struct Provider {
  uint16_t protocol = 0;
  std::u16string path;
  HMODULE module = nullptr;
  // The pointer types are taken from the declarations in the loopback header, so a changed
  // signature there carries over to the casts in SetUp.
  decltype(&Loopback_GetStats) stats = nullptr;
  decltype(&Loopback_SetPeer) set_peer = nullptr;
  decltype(&Loopback_Deliver) deliver = nullptr;
  decltype(&Loopback_Reset) reset = nullptr;
  decltype(&Loopback_Rundown) rundown = nullptr;
};

// The server side: answers connects, records disconnects and rundowns.
class ServerSide {
 public:
  // One telegram that ended a connection. The kind is the telegram's MsgID: the tests see 2 after
  // an orderly Disconnect and 3 after the application's process was killed.
  struct End {
    uint16_t kind;
    uint16_t connect_id;
    bool operator==(const End& o) const { return kind == o.kind && connect_id == o.connect_id; }
  };

  // The context is the address of the pair that SetUp handed to set_peer. It names both the server
  // and the provider the block came through, so an answer can go back the same way. The pair must
  // stay in place until TearDown clears the peer.
  static void OnSend(void* context, ULONG64 connection, const uint8_t* block, uint32_t length) {
    auto* peer = static_cast<std::pair<ServerSide*, Provider*>*>(context);
    peer->first->Handle(*peer->second, connection, block, length);
  }
  // Returns as soon as at least this many ends are recorded, or false at the timeout. Tests
  // compare the whole of Ends() afterwards, so a surplus entry present by then is noticed there.
  bool WaitForEnds(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ends_.size() >= count; });
  }
  std::vector<End> Ends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }

 private:
  // Carries the three values through the single context pointer of the container walk. It lives on
  // the stack of Handle, so it is valid for the length of that call.
  struct Visit {
    ServerSide* self;
    Provider* provider;
    ULONG64 connection;
  };
  static void VisitTelegram(void* context, const uint8_t* telegram, uint32_t length) {
    auto* v = static_cast<Visit*>(context);
    v->self->HandleTelegram(*v->provider, v->connection, telegram, length);
  }
  void Handle(Provider& provider, ULONG64 connection, const uint8_t* block, uint32_t length) {
    Visit visit{this, &provider, connection};
    // A block is either a container with telegrams inside or one bare telegram. Both ways end in
    // HandleTelegram, so the recording does not depend on how the sender packed them.
    if (QvEIsContainer(block, length)) {
      QvEForEachContainerTelegram(block, length, &VisitTelegram, &visit);
    } else {
      HandleTelegram(provider, connection, block, length);
    }
  }
  void HandleTelegram(Provider& provider, ULONG64 connection, const uint8_t* telegram,
                      uint32_t length) {
    if (length < sizeof(QvETelegramHeader)) return;
    QvETelegramHeader header;
    // Copied out instead of read in place, because a telegram inside a container need not be
    // aligned for the header type.
    std::memcpy(&header, telegram, sizeof header);
    // The offset is checked before it is subtracted below. Without this, a length of 40 with an
    // offset of 48 would wrap to a huge unsigned remainder and the reader would run past the
    // block.
    if (header.MsgID == 1 && header.DataOffset <= length) {
      uint32_t client_side_id = 0;
      WCHAR name[QVE_CONNECT_NAME_UNITS];
      WCHAR uuid[QVE_CONNECT_UUID_UNITS];
      if (FAILED(QvEReadConnectRequest(telegram + header.DataOffset, length - header.DataOffset,
                                       &client_side_id, name, uuid))) {
        return;
      }
      // The request's SendID and ConnectID go back in the answer, together with the client side's
      // own id, so that the client can match it to the waiting connect. The new id is incremented
      // first: the first answer carries 0x101.
      QvETelegramHeader* answer = QvEBuildConnectAnswer(client_side_id, ++next_harbek_id_, 0,
                                                        header.SendID, header.ConnectID);
      // The answer is freed right after this call, so deliver must be done with the bytes when it
      // returns. The mutex is not held here, which lets a delivery lead to another send into this
      // object without a deadlock.
      provider.deliver(connection, reinterpret_cast<const uint8_t*>(answer), 40);
      QvETransportFree(answer);
    } else if (header.MsgID == 2 || header.MsgID == 3) {
      std::lock_guard<std::mutex> lock(mutex_);
      ends_.push_back({header.MsgID, header.ConnectID});
      changed_.notify_all();
    }
  }

  // Atomic because connects are answered without taking mutex_, and may arrive through several
  // providers at once.
  std::atomic<uint32_t> next_harbek_id_{0x100};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<End> ends_;
};

// The peer computers of these tests: the modes they publish ("SecMode"),
// answered in place of the discovery agent's (one host plays many peers).
class PeerModes {
 public:
  // The query hook is a plain function without a context argument, so the instance of the running
  // test is reached through this static pointer. SetUp sets it and TearDown clears it; in between
  // Query forwards to it, otherwise it fails.
  static PeerModes* current;
  static HRESULT Query(const WCHAR* caller, const WCHAR* computer, std::u16string* text) {
    return current ? current->Answer(caller, computer, text) : E_FAIL;
  }
  HRESULT Answer(const WCHAR* caller, const WCHAR* computer, std::u16string* text) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The caller text tells the settings thread's questions from those of a connect. Just the
    // former are counted and held at the gate, so connects get their answer while the gate is
    // closed. The wait gives up the mutex, so Publish and other questions go on too.
    if (std::u16string(caller ? caller : u"") == u"Corvale::DiscoverySettingsChanged") {
      ++settings_queries_;
      changed_.notify_all();
      // Bounded: a test that forgets to open the gate fails, it does not hang.
      changed_.wait_for(lock, 20s, [&] { return !gate_closed_; });
    }
    // Looked up after the gate, so a mode published while the question waited is the one returned.
    // An unknown computer leaves the text as it was and gives a not-found error, which the connect
    // decision meets as an unknown mode.
    auto it = modes_.find(computer);
    if (it == modes_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *text = it->second;
    return S_OK;
  }
  void Publish(const std::u16string& computer, uint32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Modes are published as decimal text: 0x00010000 becomes "65536". A second Publish for the
    // same computer replaces the first.
    std::string digits = std::to_string(mode);
    modes_[computer] = std::u16string(digits.begin(), digits.end());
  }
  // While closed, the settings thread's queries wait inside the discovery.
  void CloseGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_closed_ = true;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_closed_ = false;
    changed_.notify_all();
  }
  bool WaitForSettingsQuery(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The counter is not set back, so this also returns at once for a question that came before
    // the call. Close the gate before causing the change that is to be caught.
    return changed_.wait_for(lock, timeout, [&] { return settings_queries_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_closed_ = false;
  int settings_queries_ = 0;
  std::map<std::u16string, std::u16string> modes_;
};
PeerModes* PeerModes::current = nullptr;

struct Ids {
  // Starts as a failure, so a result that was not filled in by a connect does not pass for a
  // success.
  HRESULT hr = E_FAIL;
  USHORT server_id = 0, client_id = 0, connect_id = 0;
};

// Widens byte by byte, which is right for ASCII text such as the library paths and numbers used
// here. It does not decode UTF-8.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class CorvaleSingletonTest : public zyl::test::InstanceTest {
 protected:
  // Prepares the registry, the recording providers and the peer modes, but does not create the
  // singleton. Tests call Start() themselves, after writing the settings that the client should
  // find when it begins.
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    providers_[0].protocol = kProtocolRpc;
    providers_[0].path = Wide(CORVALE_TEST_PAL_RPC);
    providers_[1].protocol = kProtocolTcp;
    providers_[1].path = Wide(CORVALE_TEST_PAL_TCP);
    providers_[2].protocol = kProtocolSharedMemory;
    providers_[2].path = Wide(CORVALE_TEST_PAL_SHM);
    const char16_t* names[] = {u"RPC", u"TCP", u"SHM"};
    for (int k = 0; k < 3; ++k) {
      Provider& p = providers_[k];
      // The key is named by the protocol number and not by the array index: the third provider, at
      // index 2, is written under Protocols\3. The names array runs parallel to the index.
      const std::u16string key =
          u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\" + Wide(std::to_string(p.protocol));
      ASSERT_EQ(zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, key.c_str(), u"ClientDLL64",
                                           p.path.c_str()),
                S_OK);
      ASSERT_EQ(zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, key.c_str(), u"Name", names[k]),
                S_OK);
      p.module = LoadLibraryW(p.path.c_str());
      ASSERT_NE(p.module, nullptr);
      p.stats = reinterpret_cast<decltype(p.stats)>(GetProcAddress(p.module, "Loopback_GetStats"));
      p.set_peer =
          reinterpret_cast<decltype(p.set_peer)>(GetProcAddress(p.module, "Loopback_SetPeer"));
      p.deliver =
          reinterpret_cast<decltype(p.deliver)>(GetProcAddress(p.module, "Loopback_Deliver"));
      p.reset = reinterpret_cast<decltype(p.reset)>(GetProcAddress(p.module, "Loopback_Reset"));
      p.rundown =
          reinterpret_cast<decltype(p.rundown)>(GetProcAddress(p.module, "Loopback_Rundown"));
      // An assertion that fails here ends SetUp, yet TearDown still runs. That is why TearDown
      // checks set_peer for null for each provider.
      ASSERT_TRUE(p.stats && p.set_peer && p.deliver && p.reset && p.rundown);
      // Clears what an earlier test left in the library. Several tests compare absolute attempt
      // counts such as {1, 1, 1}, which hold only from a fresh start.
      p.reset();
      // The provider keeps the address of this array element as its context, so the pair is stored
      // in the fixture and not in a local variable.
      peers_[k] = {&server_, &p};
      p.set_peer(&ServerSide::OnSend, &peers_[k]);
    }
    // The diagnosis file of the client process, every event written.
    diag_folder_ = root() + "/tools";
    ASSERT_EQ(mkdir(diag_folder_.c_str(), 0770), 0);
    ASSERT_EQ(mkdir((diag_folder_ + "/Diagnosis").c_str(), 0770), 0);
    ASSERT_EQ(zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, QvEDiagFile::kPathKey, u"Path",
                                         Wide(diag_folder_).c_str()),
              S_OK);
    ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, QvEDiagFile::kClientKey,
                                           u"DiagnoseFile", 2),
              S_OK);
    // The instance is set before the hook is installed, so no question can arrive while there is
    // nobody to answer it.
    PeerModes::current = &peers_modes_;
    corvale::SetPeerModeQuery(&PeerModes::Query);
  }
  void TearDown() override {
    // The order matters: the fixture's reference goes first, then the singleton with its links and
    // threads. The peer query and the providers' callbacks are taken away last, because they can
    // still be called while the singleton shuts down. A test that releases the client itself must
    // set client_ to null.
    if (client_) client_->Release();
    client_ = nullptr;
    CQvEPhysRPCClient::DestroySingleton();
    // No proxy outlives the client service, however its links ended (the
    // end waits, bounded, for proxies that still run).
    EXPECT_EQ(Corvale_Counters().client_proxies.load(), 0);
    EXPECT_EQ(Corvale_Counters().server_proxies.load(), 0);
    corvale::SetPeerModeQuery(nullptr);
    PeerModes::current = nullptr;
    for (Provider& p : providers_) {
      // Removes the pointer into peers_ before the fixture is destroyed, since the library can
      // outlive this test.
      if (p.set_peer) p.set_peer(nullptr, nullptr);
    }
    CoUninitialize();
    InstanceTest::TearDown();
  }

  void Start() {
    ASSERT_EQ(CQvEPhysRPCClient::CreateSingleton(nullptr, nullptr, IID_IQvEPhysRPCClientPAL,
                                                 reinterpret_cast<void**>(&client_)),
              S_OK);
  }
  void SetSecurity(DWORD level, DWORD compat) {
    ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, corvale::kSecurityKey, u"Level",
                                           level),
              S_OK);
    ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, corvale::kSecurityKey,
                                           u"CompatMode", compat),
              S_OK);
  }
  void ListCompatHosts(const std::u16string& hosts_double_terminated) {
    // The byte count is taken from the string's full size, so the closing nulls have to be part of
    // it. "PLANT32" with two nulls has 9 units and is written as 18 bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, corvale::kSecurityKey, u"CompatHosts",
                              REG_MULTI_SZ, hosts_double_terminated.data(),
                              static_cast<DWORD>(hosts_double_terminated.size() * 2)),
              ERROR_SUCCESS);
  }
  // What the agent service does after it changed discovery settings.
  void BumpSettingsRevision() {
    // Counts up so that consecutive calls write different values, 1 and then 2. Tests write the
    // actual settings first and call this last, so that the settings thread finds them in place
    // when the change wakes it.
    ++revision_;
    ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, corvale::kDiscoverySettingsKey,
                                           u"Revision", revision_),
              S_OK);
  }
  // Makes one connect and returns the result with the three ids. Success here does not mean that
  // the application has been told: tests that need this wait for connects_ on their notify object.
  // The name is freed after the call.
  Ids Connect(uint16_t protocol, TestNotify* notify, LONG wait = 1) {
    Ids ids;
    BSTR name = SysAllocString(u"Test connection");
    ids.hr = client_->Connect(protocol, name, notify, wait, &ids.server_id, &ids.client_id,
                              &ids.connect_id);
    SysFreeString(name);
    return ids;
  }
  HRESULT Disconnect(const Ids& ids) {
    return client_->Disconnect(ids.server_id, ids.client_id, ids.connect_id, 1, 0);
  }
  // Which provider got how many connect attempts.
  std::vector<uint32_t> Attempts() {
    std::vector<uint32_t> out;
    // The counts come in array order, RPC, TCP, shared memory, and add up over the test since the
    // reset in SetUp. Compare with an earlier reading when a test makes several connects.
    for (Provider& p : providers_) out.push_back(p.stats().connect_attempts);
    return out;
  }
  // Joins the up to eight numbered log files, _01 to _08, into one text. A file that does not
  // exist reads as empty and adds nothing, so the caller need not know how far the client has got.
  std::u16string DiagText() {
    std::u16string all;
    for (int k = 1; k <= 8; ++k) {
      char name[64];
      WCHAR computer[64];
      DWORD chars = 64;
      GetComputerNameW(computer, &chars);
      std::snprintf(name, sizeof name, "/Diagnosis/CorvaleW_%s_%02d.log",
                    std::string(computer, computer + chars).c_str(), k);
      std::ifstream in(diag_folder_ + name, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      const std::string bytes = s.str();
      // Halving the byte count drops an odd last byte, as when a file is read in the middle of a
      // write. The content is copied as UTF-16 units in the machine's byte order.
      std::u16string text(bytes.size() / 2, u'\0');
      std::memcpy(text.data(), bytes.data(), text.size() * 2);
      all += text;
    }
    return all;
  }
  bool DiagHas(const std::u16string& text) {
    // The files are read afresh at each try, for up to 10 s, because an event may reach the file
    // later than the call that caused it.
    return zyl::test::WaitUntil([&] { return DiagText().find(text) != std::u16string::npos; },
                                10s);
  }

  Provider providers_[3];
  std::pair<ServerSide*, Provider*> peers_[3];
  ServerSide server_;
  PeerModes peers_modes_;
  IQvEPhysRPCClientPAL* client_ = nullptr;
  std::string diag_folder_;
  DWORD revision_ = 0;
};

// One row of settings and the provider expected to get the connect. The first group is this
// computer's Level and CompatMode and whether the target is in CompatHosts. The second is what the
// peer publishes, if anything.
struct TableCase {
  const char* name;
  DWORD level, compat;
  bool listed;
  bool published;
  uint32_t peer_mode;
  const char16_t* target;
  uint16_t requested;
  int provider;  // index: 0 RPC, 1 TCP, 2 shared memory
};

TEST_F(CorvaleSingletonTest, EachConnectReachesTheProviderTheDecisionNames) {
  // Rows three to six share Level 5 with CompatMode 1 and vary one side at a time: RPC is chosen
  // just where the peer is both listed and at level 0. The last three rows show that a local
  // address wins over the requested protocol and the Level.
  const TableCase cases[] = {
      {"level 0: rpc", 0, 0, false, true, 5, u"PLANT01", 0, 0},
      {"level 5, no compat: tcp whatever the peer", 5, 0, true, true, 0, u"PLANT02", 0, 1},
      {"compat, peer level 0, listed: rpc", 5, 1, true, true, 0x00010000, u"PLANT03", 0, 0},
      {"compat, peer level 0, not listed: tcp", 5, 1, false, true, 0, u"PLANT04", 0, 1},
      {"compat, peer level 3: tcp", 5, 1, true, true, 3, u"PLANT05", 0, 1},
      {"compat, peer mode unknown: tcp", 5, 1, true, false, 0, u"PLANT06", 0, 1},
      {"tcp asked with level 0: tcp", 0, 0, false, true, 0, u"PLANT07", 1, 1},
      {"this computer over rpc: shared memory", 0, 0, false, true, 0, u"127.0.0.1", 0, 2},
      {"this computer with level 5: shared memory", 5, 0, false, true, 0, u"127.0.0.1", 0, 2},
      {"this computer over tcp: shared memory", 5, 0, false, true, 5, u"localhost", 1, 2},
  };
  Start();
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetSecurity(c.level, c.compat);
    // Written for each row, as the registry keeps the value of the row before. An unlisted target
    // gets a list of a single null unit, which is empty.
    ListCompatHosts(c.listed ? std::u16string(c.target) + u'\0' + u'\0' : std::u16string(u"\0", 1));
    // PLANT06 is not published, and as no other row uses that name its question ends in the
    // not-found error.
    if (c.published) peers_modes_.Publish(c.target, c.peer_mode);
    const std::vector<uint32_t> before = Attempts();
    // A fresh endpoint per case, so that no earlier link is reused.
    auto* notify = new TestNotify(c.target, GetCurrentProcessId(),
                                  Wide(std::to_string(5000 + (&c - cases))));
    const Ids ids = Connect(c.requested, notify);
    ASSERT_EQ(ids.hr, S_OK);
    ASSERT_TRUE(notify->WaitFor(&TestNotify::connects_, 1, 10s));
    std::vector<uint32_t> expected = before;
    // The whole vector is compared, so a connect that first tried another provider and then fell
    // back to the right one fails as well.
    ++expected[c.provider];
    EXPECT_EQ(Attempts(), expected);
    EXPECT_EQ(Disconnect(ids), S_OK);
    notify->Release();
  }
}

// Each question about the application is a round trip to its process: a
// connect asks each one once, however many of its steps need the answer.
TEST_F(CorvaleSingletonTest, AConnectAsksTheApplicationEachQuestionAboutItselfOnce) {
  Start();
  // The endpoints become 5100 for RPC and 5101 for TCP. The notify object is new for each round,
  // so its counters start from zero.
  for (uint16_t protocol : {kProtocolRpc, kProtocolTcp}) {
    SCOPED_TRACE(protocol);
    auto* notify = new TestNotify(u"PLANT21", GetCurrentProcessId(),
                                  Wide(std::to_string(5100 + protocol)));
    const Ids ids = Connect(protocol, notify);
    ASSERT_EQ(ids.hr, S_OK);
    ASSERT_TRUE(notify->WaitFor(&TestNotify::connects_, 1, 10s));
    EXPECT_EQ(notify->Get(&TestNotify::address_asks_), 1);
    EXPECT_EQ(notify->Get(&TestNotify::endpoint_asks_), 1);
    EXPECT_EQ(notify->Get(&TestNotify::uuid_asks_), 1);
    EXPECT_EQ(notify->Get(&TestNotify::pid_asks_), 1);
    EXPECT_EQ(Disconnect(ids), S_OK);
    notify->Release();
  }
}

TEST_F(CorvaleSingletonTest, KilledApplicationsConnectionsRunDownInConnectOrder) {
  Start();
  ChildProcess app = ChildProcess::StartProgram("/bin/sleep", {"120"});
  // The sleep process plays the application: the notify objects live in the test process but
  // report its id. It can thus be killed while the callback objects stay valid.
  const auto pid = static_cast<uint32_t>(app.pid());
  std::vector<TestNotify*> notifies;
  std::vector<uint16_t> connect_ids;
  for (int k = 0; k < 3; ++k) {
    auto* notify = new TestNotify(u"PLANT11", pid);
    const Ids ids = Connect(kProtocolRpc, notify);
    ASSERT_EQ(ids.hr, S_OK);
    // Waiting for each connect before the next one starts fixes the order that the rundowns are
    // compared with below.
    ASSERT_TRUE(notify->WaitFor(&TestNotify::connects_, 1, 10s));
    notifies.push_back(notify);
    connect_ids.push_back(ids.connect_id);
  }
  // One physical connection and one server proxy carry all three.
  auto* singleton = CQvEPhysRPCClient::Get();
  ASSERT_NE(singleton, nullptr);
  EXPECT_EQ(singleton->OnePALClientCount(), 1u);
  EXPECT_EQ(singleton->ServerProxyCount(), 1u);
  std::u16string statistics;
  singleton->GetStatisticsText(&statistics);
  EXPECT_NE(statistics.find(u"1 OnePAL-Clients:\r\n"), std::u16string::npos);
  EXPECT_NE(statistics.find(u"1 Connected servers:\r\n"), std::u16string::npos);
  EXPECT_NE(statistics.find(kUuid), std::u16string::npos);
  // Get() handed out a reference, which is given back before the application is killed so that the
  // test does not keep the singleton alive.
  singleton->Release();

  app.Kill(9);
  ASSERT_TRUE(server_.WaitForEnds(3, 10s));
  // The three entries must be of kind 3 and carry the connect ids in the order of the connects. A
  // different order fails even when the set of ids is right.
  EXPECT_EQ(server_.Ends(), (std::vector<ServerSide::End>{
                                {3, connect_ids[0]}, {3, connect_ids[1]}, {3, connect_ids[2]}}));
  for (TestNotify* notify : notifies) notify->Release();
}

TEST_F(CorvaleSingletonTest, OrderlyDisconnectThenExitSendsNothingMore) {
  Start();
  ChildProcess app = ChildProcess::StartProgram("/bin/sleep", {"120"});
  // That nothing is sent cannot be waited for. The second application gives the test something to
  // wait for: once its rundown has arrived, the end of the first one has been dealt with.
  ChildProcess sentinel = ChildProcess::StartProgram("/bin/sleep", {"120"});
  auto* notify = new TestNotify(u"PLANT12", static_cast<uint32_t>(app.pid()));
  auto* watch = new TestNotify(u"PLANT12", static_cast<uint32_t>(sentinel.pid()));
  const Ids ids = Connect(kProtocolRpc, notify);
  const Ids sentinel_ids = Connect(kProtocolRpc, watch);
  ASSERT_EQ(ids.hr, S_OK);
  ASSERT_EQ(sentinel_ids.hr, S_OK);
  ASSERT_TRUE(notify->WaitFor(&TestNotify::connects_, 1, 10s));
  ASSERT_TRUE(watch->WaitFor(&TestNotify::connects_, 1, 10s));

  EXPECT_EQ(Disconnect(ids), S_OK);
  ASSERT_TRUE(server_.WaitForEnds(1, 10s));
  app.Kill(9);
  // The first process must be gone before the sentinel is killed, otherwise the two ends could be
  // noticed in either order.
  ASSERT_TRUE(app.Wait(10s).has_value());
  // The sentinel's end comes after the application's on the same watcher.
  sentinel.Kill(9);
  ASSERT_TRUE(server_.WaitForEnds(2, 10s));
  // Exactly two entries: the orderly disconnect with 2 and the sentinel's rundown with 3. A
  // rundown for the disconnected application would stand between them.
  EXPECT_EQ(server_.Ends(), (std::vector<ServerSide::End>{{2, ids.connect_id},
                                                          {3, sentinel_ids.connect_id}}));
  notify->Release();
  watch->Release();
}

TEST_F(CorvaleSingletonTest, SettingsChangesDropTheLinksTheRulesName) {
  SetSecurity(0, 0);
  Start();
  auto* rpc_app = new TestNotify(u"PLANT21", GetCurrentProcessId());
  auto* tcp_app = new TestNotify(u"PLANT22", GetCurrentProcessId());
  auto* local_app = new TestNotify(u"127.0.0.1", GetCurrentProcessId());
  const Ids rpc_ids = Connect(kProtocolRpc, rpc_app);
  const Ids tcp_ids = Connect(kProtocolTcp, tcp_app);
  const Ids local_ids = Connect(kProtocolRpc, local_app);
  for (TestNotify* app : {rpc_app, tcp_app, local_app}) {
    ASSERT_TRUE(app->WaitFor(&TestNotify::connects_, 1, 10s));
  }
  // The third application asked for RPC but has a local address, so its connect counts for shared
  // memory.
  EXPECT_EQ(Attempts(), (std::vector<uint32_t>{1, 1, 1}));

  // Level 0 -> 5 without CompatMode: the RPC link goes, the others stay.
  SetSecurity(5, 0);
  // The new Level is already written when the revision changes, so the settings thread compares
  // the old state with the complete new one.
  BumpSettingsRevision();
  ASSERT_TRUE(rpc_app->WaitFor(&TestNotify::rundowns_, 1, 10s));
  EXPECT_TRUE(DiagHas(u"--------- QVE Remote communication enabled ---------"));
  EXPECT_EQ(tcp_app->Get(&TestNotify::rundowns_), 0);
  EXPECT_EQ(local_app->Get(&TestNotify::rundowns_), 0);
  // The application connects again: now over TCP.
  auto* again = new TestNotify(u"PLANT21", GetCurrentProcessId());
  ASSERT_EQ(Connect(kProtocolRpc, again).hr, S_OK);
  ASSERT_TRUE(again->WaitFor(&TestNotify::connects_, 1, 10s));
  // The second connect for PLANT21 again asks for RPC, but with Level 5 it raises the TCP count
  // from 1 to 2 and leaves RPC at 1.
  EXPECT_EQ(Attempts(), (std::vector<uint32_t>{1, 2, 1}));

  // Remote communication off: every link but shared memory goes.
  ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, corvale::kDiscoveryKey,
                                         u"RemoteCommunication", 0),
            S_OK);
  BumpSettingsRevision();
  ASSERT_TRUE(tcp_app->WaitFor(&TestNotify::rundowns_, 1, 10s));
  // This link was made after the first settings change. It must go too, so the rule applies to the
  // links present now and not just to those from the start.
  ASSERT_TRUE(again->WaitFor(&TestNotify::rundowns_, 1, 10s));
  EXPECT_TRUE(DiagHas(u"--------- QVE Remote communication disabled ---------"));
  EXPECT_EQ(local_app->Get(&TestNotify::rundowns_), 0);
  auto* refused = new TestNotify(u"PLANT23", GetCurrentProcessId());
  const Ids refused_ids = Connect(kProtocolRpc, refused);
  // The refusal is returned by the call itself, and the three ids are set to 0xFFFF so that they
  // cannot be taken for a connection.
  EXPECT_EQ(refused_ids.hr, E_FAIL);
  EXPECT_EQ(refused_ids.server_id, 0xFFFF);
  EXPECT_EQ(refused_ids.client_id, 0xFFFF);
  EXPECT_EQ(refused_ids.connect_id, 0xFFFF);
  // Shared memory still connects.
  auto* local_again = new TestNotify(u"127.0.0.1", GetCurrentProcessId(), u"4712");
  EXPECT_EQ(Connect(kProtocolRpc, local_again).hr, S_OK);
  EXPECT_TRUE(local_again->WaitFor(&TestNotify::connects_, 1, 10s));
  (void)rpc_ids;
  (void)tcp_ids;
  (void)local_ids;
  for (TestNotify* app : {rpc_app, tcp_app, local_app, again, refused, local_again}) {
    app->Release();
  }
}

TEST_F(CorvaleSingletonTest, AnAnnouncementNeverTakesATcpLinkToRpc) {
  SetSecurity(5, 1);
  // The length is given because the literal holds nulls: without it the string would end after
  // PLANT32 and lose both terminators.
  ListCompatHosts(std::u16string(u"PLANT32\0\0", 9));
  peers_modes_.Publish(u"PLANT32", 0x00010000);  // listed, no security: RPC
  Start();
  auto* tcp_app = new TestNotify(u"PLANT31", GetCurrentProcessId());  // mode unknown: TCP
  auto* rpc_app = new TestNotify(u"PLANT32", GetCurrentProcessId());
  ASSERT_EQ(Connect(kProtocolRpc, tcp_app).hr, S_OK);
  ASSERT_EQ(Connect(kProtocolRpc, rpc_app).hr, S_OK);
  ASSERT_TRUE(tcp_app->WaitFor(&TestNotify::connects_, 1, 10s));
  ASSERT_TRUE(rpc_app->WaitFor(&TestNotify::connects_, 1, 10s));
  // Both applications asked for RPC. PLANT31 has published nothing and so went over TCP, while
  // PLANT32 is listed and without security and so stayed on RPC.
  EXPECT_EQ(Attempts(), (std::vector<uint32_t>{1, 1, 0}));

  // PLANT31 claims to have no security: its TCP link stays.
  CQvEPhysRPCClient* singleton = CQvEPhysRPCClient::Get();
  ASSERT_NE(singleton, nullptr);
  singleton->SecurityModeAnnounced(u"PLANT31", 0);
  // PLANT32 now has a Level and no CompatMode: its RPC link goes. The
  // announcements are served in order, so once this one is seen the first
  // one has been handled.
  singleton->SecurityModeAnnounced(u"PLANT32", 5);
  singleton->Release();
  ASSERT_TRUE(rpc_app->WaitFor(&TestNotify::rundowns_, 1, 10s));
  // Checked after the second announcement took effect, so a zero here means that the first was
  // handled and ignored, not that it is still waiting.
  EXPECT_EQ(tcp_app->Get(&TestNotify::rundowns_), 0);
  tcp_app->Release();
  rpc_app->Release();
}

TEST_F(CorvaleSingletonTest, ConnectsGoOnWhileTheSettingsWatchAsksTheDiscovery) {
  SetSecurity(5, 1);
  ListCompatHosts(std::u16string(u"PLANT61\0\0", 9));
  peers_modes_.Publish(u"PLANT61", 0x00010000);  // listed, no security: RPC
  Start();
  auto* rpc_app = new TestNotify(u"PLANT61", GetCurrentProcessId());
  ASSERT_EQ(Connect(kProtocolRpc, rpc_app).hr, S_OK);
  ASSERT_TRUE(rpc_app->WaitFor(&TestNotify::connects_, 1, 10s));
  EXPECT_EQ(Attempts(), (std::vector<uint32_t>{1, 0, 0}));

  // Level 5 -> 6 with CompatMode kept: each RPC link is checked against its
  // peer, which now publishes a Level.
  peers_modes_.Publish(u"PLANT61", 3);
  // Closed before the revision is changed. In the other order the settings thread could get its
  // answer before the gate shuts, and the connect below would prove nothing.
  peers_modes_.CloseGate();
  SetSecurity(6, 1);
  BumpSettingsRevision();
  ASSERT_TRUE(peers_modes_.WaitForSettingsQuery(10s));
  // The settings thread waits inside the discovery; a connect goes through.
  auto* tcp_app = new TestNotify(u"PLANT62", GetCurrentProcessId());
  // Runs on the test's own thread while the settings thread is held. A lock kept across the
  // discovery question and needed by a connect would make this wait until the gate's 20 s limit.
  ASSERT_EQ(Connect(kProtocolTcp, tcp_app).hr, S_OK);
  EXPECT_TRUE(tcp_app->WaitFor(&TestNotify::connects_, 1, 10s));
  // The RPC link still stands because the question about its peer has no answer yet. After
  // OpenGate the answer is mode 3, and the link is dropped.
  EXPECT_EQ(rpc_app->Get(&TestNotify::rundowns_), 0);
  peers_modes_.OpenGate();
  ASSERT_TRUE(rpc_app->WaitFor(&TestNotify::rundowns_, 1, 10s));
  EXPECT_EQ(tcp_app->Get(&TestNotify::rundowns_), 0);
  rpc_app->Release();
  tcp_app->Release();
}

TEST_F(CorvaleSingletonTest, ConnectIdWrapsAt65520) {
  ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, corvale::kClientKey,
                                         u"ConnectIDStart", 65518),
            S_OK);
  Start();
  std::vector<USHORT> ids;
  std::vector<TestNotify*> apps;
  for (int k = 0; k < 3; ++k) {
    auto* app = new TestNotify(u"PLANT41", GetCurrentProcessId());
    // Called with a wait of 0, and the ids are checked straight from the return values without
    // waiting for the connect callbacks.
    const Ids got = Connect(kProtocolRpc, app, 0);
    ASSERT_EQ(got.hr, S_OK);
    ids.push_back(got.connect_id);
    apps.push_back(app);
  }
  // The start value is the last id used, so the first connect gets 65518 + 1 = 65519. The next
  // would be 65520 and becomes 0, then 1 follows.
  EXPECT_EQ(ids, (std::vector<USHORT>{65519, 0, 1}));
  for (auto* app : apps) app->Release();
}

TEST_F(CorvaleSingletonTest, StartAndShutdownAreInTheDiagnosisFile) {
  Start();
  EXPECT_TRUE(DiagHas(u"Corvale COM-Service started ++++++++++"));
  client_->Release();
  // Set to null so that TearDown does not release the reference a second time. TearDown also calls
  // DestroySingleton again, so that call has to accept that the singleton is already gone.
  client_ = nullptr;
  CQvEPhysRPCClient::DestroySingleton();
  EXPECT_TRUE(DiagHas(u"Corvale COM-Service shutdown ---------"));
}

// The question whether a name is this computer's is asked twice at every
// connect; what it derives from the registry (the security Level, each
// protocol's provider) is kept between questions, and each change of those
// settings is seen at the next question.
TEST_F(CorvaleSingletonTest, IsClientLocalSeesEachSettingsChangeAtTheNextQuestion) {
  Start();
  const std::u16string tcp_key = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\1";
  const std::u16string http_key = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\2";
  const HRESULT not_configured = static_cast<HRESULT>(0x80008555u);
  auto set_level = [](DWORD level) {
    return zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, corvale::kSecurityKey, u"Level",
                                        level) == S_OK;
  };
  auto set_tcp_library = [&](bool present) {
    return present ? zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, tcp_key.c_str(), u"ClientDLL64",
                                                providers_[1].path.c_str()) == S_OK
                   : zyl::CRegistryUtil::deleteValue(HKEY_LOCAL_MACHINE, tcp_key.c_str(),
                                                     u"ClientDLL64") == S_OK;
  };
  auto configure_http = [&] {
    // Uses the TCP test library for protocol 2 as well: the question needs a provider that can be
    // loaded, not one of its own.
    return zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, http_key.c_str(), u"ClientDLL64",
                                      providers_[1].path.c_str()) == S_OK &&
           zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, http_key.c_str(), u"Name", u"HTTP") ==
               S_OK;
  };
  // The steps run in this order against one singleton and build on each other, since the registry
  // keeps what a step wrote. In the last one the TCP library is still missing, and the answer is
  // S_OK because RPC without a Level does not need it.
  const struct {
    const char* change;
    std::function<bool()> make;
    USHORT protocol;
    const char16_t* name;
    HRESULT expected;
  } steps[] = {
      {"none", [] { return true; }, 1, u"127.0.0.1", S_OK},
      {"none, asked again", [] { return true; }, 1, u"127.0.0.1", S_OK},
      {"none, another computer", [] { return true; }, 1, u"10.213.9.9", S_FALSE},
      {"TCP provider removed", [&] { return set_tcp_library(false); }, 1, u"127.0.0.1",
       not_configured},
      {"TCP provider back", [&] { return set_tcp_library(true); }, 1, u"127.0.0.1", S_OK},
      {"none, HTTP not configured", [] { return true; }, 2, u"127.0.0.1:80", not_configured},
      {"HTTP configured", configure_http, 2, u"127.0.0.1:80", S_OK},
      {"none, RPC without Level", [] { return true; }, 0, u"127.0.0.1", S_OK},
      {"Level set, TCP removed: RPC asks TCP's",
       [&] { return set_level(1) && set_tcp_library(false); }, 0, u"127.0.0.1", not_configured},
      {"Level cleared: RPC's own", [&] { return set_level(0); }, 0, u"127.0.0.1", S_OK},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    ASSERT_TRUE(step.make());
    BSTR name = SysAllocString(step.name);
    // Compared with the exact code: S_OK means local and S_FALSE means another computer, and
    // SUCCEEDED would accept both.
    EXPECT_EQ(client_->IsClientLocal(step.protocol, name), step.expected);
    SysFreeString(name);
  }
}

TEST_F(CorvaleSingletonTest, ConnectRefusesMissingArgumentsAndUnknownServers) {
  Start();
  auto* app = new TestNotify(u"PLANT51", GetCurrentProcessId());
  USHORT s = 1, c = 2, k = 3;
  BSTR name = SysAllocString(u"x");
  // The ids start as 1, 2 and 3, so the 0xFFFF below was written by the call. With one of the
  // three pointers null, the other two are still set.
  EXPECT_EQ(client_->Connect(0, name, app, 1, &s, nullptr, &k), E_FAIL);
  EXPECT_EQ(s, 0xFFFF);
  EXPECT_EQ(k, 0xFFFF);
  EXPECT_EQ(client_->Connect(0, name, nullptr, 1, &s, &c, &k), E_FAIL);
  SysFreeString(name);
  // No connect has succeeded in this test, so there is no server with id 77. Both this call and
  // GetServerInfo must fail on the unknown id.
  EXPECT_EQ(client_->Disconnect(77, 1, 1, 1, 0), E_FAIL);
  VARIANT info;
  VariantInit(&info);
  EXPECT_EQ(client_->GetServerInfo(77, 9, &info), E_FAIL);
  BSTR local = SysAllocString(u"127.0.0.1");
  EXPECT_EQ(client_->IsClientLocal(0, local), S_OK);
  EXPECT_EQ(client_->IsClientLocal(7, local), static_cast<HRESULT>(0x80008555u));
  SysFreeString(local);
  app->Release();
}

}  // namespace
