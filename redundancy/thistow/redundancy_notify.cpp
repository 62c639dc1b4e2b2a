/*
 * Passes state pairs from the redundancy server on to the request that registered for them. An
 * accepted call is copied into a record and turned to the request's host order; the first goes to
 * Answer, later ones to Deliver. This runs under owner_lock_, so DetachOwner on another thread
 * waits for it, and calls after the detach get E_POINTER.
 */
#include "redundancy/thistow/redundancy_notify.h"

#include <string>

#include "platform/base/utf.h"
#include "redundancy/thistow/notify_request.h"
#include "redundancy/thistow/thistow_trace.h"

namespace zyl::redundancy {

const zyl::com::TypeLibrary kMossgraveLibrary{&LIBID_MOSSGRAVELib, 1, 0, u"mossgrave.tlb"};

namespace {

thread_local const CRedundancyNotify* t_delivering = nullptr;

}  // namespace

bool CRedundancyNotify::IsDeliveringOnThisThread(const CRedundancyNotify* sink) {
  return sink != nullptr && t_delivering == sink;
}

CRedundancyNotify::~CRedundancyNotify() {
  if (gone_) gone_->Set();
}

void CRedundancyNotify::DetachOwner() {
  std::lock_guard<std::recursive_mutex> hold(owner_lock_);
  owner_ = nullptr;
}

STDMETHODIMP CRedundancyNotify::StateNotification(LONG ReqID, BSTR PC1, MossgraveEnum State1,
                                                  BSTR PC2, MossgraveEnum State2) {
  std::lock_guard<std::recursive_mutex> hold(owner_lock_);
  if (owner_ == nullptr) return E_POINTER;
  if (PC1 == nullptr || PC2 == nullptr) return E_INVALIDARG;
  NotifyRecord record;
  record.request_id = ReqID;
  record.host1.assign(PC1, SysStringLen(PC1));
  record.state1 = State1;
  record.host2.assign(PC2, SysStringLen(PC2));
  record.state2 = State2;
  // With a request for HostA and HostB, a report of HostB master, HostA standby becomes HostA
  // standby, HostB master.
  TurnToRequestOrder(owner_->host1(), owner_->host2(), &record.host1, &record.state1, &record.host2,
                     &record.state2);
  ThistowTrace({},
               "CRedundancyNotify: got state notification: ReqID: %X, Ptr: %X, (Host1 = %s, "
               "state1 = %s) (Host2 = %s, state2 = %s).(before post message) \n",
               ReqID, static_cast<unsigned>(reinterpret_cast<uintptr_t>(owner_)),
               zyl::platform::Utf16ToUtf8Lossy(record.host1).c_str(), StateText(record.state1),
               zyl::platform::Utf16ToUtf8Lossy(record.host2).c_str(), StateText(record.state2));
  if (first_pending_) {
    // Cleared before the call, so a notification nested inside Answer already counts as a later
    // one.
    first_pending_ = false;
    owner_->Answer(std::move(record));
  } else {
    // Saved and put back, so a nested delivery on this thread leaves the outer sink marked.
    const CRedundancyNotify* outer = t_delivering;
    t_delivering = this;
    owner_->Deliver(std::move(record));
    t_delivering = outer;
  }
  return S_OK;
}

}  // namespace zyl::redundancy
