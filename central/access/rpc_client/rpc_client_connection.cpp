// CClientRPC: construction, ICorvaleNotify, connect and end of the
// connection, handler calls and closing. The data path is in
// rpc_client_data_path.cpp.
#include "central/access/rpc_client/rpc_client_connection.h"

#include <cstring>
#include <new>

#include "central/access/rpc_client/rpc_client_counter.h"
#include "central/access/rpc_client/rpc_client_timeout.h"
#include "central/access/rpc_client/rpc_client_trace.h"
#include "common/registry_util.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/interlocked.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_id.h"

namespace {

// Counts the live connection objects of the process for the traces. The constructor raises it and
// the destructor lowers it, so a count that keeps growing across closed connections points to a
// reference somebody still holds.
std::atomic<LONG> g_object_count{0};

constexpr SIZE_T kThreadStack = 500000;
// One wait step of CloseThreads for the receive role. Its time-out trace spells the value out as
// 3s, so the two change together.
constexpr DWORD kCloseStepMs = 3000;
// The path names the 32-bit registry view itself, so a 64-bit process also reads the values stored
// for 32-bit programs.
constexpr const WCHAR* kClientKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client";

// For traces: a missing string is printed as "?" instead of passing a null pointer to a %s.
const WCHAR* Text(BSTR text) { return text ? text : u"?"; }

// Null stays null, so a text that was not given remains distinguishable from an empty one inside
// the object. The copy is freed with SysFreeString.
BSTR CopyText(const WCHAR* text) { return text ? SysAllocString(text) : nullptr; }

// Serves the string getters. The caller owns the result and frees it with SysFreeString. A null
// source yields an empty string with S_OK, which is also what GetProtocolSequence and GetOptions
// return, as they pass no source. An out pointer that is null gives E_FAIL.
HRESULT NewText(BSTR source, BSTR* out) {
  if (!out) return E_FAIL;
  *out = SysAllocString(source ? source : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Maps an event kind to the index shared by procs_, proc_contexts_ and proc_registered_, which
// have four entries each. Other kinds give -1, so a kind that comes from a caller must be checked
// before it is used as an index.
int KindSlot(uint16_t kind) {
  switch (kind) {
    case CS_CONNECT:
      return 0;
    case CS_DISCONNECT:
      return 1;
    case CS_C_SERVER_RUNDOWN:
      return 2;
    case CS_C_DATA:
      return 3;
    default:
      return -1;
  }
}

// Clearing the handle makes a second call do nothing and lets IsSet answer false afterwards
// instead of waiting on a closed handle.
void CloseAndClear(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

}  // namespace

LONG CClientRPC::ObjectCount() { return g_object_count.load(); }

// The reference count starts at 0, so the creator has to take a reference before it passes the
// object on. A constructor has no result: what could not be made stays null, and the channels are
// opened later, when the ids arrive through SetIDs or SetLocalIDs.
CClientRPC::CClientRPC(IClientRPCOwner* owner, uint32_t use_cal, uint32_t is_local,
                       uint16_t protocol_id, const WCHAR* network_address, const WCHAR* endpoint,
                       const WCHAR* uuid, RpcAllocFunc allocate, RpcFreeFunc release)
    : owner_(owner),
      allocate_(allocate),
      release_(release),
      use_cal_(use_cal),
      is_local_(is_local),
      protocol_id_(protocol_id),
      own_pid_(GetCurrentProcessId()) {
  ++g_object_count;
  // The events here are manual-reset and start unsignalled. They describe a state, not a single
  // occurrence: a wait does not consume the signal, so IsSet can poll them and several threads can
  // see the same state.
  callbacks_allowed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  connected_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  connect_error_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE& signal : proc_registered_) signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  pending_.reserve(83);
  network_address_ = CopyText(network_address);
  endpoint_ = CopyText(endpoint);
  uuid_ = CopyText(uuid);

  receive_queue_ = new (std::nothrow) ReceiveQueue();
  // Without a receive role nothing would take items off the queue, so the queue goes as well. A
  // null receive_queue_ then stands for both, and CloseThreads tests for it.
  if (!receive_queue_ || FAILED(StartReceiveRole())) {
    RpcClientTrace(kRpcTraceError, 0x400, u"<QVE> CClientRPC::CClientRPC - no receive thread");
    delete receive_queue_;
    receive_queue_ = nullptr;
  }

  // Starts signalled because no send role exists yet. InitSendStructures resets it just before it
  // adds the role to the pool.
  send_thread_ended_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ReadRegEntries();
  RpcClientTrace(kRpcTraceInfo, 0x400,
                 u"<QVE> CClientRPC::CClientRPC - UseCAL:%u IsLocal:%u NetworkAddress:%s "
                 u"m_bstrUuid:%s ComObjects:%d",
                 use_cal_, is_local_.load(), Text(network_address_), Text(uuid_),
                 g_object_count.load());
}

// Tears down from the users to the things they use: the roles stop first, then the channels end,
// then the queues go, and the strings and events last. Freeing a queue or an event earlier would
// pull it from under a role or a channel callback that still refers to this object.
CClientRPC::~CClientRPC() {
  CloseThreads();
  // A receive role left running by a stop that gave up ends before the
  // queue it serves goes.
  receive_worker_.Stop();
  CloseAndClear(&send_stop_);
  if (sender_) {
    sender_->Terminate();
    delete sender_;
    sender_ = nullptr;
  }
  // The receiver was given this object as its callback context, so it is terminated while the
  // receive queue still exists.
  if (receiver_) {
    receiver_->Terminate();
    delete receiver_;
    receiver_ = nullptr;
  }
  CloseAndClear(&send_thread_ended_);
  delete send_queue_;
  send_queue_ = nullptr;
  delete receive_queue_;
  receive_queue_ = nullptr;
  owner_ = nullptr;
  SysFreeString(connect_name_);
  SysFreeString(uuid_);
  SysFreeString(endpoint_);
  SysFreeString(network_address_);
  CloseAndClear(&connected_);
  CloseAndClear(&connect_error_);
  CloseAndClear(&callbacks_allowed_);
  for (HANDLE& signal : proc_registered_) CloseAndClear(&signal);
  DecrementNotBelowZero(g_object_count);
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::~CClientRPC - ComObjects:%d",
                 g_object_count.load());
}

// Runs once, from the constructor: a changed registry value affects connections made afterwards.
// The connect name is not set at that point, so the trace shows "?" for it.
void CClientRPC::ReadRegEntries() {
  // Missing or unreadable: compressed; present and not 2: plain.
  const DWORD value = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kClientKey, u"Compression",
                                                   kRpcTelegramCompressed);
  send_mode_ = value == kRpcTelegramCompressed ? kRpcTelegramCompressed : kRpcTelegramPlain;
  RpcClientTrace(kRpcTraceInfo, 0x400,
                 send_mode_ == kRpcTelegramCompressed
                     ? u"<QVE> CClientRPC::ReadRegEntries - ConnectName:(%s) NetworkAddress:%s "
                       u"m_bstrUuid:%s DATA COMPRESSION ACTIVE"
                     : u"<QVE> CClientRPC::ReadRegEntries - ConnectName:(%s) NetworkAddress:%s "
                       u"m_bstrUuid:%s NO DATA COMPRESSION",
                 Text(connect_name_), Text(network_address_), Text(uuid_));
}

