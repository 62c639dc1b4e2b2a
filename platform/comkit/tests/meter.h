// The COM class that the kit's tests and test server use: a dual
// interface whose IDispatch comes from the type library, rich error
// information, and two source interfaces (the alarm one limited to one
// connection).
#pragma once

#include <atomic>

#include "kit_meter.h"
#include "platform/comkit/connection_points.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/error_support.h"
#include "platform/comkit/object.h"

namespace zyl::test {

inline constexpr com::TypeLibrary kKitMeterLib{&LIBID_KitMeterLib, 1, 0, u"kit_meter.tlb"};

// A second class of the test server for the same object, living in a
// single-threaded apartment ("Apartment" threading model).
inline constexpr CLSID CLSID_KitMeterSta{
    0x2D7F4C60, 0x8A13, 0x4B9E, {0x9C, 0x21, 0x5E, 0x0A, 0x6B, 0x7C, 0x8D, 0x11}};

// Live Meter objects of the process (for lifetime checks).
inline std::atomic<int> g_live_meters{0};

class Meter : public com::ObjectRoot,
              public com::DualInterface<IMeter, kKitMeterLib>,
              public com::SupportErrorInfo<IMeter>,
              public com::ConnectionPointContainer {
 public:
  using Interfaces =
      com::InterfaceMap<com::Implements<IMeter>, com::ImplementsVia<IDispatch, IMeter>,
                        com::Implements<ISupportErrorInfo>,
                        com::Implements<IConnectionPointContainer>>;

  Meter() {
    changed_ = AddSource(IID_IMeterEvents);
    alarm_ = AddSource(IID_IMeterAlarm, 1);
    ++g_live_meters;
  }
  ~Meter() override { --g_live_meters; }

  STDMETHODIMP get_Value(LONG* value) override {
    if (value == nullptr) return E_POINTER;
    *value = value_;
    return S_OK;
  }
  STDMETHODIMP put_Value(LONG value) override {
    value_ = value;
    changed_->Fire<IMeterEvents>([&](IMeterEvents* sink) { return sink->Changed(value); });
    if (value > 100)
      alarm_->Fire<IMeterAlarm>([&](IMeterAlarm* sink) { return sink->Raised(value); });
    return S_OK;
  }
  STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
    if (sum == nullptr) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  STDMETHODIMP Check(LONG value) override {
    if (value < 0)
      return com::ReportError(E_INVALIDARG, IID_IMeter, u"The value is negative", u"Kit.Meter");
    return S_OK;
  }

 private:
  std::atomic<LONG> value_{0};
  com::ConnectionPoint* changed_;
  com::ConnectionPoint* alarm_;
};

}  // namespace zyl::test
