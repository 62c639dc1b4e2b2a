/*
 * Receives what a protocol provider reports and brings it to the installed server stubs. Provider
 * callbacks keep the connection map up to date and either hand a telegram straight to its stub or
 * queue it for the event thread. That thread owns changes to the stub table: installs and removals
 * are queued to it too, and the caller waits for the answer. The event listening_ gates all
 * queueing, and per-connection counts of queued events keep telegrams in order. Start runs thread,
 * then provider; rundown runs gate, flush, provider, thread, connection map.
 */
#include "central/server/listener.h"

#include <cstring>
#include <vector>

#include "central/access/channel/qve_message.h"
#include "central/access/channel/qve_telegram.h"
#include "central/server/physical_connection.h"
#include "central/server/server_stub.h"
#include "central/server/harbek_trace.h"
#include "central/server/stub_events.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/thread/thread.h"



COnePALServer::COnePALServer(IQvEServerHost* owner, uint16_t protocol_id, uint32_t protocol_flag,
                             IQvEPalBinding* binding)
    : owner_(owner),
      protocol_id_(protocol_id),
      protocol_flag_(protocol_flag),
      install_result_(E_FAIL),
      remove_result_(E_FAIL) {
  HarbekTrace(kTraceInfo, 2, u"<QVE> start c'tor COnePALServer (PALProtocolID=0x%04X) (pOnePALServer=%p)",
            protocol_id, this);
  // All four are manual-reset events, so a signal stays until it is reset and several waiters can
  // see it. thread_ended_ starts signalled because no event thread runs yet.
  listening_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  install_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  remove_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ended_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  queue_ = new CQvEEventQueue;
  // A binding that is not loaded is not kept. The listener then exists without a provider, and
  // InstallService returns E_FAIL.
  if (binding != nullptr && binding->IsLoaded() == S_OK) {
    binding_ = binding;
    binding_->AddRef();
    VARIANT v;
    VariantInit(&v);
    // The name is taken only when the provider answers with a non-null string; otherwise it stays
    // empty.
    if (SUCCEEDED(binding_->GetConnectionInfo(0, 0xFFFF, 17, &v)) && v.vt == VT_BSTR &&
        v.bstrVal != nullptr)
      protocol_name_.assign(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
  }
  HarbekTrace(kTraceInfo, 2, u"<QVE> end c'tor COnePALServer (PALProtocolID=0x%04X) (pOnePALServer=%p)",
            protocol_id, this);
}

COnePALServer::~COnePALServer() {
  HarbekTrace(kTraceInfo, 2, u"<QVE> start d'tor COnePALServer (PALProtocolID=0x%04X) (pOnePALServer=%p)",
            protocol_id_, this);
  // The thread goes first because it uses the connection map, the binding and the queue that are
  // taken down after it.
  StopEventToServerThread();
  ClearPALConnectMap();
  if (binding_ != nullptr) binding_->Release();
  delete queue_;
  for (HANDLE h : {listening_, install_done_, remove_done_, thread_ended_})
    if (h) CloseHandle(h);
  HarbekTrace(kTraceInfo, 2, u"<QVE> end d'tor COnePALServer (PALProtocolID=0x%04X) (pOnePALServer=%p)",
            protocol_id_, this);
}

ULONG COnePALServer::AddRef() { return ++refs_; }

ULONG COnePALServer::Release() {
  // The count is copied, since the object may be deleted before the return.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

bool COnePALServer::IsListening() const { return IsSignalled(listening_); }

HRESULT COnePALServer::InstallService() {
  HarbekTrace(kTraceInfo, 28, u"<QVE> COnePALServer: InstallService (pOnePALServer=%p)", this);
  HRESULT hr = E_FAIL;
  {
    std::lock_guard<std::mutex> lock(service_lock_);
    if (binding_ != nullptr) {
      // The event thread runs before the provider starts, so a telegram that arrives right after
      // the start finds someone to handle it. If the provider fails to start, the thread is
      // stopped again.
      hr = StartEventToServerThread();
      if (SUCCEEDED(hr)) {
        ULONG64 handle = 0;
        // The listener's own address travels as the context value; OnConnect turns it back into
        // the object. The provider must therefore be stopped before the listener is destroyed.
        hr = binding_->StartListen(nullptr, &COnePALServer::OnConnect, QvETransportAlloc,
                                   QvETransportFree, reinterpret_cast<ULONG64>(this), &handle);
        if (SUCCEEDED(hr)) {
          listen_handle_.store(handle);
          // Opens the gate: until this event is set, data from the provider is refused and stubs
          // cannot be installed.
          SetEvent(listening_);
        } else {
          StopEventToServerThread();
        }
      }
    }
  }
  if (FAILED(hr))
    HarbekTrace(kTraceError, 1, u"<QVE> COnePALServer: InstallService failed (hr=0x%08X) (pOnePALServer=%p)",
              static_cast<unsigned>(hr), this);
  return hr;
}

HRESULT COnePALServer::Rundown() {
  HarbekTrace(kTraceInfo, 28,
            u"<QVE> COnePALServer: Rundown (pOnePALServer=%p, PalProtocolID=%d, PalProtocolFlag=%d)",
            this, protocol_id_, static_cast<int>(protocol_flag_));
  HRESULT hr = E_FAIL;
  {
    std::lock_guard<std::mutex> lock(service_lock_);
    // Closes the gate first. From here on, new telegrams, end events and stub installs or removals
    // are refused, so the flush below works on a shrinking amount of work.
    ResetEvent(listening_);
    // Telegrams already queued (rundowns of removed applications among
    // them) leave before the provider stops.
    FlushConnections();
    if (binding_ != nullptr) {
      // The provider stops before the event thread, while the objects its callbacks use are still
      // there.
      hr = binding_->StopListen(listen_handle_.load());
      StopEventToServerThread();
    }
  }
  // The connections go last, when neither the provider nor the event thread should need them by
  // their map entry any more.
  ClearPALConnectMap();
  if (FAILED(hr))
    HarbekTrace(kTraceError, 1, u"<QVE> COnePALServer: Rundown failed (pOnePALServer=%p) (hr=0x%08X)",
              this, static_cast<unsigned>(hr));
  return hr;
}

HRESULT COnePALServer::StartEventToServerThread() {
  std::lock_guard<std::mutex> lock(thread_lock_);
  // A second start is no error: the running thread is kept.
  if (thread_ != nullptr) return S_OK;
  if (stop_ == nullptr) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  } else {
    ResetEvent(stop_);
  }
  // Events left over from an earlier run must not reach the new thread, whose stub table starts
  // empty.
  queue_->Clear();
  started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HRESULT hr = E_FAIL;
  if (stop_ != nullptr && started_ != nullptr) {
    thread_ = CreateThread(nullptr, 0, &COnePALServer::EventToServerThreadProc, this, 0, &thread_id_);
    if (thread_ != nullptr) {
      // The thread sets the start event before anything else it does.
      if (WaitForSingleObject(started_, kStubThreadStopTimeout) == WAIT_OBJECT_0) {
        hr = S_OK;
      } else {
        HarbekTrace(kTraceError, 16,
                  u"<QVE> COnePALServer::StartEventToServerThread - Wait for StartMsgEvent FAILED -> "
                  "Leave EventToServerThread orphaned, TID=0x%X (pOnePALServer=%p)",
                  thread_id_, this);
        SetEvent(stop_);
        CloseHandle(thread_);
        thread_ = nullptr;
        thread_id_ = 0;
      }
    }
  }
  if (started_ != nullptr) {
    CloseHandle(started_);
    started_ = nullptr;
  }
  if (FAILED(hr) && stop_ != nullptr && thread_ == nullptr && hr != E_FAIL) {
    CloseHandle(stop_);
    stop_ = nullptr;
  }
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> COnePALServer (EventToServerThread) Thread-ID=0x%X, Thread-Handle=%p "
            "(pOnePALServer=%p)",
            thread_id_, thread_, this);
  return hr;
}