// Polls with a time-out of 0 and returns at once. An event that could not be created counts as not
// set.
bool CClientRPC::IsSet(HANDLE event) const {
  return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// --- IUnknown and IDispatch --------------------------------------------------

STDMETHODIMP CClientRPC::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Both accepted ids get the same pointer, and the reference is taken for the caller. A query for
  // IDispatch is refused, in line with the E_NOTIMPL answers of its four methods below.
  if (iid == IID_IUnknown || iid == IID_ICorvaleNotify) {
    AddRef();
    *out = static_cast<ICorvaleNotify*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClientRPC::AddRef() { return ++references_; }

// Works with the count from before the decrement: 2 returns 1, while 1 deletes the object and
// returns 0. After the delete nothing but the local copy may be used. On an object still at 0, the
// call returns 0 and deletes nothing.
STDMETHODIMP_(ULONG) CClientRPC::Release() {
  const ULONG before = DecrementNotBelowZero(references_);
  if (before == 1) delete this;
  return before > 0 ? before - 1 : 0;
}

STDMETHODIMP CClientRPC::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
STDMETHODIMP CClientRPC::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
STDMETHODIMP CClientRPC::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
STDMETHODIMP CClientRPC::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                UINT*) {
  return E_NOTIMPL;
}

// --- Ids and strings ----------------------------------------------------------

STDMETHODIMP CClientRPC::SetIDs(uint16_t server_id, uint16_t client_id, uint16_t connect_id) {
  // Remote connections are identified by three ids, local ones by a process id and a connect id.
  // Each setter and getter refuses the other mode.
  if (is_local_) return E_FAIL;
  server_id_ = server_id;
  client_id_ = client_id;
  connect_id_ = connect_id;
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::SetIDs - %u/%u/%u ConnectName:(%s)",
                 server_id, client_id, connect_id, Text(connect_name_));
  // The ids have to be stored before this call, which hands them to both channels.
  return InitSendStructures();
}

