// CWebPAL: the provider's IWebPAL, registered in the running-object table
// as "!QvEWebPAL" by the PAL thread. Connect opens or resumes a session for
// a long-running response of the web bridge, Receive hands on one client
// message. Calls that come from another process are accepted only from the
// user the bridge runs as (BridgeUserId, by default the provider's own
// user), checked by the kernel's peer credentials of the call.
//
// Threads: COM threads of the multithreaded apartment, several at a time;
// the object keeps no state of its own (all of it is CHttpPalServer's).
#pragma once

#include <atomic>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "webpal.h"

class CWebPAL final : public IWebPAL {
 public:
  CWebPAL() = default;
  CWebPAL(const CWebPAL&) = delete;
  CWebPAL& operator=(const CWebPAL&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Connect(BSTR peer_name, BSTR client_name, IWebPALSink* sink, LONG session_handle) override;
  STDMETHODIMP Receive(LONG session_handle, LONG code, LONG length, UCHAR* data) override;

 private:
  virtual ~CWebPAL() = default;
  std::atomic<ULONG> references_{0};
};
