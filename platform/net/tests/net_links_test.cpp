// The adapter lists: address texts and adapter ids, the description files
// below a replaced system root, and the IP helper lists of a test host.
#include "platform/net/net_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/net/ip_adapters.h"
#include "platform/net/system_root.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"

using namespace std::chrono_literals;

namespace zyl::platform {
using zyl::test::ChildHear;
using zyl::test::ChildSay;

namespace {

TEST(MacTexts, FormatAndParse) {
  std::vector<uint8_t> mac;
  ASSERT_TRUE(ParseMacText("00:1b:2C:3d:4E:5f", &mac));
  EXPECT_EQ(MacText(mac), "00:1B:2C:3D:4E:5F");
  EXPECT_EQ(MacText(mac, '-'), "00-1B-2C-3D-4E-5F");
  ASSERT_TRUE(ParseMacText("00-1B-2C-3D-4E-5F", &mac));
  // Refused in turn: empty text, no separators, a last byte of one digit, a letter that is no hex
  // digit, and an empty group.
  for (const char* bad : {"", "001B2C3D4E5F", "00:1B:2C:3D:4E:5", "00:1B:2C:3D:4E:5G", "00::1B"})
    EXPECT_FALSE(ParseMacText(bad, &mac)) << bad;
}

TEST(AdapterIds, StablePerAddressAndName) {
  const std::vector<uint8_t> a{0, 1, 2, 3, 4, 5}, b{0, 1, 2, 3, 4, 6};
  const std::string id = AdapterGuid(a, "eth0");
  EXPECT_EQ(id, AdapterGuid(a, "eth0"));
  EXPECT_NE(id, AdapterGuid(b, "eth0"));
  // A bond and its port can share one hardware address, as in the replaced root below, so the name
  // has to count as well.
  EXPECT_NE(id, AdapterGuid(a, "bond0"));
  ASSERT_EQ(id.size(), 38u);
  EXPECT_EQ(id.front(), '{');
  // A braced GUID has 36 characters plus two braces. Index 15 is the first digit of the third
  // group (brace, 8 digits, dash, 4 digits, dash), where a UUID keeps its version; 5 is the
  // name-based one.
  EXPECT_EQ(id[15], '5');
}

void Write(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(path) << text;
}

TEST(SystemLinks, ReadFromAReplacedRoot) {
  zyl::test::TempInstance instance;
  const std::string root = instance.root();
  const std::string net = root + "/sys/class/net";
  for (const char* name : {"lo", "bond0", "ens3"}) {
    ASSERT_EQ(system(("mkdir -p " + net + "/" + name).c_str()), 0);
  }
  ASSERT_EQ(system(("mkdir -p " + net + "/ens3/bonding_slave " + root + "/drivers/e1000e " + root +
                    "/devices/ens3").c_str()), 0);
  Write(net + "/lo/ifindex", "1\n");
  Write(net + "/lo/type", "772\n");
  Write(net + "/bond0/ifindex", "5\n");
  Write(net + "/bond0/type", "1\n");
  Write(net + "/bond0/address", "52:54:00:aa:bb:01\n");
  // bond0 gets neither a device link nor a carrier file; the checks below expect its driver from
  // DEVTYPE and its carrier as false.
  Write(net + "/bond0/uevent", "DEVTYPE=bond\nINTERFACE=bond0\n");
  Write(net + "/bond0/flags", "0x1403\n");
  Write(net + "/ens3/ifindex", "2\n");
  Write(net + "/ens3/type", "1\n");
  Write(net + "/ens3/address", "52:54:00:aa:bb:01\n");
  Write(net + "/ens3/carrier", "1\n");
  Write(net + "/ens3/operstate", "up\n");
  // The port shows the bond's address, ending in 01, as its current one; its own, ending in 02,
  // stands in this file. bond0 has no such file, so its permanent address is expected to equal the
  // current one.
  Write(net + "/ens3/bonding_slave/perm_hwaddr", "52:54:00:aa:bb:02\n");
  ASSERT_EQ(symlink("../bond0", (net + "/ens3/master").c_str()), 0);
  ASSERT_EQ(symlink((root + "/devices/ens3").c_str(), (net + "/ens3/device").c_str()), 0);
  // Two links lead to the driver: ens3/device to devices/ens3, and its driver entry to
  // drivers/e1000e, whose last path part is the name expected.
  ASSERT_EQ(symlink((root + "/drivers/e1000e").c_str(), (root + "/devices/ens3/driver").c_str()), 0);

  SetSystemRoot(root);
  const std::vector<SystemLink> links = ReadSystemLinks();
  // Put back before the first check: a failed ASSERT leaves the test at once, and later tests
  // would go on reading this temporary tree.
  SetSystemRoot("");
  ASSERT_EQ(links.size(), 3u);
  // The expected order follows ifindex 1, 2, 5; by name bond0 would come first.
  EXPECT_EQ(links[0].name, "lo");
  const SystemLink& port = links[1];
  EXPECT_EQ(port.name, "ens3");
  EXPECT_EQ(port.master, "bond0");
  EXPECT_EQ(port.driver, "e1000e");
  EXPECT_TRUE(port.carrier);
  EXPECT_EQ(MacText(port.address), "52:54:00:AA:BB:01");
  EXPECT_EQ(MacText(port.permanent_address), "52:54:00:AA:BB:02");
  const SystemLink& bond = links[2];
  EXPECT_EQ(bond.driver, "bond");
  EXPECT_FALSE(bond.carrier);
  EXPECT_EQ(bond.flags, 0x1403u);
  EXPECT_EQ(MacText(bond.permanent_address), "52:54:00:AA:BB:01");
  EXPECT_EQ(SystemRoot(), "/");
}

std::string Narrow(const WCHAR* text) { return text ? Utf16ToUtf8Lossy(text) : "(null)"; }

// Lists the three IP helper views, one line per adapter, then obeys
// "down <index>" / "up <index>" lines until "end".
ZYL_CHILD(adapter_report) {
  // Each view is asked for its size first and then filled. A failing call is reported to the
  // parent, and the comma expression makes the lambda return false.
  auto report = [] {
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return ChildSay("info size failed"), false;
    std::vector<unsigned char> buffer(size);
    auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
    if (GetAdaptersInfo(info, &size) != ERROR_SUCCESS) return ChildSay("info failed"), false;
    for (auto* a = info; a; a = a->Next) {
      std::vector<uint8_t> mac(a->Address, a->Address + a->AddressLength);
      ChildSay(std::string("info ") + a->Description + " " + a->AdapterName + " " + a->IpAddressList.IpAddress.String +
               " " + a->IpAddressList.IpMask.String + " " + a->GatewayList.IpAddress.String + " " +
               std::to_string(a->Type) + " " + MacText(mac) + " " + std::to_string(a->Index));
    }
    size = 0;
    if (GetAdaptersAddresses(2 /* AF_INET */, 0, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW)
      return ChildSay("addresses size failed"), false;
    // The buffer is reused and may move, so info must not be followed beyond this point.
    buffer.assign(size, 0);
    auto* addresses = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    if (GetAdaptersAddresses(2, 0, nullptr, addresses, &size) != ERROR_SUCCESS) return ChildSay("addresses failed"), false;
    for (auto* a = addresses; a; a = a->Next)
      ChildSay("addr " + Narrow(a->FriendlyName) + " " + a->AdapterName + " " + std::to_string(a->OperStatus) + " " +
               std::to_string(a->FirstUnicastAddress ? a->FirstUnicastAddress->OnLinkPrefixLength : 0));
    size = 0;
    if (GetInterfaceInfo(nullptr, &size) != ERROR_INSUFFICIENT_BUFFER) return ChildSay("interfaces size failed"), false;
    buffer.assign(size, 0);
    auto* interfaces = reinterpret_cast<PIP_INTERFACE_INFO>(buffer.data());
    if (GetInterfaceInfo(interfaces, &size) != ERROR_SUCCESS) return ChildSay("interfaces failed"), false;
    for (LONG k = 0; k < interfaces->NumAdapters; ++k)
      ChildSay("if " + std::to_string(interfaces->Adapter[k].Index) + " " + Narrow(interfaces->Adapter[k].Name));
    ChildSay("done");
    return true;
  };
  if (!report()) return 2;
  while (auto line = ChildHear(20s)) {
    std::istringstream words(*line);
    std::string verb;
    int index = 0;
    words >> verb >> index;
    if (verb == "end") return 0;
    if (verb == "report") {
      if (!report()) return 3;
      continue;
    }
    // A verb other than "up" that gets this far takes the link down.
    ChildSay("set " + std::to_string(SetLinkAdminState(index, verb == "up")));
  }
  return 4;
}

// Lines of one report, by their first two words ("info eth0", "addr eth0", ...).
std::map<std::string, std::string> ReadReport(zyl::test::ChildProcess& child) {
  std::map<std::string, std::string> lines;
  // Stops at "done" or after 10 s without a line, so the map may be partial; a missing key then
  // reads as an empty string through operator[].
  while (auto line = child.ReadLine(10s)) {
    if (*line == "done") break;
    std::istringstream words(*line);
    std::string kind, name;
    words >> kind >> name;
    lines[kind + " " + name] = *line;
  }
  return lines;
}

TEST(IpHelperLists, ATestHostsAdaptersWithAddressGatewayAndState) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork network(1);
  ASSERT_TRUE(network.ok()) << network.error();
  const std::string ns = network.Namespace(0);
  ASSERT_EQ(system(("ip -n " + ns + " route add default via 10.213.0.254").c_str()), 0);
  ASSERT_EQ(system(("ip -n " + ns + " addr add 10.214.0.1/16 dev eth0").c_str()), 0);

  auto child = network.StartChild(0, "adapter_report");
  auto report = ReadReport(child);
  ASSERT_TRUE(report.count("info eth0")) << "no eth0 in the report";
  EXPECT_EQ(report.count("info lo"), 0u);
  std::istringstream info(report["info eth0"]);
  std::string kind, name, guid, ip, mask, gateway, type, mac, index;
  // The order must match the fields of the child's info line; a space inside one would shift the
  // rest.
  info >> kind >> name >> guid >> ip >> mask >> gateway >> type >> mac >> index;
  EXPECT_EQ(ip, "10.213.0.1");
  EXPECT_EQ(mask, "255.255.255.0");
  EXPECT_EQ(gateway, "10.213.0.254");
  EXPECT_EQ(type, "6");
  EXPECT_EQ(mac.size(), 17u);
  // guid and index come from the info line, so these checks tie the three views together. 1 is the
  // operational status up, 24 the prefix length.
  EXPECT_EQ(report["addr eth0"], "addr eth0 " + guid + " 1 24");
  EXPECT_EQ(report["if " + index], "if " + index + " \\DEVICE\\TCPIP_" + guid);

  child.WriteLine("down " + index);
  EXPECT_EQ(child.ReadLine(10s).value_or("none"), "set 0");
  child.WriteLine("report");
  report = ReadReport(child);
  // Status 2 is down; the address with its prefix stays listed.
  EXPECT_EQ(report["addr eth0"], "addr eth0 " + guid + " 2 24");
  child.WriteLine("up 999999");
  EXPECT_EQ(child.ReadLine(10s).value_or("none"), "set " + std::to_string(ERROR_NOT_FOUND));
  child.WriteLine("end");
  // The child exits with 0 only after "end"; silence for 20 s gives 4.
  EXPECT_EQ(child.Wait(10s), 0);
}

}  // namespace
}  // namespace zyl::platform