STDMETHODIMP CClientRPC::GetIDs(uint16_t* server_id, uint16_t* client_id, uint16_t* connect_id) {
  if (is_local_) return E_FAIL;
  // With one pointer missing, the others still receive 0xFFFF, the value of an id that was not
  // set. GetIDs(&s, nullptr, &c) sets s and c to 0xFFFF and returns E_FAIL, so a caller that
  // ignores the result does not read a leftover value. In local mode the outputs stay untouched.
  if (!server_id || !client_id || !connect_id) {
    for (uint16_t* out : {server_id, client_id, connect_id}) {
      if (out) *out = 0xFFFF;
    }
    return E_FAIL;
  }
  *server_id = server_id_;
  *client_id = client_id_;
  *connect_id = connect_id_;
  return S_OK;
}

// The local counterpart of SetIDs. The server's process id, this process's id and the connect id
// together identify the channels.
HRESULT CClientRPC::SetLocalIDs(uint32_t server_pid, uint16_t connect_id) {
  if (!is_local_) return E_FAIL;
  server_pid_ = server_pid;
  connect_id_ = connect_id;
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::SetLocalIDs - ServerPID:%u ConnectID:%u",
                 server_pid, connect_id);
  return InitSendStructures();
}

HRESULT CClientRPC::GetLocalIDs(uint32_t* server_pid, uint16_t* connect_id) {
  if (!is_local_) return E_FAIL;
  if (!server_pid || !connect_id) {
    if (server_pid) *server_pid = 0xFFFFFFFFu;
    if (connect_id) *connect_id = 0xFFFF;
    return E_FAIL;
  }
  *server_pid = server_pid_;
  *connect_id = connect_id_;
  return S_OK;
}

STDMETHODIMP CClientRPC::SetConnectName(BSTR name) {
  // The copy is made before the old name is freed, so passing the stored string itself works. A
  // null name clears it, and GetConnectName then returns an empty string.
  BSTR copy = CopyText(name);
  SysFreeString(connect_name_);
  connect_name_ = copy;
  return S_OK;
}

STDMETHODIMP CClientRPC::GetConnectName(BSTR* name) { return NewText(connect_name_, name); }
STDMETHODIMP CClientRPC::GetProtocolSequence(BSTR* text) { return NewText(nullptr, text); }
STDMETHODIMP CClientRPC::GetNetworkAddress(BSTR* text) { return NewText(network_address_, text); }
STDMETHODIMP CClientRPC::GetEndpoint(BSTR* text) { return NewText(endpoint_, text); }
STDMETHODIMP CClientRPC::GetOptions(BSTR* text) { return NewText(nullptr, text); }
STDMETHODIMP CClientRPC::GetUuid(BSTR* text) { return NewText(uuid_, text); }

STDMETHODIMP CClientRPC::GetApplicationPID(uint32_t* process_id) {
  if (!process_id) return E_FAIL;
  *process_id = own_pid_;
  return S_OK;
}

// --- Registration ---------------------------------------------------------------

HRESULT CClientRPC::SetHandlerProc(uint16_t kind, HandlerProc proc, ULONG_PTR context) {
  // Handler procedures belong to RPC library mode. In CAL mode there is one callback for all
  // kinds, set through SetCALCallback.
  if (use_cal_) return E_FAIL;
  RpcClientTrace(kRpcTraceInfo, 0x400,
                 u"<QVE> CClientRPC::SetHandlerProc - kind:%u Handle:%u IDs:%u/%u/%u", kind,
                 connect_handle_.load(), server_id_, client_id_, connect_id_);
  const int slot = KindSlot(kind);
  if (slot < 0) return E_FAIL;
  procs_[slot] = proc;
  proc_contexts_[slot] = context;
  // Signalled after the procedure and its context are stored: OnConnect or NotifyEnd may be
  // waiting for this event on another thread and reads both as soon as it wakes. A null procedure
  // signals too, so CallHandler still tests the pointer.
  SetEvent(proc_registered_[slot]);
  return S_OK;
}

