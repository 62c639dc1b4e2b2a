// GetServer and GetPrefixMap against the real service: fake first-level
// providers in process and as a local server, each offering IPutConfig2,
// IPutConfig, both or neither, and the classes that are not listed.
#include <gtest/gtest.h>

#include "distribution/config/tests/mirrick_fixture.h"
#include "platform/base/guid.h"

namespace mirrick_test {
namespace {

// The braced text form of a GUID is 38 characters, 39 with its terminator, so 40 always suffices
// and the result of StringFromGUID2 needs no check.
std::u16string IidText(REFIID iid) {
  WCHAR text[40] = {};
  StringFromGUID2(iid, text, 40);
  return text;
}

// Each test works on a freshly loaded configuration that lists seven fake providers and two
// servers. Tests add their own server types with Entry and then ask for the provider or the prefix
// map.
class ProviderTest : public MirrickTest {
 protected:
  void SetUp() override {
    MirrickTest::SetUp();
    config_ = NewConfig();
    ASSERT_EQ(config_->Load(Folder().c_str(), 0), S_OK);
    // CDCMap.1 and moniker:item stay out of this list on purpose: the table below expects
    // REGDB_E_CLASSNOTREG for them. FakeProvider.Refuses is in it, so its failure comes from the
    // provider and not from the list.
    for (const char16_t* name : {u"FakeProvider.Put2", u"FakeProvider.Put1", u"FakeProvider.Both",
                                 u"FakeProvider.None", u"FakeProvider.Refuses", u"FakeProviderLocal.Both",
                                 u"FakeProviderLocal.Put1"})
      ListProvider(name);
    // The server name and its host differ here, which lets the expected map PA=SRVMAP show that a
    // prefix yields the server's name and not PCM.
    ASSERT_EQ(config_->AddServerHost(B(u"SRVMAP"), B(u"PCM")), S_OK);
    // A server named "localhost", which the prefix map names this computer.
    ASSERT_EQ(config_->AddServerHost(B(u"localhost"), B(u"PCLH")), S_OK);
  }
  void TearDown() override {
    // The configuration goes before the base fixture is taken down, the reverse of the order in
    // SetUp.
    config_.reset();
    MirrickTest::TearDown();
  }
  // A server type whose first-level provider is `server` on `host`, with
  // the prefixes PA (SRVMAP) and LP (localhost).
  void Entry(const std::u16string& type, const std::u16string& server, const std::u16string& host, REFIID iid) {
    ASSERT_EQ(config_->AddServerType(B(type)), S_OK);
    ASSERT_EQ(config_->AddServerHost(B(server), B(host)), S_OK);
    ASSERT_EQ(config_->WriteFirstLevelServer(B(type), B(server), B(u""), B(IidText(iid))), S_OK);
    // Prefixes and servers are given in lower case, while the tests expect PA and SRVMAP in the
    // map.
    ASSERT_EQ(config_->AddServerPrefix(B(type), B(u"pa"), B(u"srvmap")), S_OK);
    ASSERT_EQ(config_->AddServerPrefix(B(type), B(u"lp"), B(u"localhost")), S_OK);
  }
  // The ICDCMap of GetPrefixMap for `type`.
  void PrefixMap(const std::u16string& type, ComPtr<ICDCMap>* map) {
    // A fatal assertion returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    IUnknown* unknown = nullptr;
    ASSERT_EQ(config_->GetPrefixMap(B(type), &unknown), S_OK);
    ASSERT_NE(unknown, nullptr);
    // The result is checked only after the release, so that a failing assertion does not leave a
    // reference behind.
    const HRESULT hr = unknown->QueryInterface(IID_ICDCMap, map->out_void());
    unknown->Release();
    ASSERT_EQ(hr, S_OK);
  }
  ComPtr<Config> config_;
};

TEST_F(ProviderTest, ProvidersGetTheConfigurationThroughTheirInterface) {
  const std::string me = Narrow(zyl::mirrick::CDistribConfig::ComputerName());
  // LP comes first although Entry adds pa before it, and localhost appears as the name of this
  // computer.
  const std::string map = "LP=" + me + ";PA=SRVMAP";
  // The iid serves twice: it is stored as the interface of the first-level server and queried
  // again on the returned object. It does not choose how the provider is configured: TB asks for
  // IPutConfig and still gets its configuration through PutConfig2.
  const struct {
    const char* name;
    std::u16string type, server, host;
    IID iid;
    HRESULT hr;
    std::u16string recorded_as;
    std::string recorded;
  } cases[] = {
      {"IPutConfig2, in process", u"T2", u"FakeProvider.Put2", u"localhost", IID_IPutConfig2, S_OK,
       u"FakeProvider.Put2", "PutConfig2 T2 mux " + map},
      {"IPutConfig, by its ProgID with @", u"T1", u"@FakeProvider.Put1", u"LOCALHOST", IID_IPutConfig, S_OK,
       u"FakeProvider.Put1", "PutConfig mux " + map},
      {"both: only IPutConfig2", u"TB", u"FakeProvider.Both", zyl::mirrick::CDistribConfig::ComputerName(),
       IID_IPutConfig, S_OK, u"FakeProvider.Both", "PutConfig2 TB mux " + map},
      {"neither: returned as it is", u"TN", u"FakeProvider.None", u"localhost", IID_IUnknown, S_OK,
       u"FakeProvider.None", "<none>"},
      {"a refused PutConfig", u"TR", u"FakeProvider.Refuses", u"localhost", IID_IPutConfig2, E_ACCESSDENIED,
       u"FakeProvider.Refuses.released", "1"},
      {"an interface the provider lacks", u"TX", u"FakeProvider.Put1", u"localhost", IID_ICDCMap, E_NOINTERFACE,
       u"FakeProvider.Put1", "PutConfig mux " + map},
      {"a registered class not listed", u"TU", u"CDCMap.1", u"localhost", IID_IUnknown, REGDB_E_CLASSNOTREG,
       u"CDCMap.1", "<none>"},
      {"a display name not listed", u"TD", u"moniker:item", u"localhost", IID_IUnknown, REGDB_E_CLASSNOTREG,
       u"moniker:item", "<none>"},
      {"both, as a local server", u"TL", u"FakeProviderLocal.Both", u"localhost", IID_IPutConfig2, S_OK,
       u"FakeProviderLocal.Both", "PutConfig2 TL mux " + map},
      {"IPutConfig, as a local server", u"TM", u"FakeProviderLocal.Put1", u"localhost", IID_IPutConfig, S_OK,
       u"FakeProviderLocal.Put1", "PutConfig mux " + map},
  };
  for (const auto& c : cases) {
    // T1 and TX use the same provider and expect the same record, so a record left by T1 could
    // hide that TX made no call.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFakeKey);
    Entry(c.type, c.server, c.host, c.iid);
    // A pointer that is neither null nor valid shows that a failing GetServer sets the result to
    // null itself.
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    HRESULT hr = config_->GetServer(B(c.type), &object);
    EXPECT_EQ(Hex(hr), Hex(c.hr)) << c.name;
    EXPECT_EQ(Recorded(c.recorded_as), c.recorded) << c.name;
    if (SUCCEEDED(hr)) {
      ASSERT_NE(object, nullptr) << c.name;
      // The returned pointer must already be that of the requested interface, so asking for it
      // again gives the same address. The query adds a reference of its own, hence two releases.
      void* same = nullptr;
      ASSERT_EQ(object->QueryInterface(c.iid, &same), S_OK) << c.name;
      EXPECT_EQ(same, static_cast<void*>(object)) << c.name;
      static_cast<IUnknown*>(same)->Release();
      object->Release();
    } else {
      EXPECT_EQ(object, nullptr) << c.name;
    }
  }
  IUnknown* object = nullptr;
  EXPECT_EQ(config_->GetServer(B(u"NOSUCH"), &object), E_INVALIDARG);
  // T2 is a complete type by now, so only the null result pointer can cause this failure.
  EXPECT_EQ(config_->GetServer(B(u"T2"), nullptr), E_INVALIDARG);
}

// A display name whose prefix is listed is bound through the platform's
// monikers, which know no "host:" prefix.
TEST_F(ProviderTest, AListedDisplayNameGoesToTheMonikers) {
  ListProvider(u"moniker:");
  // This is the same entry as the TD case above. With the prefix listed, the outcome changes from
  // REGDB_E_CLASSNOTREG to MK_E_SYNTAX, which shows that the name got past the list.
  Entry(u"TD", u"moniker:item", u"localhost", IID_IUnknown);
  IUnknown* object = nullptr;
  EXPECT_EQ(Hex(config_->GetServer(B(u"TD"), &object)), Hex(MK_E_SYNTAX));
  EXPECT_EQ(object, nullptr);
}

TEST_F(ProviderTest, ThePrefixMapOnItsOwn) {
  Entry(u"T2", u"FakeProvider.Put2", u"localhost", IID_IPutConfig2);
  ComPtr<ICDCMap> map;
  ASSERT_NO_FATAL_FAILURE(PrefixMap(u"T2", &map));
  INT count = 0;
  EXPECT_EQ(map->GetCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  BSTR value = nullptr;
  LONG found = 0;
  // The prefix was added as lp and is looked up as Lp, so the lookup must ignore case.
  EXPECT_EQ(map->Lookup(B(u"Lp"), &value, &found), S_OK);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Take(&value), Narrow(zyl::mirrick::CDistribConfig::ComputerName()));
  // A type without prefixes gives an empty map.
  ASSERT_NO_FATAL_FAILURE(PrefixMap(u"EMPTY", &map));
  // No type named EMPTY was ever added. GetPrefixMap still succeeds, whereas GetServer answers
  // E_INVALIDARG for the unknown NOSUCH.
  EXPECT_EQ(map->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(config_->GetPrefixMap(B(u"T2"), nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace mirrick_test
