// CRedundancyMuxClient: the COM class QvRedundancyMuxClient through which a
// multiplexer follows a redundant server pair. Each Init opens a
// notification request (CNotifyRequest) and answers the first host choice;
// later choices reach the multiplexer's IQvRedundancyNotify. Two contexts:
// the runtime context registers through IMossgrave2 for "OstlinRT", the CS
// context through IMossgrave.
//
// The server interfaces are made on first use (a local server; five tries
// 2 s apart) and kept in the global interface table, so that calls from any
// apartment can use them.
//
// Ownership: a COM object (threading model Both, may be aggregated); the
// request table holds one reference on each open request. Threads: any.
// `table_lock_` guards the table and is never held across a call to the
// server or to a request; `server_lock_` serialises making the server
// interfaces and guards the cookies and context names.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/comkit/dual_interface.h"
#include "platform/comkit/object.h"
#include "redundancy/thistow/mossgrave_server.h"
#include "thistow.h"

namespace zyl::redundancy {

class CNotifyRequest;

extern const zyl::com::TypeLibrary kThistowLibrary;

class CRedundancyMuxClient
    : public zyl::com::ObjectRoot,
      public zyl::com::DualInterface<IQvRedundancyMuxClient, kThistowLibrary>,
      public zyl::com::DualInterface<IQvRedundancyMuxClientCS, kThistowLibrary>,
      public zyl::com::DualInterface<IQvRedundancyMuxClientMTA, kThistowLibrary>,
      public MossgraveSource {
 public:
  using Interfaces =
      zyl::com::InterfaceMap<zyl::com::Implements<IQvRedundancyMuxClient>,
                             zyl::com::ImplementsVia<IDispatch, IQvRedundancyMuxClient>,
                             zyl::com::Implements<IQvRedundancyMuxClientCS>,
                             zyl::com::Implements<IQvRedundancyMuxClientMTA>>;

  CRedundancyMuxClient() = default;

  // IQvRedundancyMuxClient
  STDMETHODIMP Init(IUnknown* pUnk, BSTR Host1, BSTR Host2, BSTR Prefered,
                    ::QvMossgraveEnum* pInitialState, LONG* pReqID) override;
  STDMETHODIMP ReleaseNotification(LONG lReqID) override;
  STDMETHODIMP SetContext(BSTR bstrID, ULONG dwID, ULONG dwReserved) override;
  // IQvRedundancyMuxClientCS
  STDMETHODIMP InitCS(IUnknown* pUnk, BSTR Host1, BSTR Host2, BSTR Prefered,
                      ::QvMossgraveEnum* pInitialState, LONG* pReqID) override;
  STDMETHODIMP ReleaseNotificationCS(LONG lReqID) override;
  STDMETHODIMP SetContextCS(BSTR bstrID, ULONG dwID, ULONG dwReserved) override;
  // IQvRedundancyMuxClientMTA
  STDMETHODIMP InitMTA(IUnknown* pUnk, LONG lenumContext, BSTR bstrID, BSTR Host1, BSTR Host2,
                       BSTR Prefered, ::QvMossgraveEnum* pInitialState, LONG* pReqID) override;
  STDMETHODIMP ReleaseNotificationMTA(LONG lReqID, LONG lenumContext) override;

  // MossgraveSource
  HRESULT GetServer(bool runtime, MossgraveServer* out) override;

 protected:
  void FinalRelease() override;

 private:
  HRESULT Request(bool runtime, bool multithreaded, IUnknown* sink, BSTR host1, BSTR host2,
                  BSTR preferred, ::QvMossgraveEnum* initial, LONG* id);
  HRESULT ReleaseRequest(bool runtime, LONG id);
  std::string ContextName(bool runtime);
  void SetContextName(bool runtime, BSTR name);
  // Waits of the requests: max("MaxSuppress", 2) x "SyncTimeout".
  static std::chrono::milliseconds RequestBound();

  std::mutex server_lock_;
  DWORD cs_cookie_ = 0;  // IMossgrave in the global interface table
  DWORD rt_cookie_ = 0;  // IMossgrave2
  std::string rt_name_, cs_name_;

  std::mutex table_lock_;
  std::map<LONG, CNotifyRequest*> requests_;  // one reference each
};

}  // namespace zyl::redundancy
