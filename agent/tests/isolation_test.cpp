// Taking the server off the network: which links go down and when, what
// is remembered for the next start, the watch on the isolation event, and
// the real links of a test host.
#include "agent/isolation.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>

#include <chrono>
#include <cstring>
#include <thread>

#include "agent/agent_helpers.h"
#include "agent/tests/command_test_host.h"
#include "common/brevant_sec_attributes.h"
#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/oleaut/bstr.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/wait.h"
#include "platform/net/net_links.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace zyl::agent {
namespace {

using test::Narrow;

void PutText(const WCHAR* key, const WCHAR* name, const std::string& value) {
  ASSERT_EQ(CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, key, name, platform::Utf8ToUtf16Lossy(value).c_str()), S_OK);
}

// The value, or "absent".
std::string RegistryText(const WCHAR* key, const WCHAR* name) {
  BSTR text = nullptr;
  if (FAILED(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, key, name, &text))) return "absent";
  // The stored text includes its terminating zero.
  std::string result = Narrow(std::u16string(text));
  SysFreeString(text);
  return result;
}

class FakeLinks : public ILinkControl {
 public:
  FakeLinks() {
    links = {{1, "lo", std::vector<uint8_t>(6, 0), true},
             {2, "eth0", {2, 0, 0, 0, 0, 1}, false},
             {3, "eth1", {2, 0, 0, 0, 0, 2}, false},
             {4, "eth2", {2, 0, 0, 0, 0, 3}, false},
             {5, "eth3", {2, 0, 0, 0, 0, 4}, false}};
  }
  DWORD ReadLinks(std::vector<IsolationLink>* out) override {
    if (unreadable) return ERROR_ACCESS_DENIED;
    *out = links;
    return ERROR_SUCCESS;
  }
  DWORD SetLinkUp(int index, bool up) override {
    std::lock_guard<std::mutex> lock(lock_);
    for (const IsolationLink& link : links) {
      if (link.index == index) calls_.push_back(link.name + (up ? " up" : " down"));
    }
    return failing.count(index) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(lock_);
    return calls_;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.clear();
  }

  std::vector<IsolationLink> links;
  std::set<int> failing;
  bool unreadable = false;

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

std::vector<BYTE> AdapterList(DWORD count, const std::vector<MacAddress>& addresses) {
  std::vector<BYTE> list(kIsolationListBytes, 0);
  std::memcpy(list.data(), &count, 4);
  for (size_t i = 0; i < addresses.size() && 4 + 6 * (i + 1) <= list.size(); ++i) {
    std::memcpy(list.data() + 4 + 6 * i, addresses[i].data(), 6);
  }
  return list;
}

class AgentIsolationTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    PutText(kDiscoveryKey, u"LocalMAC", "02-00-00-00-00-01");
    PutText(kRedundantLanKey, u"MAC", "02:00:00:00:00:02");
    ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"NetworkIsolationDelay", 500), S_OK);
  }
  FakeLinks links;
};