HRESULT CClientRPC::SetCALCallback(CalNotifyCallback callback, ULONG_PTR context) {
  if (!use_cal_) return E_FAIL;
  cal_callback_ = callback;
  cal_context_ = context;
  return S_OK;
}

void CClientRPC::SetConnectionHandle(uint32_t handle) {
  connect_handle_ = handle;
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::SetConnectionHandle - Handle:%u",
                 handle);
}

void CClientRPC::SetMemoryFunctions(RpcAllocFunc allocate, RpcFreeFunc release) {
  // Both pointers change under the lock so that MemoryFunctions cannot pick up the new allocate
  // function with the old release function.
  memory_lock_.Lock();
  allocate_ = allocate;
  release_ = release;
  memory_lock_.Unlock();
}

// Takes a snapshot for work that allocates and frees over a longer stretch. If the functions are
// replaced between the two, the holder of the pair still gives a block back to the allocator it
// came from.
CClientRPC::MemoryPair CClientRPC::MemoryFunctions() {
  memory_lock_.Lock();
  MemoryPair pair{allocate_.load(), release_.load()};
  memory_lock_.Unlock();
  return pair;
}

void CClientRPC::ReleaseWith(const MemoryPair& memory, void* block) {
  if (!block) return;
  // A missing release function means the RPC heap, matching the default that AllocateBlock uses.
  if (memory.release) {
    memory.release(block);
  } else {
    RpcHeapFree(block);
  }
}

void* CClientRPC::AllocateBlock(uint32_t size) {
  // Reads the pointer once into a local, so another thread that clears it between the test and the
  // call cannot cause a call through null. No lock is needed for a single function; code that
  // needs a matching pair uses MemoryFunctions.
  if (RpcAllocFunc allocate = allocate_.load()) return allocate(size);
  return RpcHeapAlloc(size);
}

void CClientRPC::ReleaseBlock(void* block) {
  if (!block) return;
  if (RpcFreeFunc release = release_.load()) {
    release(block);
  } else {
    RpcHeapFree(block);
  }
}

void CClientRPC::ActivateCallbacks() {
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::ActivateCallbacks - ConnectName:(%s)",
                 Text(connect_name_));
  // Opens the gate that OnConnect and NotifyEnd test, so this has to happen before the connect is
  // reported. Clearing the error event keeps an earlier failure from ending the next IsConnected
  // with 1705. Disconnect closes the gate again.
  SetEvent(callbacks_allowed_);
  ResetEvent(connect_error_);
}

// --- Channels -------------------------------------------------------------------

