// The AS connection watch through its interface (providers, the name and
// state tables, the errors of arrays, cookies, the count report) and the
// data manager's callbacks over a double of the module.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "redundancy/control/as_connection_watch.h"
#include "redundancy/control/dm_rt_callbacks.h"

namespace zyl::redundancy {
namespace {

// A VARIANT that clears itself.
struct Var {
  // The fillers below set v without clearing it first, so a Var must still be empty when it goes
  // to one of them, or its earlier content would leak. The destructor then frees what they stored.
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
};

// The array has lower bound 0. SafeArrayPutElement copies a BSTR element, which is why the local
// text is freed in each round. The finished array belongs to out, and VariantClear frees it
// together with its strings.
void Names(const std::vector<std::u16string>& names, VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
  for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
    BSTR text = SysAllocString(names[i].c_str());
    SafeArrayPutElement(array, &i, text);
    SysFreeString(text);
  }
  V_VT(out) = VT_ARRAY | VT_BSTR;
  out->parray = array;
}

// The scalar form of a name argument. The watch answers it with a scalar error and the result
// itself as the failure, where an array gets one code per element.
void Name(const std::u16string& name, VARIANT* out) {
  V_VT(out) = VT_BSTR;
  out->bstrVal = SysAllocString(name.c_str());
}

// For VT_I4 SafeArrayPutElement takes a pointer to the value, unlike a BSTR, which is passed
// itself.
void States(const std::vector<LONG>& states, VARIANT* out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(states.size()));
  for (LONG i = 0; i < static_cast<LONG>(states.size()); ++i) {
    LONG value = states[i];
    SafeArrayPutElement(array, &i, &value);
  }
  V_VT(out) = VT_ARRAY | VT_I4;
  out->parray = array;
}

// Anything but an array of VT_I4 gives an empty vector, so a scalar VT_ERROR answer fails a
// comparison with expected codes instead of being read as an array. The -1 in high keeps the loop
// from running if the bound cannot be read.
std::vector<LONG> Codes(const VARIANT& errors) {
  std::vector<LONG> codes;
  if (V_VT(&errors) != (VT_ARRAY | VT_I4)) return codes;
  LONG high = -1;
  SafeArrayGetUBound(errors.parray, 1, &high);
  for (LONG i = 0; i <= high; ++i) {
    LONG code = 0;
    SafeArrayGetElement(errors.parray, &i, &code);
    codes.push_back(code);
  }
  return codes;
}

// The caller owns the returned reference. The last Release also unregisters the object's provider,
// so a test that skips it would leave its name taken for later tests.
IASConnectionWatch* NewWatch() {
  IASConnectionWatch* watch = nullptr;
  EXPECT_EQ(zyl::com::CreateObject<CASConnectionWatch>(nullptr, &watch), S_OK);
  return watch;
}

HRESULT Register(IASConnectionWatch* watch, const char16_t* name, LONG* cookie) {
  BSTR text = SysAllocString(name);
  const HRESULT hr = watch->RegisterProvider(text, cookie);
  SysFreeString(text);
  return hr;
}

class ASConnectionWatchTest : public ::testing::Test {
 protected:
  // The callback is a plain function pointer without captures, so the fixture travels as the
  // untyped second argument and is cast back inside.
  void SetUp() override {
    SetASReport([](void* self) { ++static_cast<ASConnectionWatchTest*>(self)->reports_; }, this);
  }
  // The report callback holds a pointer to this fixture, which is destroyed after TearDown, so it
  // must be unset here.
  void TearDown() override { SetASReport(nullptr, nullptr); }
  int reports_ = 0;
};