HRESULT COnePALServer::StopEventToServerThread() {
  std::lock_guard<std::mutex> lock(thread_lock_);
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> COnePALServer (Remove EventToServerThread) Thread-ID=0x%X, Thread-Handle=%p "
            "(pOnePALServer=%p)",
            thread_id_, thread_, this);
  // Also the normal result when the thread was never started or was stopped already, as in the
  // destructor after a rundown.
  if (thread_ == nullptr) return E_FAIL;
  HRESULT hr = S_OK;
  SetEvent(stop_);
  if (WaitForSingleObject(thread_ended_, kStubThreadStopTimeout) == WAIT_OBJECT_0) {
    // The thread has set its ended event as its last act; its exit follows
    // at once, but is still waited for with a bound.
    WaitForSingleObject(thread_, kStubThreadStopTimeout);
  } else {
    HarbekTrace(kTraceError, 16,
              u"<QVE> COnePALServer::StopEventToServerThread TIMEOUT (50s) -> Leave "
              "EventToServerThread orphaned, TID=0x%X (pOnePALServer=%p)",
              thread_id_, this);
    // Signalled by hand in place of the hanging thread, so that a caller waiting in HandOver
    // returns with a failure instead of waiting out its bound.
    SetEvent(thread_ended_);
    hr = E_FAIL;
  }
  CloseHandle(thread_);
  thread_ = nullptr;
  thread_id_ = 0;
  // An orphaned thread still waits on the stop event: it stays open.
  if (hr == S_OK) {
    CloseHandle(stop_);
    stop_ = nullptr;
  }
  return hr;
}