void CClientRPC::TraceChannelFailure(const WCHAR* channel, HRESULT hr) {
  // The object's address is cut to 32 bits to fit the format. Disconnect prints it the same way,
  // so the traces of one object can be matched.
  RpcClientTrace(kRpcTraceError, 0x400,
                 u"<QVE> CClientRPC::InitSendStructures - %s->Initialize FAILED: hr:0x%08X, "
                 u"IsLocal:%d ConnectHandle:%d ConnectName:(%s) NetworkAddress:%s m_bstrUuid:%s "
                 u"(pClientRPC=0x%08X)",
                 channel, hr, is_local_.load(), connect_handle_.load(), Text(connect_name_),
                 Text(network_address_), Text(uuid_),
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
}

HRESULT CClientRPC::InitSendStructures() {
  UbxLock lock(init_lock_);
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::InitSendStructures - IsLocal:%u",
                 is_local_.load());
  if (initialized_ == 1) return S_OK;
  // The role takes its items from this queue, so it has to end before the queue is replaced.
  StopSendRole();
  delete send_queue_;
  send_queue_ = new (std::nothrow) SendQueue();
  if (!send_queue_) return E_OUTOFMEMORY;

  if (sender_) {
    sender_->Terminate();
    delete sender_;
  }
  sender_ = new (std::nothrow) CQvEIPCSend();
  // Preset so that a failed allocation takes the same failure path as a failed Initialize. The
  // receiver below is handled alike.
  HRESULT send_hr = E_OUTOFMEMORY;
  if (sender_) {
    // Sender and receiver get the same ids and differ in the direction constant, which keeps the
    // two channels of one connection apart.
    send_hr = is_local_ ? sender_->InitializeLocal(server_pid_, own_pid_, connect_id_,
                                                   QVE_IPC_APP_TO_SERVICE)
                        : sender_->Initialize(own_pid_, server_id_, client_id_, connect_id_,
                                              QVE_IPC_APP_TO_SERVICE);
  }
  if (SUCCEEDED(send_hr)) {
    CloseAndClear(&send_stop_);
    send_stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (send_stop_) {
      // Reset before Add, because a pool thread may run the role as soon as it is added. If no
      // slot comes back, the event is set again; otherwise it would stand for a running role that
      // does not exist.
      ResetEvent(send_thread_ended_);
      send_slot_ = ipc_receive_pool::Add(&send_role_, send_queue_->GetEvent());
      if (!send_slot_) SetEvent(send_thread_ended_);
    }
    if (send_slot_) {
      initialized_ = 1;
    } else {
      send_hr = E_FAIL;
    }
  } else {
    TraceChannelFailure(u"IPCSend", send_hr);
  }

  if (receiver_) {
    receiver_->Terminate();
    delete receiver_;
  }
  receiver_ = new (std::nothrow) CQvEIPCReceive();
  HRESULT receive_hr = E_OUTOFMEMORY;
  if (receiver_) {
    receive_hr =
        is_local_
            ? receiver_->InitializeLocal(ManageIncomingDataProc, PrefixSizeProc, this, server_pid_,
                                         own_pid_, connect_id_, QVE_IPC_SERVICE_TO_APP)
            : receiver_->Initialize(ManageIncomingDataProc, PrefixSizeProc, this, own_pid_,
                                    server_id_, client_id_, connect_id_, QVE_IPC_SERVICE_TO_APP);
  }
  if (FAILED(receive_hr)) {
    TraceChannelFailure(u"IPCReceive", receive_hr);
    return receive_hr;
  }
  // A connection that can receive but not send is no connection.
  return send_hr;
}

// --- Connect and end ------------------------------------------------------------

HRESULT CClientRPC::CallHandler(uint16_t kind, HandlerRecord* record, bool* called) {
  *called = false;
  // CAL mode sends each kind to the single callback and passes its result through. The called flag
  // tells a missing handler from one that ran and failed, since both can yield E_FAIL.
  if (use_cal_) {
    if (!cal_callback_) return E_FAIL;
    record->Context = cal_context_;
    *called = true;
    return cal_callback_(connect_handle_.load(), record);
  }
  const int slot = KindSlot(kind);
  if (slot < 0 || !procs_[slot]) return E_FAIL;
  record->Context = proc_contexts_[slot];
  *called = true;
  const int answer = procs_[slot](connect_handle_.load(), record);
  // For data any non-zero answer is a success; the other kinds need exactly 1. An answer of 2 is
  // therefore S_OK for CS_C_DATA but E_FAIL for CS_CONNECT.
  if (kind == CS_C_DATA) return answer != 0 ? S_OK : E_FAIL;
  return answer == 1 ? S_OK : E_FAIL;
}