TEST_F(ASConnectionWatchTest, ProvidersAndCookies) {
  IASConnectionWatch* first = NewWatch();
  IASConnectionWatch* second = NewWatch();
  LONG a = -1, b = -1, c = -1;
  ASSERT_EQ(Register(first, u"Ostlin", &a), S_OK);
  EXPECT_EQ(Register(first, u"Other", &c), E_FAIL);          // one provider per object
  EXPECT_EQ(Register(second, u"Ostlin", &c), E_INVALIDARG);  // the name is taken
  EXPECT_EQ(second->RegisterProvider(nullptr, &c), E_INVALIDARG);
  ASSERT_EQ(Register(second, u"NICs", &b), S_OK);
  // Cookies rise across objects, not per object: b comes from another watch and is still greater
  // than a.
  EXPECT_GT(b, a);
  EXPECT_EQ(first->UnregisterProvider(b), E_INVALIDARG);  // not this object's
  EXPECT_EQ(first->UnregisterProvider(a), S_OK);
  // The name is free again, its cookie is not reused.
  ASSERT_EQ(Register(first, u"Ostlin", &c), S_OK);
  EXPECT_GT(c, b);
  // This object holds "Ostlin" again under cookie c. That the third watch can take the name below
  // shows that the release alone freed it.
  first->Release();  // unregisters its provider
  IASConnectionWatch* third = NewWatch();
  LONG d = -1;
  EXPECT_EQ(Register(third, u"Ostlin", &d), S_OK);
  EXPECT_GT(d, c);
  third->Release();
  second->Release();
}

TEST_F(ASConnectionWatchTest, NamesStatesErrorsAndCounts) {
  IASConnectionWatch* watch = NewWatch();
  LONG cookie = -1;
  ASSERT_EQ(Register(watch, u"Ostlin", &cookie), S_OK);
  // The counts cover the whole process, so the checks below compare with this baseline and not
  // with fixed numbers.
  const ASCounts before = CountASConnections();
  // Set to zero after the registration, so that the total of 4 below counts table changes only.
  reports_ = 0;
  Var names, errors;
  Names({u"AS1", u"AS2"}, &names.v);
  EXPECT_EQ(watch->Add(cookie, names.v, &errors.v), S_OK);
  EXPECT_EQ(Codes(errors.v), (std::vector<LONG>{0, 0}));
  EXPECT_EQ(CountASConnections().providers, before.providers);  // states 0: not reporting yet

  // A duplicate in an array: S_FALSE, the others stored.
  Var again, again_errors;
  Names({u"AS3", u"AS1"}, &again.v);
  EXPECT_EQ(watch->Add(cookie, again.v, &again_errors.v), S_FALSE);
  EXPECT_EQ(Codes(again_errors.v), (std::vector<LONG>{0, E_INVALIDARG}));
  Var one, one_errors;
  Name(u"AS1", &one.v);
  // With a single name there is no partial success: the duplicate is the result itself, not
  // S_FALSE.
  EXPECT_EQ(watch->Add(cookie, one.v, &one_errors.v), E_INVALIDARG);
  EXPECT_EQ(V_VT(&one_errors.v), VT_ERROR);

  Var all, states, update_errors;
  Names({u"AS1", u"AS2", u"AS3"}, &all.v);
  States({1, 1, 2}, &states.v);
  // All three names leave state 0 here, so the provider starts to report. State 1 counts as good
  // and 2 does not: {1, 1, 2} adds two good connections.
  EXPECT_EQ(watch->Update(cookie, all.v, states.v, &update_errors.v), S_OK);
  ASCounts counts = CountASConnections();
  EXPECT_EQ(counts.providers, before.providers + 1);
  EXPECT_EQ(counts.good, before.good + 2);

  // Type mismatches.
  Var array_state, mismatch_errors;
  States({1}, &array_state.v);
  // One name against an array of one state is refused although the number of elements agrees: both
  // arguments must be scalar or both arrays.
  EXPECT_EQ(watch->Update(cookie, one.v, array_state.v, &mismatch_errors.v), E_INVALIDARG);
  Var short_states;
  States({1}, &short_states.v);
  // Three names with one state: the arrays must have the same length.
  EXPECT_EQ(watch->Update(cookie, all.v, short_states.v, &mismatch_errors.v), E_INVALIDARG);
  Var number;
  V_VT(&number.v) = VT_I4;
  EXPECT_EQ(watch->Add(cookie, number.v, &mismatch_errors.v), E_INVALIDARG);
  EXPECT_EQ(watch->Add(cookie + 1000, names.v, &mismatch_errors.v), E_INVALIDARG);

  Var removed;
  // AS1 had state 1, so its removal takes the good count from two to one above the baseline. The
  // second removal finds no such name, changes nothing and is not reported.
  EXPECT_EQ(watch->Remove(cookie, one.v, &removed.v), S_OK);
  EXPECT_EQ(watch->Remove(cookie, one.v, &removed.v), E_INVALIDARG);
  counts = CountASConnections();
  EXPECT_EQ(counts.good, before.good + 1);
  // Every change that was not refused was reported: two adds, an update,
  // a remove.
  EXPECT_EQ(reports_, 4);
  watch->Release();
  // The provider was still registered, so releasing the watch withdraws it and reports once more.
  EXPECT_EQ(reports_, 5);
}

