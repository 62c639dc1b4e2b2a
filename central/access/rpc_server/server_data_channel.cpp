/*
 * Carries the traffic of one client over a sender and receiver pair. Outgoing messages are queued
 * on the shared CServerSendThread and written by WriteMessage or WritePacked; incoming ones enter
 * at OnDataCallback. There an answer to a server request completes the pending CSyncEvent with its
 * send id, and other messages pass through the receive queue to HandleReceived, whose outcome goes
 * back through SendBackResults. Two events gate this: connected for sending, callbacks allowed for
 * handling. Create sets up, OnConnect opens both gates, and OnDisconnect must precede the last
 * Release. The receive role and each queued message hold references of their own.
 */
#include "central/access/rpc_server/server_data_channel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "central/access/rpc_server/server_diagnosis.h"
#include "central/access/rpc_server/server_send_thread.h"
#include "central/access/rpc_server/sync_call_record.h"
#include "commlib/compressed_buffer.h"
#include "common/registry_util.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/process.h"
#include "platform/thread/thread.h"

using server_core::kTypeError;
using server_core::kTypeInfo;
using server_core::kTypeWarning;
using server_core::Trace;

namespace {

constexpr DWORD kLevelData = 512;
constexpr DWORD kLevelLife = 2;
constexpr DWORD kLevelAnswer = 24;
constexpr DWORD kLevelFault = 1;
constexpr DWORD kCloseStep = 10000;
constexpr const WCHAR* kServerKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Server";

// Counters for the whole library, shared by all channels and read without a lock. A channel is
// counted from its constructor until after its delete, a receive role from its enter step to its
// leave step.
std::atomic<LONG> g_com_objects{0};
std::atomic<LONG> g_com_threads{0};

// For the traces: a text that was not given, or could not be copied, is a null BSTR and prints as
// empty.
const WCHAR* Text(BSTR text) { return text ? text : u""; }

BSTR Copy(const WCHAR* text) { return text ? SysAllocString(text) : nullptr; }

// A wait of 0 ms only looks at the state, and a missing event counts as not set. Both events of
// the channel are manual-reset, so looking leaves them set; with an auto-reset event the look
// itself would use up the signal.
bool IsSet(HANDLE event) {
  return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

void CloseIf(HANDLE* handle) {
  if (*handle != nullptr) {
    CloseHandle(*handle);
    *handle = nullptr;
  }
}

}  // namespace

LONG CServDataRPC::ComObjects() { return g_com_objects.load(); }
LONG CServDataRPC::ComThreadCount() { return g_com_threads.load(); }

// Returns null when everything has ended, else a text naming what is still running. Each of the
// two waits gets the full timeout, so with 5000 the call can last about 10000 ms.
const WCHAR* CServDataRPC::WaitThreadsLeft(DWORD timeout) {
  if (!PooledWorker::WaitReleasesDone(timeout)) return u"a connection is still being released";
  if (!CServerSendThread::WaitLeftThreadEnded(timeout)) return u"the send thread has not ended";
  return nullptr;
}

bool CServDataRPC::WaitComObjectsGone(DWORD timeout) {
  // Looked at, not told: a notice would come from the releasing thread in
  // this library's code, and waking this thread there lets the library be
  // unmapped before that thread has returned from it.
  const ULONGLONG end = GetTickCount64() + timeout;
  // The count is looked at before the clock, so a timeout of 0 still returns true when no object
  // is left.
  while (g_com_objects.load() != 0) {
    if (GetTickCount64() >= end) return false;
    Sleep(1);
  }
  return true;
}

void CServDataRPC::CountComObject(int delta) { g_com_objects += delta; }
void CServDataRPC::CountComThread(int delta) { g_com_threads += delta; }

// A local channel keeps the client's process id and has 0xFFFF as server stub id; a remote one
// keeps the server stub id and has 0xFFFFFFFF as process id. The constructor reports no failure
// itself: Create checks the two events afterwards.
CServDataRPC::CServDataRPC(const ServDataChannelArgs& args)
    : client_stub_id_(args.client_stub_id),
      connect_id_(args.connect_id),
      local_(args.local ? 1 : 0),
      client_process_id_(args.local ? args.client_process_id : 0xFFFFFFFF),
      server_stub_id_(args.local ? 0xFFFF : args.server_stub_id),
      handler_mode_(args.handler_mode),
      cal_handler_(args.cal_handler),
      data_handler_(args.data_handler),
      handler_context_(args.handler_context),
      allocate_(args.allocate),
      release_(args.release),
      process_id_(GetCurrentProcessId()) {
  // Paired with Stop in the destructor. Both run once per object, so the calls balance even for a
  // channel that Create gives up.
  CServerSendThread::Start();
  service_uuid_ = Copy(args.service_uuid);
  connect_name_ = Copy(args.connect_name);
  network_address_ = Copy(args.network_address);
  if (local_) {
    Trace(kTypeInfo, kLevelLife,
          u"<QVE> start c'tor CServDataRPC LOCAL Uuid:%s ConnectName:%s NetworkAdress:%s "
          u"(pServDataRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  }
  Trace(kTypeInfo, kLevelLife,
        u"<QVE> start c'tor CServDataRPC Uuid:%s ConnectName:%s NetworkAdress:%s (handle=%d) "
        u"(pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), server_stub_id_, this);
  CountComObject(1);
  sync_table_.reserve(83);
  // Both events start unset, so a new channel refuses sends with CAL_E_NOTCONNECTED and runs no
  // handler until OnConnect.
  connected_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  callbacks_allowed_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// On success the caller gets the one reference taken here; on failure *out stays null and the
// half-built channel is deleted through Release. The reference is taken before the set-up steps,
// so that the receive role's own reference can come and go without deleting the object under this
// function.
HRESULT CServDataRPC::Create(const ServDataChannelArgs& args, CServDataRPC** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  auto* channel = new (std::nothrow) CServDataRPC(args);
  if (channel == nullptr) return E_OUTOFMEMORY;
  channel->AddRef();
  HRESULT hr = (channel->connected_event_ && channel->callbacks_allowed_event_) ? S_OK : E_FAIL;
  if (SUCCEEDED(hr)) hr = channel->OpenPair();
  if (SUCCEEDED(hr)) hr = channel->StartReceiveThread();
  if (SUCCEEDED(hr)) {
    channel->ReadRegEntries();
    Trace(kTypeInfo, kLevelLife,
          u"<QVE> end c'tor CServDataRPC Uuid:%s ConnectName:%s NetworkAdress:%s (handle=%d) "
          u"(pServDataRPC=0x%08X)",
          Text(channel->service_uuid_), Text(channel->connect_name_),
          Text(channel->network_address_), channel->server_stub_id_, channel);
    *out = channel;
    return S_OK;
  }
  Trace(kTypeError, kLevelFault,
        u"<QVE> CServDataRPC: channel of client 0x%04X could not be set up (hr=0x%08X) Uuid:%s "
        u"(pServDataRPC=0x%08X)",
        channel->client_stub_id_, hr, Text(channel->service_uuid_), channel);
  // Puts an end to whatever the set-up had started before the creator's reference goes.
  channel->CloseThreads();
  channel->Release();
  return hr;
}

// Opens the sender first and the receiver only if that worked. The last argument differs between
// the two ends and is swapped for local clients: 1 and 0 for a remote channel, 0 and 1 for a local
// one. After a failure nothing is undone here; the destructor terminates both ends.
HRESULT CServDataRPC::OpenPair() {
  HRESULT hr;
  if (local_) {
    hr = sender_.InitializeLocal(process_id_, client_process_id_, connect_id_, 0);
    if (SUCCEEDED(hr))
      hr = receiver_.InitializeLocal(&OnDataCallback, &PrefixSizeCallback, this, process_id_,
                                     client_process_id_, connect_id_, 1);
  } else {
    hr = sender_.Initialize(process_id_, server_stub_id_, client_stub_id_, connect_id_, 1);
    if (SUCCEEDED(hr))
      hr = receiver_.Initialize(&OnDataCallback, &PrefixSizeCallback, this, process_id_,
                                server_stub_id_, client_stub_id_, connect_id_, 0);
  }
  if (FAILED(hr)) {
    Trace(kTypeError, kLevelFault,
          u"<QVE> CServDataRPC: local channel pair of client 0x%04X not opened (hr=0x%08X) "
          u"(pServDataRPC=0x%08X)",
          client_stub_id_, hr, this);
  }
  return hr;
}

HRESULT CServDataRPC::StartReceiveThread() {
  receive_queue_ = new (std::nothrow) ChannelMessageQueue();
  if (!receive_queue_) return E_OUTOFMEMORY;
  AddRef();  // the receive role's own reference
  // A handler may give up its place in the client's order (LendHandlerTurn).
  receive_worker_.SetLendable();
  // The functions passed here use the channel through a bare this pointer, which holds because of
  // the reference taken above. The leave step still reads the channel's texts for its trace, so it
  // has to come before the final step that releases that reference.
  const HRESULT hr = receive_worker_.StartServing(
      *receive_queue_,
      [this](ChannelMessageQueue::Item item, bool stopping) {
        // The rest of a group once the role stops goes with the items.
        if (!stopping && item->Code == WM_DATA && item->Received != nullptr)
          HandleReceived(item->Received, receive_worker_.StopEvent());
      },
      nullptr,
      [this] {
        CountComThread(1);
        Trace(kTypeInfo, kLevelLife,
              u"<QVE> Enter CServDataRPC (ReceiveDataThread) Uuid:%s ConnectName:%s "
              u"NetworkAdress:%s (handle=%d) (pServDataRPC=0x%08X)",
              Text(service_uuid_), Text(connect_name_), Text(network_address_), server_stub_id_,
              this);
      },
      [this] {
        Trace(kTypeInfo, kLevelLife,
              u"<QVE> Leave CServDataRPC (ReceiveDataThread) Uuid:%s ConnectName:%s "
              u"NetworkAdress:%s (pServDataRPC=0x%08X)",
              Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
        CountComThread(-1);
      },
      // Last: this may be the channel's last reference.
      [this] { Release(); });
  // A role that did not start has no final step to give its reference back, so it is given back
  // here.
  if (FAILED(hr)) Release();
  return hr;
}

// Runs from the last Release, possibly inside the final step of the receive role. As that role
// holds a reference until its end, none is handling messages any more, and CloseThreads merely
// empties the queue and fails the calls still pending.
CServDataRPC::~CServDataRPC() {
  CServerSendThread::Stop();
  Trace(kTypeInfo, kLevelLife,
        u"<QVE> start d'tor CServDataRPC Uuid:%s ConnectName:%s NetworkAdress:%s (handle=%d) "
        u"(pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), server_stub_id_, this);
  CloseThreads();
  // The pair goes before the queue and the events, because the receiver's callback ends in OnData,
  // which pushes into the queue and looks at the events.
  sender_.Terminate();
  receiver_.Terminate();
  handler_context_ = 0;
  delete receive_queue_;
  receive_queue_ = nullptr;
  CloseIf(&callbacks_allowed_event_);
  CloseIf(&connected_event_);
  Trace(kTypeInfo, kLevelLife,
        u"<QVE> end d'tor CServDataRPC Uuid:%s ConnectName:%s NetworkAdress:%s (handle=%d) "
        u"(pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), server_stub_id_, this);
  // The texts go last, since the trace just above and those in CloseThreads print them.
  SysFreeString(service_uuid_);
  SysFreeString(connect_name_);
  SysFreeString(network_address_);
}

// Both ids give the same pointer with a new reference for the caller. For any other id the out
// pointer is cleared, so the caller is not left with an old value.
STDMETHODIMP CServDataRPC::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IHarbekDataNotify)) {
    *out = static_cast<IHarbekDataNotify*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CServDataRPC::AddRef() { return ++refs_; }

STDMETHODIMP_(ULONG) CServDataRPC::Release() {
  // The count is kept in a local because no member may be touched after the delete. The object
  // counter falls after the destructor has finished, so WaitComObjectsGone cannot see zero while a
  // channel is still being taken down.
  ULONG left = --refs_;
  if (left == 0) {
    delete this;
    CountComObject(-1);  // last, as in CServRPC::Release
  }
  return left;
}

STDMETHODIMP CServDataRPC::GetID(unsigned short* client_stub_id) {
  if (client_stub_id == nullptr) return E_FAIL;
  *client_stub_id = client_stub_id_;
  return S_OK;
}

// Connected and callbacks-allowed are separate states. Between OnPrepareDisconnect and
// OnDisconnect the first is off and the second still on: SendData refuses new messages while
// received ones still reach their handler.
bool CServDataRPC::IsConnected() const { return IsSet(connected_event_); }
bool CServDataRPC::CallbacksAllowed() const { return IsSet(callbacks_allowed_event_); }
bool CServDataRPC::ReceiveThreadRunning() const { return receive_worker_.TakesItems(); }

bool CServDataRPC::LendHandlerTurn() { return PooledWorker::LendTurn(); }

void CServDataRPC::ReadRegEntries() {
  DWORD value = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kServerKey, u"Compression", 2);
  // Any value other than 2 becomes 1. A missing entry reads as the default 2, so it counts as
  // active; an entry of 0 or 7 gives 1.
  answer_mode_ = value == 2 ? 2 : 1;
  // Longest wait for a peer to take one message, then the peer counts as
  // stuck (see CServerSendThread).
  write_timeout_ =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kServerKey, u"ChannelWriteTimeOut", 10000);
  Trace(kTypeInfo, kLevelLife,
        answer_mode_ == 2 ? u"<QVE> CServDataRPC Uuid:%s ConnectName:%s NetworkAdress:%s "
                            u"(handle=%d) (pServDataRPC=0x%08X) DATA COMPRESSION ACTIVE"
                          : u"<QVE> CServDataRPC Uuid:%s ConnectName:%s NetworkAdress:%s "
                            u"(handle=%d) (pServDataRPC=0x%08X) NO DATA COMPRESSION",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), server_stub_id_, this);
}

// The result depends on the connected event alone: S_OK once it is set, E_FAIL if the channel has
// none.
HRESULT CServDataRPC::OnConnect() {
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnConnect Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  HRESULT hr = E_FAIL;
  if (connected_event_ != nullptr) {
    SetEvent(connected_event_);
    hr = S_OK;
  }
  // Comes after the connected event is set. In the opposite order a first message could run its
  // handler while the channel still counts as not connected, and WriteMessage would drop the
  // answer.
  SetCallbackAllowed(1);
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnConnect returned (hr=0x%08X) Uuid:%s ConnectName:%s "
        u"NetworkAdress:%s (pServDataRPC=0x%08X)",
        hr, Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  return hr;
}

// The value 1 opens the gate for handlers; any other value shuts it and ends the receive role.
// That cannot be taken back: a later 1 sets the event again but starts no new role. Shutting can
// block until the running handler returns.
void CServDataRPC::SetCallbackAllowed(uint32_t allowed) {
  if (allowed == 1) {
    if (callbacks_allowed_event_) SetEvent(callbacks_allowed_event_);
    Trace(kTypeInfo, kLevelData,
          u"<QVE> CServDataRPC: Connected: Callback allowed Uuid:%s ConnectName:%s "
          u"NetworkAdress:%s (pServDataRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
    return;
  }
  // Reset before the role is closed, so that messages handled in the meantime are refused in
  // HandleReceived and CloseThreads has at most the running handlers to wait for.
  if (callbacks_allowed_event_) ResetEvent(callbacks_allowed_event_);
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: Connected: Callback not allowed Uuid:%s ConnectName:%s "
        u"NetworkAdress:%s (pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  CloseThreads();
}

// FreeBlock reads the release function at the moment it frees, so a block allocated before the
// change is freed with the new function. The pair passed here must therefore suit the blocks still
// in use.
void CServDataRPC::SetMemoryFunctions(ServerAllocFunction allocate, ServerFreeFunction release) {
  allocate_.store(allocate);
  release_.store(release);
}

// First stage of closing: new sends are refused and waiting server requests end now, but the
// receive role goes on.
HRESULT CServDataRPC::OnPrepareDisconnect() {
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnPrepareDisconnect Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  if (connected_event_) ResetEvent(connected_event_);
  // With 0 the records are woken but stay listed; CloseThreads later releases them. The result is
  // E_FAIL when no call was pending, so it does not mean that the preparation failed.
  HRESULT hr = FailAllSyncEvents(0);
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnPrepareDisconnect returned (hr=0x%08X) Uuid:%s ConnectName:%s "
        u"NetworkAdress:%s (pServDataRPC=0x%08X)",
        hr, Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  return hr;
}

// Second stage. The connected event goes off first, so that SendData takes nothing new while
// CloseThreads waits for the handler. Called from inside a handler it returns without that wait.
HRESULT CServDataRPC::OnDisconnect() {
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnDisconnect Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  if (connected_event_) ResetEvent(connected_event_);
  HRESULT hr = CloseThreads();
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnDisconnect returned (hr=0x%08X) Uuid:%s ConnectName:%s "
        u"NetworkAdress:%s (pServDataRPC=0x%08X)",
        hr, Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  return hr;
}

// On S_OK the request belongs to the send thread; on every failure it stays the caller's, who must
// free it. The record is null for a message that expects no answer, else it must carry the
// request's send id, because a failed queueing takes it off the list by that id.
HRESULT CServDataRPC::SendData(SendRequest* request, CSyncEvent* record) {
  HRESULT hr = E_FAIL;
  if (!CServerSendThread::Running() || request == nullptr) return E_FAIL;
  if (record != nullptr) record->SetChannelTexts(connect_name_, network_address_);
  uint16_t send_id = static_cast<uint16_t>(request->SendId);
  Trace(kTypeInfo, kLevelLife,
        u"<QVE> CServDataRPC: SendData Uuid:%s ConnectName:%s NetworkAdress:%s (0x%04X) "
        u"(SendID=0x%04X) (pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), client_stub_id_, send_id,
        this);
  // Only the low half of the address is compared. In the channel of client 0x0012 an address of
  // 0x00030012 passes and 0x00030013 gives E_FAIL.
  if ((request->Address & 0xFFFF) != client_stub_id_) {
    hr = E_FAIL;
  } else if (!IsConnected()) {
    hr = CAL_E_NOTCONNECTED;
  } else {
    auto* message = static_cast<ChannelMessage*>(std::calloc(1, sizeof(ChannelMessage)));
    if (message == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      message->Code = WM_DATA;
      message->Send = request;
      if (record != nullptr) {
        // Listed before the message is queued: the client's answer may arrive before Queue
        // returns, and OnData drops an answer whose record it cannot find. List and message each
        // hold a reference of their own.
        InsertIntoList(record);
        record->AddRef();
        message->Sync = record;
      }
      // This reference travels with the queued message and keeps the channel alive until the send
      // thread is done with it.
      AddRef();
      hr = CServerSendThread::Queue(this, message);
      if (FAILED(hr)) {
        // Undoes the steps above: the message's channel reference goes, then the list entry. The
        // message gives up its own reference to the record inside FreeChannelMessage, so none is
        // released for it here.
        Release();
        if (record != nullptr) RemoveFromList(send_id);
        message->Send = nullptr;  // stays the caller's
        FreeChannelMessage(message);
      }
    }
  }
  Trace(kTypeInfo, kLevelLife,
        u"<QVE> CServDataRPC: SendData returned (hr=0x%08X) Uuid:%s ConnectName:%s "
        u"NetworkAdress:%s (0x%04X) (SendID=0x%04X) (pServDataRPC=0x%08X)",
        hr, Text(service_uuid_), Text(connect_name_), Text(network_address_), client_stub_id_,
        send_id, this);
  return hr;
}

// Lists a call that waits for the client's answer and takes a reference for the list. Send ids
// have 16 bits, so an id can come round while an older call with the same id is still listed; the
// older one is then taken out and cancelled.
HRESULT CServDataRPC::InsertIntoList(CSyncEvent* record) {
  if (record == nullptr) return E_FAIL;
  CSyncEvent* orphan = nullptr;
  {
    std::lock_guard<std::mutex> hold(sync_lock_);
    auto it = sync_table_.find(record->SendId());
    if (it != sync_table_.end()) {
      Trace(kTypeError, kLevelFault,
            u"<QVE> CServDataRPC::InsertIntoList - Uuid:%s ConnectName:%s NetworkAdress:%s "
            u"SyncEvent with SendID=0x%04X already exist -> remove orphaned SyncEvent",
            Text(service_uuid_), Text(connect_name_), Text(network_address_), record->SendId());
      // The list's reference passes to this pointer and is released below. Cancel runs after the
      // lock is dropped, so whatever it sets off can use the list.
      orphan = it->second;
      sync_table_.erase(it);
    }
    record->AddRef();
    sync_table_[record->SendId()] = record;
  }
  if (orphan != nullptr) {
    orphan->Cancel();
    orphan->Release();
  }
  return S_OK;
}

// E_FAIL means that the id is not listed, which is normal when another path has finished the call
// first. The reference is released outside the lock because it may be the record's last.
HRESULT CServDataRPC::RemoveFromList(uint16_t send_id) {
  CSyncEvent* record = nullptr;
  {
    std::lock_guard<std::mutex> hold(sync_lock_);
    auto it = sync_table_.find(send_id);
    if (it == sync_table_.end()) return E_FAIL;
    record = it->second;
    sync_table_.erase(it);
  }
  record->Release();
  return S_OK;
}

CSyncEvent* CServDataRPC::FindInList(uint16_t send_id) {
  std::lock_guard<std::mutex> hold(sync_lock_);
  auto it = sync_table_.find(send_id);
  if (it == sync_table_.end()) return nullptr;
  // The reference is taken under the lock. Otherwise another thread could remove the record and
  // release its last reference between the search and this line. The caller must release it.
  it->second->AddRef();
  return it->second;
}

// Ends all waiting calls with E_FAIL. With release 1 the list also gives up its references and is
// emptied; with 0 the records stay listed, so a later call with 1 is needed. An empty list returns
// E_FAIL.
HRESULT CServDataRPC::FailAllSyncEvents(uint32_t release) {
  std::lock_guard<std::mutex> hold(sync_lock_);
  if (sync_table_.empty()) return E_FAIL;
  for (auto& entry : sync_table_) {
    entry.second->Set(E_FAIL);
    if (release == 1) entry.second->Release();
  }
  if (release == 1) sync_table_.clear();
  return S_OK;
}

// Finishes one waiting call. A null record is accepted, so the send side can pass the message's
// record without checking it. The caller's own reference is left alone and still has to be
// released by the caller.
void CServDataRPC::SetSyncEvent(CSyncEvent* record, HRESULT result) {
  if (record == nullptr) return;
  // Off the pending list before the waiter wakes, so that it never finds its
  // finished call still pending; the own reference keeps the record alive.
  record->AddRef();
  RemoveFromList(record->SendId());
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: SetSyncEvent with errorcode 0x%08X Uuid:%s ConnectName:%s "
        u"NetworkAdress:%s (SendID=0x%04X) (pSyncEvent=0x%08X) (SyncEventHandle=0x%08X) "
        u"(pServDataRPC=0x%08X)",
        result, Text(service_uuid_), Text(connect_name_), Text(network_address_), record->SendId(),
        record, record->EventHandle(), this);
  HRESULT hr = record->Set(result);
  if (FAILED(hr) && !record->IsCompletionMode()) {
    Trace(kTypeInfo, kLevelData,
          u"<QVE> CServDataRPC: SetSyncEvent FAILED (hr=0x%08X) Uuid:%s ConnectName:%s "
          u"NetworkAdress:%s (SendID=0x%04X) (pSyncEvent=0x%08X) (SyncEventHandle=0x%08X) "
          u"(pServDataRPC=0x%08X)",
          hr, Text(service_uuid_), Text(connect_name_), Text(network_address_), record->SendId(),
          record, record->EventHandle(), this);
  }
  record->Release();
}

void CServDataRPC::FailSyncRequest(ChannelMessage* message, CSyncEvent* record) {
  if (message == nullptr || message->Code != WM_DATA || message->Send == nullptr) return;
  // Only a server request has someone waiting on this side; a lost answer or one-way message ends
  // here without further action. The kind is the low half of the word, so 0x00010005 also counts
  // as 5.
  if ((message->Send->Kind & 0xFFFF) == kKindServerRequest) SetSyncEvent(record, E_FAIL);
}

// Stops the receive role, waits for it, and then fails the calls still pending. It may be called
// repeatedly: once the role takes no more items, a call just empties the queue and the list again.
// Both ways out return S_OK.
HRESULT CServDataRPC::CloseThreads() {
  Trace(kTypeInfo, kLevelLife,
        u"<QVE> CServDataRPC::CloseThreads Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(Servicehandle=%d) (pServDataRPC=0x%08X) Wait for ReceiveDataThread finished",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), server_stub_id_, this);
  if (receive_worker_.TakesItems()) {
    {
      // Held for the stop request alone and dropped before the wait. A handler that calls in here
      // needs the same lock, and would hang if the thread waiting for that handler kept it.
      std::lock_guard<std::mutex> hold(close_lock_);
      receive_worker_.RequestStop();
    }
    // Waiting here would never end, as the role cannot finish while its own thread waits for it.
    if (receive_worker_.IsWorkerThread()) {
      // Inside a handler of the receive role itself (it withdrew the
      // callbacks or ended the service): the role sees the stop when the
      // handler returns and ends without handling more.
      FailAllSyncEvents(1);
      return S_OK;
    }
    // Handlers that gave up their turn (LendHandlerTurn) are not waited for:
    // the role ends, and gives back its reference, after them.
    while (!receive_worker_.WaitTurnsOver(kCloseStep)) {  // the handler may run long
      Trace(kTypeError, kLevelFault,
            u"<QVE> CServDataRPC::CloseThreads Uuid:%s ConnectName:%s NetworkAdress:%s "
            u"(Servicehandle=%d) (pServDataRPC=0x%08X) Wait ReceiveDataThread finished TIMEOUT "
            u"(10s)",
            Text(service_uuid_), Text(connect_name_), Text(network_address_), server_stub_id_,
            this);
    }
  }
  {
    std::lock_guard<std::mutex> hold(close_lock_);
    // Emptied but not deleted: OnData can still look at the queue until the destructor has
    // terminated the receiver.
    if (receive_queue_ != nullptr) receive_queue_->Clear();
  }
  FailAllSyncEvents(1);
  return S_OK;
}

// Frees a block that came from a telegram or from the handler. The telegrams get the same pair of
// functions, so with an application's release function set it fits their blocks, and without one
// the telegram's own free does.
void CServDataRPC::FreeBlock(void* block) const {
  if (block == nullptr) return;
  ServerFreeFunction release = release_.load();
  if (release != nullptr)
    release(block);
  else
    CRPCTelegram::FreeBuffer(static_cast<BYTE*>(block));
}

// ---- send thread side -------------------------------------------------------

HRESULT CServDataRPC::PackMessage(const ChannelMessage& message, PackedMessage* packed) {
  // Turns a request into the pieces that go on the wire. Even after a failure the result may hold
  // something, so the caller releases it either way, as WriteMessage does.
  const SendRequest* request = message.Send;
  if (message.Code != WM_DATA || request == nullptr) return E_INVALIDARG;
  CRPCTelegram telegram(request->Compress == 1 ? kRpcTelegramCompressed : kRpcTelegramPlain);
  telegram.SetMemoryFunctions(allocate_.load(), release_.load());
  const HRESULT hr = telegram.PackForSend(request->Data, request->Length, request->HeaderFlag,
                                          reinterpret_cast<const BYTE*>(&request->Header), packed);
  if (FAILED(hr)) return hr;
  // A packed length of 0 counts as a failure, although packing itself reported success: there
  // would be nothing to write.
  return packed->length > 0 ? S_OK : E_FAIL;
}

// Tells whether a message of this length can be written without waiting. A channel marked stuck
// says no even if there is room; the mark goes away when WritePacked next succeeds.
bool CServDataRPC::CanWriteAtOnce(uint32_t length) const {
  return IsConnected() && !stuck_.load() && sender_.HasRoomFor(length);
}

void CServDataRPC::WriteMessage(ChannelMessage* message, HANDLE abort_event) {
  // Checked again although SendData did so, because the client may have disconnected while the
  // message was queued. The message itself is not freed in this function; every way out leaves it
  // to the caller.
  if (!IsConnected()) {
    FailSyncRequest(message, message->Sync);
    return;
  }
  if (message->Code != WM_DATA || message->Send == nullptr) return;
  PackedMessage packed;
  const HRESULT hr = PackMessage(*message, &packed);
  if (FAILED(hr)) {
    Trace(kTypeError, kLevelFault,
          u"<QVE> CServDataRPC (SendDataThread) message not packed (hr=0x%08X) (SendID=0x%04X) "
          u"(pServDataRPC=0x%08X)",
          hr, static_cast<uint16_t>(message->Send->SendId), this);
    // The waiting request is ended here, as no answer can come for a message that was not sent.
    FailSyncRequest(message, message->Sync);
    packed.Release();
    return;
  }
  WritePacked(message, &packed, abort_event);
}

// Writes a packed message and releases the pieces whether or not that works; the message stays the
// caller's. It needs a message with a Send part, which WriteMessage has checked before it calls.
void CServDataRPC::WritePacked(ChannelMessage* message, PackedMessage* packed_message,
                               HANDLE abort_event) {
  const SendRequest* request = message->Send;
  const uint16_t send_id = static_cast<uint16_t>(request->SendId);
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC (SendDataThread) WM_DATA Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(SendID=0x%04X) (handle=%d) (pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, server_stub_id_,
        this);
  const uint16_t mode = packed_message->mode;
  HRESULT hr = S_OK;
  // A stuck peer gets no further wait until it takes a message again.
  bool was_stuck = stuck_.load();
  // With a limit of 10000, the first message to a peer that takes nothing waits up to 10 seconds.
  // Later ones get 0 ms, so one dead client does not delay the messages of the others by that time
  // again and again.
  sender_.SetBufferFreeTimeout(was_stuck ? 0 : write_timeout_);
  // Built from the channel's own ids; the request's Address is not used here. Server stub 0x0003
  // and client 0x0012 give 0x00030012, a local client 0x0012 gives 0xFFFF0012.
  uint32_t address = (static_cast<uint32_t>(server_stub_id_) << 16) | client_stub_id_;
  hr = sender_.SendPieces(abort_event, address, mode, send_id, request->Kind, request->HeaderFlag,
                          packed_message->pieces, packed_message->piece_count);
  packed_message->Release();
  if (SUCCEEDED(hr)) {
    if (was_stuck) {
      stuck_.store(false);
      Trace(kTypeWarning, kLevelFault,
            u"<QVE> CServDataRPC (SendDataThread) client 0x%04X takes messages again "
            u"(pServDataRPC=0x%08X)",
            client_stub_id_, this);
    }
    return;
  }
  // E_ABORT has two causes: the abort event was set, or the wait ran out. Only the second marks
  // the peer as stuck. If it was stuck already, neither branch applies, so a long stall leaves one
  // trace and not one per message.
  if (hr == E_ABORT && !was_stuck && !IsSet(abort_event)) {
    stuck_.store(true);
    Trace(kTypeError, kLevelFault,
          u"<QVE> CServDataRPC (SendDataThread) client 0x%04X did not take a message within %u ms "
          u"or has gone; its messages fail until it takes one (Uuid:%s ConnectName:%s "
          u"NetworkAdress:%s) (pServDataRPC=0x%08X)",
          client_stub_id_, write_timeout_, Text(service_uuid_), Text(connect_name_),
          Text(network_address_), this);
  } else if (hr != E_ABORT) {
    Trace(kTypeError, kLevelFault,
          u"<QVE> CServDataRPC (SendDataThread) write to client 0x%04X failed (hr=0x%08X) "
          u"(SendID=0x%04X) (pServDataRPC=0x%08X)",
          client_stub_id_, hr, send_id, this);
  }
  // Every failed write ends a waiting request at once.
  FailSyncRequest(message, message->Sync);
}

// ---- receiver side (the pair's receive thread) ------------------------------

HRESULT CServDataRPC::OnDataCallback(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                     uint32_t length, uint32_t* owned) {
  // 1 means that the buffer stays the receiver's, which then frees it. It is set before the
  // checks, so an early return keeps that meaning; OnData changes it to 0 when it takes the buffer
  // over.
  if (owned != nullptr) *owned = 1;
  auto* channel = static_cast<CServDataRPC*>(context);
  if (channel == nullptr || header == nullptr) return E_POINTER;
  return channel->OnData(*header, buffer, length, owned);
}

HRESULT CServDataRPC::OnData(const IpcBlockHeader& header, uint8_t* data, uint32_t length,
                             uint32_t* owned) {
  // The header's high word is the send id, its low word the telegram mode. The kind decides the
  // way: an answer to a server request is finished right here on the receiver's thread, anything
  // else becomes an item of the receive queue.
  uint16_t send_id = header.HighWord;
  uint32_t kind = header.KindWord & 0xFFFF;
  HRESULT hr = S_OK;
  if (kind == kKindServerRequest) {
    Trace(kTypeInfo, kLevelData,
          u"<QVE> CServDataRPC: OnData SERVER SYNCHRON Uuid:%s ConnectName:%s NetworkAdress:%s "
          u"(SendID=0x%04X) (pServDataRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
    // The search adds a reference, so the record stays valid even if its waiter gives up
    // meanwhile. Each path below that has a record releases it.
    CSyncEvent* record = FindInList(send_id);
    // An answer without a listed call is late: the call was already ended or replaced. It is
    // dropped and still reported as S_OK, as the channel itself has no fault.
    if (record == nullptr) {
      if (CallbacksAllowed() && has_sent_.load() != 0) {
        Trace(kTypeInfo, kLevelData,
              u"<QVE> CServDataRPC: OnData SYNC EVENT NOT FOUND Uuid:%s ConnectName:%s "
              u"NetworkAdress:%s (received SendID=0x%X) (pServDataRPC=0x%08X) ",
              Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
      }
      return S_OK;
    }
    // The central server answers a call it cannot deliver (the client's
    // connection is gone) at once, addressed to the application, with the
    // failure as the 4 bytes of data: the waiting call fails with it now.
    HRESULT refused = S_OK;
    // Address and length must both fit, so a client's ordinary 4-byte answer is not taken for a
    // failure. Address 0xFFFFFFFF with the 4 bytes of 0x80004005 ends the call with that code;
    // with the bytes of S_OK it goes on as a normal answer.
    if (header.AddressWord == kAddressUndeliverable && data != nullptr &&
        length == sizeof(refused)) {
      std::memcpy(&refused, data, sizeof(refused));
    }
    if (FAILED(refused)) {
      Trace(kTypeWarning, kLevelData,
            u"<QVE> CServDataRPC: OnData SERVER SYNCHRON not deliverable (hr=0x%08X) Uuid:%s "
            u"ConnectName:%s NetworkAdress:%s (SendID=0x%04X) (pServDataRPC=0x%08X)",
            refused, Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id,
            this);
      SetSyncEvent(record, refused);
      record->Release();
      return S_OK;
    }
    // Shown in the trace: 0 unpacked, 1 unpacking failed, 2 no data, 3 call cancelled, 4 callbacks
    // withdrawn. The waiter learns less: S_OK for 0, E_FAIL for the rest.
    uint32_t exit_number;
    if (!CallbacksAllowed()) {
      exit_number = 4;
    } else if (record->IsCanceled()) {
      exit_number = 3;
    } else if (data == nullptr || length == 0) {
      exit_number = 2;
    } else {
      CRPCTelegram telegram(header.LowWord);
      telegram.SetMemoryFunctions(allocate_.load(), release_.load());
      // The out pointers lead into the waiting caller's variables, so they are fetched and filled
      // under the record's lock. If either is missing, neither is passed on and no body is
      // delivered. The block pointer is cleared first, so a failed unpack does not leave an old
      // value there.
      record->Lock();
      uint8_t** block = record->OutBlockLocked();
      uint32_t* block_length = record->OutLengthLocked();
      bool both = block != nullptr && block_length != nullptr;
      if (both) *block = nullptr;
      HRESULT unpacked =
          telegram.Unpack(data, length, header.FlagWord, record->HeaderBufferLocked(),
                          both ? block_length : nullptr, both ? block : nullptr);
      record->Unlock();
      exit_number = SUCCEEDED(unpacked) ? 0 : 1;
    }
    Trace(kTypeInfo, kLevelData,
          u"<QVE> CServDataRPC: OnData SERVER SYNCHRON SetSyncEvent/AsyncEvent Uuid:%s "
          u"ConnectName:%s NetworkAdress:%s (SendID=0x%04X) (ExitNo=0x%04X) (pServDataRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, exit_number,
          this);
    // Wakes the waiter after the data is in place and the record's lock is free again.
    SetSyncEvent(record, exit_number == 0 ? S_OK : E_FAIL);
    record->Release();
    return S_OK;
  }
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnData SERVER ASYNCHRON Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(SendID=0x%04X) (pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
  uint16_t address_low = static_cast<uint16_t>(header.AddressWord & 0xFFFF);
  // No receive role takes messages, either before it has started or after it was stopped. A
  // synchronous call is answered with E_FAIL so that the client does not wait for nothing; for
  // other kinds SendBackResults does nothing.
  if (!ReceiveThreadRunning() || receive_queue_ == nullptr) {
    SendBackResults(E_FAIL, address_low, send_id, kind, nullptr);
    hr = E_POINTER;
  } else {
    auto* request = static_cast<ReceivedRequest*>(std::calloc(1, sizeof(ReceivedRequest)));
    auto* message = static_cast<ChannelMessage*>(std::calloc(1, sizeof(ChannelMessage)));
    // The channel's buffer (no prefix, spare bytes behind the message, the
    // general heap) becomes the request's: taken over, not copied.
    uint8_t* copy = nullptr;
    if (data != nullptr && owned != nullptr) {
      copy = data;
    } else {
      // Used when there is no data or the buffer may not be kept. Even an empty message gets a
      // block, so null below means that memory is short.
      copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 4));
      if (copy != nullptr && length > 0 && data != nullptr) std::memcpy(copy, data, length);
    }
    if (request == nullptr || message == nullptr || copy == nullptr) {
      std::free(request);
      std::free(message);
      // A buffer that was to be taken over is not freed here: the owned flag is still 1, so the
      // receiver frees it.
      if (copy != data) std::free(copy);
      SendBackResults(E_FAIL, address_low, send_id, kind, nullptr);
      hr = E_OUTOFMEMORY;
    } else {
      // The takeover is declared once all allocations have worked. From here on the request owns
      // the buffer and FreeReceivedRequest frees it.
      if (copy == data) *owned = 0;
      request->AddressHigh = static_cast<uint16_t>(header.AddressWord >> 16);
      request->AddressLow = address_low;
      // Send id 0x0012 and mode 2 make 0x00120002. HandleReceived takes the upper half back out
      // for the answer, UnpackRequest the lower half for the telegram.
      request->SendIdAndMode = (static_cast<uint32_t>(header.HighWord) << 16) | header.LowWord;
      request->Kind = header.KindWord;
      request->HeaderFlag = header.FlagWord;
      request->Data = copy;
      request->Length = data != nullptr ? length : 0;
      message->Code = WM_DATA;
      message->Received = request;
      // Handled here when the receive role is idle and no message follows
      // in the channel (no worker's wake-up for a call); else by a worker
      // of the handler pool, in the queue's order, while this thread takes
      // the messages that follow (a stream keeps both threads busy).
      if (receiver_.MoreWaiting()) {
        receive_worker_.PushAndWake(*receive_queue_, ChannelMessageQueue::Item(message));
      } else {
        receive_worker_.PushAndRunHere(*receive_queue_, ChannelMessageQueue::Item(message));
      }
    }
  }
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnData returned (hr=0x%08X) Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(SendID=0x%04X) (pServDataRPC=0x%08X)",
        hr, Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
  return hr;
}

// ---- receive thread -----------------------------------------------------------

bool CServDataRPC::HandleReceived(ReceivedRequest* request, HANDLE exit_event) {
  // Unpacks one client message, runs the application's handler and, for a synchronous call, sends
  // the answer. The request stays with the queue item and is not freed here. The return value is
  // false when the role was told to stop while the handler ran.
  bool synchronous = (request->Kind & 0xFFFF) == kKindClientSync;
  uint16_t send_id = static_cast<uint16_t>(request->SendIdAndMode >> 16);
  Trace(kTypeInfo, kLevelData,
        synchronous ? u"<QVE> CServDataRPC: OnData CLIENT SYNCHRON Uuid:%s ConnectName:%s "
                      u"NetworkAdress:%s (SendID=0x%04X) (pServDataRPC=0x%08X)"
                    : u"<QVE> CServDataRPC: OnData CLIENT ASYNCHRON Uuid:%s ConnectName:%s "
                      u"NetworkAdress:%s (SendID=0x%04X) (pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
  // Messages queued before the callbacks were withdrawn end here. A synchronous caller still gets
  // an E_FAIL answer in place of silence.
  if (!CallbacksAllowed()) {
    if (synchronous) SendBackResults(E_FAIL, request->AddressLow, send_id, request->Kind, nullptr);
    return true;
  }
  HandlerRecord record{};
  uint16_t client_stub_id = 0;
  CallerHeader* header_cell = nullptr;
  // The record points to a local cell, which UnpackRequest fills if the message brings a header.
  // The cell outlives the handler call, so it can be freed below whatever the handler did with the
  // record.
  record.HeaderHolder = &header_cell;
  uint32_t failure = UnpackRequest(request, &record, &client_stub_id);
  if (failure != 0) {
    Trace(kTypeWarning, kLevelData,
          u"<QVE> CServDataRPC: OnData request refused (%u) Uuid:%s ConnectName:%s "
          u"NetworkAdress:%s (SendID=0x%04X) (pServDataRPC=0x%08X)",
          failure, Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
    if (synchronous) SendBackResults(E_FAIL, request->AddressLow, send_id, request->Kind, nullptr);
    std::free(header_cell);
    // A refused request may already have its body holder attached, and an unpack that failed late
    // may have left data in it, so both are freed here.
    if (record.DataHolder) {
      FreeBlock(record.DataHolder->Data);
      std::free(record.DataHolder);
    }
    return true;
  }
  // Without a caller header the handler sees a null holder, not a holder with nothing in it.
  if (header_cell == nullptr) record.HeaderHolder = nullptr;
  record.Context = handler_context_;
  record.Kind = CS_S_DATA;
  ResultBlock* result_cell = nullptr;
  // In handler mode 1 the handler gets a zeroed result block to fill in; otherwise it gets an
  // empty cell in which to put a block of its own. For an asynchronous message the holder stays
  // null, as no answer will be sent.
  if (synchronous) {
    if (handler_mode_ == 1)
      result_cell = static_cast<ResultBlock*>(std::calloc(1, sizeof(ResultBlock)));
    record.ResultHolder = &result_cell;
  }
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: OnData Enter Data-Callback Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(SendID=0x%04X) (pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
  HRESULT result;
  if (handler_mode_ == 1) {
    // A service without a handler fails the call with E_FAIL, so a synchronous client still gets
    // an answer.
    result = cal_handler_ ? cal_handler_(client_stub_id, nullptr, &record) : E_FAIL;
  } else {
    uint32_t handled = data_handler_ ? data_handler_(client_stub_id, &record) : 0;
    Trace(kTypeInfo, kLevelData,
          u"<QVE> CServDataRPC: OnData Leave Data-Callback Uuid:%s ConnectName:%s NetworkAdress:%s "
          u"(SendID=0x%04X) (pServDataRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
    // Exactly 1 means success here; 0, or any other value such as 2, is a failure.
    result = handled == 1 ? S_OK : E_FAIL;
    if (handled != 1) {
      Trace(kTypeInfo, kLevelData,
            u"<QVE> CServDataRPC: OnData Data-Callback failed Uuid:%s ConnectName:%s "
            u"NetworkAdress:%s (SendID=0x%04X) (pServDataRPC=0x%08X)",
            Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
    }
  }
  // If the role was stopped during the handler, which may have closed the channel itself, no
  // answer is sent. The parts of the record are freed all the same.
  bool go_on = !IsSet(exit_event);
  if (go_on && synchronous) {
    SendBackResults(result, client_stub_id, send_id, request->Kind, &record);
    Trace(kTypeInfo, kLevelData,
          u"<QVE> CServDataRPC: OnData CLIENT SYNCHRON data sended Uuid:%s ConnectName:%s "
          u"NetworkAdress:%s (SendID=0x%04X) (pServDataRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
  } else if (go_on && FAILED(result)) {
    Trace(kTypeInfo, kLevelData,
          u"<QVE> CServDataRPC: OnData ERROR in DataProc Uuid:%s ConnectName:%s NetworkAdress:%s "
          u"(pServDataRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name_), Text(network_address_), this);
  }
  // The record's parts: header, answer (the application's), request body.
  std::free(header_cell);
  // Freed after SendBackResults, which borrowed these bytes. The data goes through FreeBlock in
  // both modes; the block itself goes back to whoever made it: calloc in mode 1, the application's
  // memory otherwise.
  if (result_cell != nullptr) {
    FreeBlock(result_cell->Data);
    if (handler_mode_ == 1)
      std::free(result_cell);
    else
      FreeBlock(result_cell);
  }
  if (record.DataHolder != nullptr) {
    FreeBlock(record.DataHolder->Data);
    std::free(record.DataHolder);
  }
  return go_on;
}

uint32_t CServDataRPC::UnpackRequest(ReceivedRequest* request, HandlerRecord* record,
                                     uint16_t* client_stub_id) {
  constexpr uint32_t kRefused = 1726;
  if (record == nullptr || request == nullptr) return kRefused;
  // A remote message must name this channel's client. For a local client the address in the
  // message is ignored and the channel's own id is used.
  if (!local_ && request->AddressLow != client_stub_id_) return kRefused;
  *client_stub_id = local_ ? client_stub_id_ : request->AddressLow;
  if (request->Data == nullptr || request->Length == 0) return kRefused;
  CRPCTelegram telegram(static_cast<uint16_t>(request->SendIdAndMode & 0xFFFF));
  telegram.SetMemoryFunctions(allocate_.load(), release_.load());
  auto* body = static_cast<ResultBlock*>(std::calloc(1, sizeof(ResultBlock)));
  if (body == nullptr) return kRefused;
  // Attached to the record at once, so each refusal further down leaves the cleanup to
  // HandleReceived.
  record->DataHolder = body;
  HRESULT hr;
  if (request->HeaderFlag == 1) {
    auto* header = static_cast<CallerHeader*>(std::calloc(1, sizeof(CallerHeader)));
    if (header == nullptr) return kRefused;
    *record->HeaderHolder = header;
    hr = telegram.Unpack(request->Data, request->Length, 1, reinterpret_cast<BYTE*>(header),
                         &body->Length, &body->Data);
  } else {
    hr = telegram.Unpack(request->Data, request->Length, 0, nullptr, &body->Length, &body->Data);
  }
  // A message without a body gives the handler a null DataHolder, not a holder of length 0. This
  // also tidies up after an unpack that failed before it set a length.
  if (body->Length == 0) {
    FreeBlock(body->Data);
    std::free(body);
    record->DataHolder = nullptr;
  }
  return SUCCEEDED(hr) ? 0 : kRefused;
}

HRESULT CServDataRPC::SendBackResults(HRESULT result, uint16_t client_stub_id, uint16_t send_id,
                                      uint32_t kind, HandlerRecord* record) {
  // Only a client's synchronous call has an answer; for other kinds this is a successful no-op, so
  // callers need not check the kind.
  if ((kind & 0xFFFF) != kKindClientSync) return S_OK;
  Trace(kTypeInfo, kLevelData,
        u"<QVE> CServDataRPC: Enter SendBackResults Uuid:%s ConnectName:%s NetworkAdress:%s "
        u"(SendID=0x%04X) (pServDataRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
  if (!CServerSendThread::Running()) return E_FAIL;
  const ResultBlock* answer = nullptr;
  if (record != nullptr && record->ResultHolder != nullptr) answer = *record->ResultHolder;
  // The body goes along only when the result is exactly S_OK. A handler that returns S_FALSE or an
  // error gets its header sent back without data.
  bool with_body =
      result == S_OK && answer != nullptr && answer->Data != nullptr && answer->Length > 0;
  // The answer's bytes are lent to the send: packed straight from them when
  // written at once, copied only when queued.
  SendRequest* request = NewSendRequest(nullptr, 0);
  if (request == nullptr) return E_OUTOFMEMORY;
  if (with_body) {
    request->Data = answer->Data;
    request->Length = answer->Length;
  }
  request->Address = 0xFFFF0000u | client_stub_id;
  request->Kind = kKindClientSync;
  // A short answer travels plain: coding it would save a few bytes and cost
  // both ends more than sending them. The client unpacks every answer in the
  // mode its message header names.
  request->Compress = with_body && answer->Length >= kAutoZlibFrom ? 1 : 0;
  request->SendId = send_id;
  // A header that came with the call goes back as the handler left it, and the result is not
  // written into it. Without one, a zeroed header is made to carry the result.
  if (record != nullptr && record->HeaderHolder != nullptr && *record->HeaderHolder != nullptr) {
    request->Header = **record->HeaderHolder;
  } else {
    std::memset(&request->Header, 0, sizeof(request->Header));
    request->Header.Result = result;
  }
  // Set for every answer, so even one without a body has something to send: the header.
  request->HeaderFlag = 1;
  auto* message = static_cast<ChannelMessage*>(std::calloc(1, sizeof(ChannelMessage)));
  if (message == nullptr) {
    FreeSendRequest(request);
    return E_OUTOFMEMORY;
  }
  message->Code = WM_DATA;
  message->Send = request;
  // Given back on failure; otherwise it travels with the queued message, as in SendData. This path
  // skips SendData and its connection check, so an answer for a client that has gone is dropped
  // later, in WriteMessage.
  AddRef();
  HRESULT hr = CServerSendThread::Queue(this, message, true);
  if (FAILED(hr)) {
    Release();
    // Taken out before the message is freed, because HandleReceived frees the answer's data itself
    // and it would otherwise be freed twice.
    request->Data = nullptr;  // still the answer's
    FreeChannelMessage(message);
  }
  Trace(kTypeInfo, kLevelAnswer,
        u"<QVE> CServDataRPC: SendBackResults returned (hr=0x%08X) Uuid:%s ConnectName:%s "
        u"NetworkAdress:%s (SendID=0x%04X) (pServDataRPC=0x%08X)",
        hr, Text(service_uuid_), Text(connect_name_), Text(network_address_), send_id, this);
  return hr;
}
