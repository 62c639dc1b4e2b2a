// The WMI request helper on a prepared system root: result capacity, null
// and array values, the classes and WQL forms it answers, and what it
// refuses.
#include "discovery/common/wmi_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/debug_output.h"
#include "common/diagnosis_link.h"
#include "common/tests/elsmere_double.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/net/net_links.h"
#include "platform/net/system_root.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::discovery {
namespace {

std::string Take(BSTR text) {
  std::string out = platform::Utf16ToUtf8Lossy(std::u16string_view(text ? text : u"", SysStringLen(text)));
  SysFreeString(text);
  return out;
}

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(path.substr(0, path.rfind('/')));
  std::ofstream(path) << text;
}

struct FakeLink {
  const char* name;
  int index;
  const char* mac;
  bool carrier;
  const char* master;
  const char* perm;
  const char* devtype;
};

// A computer with loopback, two plain ports, a bond of two ports and a
// bridge of one: six links besides loopback.
class WmiRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = instance_.root() + "/system";
    const FakeLink links[] = {
        {"lo", 1, "00:00:00:00:00:00", true, nullptr, nullptr, nullptr},
        {"eth0", 2, "52:54:00:00:00:10", true, nullptr, nullptr, nullptr},
        {"eth1", 3, "52:54:00:00:00:11", false, nullptr, nullptr, nullptr},
        {"bond0", 4, "52:54:00:00:00:20", true, nullptr, nullptr, "bond"},
        {"port1", 5, "52:54:00:00:00:20", true, "bond0", "52:54:00:00:00:20", nullptr},
        {"port2", 6, "52:54:00:00:00:20", false, "bond0", "52:54:00:00:00:21", nullptr},
        {"br0", 7, "52:54:00:00:00:30", true, nullptr, nullptr, "bridge"},
    };
    for (const FakeLink& l : links) {
      const std::string at = root_ + "/sys/class/net/" + l.name;
      Write(at + "/ifindex", std::to_string(l.index) + "\n");
      Write(at + "/type", l.index == 1 ? "772\n" : "1\n");
      Write(at + "/flags", l.index == 1 ? "0x9\n" : "0x1003\n");
      Write(at + "/address", std::string(l.mac) + "\n");
      Write(at + "/carrier", l.carrier ? "1\n" : "0\n");
      if (l.master) {
        ASSERT_EQ(symlink((std::string("../") + l.master).c_str(), (at + "/master").c_str()), 0);
      }
      if (l.perm) Write(at + "/bonding_slave/perm_hwaddr", std::string(l.perm) + "\n");
      if (l.devtype) Write(at + "/uevent", std::string("DEVTYPE=") + l.devtype + "\n");
    }
    std::filesystem::create_directories(root_ + "/drivers/e1000e");
    std::filesystem::create_directories(root_ + "/devices/eth0");
    ASSERT_EQ(symlink((root_ + "/devices/eth0").c_str(), (root_ + "/sys/class/net/eth0/device").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/drivers/e1000e").c_str(), (root_ + "/devices/eth0/driver").c_str()), 0);
    const std::string dmi = root_ + "/sys/class/dmi/id/";
    Write(dmi + "sys_vendor", "Example Systems\n");
    Write(dmi + "product_name", "Cabinet 7\n");
    Write(dmi + "product_serial", "SN-0042\n");
    Write(dmi + "board_version", "Rev B\n");
    Write(dmi + "bios_version", "1.2.3\n");
    Write(dmi + "bios_date", "03/14/2021\n");
    Write(root_ + "/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                     "VERSION_ID=\"12\"\nID=debian\n");
    platform::SetSystemRoot(root_);
  }
  void TearDown() override { platform::SetSystemRoot(""); }

  std::string Property(const CWMIResult& result, LONG index, const WCHAR* name, HRESULT* hr = nullptr) {
    BSTR text = nullptr;
    const HRESULT got = CWMIRequest::getPropertyString(result, index, name, &text);
    if (hr) *hr = got;
    return Take(text);
  }

  zyl::test::TempInstance instance_;
  std::string root_;
  CWMIRequest request_;
};

