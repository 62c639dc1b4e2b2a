/*
 * Keeps one provider connection alive for several server proxies by splitting the work between a
 * watchdog thread, an event thread and a send thread. Connect opens the connection, starts the
 * event and send threads and then has the event thread enter the server proxy in its map, so a
 * proxy counts as installed once that thread has answered. Outgoing blocks pass through the send
 * queue and incoming messages through the event queue; either queue may be bypassed while it is
 * empty and its order lock is free. Lost connections come back as rundown events, which arm the
 * reconnect timer that the watchdog thread serves. Closing runs through DisconnectItrn on the
 * watchdog thread, which marks the object invalid before it ends the connection and the two
 * threads.
 */
#include "central/client/one_pal_client.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "central/client/client_proxy.h"
#include "central/client/corvale_host.h"
#include "central/client/corvale_pal_wrapper.h"
#include "central/client/server_proxy.h"
#include "platform/apartment/co_init.h"
#include "common/trace_helper.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/thread/interlocked.h"

namespace {

constexpr DWORD kLevel = 2;
// Longest address a provider may normalize to, in characters.
constexpr DWORD kMaxNormalizedName = 4096;

// A poll with a zero time-out. The events created in the constructor are manual-reset, so looking
// at one does not consume its signal, and several threads can test the same event.
bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// These two are handed to the provider in Connect, so that blocks crossing the boundary are
// allocated and freed by the same transport allocator.
void* TransportAlloc(DWORD size) { return QvETransportAlloc(size); }
void TransportFree(void* block) { QvETransportFree(block); }

// The provider refused the call before taking the block.
bool BlockStayedWithCaller(HRESULT hr) {
  // These three codes leave the block with the caller. Any other result, including other failures
  // such as E_HANDLE, means the provider has taken it, and freeing it here as well would free it
  // twice.
  return hr == PAL_E_INVALID_ARG || hr == E_POINTER || hr == E_UNEXPECTED;
}

}  // namespace

// The members are initialized in the order the class declares them, and some depend on that:
// normalized_ copies address_, and both timers are made by clock_. The normalized address starts
// as the plain one and stays so if the provider cannot normalize it.
COnePALClient::COnePALClient(uint16_t one_pal_id, ICorvaleHost* host, uint16_t protocol_id,
                             uint32_t security_mode, const WCHAR* network_address,
                             const WCHAR* endpoint, ICorvaleClock* clock)
    : id_(one_pal_id),
      host_(host),
      clock_(clock ? clock : CorvaleSystemClock()),
      protocol_id_(protocol_id),
      security_mode_(security_mode),
      address_(network_address ? network_address : u""),
      normalized_(address_),
      endpoint_(endpoint ? endpoint : u""),
      server_connected_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      exit_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      immediate_shutdown_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      install_done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      watchdog_timer_(clock_->CreateTimer()),
      reconnect_timer_(clock_->CreateTimer()) {
  if (host_) host_->AddRef();
  // Taken before the thread starts, because WatchDog ends with a Release that may come at any time
  // after Start. If the start fails nobody will give this reference back, so it is dropped below,
  // which takes the count from 2 to 1 and leaves the creator's.
  AddRef();  // the WatchDogThread's
  if (FAILED(watchdog_.Start(&COnePALClient::WatchDogThread, this))) {
    zyl::QvDTraceHelper::logError(
        kLevel, u"<QVE> COnePALClient::c'tor - (ClientID=%d) WatchDogThread not started", id_);
    Release();
  }
  UbxLock lock(state_lock_);
  CreatePALWrapper();
}

void COnePALClient::SendItemFree::operator()(SendItem* item) const {
  QvETransportFree(item->block);
  delete item;
}

void COnePALClient::EventFree::operator()(QvEEvent* event) const {
  // HandleEvent clears ServerStub when it takes a proxy over. A pointer still present in a QVE_ADD
  // therefore means the event was never handled, and the reference added by InstallServerProxy has
  // to be given back here.
  if (event->Kind == QVE_ADD && event->ServerStub)
    static_cast<CServerProxy*>(event->ServerStub)->Release();
  event->ServerStub = nullptr;
  QvEFreeEvent(event, true);
}

// Events and telegrams can still be queued after the threads have emptied their queues for the
// last time, so what is left goes here, through the queues' deleters, while the wrapper and the
// host are still held.
COnePALClient::~COnePALClient() {
  // Every thread held a reference: none runs any more.
  event_queue_.Clear();
  send_queue_.Clear();
  if (wrapper_) wrapper_->Release();
  if (host_) host_->Release();
  clock_->CloseTimer(watchdog_timer_);
  clock_->CloseTimer(reconnect_timer_);
  CloseHandle(server_connected_);
  CloseHandle(exit_);
  CloseHandle(immediate_shutdown_);
  CloseHandle(install_done_);
}

LONG COnePALClient::AddRef() { return InterlockedIncrement(&references_); }

LONG COnePALClient::Release() {
  const LONG left = InterlockedDecrement(&references_);
  if (left == 0) delete this;
  return left;
}