DWORD COnePALServer::EventToServerThreadProc(void* self) {
  auto* listener = static_cast<COnePALServer*>(self);
  if (listener == nullptr) return static_cast<DWORD>(E_POINTER);
  // The thread holds its own reference, taken before the start event is set. Once the start has
  // succeeded, the listener cannot be deleted underneath the running thread.
  listener->AddRef();
  // Must come before the start event: otherwise a HandOver right after the start would still see
  // the old ended signal and fail.
  ResetEvent(listener->thread_ended_);
  const HANDLE stop = listener->stop_;
  SetEvent(listener->started_);
  // Stubs are called from this thread, so it joins the multithreaded apartment. The matching
  // CoUninitialize runs only if this call succeeded.
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HarbekTrace(kTraceInfo, 2, u"<QVE> Enter COnePALServer (EventToServerThread)");
  listener->RunEvents();
  (void)stop;
  if (SUCCEEDED(co)) CoUninitialize();
  HarbekTrace(kTraceInfo, 2, u"<QVE> Leave COnePALServer (EventToServerThread)");
  // Set before the reference is given back, because that release may delete the listener and close
  // this event.
  SetEvent(listener->thread_ended_);
  listener->Release();
  return 0;
}

void COnePALServer::RunEvents() {
  // The lambda's return value tells the queue loop whether a stub has taken the event over; an
  // event that was not taken stays with the loop.
  RunQvEEventQueue(stop_, queue_, [this](QvEEvent* event) {
    bool handed_on = false;
    HandleEvent(event, &handed_on);
    return handed_on;
  });
  // Runs on the event thread after its last event, so no add or remove can be handled in between.
  // Installed stubs lose the table's reference here even if they were never removed one by one.
  ReleaseStubTable();
  queue_->Clear();
}

void COnePALServer::ReleaseStubTable() {
  std::unordered_map<uint16_t, CServerStub*> taken;
  {
    std::lock_guard<std::mutex> lock(stubs_lock_);
    // Swapped out under the lock and released outside it: a release can destroy a stub, and that
    // code should not run with stubs_lock_ held.
    taken.swap(stubs_);
  }
  for (auto& [id, stub] : taken) stub->Release();
}

CServerStub* COnePALServer::FindStubRef(uint16_t stub_id) {
  std::lock_guard<std::mutex> lock(stubs_lock_);
  auto it = stubs_.find(stub_id);
  if (it == stubs_.end()) return nullptr;
  // The reference is taken under the lock. Without it, the event thread could remove and destroy
  // the stub between the lookup and its use. The caller releases it.
  it->second->AddRef();
  return it->second;
}

// Gives a snapshot with one reference per stub, so the caller can call into the stubs without
// holding stubs_lock_. The caller must release each of them.
std::vector<CServerStub*> COnePALServer::StubRefs() {
  std::vector<CServerStub*> all;
  std::lock_guard<std::mutex> lock(stubs_lock_);
  all.reserve(stubs_.size());
  for (auto& [id, stub] : stubs_) {
    stub->AddRef();
    all.push_back(stub);
  }
  return all;
}

// Takes the event over in both cases: it is queued, or freed when the listener is not listening.
// The caller must not touch it afterwards.
bool COnePALServer::QueueEvent(QvEEvent* event) {
  if (!IsSignalled(listening_) || queue_ == nullptr) {
    FreeStubEvent(event, false);
    return false;
  }
  queue_->Push(StubEventPtr(event));
  return true;
}

HRESULT COnePALServer::OnConnect(ULONG64 listen_handle, DWORD pal_client_id, DWORD event, void* data,
                                 DWORD length, ULONG64 context) {
  auto* self = reinterpret_cast<COnePALServer*>(context);
  if (self == nullptr) return E_FAIL;
  switch (event) {
    case PAL_SERVER_CONNECTED: {
      const HRESULT hr = self->InsertIntoPALConnectMap(pal_client_id);
      HarbekTrace(kTraceInfo, 1024, u"<QVE> COnePALServer: OnConnect %hs (handle=0x%04X, pOnePALServer=%p)",
                SUCCEEDED(hr) ? "OK" : "FAILED", pal_client_id, self);
      return hr;
    }
    // Both ways for a connection to end share one path and differ in the flag passed on: event 3
    // is reported to the stubs as a rundown, the other as a disconnect.
    case PAL_SERVER_DISCONNECTED:
    case 3: {
      const bool rundown = event == 3;
      const char* what = rundown ? "OnRundown" : "OnDisconnect";
      HarbekTrace(kTraceInfo, 24, u"<QVE> COnePALServer: %hs (wConnect=0x%04X) (pOnePALServer=%p)", what,
                pal_client_id, self);
      self->ReceiveEnd(listen_handle, pal_client_id, rundown);
      return S_OK;
    }
    case PAL_SERVER_DATA: {
      // Telegrams shorter than 20 bytes are refused before anything is read from them; exactly 20
      // bytes pass on to the reader.
      if (!IsSignalled(self->listening_) || data == nullptr || length < 20) return E_FAIL;
      // Read in place: the provider's buffer lasts until this callback
      // returns, which covers a telegram handed on at once; a queued one
      // gets a copy of its own.
      QvEMessage message;
      uint32_t reply_to = QVE_NO_ID;
      if (FAILED(QvEReadTelegram(static_cast<const uint8_t*>(data), length, &message, &reply_to)))
        return E_FAIL;
      HarbekTrace(kTraceInfo, 24, u"<QVE> COnePALServer: OnData (Harbek=0x%08X, MSG-ID=0x%X) (pOnePALServer=%p)",
                SendToOf(message), MsgIdOf(message), self);
      // May be null when the client is not in the map; Receive then queues the telegram. The
      // reference keeps the connection alive if it is removed from the map meanwhile.
      COnePhysPALConnection* connection = self->GetOnePhysPALConnectionRef(listen_handle, pal_client_id);
      const HRESULT hr = self->Receive(connection, listen_handle, pal_client_id, message, reply_to);
      if (connection != nullptr) connection->Release();
      return hr;
    }
    default:
      return E_FAIL;
  }
}