TEST_F(WmiRequestTest, CapacityBoundsTheRowsAndFewerRowsAreSFalse) {
  CWMIResult four(4);
  ASSERT_EQ(request_.doRequest(four, u"CIMV2", u"SELECT * FROM %ls", u"Win32_NetworkAdapter"), S_OK);
  EXPECT_EQ(four.getCount(), 4);
  EXPECT_EQ(four.getCapacity(), 4);

  CWMIResult many(128);
  ASSERT_EQ(request_.doRequest(many, u"WMI", u"SELECT * FROM MSNdis_EthernetCurrentAddress"), S_FALSE);
  EXPECT_EQ(many.getCount(), 6);

  CWMIResult two(4);
  ASSERT_EQ(request_.doRequest(two, u"CIMV2", u"SELECT * FROM Win32_NetworkAdapter WHERE MACAddress='%ls'",
                               u"52:54:00:00:00:20"),
            S_FALSE);
  EXPECT_EQ(two.getCount(), 3);
  EXPECT_EQ(Property(two, 0, u"DeviceID"), "bond0");
  BSTR text = nullptr;
  EXPECT_EQ(CWMIRequest::getPropertyString(two, -1, u"DeviceID", &text), E_POINTER);
  EXPECT_EQ(CWMIRequest::getPropertyString(two, 3, u"DeviceID", &text), E_POINTER);
}

TEST_F(WmiRequestTest, NetworkAdapterRows) {
  CWMIResult result(16);
  ASSERT_EQ(request_.doRequest(result, u"CIMV2",
                               u"SELECT * FROM Win32_NetworkAdapter WHERE AdapterTypeId=0 and ServiceName!='PSched'"),
            S_FALSE);
  // Only links with a service name pass the comparison: eth0 (its driver),
  // bond0 and br0 (their device types).
  std::vector<std::string> names;
  for (LONG k = 0; k < result.getCount(); ++k) names.push_back(Property(result, k, u"NetConnectionID"));
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "bond0", "br0"}));
  EXPECT_EQ(Property(result, 0, u"ServiceName"), "e1000e");
  EXPECT_EQ(Property(result, 0, u"MACAddress"), "52:54:00:00:00:10");
  EXPECT_EQ(Property(result, 0, u"NetConnectionStatus"), "2");
  EXPECT_EQ(Property(result, 0, u"GUID"), platform::AdapterGuid({0x52, 0x54, 0, 0, 0, 0x10}, "eth0"));
  EXPECT_EQ(Property(result, 0, u"__PATH").find("\\root\\cimv2:Win32_NetworkAdapter.DeviceID=\"eth0\"") !=
                std::string::npos,
            true);

  CWMIResult ports(16);
  ASSERT_EQ(request_.doRequest(ports, u"cimv2", u"SELECT DeviceID, GUID FROM Win32_NetworkAdapter WHERE DeviceID='PORT2'"),
            S_FALSE);
  ASSERT_EQ(ports.getCount(), 1);
  EXPECT_EQ(Property(ports, 0, u"GUID"), platform::AdapterGuid({0x52, 0x54, 0, 0, 0, 0x21}, "port2"));
  HRESULT hr = S_OK;
  EXPECT_EQ(Property(ports, 0, u"MACAddress", &hr), "");
  EXPECT_EQ(hr, WBEM_E_NOT_FOUND);
  EXPECT_EQ(Property(ports, 0, u"ServiceName", &hr), "");
}