// Does nothing once a wrapper exists. If the provider does not load, wrapper_ stays null, so the
// next Connect tries again instead of remembering the failure.
void COnePALClient::CreatePALWrapper() {
  // Under the state lock.
  if (wrapper_) return;
  auto* wrapper = new CorvalePALWrapper(protocol_id_);
  wrapper->AddRef();
  if (wrapper->IsLoaded() != S_OK) {
    wrapper->Release();
    return;
  }
  wrapper_ = wrapper;
  protocol_name_ = wrapper->ProtocolName();
  NormalizeNetworkAddress();
}

// Asks twice: the first call, without a buffer, is expected to fail with ERROR_BUFFER_OVERFLOW and
// to report the length, the second fills the buffer. Any other answer, a length of 0 or one above
// 4096 leaves normalized_ as it was.
void COnePALClient::NormalizeNetworkAddress() {
  // Under the state lock; the provider's normalizer works locally.
  DWORD length = 0;
  if (wrapper_->NormalizeName(address_.c_str(), nullptr, &length) !=
          HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW) ||
      length == 0 || length > kMaxNormalizedName)
    return;
  std::u16string buffer(length + 1, u'\0');
  DWORD size = length + 1;
  if (SUCCEEDED(wrapper_->NormalizeName(address_.c_str(), buffer.data(), &size))) {
    // The buffer was made one character longer than reported, so it is cut at the first
    // terminator. Trailing zeros left in the string would make the comparison in ExistConnection
    // fail for equal addresses.
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    normalized_ = buffer;
  }
}

// The added reference lets callers use the provider after the state lock is released, even for
// calls that take long. Each caller must release a non-null result.
CorvalePALWrapper* COnePALClient::Wrapper() {
  UbxLock lock(state_lock_);
  if (wrapper_) wrapper_->AddRef();
  return wrapper_;
}

std::u16string COnePALClient::ProtocolName() {
  UbxLock lock(state_lock_);
  return protocol_name_;
}

std::u16string COnePALClient::NormalizedNetworkAddress() {
  UbxLock lock(state_lock_);
  return normalized_;
}

uint16_t COnePALClient::ServerProxyCount() {
  UbxLock lock(state_lock_);
  return server_proxy_count_;
}

bool COnePALClient::IsServerConnected() const { return IsSet(server_connected_); }

BOOL COnePALClient::ExistConnection(uint16_t protocol_id, const WCHAR* network_address,
                                    const WCHAR* endpoint) {
  if (!network_address || !endpoint) {
    zyl::QvDTraceHelper::logError(
        kLevel, u"<QVE> COnePALClient::ExistConnection - (ClientID=%d) missing address or endpoint",
        id_);
    return FALSE;
  }
  // If normalizing fails, the address is compared as it was given. It then matches only when the
  // stored normalized form has exactly the same spelling.
  std::u16string wanted = network_address;
  if (CorvalePALWrapper* wrapper = Wrapper()) {
    DWORD length = 0;
    if (wrapper->NormalizeName(network_address, nullptr, &length) ==
            HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW) &&
        length > 0 && length <= kMaxNormalizedName) {
      std::u16string buffer(length + 1, u'\0');
      DWORD size = length + 1;
      if (SUCCEEDED(wrapper->NormalizeName(network_address, buffer.data(), &size)))
        wanted = buffer.c_str();
    }
    wrapper->Release();
  }
  // An object that has begun to close never matches, so a new server proxy is not attached to a
  // connection about to end. The endpoint is compared as given, without normalizing.
  if (invalid_ != 0 || protocol_id_ == 0xFFFF || protocol_id != protocol_id_ ||
      wanted != NormalizedNetworkAddress() || endpoint_ != endpoint)
    return FALSE;
  // Counting the match as a use makes the next watchdog tick pass without closing, which gives the
  // caller time to follow up with Connect.
  InterlockedIncrement(&watchdog_use_);
  return TRUE;
}