HRESULT COnePALServer::Receive(COnePhysPALConnection* connection, ULONG64 listen_handle,
                               DWORD pal_client_id, const QvEMessage& lent, uint32_t reply_to) {
  // A telegram of a connection that is not (or no more) in the map has no
  // receive order of its own: it is queued, as all were before.
  std::unique_lock<std::mutex> order;
  if (connection != nullptr) {
    // Held until the telegram is handed on or queued, so two callbacks for the same connection
    // cannot overtake each other.
    order = std::unique_lock<std::mutex>(connection->ReceiveLock());
    // The direct way is open only while nothing of this connection is queued. If telegram A is
    // still waiting, the count is 1 and telegram B is queued behind it, even if its stub could
    // take it now. Connect requests go through the queue in every case, since the event thread
    // finds their stub by UUID and not by ID.
    if (connection->PendingEvents() == 0 && IsSignalled(listening_) &&
        MsgIdOf(lent) != QVE_RPC_CLIENTCONNECT) {
      // The high part of the destination is the stub ID. An unknown stub, or one that declines,
      // leads to the queue, where the event thread looks it up again.
      if (CServerStub* stub = FindStubRef(lent.DestHighID)) {
        const bool done =
            stub->HandOnNow(protocol_id_, listen_handle, pal_client_id, lent, reply_to);
        stub->Release();
        if (done) return S_OK;
      }
    }
  }
  // Copied only on the queued way, because the provider's buffer ends with the callback.
  QvEMessage* message = QvECopyMessage(lent);
  if (message == nullptr) {
    HarbekTrace(kTraceError, 1,
                u"<QVE> COnePALServer: telegram of %u bytes not kept: out of memory "
                u"(pOnePALServer=%p)",
                lent.DataLength, this);
    return E_FAIL;
  }
  QvEEvent* e = NewQvEEvent(QVE_DATA, protocol_id_, listen_handle, pal_client_id, reply_to);
  e->Message = message;
  // Tested again because the gate may have closed while the copy was made.
  if (!IsSignalled(listening_)) {
    FreeStubEvent(e, true);
    return E_FAIL;
  }
  // Counted before the push: the event thread could otherwise finish the event before it was
  // counted, and a later telegram could then overtake or miscount it.
  CountEventOf(e, connection);
  queue_->Push(StubEventPtr(e));
  return S_OK;
}

void COnePALServer::ReceiveEnd(ULONG64 listen_handle, DWORD pal_client_id, bool rundown) {
  const char* what = rundown ? "OnRundown" : "OnDisconnect";
  // Taken before the removal from the map, so that the end event can still be counted on its
  // connection.
  COnePhysPALConnection* connection = GetOnePhysPALConnectionRef(listen_handle, pal_client_id);
  // A disconnected client leaves the map at once; a run-down one when the
  // event thread reaches its event.
  if (!rundown) RemoveFromPALConnectMap(pal_client_id);
  // Counted before it is queued, so every telegram received after it
  // queues behind it. No receive lock here: a provider may report the end
  // from inside a send, and a holder of the receive lock may wait for that
  // send to end.
  QvEEvent* e = NewQvEEvent(rundown ? QVE_RUNDOWN : QVE_DISCONNECT, protocol_id_, listen_handle,
                            pal_client_id, QVE_NO_ID);
  CountEventOf(e, connection);
  const bool queued = QueueEvent(e);
  if (connection != nullptr) connection->Release();
  if (!queued) {
    HarbekTrace(kTraceError, 1, u"<QVE> COnePALServer: %hs failed (wConnect=0x%04X) (pOnePALServer=%p)",
                what, pal_client_id, this);
  }
  HarbekTrace(kTraceInfo, 1024, u"<QVE> COnePALServer: %hs %hs (handle=0x%04X, pOnePALServer=%p)", what,
              queued ? "OK" : "FAILED", pal_client_id, this);
}

