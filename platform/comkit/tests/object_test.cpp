// Objects of the kit: identity and counting rules, creation, final hooks,
// aggregation, class factories and the module lock.
#include "platform/comkit/object.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/comkit/class_factory.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/tests/meter.h"

namespace zyl::test {
namespace {

using com::ComPtr;

// Counts the hooks of its objects.
struct HookCounts {
  // Counts calls of FinalConstruct, not runs of the C++ constructor.
  int constructed = 0;
  // Raised in FinalRelease, before the destructor runs.
  int released = 0;
  int destroyed = 0;
};

// The destructor still writes through counts_, so the HookCounts must outlive the object. The
// tests declare it before the pointer for that reason.
class Hooked : public com::ObjectRoot, public IPersist {
 public:
  using Interfaces = com::InterfaceMap<com::Implements<IPersist>>;
  Hooked(HookCounts* counts, HRESULT construct_result)
      : counts_(counts), construct_result_(construct_result) {}
  ~Hooked() override { ++counts_->destroyed; }
  STDMETHODIMP GetClassID(CLSID* id) override {
    *id = GUID_NULL;
    return S_OK;
  }

 protected:
  // Counts first and then returns the result the test chose, so a refused construction is counted
  // as well.
  HRESULT FinalConstruct() override {
    ++counts_->constructed;
    return construct_result_;
  }
  void FinalRelease() override {
    ++counts_->released;
    // References taken and given back here must not destroy the object
    // a second time.
    AddRefAndRelease();
  }

