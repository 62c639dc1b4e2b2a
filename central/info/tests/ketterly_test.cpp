// Ketterly driven from real processes: a client-side process (the role of
// the central-communication client), a server-side process (the role of the
// central-communication server), a third process that follows the client
// list through change callbacks, and the orphan scan after a process died.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "central/info/tests/ketterly_driver.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using zyl::ketterly::test::Driver;
using zyl::test::InstanceTest;

constexpr auto kWait = std::chrono::milliseconds(20000);
constexpr char kRedundancy[] = "{2C004D2D-91DD-4A05-AE95-6AE69202445B}";
constexpr char kPhysical[] = "{F7529914-2A57-4C7A-9B18-614BE73C9276}";

std::string Svc(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "{00000000-0000-0000-0000-%012d}", i);
  return text;
}

std::string Hr(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "hr=0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Computer() {
  WCHAR name[16] = {};
  DWORD size = 16;
  GetComputerNameW(name, &size);
  return zyl::platform::Utf16ToUtf8Lossy(name);
}

// The lines of `list` that begin with `prefix`.
std::vector<std::string> Starting(const std::vector<std::string>& list, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : list)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

const std::string kOk = Hr(S_OK);
const std::string kFalse = Hr(S_FALSE);
const std::string kInvalid = Hr(E_INVALIDARG);
const std::string kNoMemory = Hr(E_OUTOFMEMORY);
const std::string kNotFound = Hr(TYPE_E_ELEMENTNOTFOUND);

// With the discovery agent of the test's instance running.
class KetterlyDiscoveryTest : public zyl::test::ScarrowAgentTest {
 protected:
  void SetUp() override {
    ScarrowAgentTest::SetUp();
    RegisterAgent();
  }
};

// Waits until the first entry line of `sget` holds `part`.
bool ClientEntryShows(Driver& harbek, const std::string& part) {
  return zyl::test::WaitUntil(
      [&] {
        auto entries = Starting(harbek.CallList("sget"), "entry");
        return !entries.empty() && entries[0].find(part) != std::string::npos;
      },
      kWait);
}