HRESULT COnePALServer::InsertIntoPALConnectMap(DWORD pal_client_id) {
  HarbekTrace(kTraceInfo, 2, u"<QVE> COnePALServer: Enter InsertIntoPALConnectMap (pOnePALServer=%p) PALClientID=0x%X",
            this, pal_client_id);
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> lock(map_lock_);
    COnePhysPALConnection* connection = nullptr;
    auto it = connections_.find(pal_client_id);
    // A client ID that is reported again keeps its existing connection and is merely set active
    // once more.
    if (it != connections_.end()) {
      connection = it->second;
      HarbekTrace(kTraceInfo, 2, u"<QVE> COnePALServer: InsertIntoPALConnectMap (pOnePALServer=%p) FOUND PALConnectID=0x%X",
                this, pal_client_id);
    } else {
      connection = new COnePhysPALConnection(listen_handle_.load(), pal_client_id, this, binding_);
      // This is the map's reference; RemoveFromPALConnectMap and ClearPALConnectMap give it back.
      connection->AddRef();
      connections_.emplace(pal_client_id, connection);
      HarbekTrace(kTraceInfo, 2,
                u"<QVE> COnePALServer: InsertIntoPALConnectMap (pOnePALServer=%p) INSERT NEW "
                "(PALConnectID=0x%X, pPALConnection=%p)",
                this, pal_client_id, connection);
    }
    // Done under the map lock, so a removal cannot slip in between and have its inactive state
    // overwritten.
    connection->SetActive(1);
  }
  HarbekTrace(kTraceInfo, 2, u"<QVE> COnePALServer: Leave InsertIntoPALConnectMap (pOnePALServer=%p) PALConnectID=0x%X",
            this, pal_client_id);
  return hr;
}

HRESULT COnePALServer::RemoveFromPALConnectMap(DWORD pal_connect_id) {
  COnePhysPALConnection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(map_lock_);
    auto it = connections_.find(pal_connect_id);
    if (it != connections_.end()) {
      connection = it->second;
      connections_.erase(it);
    }
  }
  // Nothing was found, for example when a rundown event is handled after the client has already
  // left the map by a disconnect.
  if (connection == nullptr) return E_FAIL;
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> COnePALServer: RemoveFromPALConnectMap (pOnePALServer=%p) ERASE "
            "(PALConnectID=0x%X, pPALConnection=%p)",
            this, pal_connect_id, connection);
  connection->SetActive(0);
  // Others may still hold references to the connection, which was made with a pointer to this
  // listener. It is detached before the map's reference goes.
  connection->DetachListener();
  connection->Release();
  return S_OK;
}

HRESULT COnePALServer::ClearPALConnectMap() {
  std::unordered_map<DWORD, COnePhysPALConnection*> taken;
  {
    std::lock_guard<std::mutex> lock(map_lock_);
    taken.swap(connections_);
  }
  for (auto& [id, connection] : taken) {
    connection->SetActive(0);
    connection->DetachListener();
    connection->Release();
  }
  // E_FAIL means that the map was empty, not that something went wrong; the callers here ignore
  // it.
  return taken.empty() ? E_FAIL : S_OK;
}

void COnePALServer::FlushConnections() {
  std::vector<COnePhysPALConnection*> all;
  {
    std::lock_guard<std::mutex> lock(map_lock_);
    // References are collected under the lock and the flushing happens outside it, so callbacks
    // that need the map are not blocked while a send drains. The connections are flushed one after
    // another, so their time limits add up.
    for (auto& [id, connection] : connections_) {
      connection->AddRef();
      all.push_back(connection);
    }
  }
  for (COnePhysPALConnection* connection : all) {
    connection->Flush(kFlushTimeout);
    connection->Release();
  }
}

