// The "@RM_MASTER" sink over a double of the module: what a change asks of
// the driver, what is ignored, and that the state lock is free while the
// driver is asked.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/apartment/co_init.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/oleaut/variant_change_type.h"
#include "redundancy/control/redundancy_state.h"
#include "redundancy/control/rm_master_sink.h"

namespace zyl::redundancy {
namespace {

// Writes each request to the driver into one list, so a test checks the order across different
// methods as well as the calls themselves.
class FakeMasterHost : public IRMMasterHost {
 public:
  void Trace(DWORD, const std::string& line) override { traces.push_back(line); }
  void ErrorTrace(const std::string& line) override { traces.push_back(line); }
  HRESULT RaiseAlarm(DWORD, const std::vector<std::u16string>&) override { return S_OK; }
  std::mutex& StateLock() override { return state_lock; }
  int DriverState() override { return state; }
  void UptimeInput(bool saturate) override { calls.push_back(saturate ? "uptime 1" : "uptime 0"); }
  HRESULT TrySetState(int wanted, DWORD periods) override {
    // A broadcast must be able to take the state lock meanwhile.
    const bool free = state_lock.try_lock();
    if (free) state_lock.unlock();
    // Once false, the flag stays false, so a single check after many requests covers them all.
    lock_free_during_request = lock_free_during_request && free;
    calls.push_back("try " + std::to_string(wanted) + " " + std::to_string(periods));
    // Results are used up from the front, one for each request; when none is left the request
    // succeeds.
    if (results.empty()) return S_OK;
    const HRESULT hr = results.front();
    results.pop_front();
    return hr;
  }
  void BroadcastState() override { calls.push_back("broadcast"); }

  // Tests that set no state therefore run on a standby.
  int state = RCEI_STANDBY;
  std::deque<HRESULT> results;
  std::vector<std::string> calls;
  std::vector<std::string> traces;
  std::mutex state_lock;
  bool lock_free_during_request = true;
};

// A one-element array of `type` holding `value` (converted).
VARIANT ArrayOf(VARTYPE type, double value) {
  VARIANT source;
  VariantInit(&source);
  V_VT(&source) = VT_R8;
  source.dblVal = value;
  VARIANT element;
  VariantInit(&element);
  EXPECT_EQ(VariantChangeType(&element, &source, 0, type), S_OK);
  SAFEARRAY* array = SafeArrayCreateVector(type, 0, 1);
  LONG index = 0;
  // A BSTR element is given as itself, any other as a pointer to it.
  void* data = type == VT_BSTR ? static_cast<void*>(element.bstrVal) : static_cast<void*>(&element.bstrVal);
  EXPECT_EQ(SafeArrayPutElement(array, &index, data), S_OK);
  // SafeArrayPutElement stores its own copy of a string, so the element's copy still has to be
  // freed here.
  VariantClear(&element);
  VARIANT result;
  VariantInit(&result);
  // From here the VARIANT owns the array, and VariantClear on it frees both.
  V_VT(&result) = VT_ARRAY | type;
  result.parray = array;
  return result;
}

VARIANT Empty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// Frees both arrays when it goes out of scope, also after a failed expectation.
struct Change {
  VARIANT values;
  VARIANT qualities;
  ~Change() {
    VariantClear(&values);
    VariantClear(&qualities);
  }
};

// Takes over the qualities and frees them before it returns. The caller must not clear them or
// pass them a second time.
HRESULT Deliver(IReadVarAsyncCallback2* sink, VARTYPE type, double value, VARIANT qualities) {
  Change change{ArrayOf(type, value), qualities};
  // Only the first and fourth arguments carry data. The others are empty VARIANTs, which hold
  // nothing to free.
  return sink->OnDataChanged(change.values, Empty(), Empty(), change.qualities, Empty(), Empty());
}

class RMMasterSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zyl::com::CreateObject<CReadVarRMMaster2>(nullptr, &sink_, &module_), S_OK); }
  void TearDown() override { sink_->Release(); }
  FakeMasterHost module_;
  IReadVarAsyncCallback2* sink_ = nullptr;
};

