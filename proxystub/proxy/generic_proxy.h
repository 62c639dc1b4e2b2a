// CGenericProxy: the client half of the generic remoting: an in-process COM
// object that stands for one object published by a generic stub on a server
// computer. Init names the server, the published ProgID and the protocol;
// QueryInterface then answers every interface that the ProxyStub registry
// describes for the ProgID with a new universal interface object whose
// calls travel as call telegrams over the connection that all proxies of
// the process share for that server, ProgID and protocol (COneRPC).
//
// Ownership: two counts. The COM count (AddRef/Release) belongs to the
// proxy's clients and to the universal objects made for it; when it
// reaches 0 the proxy disconnects (connection dropped, pending requests
// cancelled, work objects disconnected). The internal count (InternalAddRef
// and InternalRelease, starting at 1 for the COM side) belongs to the work
// objects, requests and the channel, which may outlive the clients'
// references for a moment; the object is deleted when both are gone.
//
// Threads: any thread calls any method (threading model Both). The
// connection pointer is read and replaced under the connection lock; the
// asynchronous-call handler is created under its own lock; the
// disconnection runs once. Registries and the notification queue lock
// themselves. No lock is held while a telegram is sent or awaited.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "generic_proxy_lib.h"
#include "platform/com/object_interfaces.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/module.h"
#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/proxy_stub_work_base.h"
#include "proxystub/core/ps_request.h"
#include "proxystub/core/unique_guids.h"

namespace zyl::ferrox {

class COneRPC;
class CGenMuxConfigProxy;
class CGenericSyncEvent;
class CGenericNotify;
class CHandleAsynCallsFromStub;
class CProxyRequest;

using RequestRegistry = UniqueGuids<CPSRequest>;


extern const com::TypeLibrary kGenericProxyLibrary;

class CGenericProxy : public com::DualInterface<IQvGenericProxy2, kGenericProxyLibrary>,
                      public ISupportErrorInfo {
 public:
  // `module` (may be null) is locked from construction to destruction, so
  // the library stays loaded while a proxy lives.
  explicit CGenericProxy(com::Module* module = nullptr);

  // The class factory's creator (no aggregation).
  static HRESULT Create(com::Module* module, IUnknown* outer, REFIID iid, void** out);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IQvGenericProxy
  STDMETHODIMP RegisterByIID(GUID, USHORT, USHORT, ULONG) override { return E_NOTIMPL; }
  STDMETHODIMP RegisterByFileName(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP UnRegisterByIID(GUID) override { return E_NOTIMPL; }
  STDMETHODIMP UnRegisterByFileName(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP Initialize(BSTR server, BSTR progid) override;
  STDMETHODIMP DisconnectObject(IUnknown* object, ULONG reserved) override;
  // IQvGenericProxy2
  STDMETHODIMP Init(BSTR server, BSTR progid, ULONG protocol, GUID* instance, VARIANT* options) override;
  STDMETHODIMP ConnectionID(ULONG* cookie) override;
  STDMETHODIMP Advise(ULONG type, IUnknown* info, ULONG* cookie) override;
  STDMETHODIMP Unadvise(ULONG type, ULONG cookie) override;
  // ISupportErrorInfo
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

  void InternalAddRef() { ++internal_refs_; }
  void InternalRelease();

  // For the work objects, requests and the channel.
  CGenMuxConfigProxy* config() const { return config_; }
  WorkRegistry* works() const { return works_; }
  RequestRegistry* requests() const { return requests_; }
  // The connection-failure event (valid while the proxy lives; a request
  // takes its own reference).
  CGenericSyncEvent* failure_event() const { return failure_event_; }
  bool IsConnected() const { return connected_; }
  bool IsTerminating() const { return terminating_; }
  // The channel's report: connected, or lost (pending waits end).
  void SetConnected(bool connected);
  // Hands a telegram to the connection; false when there is none or it is
  // down.
  virtual bool Send(const void* data, size_t length, bool synchronous);
  // Queues a one-way call of the server on the proxy's ordered queue (made
  // on first use); false once the proxy disconnected.
  bool QueueAsyncCall(CProxyRequest* request);
  // Queues a connection event for the advise sinks.
  void PostNotification(int event, ULONG state, const VARIANT* value);
  // A received telegram that belongs to this proxy: a reply for one of its
  // requests (true when the request was pending), or a call, release or
  // query for one of its work objects. The channel's job threads call it.
  bool DeliverReply(const uint8_t* data, size_t length);
  // Calls, releases and queries: false when no work object of this proxy
  // has the telegram's object id.
  bool DeliverToWork(const uint8_t* data, size_t length);
  // A work object of any proxy attached to the same connection; one
  // reference.
  CProxyStubWorkBase* FindWorkOnConnection(const GUID& id);

  const std::u16string& server() const { return server_; }
  const std::u16string& progid() const { return progid_; }
  // Bound of a wait for a reply (milliseconds).
  DWORD reply_timeout() const { return reply_timeout_; }
  void SetReplyTimeout(DWORD ms) { reply_timeout_ = ms; }
  IDispatch* AsDispatch() { return static_cast<IQvGenericProxy2*>(this); }

 protected:
  virtual ~CGenericProxy();
  // Configuration for the ProgID (call modes from the options); E_NOINTERFACE
  // when the registry has no group for it.
  HRESULT InitConfig(VARIANT* options);
  // Asks the channel for the shared connection and says hello.
  virtual HRESULT InitRpcClient();

 private:
  void Disconnect();
  HRESULT QueryRemote(REFIID iid, void** out);

  std::atomic<ULONG> com_refs_{1};
  std::atomic<ULONG> internal_refs_{1};
  std::mutex handler_mu_;
  std::unique_ptr<CHandleAsynCallsFromStub> async_handler_;
  CGenMuxConfigProxy* config_ = nullptr;
  std::u16string server_;
  std::u16string progid_;
  std::recursive_mutex connection_mu_;
  COneRPC* connection_ = nullptr;
  CGenericSyncEvent* failure_event_ = nullptr;
  std::atomic<uint32_t> disconnected_once_{0};
  uint32_t protocol_ = 0;
  GUID instance_{};
  std::atomic<bool> terminating_{false};
  std::atomic<bool> connected_{false};
  RequestRegistry* requests_ = nullptr;
  WorkRegistry* works_ = nullptr;
  std::mutex notify_mu_;
  CGenericNotify* notify_ = nullptr;  // null once disconnected
  std::map<ULONG, std::pair<ULONG, IUnknown*>> advised_;  // cookie -> (type, sink)
  ULONG next_cookie_ = 1;
  std::atomic<DWORD> reply_timeout_{kDefaultReplyTimeout};
  bool holds_pool_ = false;
  com::Module* module_ = nullptr;
};

}  // namespace zyl::ferrox