// Holds the connect gate throughout, so connects, reconnect ticks and proxy installations run one
// after the other. That also gives install_result_ and install_done_ a single user at a time. A
// failure is returned even when it starts the reconnection, and the server proxy is then not
// installed.
HRESULT COnePALClient::Connect(CServerProxy* server_proxy, BOOL wait_for_initial_connect, BOOL) {
  if (!server_proxy) return E_POINTER;
  UbxLock gate(connect_gate_);
  if (invalid_ != 0) {
    zyl::QvDTraceHelper::logWarning(
        kLevel, u"<QVE> COnePALClient::Connect - (ClientID=%d) Failed: PALConnectValid == S_FALSE",
        id_);
    return E_POINTER;
  }
  CorvalePALWrapper* wrapper;
  {
    UbxLock lock(state_lock_);
    CreatePALWrapper();
    // Used without a reference because it is just tested for null; ConnectItrn fetches its own
    // through Wrapper.
    wrapper = wrapper_;
  }
  HRESULT hr;
  if (!wrapper) {
    hr = CORVALE_E_PAL_NOT_CONFIGURED;
  } else if (IsServerConnected()) {
    zyl::QvDTraceHelper::logDebug(kLevel,
                                  u"<QVE> COnePALClient::Connect - (ClientID=%d) Event "
                                  u"ServerConnected alreday signaled -> skip connect",
                                  id_);
    InitWatchDogTimer();
    hr = S_OK;
  } else if (in_reconnect_ != 0) {
    zyl::QvDTraceHelper::logWarning(
        kLevel,
        u"<QVE> COnePALClient::Connect - (ClientID=%d) FAILED, already in ReConnect sequence", id_);
    hr = E_FAIL;
  } else {
    hr = ConnectItrn(false);
    // Arms the watchdog although there is no connection, so that an object nobody manages to
    // connect is still closed after an idle period.
    if (FAILED(hr)) InitWatchDogTimer();
  }
  if (SUCCEEDED(hr)) {
    {
      UbxLock lock(state_lock_);
      // Counted before the installation, not after it: the watchdog closes an idle connection only
      // when it finds the count at 0 under this same lock, so it cannot take the connection away
      // while the event thread is still adding the proxy. A failed installation takes the count
      // back.
      ++server_proxy_count_;
    }
    hr = InstallServerProxy(server_proxy);
    if (FAILED(hr)) {
      UbxLock lock(state_lock_);
      if (server_proxy_count_ > 0) --server_proxy_count_;
    }
  }
  if (FAILED(hr) && hr != CORVALE_E_PAL_NOT_CONFIGURED) {
    if (wait_for_initial_connect == 1) {
      zyl::QvDTraceHelper::logWarning(kLevel,
                                      u"<QVE> COnePALClient::Connect - (ClientID=%d) Failed "
                                      u"(hr:0x%X) but bWaitForInitialConnect --> StartReconnection",
                                      id_, hr);
      StartReconnection();
    } else if (ServerProxyCount() == 0) {
      zyl::QvDTraceHelper::logWarning(
          kLevel,
          u"<QVE> COnePALClient::Connect - (ClientID=%d) Failed (hr:0x%X) and 0==wServerProxyCount "
          u"--> signal ImmediatePALShutDown",
          id_, hr);
      // With no proxy left and no reconnection wanted, nothing would use the object again, so the
      // watchdog thread is told to close it now instead of after an idle period. A provider that
      // is not configured does not reach this point.
      SetEvent(immediate_shutdown_);
    }
  }
  return hr;
}

HRESULT COnePALClient::ConnectItrn(bool from_reconnect) {
  // Under the connect gate (not the state lock: PAL_Connect may take long).
  if (IsServerConnected()) {
    InitWatchDogTimer();
    return S_OK;
  }
  CorvalePALWrapper* wrapper = Wrapper();
  if (!wrapper) return E_FAIL;
  if (!from_reconnect && in_reconnect_ != 0) {
    zyl::QvDTraceHelper::logWarning(
        kLevel,
        u"<QVE> COnePALClient::ConnectItrn - (ClientID=%d) already in ReConnect seqeunce -> skip",
        id_);
    wrapper->Release();
    return E_FAIL;
  }
  {
    UbxLock lock(state_lock_);
    // Cleared before the provider is called, because a rundown for the new connection can arrive
    // on another thread before Connect has even returned.
    ended_early_ = 0;
  }
  ULONG64 handle = 0;
  HRESULT hr = wrapper->Connect(address_.c_str(), endpoint_.c_str(), &COnePALClient::OnCallback,
                                &TransportAlloc, &TransportFree, id_, &handle);
  if (SUCCEEDED(hr) && handle == 0) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    // The threads run before the connection is marked as connected, since SendToServer refuses
    // blocks without a running send thread and InstallServerProxy needs the event thread.
    hr = StartThreads();
    bool closing = false;
    bool lost = false;
    if (SUCCEEDED(hr)) {
      // DisconnectItrn sets invalid_ under this lock and takes the handle afterwards. So either
      // the close is seen here and the new handle is disconnected below, or the handle is stored
      // first and DisconnectItrn finds it. Checking without the lock could leave a connection open
      // that nobody ends.
      UbxLock lock(state_lock_);
      // A close that came while the provider connected wins.
      closing = invalid_ != 0 || IsSet(exit_) || IsSet(immediate_shutdown_);
      // The provider may report the end of the new connection before its
      // handle is stored here: then the connect counts as failed.
      if (!closing && ended_early_ == handle) {
        ended_early_ = 0;
        lost = true;
      } else if (!closing) {
        // The handle is stored before the event is set, so that a sender that sees the connected
        // state also finds the handle.
        handle_.store(handle);
        SetEvent(server_connected_);
        InterlockedExchange(&invalid_, 0);
      }
    }
    if (FAILED(hr) || closing || lost) {
      wrapper->Disconnect(handle);
      if (closing) {
        // The close may already have passed its own StopThreads before StartThreads ran here, so
        // the threads just started are ended by this call.
        StopThreads();
        hr = E_ABORT;
      } else if (lost) {
        zyl::QvDTraceHelper::logWarning(
            kLevel, u"<QVE> COnePALClient::ConnectItrn - (ClientID=%d) the connection ended at once", id_);
        hr = E_FAIL;
      }
    } else {
      InitWatchDogTimer();
      if (host_)
        host_->WriteDiagEvent(kDiagPhysConnected, ProtocolName().c_str(),
                              NormalizedNetworkAddress().c_str(), nullptr);
    }
  }
  wrapper->Release();
  return hr;
}

// The removal is queued first and the count lowered afterwards, so a shutdown signalled here comes
// after the QVE_REMOVE is in the queue. The count stops at 0, which keeps a surplus Disconnect
// from wrapping the 16-bit value to 65535.
HRESULT COnePALClient::Disconnect(CServerProxy* server_proxy, BOOL immediate_shutdown) {
  InterlockedIncrement(&watchdog_use_);
  RemoveServerProxy(server_proxy);
  UbxLock lock(state_lock_);
  if (server_proxy_count_ > 0) --server_proxy_count_;
  if (server_proxy_count_ == 0 && immediate_shutdown == 1) SetEvent(immediate_shutdown_);
  return S_OK;
}

