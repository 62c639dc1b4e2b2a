// The WMI request helper for real, inside a test host: adapter rows of a
// veth pair and of a bond (or, where the kernel has no bonding, a bridge)
// of two veth ports, media state following the links, Disable and Enable.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "discovery/common/wmi_request.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/net/ip_adapters.h"
#include "platform/oleaut/bstr.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace zyl::discovery {
namespace {

using zyl::test::ChildHear;
using zyl::test::ChildSay;

std::string Text(const CWMIResult& result, LONG index, const WCHAR* name) {
  BSTR text = nullptr;
  CWMIRequest::getPropertyString(result, index, name, &text);
  std::string out = platform::Utf16ToUtf8Lossy(text ? text : u"");
  SysFreeString(text);
  return out;
}

// Answers "adapters", "media" and "disable NAME" / "enable NAME" with one
// line each (words separated by blanks), until "end".
ZYL_CHILD(wmi_host) {
  CWMIRequest request;
  while (auto line = ChildHear(30s)) {
    std::istringstream words(*line);
    std::string verb, name;
    words >> verb >> name;
    if (verb == "end") return 0;
    std::string answer;
    if (verb == "adapters") {
      CWMIResult result(64);
      HRESULT hr = request.doRequest(result, u"CIMV2", u"SELECT * FROM Win32_NetworkAdapter");
      answer = "hr=" + std::to_string(hr);
      for (LONG k = 0; k < result.getCount(); ++k)
        answer += " " + Text(result, k, u"DeviceID") + "," + Text(result, k, u"MACAddress") + "," +
                  Text(result, k, u"NetEnabled") + "," + Text(result, k, u"GUID");
    } else if (verb == "ids") {
      // The adapter ids of the IP helper's list, to compare with the GUIDs.
      ULONG size = 0;
      GetAdaptersInfo(nullptr, &size);
      std::vector<unsigned char> buffer(size);
      auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
      answer = "ids";
      if (GetAdaptersInfo(info, &size) == ERROR_SUCCESS)
        for (auto* a = info; a; a = a->Next) answer += std::string(" ") + a->Description + "," + a->AdapterName;
    } else if (verb == "media") {
      CWMIResult addresses(64), states(64);
      request.doRequest(addresses, u"WMI", u"SELECT * FROM MSNdis_EthernetCurrentAddress");
      request.doRequest(states, u"WMI", u"SELECT * FROM MSNDIS_MediaConnectStatus");
      answer = "media";
      for (LONG k = 0; k < states.getCount(); ++k)
        answer += " " + Text(states, k, u"InstanceName") + "," + Text(states, k, u"NdisMediaConnectStatus");
      answer += " instances=" + std::to_string(addresses.getCount());
    } else {
      const std::u16string path =
          u"Win32_NetworkAdapter.DeviceID=\"" + platform::Utf8ToUtf16Lossy(name) + u"\"";
      HRESULT hr = request.execMethod(u"CIMV2", path.c_str(), verb == "disable" ? u"Disable" : u"Enable");
      answer = "hr=" + std::to_string(hr);
    }
    ChildSay(answer);
  }
  return 2;
}

// "name,value" words of an answer line, by name.
std::map<std::string, std::string> Fields(const std::string& line, size_t value_at = 1) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  words >> word;
  while (words >> word) {
    std::vector<std::string> parts;
    std::istringstream split(word);
    for (std::string part; std::getline(split, part, ',');) parts.push_back(part);
    if (parts.size() > value_at) fields[parts[0]] = word.substr(parts[0].size() + 1);
  }
  return fields;
}

bool Ip(const std::string& args) { return system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

TEST(WmiRequestOnATestHost, AdaptersMediaStateAndMethods) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork network(1);
  ASSERT_TRUE(network.ok()) << network.error();
  const std::string n = "-n " + network.Namespace(0) + " ";
  ASSERT_TRUE(Ip(n + "link add va type veth peer name vb"));
  ASSERT_TRUE(Ip(n + "link add p1 type veth peer name q1"));
  ASSERT_TRUE(Ip(n + "link add p2 type veth peer name q2"));
  // Two ports of one aggregate: a bond where the kernel has bonding, else a
  // bridge (which takes the address of a port).
  const bool bond = Ip(n + "link add agg0 type bond mode active-backup");
  if (!bond) { ASSERT_TRUE(Ip(n + "link add agg0 type bridge")); }
  ASSERT_TRUE(Ip(n + "link set p1 master agg0") && Ip(n + "link set p2 master agg0"));
  for (const char* link : {"va", "vb", "p1", "p2", "q1", "q2", "agg0"}) ASSERT_TRUE(Ip(n + "link set " + link + " up"));

  auto child = network.StartChild(0, "wmi_host");
  auto ask = [&](const std::string& line) {
    child.WriteLine(line);
    return child.ReadLine(10s).value_or("(no answer)");
  };

  const std::string adapters = ask("adapters");
  ASSERT_EQ(adapters.rfind("hr=1 ", 0), 0u) << adapters;
  const auto rows = Fields(adapters);
  for (const char* link : {"eth0", "va", "vb", "p1", "p2", "q1", "q2", "agg0"}) EXPECT_EQ(rows.count(link), 1u) << link;
  EXPECT_EQ(rows.count("lo"), 0u);
  std::set<std::string> guids;
  for (const auto& row : rows) guids.insert(row.second.substr(row.second.rfind(',') + 1));
  EXPECT_EQ(guids.size(), rows.size());

  // The IP helper's list names every adapter by the same id.
  const auto ids = Fields(ask("ids"));
  EXPECT_EQ(ids.size(), rows.size());
  for (const auto& id : ids)
    EXPECT_EQ(rows.count(id.first) ? rows.at(id.first).substr(rows.at(id.first).rfind(',') + 1) : "", id.second)
        << id.first;

  // Two driver instances (the aggregate and a port) of one address.
  std::map<std::string, int> per_mac;
  for (const auto& row : rows) ++per_mac[row.second.substr(0, row.second.find(','))];
  const std::string agg_mac = rows.at("agg0").substr(0, rows.at("agg0").find(','));
  EXPECT_GE(per_mac[agg_mac], bond ? 3 : 2) << adapters;

  auto media = [&] { return Fields(ask("media")); };
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return media()["va"] == "0"; }, 10s)) << ask("media");
  EXPECT_NE(ask("media").find("instances=" + std::to_string(rows.size())), std::string::npos);

  // Media state follows the peer's link.
  ASSERT_TRUE(Ip(n + "link set vb down"));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return media()["va"] == "1"; }, 10s)) << ask("media");
  ASSERT_TRUE(Ip(n + "link set vb up"));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return media()["va"] == "0"; }, 10s)) << ask("media");

  // Disable and Enable act on the named link only.
  EXPECT_EQ(ask("disable vb"), "hr=0");
  EXPECT_EQ(Fields(ask("adapters"))["vb"].find(",FALSE,") != std::string::npos, true);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return media()["va"] == "1"; }, 10s));
  EXPECT_EQ(ask("enable vb"), "hr=0");
  EXPECT_EQ(Fields(ask("adapters"))["vb"].find(",TRUE,") != std::string::npos, true);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return media()["va"] == "0"; }, 10s));
  EXPECT_EQ(ask("disable nosuch"), "hr=" + std::to_string(WBEM_E_NOT_FOUND));

  child.WriteLine("end");
  EXPECT_EQ(child.Wait(10s), 0);
}

}  // namespace
}  // namespace zyl::discovery
