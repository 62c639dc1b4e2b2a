// CGenericStub: the server half of the generic remoting. It publishes one
// local object, the connector, under a ProgID to remote generic proxies: it
// listens through the server access layer (Duverin, loaded by name, every
// function checked after binding), keeps one record per connected client,
// turns every received telegram into a CStubRequest, and sends replies and
// call-backs to the clients. A call runs on the layer's thread that
// received it, once the layer has let the client's next telegrams go on
// without it (CAL_ServerLendTurn); with a layer that cannot, on the shared
// job pool. Replies end their waiter's wait on the layer's thread; one-way
// calls go to the client's ordered lane.
//
// Clients: each client id of the layer has a connection event (reset while
// it is connected, set when it is gone; requests waiting for that client
// wake on it), an ordered lane for its one-way calls (they run one after
// the other, in arrival order), a queue for one-way calls towards it (made
// only when the configuration has call modes), the works made for it (a
// client reaches only its own works) and what it told about itself in its
// hello, next to what the layer knows of it.
//
// Lifetime: made by the module's class factory; Init/Initialize start it
// (configuration first, then the listen); Terminate stops the listen and
// lets every client go; the final release runs Shutdown and Terminate and
// waits until no request or work uses the stub any more (StubLink). Works
// and requests reach the stub only through its StubLink, so a work that
// outlives the stub (a sink held by the published object) finds it gone.
//
// Threads: the layer's callbacks arrive on its threads and are serialised
// by the callback lock; a call runs after the lock is let go, on the
// layer's thread or a pool thread; the COM methods on any thread ("Both"). Locks: the callback lock may be held around one of
// the map locks (clients, queues, lanes, client info, calling threads,
// client works); no two map locks are held at once; no lock is held while
// a telegram is sent or awaited.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/duverin/duverin_exports.h"
#include "platform/comkit/com_ptr.h"
#include "platform/comkit/dual_interface.h"
#include "platform/comkit/error_support.h"
#include "platform/comkit/object.h"
#include "proxystub/core/ferrox_types.h"
#include "proxystub/core/proxy_stub_work_base.h"
#include "proxystub/core/unique_guids.h"
#include "qv_generic_stub.h"

namespace zyl::ferrox {

class CGenericNotify;
class CGenericSyncEvent;
class CGenMuxConfigStub;
class CHandleAsynCallsToProxy;
class CStubOrderedLane;
class CStubRequest;
class SharedPoolUse;

// {2978C47B-5D03-469E-93E9-5BCE34A4CF39}
inline constexpr CLSID CLSID_CGenericStub{
    0x2978C47B, 0x5D03, 0x469E, {0x93, 0xE9, 0x5B, 0xCE, 0x34, 0xA4, 0xCF, 0x39}};

extern const com::TypeLibrary kGenericStubLibrary;

// Client id that names every client at once.
inline constexpr uint16_t kAllClients = 0xFFFF;

// What the stub knows about a client: the process id and computer name its
// hello claimed (the name bounded to 15 characters), and the computer name
// the layer reports for its connection when the layer knows it.
struct StubClientInfo {
  uint32_t claimed_process_id = 0;
  std::string claimed_computer;
  std::u16string transport_computer;
  bool local = false;  // came over the local shortcut (same computer)
};

class CGenericStub;

// The weak link through which works and requests reach their stub. A use
// (StubRef) holds one COM reference on the stub; Clear (the stub's final
// release) refuses new uses and waits until the running ones are over.
class StubLink {
 public:
  explicit StubLink(CGenericStub* stub) : stub_(stub) {}
  // The stub with one reference and one use added, or null once cleared.
  CGenericStub* Acquire();
  void Return(CGenericStub* stub);
  void Clear();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  CGenericStub* stub_;
  int uses_ = 0;
};

// One use of a stub through its link.
class StubRef {
 public:
  StubRef() = default;
  explicit StubRef(const std::shared_ptr<StubLink>& link)
      : link_(link), stub_(link ? link->Acquire() : nullptr) {}
  StubRef(StubRef&& other) noexcept : link_(std::move(other.link_)), stub_(other.stub_) {
    other.stub_ = nullptr;
  }
  StubRef& operator=(StubRef&& other) noexcept {
    if (this != &other) {
      Reset();
      link_ = std::move(other.link_);
      stub_ = other.stub_;
      other.stub_ = nullptr;
    }
    return *this;
  }
  StubRef(const StubRef&) = delete;
  StubRef& operator=(const StubRef&) = delete;
  ~StubRef() { Reset(); }
  void Reset() {
    if (stub_) link_->Return(stub_);
    stub_ = nullptr;
    link_.reset();
  }
  CGenericStub* get() const { return stub_; }
  CGenericStub* operator->() const { return stub_; }
  explicit operator bool() const { return stub_ != nullptr; }