// Fails without changing anything when the count is to be checked and proxies remain. Otherwise
// the object is invalid from here on: Connect refuses it and ExistConnection no longer matches.
// The test and the mark share one hold of the state lock, so no proxy can be counted between them.
HRESULT COnePALClient::DisconnectItrn(bool check_server_proxy_count, bool remove_pal_client,
                                      bool watchdog_called) {
  {
    UbxLock lock(state_lock_);
    if (check_server_proxy_count && server_proxy_count_ != 0) {
      zyl::QvDTraceHelper::logWarning(
          kLevel,
          u"<QVE> COnePALClient::DisconnectItrn - (ClientID=%d) bCheckServerProxyCount=TRUE and "
          u"pending server proxies count(%d) -> bRemove=FALSE",
          id_, server_proxy_count_);
      return E_FAIL;
    }
    InterlockedExchange(&invalid_, 1);
  }
  if (remove_pal_client && host_) host_->RemoveOnePALClient(id_);
  // Exchanging the handle for 0 gives it to one caller alone, so the provider is not asked twice
  // to end the same connection. Senders that read 0 from now on no longer call the provider.
  const ULONG64 old = handle_.exchange(0);
  CorvalePALWrapper* wrapper = Wrapper();
  if (wrapper && IsServerConnected()) {
    ResetEvent(server_connected_);
    if (watchdog_called) PushEvent(QVE_WATCHDOG_RUNDOWN, 0, nullptr, nullptr);
    if (old) wrapper->Disconnect(old);
  }
  if (wrapper) wrapper->Release();
  StopThreads();
  return S_OK;
}

// Each thread releases one reference when it ends, so one is added only if the thread was not
// running yet. A reconnect that finds both threads alive must not add any, or the object would
// never be deleted.
HRESULT COnePALClient::StartThreads() {
  HRESULT hr;
  {
    UbxLock lock(send_thread_lock_);
    const bool was_running = send_thread_.Running();
    if (!was_running) AddRef();
    hr = send_thread_.Start(&COnePALClient::SendToServerThread, this);
    if (FAILED(hr) && !was_running) Release();
  }
  if (FAILED(hr)) return hr;
  UbxLock lock(event_thread_lock_);
  const bool was_running = event_thread_.Running();
  if (!was_running) AddRef();
  hr = event_thread_.Start(&COnePALClient::EventFromServerThread, this);
  if (FAILED(hr) && !was_running) Release();
  return hr;
}

// The event thread's lock is released before the send thread's is taken. StartThreads takes them
// in the opposite order but also one at a time, so the two methods cannot block each other.
void COnePALClient::StopThreads() {
  {
    UbxLock lock(event_thread_lock_);
    event_thread_.Stop();
  }
  UbxLock lock(send_thread_lock_);
  send_thread_.Stop();
}

HRESULT COnePALClient::InstallServerProxy(CServerProxy* server_proxy) {
  // The result is preset to a failure and the event reset before the request is queued. In the
  // other order a fast answer from the event thread could be wiped out, and the wait below would
  // miss it.
  InterlockedExchange(&install_result_, E_FAIL);
  ResetEvent(install_done_);
  if (!event_thread_.Running()) return E_FAIL;
  server_proxy->AddRef();  // the event thread's map takes it over
  PushEvent(QVE_ADD, server_proxy->ServerID(), nullptr, server_proxy);
  // The event thread answers every QVE_ADD, or ends (and then drops it).
  const HANDLE waits[2] = {install_done_, event_thread_.EndedEvent()};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return install_result_;
  // The thread may have answered just before it ended, so that the wait reported its end first.
  // The answer still counts then.
  return IsSet(install_done_) ? install_result_ : E_FAIL;
}

HRESULT COnePALClient::RemoveServerProxy(CServerProxy* server_proxy) {
  if (server_proxy) PushEvent(QVE_REMOVE, server_proxy->ServerID(), nullptr, nullptr);
  return S_OK;
}

// The block is wrapped in an item only after all checks have passed, so the E_FAIL paths cannot
// free what still belongs to the caller. The call counts as a use even when it is refused.
HRESULT COnePALClient::SendToServer(uint8_t* block, uint32_t length, bool here) {
  {
    UbxLock lock(state_lock_);
    if (!wrapper_) {
      zyl::QvDTraceHelper::logError(
          kLevel, u"<QVE> COnePALClient::SendToServer - (ClientID=%d) no PAL client DLL", id_);
      return E_FAIL;
    }
  }
  InterlockedIncrement(&watchdog_use_);
  if (!IsServerConnected() || !send_thread_.Running()) {
    zyl::QvDTraceHelper::logWarning(kLevel,
                                    u"<QVE> COnePALClient::SendToServer - (ClientID=%d) Failed: "
                                    u"Event ServerConnected NOT signaled",
                                    id_);
    return E_FAIL;
  }
  SendQueue::Item item(new SendItem{block, length});
  // TryEnter does not wait: if another thread is handing over telegrams, the block takes the
  // normal way through the queue. With one telegram already queued, a second caller is placed
  // behind it even with `here` set, which keeps the order.
  if (here && send_queue_.IsEmpty() && send_order_.TryEnter()) {
    // Looked at again under the lock: the send thread takes and hands on
    // its batches while holding it.
    if (send_queue_.IsEmpty()) {
      SendOneToServer(std::move(item), false);
    } else {
      send_queue_.Push(std::move(item));
    }
    send_order_.Leave();
    // S_OK even if the provider refused the block, because the item has already dealt with it.
    // SendOneToServer reports such a failure as a local answer in the event queue.
    return S_OK;
  }
  send_queue_.Push(std::move(item));
  return S_OK;
}

