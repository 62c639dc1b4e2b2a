// Object-type providers against the real agent: objects created, changed
// and removed through CODIType and the handle functions, names refused
// before the agent is asked, the name's XML form, object lists, and type
// descriptions written to and removed from the registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry_util.h"
#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace {

using zyl::discovery::Text;
using zyl::test::Narrow;

constexpr HRESULT kInvalidName = static_cast<HRESULT>(0x8007007Bu);
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000Du);
const WCHAR kRunning[] = u"<Data><State>Running</State></Data>";

// "<FQName> <state> <visible>" of every object of `type`.
std::vector<std::string> Objects(const std::u16string& type) {
  std::vector<std::string> seen;
  const std::u16string filter = u"<Filter><Type>" + type + u"</Type></Filter>";
  odi_enumObjectList(
      u"TypeTest", filter.c_str(),
      [](void* context, void* record, const WCHAR*, const WCHAR*) -> HRESULT {
        static_cast<std::vector<std::string>*>(context)->push_back(Narrow(odi_getObjectFQName(record)) + " " +
                                                                    Narrow(odi_getObjectState(record)) + " " +
                                                                    (odi_isOjectVisible(record) ? "1" : "0"));
        return S_OK;
      },
      &seen);
  return seen;
}

class ScarrowTypeTest : public zyl::test::ScarrowAgentTest {
 protected:
  void SetUp() override {
    ScarrowAgentTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(RegisterAgent());
    local_ = Narrow(zyl::discovery::getLocalComputerName());
  }
  std::string local_;
};

TEST_F(ScarrowTypeTest, AProvidersObjectsAreCreatedChangedAndRemoved) {
  CODIType provider(u"PumpType", u"Server1");
  LONG id = -1;
  // The agent answers S_FALSE when its announcement found no network.
  ASSERT_TRUE(SUCCEEDED(
      provider.createObject(u"<N><Name>Pump1</Name><Unicity>5</Unicity><Visible>0</Visible></N>", kRunning, &id)));
  EXPECT_EQ(Objects(u"PumpType"), (std::vector<std::string>{local_ + ":PumpType:Pump1:5 Running 0"}));
  ASSERT_TRUE(SUCCEEDED(provider.setNewState(id, u"Stopped")));
  Text state;
  EXPECT_EQ(odi_getObjectInfo(u"TypeTest", id, u"State", state.out()), S_OK);
  EXPECT_EQ(Narrow(state.str()), "Stopped");

  // Without a unicity the agent's counter gives it; visible by default.
  LONG second = -1;
  ASSERT_TRUE(SUCCEEDED(provider.createObject(u"Pump2", kRunning, &second)));
  const std::vector<std::string> both = Objects(u"PumpType");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].rfind(local_ + ":PumpType:Pump2:", 0), 0u) << both[1];
  EXPECT_EQ(both[1].substr(both[1].size() - 10), " Running 1") << both[1];

  // Another provider's identity may not change them.
  CODIType stranger(u"OtherType", u"Server2");
  EXPECT_TRUE(FAILED(stranger.removeObject(id)));
  ASSERT_TRUE(SUCCEEDED(provider.removeObject(id)));
  ASSERT_TRUE(SUCCEEDED(provider.removeObject(second)));
  EXPECT_TRUE(Objects(u"PumpType").empty());
}

TEST_F(ScarrowTypeTest, InvalidNamesAndDataAreRefusedBeforeTheAgent) {
  CODIType provider(u"PumpType", u"Server1");
  LONG id = -1;
  for (const WCHAR* name : {u"a:b", u"a&b", u"a/b", u"a<b", u"a|b"})
    EXPECT_EQ(provider.createObject(name, kRunning, &id), kInvalidName) << Narrow(name);
  EXPECT_EQ(provider.createObject(u"Good", u"<Data><State>", &id), kInvalidData);
  EXPECT_EQ(provider.updateObject(1, u"not xml"), kInvalidData);
  EXPECT_EQ(provider.createObject(u"Good", kRunning, nullptr), E_POINTER);
  EXPECT_EQ(provider.createObject(u"<N><Unicity>1</Unicity></N>", kRunning, &id), E_INVALIDARG);
  EXPECT_EQ(provider.createObjectList(u"<List>", &id), E_INVALIDARG);
  EXPECT_EQ(odi_releaseType(nullptr), E_POINTER);
  EXPECT_EQ(odi_createObject(nullptr, u"Good", kRunning, &id), E_POINTER);
  EXPECT_EQ(odi_setNewState(nullptr, 1, u"On"), E_POINTER);
  EXPECT_TRUE(Objects(u"PumpType").empty());
}