 private:
  // Runs when the last reference is already gone, so the count rises from its end value and falls
  // back to it. A Release that took this second fall for a new end would call FinalRelease again
  // from within itself.
  void AddRefAndRelease() {
    static_cast<IPersist*>(this)->AddRef();
    static_cast<IPersist*>(this)->Release();
  }
  HookCounts* counts_;
  HRESULT construct_result_;
};

TEST(KitObject, FinalHooksRunOnceAroundTheObjectsLife) {
  HookCounts counts;
  ComPtr<IPersist> p;
  // The arguments after the out pointer go to the constructor of Hooked; S_OK is what its
  // FinalConstruct will return.
  ASSERT_EQ(com::CreateObject<Hooked>(nullptr, p.out(), &counts, S_OK), S_OK);
  EXPECT_EQ(counts.constructed, 1);
  // Creation leaves exactly one reference, held by p, so AddRef answers 2 and the matching Release
  // goes back to 1.
  EXPECT_EQ(p->AddRef(), 2u);
  EXPECT_EQ(p->Release(), 1u);
  p.reset();
  // Stays at 1 although FinalRelease itself took and gave back a reference.
  EXPECT_EQ(counts.released, 1);
  EXPECT_EQ(counts.destroyed, 1);
}

TEST(KitObject, FailedFinalConstructIsTheCreationResult) {
  HookCounts counts;
  // A non-null start value shows that the failing call writes null itself instead of leaving the
  // pointer alone.
  IPersist* p = reinterpret_cast<IPersist*>(0x1);
  EXPECT_EQ(com::CreateObject<Hooked>(nullptr, &p, &counts, E_ACCESSDENIED), E_ACCESSDENIED);
  EXPECT_EQ(p, nullptr);
  // The C++ object exists before FinalConstruct is asked, so the failure path has to destroy it;
  // otherwise it would leak.
  EXPECT_EQ(counts.destroyed, 1);
}

TEST(KitObject, QueryInterfaceFollowsTheIdentityRules) {
  ComPtr<IMeter> meter;
  ASSERT_EQ(com::CreateObject<Meter>(nullptr, meter.out()), S_OK);
  ComPtr<IUnknown> id1, id2;
  ComPtr<IDispatch> disp;
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(meter.As(&id1), S_OK);
  ASSERT_EQ(meter.As(&disp), S_OK);
  ASSERT_EQ(meter.As(&cpc), S_OK);
  ASSERT_EQ(cpc.As(&id2), S_OK);
  EXPECT_EQ(id1.get(), id2.get());  // one identity from every interface
  // Meter maps IDispatch through IMeter, its dual interface, so both queries give the same pointer
  // and not merely the same object.
  EXPECT_EQ(static_cast<IDispatch*>(meter.get()), disp.get());
  ComPtr<IMeter> back;
  ASSERT_EQ(cpc.As(&back), S_OK);  // symmetric and transitive
  EXPECT_EQ(back.get(), meter.get());

  // As COM requires, a failed query must overwrite the caller's pointer with null; the odd start
  // value makes that visible.
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(meter->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(meter->QueryInterface(IID_IMeter, nullptr), E_POINTER);
}

// An outer object that aggregates a Meter and exposes its IMeter.
class Holder : public com::ObjectRoot, public IPersist {
 public:
  using Interfaces = com::InterfaceMap<com::Implements<IPersist>>;
  STDMETHODIMP GetClassID(CLSID* id) override {
    *id = CLSID_KitMeter;
    return S_OK;
  }
  // Lends the pointer without adding a reference; it is good only while the Holder lives.
  IUnknown* inner() const { return inner_; }

 protected:
  // Passes the Holder's controlling unknown as the outer one. Aggregation demands that
  // IID_IUnknown be asked for here, because the result is the inner object's own unknown, the one
  // pointer whose counting is not forwarded to the Holder.
  HRESULT FinalConstruct() override {
    return com::CreateInstance<Meter>(module(), ControllingUnknown(), IID_IUnknown,
                                      reinterpret_cast<void**>(&inner_));
  }
  // Gives back the one reference that FinalConstruct obtained. It goes to the inner object's own
  // count, so it ends the Meter and does not touch the Holder's count.
  void FinalRelease() override {
    if (inner_ != nullptr) inner_->Release();
  }
  // Passes on just two interfaces of the Meter. A query for its others, such as ISupportErrorInfo,
  // goes to the base class and not to the inner object.
  HRESULT QueryOther(REFIID riid, void** ppv) override {
    if (riid == IID_IMeter || riid == IID_IConnectionPointContainer)
      return inner_->QueryInterface(riid, ppv);
    return com::ObjectRoot::QueryOther(riid, ppv);
  }

 private:
  IUnknown* inner_ = nullptr;
};

TEST(KitObject, AggregatedObjectSharesTheOuterIdentity) {
  // The counter belongs to the whole process, so the test compares with its earlier value and not
  // with zero.
  int before = g_live_meters.load();
  com::Module module;
  HRESULT hr;
  auto* holder = com::Object<Holder>::New(&module, &hr);
  ASSERT_NE(holder, nullptr) << hr;
  EXPECT_EQ(module.LockCount(), 2u);  // outer and inner object
  IUnknown* outer = holder->Identity();

  ComPtr<IMeter> meter;
  ASSERT_EQ(outer->QueryInterface(IID_IMeter, meter.out_void()), S_OK);
  // Interfaces of the inner object answer for the outer one.
  ComPtr<IUnknown> identity;
  ASSERT_EQ(meter.As(&identity), S_OK);
  EXPECT_EQ(identity.get(), outer);
  ComPtr<IPersist> persist;
  ASSERT_EQ(meter.As(&persist), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(persist.get()), outer);
  identity.reset();
  persist.reset();
  // Their counting is the outer object's.
  EXPECT_EQ(meter->AddRef(), 3u);
  // The count stood at 2, one reference from New and one in meter. The AddRef above made it 3 and
  // this Release undoes it.
  EXPECT_EQ(outer->Release(), 2u);
  // The inner unknown is a separate, non-delegating identity.
  ComPtr<IUnknown> inner_self;
  // Asking the inner unknown for IUnknown must answer with itself. If it gave the outer identity,
  // the Holder could not control the lifetime of its inner object.
  ASSERT_EQ(holder->inner()->QueryInterface(IID_IUnknown, inner_self.out_void()), S_OK);
  EXPECT_EQ(inner_self.get(), holder->inner());
  EXPECT_NE(inner_self.get(), outer);
  inner_self.reset();
  // Connection points of the inner object keep the outer one alive.
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(meter.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IMeterEvents, point.out()), S_OK);
  cpc.reset();
  meter.reset();
  // Gives up the reference that New returned. With meter and cpc already reset, the remaining 1
  // belongs to the connection point, and resetting that ends both objects and their two module
  // locks.
  EXPECT_EQ(outer->Release(), 1u);  // the point holds the object
  point.reset();
  EXPECT_EQ(g_live_meters.load(), before);
  EXPECT_EQ(module.LockCount(), 0u);
}

class Solitary : public com::ObjectRoot, public IPersist {
 public:
  // Opts the class out of aggregation; the factory test expects a creation with an outer unknown
  // to be refused even when IUnknown is asked for.
  static constexpr bool kAggregatable = false;
  using Interfaces = com::InterfaceMap<com::Implements<IPersist>>;
  STDMETHODIMP GetClassID(CLSID* id) override {
    *id = GUID_NULL;
    return S_OK;
  }
};

// An outer unknown for creations that must be refused before using it.
struct StandInOuter final : IUnknown {
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so nothing is counted and the answer is a fixed 1.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
};

TEST(KitModule, TheLockObserverSeesEveryLockBeforeItReturns) {
  com::Module module;
  std::vector<std::pair<bool, ULONG>> seen;
  // Called for locks and unlocks alike, with the direction and the new count.
  module.SetLockObserver([&](bool locked, ULONG count) {
    // Runs before Lock/Unlock return: the count is already the new one.
    EXPECT_EQ(module.LockCount(), count);
    seen.emplace_back(locked, count);
  });
  int ends = 0;
  module.SetLastUnlockHandler([&] { ++ends; });
  EXPECT_EQ(module.Lock(), 1u);
  EXPECT_EQ(module.Lock(), 2u);
  EXPECT_EQ(module.Unlock(), 1u);
  EXPECT_EQ(module.Unlock(), 0u);
  std::vector<std::pair<bool, ULONG>> expected = {{true, 1}, {true, 2}, {false, 1}, {false, 0}};
  EXPECT_EQ(seen, expected);
  // Four calls but a single fall to 0: the Unlock from 2 to 1 must not run the handler.
  EXPECT_EQ(ends, 1);
  // A null observer takes the old one out, so the Lock and Unlock that follow add nothing to the
  // four recorded entries.
  module.SetLockObserver(nullptr);
  module.Lock();
  EXPECT_EQ(seen.size(), 4u);
  module.Unlock();
}

TEST(KitClassFactory, AggregationRulesAndModuleLock) {
  com::Module module;
  int ends = 0;
  module.SetLastUnlockHandler([&] { ++ends; });
  // The true at the end makes the class object itself count as a module lock, hence the 1 below.
  // The factories made with false further down add nothing to the count.
  ComPtr<IClassFactory> factory =
      ComPtr<IClassFactory>::Attach(com::ClassFactory::New(&module, &com::CreatorOf<Meter>, true));
  EXPECT_EQ(module.LockCount(), 1u);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);