TEST_F(InstanceTest, ServerMapRecordsUsesByServiceAndProcess) {
  Driver corvale;
  const std::string host15(15, 'h'), host16(16, 'h');
  const std::string proto128(128, 'p'), proto129(129, 'p');
  const std::string me = Computer();
  struct Case {
    std::string command;
    std::string expected;
  } cases[] = {
      {"cadd " + host15 + " " + Svc(1) + " TCP 10", kOk},
      {"cadd " + host16 + " " + Svc(1) + " TCP 10", kInvalid},
      {"cadd long " + Svc(1) + " " + proto128 + " 10", kOk},
      {"cadd long " + Svc(1) + " " + proto129 + " 10", kInvalid},
      {"cadd - " + Svc(1) + " TCP 10", kInvalid},
      {"cadd srv " + std::string(kRedundancy) + " TCP 10", kFalse},
      {"cadd localhost " + Svc(1) + " TCP 10", kFalse},
      {"cadd LocalHost " + Svc(1) + " tcp 10", kFalse},
      {"cadd " + me + " " + Svc(1) + " TCP 10", kFalse},
      {"cadd localhost " + Svc(1) + " http 10", kOk},
      {"cremove nohost " + Svc(1) + " 10", kNotFound},
      {"cstate " + host15 + " " + Svc(1) + " 3 10", kInvalid},
      {"crstate " + host15 + " " + Svc(1) + " 2 1 99", kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(corvale.Call(c.command), c.expected) << c.command;
  EXPECT_EQ(corvale.CallList("cget nohost")[0], kNotFound + " count=0 array=no");

  // Two uses of one process: one slot with two references; one removal
  // leaves the entry, the second removes it.
  ASSERT_EQ(corvale.Call("cadd twice " + Svc(2) + " TCP 20"), kOk);
  ASSERT_EQ(corvale.Call("cadd twice " + Svc(2) + " ? 20"), kOk);
  auto list = corvale.CallList("cget twice");
  EXPECT_EQ(
      Starting(list, "entry"),
      std::vector<std::string>{"entry twice proto=TCP state=0 refs=2 objects=1 active=0 odi=0"});
  EXPECT_EQ(
      Starting(list, "object"),
      std::vector<std::string>{"object " + Svc(2) + " refs=2 active=0 state=0 slots=20:2:0:0;"});
  EXPECT_EQ(corvale.Call("cremove twice " + Svc(2) + " 20"), kOk);
  EXPECT_EQ(corvale.Call("cremove twice " + Svc(2) + " 20"), kFalse)
      << "removed, no discovery object";
  EXPECT_EQ(corvale.CallList("cget twice")[0], kNotFound + " count=0 array=no");

  // "?" keeps a known protocol and is stored for a new entry.
  ASSERT_EQ(corvale.Call("cadd q " + Svc(3) + " ? 30"), kOk);
  EXPECT_EQ(Starting(corvale.CallList("cget q"), "entry")[0].substr(0, 15), "entry q proto=?");
  ASSERT_EQ(corvale.Call("cadd q " + Svc(3) + " UDP 30"), kOk);
  ASSERT_EQ(corvale.Call("cadd q " + Svc(3) + " ? 30"), kOk);
  EXPECT_EQ(Starting(corvale.CallList("cget q"), "entry")[0].substr(0, 17), "entry q proto=UDP");

  // Limits: 16 processes per service, 32 services per server, 64 servers.
  for (int pid = 100; pid < 116; ++pid)
    ASSERT_EQ(corvale.Call("cadd full " + Svc(4) + " TCP " + std::to_string(pid)), kOk);
  EXPECT_EQ(corvale.Call("cadd full " + Svc(4) + " TCP 116"), kNoMemory);
  for (int s = 5; s < 36; ++s) ASSERT_EQ(corvale.Call("cadd full " + Svc(s) + " TCP 100"), kOk);
  EXPECT_EQ(corvale.Call("cadd full " + Svc(36) + " TCP 100"), kNoMemory);
  auto all = corvale.CallList("cget");
  const int used = static_cast<int>(Starting(all, "entry").size());
  for (int i = used; i < 64; ++i)
    ASSERT_EQ(corvale.Call("cadd s" + std::to_string(i) + " " + Svc(1) + " TCP 1"), kOk);
  EXPECT_EQ(corvale.Call("cadd onemore " + Svc(1) + " TCP 1"), kNoMemory);
}

TEST_F(KetterlyDiscoveryTest, ServerMapAggregatesStatesAndMirrorsActiveHostsInDiscovery) {
  Driver corvale;
  // Slots 1 and 2 on one service: the service is 1; services 1 and 2: the
  // server is 2.
  ASSERT_EQ(corvale.Call("cadd agg " + Svc(1) + " TCP 1"), kOk);
  ASSERT_EQ(corvale.Call("cadd agg " + Svc(1) + " TCP 2"), kOk);
  ASSERT_EQ(corvale.Call("cadd agg " + Svc(2) + " TCP 1"), kOk);
  ASSERT_EQ(corvale.Call("cstate agg " + Svc(1) + " 1 1"), kOk);
  ASSERT_EQ(corvale.Call("cstate agg " + Svc(1) + " 2 2"), kOk);
  ASSERT_EQ(corvale.Call("cstate agg " + Svc(2) + " 2 1"), kOk);
  auto list = corvale.CallList("cget agg");
  EXPECT_EQ(Starting(list, "entry")[0],
            "entry agg proto=TCP state=2 refs=3 objects=2 active=0 odi=0");
  EXPECT_EQ(Starting(list, "object")[0],
            "object " + Svc(1) + " refs=2 active=0 state=1 slots=1:1:0:1;2:1:0:2;");

  // Redundancy state 2 with active use: connected, active-host count 1 and a
  // discovery object with state 1; then 5 without: disconnected, 0, state 0.
  ASSERT_EQ(corvale.Call("cadd red " + Svc(7) + " TCP 7"), kOk);
  EXPECT_EQ(corvale.Call("crstate red " + Svc(7) + " 2 1 7"), kOk);
  list = corvale.CallList("cget red");
  EXPECT_EQ(Starting(list, "object")[0],
            "object " + Svc(7) + " refs=1 active=1 state=2 slots=7:1:1:2;");
  EXPECT_EQ(Starting(list, "entry")[0].substr(0, 57),
            "entry red proto=TCP state=2 refs=1 objects=1 active=1 odi");
  auto objects = corvale.CallList("odilist");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_NE(objects[0].find(" KetterlyODIType red " + Computer() + " 1"), std::string::npos)
      << objects[0];
  EXPECT_EQ(corvale.Call("crstate red " + Svc(7) + " 5 0 7"), kOk);
  EXPECT_EQ(Starting(corvale.CallList("cget red"), "object")[0],
            "object " + Svc(7) + " refs=1 active=0 state=1 slots=7:1:0:1;");
  objects = corvale.CallList("odilist");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].substr(objects[0].size() - 2), " 0");
  // The last removal of an entry with a discovery object removes both.
  EXPECT_EQ(corvale.Call("cremove red " + Svc(7) + " 7"), kOk);
  EXPECT_TRUE(corvale.CallList("odilist").empty());
  EXPECT_EQ(corvale.Call("crefresh red"), kNotFound);
  // Unloading the last process's use removes its references.
  ASSERT_EQ(corvale.Call("cinit"), kOk);
  ASSERT_EQ(corvale.Call("cadd mine " + Svc(1) + " TCP " + std::to_string(corvale.pid())), kOk);
  ASSERT_EQ(corvale.Call("cfree"), kOk);
  EXPECT_EQ(corvale.CallList("cget mine")[0], kNotFound + " count=0 array=no");
}