TEST_F(AgentIsolationTest, TheSystemBusRedundancyLanAndListedLinksGoDownAfterTheDelay) {
  CNetworkIsolation isolation(&links);
  // Listed: eth2, loopback's address and one that no link has.
  const std::vector<BYTE> list = AdapterList(3, {{2, 0, 0, 0, 0, 3}, {0, 0, 0, 0, 0, 0}, {2, 9, 9, 9, 9, 9}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(isolation.ShutdownNetwork(true, list.data()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);  // a delay of 500 counts as 2000
  EXPECT_EQ(links.Calls(), (std::vector<std::string>{"eth0 down", "eth1 down", "eth2 down"}));
  EXPECT_TRUE(isolation.InProgress());
  EXPECT_EQ(RegistryText(kDisabledNicsKey, u"DisabledNICs"), "eth0;eth1;eth2;");

  links.Forget();
  EXPECT_TRUE(isolation.ShutdownNetwork(false, nullptr));
  EXPECT_EQ(links.Calls(), (std::vector<std::string>{"eth0 up", "eth1 up", "eth2 up"}));
  EXPECT_FALSE(isolation.InProgress());
  EXPECT_EQ(RegistryText(kDisabledNicsKey, u"DisabledNICs"), "absent");
}

TEST_F(AgentIsolationTest, AnIsolationThatTookNothingDownIsNotDone) {
  CNetworkIsolation isolation(&links);
  links.failing = {2, 3};
  EXPECT_FALSE(isolation.ShutdownNetwork(true, nullptr));
  EXPECT_EQ(links.Calls(), (std::vector<std::string>{"eth0 down", "eth1 down"}));
  EXPECT_FALSE(isolation.InProgress());
  EXPECT_EQ(RegistryText(kDisabledNicsKey, u"DisabledNICs"), "absent");

  // No address that any link has.
  links.Forget();
  links.failing.clear();
  PutText(kDiscoveryKey, u"LocalMAC", "not a mac address");
  CRegistryUtil::deleteValue(HKEY_LOCAL_MACHINE, kRedundantLanKey, u"MAC");
  EXPECT_FALSE(isolation.ShutdownNetwork(true, nullptr));
  EXPECT_TRUE(links.Calls().empty());
}

TEST_F(AgentIsolationTest, AStopOrAShutdownCancelsAPendingIsolation) {
  CNetworkIsolation isolation(&links);
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(isolation.ShutdownNetwork(true, nullptr, stop));
  CloseHandle(stop);
  SetSystemShuttingDown(true);
  EXPECT_FALSE(isolation.ShutdownNetwork(true, nullptr));
  SetSystemShuttingDown(false);
  EXPECT_TRUE(links.Calls().empty());
  EXPECT_FALSE(isolation.InProgress());
}

TEST_F(AgentIsolationTest, TheListIsReadWithinTheMappingAndAtMost165Entries) {
  std::vector<MacAddress> many;
  for (int i = 0; i < 300; ++i) many.push_back({2, 1, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  const struct {
    DWORD count;
    size_t size;
    size_t used;
  } cases[] = {{300, kIsolationListBytes, 165}, {0xFFFFFFFF, kIsolationListBytes, 165}, {2, kIsolationListBytes, 2},
               {0, kIsolationListBytes, 0},     {5, 16, 2},  {5, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::vector<BYTE> list = AdapterList(c.count, many);
    const std::vector<MacAddress> used = CNetworkIsolation::ListedAddresses(list.data(), c.size);
    ASSERT_EQ(used.size(), c.used);
    for (size_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], many[i]);
  }
  EXPECT_TRUE(CNetworkIsolation::ListedAddresses(nullptr, 1000).empty());
}

TEST_F(AgentIsolationTest, MacSettingTexts) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"02-00-5E-a0-ff-01", true}, {"02:00:5E:a0:ff:01 ", true}, {"02.00.5E.a0.ff.01", true},
               {"02-00-5E-a0-ff-0", false}, {"0G-00-5E-a0-ff-01", false}, {"", false}};
  for (const auto& c : cases) {
    MacAddress address{};
    EXPECT_EQ(CNetworkIsolation::ParseMacSetting(platform::Utf8ToUtf16Lossy(c.text), &address), c.ok) << c.text;
    if (c.ok) { EXPECT_EQ(address, (MacAddress{2, 0, 0x5E, 0xA0, 0xFF, 1})); }
  }
}

TEST_F(AgentIsolationTest, ReEnablingKeepsOnlyWhatCouldNotBeEnabled) {
  CNetworkIsolation isolation(&links);
  // Nothing remembered: nothing happens, nothing is written.
  EXPECT_TRUE(isolation.ReEnableNetwork());
  EXPECT_TRUE(links.Calls().empty());
  EXPECT_EQ(RegistryText(kDisabledNicsKey, u"DisabledNICs"), "absent");

  // eth1 fails; eth9 no longer exists; "eth3" is now another adapter.
  PutText(kDisabledNicsKey, u"DisabledNICs", "eth0;;eth1;eth9;eth3;");
  PutText(kDisabledNicsKey, u"DisabledNICAddresses",
          "02:00:00:00:00:01;02:00:00:00:00:02;02:00:00:00:00:09;02:00:00:00:00:07;");
  links.failing = {3};
  EXPECT_TRUE(isolation.ReEnableNetwork());
  EXPECT_EQ(links.Calls(), (std::vector<std::string>{"eth0 up", "eth1 up"}));
  EXPECT_EQ(RegistryText(kDisabledNicsKey, u"DisabledNICs"), "eth1;");
  EXPECT_EQ(RegistryText(kDisabledNicsKey, u"DisabledNICAddresses"), "02:00:00:00:00:02;");

  // Links that cannot be read: everything is kept for the next try.
  links.unreadable = true;
  EXPECT_TRUE(isolation.ReEnableNetwork());
  EXPECT_EQ(RegistryText(kDisabledNicsKey, u"DisabledNICs"), "eth1;");
}

// The watch thread of one test; stopped and joined when the test ends.
class Watch {
 public:
  explicit Watch(CNetworkIsolation* isolation) : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, isolation] { isolation->ShutdownNetworkThreadProc(stop_); });
  }
  ~Watch() {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
  }

 private:
  HANDLE stop_;
  std::thread thread_;
};

// Mode bits of the named object's file whose name holds `name`; -1 when none.
int ObjectFileMode(const std::string& root, const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(zyl::test::ObjectScopeDir(root, "global"), error)) {
    if (entry.path().filename().string().find(name) == std::string::npos) continue;
    struct stat info {};
    if (stat(entry.path().c_str(), &info) == 0) return static_cast<int>(info.st_mode & 0777);
  }
  return -1;
}

