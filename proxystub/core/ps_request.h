// CPSRequest: a pending request of the generic proxy or stub: the request
// id that the answer carries back, the completion event the waiting thread
// sleeps on, and the error result that a failed send, a lost connection or
// a reply time-out leaves for the waiter.
//
// The waiter wakes for the completion event or for its side's
// connection-failure event (a CGenericSyncEvent shared by all requests of a
// proxy or client connection). The wait is bounded: after `timeout_ms`
// without either, the request ends with 0x800706BA (server unavailable) and
// is marked cancelled, so a reply that never comes cannot hold a caller for
// ever; a still-waiting trace is written once a minute before that.
//
// Ownership: reference counted (starts at 1). Threads: any; the flags and
// the result are atomic, the events are kernel objects.
#pragma once

#include <atomic>

#include "platform/base/types.h"
#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/generic_thread_pool.h"

namespace zyl::ferrox {

class CGenericSyncEvent;

// HRESULT of RPC_S_SERVER_UNAVAILABLE (1722).
inline constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);
// HRESULT of RPC_S_SERVER_TOO_BUSY (1723).
inline constexpr HRESULT kServerTooBusy = static_cast<HRESULT>(0x800706BB);
// Default bound of a wait for a reply, in milliseconds.
inline constexpr DWORD kDefaultReplyTimeout = 60000;

// Calls `attempt` again while it answers 0x800706BB (the server asks to be
// asked again), at most kBusyRetries more times, pausing longer after each
// busy answer; then the busy answer stands.
inline constexpr int kBusyRetries = 8;
void PauseAfterBusy(int attempt);
template <typename F>
HRESULT RepeatWhileBusy(F attempt) {
  HRESULT hr = attempt();
  for (int n = 0; hr == kServerTooBusy && n < kBusyRetries; ++n) {
    PauseAfterBusy(n);
    hr = attempt();
  }
  return hr;
}

// Gives back one reference of `request` on a thread that must not run its
// owners' code (a layer's thread that delivered its reply): when that
// reference is the last and the request still holds what its waiter lent
// it (HoldsOwnerReferences), the release runs on a pool thread; else here.
template <typename Request>
void ReleaseOffLayerThread(Request* request) {
  if (request->ReleaseUnlessLast()) return;
  if (!request->HoldsOwnerReferences()) {
    request->Release();
    return;
  }
  const auto release = [](void* self) { static_cast<Request*>(self)->Release(); };
  if (FAILED(RunOnSharedPool(release, request))) request->Release();
}

class CPSRequest : public RefCounted {
 public:
  // `failure` (may be null: the request then cancels at once when waited
  // for) gets one reference.
  explicit CPSRequest(CGenericSyncEvent* failure);

  // Drops what the request holds of its owner (the owner is going away).
  virtual void Detach() = 0;

  const GUID& GetRequestId() const { return id_; }
  // Wakes the waiting thread.
  void Signal();
  // True when the completion event came; false when the connection failed,
  // the time-out passed or the wait failed (the error result says which).
  bool WaitForCompletition(DWORD timeout_ms = kDefaultReplyTimeout);

  bool cancelled() const { return cancelled_; }
  void Cancel() { cancelled_ = true; }
  HRESULT error_result() const { return error_; }
  void SetError(HRESULT hr) { error_ = hr; }

 protected:
  ~CPSRequest() override;

 private:
  void DropFailureEvent();

  std::atomic<bool> cancelled_{false};
  std::atomic<HRESULT> error_{0};
  std::atomic<CGenericSyncEvent*> failure_{nullptr};
  GUID id_{};
  HANDLE completion_ = nullptr;
};

}  // namespace zyl::ferrox
