// Connection points: advising, firing to several sinks, unadvising while a
// fire runs, limits and enumeration.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/comkit/com_ptr.h"
#include "platform/comkit/tests/meter.h"

namespace zyl::test {
namespace {

using com::ComPtr;

// A sink of IMeterEvents that records what it got and runs a hook.
class EventSink : public com::ObjectRoot, public IMeterEvents {
 public:
  using Interfaces = com::InterfaceMap<com::Implements<IMeterEvents>>;
  STDMETHODIMP Changed(LONG value) override {
    seen.push_back(value);
    if (hook) hook(value);
    return S_OK;
  }
  std::vector<LONG> seen;
  std::function<void(LONG)> hook;
};

class AlarmSink : public com::ObjectRoot, public IMeterAlarm {
 public:
  using Interfaces = com::InterfaceMap<com::Implements<IMeterAlarm>>;
  STDMETHODIMP Raised(LONG value) override {
    seen.push_back(value);
    return S_OK;
  }
  std::vector<LONG> seen;
};

class KitConnectionPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(com::CreateObject<Meter>(nullptr, meter_.out()), S_OK);
    ASSERT_EQ(meter_.As(&container_), S_OK);
    ASSERT_EQ(container_->FindConnectionPoint(IID_IMeterEvents, events_.out()), S_OK);
  }
  static com::Object<EventSink>* NewSink() {
    HRESULT hr;
    return com::Object<EventSink>::New(nullptr, &hr);
  }
  ComPtr<IMeter> meter_;
  ComPtr<IConnectionPointContainer> container_;
  ComPtr<IConnectionPoint> events_;
};