// A standby gets the uptime input before the request. A refused request is repeated once; after a
// second refusal the state is broadcast and the second result returned, here E_ABORT and not the
// first E_FAIL. Going from master to standby needs no uptime input. In the three states that allow
// no change nothing is requested: the broadcast alone is made and E_FAIL returned.
TEST_F(RMMasterSinkTest, WhatAChangeAsksOfTheDriver) {
  const std::string master = "try " + std::to_string(RCEI_MASTER) + " 3";
  const std::string standby = "try " + std::to_string(RCEI_STANDBY) + " 3";
  struct Case {
    const char* name;
    int state;
    double value;
    std::deque<HRESULT> results;
    HRESULT result;
    std::vector<std::string> calls;
  } cases[] = {
      {"1 on the standby: failover request", RCEI_STANDBY, 1, {S_OK}, S_OK, {"uptime 1", master}},
      {"1 on the standby, refused twice: broadcast", RCEI_STANDBY, 1, {E_FAIL, E_ABORT}, E_ABORT,
       {"uptime 1", master, master, "broadcast"}},
      {"1 on the standby, second request succeeds", RCEI_STANDBY, 1, {E_FAIL, S_OK}, S_OK,
       {"uptime 1", master, master}},
      {"0 on the master: standby", RCEI_MASTER, 0, {S_OK}, S_OK, {standby}},
      {"in fault: the tag is written back", RCEI_FAULT_ERROR, 1, {}, E_FAIL, {"broadcast"}},
      {"uninitialized", RCEI_UNINITIALIZED, 0, {}, E_FAIL, {"broadcast"}},
      {"disabled", RCEI_DISABLED, 1, {}, E_FAIL, {"broadcast"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    module_.calls.clear();
    module_.state = c.state;
    module_.results = c.results;
    // Built anew in each round because Deliver frees it.
    VARIANT qualities = ArrayOf(VT_I2, 0xC0);
    EXPECT_EQ(Deliver(sink_, VT_I4, c.value, qualities), c.result);
    EXPECT_EQ(module_.calls, c.calls);
  }
  EXPECT_TRUE(module_.lock_free_during_request);
}

// One of the two bits in 0xC0 must be set: 0x40, 0x80 and 0xD8 (0xC0 + 0x18) pass, 0x00 and 0x18
// alone do not. Among the types, VT_UI4 is refused although VT_I4 and VT_UI1 are accepted.
TEST_F(RMMasterSinkTest, AcceptedValueTypesAndQualities) {
  struct Case {
    VARTYPE type;
    // Each array is made with the table and freed by the one Deliver call of its row, so a row can
    // be used only once.
    VARIANT qualities;
    bool handled;
  } cases[] = {
      {VT_I2, ArrayOf(VT_I2, 0x40), true},   {VT_I4, ArrayOf(VT_I4, 0x80), true},
      {VT_R4, ArrayOf(VT_UI2, 0xC0), true},  {VT_R8, ArrayOf(VT_I2, 0xD8), true},
      {VT_UI1, Empty(), true},  // no quality: taken as good (64)
      {VT_I4, ArrayOf(VT_I2, 0x00), false},  // bad quality
      {VT_I4, ArrayOf(VT_I2, 0x18), false},  // uncertain without the good bits
      {VT_BSTR, ArrayOf(VT_I2, 0xC0), false},
      {VT_UI4, ArrayOf(VT_I2, 0xC0), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    module_.calls.clear();
    const HRESULT hr = Deliver(sink_, c.type, 1, c.qualities);
    if (c.handled) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_FALSE(module_.calls.empty());
    } else {
      EXPECT_EQ(hr, E_FAIL);
      // A refused value or quality does not even cause a broadcast, unlike a valid value that
      // arrives in a state which allows no change.
      EXPECT_TRUE(module_.calls.empty());
    }
  }
}

TEST_F(RMMasterSinkTest, TracesOfAChange) {
  VARIANT qualities = ArrayOf(VT_I2, 0xC0);
  // The value is 31, traced in hexadecimal as 1F. On the standby it is accepted just as 1 is.
  EXPECT_EQ(Deliver(sink_, VT_I4, 0x1F, qualities), S_OK);
  EXPECT_EQ(module_.traces, (std::vector<std::string>{"CReadVarRMMaster2::OnDataChanged - set to lRMMaster = 1F",
                                                      "CReadVarRMMaster2::OnDataChanged - return hr = 0"}));
}

TEST(RMMasterSink, ReachableThroughIDispatchFromTheTypeLibrary) {
  // Declared first, so the apartment is still there when the sink is released at the end.
  CCoInit apartment;
  FakeMasterHost module;
  IReadVarAsyncCallback2* sink = nullptr;
  ASSERT_EQ(zyl::com::CreateObject<CReadVarRMMaster2>(nullptr, &sink, &module), S_OK);
  IDispatch* dispatch = nullptr;
  // QueryInterface adds a reference of its own, so dispatch and sink are each released once.
  ASSERT_EQ(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  // GetIDsOfNames takes the names through non-const pointers, hence the cast.
  LPOLESTR name = const_cast<LPOLESTR>(u"OnDataChanged");
  DISPID id = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  dispatch->Release();
  sink->Release();
}

}  // namespace
}  // namespace zyl::redundancy