STDMETHODIMP CClientRPC::OnConnect(uint16_t connect_ok) {
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::OnConnect - bConnectOK:%u", connect_ok);
  // A refused connect is still a notification that was handled, hence S_OK. The thread waiting in
  // IsConnected learns of the failure through the event and returns 1705.
  if (!connect_ok) {
    SetEvent(connect_error_);
    return S_OK;
  }
  // With the gate closed neither event is set, so a thread in IsConnected goes on waiting until
  // its time-out.
  if (!IsSet(callbacks_allowed_)) {
    RpcClientTrace(kRpcTraceWarning, 0x400,
                   u"<QVE> CClientRPC::OnConnect - ClientCallbacksAllowed not allowed yet, "
                   u"Connect[Handle:%d ID:%d Name:(%s)] NetworkAddress:%s m_bstrUuid:%s",
                   connect_handle_.load(), connect_id_, Text(connect_name_), Text(network_address_),
                   Text(uuid_));
    return E_FAIL;
  }
  // Taken before connected_ is signalled, so a thread that wakes on that event already finds the
  // final handle. Zero means none was announced, and the current handle stays.
  if (const uint32_t handle = handle_on_connect_.load()) connect_handle_ = handle;
  HandlerRecord record{};
  record.Kind = CS_CONNECT;
  HRESULT hr = E_FAIL;
  bool called = false;
  if (use_cal_) {
    // Up before the callback runs: a caller that hears of the connection
    // may send at once.
    SetEvent(connected_);
    CallHandler(CS_CONNECT, &record, &called);
    // In CAL mode it counts that a callback exists, not what it returned: a callback that answers
    // E_FAIL still leaves S_OK here.
    if (called) hr = S_OK;
  } else {
    SetEvent(connected_);
    // The connect can be reported before the application has registered its procedure, so it gets
    // up to 100 ms to do so. The event is set afterwards in either case, which spares later calls
    // the wait; whether a procedure really exists is left to CallHandler.
    if (!IsSet(proc_registered_[0])) {
      WaitForSingleObject(proc_registered_[0], 100);
      SetEvent(proc_registered_[0]);
    }
    hr = CallHandler(CS_CONNECT, &record, &called);
    if (!called) {
      RpcClientTrace(kRpcTraceWarning, 0x400,
                     u"<QVE> CClientRPC::OnConnect - m_fpConnectProc=NULL, Connect[Handle:%d]",
                     connect_handle_.load());
    } else if (FAILED(hr)) {
      RpcClientTrace(kRpcTraceError, 0x400,
                     u"<QVE> CClientRPC::OnConnect - Connect-Callback failed, Connect[Handle:%d]",
                     connect_handle_.load());
    }
  }
  RpcClientTrace(FAILED(hr) ? kRpcTraceWarning : kRpcTraceInfo, 0x400,
                 u"<QVE> CClientRPC::OnConnect - hr:0x%08X", hr);
  return hr;
}

HRESULT CClientRPC::NotifyEnd(uint16_t kind) {
  const WCHAR* name = kind == CS_DISCONNECT ? u"OnDisconnect" : u"OnRundown";
  // The order matters to IsConnected, which checks connected_ again once the error event wakes it.
  // Signalling the error first could let it still see the connection as up and return 0.
  if (connected_ && connect_error_) {
    ResetEvent(connected_);
    SetEvent(connect_error_);
  }
  // Every waiting caller wakes at once, before the handler runs.
  CancelSyncEvents(0);
  HRESULT hr = E_FAIL;
  // A closed gate skips just the handler. The threads are still closed and the owner is still told
  // below.
  if (!IsSet(callbacks_allowed_)) {
    RpcClientTrace(kRpcTraceWarning, 0x400,
                   u"<QVE> CClientRPC::%s - ClientCallbacksAllowed=FALSE => skip callback handler",
                   name);
  } else if (use_cal_ && kind == CS_C_SERVER_RUNDOWN && connect_handle_.load() == 0) {
    // The callback tells connections apart by the handle it is given, and 0 names none.
    RpcClientTrace(kRpcTraceError, 0x400,
                   u"<QVE> CClientRPC::OnRundown - invalid ConnectHandle=0 !! -> skip callback");
  } else {
    HandlerRecord record{};
    record.Kind = kind;
    const int slot = KindSlot(kind);
    // The same grace period as in OnConnect, but 50 ms. Both kinds passed to NotifyEnd have a
    // slot, so the index is valid here.
    if (!use_cal_ && !IsSet(proc_registered_[slot])) {
      WaitForSingleObject(proc_registered_[slot], 50);
      SetEvent(proc_registered_[slot]);
    }
    bool called = false;
    hr = CallHandler(kind, &record, &called);
    if (called && FAILED(hr)) {
      RpcClientTrace(kRpcTraceWarning, 0x400, u"<QVE> CClientRPC::%s - Callback failed", name);
    }
  }
  CloseThreads();
  // Comes after the handler and the closing because the owner may drop its reference here. The
  // trace that follows uses locals alone and does not touch the object.
  if (owner_) owner_->RemoveConnection(connect_handle_.load());
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::%s - hr:0x%08X", name, hr);
  return hr;
}

STDMETHODIMP CClientRPC::OnDisconnect() { return NotifyEnd(CS_DISCONNECT); }
STDMETHODIMP CClientRPC::OnRundown() { return NotifyEnd(CS_C_SERVER_RUNDOWN); }