void COnePALClient::SendControl(QvETelegramHeader* block) {
  if (!block) return;
  if (FAILED(SendToServer(reinterpret_cast<uint8_t*>(block), sizeof(QvETelegramHeader))))
    QvETransportFree(block);
}

void COnePALClient::Rundown() {
  // Setting the event is enough when the call comes from the watchdog thread itself; waiting there
  // would be waiting for its own end.
  SetEvent(exit_);
  // The watchdog's own waits are bounded (thread stops, the provider's
  // connect time-out).
  if (!watchdog_.IsWorkerThread()) watchdog_.Stop(INFINITE);
}

HRESULT COnePALClient::GetConnectionInfo(DWORD info_id, VARIANT* out) {
  CorvalePALWrapper* wrapper = Wrapper();
  const ULONG64 handle = handle_.load();
  HRESULT hr = E_FAIL;
  if (wrapper && handle != 0) hr = wrapper->GetConnectionInfo(handle, info_id, out);
  if (wrapper) wrapper->Release();
  return hr;
}

void COnePALClient::GetDiagnosisText(std::u16string* text) {
  if (!text) return;
  WCHAR line[512];
  _snwprintf(line, 511,
             u"ClientID:%-2d  @:%-15ls  SecMode:0x%08X  PAL:%-6ls  UseCount/WatchDog:%-2d/%-3d  "
             u"ServerProxyCount:%d\r\n",
             id_, address_.c_str(), security_mode_, ProtocolName().c_str(),
             static_cast<int>(references_), static_cast<int>(watchdog_use_), ServerProxyCount());
  // _snwprintf writes no terminator when the text fills the given count, so a long address could
  // otherwise leave the line open-ended.
  line[511] = 0;
  text->append(line);
}

// Clears the use count and restarts the full period, so that time that passed before a connect
// does not count as idle.
void COnePALClient::InitWatchDogTimer() {
  InterlockedExchange(&watchdog_use_, 0);
  clock_->StartTimer(watchdog_timer_, kWatchDogPeriod, kWatchDogPeriod);
}

void COnePALClient::StartReconnection() {
  CorvalePALWrapper* wrapper = Wrapper();
  const bool allowed = wrapper && wrapper->ReconnectAllowed();
  const DWORD configured = wrapper ? wrapper->ReconnectPeriod() : 0;
  // A configured period of 0 or one beyond INT32_MAX falls back to 4000 ms. For example, 10000 is
  // used as it is, while 0x80000000 gives 4000.
  const DWORD period = configured != 0 && configured <= INT32_MAX ? configured : kReconnectPeriod;
  if (wrapper) wrapper->Release();
  if (!allowed) return;
  // Only the call that changes the flag from 0 to 1 starts the timer. Further failures during the
  // sequence leave it running instead of pushing the next attempt back each time.
  if (InterlockedCompareExchange(&in_reconnect_, 1, 0) == 0)
    clock_->StartTimer(reconnect_timer_, period, period);
}

// ReplyToID carries the argument: the server id for QVE_ADD and QVE_REMOVE, the source id for
// QVE_DATA. The event owns the message and the proxy reference until HandleEvent takes them out.
void COnePALClient::PushEvent(uint32_t kind, uint32_t argument, QvEMessageInfo* message,
                              CServerProxy* proxy) {
  auto* event = new QvEEvent;
  event->Kind = kind;
  event->ReplyToID = argument;
  event->Message = message;
  event->ServerStub = proxy;
  event_queue_.Push(EventQueue::Item(event));
}

HRESULT COnePALClient::OnCallback(ULONG64 connection, DWORD event, void* data, DWORD length,
                                  ULONG64 context) {
  ICorvaleHost* host = CorvaleGetHost();
  if (!host) return E_FAIL;
  // The provider gets an id instead of a pointer, so a late callback for an object the host no
  // longer knows ends here. The object found is released after the call, so it stays alive during
  // the callback.
  COnePALClient* self = host->FindOnePALClient(static_cast<uint16_t>(context));
  host->Release();
  if (!self) {
    zyl::QvDTraceHelper::logError(
        kLevel, u"<QVE> COnePALClient::OnCallback - No OnePalClient found for PalClientID:%d",
        static_cast<int>(context));
    return E_FAIL;
  }
  const HRESULT hr =
      self->HandleCallback(connection, event, static_cast<const uint8_t*>(data), length);
  self->Release();
  return hr;
}

void COnePALClient::QueueMessage(void* self, QvEMessageInfo* message, uint32_t source_id) {
  static_cast<COnePALClient*>(self)->PushEvent(QVE_DATA, source_id, message, nullptr);
}