// Arrays from another process are bounded: one element more than a call
// may carry is refused whole, with a trace line, and nothing is stored;
// the bound itself is accepted.
TEST_F(ASConnectionWatchTest, ArraysBeyondTheBoundAreRefusedWhole) {
  std::vector<std::string> traces;
  SetASTrace(
      [](void* out, const std::string& line) {
        static_cast<std::vector<std::string>*>(out)->push_back(line);
      },
      &traces);
  IASConnectionWatch* watch = NewWatch();
  LONG cookie = -1;
  ASSERT_EQ(Register(watch, u"Bounded", &cookie), S_OK);
  const ASCounts before = CountASConnections();
  std::vector<std::u16string> many;
  // The loop includes the bound itself, so many holds one name too many: with the bound of 10000
  // these are AS0 to AS10000. most drops the last one.
  for (LONG i = 0; i <= kMaxConnectionsPerCall; ++i)
    many.push_back(u"AS" + zyl::platform::Utf8ToUtf16Lossy(std::to_string(i)));
  const std::vector<std::u16string> most(many.begin(), many.end() - 1);
  struct Case {
    const char* name;
    size_t names;
    size_t states;  // 0: an Add
    HRESULT expected;
  };
  // The order matters. If the refused first add had stored any name, the second would meet
  // duplicates and answer S_FALSE instead of S_OK. Both updates use names that the second case
  // stored.
  const Case cases[] = {
      {"add one name too many", many.size(), 0, E_INVALIDARG},
      {"add the bound", most.size(), 0, S_OK},
      {"update with one state too many", most.size(), many.size(), E_INVALIDARG},
      {"update the bound", most.size(), most.size(), S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces.clear();
    Var names, states, errors;
    Names(std::vector<std::u16string>(many.begin(), many.begin() + static_cast<long>(c.names)),
          &names.v);
    if (c.states == 0) {
      EXPECT_EQ(watch->Add(cookie, names.v, &errors.v), c.expected);
    } else {
      // Each state is 1, so after the last case all connections of the bound count as good.
      States(std::vector<LONG>(c.states, 1), &states.v);
      EXPECT_EQ(watch->Update(cookie, names.v, states.v, &errors.v), c.expected);
    }
    if (c.expected == S_OK) {
      EXPECT_TRUE(traces.empty());
    } else {
      ASSERT_EQ(traces.size(), 1u);
      EXPECT_NE(traces[0].find("elements refused (at most 10000): E_INVALIDARG"), std::string::npos)
          << traces[0];
      // A call refused as a whole gives a scalar error, not an array with a code for each element.
      EXPECT_EQ(V_VT(&errors.v), VT_ERROR);
    }
  }
  // Only the accepted calls changed the tables: the bound's connections,
  // all in order (a refused name stored with state 0 would keep the
  // provider from reporting).
  const ASCounts after = CountASConnections();
  // The refused update carried states of 1 as well, but the last case sets the same ones, so this
  // total speaks for the accepted calls.
  EXPECT_EQ(after.good, before.good + static_cast<DWORD>(most.size()));
  EXPECT_EQ(after.providers, before.providers + 1);
  watch->Release();
  // The trace target is a local vector, so the callback is detached before the vector goes out of
  // scope.
  SetASTrace(nullptr, nullptr);
}

class FakeConnections : public IDmRtConnHost {
 public:
  // The level goes in front of the text, so an expected line such as "32 CDmRt..." checks both at
  // once.
  void Trace(DWORD level, const std::string& line) override { traces.push_back(std::to_string(level) + " " + line); }
  void ErrorTrace(const std::string& line) override { traces.push_back(line); }
  HRESULT RaiseAlarm(DWORD, const std::vector<std::u16string>&) override { return S_OK; }
  // Uses find and not the index operator, which would insert an unknown name and make it listed.
  bool StoreConnectionState(const std::u16string& name, LONG state) override {
    auto it = listed.find(name);
    if (it == listed.end()) return false;
    it->second = state;
    return true;
  }
  // Hands out a reference of its own, which the caller must release. The member watch stays with
  // the test, which releases it at its end.
  IASConnectionWatch* RuntimeProvider(LONG* cookie) override {
    if (watch == nullptr) return nullptr;
    watch->AddRef();
    *cookie = provider;
    return watch;
  }
  // Records the edit as a sign and the name, so one comparison checks order, direction and number
  // of the calls.
  HRESULT EnumASConnections(const std::u16string& name, bool add) override {
    edits.push_back((add ? u"+" : u"-") + name);
    return S_OK;
  }
  std::map<std::u16string, LONG> listed;
  IASConnectionWatch* watch = nullptr;
  LONG provider = 0;
  std::vector<std::string> traces;
  std::vector<std::u16string> edits;
};

TEST(DmRtCallbacks, StateChangesOfListedConnectionsReachTheWatch) {
  FakeConnections module;
  module.watch = NewWatch();
  ASSERT_EQ(Register(module.watch, u"Ostlin-callbacks", &module.provider), S_OK);
  Var names, errors;
  Names({u"AS1"}, &names.v);
  ASSERT_EQ(module.watch->Add(module.provider, names.v, &errors.v), S_OK);
  // Starts at 5 so that the 0 stored by the first callback is visible as a change.
  module.listed[u"AS1"] = 5;
  IQvDmRtConnStateChangeCB* callback = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<CDmRtConnStateChangeCB>(nullptr, &callback, &module), S_OK);

  // AS1 is in the watch but has no state yet, so it is not among the good ones here. Data manager
  // state 0 adds one, and 7 takes it away again.
  const DWORD good_before = CountASConnections().good;
  BSTR as1 = SysAllocString(u"AS1");
  EXPECT_EQ(callback->StateChanged(as1, 0), S_OK);
  EXPECT_EQ(module.listed[u"AS1"], 0);
  EXPECT_EQ(CountASConnections().good, good_before + 1);  // data manager 0 → in order
  EXPECT_EQ(callback->StateChanged(as1, 7), S_OK);
  EXPECT_EQ(CountASConnections().good, good_before);      // anything else → disturbed
  SysFreeString(as1);
  // Not listed: nothing changes in the watch.
  BSTR other = SysAllocString(u"AS9");
  EXPECT_EQ(callback->StateChanged(other, 0), S_OK);
  EXPECT_EQ(CountASConnections().good, good_before);
  SysFreeString(other);
  // A null name is accepted and traced as "NULL", while the online edit callback below refuses
  // one.
  EXPECT_EQ(callback->StateChanged(nullptr, 0), S_OK);
  EXPECT_EQ(module.traces.back(), "32 CDmRtConnStateChangeCB::StateChanged - ASConnName: \"NULL\" state: 0");
  // The callback was created with a pointer to the local module, so it is released while the
  // module still exists.
  callback->Release();
  module.watch->Release();
}