 private:
  std::shared_ptr<StubLink> link_;
  CGenericStub* stub_ = nullptr;
};

class CGenericStub : public com::ObjectRoot,
                     public com::DualInterface<IQvGenericStub2, kGenericStubLibrary>,
                     public com::SupportErrorInfo<IQvGenericStub2> {
 public:
  using Interfaces = com::InterfaceMap<com::Implements<IQvGenericStub2>,
                                       com::ImplementsVia<IQvGenericStub, IQvGenericStub2>,
                                       com::Implements<ISupportErrorInfo>>;
  static constexpr bool kAggregatable = false;

  CGenericStub();

  // IQvGenericStub
  STDMETHODIMP Reserved1() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved2() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved3() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved4() override { return E_NOTIMPL; }
  // IQvGenericStub2
  STDMETHODIMP Initialize(IUnknown* connector, BSTR progid) override;
  STDMETHODIMP Terminate() override;
  STDMETHODIMP Shutdown() override;
  STDMETHODIMP Init(IUnknown* connector, BSTR progid, ULONG protocol, GUID* instance,
                    VARIANT* options) override;
  STDMETHODIMP GetCallerConnectionID(IUnknown* unknown, USHORT* client) override;
  STDMETHODIMP Advise(ULONG type, IUnknown* info, ULONG* cookie) override;
  STDMETHODIMP Unadvise(ULONG type, ULONG cookie) override;

  // For works and requests.
  bool IsAccepting() const { return accepting_.load(); }
  bool SendToClient(uint16_t client, const void* telegram, size_t length);
  bool IsClientAlive(uint16_t client);
  CGenericSyncEvent* GetClientEvent(uint16_t client);        // counted
  CHandleAsynCallsToProxy* GetQueue(uint16_t client);        // counted
  HRESULT RegisterRequest(CStubRequest* request);
  CStubRequest* TakeRequest(const GUID& id);
  HRESULT UnregisterRequest(const GUID& id);
  WorkRegistry* GetWorkRegistry();  // counted
  IUnknown* GetConnector();         // counted
  CGenMuxConfigStub* GetConfiguration() const { return config_; }
  void RecordCallingThread(uint16_t client);
  void ForgetCallingThread();
  const std::shared_ptr<StubLink>& link() const { return link_; }
  IQvGenericStub2* AsInterface() { return this; }
  // A work made for `client` that keeps its universal object alive for it;
  // released when the client goes.
  void NoteClientWork(uint16_t client, const GUID& work_id);
  void ForgetClientWork(uint16_t client, const GUID& work_id);
  // The hello of a client: entered when the client has no entry yet.
  void OnHello(uint16_t client, uint32_t process_id, const std::string& computer);
  bool GetClientInfo(uint16_t client, StubClientInfo* out);
  const std::u16string& progid() const { return progid_; }

  // The layer's callback (the context is the stub).
  static HRESULT LayerCallback(uint32_t listen_id, uint16_t client_id, uint16_t event,
                               uint64_t context, uint64_t reserved, void* data, uint32_t length,
                               void** answer_data, uint32_t* answer_length);

 protected:
  ~CGenericStub() override;
  HRESULT FinalConstruct() override;
  void FinalRelease() override;
  HRESULT QueryOther(REFIID iid, void** out) override;

 private:
  struct Layer;

  HRESULT StartListening();
  void OnConnect(uint16_t client);
  void OnDisconnect(uint16_t client, bool rundown);
  // The request of a telegram that is to run now on this thread once the
  // callback lock is let go (RunCall), or null (handled, queued or dropped).
  CStubRequest* OnData(uint16_t client, const void* data, uint32_t length);
  void RunCall(CStubRequest* request);
  void ForgetClient(uint16_t client);
  void ReleaseClientWorks(uint16_t client);
  void PostState(ULONG state, uint16_t client);
  void StopListening();

  std::shared_ptr<StubLink> link_;
  std::unique_ptr<SharedPoolUse> pool_;
  std::recursive_mutex callback_lock_;

  std::mutex threads_lock_;
  std::map<DWORD, uint16_t> calling_threads_;

  CGenMuxConfigStub* config_ = nullptr;  // one reference

  std::mutex clients_lock_;
  std::map<uint16_t, CGenericSyncEvent*> clients_;  // one reference each

  std::mutex queues_lock_;
  std::map<uint16_t, CHandleAsynCallsToProxy*> queues_;  // one reference each

  std::mutex lanes_lock_;
  std::map<uint16_t, CStubOrderedLane*> lanes_;  // one reference each

  std::mutex client_works_lock_;
  std::map<uint16_t, std::vector<GUID>> client_works_;

  std::mutex info_lock_;
  std::map<uint16_t, StubClientInfo> client_info_;

  UniqueGuids<CStubRequest>* requests_ = nullptr;
  WorkRegistry* works_ = nullptr;

  std::mutex notifier_lock_;
  CGenericNotify* notifier_ = nullptr;
  std::map<ULONG, std::pair<ULONG, IUnknown*>> advises_;  // cookie -> (type, sink), one reference
  ULONG next_cookie_ = 1;

  std::atomic<uint32_t> shutting_down_{0};
  GUID instance_{};
  uint16_t protocol_ = 1;
  std::atomic<bool> accepting_{false};
  CGenericSyncEvent* stub_event_ = nullptr;
  std::u16string progid_;
  std::mutex connector_lock_;
  IUnknown* connector_ = nullptr;  // one reference
  std::atomic<bool> listening_{false};
  std::unique_ptr<Layer> layer_;
  uint64_t listen_handle_ = 0xFFFFFFFF;
  std::mutex terminate_lock_;
};

}  // namespace zyl::ferrox