void COnePALClient::DispatchMessage(void* self, QvEMessageInfo* message, uint32_t source_id) {
  EventQueue::Item event(new QvEEvent);
  event->Kind = QVE_DATA;
  event->ReplyToID = source_id;
  event->Message = message;
  event->ServerStub = nullptr;
  static_cast<COnePALClient*>(self)->HandleEvent(event.get());
}

HRESULT COnePALClient::HandleCallback(ULONG64 connection, DWORD event, const uint8_t* data,
                                      DWORD length) {
  ULONG64 current = handle_.load();
  if (connection != 0 && connection != current && event == PAL_RUNDOWN) {
    // The end of a connection whose connect has not stored its handle yet:
    // the connect sees it under the same lock.
    UbxLock lock(state_lock_);
    current = handle_.load();
    if (connection != current) {
      // Example: the provider returns handle 7 and reports its rundown while handle_ is still 0. 7
      // is noted here, and ConnectItrn then finds it equal to its new handle and fails. Had the
      // handle been stored first, the second look above would have read 7 and the rundown would go
      // the normal way.
      ended_early_ = connection;
      zyl::QvDTraceHelper::logDebug(
          kLevel, u"<QVE> COnePALClient::OnCallback - (ClientID=%d) PAL_RUNDOWN of %I64u before its connect ended",
          id_, connection);
      return S_OK;
    }
  }
  if (connection == 0 || connection != current) {
    zyl::QvDTraceHelper::logError(
        kLevel,
        u"<QVE> COnePALClient::OnCallback - EventID:%d (%ls) (ClientID=%d) ConnectID Mismatch: "
        u"CallBack %I64u <-> Intern:%I64u ==> Skip Event",
        event, address_.c_str(), id_, connection, current);
    return E_INVALIDARG;
  }
  InterlockedIncrement(&watchdog_use_);
  HRESULT hr = S_OK;
  if (event == PAL_RUNDOWN) {
    if (host_)
      host_->WriteDiagEvent(kDiagPhysRundown, ProtocolName().c_str(),
                            NormalizedNetworkAddress().c_str(), nullptr);
    auto* e = new QvEEvent;
    e->Kind = QVE_RUNDOWN;
    e->ListenHandle = connection;
    event_queue_.Push(EventQueue::Item(e));
  } else if (event == PAL_DATA) {
    bool handled = false;
    if (event_queue_.IsEmpty() && event_order_.TryEnter()) {
      // Looked at again under the lock: the event thread takes and handles
      // its batches while holding it, so nothing queued before is left.
      if (events_served_ && event_queue_.IsEmpty()) {
        hr = QvEParseReceivedBlock(data, length, &COnePALClient::DispatchMessage, this, nullptr);
        handled = true;
      }
      event_order_.Leave();
    }
    if (!handled) hr = QvEParseReceivedBlock(data, length, &COnePALClient::QueueMessage, this, nullptr);
  } else {
    hr = E_FAIL;
  }
  if (FAILED(hr))
    zyl::QvDTraceHelper::logError(kLevel, u"<QVE> COnePALClient::OnCallback - %s, hr:0x%X",
                                  u"FAILED", hr);
  return hr;
}

// Creates the answer a waiting call would otherwise never get; other kinds have no answer made for
// them. The send id's low 16 bits go into the upper half: 0x00012345 becomes 0x23450000. Connect
// id 3 likewise gives 0x00030000 combined with the kind.
void COnePALClient::OnSendError(uint16_t connect_id, uint32_t source_id, uint32_t send_id,
                                uint16_t kind) {
  if (source_id == QVE_NO_ID) return;
  if (kind != QVE_RPC_CLIENTCONNECT && kind != QVE_RPC_CLIENTSYNCHRON &&
      kind != QVE_RPC_SERVERSYNCHRON)
    return;
  QvEMessageInfo* answer =
      QvENewLocalAnswer(source_id, (send_id & 0xFFFFu) << 16,
                        (static_cast<uint32_t>(connect_id) << 16) | kind, E_FAIL);
  // Source 0 marks the answer as made in this process, so HandleEvent does not send an error to
  // the server if its client is gone.
  if (answer) PushEvent(QVE_DATA, 0, answer, nullptr);
}

DWORD COnePALClient::WatchDogThread(void* self) {
  static_cast<COnePALClient*>(self)->WatchDog();
  return 0;
}

