// Connection points across apartments: the standard interfaces have
// built-in call descriptions, so a source in an STA can be advised by a
// sink of the MTA and call it back.
#include <gtest/gtest.h>

#include "platform/apartment/activation.h"
#include "platform/apartment/global_interface_table.h"
#include "platform/apartment/tests/apt_test_util.h"

namespace {

using zyl::test::InMta;
using zyl::test::Ref;
using zyl::test::StaThread;
using zyl::test::TestSink;

// A source with one connection point for IAptSink and room for one sink.
class Source final : public IConnectionPointContainer, public IConnectionPoint {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IConnectionPoint) {
      *out = static_cast<IConnectionPoint*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (iid != IID_IAptSink) {
      *out = nullptr;
      return CONNECT_E_NOCONNECTION;
    }
    return QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(out));
  }
  STDMETHODIMP GetConnectionInterface(IID* iid) override {
    *iid = IID_IAptSink;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override {
    return QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
  }
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
    if (sink_) return CONNECT_E_ADVISELIMIT;
    HRESULT hr = sink->QueryInterface(IID_IAptSink, reinterpret_cast<void**>(&sink_));
    if (FAILED(hr)) return CONNECT_E_CANNOTCONNECT;
    *cookie = 1;
    return S_OK;
  }
  STDMETHODIMP Unadvise(DWORD cookie) override {
    if (cookie != 1 || !sink_) return CONNECT_E_NOCONNECTION;
    sink_->Release();
    sink_ = nullptr;
    return S_OK;
  }
  STDMETHODIMP EnumConnections(IEnumConnections** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }

  HRESULT Fire(LONG value, LONG* answer) {
    return sink_ ? sink_->Notify(value, nullptr, answer) : E_UNEXPECTED;
  }

 private:
  ~Source() {
    if (sink_) sink_->Release();
  }
  std::atomic<ULONG> refs_{1};
  IAptSink* sink_ = nullptr;
};

TEST(ConnectionPoints, MtaSinkAdvisedOnAnStaSourceIsCalledInTheMta) {
  zyl::test::KnowProbeInterfaces();
  StaThread sta;
  Source* source = nullptr;
  DWORD cookie = 0;
  IGlobalInterfaceTable* git = zyl::platform::com::GlobalInterfaceTable();
  ASSERT_TRUE(sta.Run([&] {
    source = new Source;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(static_cast<IConnectionPointContainer*>(source),
                                             IID_IConnectionPointContainer, &cookie),
              S_OK);
  }));
  InMta mta;
  auto* sink = new TestSink;
  Ref<IConnectionPointContainer> container;
  ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IConnectionPointContainer, container.vout()),
            S_OK);
  Ref<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(IID_IAptProbe, point.out()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(IID_IAptSink, point.out()), S_OK);
  IID iid{};
  ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IAptSink);
  Ref<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(back.out()), S_OK);
  Ref<IUnknown> id1, id2;
  ASSERT_EQ(back->QueryInterface(IID_IUnknown, id1.vout()), S_OK);
  ASSERT_EQ(container->QueryInterface(IID_IUnknown, id2.vout()), S_OK);
  EXPECT_EQ(id1.get(), id2.get()) << "one proxy identity per object and apartment";

  DWORD advise = 0;
  ASSERT_EQ(point->Advise(static_cast<IAptSink*>(sink), &advise), S_OK);
  LONG answer = 0;
  HRESULT fired = E_FAIL;
  ASSERT_TRUE(sta.Run([&] { fired = source->Fire(4, &answer); }));
  EXPECT_EQ(fired, S_OK);
  EXPECT_EQ(answer, 5);
  EXPECT_NE(sink->last_thread.load(), sta.tid()) << "the MTA sink ran in the MTA";
  ASSERT_EQ(point->Unadvise(advise), S_OK);
  EXPECT_EQ(sink->refs(), 1u) << "the source's proxy of the sink is gone";
  sink->Release();
  point.Reset();
  back.Reset();
  container.Reset();
  id1.Reset();
  id2.Reset();
  ASSERT_TRUE(sta.Run([&] {
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    source->Release();
  }));
}

}  // namespace