TEST_F(WmiRequestTest, DriverInstancesCarryTheBondsAddressAndTheCarrier) {
  CWMIResult addresses(16), states(16);
  ASSERT_EQ(request_.doRequest(addresses, u"WMI", u"SELECT * FROM MSNdis_EthernetCurrentAddress"), S_FALSE);
  ASSERT_EQ(request_.doRequest(states, u"WMI", u"SELECT * FROM MSNDIS_MediaConnectStatus"), S_FALSE);
  ASSERT_EQ(addresses.getCount(), 6);
  std::map<std::string, std::string> mac_of;
  for (LONG k = 0; k < addresses.getCount(); ++k) {
    VARIANT embedded;
    VariantInit(&embedded);
    ASSERT_EQ(CWMIRequest::getPropertyVariant(addresses, k, u"NdisCurrentAddress", &embedded), S_OK);
    ASSERT_EQ(embedded.vt, VT_UNKNOWN);
    IWbemClassObject* object = nullptr;
    ASSERT_EQ(embedded.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&object)), S_OK);
    VARIANT address;
    VariantInit(&address);
    ASSERT_EQ(object->Get(u"Address", 0, &address, nullptr, nullptr), S_OK);
    ASSERT_EQ(address.vt, VT_ARRAY | VT_UI1);
    std::string text;
    for (LONG i = 0; i < 6; ++i) {
      BYTE b = 0;
      ASSERT_EQ(SafeArrayGetElement(address.parray, &i, &b), S_OK);
      char pair[4];
      std::snprintf(pair, sizeof(pair), "%02x", b);
      text += pair;
    }
    mac_of[Property(addresses, k, u"InstanceName")] = text;
    VariantClear(&address);
    object->Release();
    VariantClear(&embedded);
  }
  EXPECT_EQ(mac_of["bond0"], "525400000020");
  EXPECT_EQ(mac_of["port1"], "525400000020");
  EXPECT_EQ(mac_of["port2"], "525400000020");
  EXPECT_EQ(mac_of.count("lo"), 0u);
  std::map<std::string, std::string> status;
  for (LONG k = 0; k < states.getCount(); ++k)
    status[Property(states, k, u"InstanceName")] = Property(states, k, u"NdisMediaConnectStatus");
  EXPECT_EQ(status["eth0"], "0");
  EXPECT_EQ(status["eth1"], "1");
  EXPECT_EQ(status["port2"], "1");
}