TEST_F(AgentIsolationTest, OnlyTheAgentsOwnUserMaySetTheIsolationEvent) {
  CNetworkIsolation isolation(&links);
  Watch watch(&isolation);
  // The file of an object appears before its creator has given it its
  // rights; an object that opens is complete.
  const auto opens = [](HANDLE handle) {
    if (!handle) return false;
    CloseHandle(handle);
    return true;
  };
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return opens(OpenEventW(SYNCHRONIZE, FALSE, kIsolationEventName)); }, 10s));
  const int mode = ObjectFileMode(root(), "IsolateServerOnFault");
  ASSERT_GE(mode, 0);
  EXPECT_EQ(mode & 077, 0) << std::oct << mode;
  // The list stays open to the product's group, whose redundancy control fills it.
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return opens(OpenFileMappingW(FILE_MAP_READ, FALSE, kIsolationListName)); }, 10s));
  const int list_mode = ObjectFileMode(root(), "IsolationNetworkAdapterList");
  ASSERT_GE(list_mode, 0);
  EXPECT_NE(list_mode & 070, 0) << std::oct << list_mode;
}

TEST_F(AgentIsolationTest, TheWatchFollowsTheIsolationEvent) {
  // Set before the watch starts: reset at its start, nothing is isolated.
  CBrevantSecAttributes attributes;
  HANDLE early = CreateEventW(attributes, TRUE, TRUE, kIsolationEventName);
  ASSERT_NE(early, nullptr);
  CNetworkIsolation isolation(&links);
  Watch watch(&isolation);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return WaitForSingleObject(early, 0) == WAIT_TIMEOUT; }, 10s));
  CloseHandle(early);

  // The redundancy control lists eth3, 300 entries claimed.
  HANDLE mapping = nullptr;
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return (mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, kIsolationListName)) != nullptr; }, 10s));
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kIsolationListBytes);
  ASSERT_NE(view, nullptr);
  const std::vector<BYTE> list = AdapterList(300, {{2, 0, 0, 0, 0, 4}});
  std::memcpy(view, list.data(), list.size());
  UnmapViewOfFile(view);
  CloseHandle(mapping);

  HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, kIsolationEventName);
  ASSERT_NE(event, nullptr);
  const auto set_at = std::chrono::steady_clock::now();
  SetEvent(event);
  const std::vector<std::string> down = {"eth0 down", "eth1 down", "eth3 down"};
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return links.Calls() == down; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - set_at, 2000ms);
  EXPECT_TRUE(isolation.InProgress());

  links.Forget();
  ResetEvent(event);
  const std::vector<std::string> up = {"eth0 up", "eth1 up", "eth3 up"};
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return links.Calls() == up; }, 10s));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return !isolation.InProgress(); }, 10s));
  CloseHandle(event);
}

// In a test host: the agent's side with the real links of the host.
// "down" isolates the host's eth0 and holds; "up" is a fresh start.
ZYL_CHILD(isolation_host) {
  std::vector<platform::NetAdapter> adapters;
  if (platform::ReadNetlinkAdapters(&adapters) != ERROR_SUCCESS) return 2;
  const auto state = [](const char* name) {
    std::vector<platform::NetAdapter> now;
    platform::ReadNetlinkAdapters(&now);
    for (const auto& adapter : now) {
      if (adapter.name == name) return std::string(name) + ((adapter.flags & IFF_UP) ? " up" : " down");
    }
    return std::string(name) + " missing";
  };
  CNetworkIsolation isolation;
  if (args.at(0) == "down") {
    for (const auto& adapter : adapters) {
      if (adapter.name == "eth0") PutText(kDiscoveryKey, u"LocalMAC", platform::MacText(adapter.address, '-'));
    }
    const bool done = isolation.ShutdownNetwork(true, nullptr);
    zyl::test::ChildSay(std::string(done ? "isolated" : "failed") + ", " + state("eth0") + ", " + state("lo"));
    zyl::test::ChildHear(30s);
    return 0;
  }
  isolation.ReEnableNetwork();
  zyl::test::ChildSay(state("eth0") + ", " + RegistryText(kDisabledNicsKey, u"DisabledNICs"));
  return 0;
}

TEST(AgentIsolationHostTest, AnIsolatedHostComesBackAtTheNextStartAfterACrash) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  zyl::test::ChildProcess agent = net.StartChild(0, "isolation_host", {"down"});
  EXPECT_EQ(agent.ReadLine(20s).value_or("no answer"), "isolated, eth0 down, lo up");
  agent.Kill(SIGKILL);
  EXPECT_TRUE(agent.Wait(10s).has_value());

  zyl::test::ChildProcess restarted = net.StartChild(0, "isolation_host", {"up"});
  EXPECT_EQ(restarted.ReadLine(20s).value_or("no answer"), "eth0 up, absent");
  EXPECT_EQ(restarted.Wait(10s), 0);
}

}  // namespace
}  // namespace zyl::agent
