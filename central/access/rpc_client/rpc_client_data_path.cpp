// CClientRPC: the data path. Sending (on the caller's thread when the send
// thread is idle and the channel has room, else the send thread), matching answers of
// synchronous calls (receiving channel's thread), delivering server
// messages to the handler and answering a server's synchronous request
// (receive thread), and the pending table.
#include <cstring>
#include <new>

#include "central/access/rpc_client/rpc_client_connection.h"
#include "central/access/rpc_client/rpc_client_counter.h"
#include "central/access/rpc_client/rpc_client_trace.h"
#include "platform/apartment/co_init.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread_id.h"

namespace {

// Upper bound on the messages the send role takes under one hold of send_order_. While it holds
// that lock, callers cannot write inline and queue their messages instead.
constexpr uint16_t kGroupSize = 16;

// One count for the whole process, shared by all connection objects; it is created on first use.
std::atomic<LONG>& ThreadCounter() {
  static std::atomic<LONG> count{0};
  return count;
}

}  // namespace

LONG CClientRPC::ThreadCount() { return ThreadCounter().load(); }

// --- Pending table ----------------------------------------------------------------

HRESULT CClientRPC::AddSyncEvent(CClientSyncEvent* record) {
  // The table holds one record per send id. A call that reuses an id still in the table takes over
  // the entry, and the older call is cancelled instead of waiting for an answer that would now go
  // to the newer one.
  if (!record) return E_FAIL;
  CClientSyncEvent* displaced = nullptr;
  {
    UbxLock lock(pending_lock_);
    auto it = pending_.find(record->GetSendID());
    if (it != pending_.end()) displaced = it->second;
    pending_[record->GetSendID()] = record;
    // This is the table's own reference. It is taken under the lock, so that a thread removing the
    // entry cannot release it before it exists.
    record->AddRef();
  }
  // The displaced record is cancelled outside the lock; the Release gives back the reference the
  // table held on it.
  if (displaced) {
    displaced->Cancel();
    displaced->Release();
  }
  return S_OK;
}