uint32_t CClientRPC::IsConnected(DWORD timeout_ms) {
  for (;;) {
    HANDLE waits[2] = {connected_, connect_error_};
    // When both events are set, the wait reports the lower index, so an established connection
    // wins over an error.
    const DWORD result = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
    if (result == WAIT_OBJECT_0) return 0;
    if (result == WAIT_OBJECT_0 + 1) {
      // The connect may have succeeded between the end of the wait and this line, so the state is
      // read again before the handle is given up.
      if (IsSet(connected_)) return 0;
      RpcClientTrace(kRpcTraceWarning, 0x400,
                     u"<QVE> CClientRPC::IsConnected - Connect error signaled, "
                     u"Connect[Handle:%d ID:%d Name:(%s)] NetworkAddress:%s m_bstrUuid:%s",
                     connect_handle_.load(), connect_id_, Text(connect_name_),
                     Text(network_address_), Text(uuid_));
      connect_handle_ = 0;
      return kRpcConnectError;
    }
    if (result == WAIT_TIMEOUT) {
      RpcClientTrace(kRpcTraceWarning, 0x400,
                     u"<QVE> CClientRPC::IsConnected - TIMEOUT: %d ms, Connect[Handle:%d ID:%d "
                     u"Name:(%s)] NetworkAddress:%s m_bstrUuid:%s",
                     timeout_ms, connect_handle_.load(), connect_id_, Text(connect_name_),
                     Text(network_address_), Text(uuid_));
      DWORD debug = 0;
      // With the debug switch on, the wait starts over with the full time-out. A time-out of 5000
      // ms is then traced every 5 s until one of the events is set.
      if (IsTimeoutIgnored(&debug)) continue;
      return kRpcConnectTimeout;
    }
    // Reached when the wait itself fails, for example because one of the events could not be
    // created.
    return static_cast<uint32_t>(E_FAIL);
  }
}

HRESULT CClientRPC::Disconnect() {
  // The gate closes before the threads do, so an end reported by the server during the closing no
  // longer reaches the handler.
  ResetEvent(callbacks_allowed_);
  RpcClientTrace(kRpcTraceInfo, 0x200,
                 u"<QVE> CClientRPC: Disconnect: Callbacks not allowed ConnectName:(%s) "
                 u"NetworkAddress:%s m_bstrUuid:%s (pClientRPC=0x%08X)",
                 Text(connect_name_), Text(network_address_), Text(uuid_),
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
  CloseThreads();
  return S_OK;
}

// --- Closing --------------------------------------------------------------------

HRESULT CClientRPC::CloseThreads() {
  // May run several times for one object: from Disconnect, from NotifyEnd and from the destructor.
  // The lock lets one caller at a time through, and the null tests below cover a connection whose
  // channels were never opened.
  UbxLock lock(close_lock_);
  const ULONGLONG start = GetTickCount64();
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::CloseThreads - ReceiveDataThread");
  // Asked to stop before the wait, so no further handler is started while this thread waits for
  // the current one.
  receive_worker_.RequestStop();
  // Called in the role itself (a handler closing its connection), it ends
  // after the handler returns; waiting for it here would wait for ever. A
  // later call from another thread (at the latest the destructor's) waits.
  if (receive_worker_.Running() && !receive_worker_.IsWorkerThread()) {
    for (;;) {
      // Bounded steps; the debug switch may extend them.
      if (receive_worker_.WaitEnded(kCloseStepMs)) break;
      DWORD debug = 0;
      if (IsTimeoutIgnored(&debug)) continue;
      RpcClientTrace(kRpcTraceError, 0x400,
                     u"<QVE> CClientRPC::CloseThreads - wait for ReceiveDataThread to close timed "
                     u"out: 3s !, ConnectName:(%s) NetworkAddress:%s m_bstrUuid:%s",
                     Text(connect_name_), Text(network_address_), Text(uuid_));
      break;
    }
  }
  // The stop event is set first, so a drain in progress can notice it and end, which is what
  // StopSendRole waits for.
  if (send_stop_) SetEvent(send_stop_);
  StopSendRole();
  // The stop events stay until the object goes: a thread that was left
  // running (own thread, time-out) still waits on them.
  if (send_queue_) send_queue_->Clear();
  // Freed items follow the rules of their queue: an unsent request ends its waiting call with
  // E_FAIL, a received one is just freed. The calls still in the pending table are dealt with
  // after that by CancelSyncEvents.
  if (receive_queue_) receive_queue_->Clear();
  CancelSyncEvents(1);
  RpcClientTrace(kRpcTraceInfo, 0x400, u"<QVE> CClientRPC::CloseThreads - %llu ms",
                 GetTickCount64() - start);
  return S_OK;
}
