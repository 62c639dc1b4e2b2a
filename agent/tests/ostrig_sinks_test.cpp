// The agent object's connection point and sink bookkeeping in one process:
// cookies are slot numbers and freed slots are taken again, every sink gets
// every event in slot order, a sink advised twice keeps its first entry, a
// sink whose process is gone is dropped, and names and filters are set by
// cookie.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/event_sinks.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent {
namespace {

class Container final : public IConnectionPointContainer {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  STDMETHODIMP FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }
  std::atomic<ULONG> refs{1};
};

// Records the events it gets into a shared log as "<tag>:<id>".
class Sink final : public IOstrigEvents {
 public:
  Sink(std::string tag, std::vector<std::string>* log, HRESULT answer = S_OK)
      : tag_(std::move(tag)), log_(log), answer_(answer) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IOstrigEvents || riid == IID_IDispatch) {
      *ppv = static_cast<IOstrigEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP onDiscoveryEvent(LONG id, BSTR) override {
    log_->push_back(tag_ + ":" + std::to_string(id));
    return answer_;
  }
  std::atomic<ULONG> refs{1};

 private:
  std::string tag_;
  std::vector<std::string>* log_;
  HRESULT answer_;
};

class NotASink final : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

class SinksTest : public ::testing::Test {
 protected:
  HRESULT Fire(LONG id) {
    BSTR xml = SysAllocString(u"<UBXObject/>");
    const HRESULT hr = point.Fire_onDiscoveryEvent(id, xml);
    SysFreeString(xml);
    return hr;
  }
  Container container;
  CCallbackMap map;
  CProxyIOstrigEvents point{&container, &map};
  std::vector<std::string> log;
};

TEST_F(SinksTest, CookiesAreSlotsAndAFreedSlotIsTakenAgain) {
  Sink a("a", &log), b("b", &log), c("c", &log), d("d", &log);
  DWORD ca = 0, cb = 0, cc = 0, cd = 0;
  ASSERT_EQ(point.Advise(&a, &ca), S_OK);
  ASSERT_EQ(point.Advise(&b, &cb), S_OK);
  ASSERT_EQ(point.Advise(&c, &cc), S_OK);
  EXPECT_EQ((std::vector<DWORD>{ca, cb, cc}), (std::vector<DWORD>{1, 2, 3}));
  EXPECT_EQ(Fire(1), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "c:1"}));

  ASSERT_EQ(point.Unadvise(2), S_OK);
  EXPECT_EQ(b.refs.load(), 1u) << "the point gave its reference back";
  EXPECT_EQ(point.Unadvise(2), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point.Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point.Unadvise(99), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(point.Advise(&d, &cd), S_OK);
  EXPECT_EQ(cd, 2u) << "the freed slot";
  log.clear();
  Fire(2);
  EXPECT_EQ(log, (std::vector<std::string>{"a:2", "d:2", "c:2"}));

  // Beyond the first four slots the array grows.
  Sink e("e", &log), f("f", &log);
  DWORD ce = 0, cf = 0;
  ASSERT_EQ(point.Advise(&e, &ce), S_OK);
  ASSERT_EQ(point.Advise(&f, &cf), S_OK);
  EXPECT_EQ(ce, 4u);
  EXPECT_EQ(cf, 5u);
  point.ReleaseAll();
  EXPECT_EQ(a.refs.load(), 1u);
  EXPECT_EQ(f.refs.load(), 1u);
}

TEST_F(SinksTest, FiringWithoutSinksFails) { EXPECT_EQ(Fire(1), E_FAIL); }

TEST_F(SinksTest, AdviseRefusals) {
  NotASink other;
  DWORD cookie = 7;
  EXPECT_EQ(point.Advise(&other, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point.Advise(nullptr, &cookie), E_POINTER);
  Sink a("a", &log);
  EXPECT_EQ(point.Advise(&a, nullptr), E_POINTER);
}

TEST_F(SinksTest, ASinkAdvisedTwiceKeepsItsFirstEntry) {
  Sink a("a", &log);
  DWORD first = 0, second = 0;
  ASSERT_EQ(point.Advise(&a, &first), S_OK);
  ASSERT_EQ(point.Advise(&a, &second), S_OK);
  EXPECT_NE(first, second);
  auto entry = map.find(&a);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->cookie, first);
  const std::u16string byFirst = u"<UBXAdvise><dwCookie>" + std::u16string(1, u'0' + first) + u"</dwCookie><Name>x</Name></UBXAdvise>";
  const std::u16string bySecond = u"<UBXAdvise><dwCookie>" + std::u16string(1, u'0' + second) + u"</dwCookie><Name>x</Name></UBXAdvise>";
  EXPECT_EQ(map.setCallbackData(bySecond.c_str()), E_FAIL);
  EXPECT_EQ(map.setCallbackData(byFirst.c_str()), S_OK);
  point.ReleaseAll();
}

TEST_F(SinksTest, NamesAndFiltersBySinkCookie) {
  Sink a("a", &log), b("b", &log), c("c", &log);
  DWORD cookie = 0;
  point.Advise(&a, &cookie);
  point.Advise(&b, &cookie);
  point.Advise(&c, &cookie);
  struct Case {
    const char16_t* request;
    HRESULT result;
    const char16_t* name;  // of sink c afterwards
  } cases[] = {
      {u"<UBXAdvise><dwCookie>0x3</dwCookie><Name>hex</Name></UBXAdvise>", S_OK, u"hex"},
      {u"<UBXAdvise><dwCookie>3</dwCookie><Name>dec</Name><Filter><Type>T</Type></Filter></UBXAdvise>", S_OK, u"dec"},
      {u"<SetSinkFilter><dwCookie>3</dwCookie></SetSinkFilter>", S_OK, u""},
      {u"<SetSinkFilter><dwCookie>9</dwCookie><Name>none</Name></SetSinkFilter>", E_FAIL, u""},
      {u"<SetSinkFilter><Name>none</Name></SetSinkFilter>", E_FAIL, u""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(map.setCallbackData(test.request), test.result);
    auto entry = map.find(&c);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, test.name);
  }
  // The filter of case 2 stays when a later request names no filter.
  auto entry = map.find(&c);
  EXPECT_FALSE(entry->filter->matchAll());
  point.ReleaseAll();
}

TEST_F(SinksTest, ASinkWhoseProcessIsGoneIsDroppedAndItsSlotReused) {
  Sink a("a", &log), gone("gone", &log, RPC_E_DISCONNECTED), c("c", &log);
  Sink unavailable("unavailable", &log, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  DWORD cookie = 0;
  point.Advise(&a, &cookie);
  point.Advise(&gone, &cookie);
  point.Advise(&c, &cookie);
  point.Advise(&unavailable, &cookie);
  EXPECT_EQ(Fire(1), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(point.AdvisedCount(), 2u);
  EXPECT_FALSE(map.find(&gone).has_value());
  EXPECT_EQ(gone.refs.load(), 1u);
  log.clear();
  EXPECT_EQ(Fire(2), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"a:2", "c:2"}));
  Sink next("next", &log);
  ASSERT_EQ(point.Advise(&next, &cookie), S_OK);
  EXPECT_EQ(cookie, 2u);
  // A sink that fails otherwise stays.
  Sink failing("failing", &log, E_FAIL);
  ASSERT_EQ(point.Advise(&failing, &cookie), S_OK);
  Fire(3);
  EXPECT_EQ(point.AdvisedCount(), 4u);
  point.ReleaseAll();
}

}  // namespace
}  // namespace zyl::agent
