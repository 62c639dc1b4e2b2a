// Discovery records and the getters that read them (object and computer
// forms, names with fewer colons, missing fields, null records), and the
// helper set's rules that callers depend on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry_util.h"
#include "discovery/odi_library.h"
#include "discovery/odi_record.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/net/ip_adapters.h"
#include "platform/module/library_binding.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::discovery::CODIRecord;
using zyl::test::Narrow;

std::string Show(const WCHAR* text) { return text ? Narrow(text) : std::string("(null)"); }

const WCHAR kObject[] =
    u"<Object><Header><FQName>PC1:ZylMonitor:Application1:7</FQName><IP>10.0.0.5</IP><Mask>255.255.255.0</Mask>"
    u"<Domain>PLANT</Domain><IPSegment>10.0.0.0/24</IPSegment><SecMode>0x10002</SecMode><Visible>0</Visible>"
    u"<ObjectID>42</ObjectID></Header><Data><State>Running</State><Port>7</Port></Data></Object>";

class ScarrowInstance : public zyl::test::InstanceTest {};

struct GetterCase {
  const char* what;
  const WCHAR* xml;
  bool object;
  const char* name;
  const char* type;
  const char* computer;
  const char* fq;
  const char* state;
  LONG id;
  bool visible;
  const char* ip;
  DWORD secMode;
};

TEST(ScarrowRecords, GettersReadWhatTheItemGave) {
  const GetterCase cases[] = {
      {"object", kObject, true, "Application1", "ZylMonitor", "PC1", "PC1:ZylMonitor:Application1:7", "Running", 42,
       false, "10.0.0.5", 0x10002},
      {"two colons leave the name out", u"<O><Header><FQName>PC1:Type1:Name1</FQName></Header></O>", true, "(null)",
       "Type1", "PC1", "PC1:Type1:Name1", "(null)", static_cast<LONG>(0xCCCCCCCC), true, "(null)", 0},
      {"no colon", u"<O><Header><FQName>PC1</FQName><Visible>x</Visible></Header></O>", true, "(null)", "(null)",
       "(null)", "PC1", "(null)", static_cast<LONG>(0xCCCCCCCC), true, "(null)", 0},
      {"computer", u"<C><Computer>PCB</Computer><IP>10.0.0.9</IP><IPMask>255.0.0.0</IPMask><SecMode>3</SecMode>"
                   u"<State>Online</State></C>",
       false, "(null)", "(null)", "(null)", "(null)", "Online", 0, false, "10.0.0.9", 3},
      {"unparseable", u"<broken", true, "(null)", "(null)", "(null)", "(null)", "(null)", 0, false, "(null)", 0},
  };
  for (const GetterCase& c : cases) {
    CODIRecord record = c.object ? CODIRecord::FromObject(c.xml) : CODIRecord::FromComputer(c.xml);
    void* r = &record;
    EXPECT_EQ(Show(odi_getObjectName(r)), c.name) << c.what;
    EXPECT_EQ(Show(odi_getObjectType(r)), c.type) << c.what;
    EXPECT_EQ(Show(odi_getObjectComputer(r)), c.computer) << c.what;
    EXPECT_EQ(Show(odi_getObjectFQName(r)), c.fq) << c.what;
    EXPECT_EQ(Show(odi_getObjectState(r)), c.state) << c.what;
    EXPECT_EQ(odi_getObjectID(r), c.id) << c.what;
    EXPECT_EQ(odi_isOjectVisible(r), c.visible) << c.what;
    EXPECT_EQ(Show(odi_getComputerIP(r)), c.ip) << c.what;
    EXPECT_EQ(odi_getComputerSecMode(r), c.secMode) << c.what;
  }
}