// Looks up by client ID alone and ignores the listen handle, which is why QueueToConnection can
// pass 0 for it.
COnePhysPALConnection* COnePALServer::GetOnePhysPALConnectionRef(ULONG64, DWORD pal_connect_id) {
  std::lock_guard<std::mutex> lock(map_lock_);
  auto it = connections_.find(pal_connect_id);
  if (it == connections_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

size_t COnePALServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(map_lock_);
  return connections_.size();
}

HRESULT COnePALServer::QueueToConnection(DWORD pal_connect_id, void* telegram, uint32_t length) {
  COnePhysPALConnection* connection = GetOnePhysPALConnectionRef(0, pal_connect_id);
  HRESULT hr = E_FAIL;
  if (connection != nullptr) {
    hr = connection->QueueSend(telegram, length);
    connection->Release();
  }
  // The caller gives the telegram away in both cases: a queued one belongs to the connection, and
  // one that could not be queued is freed here.
  if (FAILED(hr)) QvETransportFree(telegram);
  return hr;
}

// Sends an add or remove to the event thread and waits for its answer. It must not be called on
// the event thread itself, because the event could not be handled while that thread waits here;
// the call would run into its time limit and fail.
HRESULT COnePALServer::HandOver(uint32_t kind, CServerStub* stub, uint16_t stub_id, HANDLE done,
                                std::atomic<HRESULT>* result) {
  if ((kind == QVE_ADD && stub == nullptr) || !IsSignalled(listening_) || queue_ == nullptr)
    return E_FAIL;
  // Result and event are reset before the push. Done later, this could wipe out an answer the
  // event thread has already given.
  result->store(E_FAIL);
  ResetEvent(done);
  // A removal carries the stub ID in the field that otherwise holds the client ID of a connection;
  // HandleEvent reads it back from there.
  QvEEvent* e = NewQvEEvent(kind, 0xFFFF, 0, kind == QVE_REMOVE ? stub_id : 0, QVE_NO_ID);
  if (kind == QVE_ADD) e->ServerStub = stub;
  queue_->Push(StubEventPtr(e));
  // The thread's end stands first, and the wait reports the lowest signalled index. If both are
  // signalled, the call therefore fails, as the table was emptied at the thread's end.
  const HANDLE waits[2] = {thread_ended_, done};
  // The event thread answers at once; the bound covers a thread that hangs.
  if (WaitForMultipleObjects(2, waits, FALSE, kStubThreadStopTimeout) != WAIT_OBJECT_0 + 1)
    return E_FAIL;
  // Leaves E_FAIL behind, so an old success cannot be taken for the answer to a later request.
  return result->exchange(E_FAIL);
}

HRESULT COnePALServer::AddServerStub(IServerStubCore* stub) {
  // A stub of another class becomes null in the cast, and the install then fails with E_FAIL.
  return InstallServerStub(dynamic_cast<CServerStub*>(stub));
}

HRESULT COnePALServer::RemoveServerStub(uint16_t stub_id) {
  HarbekTrace(kTraceInfo, 28, u"<QVE> COnePALServer: RemoveServerStub (Srv-ID=0x%04X) (pOnePALServer=%p)",
              stub_id, this);
  return HandOver(QVE_REMOVE, nullptr, stub_id, remove_done_, &remove_result_);
}

HRESULT COnePALServer::InstallServerStub(CServerStub* stub) {
  const uint16_t id = stub ? stub->GetServerStubID() : 0xFFFF;
  HarbekTrace(kTraceInfo, 28, u"<QVE> COnePALServer: InstallServerStub (Srv-ID=0x%04X) (pOnePALServer=%p) (pServerStub=%p)",
            id, this, stub);
  const HRESULT hr = HandOver(QVE_ADD, stub, id, install_done_, &install_result_);
  if (FAILED(hr))
    HarbekTrace(kTraceError, 1,
              u"<QVE> COnePALServer: InstallServerStub failed (hr=0x%08X) (SrvStubID=0x%04X) "
              "(pOnePALServer=%p) (pServerStub=%p)",
              static_cast<unsigned>(hr), id, this, stub);
  return hr;
}

HRESULT COnePALServer::RemoveServerStub(CServerStub* stub) {
  // The removal goes by ID alone. A null stub is sent as 0xFFFF, the ID that stands for no server,
  // and so normally ends in E_FAIL.
  const uint16_t id = stub ? stub->GetServerStubID() : 0xFFFF;
  HarbekTrace(kTraceInfo, 28, u"<QVE> COnePALServer: RemoveServerStub (Srv-ID=0x%04X) (pOnePALServer=%p) (pServerStub=%p)",
            id, this, stub);
  const HRESULT hr = HandOver(QVE_REMOVE, stub, id, remove_done_, &remove_result_);
  if (FAILED(hr))
    HarbekTrace(kTraceError, 1,
              u"<QVE> COnePALServer: RemoveServerStub failed (hr=0x%08X) (Srv-ID=0x%04X) "
              "(pOnePALServer=%p) (pServerStub=%p)",
              static_cast<unsigned>(hr), id, this, stub);
  return hr;
}

void COnePALServer::HandleEvent(QvEEvent* event, bool* handed_on) {
  switch (event->Kind) {
    case QVE_ADD: {
      auto* stub = static_cast<CServerStub*>(event->ServerStub);
      HRESULT hr = E_FAIL;
      if (stub != nullptr) {
        std::lock_guard<std::mutex> lock(stubs_lock_);
        // The first installation under an ID stays; a second add of the same ID, even of the same
        // stub, is answered with E_FAIL.
        if (stubs_.count(stub->GetServerStubID())) {
          HarbekTrace(kTraceError, 1,
                    u"<QVE> COnePALServer::EventToServerThreadProc - QVE_ADD - ServerStubID=%d "
                    "already exist in mapServerStub!!",
                    stub->GetServerStubID());
        } else {
          stub->AddRef();
          stubs_.emplace(stub->GetServerStubID(), stub);
          hr = S_OK;
        }
      }
      event->ServerStub = nullptr;
      // Stored before the event is set, because the waiting caller reads the result as soon as it
      // wakes.
      install_result_.store(hr);
      SetEvent(install_done_);
      break;
    }
    case QVE_REMOVE: {
      CServerStub* removed = nullptr;
      {
        std::lock_guard<std::mutex> lock(stubs_lock_);
        auto it = stubs_.find(static_cast<uint16_t>(event->PALConnectID));
        if (it != stubs_.end()) {
          removed = it->second;
          stubs_.erase(it);
        }
      }
      const HRESULT hr = removed != nullptr ? S_OK : E_FAIL;
      // The table's reference is gone before the caller is woken. A provider callback may still be
      // inside the stub through a reference from FindStubRef, so the stub can live a little
      // longer.
      if (removed != nullptr) removed->Release();
      remove_result_.store(hr);
      SetEvent(remove_done_);
      break;
    }
    case QVE_DISCONNECT:
    case QVE_RUNDOWN: {
      const bool rundown = event->Kind == QVE_RUNDOWN;
      HarbekTrace(kTraceInfo, 16, u"<QVE> COnePALServer (EventToServerThreadProc) %hs (PALConnect=0x%04X) (pOnePALServer=%p)",
                rundown ? "WM_RUNDOWN" : "WM_DISCONNECT", event->PALConnectID, this);
      // A run-down connection leaves the map here, after the telegrams queued before it were
      // handled. For a disconnect, ReceiveEnd has done this already.
      if (rundown) RemoveFromPALConnectMap(event->PALConnectID);
      // Told to every stub in the table, since the event names a physical connection and not the
      // stubs whose clients use it.
      for (CServerStub* stub : StubRefs()) {
        if (rundown) {
          stub->OnRundown(event->ProtocolID, event->ListenHandle, event->PALConnectID,
                          CountedConnectionOf(*event));
        } else {
          stub->OnDisconnect(event->ProtocolID, event->ListenHandle, event->PALConnectID,
                             CountedConnectionOf(*event));
        }
        stub->Release();
      }
      break;
    }
    case QVE_DATA:
      if (event->Message == nullptr) break;
      // A connect request names its server by UUID text; other telegrams carry the stub ID in
      // their destination.
      if (MsgIdOf(*event->Message) == QVE_RPC_CLIENTCONNECT) {
        HandleConnectRequest(event, handed_on);
      } else {
        HandleData(event, handed_on);
      }
      break;
    default:
      break;
  }
}

void COnePALServer::HandleConnectRequest(QvEEvent* event, bool* handed_on) {
  QvEMessage* m = event->Message;
  HarbekTrace(kTraceInfo, 16,
            u"<QVE> COnePALServer (EventToServerThreadProc) WM_CLIENTCONNECT (SendID=0x%04X) "
            "(PALConnect=0x%04X, Harbek=0x%08X, MSG-ID=0x%X) (pOnePALServer=%p)",
            SendIdOf(*m), event->PALConnectID, SendToOf(*m), MsgIdOf(*m), this);
  uint32_t client_side_id = 0;
  WCHAR name[QVE_CONNECT_NAME_UNITS];
  WCHAR uuid[QVE_CONNECT_UUID_UNITS];
  // The UUID text is read within its own field only.
  if (FAILED(QvEReadConnectRequest(m->Data, m->DataLength, &client_side_id, name, uuid))) {
    HarbekTrace(kTraceError, 16,
              u"<QVE> COnePALServer (EventToServerThreadProc) WM_DATA (hr=0x%08X) failed "
              "(PALConnect=0x%04X, Harbek=0x%08X) (pOnePALServer=%p)",
              static_cast<unsigned>(E_FAIL), event->PALConnectID, SendToOf(*m), this);
    return;
  }
  // The service installed under the very text asked for; else the one whose
  // UUID has the same value (clients and servers may spell it in another
  // letter case).
  const std::vector<CServerStub*> stubs = StubRefs();
  CServerStub* target = nullptr;
  // The exact text is tried on all stubs before the looser comparison starts. If one service is
  // installed as "ab" and another as "AB", a request for "AB" gets the second, whichever comes
  // first in the table; "Ab" gets the first match by value.
  for (CServerStub* stub : stubs)
    if (target == nullptr && stub->IsSameUuid(uuid)) target = stub;
  for (CServerStub* stub : stubs)
    if (target == nullptr && stub->IsSameUuidValue(uuid)) target = stub;
  // A matching stub can still decline the request. The client then gets the same failure answer as
  // for an unknown UUID.
  const bool taken = target != nullptr &&
                     target->OnData(event->ProtocolID, event->ListenHandle, event->PALConnectID, m,
                                    event->ReplyToID, CountedConnectionOf(*event));
  // Released after the call, because target is one of these stubs and lives through this
  // reference.
  for (CServerStub* stub : stubs) stub->Release();
  if (taken) {
    *handed_on = true;
    return;
  }
  HarbekTrace(kTraceWarning, 1024,
            u"<QVE> COnePALServer: OnClientConnect FAILED (UUID NOT FOUND) (%ls) (handle=0x%04X, "
            "pOnePALServer=%p)",
            uuid, event->PALConnectID, this);
  std::u16string peer;
  VARIANT v;
  VariantInit(&v);
  if (SUCCEEDED(GetConnectionInfo(event->ListenHandle, event->PALConnectID, PAL_INFO_COMPUTER_NAME,
                                  &v)) &&
      v.vt == VT_BSTR && v.bstrVal != nullptr)
    peer.assign(v.bstrVal, SysStringLen(v.bstrVal));
  VariantClear(&v);
  // The computer name is optional: if the provider gives none, null is passed and not an empty
  // text.
  WriteDiagEvent(kDiagLogConnectFailed, protocol_name_.c_str(), peer.empty() ? nullptr : peer.c_str(),
                 uuid);
  HarbekTrace(kTraceWarning, 16,
            u"<QVE> COnePALServer (EventToServerThreadProc) WM_CLIENTCONNECT ERROR no valid UUID "
            "(SendID=0x%04X) (PALConnect=0x%04X, Harbek=0x%08X, MSG-ID=0x%X) (pOnePALServer=%p)",
            SendIdOf(*m), event->PALConnectID, SendToOf(*m), MsgIdOf(*m), this);
  // The answer returns the client's own ID with E_FAIL, so that the client can match it to its
  // request and stop waiting. QueueToConnection takes the telegram over, also on failure.
  if (QvETelegramHeader* answer = QvEBuildConnectAnswer(client_side_id, QVE_NO_ID, E_FAIL,
                                                        SendIdOf(*m), ConnectIdOf(*m)))
    QueueToConnection(event->PALConnectID, answer, QVE_CONNECT_ANSWER_SIZE);
  HarbekTrace(kTraceError, 16,
            u"<QVE> COnePALServer (EventToServerThreadProc) WM_DATA (hr=0x%08X) failed "
            "(PALConnect=0x%04X, Harbek=0x%08X) (pOnePALServer=%p)",
            static_cast<unsigned>(E_FAIL), event->PALConnectID, SendToOf(*m), this);
}

void COnePALServer::HandleData(QvEEvent* event, bool* handed_on) {
  QvEMessage* m = event->Message;
  CServerStub* stub = FindStubRef(m->DestHighID);
  const bool taken = stub != nullptr &&
                     stub->OnData(event->ProtocolID, event->ListenHandle, event->PALConnectID, m,
                                  event->ReplyToID, CountedConnectionOf(*event));
  // The reference covers the call into the stub, so a removal during the call cannot destroy it.
  if (stub != nullptr) stub->Release();
  if (taken) {
    *handed_on = true;
    return;
  }
  // A synchronous call with a reply ID has a caller waiting, so it gets an error answer. Other
  // telegrams without a willing stub are dropped with a trace.
  if (MsgIdOf(*m) == QVE_RPC_CLIENTSYNCHRON && event->ReplyToID != QVE_NO_ID)
    CServerStub::AnswerError(this, event->PALConnectID, event->ReplyToID, *m);
  HarbekTrace(kTraceError, 16,
            u"<QVE> COnePALServer (EventToServerThreadProc) WM_DATA (hr=0x%08X) failed "
            "(PALConnect=0x%04X, Harbek=0x%08X) (pOnePALServer=%p)",
            static_cast<unsigned>(E_FAIL), event->PALConnectID, SendToOf(*m), this);
}

// Turns a failed send of a synchronous server call into a telegram that looks like the client's
// failed answer. It goes through the queue and HandleData to the stub that sent the call, so the
// waiting side is released there. Other message kinds need no such answer and return 1 at once; 0
// means that nothing was or could be reported.
uint32_t COnePALServer::OnSendError(uint16_t connect_id, uint32_t sender_id, uint32_t send_id,
                                    uint16_t msg_id) {
  if (sender_id == QVE_NO_ID) return 0;
  if (msg_id != QVE_RPC_SERVERSYNCHRON) return 1;
  if (!IsSignalled(listening_)) return 0;
  auto* m = new QvEMessage;
  // The sender's ID is split into the destination: 0x00050012 goes to stub 0x0005 with the low
  // part 0x0012.
  m->DestHighID = static_cast<uint16_t>(sender_id >> 16);
  m->DestLowID = static_cast<uint16_t>(sender_id & 0xFFFF);
  // Send and connect ID sit in the upper halves of their words: send ID 7 gives 0x00070000, and
  // connect ID 3 gives 0x0003 above the message ID.
  m->SendWord = send_id << 16;
  m->KindWord = static_cast<uint32_t>(connect_id) << 16 | QVE_RPC_SERVERSYNCHRON;
  m->Status = static_cast<uint32_t>(E_FAIL);
  QvEEvent* e = NewQvEEvent(QVE_DATA, 0xFFFF, 0, 0xFFFFFFFFu, QVE_NO_ID);
  e->Message = m;
  // The gate may have closed since the first test; the event is then freed together with its
  // message.
  if (!IsSignalled(listening_)) {
    FreeStubEvent(e, true);
    return 0;
  }
  queue_->Push(StubEventPtr(e));
  return 1;
}

HRESULT COnePALServer::GetConnectionInfo(ULONG64 listen_handle, DWORD pal_client_id, DWORD code,
                                         VARIANT* value) {
  // Without a loaded provider there is nobody to ask, and the value is left untouched.
  if (binding_ == nullptr) return E_FAIL;
  return binding_->GetConnectionInfo(listen_handle, pal_client_id, code, value);
}

HRESULT COnePALServer::WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                                      const WCHAR* application) {
  if (owner_ == nullptr) return E_FAIL;
  return owner_->WriteDiagEvent(code, protocol, peer, application);
}

void COnePALServer::WriteStatus(std::u16string* text) {
  if (text == nullptr) return;
  // Held over the whole report, so the number of connections and the lines that follow it agree.
  std::lock_guard<std::mutex> lock(map_lock_);
  text->append(u" PAL ");
  text->append(protocol_name_);
  text->append(u" server listening: has ");
  const std::string count = std::to_string(connections_.size());
  // The count is made of plain digits, so widening it character by character to UTF-16 is exact.
  text->append(count.begin(), count.end());
  text->append(u" connections\r\n");
  for (auto& [id, connection] : connections_) connection->WriteStatus(text);
}
