// CRedundancyNotify: the callback object that a notification request
// registers at the redundancy state server. Each StateNotification becomes
// a record in the request's host order; the first one answers the
// registration, later ones go to the request (CNotifyRequest::Deliver).
//
// Ownership: a COM object; the request (multithreaded mode) or the
// registration worker (apartment mode) and the server's proxy hold it. Its
// owner pointer is not counted: the request detaches it (DetachOwner) before it
// goes, and DetachOwner waits for a notification in progress. While it exists
// the object holds a lock on the library's module. When it is destroyed it
// sets its gone signal.
//
// Threads: StateNotification on the server's calling threads (the
// multithreaded apartment); DetachOwner from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "mossgrave.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "redundancy/thistow/gone_signal.h"

namespace zyl::redundancy {

class CNotifyRequest;

extern const zyl::com::TypeLibrary kMossgraveLibrary;

class CRedundancyNotify : public zyl::com::ObjectRoot,
                          public zyl::com::DualInterface<IRedundancyNotify, kMossgraveLibrary> {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IRedundancyNotify>,
                                            zyl::com::ImplementsVia<IDispatch, IRedundancyNotify>>;
  static constexpr bool kAggregatable = false;

  // `gone` (optional) is set when the object is destroyed.
  CRedundancyNotify(CNotifyRequest* owner, std::shared_ptr<GoneSignal> gone)
      : owner_(owner), gone_(std::move(gone)) {}
  ~CRedundancyNotify() override;

  // No notification reaches the owner after this returns.
  // (Not Detach: that name is the object root's, which gives back the
  // module lock.)
  void DetachOwner();

  // Whether the calling thread is inside a StateNotification of `sink`
  // (which cannot go before that call returns).
  static bool IsDeliveringOnThisThread(const CRedundancyNotify* sink);

  STDMETHODIMP StateNotification(LONG ReqID, BSTR PC1, MossgraveEnum State1, BSTR PC2,
                                 MossgraveEnum State2) override;

 private:
  // Guards owner_ and first_pending_; held while delivering. Recursive: the
  // multiplexer may end the request from inside a delivery.
  std::recursive_mutex owner_lock_;
  CNotifyRequest* owner_;
  bool first_pending_ = true;  // the next notification answers the registration
  std::shared_ptr<GoneSignal> gone_;
};

}  // namespace zyl::redundancy