TEST(ScarrowRecords, NullRecordsAndProperties) {
  EXPECT_EQ(Show(odi_getObjectName(nullptr)), "");
  EXPECT_EQ(Show(odi_getComputerDomain(nullptr)), "");
  EXPECT_EQ(odi_getObjectID(nullptr), 0);
  EXPECT_FALSE(odi_isOjectVisible(nullptr));
  EXPECT_EQ(odi_getComputerSecMode(nullptr), 0u);
  BSTR value = nullptr;
  EXPECT_EQ(odi_getObjectProperty(nullptr, u"State", &value), E_POINTER);

  CODIRecord record = CODIRecord::FromObject(kObject);
  EXPECT_EQ(odi_getObjectProperty(&record, u"State", nullptr), E_POINTER);
  ASSERT_EQ(odi_getObjectProperty(&record, u"State", &value), S_OK);
  EXPECT_EQ(Show(value), Show(odi_getObjectState(&record)));
  SysFreeString(value);
  value = nullptr;
  ASSERT_EQ(odi_getComputerProperty(&record, u"Header/Domain", &value), S_OK);
  EXPECT_EQ(Show(value), "PLANT");
  SysFreeString(value);
  value = nullptr;
  EXPECT_EQ(odi_getObjectProperty(&record, u"Missing", &value), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(Show(odi_getObjectData(&record)), "<Data><State>Running</State><Port>7</Port></Data>");
}

TEST_F(ScarrowInstance, HelpersForAddressesMacsTicksAndNames) {
  using namespace zyl::discovery;
  EXPECT_EQ(ipStringToAddress(u"192.168.0.1"), 0x0100A8C0u);
  EXPECT_EQ(ipStringToAddress(u"10.1.2"), 0u);
  EXPECT_EQ(ipStringToAddress(u"1.2.3.4x"), 0u);
  EXPECT_EQ(ipStringToAddress(nullptr), 0u);
  EXPECT_EQ(Narrow(AddressText(0x0100A8C0u)), "192.168.0.1");
  WCHAR segment[32];
  formatIPSegment(ipStringToAddress(u"192.168.17.9"), ipStringToAddress(u"255.255.255.0"), segment, 32);
  EXPECT_EQ(Narrow(segment), "192.168.17.0/24");
  formatIPSegment(ipStringToAddress(u"10.0.0.1"), 0, segment, 32);
  EXPECT_EQ(Narrow(segment), "0.0.0.0/0");
  EXPECT_TRUE(isSameMacAddress(u"00-1A-2B-3C-4D-5E", u"00:1a:2b:3c:4d:5e"));
  EXPECT_FALSE(isSameMacAddress(u"00-1A-2B-3C-4D-5F", u"00:1a:2b:3c:4d:5e"));
  EXPECT_EQ(getTickDifference(10, 5), 0xFFFFFFFAu);
  EXPECT_EQ(getTickDifference(5, 10), 5u);
  EXPECT_EQ(parseHexOrDecimal(u"0x1F"), 31u);
  EXPECT_EQ(parseHexOrDecimal(u"17"), 17u);
  EXPECT_EQ(Narrow(resolveComputerAlias(u"local")), Narrow(getLocalComputerName()));
  EXPECT_EQ(Narrow(resolveComputerAlias(u"PCX")), "PCX");
  const std::u16string identity = ProcessIdentity();
  EXPECT_NE(identity.find(u"[PID:"), std::u16string::npos);
  EXPECT_EQ(identity.find(u'/'), std::u16string::npos);
}



TEST_F(ScarrowInstance, RemoteCommunicationBlockedOnlyUntilSettled) {
  using zyl::CRegistryUtil;
  using zyl::discovery::kDiscoveryKey;
  // No values: blocked, SecureCommunication settled as 0 and nothing else.
  EXPECT_TRUE(zyl::discovery::isRemoteCommunicationBlocked());
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecureCommunication", 7), 0u);
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 7), 7u);
  // Security by default off: RemoteCommunication is written, not blocked.
  CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecurityByDefault", 0);
  EXPECT_FALSE(zyl::discovery::isRemoteCommunicationBlocked());
  EXPECT_EQ(CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 7), 1u);
}

}  // namespace

