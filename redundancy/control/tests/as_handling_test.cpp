// The module's AS providers over a double of the runtime's data manager and
// the real watch: the connection list with ignored channels, online edits,
// the release, and the plant-bus adapters of "AnlagenBusLanMac".
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/as_connection_watch.h"
#include "redundancy/control/as_handling.h"
#include "redundancy/control/tandrel_settings.h"
#include "tests/support/instance_fixture.h"

namespace zyl::redundancy {
namespace {

class FakeDataManager : public zyl::com::ObjectRoot,
                        public zyl::com::DualInterface<IQvDmRtConnState, kOstlinTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IQvDmRtConnState>,
                                            zyl::com::ImplementsVia<IDispatch, IQvDmRtConnState>>;
  struct Entry {
    std::u16string channel;
    LONG state;
  };

  // Gives back the reference that EnumConnections took on the last callback.
  void FinalRelease() override {
    if (online_ != nullptr) online_->Release();
  }
  // Lists the names in order, not all of connections, so a connection can have a channel and still
  // be absent from the list until an online edit brings it. A new callback replaces the one held
  // before. The two arrays run in parallel and pass to the caller.
  STDMETHODIMP EnumConnections(IQvDmRtConnOnlineEditCB* callback, VARIANT* names, VARIANT* states,
                               LONG* cookie) override {
    if (online_ != nullptr) online_->Release();
    online_ = callback;
    online_->AddRef();
    SAFEARRAY* n = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(order.size()));
    SAFEARRAY* s = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(order.size()));
    for (LONG i = 0; i < static_cast<LONG>(order.size()); ++i) {
      BSTR text = SysAllocString(order[i].c_str());
      SafeArrayPutElement(n, &i, text);
      SysFreeString(text);
      LONG state = connections[order[i]].state;
      SafeArrayPutElement(s, &i, &state);
    }
    V_VT(names) = VT_ARRAY | VT_BSTR;
    names->parray = n;
    V_VT(states) = VT_ARRAY | VT_I4;
    states->parray = s;
    *cookie = 77;
    return S_OK;
  }
  // Just notes the cookie, so that a test can compare it with the 77 handed out above. The
  // callback itself stays held until the object ends.
  STDMETHODIMP ReleaseOnlineEdit(LONG cookie) override {
    released_online.push_back(cookie);
    return S_OK;
  }
  // The callback is checked but not kept, so this double sends no state changes. The state
  // answered is 0 even for AS4, whose listed state is 3: a test that counts AS4 as disturbed
  // relies on the state from the list.
  STDMETHODIMP RegisterConnection(BSTR name, IQvDmRtConnStateChangeCB* callback, LONG* state,
                                  LONG* cookie) override {
    if (callback == nullptr) return E_POINTER;
    *state = 0;
    *cookie = ++next_cookie;
    registered[*cookie] = name;
    return S_OK;
  }
  // An unknown cookie, or one released twice, is refused, because erase then removes nothing.
  STDMETHODIMP UnregisterConnection(LONG cookie) override {
    return registered.erase(cookie) == 1 ? S_OK : E_INVALIDARG;
  }
  // Searches connections and not order, so AS5 is found although it is not listed. An empty
  // channel is a success with an empty string, and only an unknown name is an error.
  STDMETHODIMP GetChannel(BSTR name, BSTR* channel) override {
    auto it = connections.find(name ? std::u16string(name) : u"");
    if (it == connections.end()) return E_INVALIDARG;
    *channel = SysAllocString(it->second.channel.c_str());
    return S_OK;
  }

  // Lends the pointer without a new reference, so the caller must not release it.
  IQvDmRtConnOnlineEditCB* online() { return online_; }

  std::vector<std::u16string> order;
  std::map<std::u16string, Entry> connections;
  std::map<LONG, std::u16string> registered;
  std::vector<LONG> released_online;
  LONG next_cookie = 0;

 private:
  IQvDmRtConnOnlineEditCB* online_ = nullptr;
};