void COnePALClient::WatchDog() {
  watchdog_.Entered();
  {
    CCoInit com(COINIT_MULTITHREADED);
    // If several are signalled at once, the wait reports the lowest index. Exit and shutdown
    // therefore go ahead of a due reconnect attempt, and that ahead of the idle check.
    const HANDLE waits[4] = {exit_, immediate_shutdown_, reconnect_timer_, watchdog_timer_};
    bool leave = false;
    while (!leave) {
      // Every source of work is in the list; the loop ends on Exit.
      const DWORD r = WaitForMultipleObjects(4, waits, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) {
        clock_->CancelTimer(reconnect_timer_);
        clock_->CancelTimer(watchdog_timer_);
        InterlockedExchange(&in_reconnect_, 0);
        // On Exit the owner is already letting go, so neither the host entry nor the proxies are
        // told. An immediate shutdown takes the object out of the host and queues a rundown for
        // the proxies if still connected.
        if (r == WAIT_OBJECT_0)
          DisconnectItrn(false, false, false);
        else
          DisconnectItrn(false, true, true);
        leave = true;
      } else if (r == WAIT_OBJECT_0 + 2) {
        UbxLock gate(connect_gate_);
        // A failed attempt changes nothing here: the timer keeps running and the next tick tries
        // again.
        if (IsServerConnected() || SUCCEEDED(ConnectItrn(true))) {
          InterlockedExchange(&in_reconnect_, 0);
          clock_->CancelTimer(reconnect_timer_);
        }
      } else if (r == WAIT_OBJECT_0 + 3) {
        // Reads and clears the count in one step, so no use is lost in between. With the timer
        // started at 0 s and the last use at 10 s, the tick at 60 s finds a use and goes on; the
        // tick at 120 s finds none and may close.
        const LONG used = InterlockedExchange(&watchdog_use_, 0);
        ++watchdog_ticks_;
        if (used != 0) continue;
        CorvalePALWrapper* wrapper = Wrapper();
        const int allowed = wrapper ? wrapper->IsConnectionRundownAllowed() : 1;
        if (wrapper) wrapper->Release();
        if (allowed == 1) {
          clock_->CancelTimer(reconnect_timer_);
          InterlockedExchange(&in_reconnect_, 0);
          if (SUCCEEDED(DisconnectItrn(true, true, true))) {
            clock_->CancelTimer(watchdog_timer_);
            leave = true;
          }
        } else {
          InitWatchDogTimer();
        }
      } else {
        zyl::QvDTraceHelper::logError(
            kLevel, u"<QVE> COnePALClient::WatchDogThread - (ClientID=%d) wait failed (%u)", id_,
            r);
        leave = true;
      }
    }
  }
  // The worker is told before the reference is dropped, because this Release may be the last and
  // delete the object along with watchdog_. Nothing may touch a member after it. The event and
  // send threads end in the same way.
  watchdog_.Leaving();
  Release();
}

DWORD COnePALClient::EventFromServerThread(void* self) {
  static_cast<COnePALClient*>(self)->EventsFromServer();
  return 0;
}

void COnePALClient::EventsFromServer() {
  event_thread_.Entered();
  {
    CCoInit com(COINIT_MULTITHREADED);
    event_order_.Enter();
    // Set under event_order_, which provider callbacks hold while they test it, so a callback sees
    // the map either in service or not, never halfway.
    events_served_ = true;
    event_order_.Leave();
    event_thread_.ServeQueue(
        event_queue_,
        [&](EventQueue::Item event, bool stopping) {
          // Left over once stopping: `event` frees it.
          if (!stopping) HandleEvent(event.get());
        },
        &event_order_);
    event_order_.Enter();
    // Switched off under the lock before the proxies are released, so a callback cannot look up
    // one that is going away. The queue is then emptied; an unanswered QVE_ADD gives its proxy
    // reference back there.
    events_served_ = false;
    for (auto& entry : event_proxies_) entry.second->Release();
    event_proxies_.clear();
    event_order_.Leave();
    event_queue_.Clear();
  }
  event_thread_.Leaving();
  Release();
}