// Returns the record with a reference added under the lock, so it stays alive even if
// RemoveSyncEvent drops the table's reference right afterwards. The caller must Release it; null
// means no call waits under this id.
CClientSyncEvent* CClientRPC::FindSyncEvent(uint16_t send_id) {
  UbxLock lock(pending_lock_);
  auto it = pending_.find(send_id);
  if (it == pending_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

// Drops the table's reference only after the lock is left. An id that is no longer there, for
// example because SetSyncEvent took it out first, is no error.
void CClientRPC::RemoveSyncEvent(uint16_t send_id) {
  CClientSyncEvent* record = nullptr;
  {
    UbxLock lock(pending_lock_);
    auto it = pending_.find(send_id);
    if (it == pending_.end()) return;
    record = it->second;
    pending_.erase(it);
  }
  record->Release();
}

void CClientRPC::SetSyncEvent(CClientSyncEvent* record, HRESULT result) {
  // Out of the table first (only this record's entry: a newer call with the
  // same send id stays), so that a woken caller finds it gone.
  CClientSyncEvent* entry = nullptr;
  {
    UbxLock lock(pending_lock_);
    auto it = pending_.find(record->GetSendID());
    if (it != pending_.end() && it->second == record) {
      entry = record;
      pending_.erase(it);
    }
  }
  const HRESULT hr = record->Set(result);
  if (hr != S_OK) {
    RpcClientTrace(kRpcTraceWarning, 0x200,
                   u"<QVE> CClientRPC::SetSyncEvent FAILED (hr=0x%08X) (SendID=%d) "
                   u"(pClientRPC=0x%08X)",
                   hr, record->GetSendID(),
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
  }
  // The table's reference goes last, because Set and the trace above still use the record.
  if (entry) entry->Release();
}

// Wakes every waiting call with E_FAIL. With release == 1 the table also gives up its references
// and is emptied; with any other value the entries stay and must be removed later. E_FAIL as the
// return value only says that nothing was waiting.
HRESULT CClientRPC::CancelSyncEvents(uint32_t release) {
  UbxLock lock(pending_lock_);
  const bool had_entries = !pending_.empty();
  for (auto& [id, record] : pending_) {
    record->Set(E_FAIL);
    if (release == 1) record->Release();
  }
  if (release == 1) pending_.clear();
  return had_entries ? S_OK : E_FAIL;
}

size_t CClientRPC::PendingCount() {
  UbxLock lock(pending_lock_);
  return pending_.size();
}

// Ends the wait of a synchronous client call that will get no answer. Other kinds, and items
// without a record, have nobody waiting and pass through unchanged, so error paths can call this
// for any item.
void CClientRPC::FailSyncCall(RpcQueueItem* item) {
  if (item && item->Code == WM_DATA && item->Send && item->Send->Kind == kRpcKindClientSync &&
      item->Record) {
    SetSyncEvent(item->Record, E_FAIL);
  }
}

// Frees the item and, as the flags say, what it points to. record_action 1 gives back the item's
// reference on the record, 2 first wakes the waiting call with E_FAIL, and any other value leaves
// the reference to the caller.
void CClientRPC::ReleaseQueueItem(RpcQueueItem* item, bool free_received, bool free_request,
                                  int record_action) {
  if (!item) return;
  if (free_received) FreeClientReceivedRequest(item->Received);
  if (free_request) FreeClientSendRequest(item->Send);
  if (item->Record) {
    if (record_action == 2) item->Record->Set(E_FAIL);
    if (record_action == 1 || record_action == 2) item->Record->Release();
  }
  delete item;
}

// --- Sending ------------------------------------------------------------------------

HRESULT CClientRPC::SendDataToServer(ClientSendRequest* request, CClientSyncEvent* record) {
  if (IsSet(send_thread_ended_) || !request || !send_queue_) return E_FAIL;
  RpcClientTrace(kRpcTraceInfo, 0x18,
                 u"<QVE> CClientRPC::SendDataToServer - SendID:%u IDs:%u/%u/%u",
                 request->SendId & 0xFFFF, server_id_, client_id_, connect_id_);
  HRESULT hr = kRpcNotConnected;
  if (IsSet(connected_)) {
    auto* item = new (std::nothrow) RpcQueueItem{WM_DATA, 0, nullptr, request, record};
    if (!item) return E_OUTOFMEMORY;
    if (record) {
      // The record enters the table before the message goes out, since the answer may arrive on
      // another thread before Submit returns. AddSyncEvent takes the table's reference, the AddRef
      // after it the item's, which ReleaseQueueItem gives back.
      AddSyncEvent(record);
      record->AddRef();
    }
    Submit(item);
    hr = S_OK;
  }
  RpcClientTrace(kRpcTraceInfo, 0x200, u"<QVE> CClientRPC::SendDataToServer - hr:0x%08X", hr);
  return hr;
}

// An empty result counts as a failure (E_ABORT), so callers need only test FAILED. They call
// Release on the packed telegram after a failure too.
HRESULT CClientRPC::PackRequest(const ClientSendRequest& request, PackedTelegram* packed) {
  CRPCTelegram telegram(request.Compress == 1 ? send_mode_ : kRpcTelegramPlain);
  telegram.SetMemoryFunctions(allocate_.load(), release_.load());
  const HRESULT hr = telegram.PackForSend(request.Data, request.Length, request.HeaderFlag,
                                          reinterpret_cast<const BYTE*>(&request.Header), packed);
  if (FAILED(hr)) return hr;
  // Nothing to send: the channel refuses empty messages.
  return packed->length > 0 ? S_OK : E_ABORT;
}

// Writes one packed message and consumes both the item and the packed telegram, whatever the
// outcome. The caller must hold send_order_, which keeps inline messages and those of the send
// role in order.
void CClientRPC::WriteOne(RpcQueueItem* item, PackedTelegram* packed) {
  ClientSendRequest* request = item->Send;
  RpcClientTrace(kRpcTraceInfo, 0x200,
                 u"<QVE> CClientRPC (SendDataThread) WM_DATA ConnectName:(%s) "
                 u"NetworkAddress:%s m_bstrUuid:%s (handle=0x%04X%04X) (SendID=%d)",
                 connect_name_ ? connect_name_ : u"?", network_address_ ? network_address_ : u"?",
                 uuid_ ? uuid_ : u"?", server_id_, client_id_, request->SendId & 0xFFFF);
  // Server id in the high half, client id in the low half: server 2 and client 5 give 0x00020005.
  // In local mode the word is all ones instead.
  const uint32_t id_word =
      is_local_ ? 0xFFFFFFFFu : (static_cast<uint32_t>(server_id_) << 16) | client_id_;
  const HRESULT hr = sender_->SendPieces(send_stop_, id_word, packed->mode,
                                         static_cast<uint16_t>(request->SendId), request->Kind,
                                         request->HeaderFlag, packed->pieces, packed->piece_count);
  // Every refusal ends a waiting call at once, not only an abort.
  if (FAILED(hr)) FailSyncCall(item);
  packed->Release();
  ReleaseQueueItem(item, true, true, 1);
}

// Sends one queued message and consumes the item on every path. The caller holds send_order_.
void CClientRPC::SendOne(RpcQueueItem* item) {
  // Goes from 0 to 1 with the first message and stays there. ManageIncomingData reads it to decide
  // whether an answer without a waiting call is worth a trace.
  uint32_t expected = 0;
  has_sent_.compare_exchange_strong(expected, 1);
  if (!IsSet(connected_) || item->Code != WM_DATA || !item->Send) {
    // The connection may have gone while the message was queued. The waiting call is failed here,
    // as no answer can come for it.
    if (!IsSet(connected_)) FailSyncCall(item);
    ReleaseQueueItem(item, true, true, 1);
    return;
  }
  PackedTelegram packed;
  const HRESULT hr = PackRequest(*item->Send, &packed);
  if (FAILED(hr)) {
    packed.Release();
    FailSyncCall(item);
    ReleaseQueueItem(item, true, true, 1);
    return;
  }
  WriteOne(item, &packed);
}

// Takes over the item and either writes it on this thread or queues it. The tests before packing
// are made without the lock and only avoid useless work; those under the lock decide. TryEnter
// keeps the caller from waiting behind the send role: if the lock is taken, the message is queued.
void CClientRPC::Submit(RpcQueueItem* item) {
  // A message that cannot fit goes to the queue unpacked. Packing happens
  // outside the lock, so the send thread is not held up by it.
  ClientSendRequest* request = item->Send;
  if (sender_ && request && send_queue_->IsEmpty() && sender_->HasRoomFor(request->Length) &&
      IsSet(connected_)) {
    PackedTelegram packed;
    if (SUCCEEDED(PackRequest(*request, &packed)) && send_order_.TryEnter()) {
      // The queue is looked at again under the lock: the send thread takes
      // and sends its groups while holding it.
      if (send_queue_->IsEmpty() && sender_->HasRoomFor(packed.length)) {
        uint32_t expected = 0;
        has_sent_.compare_exchange_strong(expected, 1);
        WriteOne(item, &packed);
        send_order_.Leave();
        return;
      }
      // Queued while the lock is still held, so that no other caller can write a later message
      // inline ahead of this one. The packed form is dropped; SendOne packs the request again.
      packed.Release();
      Enqueue(item);
      send_order_.Leave();
      return;
    }
    // Reached when packing failed or the lock was taken. A packing error is not reported here:
    // SendOne packs once more and then fails the waiting call.
    packed.Release();
  }
  Enqueue(item);
}

void CClientRPC::Enqueue(RpcQueueItem* item) {
  // A queued message outlives the caller's bytes: a lent request gets a
  // copy of its own first. Without memory for it the call fails now.
  if (!OwnClientSendData(item->Send)) {
    RpcClientTrace(kRpcTraceError, 0x18,
                   u"<QVE> CClientRPC::SendDataToServer - no memory to queue %u bytes (SendID:%u)",
                   item->Send->Length, item->Send->SendId & 0xFFFF);
    FailSyncCall(item);
    ReleaseQueueItem(item, true, true, 1);
    return;
  }
  // The queue now owns the item and frees it if it is never sent.
  send_queue_->Push(SendQueue::Item(item));
}

// A stop counts as work even with an empty queue, so that Drain gets to run and report kEnded.
bool CClientRPC::SendRole::HasWork() const {
  return owner_->IsSet(owner_->send_stop_) || !owner_->send_queue_->IsEmpty();
}

// Does one step of at most kGroupSize messages and asks to be run again until it finds the queue
// empty. With 40 messages queued and none added, the steps take 16, 16 and 8, and a fourth takes 0
// and returns kSleep.
IpcPooledRole::Step CClientRPC::SendRole::Drain() {
  CClientRPC* self = owner_;
  if (self->IsSet(self->send_stop_)) return Step::kEnded;
  SendQueue::Item group[kGroupSize];
  // The group is taken and sent under the order lock, so that a caller
  // writing its own message inline never overtakes one queued before it.
  self->send_order_.Enter();
  const uint16_t taken = self->send_queue_->PopMany(kGroupSize, group);
  // Marks this thread as the sending one, so that StopSendRole can tell when it is called from
  // within a send. It is cleared before the lock is left.
  self->send_thread_id_ = GetCurrentThreadId();
  for (uint16_t i = 0; i < taken; ++i) {
    // Left over once stop is set: freed with the group.
    if (self->IsSet(self->send_stop_)) break;
    // release() hands the item to SendOne, which frees it. Entries not reached after a stop keep
    // their owner in the group array.
    self->SendOne(group[i].release());
  }
  self->send_thread_id_ = 0;
  self->send_order_.Leave();
  return taken == 0 ? Step::kSleep : Step::kAgain;
}

// Expects send_stop_ to be set already. The cleared slot makes a further call do nothing, and
// send_thread_ended_, set once the role is removed, makes SendDataToServer refuse new messages.
void CClientRPC::StopSendRole() {
  if (!send_slot_) return;
  if (send_thread_id_.load() == GetCurrentThreadId()) {
    // Called from the role itself: it sees send_stop_ when it returns; the
    // next call from another thread (at the latest the destructor's) ends it.
    return;
  }
  ipc_receive_pool::Remove(send_slot_);
  send_slot_ = nullptr;
  SetEvent(send_thread_ended_);
}

// --- Receiving ----------------------------------------------------------------------

uint16_t CClientRPC::PrefixSizeProc(void*) { return 0; }

HRESULT CClientRPC::ManageIncomingDataProc(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                           uint32_t length, uint32_t* owned) {
  if (owned) *owned = 1;
  if (!context || !header) return E_POINTER;
  auto* self = static_cast<CClientRPC*>(context);
  // Noted anew with each message, because the callbacks do not always run on the same thread: a
  // caller in AnswerWait runs them itself.
  self->channel_thread_id_ = GetCurrentThreadId();
  return self->ManageIncomingData(*header, buffer, length);
}

// Lets a synchronous caller run the channel itself while it waits, which saves a thread switch for
// the answer. This needs an empty pending table, so the object must be made before the call's own
// record is added; otherwise the count is at least 1 and the plain wait is used.
CClientRPC::AnswerWait::AnswerWait(CClientRPC* rpc) : rpc_(rpc) {
  CQvEIPCReceive* receiver = rpc->receiver_;
  if (receiver && rpc->IsSet(rpc->connected_) && rpc->PendingCount() == 0 &&
      receiver->BeginOwnWait()) {
    receiver_ = receiver;
  }
}

CClientRPC::AnswerWait::~AnswerWait() {
  if (!receiver_) return;
  // This thread ran the channel's callbacks; it is not the thread that
  // delivers answers once it has given the channel back.
  DWORD self = GetCurrentThreadId();
  // Cleared only if it still names this thread, so an id stored since by another thread is kept.
  // It happens before the channel is given back.
  rpc_->channel_thread_id_.compare_exchange_strong(self, 0);
  receiver_->EndOwnWait();
}

// With the channel taken over, the wait also serves incoming messages; otherwise the receiving
// thread delivers the answer and this is a plain wait on the event.
DWORD CClientRPC::AnswerWait::Wait(HANDLE answered, DWORD timeout_ms) {
  return receiver_ ? receiver_->WaitOwn(answered, timeout_ms)
                   : WaitForSingleObject(answered, timeout_ms);
}

// 0 stands for no known channel thread and never matches.
bool CClientRPC::IsChannelThread() const {
  const DWORD id = channel_thread_id_.load();
  return id != 0 && id == GetCurrentThreadId();
}

// Answers to this side's calls are completed at once on the calling thread. Every other kind is
// copied and passed to the receive worker. The header carries the send id in HighWord and the
// telegram mode in LowWord.
HRESULT CClientRPC::ManageIncomingData(const IpcBlockHeader& header, const uint8_t* telegram,
                                       uint32_t length) {
  const uint32_t kind = header.KindWord & 0xFFFF;
  const uint16_t send_id = header.HighWord;
  const uint16_t mode = header.LowWord;
  if (kind == kRpcKindClientSync) {
    CClientSyncEvent* record = FindSyncEvent(send_id);
    RpcClientTrace(kRpcTraceInfo, 0x200,
                   u"<QVE> CClientRPC::ManageIncomingData - CLIENT SYNCHRON (SendID=%d)", send_id);
    // An answer that comes after its call has gone from the table is dropped, and that is no error
    // for the channel.
    if (!record) {
      if (has_sent_.load() && IsSet(callbacks_allowed_)) {
        RpcClientTrace(kRpcTraceInfo, 0x200,
                       u"<QVE> CClientRPC: ManageIncomingData ConnectName:(%s) NetworkAddress:%s "
                       u"m_bstrUuid:%s CLIENT SYNCHRON SEND-ID NOT EQUAL (received SendID=%d) "
                       u"(pClientRPC=0x%08X)",
                       connect_name_ ? connect_name_ : u"?",
                       network_address_ ? network_address_ : u"?", uuid_ ? uuid_ : u"?", send_id,
                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
      }
      return S_OK;
    }
    // Stays E_FAIL when callbacks are not allowed, the call is cancelled or the answer is empty.
    // The waiting caller is woken in all these cases, not left to its timeout.
    HRESULT result = E_FAIL;
    if (!IsSet(callbacks_allowed_)) {
      RpcClientTrace(kRpcTraceInfo, 0x200,
                     u"<QVE> CClientRPC::ManageIncomingData - CLIENT SYNCHRON, Callbacks NOT "
                     u"allowed!! (SendID=%d)",
                     send_id);
    } else if (record->IsCanceled()) {
      RpcClientTrace(kRpcTraceInfo, 0x200,
                     u"<QVE> CClientRPC::ManageIncomingData - CLIENT SYNCHRON, SyncEvent "
                     u"Iscanceled!! (SendID=%d)",
                     send_id);
    } else if (telegram && length > 0) {
      CRPCTelegram unpacker(mode);
      unpacker.SetMemoryFunctions(allocate_.load(), release_.load());
      // Cancellation is checked again under the record's lock.
      result = record->DeliverAnswer(unpacker, telegram, length, header.FlagWord);
    }
    // The reference from FindSyncEvent must last through SetSyncEvent, which takes the record out
    // of the table and gives up the table's reference.
    SetSyncEvent(record, result);
    record->Release();
    return S_OK;
  }

  RpcClientTrace(kRpcTraceInfo, 0x200,
                 u"<QVE> CClientRPC::ManageIncomingData - server message kind:%u (SendID=%d)", kind,
                 send_id);
  // Without a running worker nobody would handle the message. SendBackResults answers only a
  // synchronous server call, so for other kinds it sends nothing.
  if (!receive_worker_.Running()) {
    SendBackResults(E_FAIL, send_id, kind, nullptr);
    return E_POINTER;
  }
  auto* request = new (std::nothrow) ClientReceivedRequest{};
  if (request) {
    request->ServerID = static_cast<uint16_t>(header.AddressWord >> 16);
    request->ClientID = static_cast<uint16_t>(header.AddressWord & 0xFFFF);
    // Packs two header fields into one word: send id 7 and mode 1 give 0x00070001. DeliverOne
    // takes the 7 back out of the high half, GetCallbackDataStruct the 1 out of the low half.
    request->ModeWord = (static_cast<uint32_t>(header.HighWord) << 16) | header.LowWord;
    request->KindWord = header.KindWord;
    request->HeaderFlag = header.FlagWord;
    request->LastWord = header.StatusWord;
    if (telegram && length > 0) {
      // The message may be handled after this callback has returned, so it needs its own copy. If
      // there is no memory, Data stays null and GetCallbackDataStruct does not unpack it.
      request->Data = RpcHeapAlloc(length);
      if (request->Data) {
        std::memcpy(request->Data, telegram, length);
        request->Length = length;
      }
    }
  }
  auto* item =
      request ? new (std::nothrow) RpcQueueItem{WM_DATA, 0, request, nullptr, nullptr} : nullptr;
  if (!item || !receive_queue_) {
    SendBackResults(E_FAIL, send_id, kind, nullptr);
    // Deleting the item does not free the request it points to, so both are freed here; either may
    // be null.
    FreeClientReceivedRequest(request);
    delete item;
    return E_POINTER;
  }
  // Handled here when the receive role is idle and no message follows in
  // the channel: the channel's run is lent meanwhile, so a handler that
  // waits (for an answer of its own call among them) or works long holds
  // up neither. Else by a worker of the handler pool, in the queue's order,
  // while this thread takes the messages that follow.
  if (receiver_ && !receiver_->MoreWaiting()) {
    // While its run is lent this thread is not the one that delivers the
    // answers: a handler's own synchronous call waits for them as usual.
    DWORD self = GetCurrentThreadId();
    channel_thread_id_.compare_exchange_strong(self, 0);
    receive_worker_.PushAndRunHereIfLent(*receive_queue_, ReceiveQueue::Item(item));
  } else {
    receive_worker_.PushAndWake(*receive_queue_, ReceiveQueue::Item(item));
  }
  return S_OK;
}

// The handler captures this object, so the worker must be stopped before the object goes away.
// DeliverOne only borrows the request, which is freed with its item. The last two functions keep
// the process-wide thread count.
HRESULT CClientRPC::StartReceiveRole() {
  return receive_worker_.StartServing(
      *receive_queue_,
      [this](ReceiveQueue::Item item, bool stopping) {
        // Left over once stop is set: freed with the item.
        if (!stopping && item->Code == WM_DATA && item->Received) DeliverOne(item->Received);
      },
      nullptr,
      [] {
        ++ThreadCounter();
        RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC (ReceiveDataThread) BEGIN");
      },
      [] {
        RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC (ReceiveDataThread) END");
        DecrementNotBelowZero(ThreadCounter());
      });
}

// Runs the handler for one server message. Each path passes through SendBackResults once, so a
// server waiting on a synchronous call gets its result even when no handler ran.
void CClientRPC::DeliverOne(ClientReceivedRequest* request) {
  const uint32_t kind = request->KindWord & 0xFFFF;
  const uint16_t send_id = static_cast<uint16_t>(request->ModeWord >> 16);
  RpcClientTrace(kRpcTraceInfo, 0x200,
                 kind == kRpcKindServerSync
                     ? u"<QVE> CClientRPC (ReceiveDataThread) SERVER SYNCHRON"
                     : u"<QVE> CClientRPC (ReceiveDataThread) SERVER ASYNCHRON");
  if (!IsSet(callbacks_allowed_)) {
    SendBackResults(E_FAIL, send_id, kind, nullptr);
    return;
  }
  HandlerRecord record{};
  // Read once and used for unpacking and for freeing, so that blocks go back through the pair they
  // came from even if the object's functions are changed meanwhile.
  const MemoryPair memory = MemoryFunctions();
  const uint32_t prepared = GetCallbackDataStruct(request, &record, memory);
  if (prepared == 0) {
    record.Kind = CS_C_DATA;
    bool called = false;
    HRESULT hr = CallHandler(CS_C_DATA, &record, &called);
    if (!called) {
      RpcClientTrace(kRpcTraceInfo, 0x10,
                     u"<QVE> CClientRPC (ReceiveDataThread) async data callback == NULL "
                     u"(SendID=%d)",
                     send_id);
    } else if (!use_cal_ && FAILED(hr)) {
      RpcClientTrace(kRpcTraceInfo, 0x10,
                     u"<QVE> CClientRPC (ReceiveDataThread) OnData data callback failed "
                     u"(SendID=%d)",
                     send_id);
    }
    SendBackResults(hr, send_id, kind, &record);
  } else {
    SendBackResults(E_FAIL, send_id, kind, nullptr);
  }
  // Comes after SendBackResults, which copies the handler's header and data out of the record. It
  // also clears a record that was only partly filled.
  FreeHandlerRecord(&record, memory);
}

// Returns 0 when the record is ready for the handler. After any other result the record may be
// partly filled, so the caller must run FreeHandlerRecord in both cases.
uint32_t CClientRPC::GetCallbackDataStruct(ClientReceivedRequest* request, HandlerRecord* record,
                                           const MemoryPair& memory) {
  uint32_t result = kRpcCallFailed;
  if (!record) return result;
  // A slot for a header pointer, empty at first. It receives the header that came with the
  // message, and what it holds after the handler has run is sent back with the answer.
  record->HeaderHolder = new (std::nothrow) CallerHeader*(nullptr);
  // Only a message that awaits an answer has a place for one.
  const bool awaits_answer = (request->KindWord & 0xFFFF) == kRpcKindServerSync;
  if (awaits_answer) record->ResultHolder = new (std::nothrow) ResultBlock*(nullptr);
  if (!record->HeaderHolder || (awaits_answer && !record->ResultHolder)) return result;
  // In local mode the connect id alone must match, otherwise both server and client id. A message
  // for another connection is not unpacked and keeps the failure result.
  const bool ours = is_local_ ? request->ClientID == connect_id_
                              : request->ServerID == server_id_ && request->ClientID == client_id_;
  if (ours && request->Data && request->Length > 0) {
    CRPCTelegram telegram(static_cast<uint16_t>(request->ModeWord & 0xFFFF));
    telegram.SetMemoryFunctions(memory.allocate, memory.release);
    record->DataHolder = new (std::nothrow) ResultBlock{0, nullptr};
    if (record->DataHolder) {
      HRESULT hr;
      if (request->HeaderFlag == 1) {
        *record->HeaderHolder = new (std::nothrow) CallerHeader{};
        hr = *record->HeaderHolder
                 ? telegram.Unpack(request->Data, request->Length, 1,
                                   reinterpret_cast<BYTE*>(*record->HeaderHolder),
                                   &record->DataHolder->Length, &record->DataHolder->Data)
                 : E_OUTOFMEMORY;
      } else {
        hr = telegram.Unpack(request->Data, request->Length, 0, nullptr,
                             &record->DataHolder->Length, &record->DataHolder->Data);
      }
      result = static_cast<uint32_t>(hr);
    }
  }
  if (result != 0) {
    RpcClientTrace(kRpcTraceWarning, 0x18,
                   u"<QVE> CClientRPC::GetCallbackDataStruct - Failed hr=0x%08X, ConnectHandle:%d ",
                   result, connect_handle_.load());
  }
  return result;
}

// The blocks come from two sources. The slots, the header and the data holder go by delete; the
// received data, the answer block and its data go through the memory pair, so a handler must
// allocate its answer with those functions.
void CClientRPC::FreeHandlerRecord(HandlerRecord* record, const MemoryPair& memory) {
  if (record->HeaderHolder) {
    delete *record->HeaderHolder;
    delete record->HeaderHolder;
    record->HeaderHolder = nullptr;
  }
  if (record->ResultHolder) {
    if (ResultBlock* answer = *record->ResultHolder) {
      ReleaseWith(memory, answer->Data);
      ReleaseWith(memory, answer);
    }
    delete record->ResultHolder;
    record->ResultHolder = nullptr;
  }
  if (record->DataHolder) {
    ReleaseWith(memory, record->DataHolder->Data);
    delete record->DataHolder;
    record->DataHolder = nullptr;
  }
}

// Answers a synchronous server call under the server's own send id, by which it is matched; for
// other kinds it returns S_OK and does nothing. Later send failures are not reported here.
HRESULT CClientRPC::SendBackResults(HRESULT result, uint16_t send_id, uint32_t kind,
                                    HandlerRecord* record) {
  if (kind != kRpcKindServerSync) return S_OK;
  RpcClientTrace(kRpcTraceInfo, 0x200,
                 u"<QVE> CClientRPC::SendBackResults - Enter SendBackResults");
  if (!send_queue_) return E_FAIL;
  ClientSendRequest* answer =
      NewClientSendRequest(connect_handle_.load(), kRpcKindServerSync, 1, nullptr, 0, send_id);
  if (!answer) return E_OUTOFMEMORY;
  if (record && record->HeaderHolder && *record->HeaderHolder) {
    answer->Header = **record->HeaderHolder;
    answer->HeaderFlag = 1;
  }
  // Data goes back only for exactly S_OK; another success code such as S_FALSE sends none.
  if (result == S_OK && record && record->ResultHolder && *record->ResultHolder) {
    const ResultBlock* block = *record->ResultHolder;
    if (block->Data && block->Length > 0) {
      answer->Data = RpcHeapAlloc(block->Length + 2);
      if (answer->Data) {
        std::memcpy(answer->Data, block->Data, block->Length);
        answer->Length = block->Length;
      }
    }
  }
  // Without a header from the handler's record, a zeroed one is made to carry the result code. A
  // header already present travels as it is, and the result is not written into it.
  if (!answer->HeaderFlag) {
    std::memset(&answer->Header, 0, sizeof answer->Header);
    answer->Header.Result = result;
    answer->HeaderFlag = 1;
  }
  // No record: nobody on this side waits for a reply to an answer.
  auto* item = new (std::nothrow) RpcQueueItem{WM_DATA, 0, nullptr, answer, nullptr};
  if (!item) {
    FreeClientSendRequest(answer);
    return E_OUTOFMEMORY;
  }
  Submit(item);
  RpcClientTrace(kRpcTraceInfo, 0x200,
                 u"<QVE> CClientRPC::SendBackResults - Leave SendBackResults");
  return S_OK;
}