  ComPtr<IMeter> meter;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMeter, meter.out_void()), S_OK);
  EXPECT_EQ(module.LockCount(), 2u);
  LONG sum = 0;
  EXPECT_EQ(meter->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);

  StandInOuter outer_stand_in;
  void* p = reinterpret_cast<void*>(0x1);
  // Refused because of the interface asked for: with an outer unknown, a client may request
  // nothing but IID_IUnknown.
  EXPECT_EQ(factory->CreateInstance(&outer_stand_in, IID_IMeter, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // Here the object is made and then fails the query, so the factory has to destroy it again; the
  // lock count below would show a leftover.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(module.LockCount(), 2u);  // the failed creations left nothing behind

  ComPtr<IClassFactory> solitary = ComPtr<IClassFactory>::Attach(
      com::ClassFactory::New(&module, &com::CreatorOf<Solitary>, false));
  // Asks for IID_IUnknown, which aggregation permits, so this refusal comes from the class and not
  // from the interface.
  EXPECT_EQ(solitary->CreateInstance(&outer_stand_in, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);

  // This lock belongs to the module, not to the factory it was made through. It is the 1 that
  // remains when the object and both factories are gone.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  meter.reset();
  factory.reset();
  solitary.reset();
  EXPECT_EQ(module.LockCount(), 1u);
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  // LockServer(FALSE) through a fresh class object ends the last lock.
  factory =
      ComPtr<IClassFactory>::Attach(com::ClassFactory::New(&module, &com::CreatorOf<Meter>, false));
  // The new factory is still alive here, yet the count reaches 0, because it was made without a
  // lock of its own.
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(module.LockCount(), 0u);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

}  // namespace
}  // namespace zyl::test