class FakeModule : public IASHandlingHost {
 public:
  void Trace(DWORD, const std::string& line) override {
    std::lock_guard hold(lock);
    traces.push_back(line);
  }
  // Goes through Trace, which takes the lock. Locking here as well would block, since std::mutex
  // is not recursive.
  void ErrorTrace(const std::string& line) override { Trace(0, line); }
  HRESULT RaiseAlarm(DWORD, const std::vector<std::u16string>&) override { return S_OK; }
  bool Standalone() override { return false; }
  // Keeps the latest counts only. The start value of -1 in last_providers tells "nothing posted
  // yet" from a report of 0 providers.
  void PostASInput(LONG providers, DWORD good) override {
    std::lock_guard hold(lock);
    last_providers = providers;
    last_good = good;
    ++reports;
  }
  // Compares whole lines, so the expected text must match exactly, quotes and spaces included.
  bool Traced(const std::string& line) {
    std::lock_guard hold(lock);
    for (const auto& t : traces) {
      if (t == line) return true;
    }
    return false;
  }
  std::mutex lock;
  std::vector<std::string> traces;
  LONG last_providers = -1;
  DWORD last_good = 0;
  int reports = 0;
};

class ASHandlingTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(zyl::com::CreateObject<FakeDataManager>(nullptr, &data_manager_), S_OK);
    // The same object under its concrete type, without a reference of its own. The single Release
    // in TearDown ends both pointers.
    dm_ = static_cast<FakeDataManager*>(data_manager_);
    Add(u"AS1", u"C1", 0);
    Add(u"AS2", u"C2", 0);  // ignored by "Conn#1"
    Add(u"AS3", u"", 0);    // no channel: ignored
    Add(u"AS4", u"C4", 3);
    Add(u"AS5", u"C5", 0);  // comes online later
    dm_->order = {u"AS1", u"AS2", u"AS3", u"AS4"};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\HALVORN\\Redundancy\\Tandrel\\ASConnsOmitted", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The omitted entry names a channel, not a connection: C2 takes out AS2. The value "Other"
    // lacks the "Conn#" prefix, so AS4 on C4 stays in the list.
    SetText(key, u"Conn#1", u"C2");
    SetText(key, u"Other", u"C4");  // not a "Conn#" value
    RegCloseKey(key);
  }
  void TearDown() override {
    data_manager_->Release();
    InstanceTest::TearDown();
  }
  void Add(const std::u16string& name, const std::u16string& channel, LONG state) {
    dm_->connections[name] = {channel, state};
  }
  static void SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    // The size is in bytes and includes the terminating null: "C2" gives (2 + 1) * 2 = 6.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  }
  static void SetMacs(const std::u16string& macs) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTandrelSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    SetText(key, u"AnlagenBusLanMac", macs);
    RegCloseKey(key);
  }

  FakeModule module_;
  IQvDmRtConnState* data_manager_ = nullptr;
  FakeDataManager* dm_ = nullptr;
};

TEST_F(ASHandlingTest, TheConnectionListIgnoresOmittedAndEmptyChannels) {
  // A local object, so it is destroyed at the end of the test body, before TearDown releases the
  // data manager.
  CASHandling handling(&module_);
  ASSERT_EQ(handling.Setup(data_manager_), S_OK);
  EXPECT_TRUE(handling.Active());
  EXPECT_EQ(handling.ConnectionNames(), (std::vector<std::u16string>{u"AS1", u"AS4"}));
  // Of the four listed connections only AS1 and AS4 are registered: an ignored one takes no cookie
  // at the data manager.
  EXPECT_EQ(dm_->registered.size(), 2u);
  EXPECT_TRUE(module_.Traced("RC_Mod::SetupASHandling - ignoring AS-channel Conn#1 : \"C2\""));
  EXPECT_TRUE(module_.Traced("RC_Mod::EnumASConnections - ignoring conn \"AS3\" / channel \"\""));
  // AS1 in order (data manager 0), AS4 disturbed: the provider reports,
  // one connection is good; the counts reached the module.
  EXPECT_EQ(module_.last_providers, 1);
  EXPECT_EQ(module_.last_good, 1u);
}