TEST_F(InstanceTest, ServiceNamesComeFromTheTableWithoutRegardToCase) {
  Driver driver;
  EXPECT_EQ(driver.Call("name {2c004d2d-91dd-4a05-ae95-6ae69202445b}"),
            kOk + " Redundancy control");
  EXPECT_EQ(driver.Call("name {47838A85-41EA-11D0-B59B-0020AFBE27D7}"), kOk + " Tandrel container");
  EXPECT_EQ(driver.Call("name {47838a85-41ea-11d0-b59b-0020afbe27d7}"), kOk + " Tandrel container");
  EXPECT_EQ(driver.Call("name {12345678-0000-0000-0000-000000000000}"), kInvalid);
}

TEST_F(InstanceTest, ChangeEventFollowsStructuralChangesAndShowReferences) {
  Driver corvale;
  ASSERT_EQ(corvale.Call("cadd ev " + Svc(1) + " TCP 5"), kOk);
  HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                            u"Global\\KETTERLY_CLIENTINFOCHANGED_EVENT");
  ASSERT_NE(event, nullptr);
  ResetEvent(event);
  ASSERT_EQ(corvale.Call("cadd ev " + Svc(1) + " TCP 5"), kOk);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a reference change alone";
  ASSERT_EQ(corvale.Call("cstate ev " + Svc(1) + " 2 5"), kOk);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the server's state changed";

  // With "ShowReferences" set, every reference sets the event.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\InfoDialog", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  RegSetValueExW(key, u"ShowReferences", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                 sizeof one);
  RegCloseKey(key);
  ASSERT_EQ(corvale.Call("cinit"), kOk);
  ASSERT_EQ(corvale.Call("cadd ev " + Svc(1) + " TCP 5"), kOk);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

ZYL_CHILD(ketterly_app) {
  zyl::test::ChildSay("running");
  zyl::test::ChildHear(std::chrono::milliseconds(60000));
  return 0;
}