TEST_F(ScarrowTypeTest, HandlesAndObjectLists) {
  void* provider = odi_initType(u"ListType", u"Server9");
  ASSERT_NE(provider, nullptr);
  LONG count = 2;
  ASSERT_TRUE(SUCCEEDED(odi_createObjectList(
      provider,
      u"<UBXObjectList><Object><ExtendedName><Name>L1</Name><Unicity>1</Unicity></ExtendedName><Data><State>On</State></Data>"
      u"</Object><Object><ExtendedName><Name>L2</Name><Unicity>2</Unicity></ExtendedName><Data><State>Off</State>"
      u"</Data></Object></UBXObjectList>",
      &count)));
  EXPECT_EQ(Objects(u"ListType"),
            (std::vector<std::string>{local_ + ":ListType:L1:1 On 1", local_ + ":ListType:L2:2 Off 1"}));
  LONG id = -1;
  ASSERT_TRUE(SUCCEEDED(odi_createObject(provider, u"H1", kRunning, &id)));
  EXPECT_TRUE(SUCCEEDED(odi_setNewState(provider, id, u"Idle")));
  EXPECT_TRUE(SUCCEEDED(odi_updateObject(provider, id, u"<Data><State>Busy</State></Data>")));
  EXPECT_TRUE(SUCCEEDED(odi_removeObject(provider, id)));
  EXPECT_EQ(odi_releaseType(provider), S_OK);
}

class ScarrowTypeRegistry : public zyl::test::InstanceTest {};

TEST_F(ScarrowTypeRegistry, DescriptionsAreWrittenAndRemoved) {
  const WCHAR* key = u"Software\\Halvorn\\ZYL\\Discovery\\KnownTypes\\PumpType";
  ASSERT_EQ(odi_registerType(u"<Type><Name>PumpType</Name><DLL>FakeServer.dll</DLL><StayResident>1</StayResident>"
                             u"<Description>Pumps</Description></Type>"),
            S_OK);
  DWORD values = 0;
  ASSERT_EQ(zyl::CRegistryUtil::getNumValues(HKEY_LOCAL_MACHINE, key, &values), S_OK);
  EXPECT_EQ(values, 4u);
  WCHAR text[64] = {};
  EXPECT_EQ(zyl::CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, key, u"Name", text, 64), S_OK);
  EXPECT_EQ(Narrow(text), "PumpType");

  // A type server outside the library directory is refused, nothing written.
  EXPECT_EQ(odi_registerType(u"<Type><Name>Evil</Name><DLL>/tmp/evil.so</DLL></Type>"), TYPE_E_CANTLOADLIBRARY);
  EXPECT_TRUE(FAILED(zyl::CRegistryUtil::getNumValues(
      HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery\\KnownTypes\\Evil", &values)));
  EXPECT_TRUE(FAILED(odi_registerType(u"<Type><DLL>x.dll</DLL></Type>")));
  EXPECT_EQ(odi_registerType(u"<Type><Name>..\\..\\Run</Name></Type>"), E_INVALIDARG);

  EXPECT_EQ(odi_unregisterType(u"PumpType"), S_OK);
  EXPECT_TRUE(FAILED(zyl::CRegistryUtil::getNumValues(HKEY_LOCAL_MACHINE, key, &values)));
  EXPECT_EQ(odi_unregisterType(nullptr), E_POINTER);
}

}  // namespace

namespace {

TEST_F(ScarrowTypeTest, ATypeRegisteredBeforeAnAgentRestartIsKnownAfterIt) {
  ASSERT_EQ(odi_registerType(u"<Type><Name>FakeType</Name><DLL>ZylFakeTypeServer.dll</DLL><StayResident>NO</StayResident></Type>"), S_OK);
  // The running agent read its types when it started; a new one reads them
  // again.
  kept_->Release();
  kept_ = nullptr;
  ASSERT_TRUE(AllProcessesEnded());
  kept_ = Agent();
  ASSERT_NE(kept_, nullptr);
  const std::u16string local = zyl::discovery::getLocalComputerName();
  Text result;
  LONG executor = -1;
  ASSERT_EQ(odi_sendCommand(u"ScarrowTypes", local.c_str(), u"FakeType", u"<Hello/>", 10000, result.out(), &executor),
            S_OK);
  EXPECT_EQ(executor, S_OK);
  EXPECT_EQ(Narrow(result.str()), "&lt;Reply&gt;&lt;Hello/&gt;&lt;/Reply&gt;");
}

// The agent's start-up delay (for a debugger to attach) holds it before it
// reads its types, for long enough that a client served at once would send
// its command to an agent that does not know them yet: the client that
// activated it is served only once it has started.
TEST_F(ScarrowTypeTest, AClientOfAStartingAgentIsServedOnlyOnceItKnowsItsTypes) {
  ASSERT_EQ(odi_registerType(u"<Type><Name>FakeType</Name><DLL>ZylFakeTypeServer.dll</DLL><StayResident>NO</StayResident></Type>"), S_OK);
  const DWORD delay_ms = 1500;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery", u"EnableDebug", REG_DWORD,
                            &delay_ms, sizeof delay_ms),
            ERROR_SUCCESS);
  kept_->Release();
  kept_ = nullptr;
  ASSERT_TRUE(AllProcessesEnded());
  kept_ = Agent();
  ASSERT_NE(kept_, nullptr);
  const std::u16string local = zyl::discovery::getLocalComputerName();
  Text result;
  LONG executor = -1;
  ASSERT_EQ(odi_sendCommand(u"ScarrowTypes", local.c_str(), u"FakeType", u"<Hello/>", 10000, result.out(), &executor),
            S_OK);
  EXPECT_EQ(executor, S_OK);
  EXPECT_EQ(Narrow(result.str()), "&lt;Reply&gt;&lt;Hello/&gt;&lt;/Reply&gt;");
}

}  // namespace