TEST_F(KitConnectionPoints, EverySinkIsCalledUntilUnadvised) {
  auto* a = NewSink();
  auto* b = NewSink();
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(events_->Advise(a->Identity(), &ca), S_OK);
  ASSERT_EQ(events_->Advise(b->Identity(), &cb), S_OK);
  EXPECT_NE(ca, 0u);
  EXPECT_NE(ca, cb);
  ASSERT_EQ(meter_->put_Value(7), S_OK);
  EXPECT_EQ(a->seen, std::vector<LONG>{7});
  EXPECT_EQ(b->seen, std::vector<LONG>{7});

  ASSERT_EQ(events_->Unadvise(ca), S_OK);
  EXPECT_EQ(events_->Unadvise(ca), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(events_->Unadvise(0), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(meter_->put_Value(8), S_OK);
  EXPECT_EQ(a->seen, std::vector<LONG>{7});
  EXPECT_EQ(b->seen, (std::vector<LONG>{7, 8}));
  ASSERT_EQ(events_->Unadvise(cb), S_OK);
  a->Release();
  b->Release();
}

TEST_F(KitConnectionPoints, UnadviseDuringAFire) {
  auto* first = NewSink();
  auto* second = NewSink();
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(events_->Advise(first->Identity(), &c1), S_OK);
  ASSERT_EQ(events_->Advise(second->Identity(), &c2), S_OK);
  // The first sink cuts off the second one, then itself, and lets go of
  // the second object: the fire must neither call it nor touch freed memory.
  int second_calls = 0;
  second->hook = [&](LONG) { ++second_calls; };
  first->hook = [&](LONG) {
    EXPECT_EQ(events_->Unadvise(c2), S_OK);
    EXPECT_EQ(events_->Unadvise(c1), S_OK);
    second->Release();
    second = nullptr;
  };
  ASSERT_EQ(meter_->put_Value(3), S_OK);
  EXPECT_EQ(first->seen, std::vector<LONG>{3});
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(second_calls, 0);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(events_->EnumConnections(connections.out()), S_OK);
  CONNECTDATA cd;
  ULONG fetched = 5;
  EXPECT_EQ(connections->Next(1, &cd, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  first->hook = nullptr;
  ASSERT_EQ(meter_->put_Value(4), S_OK);
  EXPECT_EQ(first->seen, std::vector<LONG>{3});
  first->Release();
}

TEST_F(KitConnectionPoints, SinksMustAnswerTheSourceInterface) {
  auto* wrong = NewSink();
  ComPtr<IConnectionPoint> alarm;
  ASSERT_EQ(container_->FindConnectionPoint(IID_IMeterAlarm, alarm.out()), S_OK);
  DWORD cookie = 99;
  EXPECT_EQ(alarm->Advise(wrong->Identity(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(alarm->Advise(nullptr, &cookie), E_POINTER);
  wrong->Release();
}

TEST_F(KitConnectionPoints, LimitedPointRefusesASecondSink) {
  ComPtr<IConnectionPoint> alarm;
  ASSERT_EQ(container_->FindConnectionPoint(IID_IMeterAlarm, alarm.out()), S_OK);
  HRESULT hr;
  auto* one = com::Object<AlarmSink>::New(nullptr, &hr);
  auto* two = com::Object<AlarmSink>::New(nullptr, &hr);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(alarm->Advise(one->Identity(), &c1), S_OK);
  EXPECT_EQ(alarm->Advise(two->Identity(), &c2), CONNECT_E_ADVISELIMIT);
  ASSERT_EQ(meter_->put_Value(150), S_OK);
  EXPECT_EQ(one->seen, std::vector<LONG>{150});
  EXPECT_TRUE(two->seen.empty());
  ASSERT_EQ(alarm->Unadvise(c1), S_OK);
  EXPECT_EQ(alarm->Advise(two->Identity(), &c2), S_OK);
  EXPECT_EQ(alarm->Unadvise(c2), S_OK);
  one->Release();
  two->Release();
}

TEST_F(KitConnectionPoints, ContainerEnumeratesItsPoints) {
  ComPtr<IConnectionPoint> none;
  EXPECT_EQ(container_->FindConnectionPoint(IID_IMeter, none.out()), CONNECT_E_NOCONNECTION);

  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container_->EnumConnectionPoints(points.out()), S_OK);
  IConnectionPoint* got[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(points->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  IID iids[2];
  for (ULONG i = 0; i < fetched; ++i) {
    ASSERT_EQ(got[i]->GetConnectionInterface(&iids[i]), S_OK);
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(got[i]->GetConnectionPointContainer(back.out()), S_OK);
    EXPECT_EQ(back.get(), container_.get());
    got[i]->Release();
  }
  EXPECT_EQ(iids[0], IID_IMeterEvents);
  EXPECT_EQ(iids[1], IID_IMeterAlarm);

  auto* sink = NewSink();
  DWORD cookie = 0;
  ASSERT_EQ(events_->Advise(sink->Identity(), &cookie), S_OK);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(events_->EnumConnections(connections.out()), S_OK);
  CONNECTDATA cd{};
  ASSERT_EQ(connections->Next(1, &cd, nullptr), S_OK);
  EXPECT_EQ(cd.dwCookie, cookie);
  ComPtr<IUnknown> sink_identity;
  ASSERT_EQ(cd.pUnk->QueryInterface(IID_IUnknown, sink_identity.out_void()), S_OK);
  EXPECT_EQ(sink_identity.get(), sink->Identity());
  cd.pUnk->Release();
  ASSERT_EQ(events_->Unadvise(cookie), S_OK);
  sink->Release();
}

// Sinks that only count, for firing from several threads.
class CountingSink : public com::ObjectRoot, public IMeterEvents {
 public:
  using Interfaces = com::InterfaceMap<com::Implements<IMeterEvents>>;
  STDMETHODIMP Changed(LONG) override {
    ++calls;
    return S_OK;
  }
  std::atomic<int> calls{0};
};

TEST_F(KitConnectionPoints, FiringWhileOtherThreadsAdviseAndUnadvise) {
  HRESULT hr;
  auto* steady = com::Object<CountingSink>::New(nullptr, &hr);
  DWORD steady_cookie = 0;
  ASSERT_EQ(events_->Advise(steady->Identity(), &steady_cookie), S_OK);
  constexpr int kRounds = 2000;
  std::vector<com::Object<CountingSink>*> churners;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    churners.push_back(com::Object<CountingSink>::New(nullptr, &hr));
    threads.emplace_back([this, sink = churners.back()] {
      for (int i = 0; i < kRounds; ++i) {
        DWORD cookie = 0;
        if (events_->Advise(sink->Identity(), &cookie) == S_OK) events_->Unadvise(cookie);
      }
    });
  }
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < kRounds; ++i) meter_->put_Value(i);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(steady->calls.load(), 2 * kRounds);
  ASSERT_EQ(events_->Unadvise(steady_cookie), S_OK);
  // Every reference that the point and the fires took was given back.
  EXPECT_EQ(steady->AddRef(), 2u);
  steady->Release();
  steady->Release();
  for (auto* sink : churners) {
    EXPECT_EQ(sink->AddRef(), 2u);
    sink->Release();
    sink->Release();
  }
}

}  // namespace
}  // namespace zyl::test