TEST_F(InstanceTest, KillingAProcessLetsTheOrphanScanReleaseItsReferences) {
  Driver corvale;
  zyl::test::ChildProcess app = zyl::test::ChildProcess::Start("ketterly_app");
  ASSERT_TRUE(app.WaitForLine("running", kWait));
  const std::string appPid = std::to_string(app.pid());
  const std::string ownPid = std::to_string(corvale.pid());
  ASSERT_EQ(corvale.Call("cadd orphan " + Svc(1) + " TCP " + appPid), kOk);
  ASSERT_EQ(corvale.Call("cadd orphan " + Svc(1) + " TCP " + appPid), kOk);
  ASSERT_EQ(corvale.Call("cadd alive " + Svc(1) + " TCP " + ownPid), kOk);
  HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                            u"Global\\KETTERLY_CLIENTINFOCHANGED_EVENT");
  ASSERT_NE(event, nullptr);
  app.Kill();
  app.Wait(kWait);
  ResetEvent(event);
  ASSERT_EQ(corvale.Call("corphan"), kOk);
  // The scan runs about 7 s later on the caller's thread and removes the
  // entry of the dead process (a structural change).
  EXPECT_EQ(WaitForSingleObject(event, 15000), WAIT_OBJECT_0);
  CloseHandle(event);
  EXPECT_EQ(corvale.CallList("cget orphan")[0], kNotFound + " count=0 array=no");
  EXPECT_EQ(corvale.CallList("cget alive")[0].substr(0, 21), kOk + " count=1");
}