TEST(DmRtCallbacks, OnlineEditsAddAndRemoveConnections) {
  FakeConnections module;
  IQvDmRtConnOnlineEditCB* callback = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<CDmRtConnOnlineEditCB>(nullptr, &callback, &module), S_OK);
  BSTR name = SysAllocString(u"AS4");
  // Reason 0 adds the connection and reason 1 removes it.
  EXPECT_EQ(callback->ConnectionOnlineEditCB(name, 0), S_OK);
  EXPECT_EQ(callback->ConnectionOnlineEditCB(name, 1), S_OK);
  BSTR empty = SysAllocString(u"");
  EXPECT_EQ(callback->ConnectionOnlineEditCB(empty, 0), E_INVALIDARG);
  EXPECT_EQ(callback->ConnectionOnlineEditCB(nullptr, 0), E_INVALIDARG);
  // Just two edits arrived: the empty and the null name were refused before they reached the
  // module.
  EXPECT_EQ(module.edits, (std::vector<std::u16string>{u"+AS4", u"-AS4"}));
  EXPECT_EQ(module.traces.front(),
            "32 CDmRtConnStateChangeCB::ConnectionOnlineEditCB - ASConnName: \"AS4\" lReason = 0X0");
  SysFreeString(name);
  SysFreeString(empty);
  callback->Release();
}

}  // namespace
}  // namespace zyl::redundancy