TEST_F(WmiRequestTest, ComputerDescriptionClasses) {
  struct Case {
    const char16_t* query;
    const char16_t* property;
    const char* text;
    HRESULT hr;
  } cases[] = {
      {u"SELECT * FROM Win32_ComputerSystem", u"Manufacturer", "Example Systems", S_OK},
      {u"SELECT * FROM Win32_ComputerSystem", u"Model", "Cabinet 7", S_OK},
      {u"SELECT * FROM Win32_ComputerSystemProduct", u"IdentifyingNumber", "SN-0042", S_OK},
      {u"SELECT * FROM Win32_BaseBoard", u"SerialNumber", "(NULL)", HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
      {u"SELECT * FROM Win32_BaseBoard", u"Version", "Rev B", S_OK},
      {u"SELECT * FROM Win32_BIOS", u"SMBIOSBIOSVersion", "1.2.3", S_OK},
      {u"SELECT * FROM Win32_BIOS", u"ReleaseDate", "20210314000000.000000+000", S_OK},
      {u"SELECT Version FROM Win32_OperatingSystem", u"Version", "12", S_OK},
      {u"SELECT Version FROM Win32_OperatingSystem", u"Caption", "", WBEM_E_NOT_FOUND},
      {u"SELECT * FROM Win32_OperatingSystem", u"Caption", "Debian GNU/Linux 12 (bookworm)", S_OK},
  };
  for (const Case& c : cases) {
    CWMIResult result(128);
    ASSERT_EQ(request_.doRequest(result, u"CIMV2", u"%ls", c.query), S_FALSE);
    ASSERT_EQ(result.getCount(), 1);
    HRESULT hr = S_OK;
    EXPECT_EQ(Property(result, 0, c.property, &hr), c.text) << platform::Utf16ToUtf8Lossy(c.query);
    EXPECT_EQ(hr, c.hr);
  }
  CWMIResult os(1);
  ASSERT_EQ(request_.doRequest(os, u"CIMV2", u"SELECT * FROM Win32_OperatingSystem"), S_OK);
  const std::string install = Property(os, 0, u"InstallDate");
  EXPECT_EQ(install.size(), 25u) << install;
}

TEST_F(WmiRequestTest, OtherQueriesAndNamespacesAreRefused) {
  struct Case {
    const char16_t* name_space;
    const char16_t* query;
    HRESULT hr;
  } cases[] = {
      {u"CIMV2", u"SELECT * FROM Win32_Process", WBEM_E_INVALID_QUERY},
      {u"WMI", u"SELECT * FROM Win32_NetworkAdapter", WBEM_E_INVALID_QUERY},
      {u"CIMV2", u"DELETE FROM Win32_NetworkAdapter", WBEM_E_INVALID_QUERY},
      {u"CIMV2", u"SELECT * FROM Win32_NetworkAdapter WHERE Nonsense=1", WBEM_E_INVALID_QUERY},
      {u"CIMV2", u"SELECT Nonsense FROM Win32_NetworkAdapter", WBEM_E_INVALID_QUERY},
      {u"CIMV2", u"SELECT * FROM Win32_NetworkAdapter WHERE Name LIKE '%eth%'", WBEM_E_INVALID_QUERY},
      {u"CIMV2", u"SELECT * FROM Win32_NetworkAdapter WHERE DeviceID='eth0", WBEM_E_INVALID_QUERY},
      {u"CIMV2", u"SELECT * FROM Win32_NetworkAdapter extra", WBEM_E_INVALID_QUERY},
      {u"default", u"SELECT * FROM Win32_NetworkAdapter", WBEM_E_INVALID_NAMESPACE},
  };
  for (const Case& c : cases) {
    CWMIResult result(4);
    EXPECT_EQ(request_.doRequest(result, c.name_space, u"%ls", c.query), c.hr) << platform::Utf16ToUtf8Lossy(c.query);
    EXPECT_EQ(result.getCount(), 0);
  }
  const std::u16string long_query(5000, u'x');
  CWMIResult result(4);
  EXPECT_EQ(request_.doRequest(result, u"CIMV2", u"%ls", long_query.c_str()), E_INVALIDARG);
}

TEST_F(WmiRequestTest, MethodsNameOnlyExistingAdaptersAndChangeNothingOnAPreparedRoot) {
  struct Case {
    const char16_t* path;
    const char16_t* method;
    HRESULT hr;
  } cases[] = {
      {u"Win32_NetworkAdapter.DeviceID=\"eth0\"", u"Disable", WBEM_E_NOT_SUPPORTED},
      {u"\\\\PC\\root\\cimv2:Win32_NetworkAdapter.DeviceID=\"eth1\"", u"Enable", WBEM_E_NOT_SUPPORTED},
      {u"Win32_NetworkAdapter.DeviceID=\"eth9\"", u"Disable", WBEM_E_NOT_FOUND},
      {u"Win32_NetworkAdapter.DeviceID=\"lo\"", u"Disable", WBEM_E_NOT_FOUND},
      {u"Win32_NetworkAdapter.DeviceID=\"eth0\" or 1", u"Disable", WBEM_E_INVALID_OBJECT_PATH},
      {u"Win32_NetworkAdapter.DeviceID=\"e\"th0\"", u"Disable", WBEM_E_INVALID_OBJECT_PATH},
      {u"Win32_Process.Handle=\"1\"", u"Terminate", WBEM_E_INVALID_OBJECT_PATH},
      {u"Win32_NetworkAdapter.DeviceID=\"eth0\"", u"Reset", WBEM_E_INVALID_METHOD},
  };
  for (const Case& c : cases)
    EXPECT_EQ(request_.execMethod(u"CIMV2", c.path, c.method), c.hr) << platform::Utf16ToUtf8Lossy(c.path);
}

TEST(WmiValues, VariantTexts) {
  struct Case {
    VARTYPE vt;
    LONGLONG value;
    const char* text;
  } cases[] = {
      {VT_EMPTY, 0, "(EMPTY)"}, {VT_NULL, 0, "(NULL)"},  {VT_I2, -7, "-7"},          {VT_I1, -1, "-1"},
      {VT_UI1, 200, "200"},      {VT_I4, -100000, "-100000"}, {VT_UI2, 65535, "65535"}, {VT_UI4, 4000000000LL, "4000000000"},
      {VT_BOOL, -1, "TRUE"},     {VT_BOOL, 0x100, "FALSE"}, {VT_R8, 0, "Unknown(5)"},
  };
  for (const Case& c : cases) {
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    v.llVal = c.value;
    if (c.vt == VT_UI4) v.ulVal = static_cast<ULONG>(c.value);
    BSTR text = nullptr;
    ASSERT_EQ(CWMIRequest::variantToString(v, &text), S_OK);
    EXPECT_EQ(Take(text), c.text) << c.vt;
  }
  // A text array: the non-empty elements, each but the last element followed by a tab.
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 3);
  const char16_t* elements[] = {u"a", u"", u"b"};
  for (LONG k = 0; k < 3; ++k) {
    BSTR e = SysAllocString(elements[k]);
    SafeArrayPutElement(array, &k, e);
    SysFreeString(e);
  }
  VARIANT list;
  VariantInit(&list);
  list.vt = VT_ARRAY | VT_BSTR;
  list.parray = array;
  BSTR text = nullptr;
  ASSERT_EQ(CWMIRequest::variantToString(list, &text), S_OK);
  EXPECT_EQ(Take(text), "a\tb");
  VariantClear(&list);
  // Long texts are cut to 1023 characters.
  VARIANT big;
  VariantInit(&big);
  big.vt = VT_BSTR;
  big.bstrVal = SysAllocString(std::u16string(3000, u'x').c_str());
  ASSERT_EQ(CWMIRequest::variantToString(big, &text), S_OK);
  EXPECT_EQ(SysStringLen(text), 1023u);
  SysFreeString(text);
  VariantClear(&big);
}