namespace {

TEST_F(ScarrowTypeRegistry, AFailedValueWriteIsReportedAndTheOthersStillWritten) {
  // A value name longer than the registry takes (16383 characters) fails to
  // be written; the values before and after it are written.
  const std::u16string tag(16384, u'V');
  const std::u16string description = u"<Type><Name>LongType</Name><" + tag + u">x</" + tag +
                                     u"><Description>After</Description></Type>";
  EXPECT_EQ(odi_registerType(description.c_str()), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  const WCHAR* key = u"Software\\Halvorn\\ZYL\\Discovery\\KnownTypes\\LongType";
  DWORD values = 0;
  ASSERT_EQ(zyl::CRegistryUtil::getNumValues(HKEY_LOCAL_MACHINE, key, &values), S_OK);
  EXPECT_EQ(values, 2u);
  WCHAR text[64] = {};
  EXPECT_EQ(zyl::CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, key, u"Description", text, 64), S_OK);
  EXPECT_EQ(Narrow(text), "After");
}

// Type, server id and a name given in XML form may hold markup characters:
// the object header carries them as text, so the agent stores them as given
// and no text adds elements to the header.
TEST_F(ScarrowTypeTest, MarkupInTypeServerAndNameStaysText) {
  CODIType provider(u"Tank&Co", u"<S1>");
  LONG id = -1;
  ASSERT_TRUE(SUCCEEDED(provider.createObject(
      u"<N><Name>P &lt;1&gt;&lt;/FQName&gt;&lt;Visible&gt;0</Name><Unicity>3</Unicity></N>",
      kRunning, &id)));
  struct Seen {
    std::vector<std::string> names, fq_names, visible;
  } seen;
  odi_enumObjectList(
      u"TypeTest", u"<Filter><Type>Tank&amp;Co</Type></Filter>",
      [](void* context, void* record, const WCHAR* name, const WCHAR*) -> HRESULT {
        auto* s = static_cast<Seen*>(context);
        s->names.push_back(Narrow(name ? name : u"(null)"));
        s->fq_names.push_back(Narrow(odi_getObjectFQName(record)));
        s->visible.push_back(odi_isOjectVisible(record) ? "1" : "0");
        return S_OK;
      },
      &seen);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"P <1></FQName><Visible>0"}));
  EXPECT_EQ(seen.fq_names,
            (std::vector<std::string>{local_ + ":Tank&Co:P <1></FQName><Visible>0:3"}));
  EXPECT_EQ(seen.visible, (std::vector<std::string>{"1"}));
  // The provider's identity with its markup is the object's owner.
  EXPECT_TRUE(SUCCEEDED(provider.setNewState(id, u"Stopped")));
  CODIType plain(u"Tank&amp;Co", u"&lt;S1&gt;");
  EXPECT_TRUE(FAILED(plain.removeObject(id)));
  EXPECT_TRUE(SUCCEEDED(provider.removeObject(id)));
}

}  // namespace
