// CReadVarRMMaster2: the callback through which the runtime reports changes
// of its tag "@RM_MASTER". A project sets the tag to ask for this server as
// master (non-zero) or standby (zero); the sink turns a change of good
// quality into a state request of the redundancy driver, and when that
// cannot be done (the server is neither master nor standby, or the request
// failed) has the state broadcast write the tag back with the state in
// force.
//
// The module's state lock is held only while the driver's state is read,
// never across the state request, which may wait for up to three cool-down
// periods: broadcasts that need the lock go on meanwhile.
//
// Threads: called on the runtime's callback threads.
#pragma once

#include <mutex>

#include "ostlin.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "redundancy/control/module_sink.h"

namespace zyl::redundancy {

inline constexpr zyl::com::TypeLibrary kOstlinTypeLibrary{&LIBID_OSTLINLib, 1, 0, u"ostlin.tlb"};

class IRMMasterHost : public IModuleSink {
 public:
  // Guards the driver's state against the state broadcasts.
  virtual std::mutex& StateLock() = 0;
  // The driver's internal state (RCEI); read under StateLock.
  virtual int DriverState() = 0;
  virtual void UptimeInput(bool saturate) = 0;
  virtual HRESULT TrySetState(int state, DWORD wait_periods) = 0;
  // WM_BROADCAST_STATE (2) to the main thread: the tags are written anew.
  virtual void BroadcastState() = 0;

 protected:
  ~IRMMasterHost() = default;
};

class CReadVarRMMaster2 : public zyl::com::ObjectRoot,
                          public zyl::com::DualInterface<IReadVarAsyncCallback2, kOstlinTypeLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IReadVarAsyncCallback2>,
                                            zyl::com::ImplementsVia<IDispatch, IReadVarAsyncCallback2>>;

  explicit CReadVarRMMaster2(IRMMasterHost* host) : host_(host) {}

  STDMETHODIMP OnDataChanged(VARIANT values, VARIANT names, VARIANT time_stamps, VARIANT qualities, VARIANT errors,
                             VARIANT context) override;

 private:
  IRMMasterHost* const host_;
};

// Element 0 of an array VARIANT (of any element type), or the VARIANT
// itself when it holds no array; false when there is no element 0.
bool FirstElement(const VARIANT& value, VARIANT* element);

}  // namespace zyl::redundancy