TEST_F(ASHandlingTest, OnlineEditsAddAndRemove) {
  CASHandling handling(&module_);
  ASSERT_EQ(handling.Setup(data_manager_), S_OK);
  IQvDmRtConnOnlineEditCB* online = dm_->online();
  ASSERT_NE(online, nullptr);
  BSTR as5 = SysAllocString(u"AS5");
  // AS5 was not in the list at Setup. The edit gives just its name, and its channel C5 is not
  // omitted, so it is accepted and counts as the second good one beside AS1.
  EXPECT_EQ(online->ConnectionOnlineEditCB(as5, 0), S_OK);
  EXPECT_EQ(handling.ConnectionNames(), (std::vector<std::u16string>{u"AS1", u"AS4", u"AS5"}));
  EXPECT_EQ(module_.last_good, 2u);
  EXPECT_EQ(online->ConnectionOnlineEditCB(as5, 0), E_INVALIDARG);  // already listed
  BSTR as2 = SysAllocString(u"AS2");
  online->ConnectionOnlineEditCB(as2, 0);  // an omitted channel
  EXPECT_TRUE(module_.Traced("RC_Mod::EnumASConnections - registering conn \"AS2\" / channel \"C2\" rejected !"));
  BSTR as1 = SysAllocString(u"AS1");
  // Reason 1 removes AS1 and its registration. AS5 is then the one good connection and AS4 stays
  // disturbed, which leaves two registrations.
  EXPECT_EQ(online->ConnectionOnlineEditCB(as1, 1), S_OK);
  EXPECT_EQ(handling.ConnectionNames(), (std::vector<std::u16string>{u"AS4", u"AS5"}));
  EXPECT_EQ(module_.last_good, 1u);
  EXPECT_EQ(dm_->registered.size(), 2u);
  for (BSTR b : {as5, as2, as1}) SysFreeString(b);

  // Undoes Setup: the connections are unregistered, the online edit cookie is given back once and
  // the provider leaves the watch.
  handling.Release();
  EXPECT_FALSE(handling.Active());
  EXPECT_TRUE(dm_->registered.empty());
  EXPECT_EQ(dm_->released_online, std::vector<LONG>{77});
  EXPECT_EQ(CountASConnections().providers, 0);
}

TEST_F(ASHandlingTest, PlantBusAdaptersAsTheNicsProvider) {
  CASHandling handling(&module_);
  // A state before its adapter is configured is kept.
  handling.AdapterState(u"00-33", 1);
  // The empty piece between the two semicolons is no adapter. If it were, its state would stay
  // unknown and the provider could not report after the two states below.
  SetMacs(u"00-11;;00-22");
  handling.UpdateAdapterProvider();
  EXPECT_EQ(CountASConnections().providers, 0);  // states not known yet
  // States 3 and 6 both count as in order, as does the 1 sent early for 00-33, while 4 counts as
  // disturbed.
  handling.AdapterState(u"00-11", 3);
  handling.AdapterState(u"00-22", 6);
  EXPECT_EQ(CountASConnections().providers, 1);
  EXPECT_EQ(CountASConnections().good, 2u);
  handling.AdapterState(u"00-22", 4);  // disturbed
  // A disturbed adapter lowers the good count only. Its state is known, so it does not stop the
  // provider from reporting.
  EXPECT_EQ(CountASConnections().good, 1u);
  SetMacs(u"00-11;00-33");
  // 00-33 takes the place of the disturbed 00-22, and 00-11 keeps its state 3. With the early
  // state 1 of 00-33 both are good again without a new AdapterState call.
  handling.UpdateAdapterProvider();
  EXPECT_EQ(CountASConnections().good, 2u);  // 00-33's early state was sent
  EXPECT_EQ(module_.last_good, 2u);
  SetMacs(u"");
  // An empty setting withdraws the whole provider, so no adapter counts remain.
  handling.UpdateAdapterProvider();
  EXPECT_EQ(CountASConnections().providers, 0);
  EXPECT_EQ(CountASConnections().good, 0u);
}

}  // namespace
}  // namespace zyl::redundancy