std::mutex g_lines_lock;
std::vector<std::u16string> g_lines;
void Capture(const WCHAR* text) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.emplace_back(text);
}

class CountingRequest : public CWMIRequest {
 public:
  HRESULT onObject(IWbemClassObject* object, LONG index) override {
    indexes.push_back(index);
    return CWMIRequest::onObject(object, index);
  }
  std::vector<LONG> indexes;
};

TEST_F(WmiRequestTest, ForEachObjectReportsPropertiesToTheDebuggerOutput) {
  g_lines.clear();
  const DebugOutputSink previous = SetDebugOutputSink(Capture);
  CountingRequest counting;
  EXPECT_EQ(counting.forEachObject(u"CIMV2", u"SELECT * FROM Win32_BaseBoard"), 1);
  counting.setFlags(CWMIRequest::kReportEmpty);
  EXPECT_EQ(counting.forEachObject(u"CIMV2", u"SELECT * FROM Win32_BaseBoard"), 1);
  EXPECT_EQ(counting.forEachObject(u"CIMV2", u"SELECT * FROM Nothing"), 0);
  SetDebugOutputSink(previous);
  EXPECT_EQ(counting.indexes, (std::vector<LONG>{0, 0}));
  std::vector<std::string> lines;
  for (const auto& l : g_lines) lines.push_back(platform::Utf16ToUtf8Lossy(l));
  const std::string rule = std::string(56, '-') + "\n";
  EXPECT_EQ(lines, (std::vector<std::string>{rule, "Version : Rev B\n", rule, "Manufacturer : (NULL)\n",
                                             "Product : (NULL)\n", "SerialNumber : (NULL)\n",
                                             "Version : Rev B\n"}));
}

// Runs a query that is refused and writes every traced line, then "DONE".
ZYL_CHILD(wmi_refused_query_trace) {
  CWMIRequest request;
  CWMIResult result(4);
  request.doRequest(result, u"CIMV2", u"%ls", u"SELECT * FROM Win32_Process WHERE Name LIKE '%d%s%%'");
  HMODULE library = LoadLibraryW(u"Elsmere_x64.dll");
  auto state = library ? reinterpret_cast<ElsmereDoubleStateFn>(GetProcAddress(library, "ElsmereDoubleState"))
                       : nullptr;
  if (state) {
    std::lock_guard<std::mutex> hold(state()->lock);
    for (const ElsmereDoubleLine& line : state()->lines) {
      std::u16string text = line.text;
      while (!text.empty() && text.back() == u'\n') text.pop_back();
      zyl::test::ChildSay(std::to_string(line.type) + " " + platform::Utf16ToUtf8Lossy(text));
    }
  }
  // Ends the link while the stand-in still stands.
  zyl::internal::ElsmereDisconnect();
  zyl::test::ChildSay("DONE");
  return 0;
}

TEST(WmiTraces, ARefusedQueryIsTracedWithItsPercentSignsAsTheyStand) {
  zyl::test::TempInstance instance;
  auto child = zyl::test::ChildProcess::StartProgram(
      zyl::test::SelfExe(), zyl::test::ChildArguments("wmi_refused_query_trace", {}),
      {std::string("ZYL_LIB_DIR=") + ELSMERE_DOUBLE_DIR});
  std::vector<std::string> lines;
  while (auto line = child.ReadLine(std::chrono::seconds(20))) {
    if (*line == "DONE") break;
    lines.push_back(*line);
  }
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "1 CWMIRequest::execQuery: pWmiServ->ExecQuery(WQL, SELECT * FROM Win32_Process WHERE Name "
                       "LIKE '%d%s%%') failed! (0x80041017)"}));
}

}  // namespace
}  // namespace zyl::discovery