TEST_F(InstanceTest, ClientMapRecordsClientsServicesAndStates) {
  Driver harbek;
  const std::string me = Computer();
  struct Case {
    std::string command;
    std::string expected;
  } cases[] = {
      {"sadd " + std::string(15, 'c') + " " + Svc(1) + " TCP", kOk},
      {"sadd " + std::string(16, 'c') + " " + Svc(1) + " TCP", kInvalid},
      {"sadd localhost " + Svc(1) + " TCP", kFalse},
      {"sadd " + me + " " + Svc(1) + " tcp", kFalse},
      {"sadd localhost " + Svc(1) + " Http", kOk},
      {"sadd c1 " + std::string(kRedundancy) + " TCP", kFalse},
      {"sadd " + std::string(15, 'c') + " " + Svc(1) + " UDP", kInvalid},
      {"sstate " + std::string(15, 'c') + " " + Svc(1) + " 3", Hr(E_FAIL)},
      {"sactive nobody 3", kNotFound},
      {"sremove nobody -", kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(harbek.Call(c.command), c.expected) << c.command;
  ASSERT_EQ(harbek.Call("sremove - -"), kOk);
  EXPECT_EQ(harbek.Call("sremove - -"), kFalse) << "empty table";

  // Services in states 2 and 1: the client is 1 and not counted.
  ASSERT_EQ(harbek.Call("sadd mixed " + Svc(1) + " TCP"), kOk);
  ASSERT_EQ(harbek.Call("sadd mixed " + Svc(2) + " TCP"), kOk);
  ASSERT_EQ(harbek.Call("sstate mixed " + Svc(1) + " 2"), kOk);
  ASSERT_EQ(harbek.Call("sstate mixed " + Svc(2) + " 1"), kOk);
  ASSERT_EQ(harbek.Call("sactive mixed 3"), kOk);
  EXPECT_EQ(harbek.Call("snum"), kOk + " count=0");
  // In state 2 with a count of 3 it is counted; a service going to 1 drops
  // the count to 0.
  ASSERT_EQ(harbek.Call("sstate mixed " + Svc(2) + " 2"), kOk);
  ASSERT_EQ(harbek.Call("sactive mixed 3"), kOk);
  EXPECT_EQ(harbek.Call("snum"), kOk + " count=1");
  ASSERT_EQ(harbek.Call("sstate mixed " + Svc(1) + " 1"), kOk);
  EXPECT_EQ(Starting(harbek.CallList("sget"), "entry")[0],
            "entry mixed proto=TCP state=1 refs=2 objects=2 active=0");
  // Two references of one service, then one removal: the entry stays.
  ASSERT_EQ(harbek.Call("sadd mixed " + Svc(2) + " TCP"), kOk);
  ASSERT_EQ(harbek.Call("sremove mixed " + Svc(2)), kOk);
  EXPECT_EQ(Starting(harbek.CallList("sget"), "entry").size(), 1u);
  // A null service removes all services of the client.
  ASSERT_EQ(harbek.Call("sremove mixed -"), kOk);
  EXPECT_EQ(harbek.CallList("sget"), std::vector<std::string>{kOk + " count=0"});
  EXPECT_EQ(harbek.Call("sxml"), kOk + " <CorvaleInfoList></CorvaleInfoList>");

  // The XML's active-host flag: an HTTP client in state 2 with another
  // service than the physical connection has 1, with only that service 0.
  ASSERT_EQ(harbek.Call("sadd web " + std::string(kPhysical) + " HTTP"), kOk);
  ASSERT_EQ(harbek.Call("sstate web " + std::string(kPhysical) + " 2"), kOk);
  EXPECT_EQ(harbek.Call("sxml"),
            kOk +
                " <CorvaleInfoList><CorvaleInfo><Name>web</Name><Connectstate>2</Connectstate>"
                "<ActiveHost>0</ActiveHost></CorvaleInfo></CorvaleInfoList>");
  ASSERT_EQ(harbek.Call("sadd web " + Svc(9) + " HTTP"), kOk);
  ASSERT_EQ(harbek.Call("sstate web " + Svc(9) + " 2"), kOk);
  EXPECT_EQ(harbek.Call("sxml"),
            kOk +
                " <CorvaleInfoList><CorvaleInfo><Name>web</Name><Connectstate>2</Connectstate>"
                "<ActiveHost>1</ActiveHost></CorvaleInfo></CorvaleInfoList>");
}

// One computer as client and server of itself (HTTP is the protocol that
// may name the own computer): the client side's object named after the
// server reaches the server side's active-host count through the agent, by
// the query when the client is added and by the sink's events after.
TEST_F(KetterlyDiscoveryTest, ClientActiveHostCountComesFromTheClientsDiscoveryObjects) {
  Driver corvale;
  auto server_side = std::make_unique<Driver>();
  Driver& harbek = *server_side;
  const std::string me = Computer();
  ASSERT_EQ(harbek.Call("sinit"), kOk);
  ASSERT_EQ(corvale.Call("cadd " + me + " " + Svc(7) + " HTTP 7"), kOk);
  ASSERT_EQ(corvale.Call("crstate " + me + " " + Svc(7) + " 2 1 7"), kOk);
  ASSERT_EQ(harbek.Call("sadd " + me + " " + Svc(1) + " HTTP"), kOk);
  EXPECT_EQ(Starting(harbek.CallList("sget"), "entry")[0],
            "entry " + me + " proto=HTTP state=0 refs=1 objects=1 active=1");
  // A second active use updates the object: the sink's event brings 2.
  ASSERT_EQ(corvale.Call("cadd " + me + " " + Svc(8) + " HTTP 8"), kOk);
  ASSERT_EQ(corvale.Call("crstate " + me + " " + Svc(8) + " 2 1 8"), kOk);
  EXPECT_TRUE(ClientEntryShows(harbek, "active=2"));
  // An object named after another server changes nothing here.
  ASSERT_EQ(corvale.Call("cadd OTHERSERVER " + Svc(9) + " TCP 9"), kOk);
  ASSERT_EQ(corvale.Call("crstate OTHERSERVER " + Svc(9) + " 2 1 9"), kOk);
  EXPECT_EQ(corvale.CallList("odilist").size(), 2u);
  EXPECT_TRUE(ClientEntryShows(harbek, "active=2"));
  // Removing the entry removes its object: the count goes to 0.
  for (const char* use : {" 7", " 8"}) {
    const std::string removed = corvale.Call("cremove " + me + " " + Svc(std::atoi(use)) + use);
    ASSERT_TRUE(removed == kOk || removed == kFalse) << removed;
  }
  EXPECT_TRUE(ClientEntryShows(harbek, "active=0"));
  EXPECT_EQ(harbek.Call("sfree"), kOk);
  server_side.reset();
  // The last process with the server map removes this computer's objects.
  ASSERT_EQ(corvale.Call("cinit"), kOk);
  ASSERT_EQ(corvale.Call("cfree"), kOk);
  EXPECT_TRUE(corvale.CallList("odilist").empty());
}

TEST_F(InstanceTest, ThirdProcessReceivesTheClientListAfterEachStructuralChange) {
  Driver harbek;
  Driver watcher;
  ASSERT_EQ(harbek.Call("sinit"), kOk);
  // The first delivery comes before the registration returns.
  EXPECT_EQ(watcher.Call("watch A"), "A <CorvaleInfoList></CorvaleInfoList>");
  std::string registered = watcher.NextLine(kWait);
  ASSERT_EQ(registered.substr(0, 14), kOk + " ");
  const std::string handle = registered.substr(registered.find("handle=") + 7);

  const std::string client = "<CorvaleInfoList><CorvaleInfo><Name>client</Name>";
  struct Step {
    std::string command;
    std::string xml;  // empty: a reference change, nothing is sent
  } steps[] = {
      {"sadd client " + std::string(kPhysical) + " HTTP",
       client + "<Connectstate>0</Connectstate><ActiveHost>0</ActiveHost></CorvaleInfo></"
                "CorvaleInfoList>"},
      {"sstate client " + std::string(kPhysical) + " 2",
       client + "<Connectstate>2</Connectstate><ActiveHost>0</ActiveHost></CorvaleInfo></"
                "CorvaleInfoList>"},
      {"sadd client " + Svc(5) + " HTTP", ""},
      {"sstate client " + Svc(5) + " 2", client + "<Connectstate>2</Connectstate><ActiveHost>1</"
                                                  "ActiveHost></CorvaleInfo></CorvaleInfoList>"},
      {"sactive client 2", client + "<Connectstate>2</Connectstate><ActiveHost>1</ActiveHost></"
                                    "CorvaleInfo></CorvaleInfoList>"},
      {"sactive client 3", ""},
      {"sactive client 3", ""},
      {"sactive client 0", client + "<Connectstate>2</Connectstate><ActiveHost>1</ActiveHost></"
                                    "CorvaleInfo></CorvaleInfoList>"},
      {"sremove client " + Svc(5), ""},
      {"sremove client " + std::string(kPhysical), "<CorvaleInfoList></CorvaleInfoList>"},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(harbek.Call(step.command), kOk) << step.command;
    // A message that should not have come would stand before the next one.
    if (!step.xml.empty()) { EXPECT_EQ(watcher.NextLine(kWait), "A " + step.xml) << step.command; }
  }
  ASSERT_EQ(harbek.Call("sactive client 0"), kNotFound);

  // The process that offers the pipe ends: one error text, no further list.
  harbek.child().Kill();
  harbek.child().Wait(kWait);
  EXPECT_EQ(watcher.NextLine(kWait), "A <OnError><HRESULT>-2147467259</HRESULT></OnError>");
  EXPECT_EQ(watcher.Call("unwatch " + handle), kOk);
  EXPECT_EQ(watcher.Call("unwatch " + handle), kInvalid);
}

TEST_F(InstanceTest, RegistrationWithoutAnOfferedPipeFailsAfterOneRetry) {
  Driver watcher;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(watcher.Call("watch B"),
            Hr(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + " handle=(nil)");
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  EXPECT_EQ(watcher.Call("unwatch 0x1234"), kInvalid);
}

TEST_F(InstanceTest, TwoRegistrationsShareOnePipeAndTheOtherStaysInformed) {
  Driver harbek;
  Driver watcher;
  ASSERT_EQ(harbek.Call("sinit"), kOk);
  ASSERT_EQ(watcher.Call("watch A"), "A <CorvaleInfoList></CorvaleInfoList>");
  std::string first = watcher.NextLine(kWait);
  ASSERT_EQ(watcher.Call("watch B"), "B <CorvaleInfoList></CorvaleInfoList>");
  ASSERT_EQ(watcher.NextLine(kWait).substr(0, 13), kOk);
  ASSERT_EQ(watcher.Call("unwatch " + first.substr(first.find("handle=") + 7)), kOk);
  ASSERT_EQ(harbek.Call("sadd lone " + Svc(1) + " TCP"), kOk);
  EXPECT_EQ(watcher.NextLine(kWait),
            "B <CorvaleInfoList><CorvaleInfo><Name>lone</Name><Connectstate>0</Connectstate>"
            "<ActiveHost>0</ActiveHost></CorvaleInfo></CorvaleInfoList>");
  EXPECT_EQ(harbek.Call("sfree"), kOk);
}

}  // namespace