namespace {

// The first adapter of this computer with a hardware address, "%02x" pairs
// joined by `separator`; empty when there is none.
std::u16string FirstMac(WCHAR separator) {
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return u"";
  std::vector<BYTE> buffer(size);
  auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
  if (GetAdaptersInfo(info, &size) != ERROR_SUCCESS) return u"";
  for (; info; info = info->Next) {
    if (info->AddressLength != 6) continue;
    bool zero = true;
    for (int i = 0; i < 6; ++i) zero = zero && info->Address[i] == 0;
    if (zero) continue;
    std::u16string mac;
    for (int i = 0; i < 6; ++i) {
      static const char16_t kDigits[] = u"0123456789abcdef";
      if (i) mac += separator;
      mac += kDigits[info->Address[i] >> 4];
      mac += kDigits[info->Address[i] & 15];
    }
    return mac;
  }
  return u"";
}

TEST_F(ScarrowInstance, WithoutMonitorAndMapTheAdapterListIsEmpty) {
  BSTR list = nullptr;
  ASSERT_EQ(odi_getNetworkAdapterList(&list), S_OK);
  EXPECT_EQ(Narrow(list), "<NetworkAdapterList></NetworkAdapterList>");
  SysFreeString(list);
}

TEST_F(ScarrowInstance, ChoosingTheAdapterInUseOrAnUnknownOneSendsNothing) {
  WCHAR buffer[64] = {};
  EXPECT_EQ(odi_getNetworkAdapter(buffer, 64), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // No agent is registered here: an answer other than these would have
  // needed the agent.
  EXPECT_EQ(odi_setNetworkAdapter(u"02-00-5E-AA-BB-CC"), E_INVALIDARG);
  EXPECT_EQ(odi_setNetworkAdapter(u""), E_INVALIDARG);
  const std::u16string mac = FirstMac(u'-');
  if (mac.empty()) { GTEST_SKIP() << "no adapter with a hardware address"; }
  ASSERT_EQ(zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, zyl::discovery::kDiscoveryKey, u"LocalMAC", mac.c_str()),
            S_OK);
  EXPECT_EQ(odi_getNetworkAdapter(buffer, 64), S_OK);
  EXPECT_EQ(Narrow(buffer), Narrow(mac));
  // The same adapter written another way.
  std::u16string upper = FirstMac(u':');
  for (auto& c : upper)
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
  EXPECT_EQ(odi_setNetworkAdapter(upper.c_str()), S_FALSE);
  // Another adapter would be asked of the agent, which is not registered.
  zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, zyl::discovery::kDiscoveryKey, u"LocalMAC", u"02:00:5E:00:00:01");
  EXPECT_TRUE(FAILED(odi_setNetworkAdapter(upper.c_str())));
}

}  // namespace

namespace {

// Callers bind the library by name ("Scarrow_x64.dll"), as the ping library
// does: every entry point it needs is there under its C name.
TEST(ScarrowLibrary, LoadsByNameWithItsEntryPoints) {
  void* entries[8] = {};
  const zyl::platform::LibraryEntryPoint table[] = {
      zyl::platform::RequiredEntry("odi_registerType", &entries[0]),
      zyl::platform::RequiredEntry("odi_unregisterType", &entries[1]),
      zyl::platform::RequiredEntry("odi_sendCommand", &entries[2]),
      zyl::platform::RequiredEntry("odi_enumObjectList", &entries[3]),
      zyl::platform::RequiredEntry("odi_getObjectInfo", &entries[4]),
      zyl::platform::RequiredEntry("odi_getObjectComputer", &entries[5]),
      zyl::platform::RequiredEntry("odi_getObjectID", &entries[6]),
      zyl::platform::RequiredEntry("odi_advise2", &entries[7]),
  };
  zyl::platform::LibraryBinding binding;
  ASSERT_EQ(binding.Bind(u"Scarrow_x64.dll", table, zyl::platform::LibraryPlace::kAsNamed), S_OK)
      << binding.failure();
  for (void* entry : entries) EXPECT_NE(entry, nullptr);
}

}  // namespace