void COnePALClient::HandleEvent(QvEEvent* event) {
  switch (event->Kind) {
    case QVE_ADD: {
      auto* proxy = static_cast<CServerProxy*>(event->ServerStub);
      // The reference now belongs to the map, or is released below when the id is already present.
      // Left in the event, it would be released a second time.
      event->ServerStub = nullptr;
      HRESULT hr = S_OK;
      if (event_proxies_.count(proxy->ServerID()) != 0) {
        zyl::QvDTraceHelper::logError(
            kLevel,
            u"<QVE> COnePALClient::EventFromServerThread - (ClientID=%d) CE_ADD ServerProxy "
            u"already exist!! (SrvID=%d)",
            id_, proxy->ServerID());
        proxy->Release();
        hr = E_FAIL;
      } else {
        event_proxies_[proxy->ServerID()] = proxy;
      }
      // The result must be in place before the event is set, since the waiting InstallServerProxy
      // reads it as soon as it wakes.
      InterlockedExchange(&install_result_, hr);
      SetEvent(install_done_);
      break;
    }
    case QVE_REMOVE: {
      auto it = event_proxies_.find(static_cast<uint16_t>(event->ReplyToID));
      if (it != event_proxies_.end()) {
        it->second->Release();
        event_proxies_.erase(it);
      } else {
        zyl::QvDTraceHelper::logWarning(kLevel,
                                        u"<QVE> COnePALClient::EventFromServerThread - "
                                        u"(ClientID=%d) QVE_REMOVE SrvID=%d NOT found!",
                                        id_, event->ReplyToID);
      }
      break;
    }
    case QVE_RUNDOWN:
      // One loss can be reported twice, by the provider's callback and by a send that got
      // E_HANDLE. The first report resets the connected event, so the proxies are not told again
      // by the second.
      if (!IsServerConnected()) {
        zyl::QvDTraceHelper::logDebug(kLevel,
                                      u"<QVE> COnePALClient::EventFromServerThread - "
                                      u"(ClientID=%d) QVE_RUNDOWN while not connected: ignored",
                                      id_);
        break;
      }
      ResetEvent(server_connected_);
      // The proxies stay in the map, so that after a successful reconnect they receive messages
      // again without a new installation.
      for (auto& entry : event_proxies_) entry.second->OnRundown();
      StartReconnection();
      break;
    // Here the object itself is closing, so unlike QVE_RUNDOWN the map gives up its references and
    // no reconnection is started.
    case QVE_WATCHDOG_RUNDOWN:
      ResetEvent(server_connected_);
      for (auto& entry : event_proxies_) {
        entry.second->OnRundown();
        entry.second->Release();
      }
      event_proxies_.clear();
      break;
    case QVE_DATA: {
      QvEMessageInfo* message = event->Message;
      event->Message = nullptr;
      const uint32_t source = event->ReplyToID;
      const uint16_t kind = QvEKindOf(*message);
      auto it = event_proxies_.find(message->DestHighID);
      CClientProxy* client =
          it != event_proxies_.end() ? it->second->FindClientProxy(message->DestLowID) : nullptr;
      if (client) {
        // Read before OnData, which takes the message over; afterwards it may no longer exist, and
        // the error reply below still needs these values.
        const uint32_t send_id = QvESendIDOf(*message);
        const uint16_t connect_id = QvEConnectIDOf(*message);
        const HRESULT hr = client->OnData(message, source);
        if (FAILED(hr) && kind == QVE_RPC_SERVERSYNCHRON && client->GetHarbekID() != QVE_NO_ID)
          SendControl(QvEBuildServerCallError(client->GetHarbekID(), send_id, connect_id, hr));
        client->Release();
      } else {
        // Answers made in this process (source 0) go nowhere else.
        if (source != QVE_NO_ID && source != 0) {
          // A synchronous call from the server first gets its error, so that the caller does not
          // wait for an answer, and then the notice that the client does not exist. Other kinds
          // get the notice alone.
          if (kind == QVE_RPC_SERVERSYNCHRON)
            SendControl(QvEBuildServerCallError(source, QvESendIDOf(*message),
                                                QvEConnectIDOf(*message), E_FAIL));
          SendControl(QvEBuildNoSuchClient(source, QvEConnectIDOf(*message)));
        }
        zyl::QvDTraceHelper::logError(
            kLevel,
            u"<QVE> COnePALClient::EventFromServerThread - (ClientID=%d) QVE_DATA Failed: 0x%x "
            u"(SrvID=%d ClientID=%d kind=%d)",
            id_, E_FAIL, message->DestHighID, message->DestLowID, kind);
        // No client proxy took the message, and it was already taken out of the event, so it is
        // freed here.
        QvEFreeMessage(message);
      }
      break;
    }
    default:
      break;
  }
}

DWORD COnePALClient::SendToServerThread(void* self) {
  static_cast<COnePALClient*>(self)->SendsToServer();
  return 0;
}

void COnePALClient::SendOneToServer(SendQueue::Item item, bool stopping) {
  uint32_t source = QVE_NO_ID, send_id = QVE_NO_ID;
  uint16_t connect_id = QVE_NO_CONNECT_ID, kind = 1024;
  // The ids are copied out before the block goes to the provider, which may free it. A block
  // shorter than a header keeps QVE_NO_ID as its source, so OnSendError makes no answer for it.
  if (item->length >= sizeof(QvETelegramHeader)) {
    QvETelegramHeader h;
    std::memcpy(&h, item->block, sizeof h);
    source = h.SenderID;
    send_id = h.SendID;
    connect_id = h.ConnectID;
    kind = h.MsgID;
  }
  bool handed_over = false;
  HRESULT hr = E_FAIL;
  const ULONG64 handle = handle_.load();
  // While stopping, no wrapper is fetched, so hr stays E_FAIL: the telegram is not sent, but a
  // call waiting for it still gets its error answer.
  CorvalePALWrapper* wrapper = stopping ? nullptr : Wrapper();
  if (wrapper && IsServerConnected() && handle != 0 && wrapper->CanSend()) {
    hr = wrapper->SendData(handle, item->block, item->length);
    handed_over = !BlockStayedWithCaller(hr);
  }
  if (wrapper) wrapper->Release();
  // The call's answer goes ahead of the rundown, so that it reaches
  // the application before its connection ends.
  if (FAILED(hr)) OnSendError(connect_id, source, send_id, kind);
  if (hr == E_HANDLE) {
    zyl::QvDTraceHelper::logWarning(
        kLevel,
        u"<QVE> COnePALClient::SendToServerThread - (%ls, ConnectID%d, PalClientID:%d) "
        u"E_HANDLE received ==> QVE_RUNDOWN (EventQueue-size:%d)",
        address_.c_str(), connect_id, id_, static_cast<int>(event_queue_.GetCount()));
    auto* e = new QvEEvent;
    e->Kind = QVE_RUNDOWN;
    e->ListenHandle = handle;
    event_queue_.Push(EventQueue::Item(e));
  }
  // Clearing the pointer keeps SendItemFree from freeing a block the provider now owns. A block
  // that was refused or never offered is freed together with the item.
  if (handed_over) item->block = nullptr;
}

void COnePALClient::SendsToServer() {
  send_thread_.Entered();
  {
    CCoInit com(COINIT_MULTITHREADED);
    send_thread_.ServeQueue(
        send_queue_,
        [&](SendQueue::Item item, bool stopping) { SendOneToServer(std::move(item), stopping); },
        &send_order_);
    send_queue_.Clear();
  }
  send_thread_.Leaving();
  Release();
}
