/*
 * Keeps one client connection up, over the local shortcut or through the central communication
 * client. Connect queues a request and may wait for its outcome; each turn of the pooled role
 * takes one pending signal in NextWaitResult and lets ConnectionStep connect, retry or end.
 * Notifications come in on other threads, find the module by its registry number, set its events
 * and wake the role. The RPC object and the current request are shared under separate locks and
 * handed out with a reference. Once the role has started, it holds a reference to the module,
 * which it gives back when it ends.
 */
#include "central/access/tibbert/client_connection_module.h"

#include <cstring>
#include <new>
#include <string>

#include "central/access/channel/handler_pool.h"
#include "central/access/tibbert/cal_module_registry.h"
#include "central/access/tibbert/corvale_exit_watch.h"
#include "central/access/channel/ipc_object_names.h"
#include "central/access/rpc_client/rpc_client_counter.h"
#include "central/access/rpc_client/rpc_client_timeout.h"
#include "central/access/rpc_client/rpc_client_trace.h"
#include "platform/apartment/co_init.h"
#include "common/registry_util.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/variant.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/kernel/waitable_timer.h"
#include "platform/module/module.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_id.h"

namespace {

constexpr DWORD kLevel = 0x400;
// The connection thread's retry period unless "ReconnectPeriod" (ms) under
// the access layer's key sets another.
constexpr DWORD kReconnectPeriodMs = 5000;
// How long a close waits for the callbacks of the connection that run on
// other threads. A callback that waits for the closing thread would hold
// the close for ever; this bound ends such a wait with a trace.
constexpr DWORD kCallbackEndWaitMs = 30000;
// Whether an event or timer is signalled, taking the signal of an
// auto-reset one.
bool IsSignaled(HANDLE handle) { return handle && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

// Null means no hook. The hooks are atomic because turns of the role and notification threads read
// them without a lock.
std::atomic<CCALClientModul::ConnectedHook> g_connected_hook{nullptr};
std::atomic<CCALClientModul::EndHandedHook> g_end_handed_hook{nullptr};
std::atomic<CCALClientModul::ConnectedHook> g_attempt_hook{nullptr};

constexpr const WCHAR* kClientKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client";
constexpr const WCHAR* kPalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";
constexpr const WCHAR* kCalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\CAL";

// Keeps only the low 32 bits, to suit the %08X of the traces; on a 64-bit process the result
// cannot be turned back into the pointer.
uint32_t Address(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Clearing the variable makes a second call do nothing, so a handle is not closed twice.
void CloseAndClear(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = nullptr;
}

// A null text stays null instead of becoming an empty string; ConnectItrn relies on this when it
// tests for a missing service id or connect name.
BSTR CopyText(const WCHAR* text) { return text ? SysAllocString(text) : nullptr; }

// Copies at most `max_chars` characters and terminates.
void CopyCut(WCHAR* target, const WCHAR* source, size_t max_chars) {
  // The target needs room for max_chars + 1 characters. With max_chars 15, a source of 20
  // characters fills positions 0 to 14 and the terminator goes to 15. A null source gives an empty
  // text.
  size_t i = 0;
  for (; source && source[i] && i < max_chars; ++i) target[i] = source[i];
  target[i] = 0;
}

// A value with the top bit set is taken to be an HRESULT already and passes unchanged; any other
// non-zero code is wrapped as a Win32 error, so 5 becomes 0x80070005.
HRESULT FromPlainCode(uint32_t code) {
  if (code == 0) return S_OK;
  if (static_cast<HRESULT>(code) < 0) return static_cast<HRESULT>(code);
  return HRESULT_FROM_WIN32(code);
}

}  // namespace

CCALClientModul::CCALClientModul(CCALClientLocalConnection* shortcut) : shortcut_(shortcut) {
  // Manual-reset, so that it stays signalled for as long as the link is up: IsUp polls it from
  // many threads, and an auto-reset event would be used up by the first of them.
  connected_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (shortcut_) shortcut_->AddRef();
  // Both limits are read at construction, so a changed registry value does not reach a connection
  // whose module exists already.
  sync_call_timeout_ =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kClientKey, u"SyncCallTimeOut", 60000);
  trace_call_timeout_ =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kClientKey, u"TraceCallTimeOut", 0xFFFFFF);
}

// Runs from the last Release. A started role holds a reference until its final step, so its turns
// are over by the time the handles are closed here.
CCALClientModul::~CCALClientModul() {
  ReleaseQueuedRequests();
  if (reconnect_timer_) CancelWaitableTimer(reconnect_timer_);
  for (HANDLE* handle : {&connected_, &exit_, &thread_ended_, &reconnect_timer_, &rundown_,
                         &connected_notice_}) {
    CloseAndClear(handle);
  }
  SetCurrentRequest(nullptr);
  SetClientRPC(nullptr);
  if (shortcut_) shortcut_->Release();
  shortcut_ = nullptr;
}

ULONG CCALClientModul::AddRef() { return ++references_; }

ULONG CCALClientModul::Release() {
  const ULONG before = DecrementNotBelowZero(references_);
  // Only the call that saw the count at 1 deletes. A call that finds it at 0 already returns 0 and
  // deletes nothing.
  if (before == 1) delete this;
  return before > 0 ? before - 1 : 0;
}

void CCALClientModul::SetConnectedHookForTest(ConnectedHook hook) { g_connected_hook = hook; }
void CCALClientModul::SetAttemptHookForTest(ConnectedHook hook) { g_attempt_hook = hook; }

void CCALClientModul::SetEndHandedHookForTest(EndHandedHook hook) { g_end_handed_hook = hook; }

bool CCALClientModul::IsUp() const {
  return connected_ && WaitForSingleObject(connected_, 0) == WAIT_OBJECT_0;
}

namespace {
// Protocol flag of the caller and protocol id of the transport.
constexpr struct {
  uint32_t flag;
  uint16_t id;
} kProtocols[] = {{1, 0}, {2, 1}, {4, 2}};
}  // namespace

// Flag 0 takes the transport id itself from the registry, cut to 16 bits. Other flags must match
// one table row exactly: 4 gives id 2, while a combination such as 3 matches none and gives 65535.
uint16_t CCALClientModul::ProtocolIdFromFlag(uint32_t flag) {
  if (flag == 0) {
    return static_cast<uint16_t>(
        zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kPalKey, u"DefaultClientProtocol", 0) &
        0xFFFF);
  }
  for (const auto& protocol : kProtocols) {
    if (protocol.flag == flag) return protocol.id;
  }
  return 65535;
}

// Id 0 is a valid transport and maps to flag 1, so a result of 0 can only mean that the id is not
// in the table.
uint32_t CCALClientModul::ProtocolFlagFromId(uint16_t id) {
  for (const auto& protocol : kProtocols) {
    if (protocol.id == id) return protocol.flag;
  }
  return 0;
}

bool CCALClientModul::IsShortcutAllowed() {
  if (zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kCalKey, u"DisableCalShortcut", 0) != 0) {
    return false;
  }
  WCHAR path[4096] = {};
  // The search below runs over the whole lowered path, folder names included. If the path cannot
  // be read, length is 0, nothing matches and the shortcut stays allowed.
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  std::u16string lower;
  for (DWORD i = 0; i < length; ++i) lower.push_back(towlower(path[i]));
  return lower.find(u"quillot.exe") == std::u16string::npos;
}

// A missing name means this computer. Names are compared without regard to case and are not
// resolved: another alias or address of this computer, such as ::1, gives false, and DecidePath
// then asks the central client instead.
bool CCALClientModul::IsLocalName(const WCHAR* name) {
  if (!name || !name[0]) return true;
  if (lstrcmpiW(name, u"Localhost") == 0 || lstrcmpiW(name, u"127.0.0.1") == 0) return true;
  // Room for a NetBIOS computer name of at most 15 characters and its terminator. If the name
  // cannot be read, the address counts as remote.
  WCHAR computer[16] = {};
  DWORD size = 16;
  return GetComputerNameW(computer, &size) && lstrcmpiW(name, computer) == 0;
}

// --- Counted pointers ----------------------------------------------------------------

CClientRPC* CCALClientModul::GetClientRPC() {
  UbxLock lock(rpc_lock_);
  // The reference is added while the lock is held; otherwise SetClientRPC on another thread could
  // release the object between the read and the AddRef. The caller releases a result that is not
  // null.
  if (rpc_) rpc_->AddRef();
  return rpc_;
}

void CCALClientModul::SetClientRPC(CClientRPC* rpc) {
  CClientRPC* old = nullptr;
  {
    UbxLock lock(rpc_lock_);
    RpcClientTrace(kRpcTraceInfo, kLevel,
                   u"CCALClientModul::SetClientRPC - pClientRPC:0x%08X , this:0x%08X", Address(rpc),
                   Address(this));
    old = rpc_;
    rpc_ = rpc;
    // The new reference is taken before the old one is given back, so setting the object that is
    // already there cannot bring its count to zero.
    if (rpc_) rpc_->AddRef();
  }
  // Released outside the lock: the last release closes the object's threads.
  if (old) old->Release();
}

CCALClientConnectImpl* CCALClientModul::GetCurrentRequest() {
  UbxLock lock(request_lock_);
  // The same contract as GetClientRPC: the caller gets its own reference, and the request stays
  // usable even if the role replaces or clears the current one meanwhile.
  if (current_) current_->AddRef();
  return current_;
}

void CCALClientModul::SetCurrentRequest(CCALClientConnectImpl* request) {
  CCALClientConnectImpl* old = nullptr;
  {
    UbxLock lock(request_lock_);
    old = current_;
    current_ = request;
    if (current_) current_->AddRef();
  }
  if (old) old->Release();
}

void CCALClientModul::ReleaseQueuedRequests() { requests_.Clear(); }

// --- Connect ----------------------------------------------------------------------------

HRESULT CCALClientModul::Connect(const WCHAR* network_address, const WCHAR* endpoint,
                                 const WCHAR* service_id, const WCHAR* connect_name,
                                 uint32_t protocol_flag, CalEventCallback callback,
                                 CalAllocFunction allocate, CalFreeFunction release,
                                 uint32_t auto_reconnect, uint64_t caller_context,
                                 uint32_t timeout_ms, uint64_t reserved, uint32_t handle,
                                 uint32_t wait) {
  const WCHAR* name = connect_name ? connect_name : u"?";
  if (!connected_) {
    RpcClientTrace(kRpcTraceError, kLevel, u"CCALClientModul::Connect - to %s failed! no event",
                   name);
    return CAL_E_CONNECT;
  }
  // On a live connection the call succeeds without looking at its other arguments and without
  // queueing anything.
  if (IsUp()) return S_OK;
  // started_ stays set after the role has ended, so a module that was connected once is not
  // connected a second time; a new connection needs a new module.
  if (started_) {
    RpcClientTrace(kRpcTraceError, kLevel,
                   u"CCALClientModul::Connect - to %s failed! Inconsistent state. Need to connect, "
                   u"but connectionthread is already running",
                   name);
    return CAL_E_CONNECT;
  }
  // A failure after this point leaves the role and its reference to the module in place. They last
  // until Close sets exit_ or the role ends by itself.
  if (FAILED(StartConnectionThread())) {
    RpcClientTrace(kRpcTraceError, kLevel,
                   u"CCALClientModul::Connect - to %s failed! Unable to start connection thread",
                   name);
    return CAL_E_CONNECT;
  }
  auto* request = new (std::nothrow) CCALClientConnectImpl();
  if (!request) return E_OUTOFMEMORY;
  // Set before the request is queued, because CallCallback passes handle_ to the caller and a
  // notification may come as soon as the role has the request.
  handle_ = handle;
  request->handle = handle;
  request->protocol_id = ProtocolIdFromFlag(protocol_flag);
  request->network_address = CopyText(network_address);
  request->endpoint = CopyText(endpoint);
  request->service_id = CopyText(service_id);
  request->connect_name = CopyText(connect_name);
  request->callback = callback;
  request->allocate = allocate;
  request->release = release;
  request->auto_reconnect = auto_reconnect;
  request->caller_context = caller_context;
  request->reserved = reserved;
  request->timeout_ms = timeout_ms;
  // Known at once, so that the connection's parameters can be asked for
  // before the thread has taken the request up.
  SetCurrentRequest(request);
  // Taken before the push: the role may pop the request, finish with it and give up its references
  // while this method is still running.
  request->AddRef();
  requests_.Push(decltype(requests_)::Item(request));  // wakes the connection thread

  HRESULT hr = S_OK;
  // A caller on a thread of the layer whose work the connect needs (the
  // shortcut's worker delivers the server's answer) does not wait: it hears
  // CAL_EVENT_CONNECTED instead.
  const bool own_thread = shortcut_ && shortcut_->IsWorkerThread();
  if (wait && !own_thread) {
    // With several signalled, the lowest index is reported, so an exit outranks a connect. A
    // failed single-shot attempt arrives here through exit_: the caller gets CAL_E_CONNECT, and
    // the attempt's own code appears only in the trace.
    HANDLE waits[3] = {exit_, connected_, thread_ended_};
    for (;;) {
      const DWORD result = WaitForMultipleObjects(3, waits, FALSE, timeout_ms);
      if (result == WAIT_OBJECT_0) {
        RpcClientTrace(kRpcTraceError, kLevel,
                       u"CCALClientModul::Connect - to %s failed! exit Connect thread signaled",
                       name);
        hr = CAL_E_CONNECT;
      } else if (result == WAIT_OBJECT_0 + 1) {
        // connected_ is set by the connect notification as well as by the role, so this may return
        // before ConnectItrn has finished its last steps.
        hr = S_OK;
      } else if (result == WAIT_OBJECT_0 + 2) {
        RpcClientTrace(kRpcTraceError, kLevel,
                       u"CCALClientModul::Connect - to %s failed! Connect thread ended unexpected",
                       name);
        hr = CAL_E_CONNECT;
      } else if (result == WAIT_TIMEOUT) {
        DWORD debug = 0;
        // When time-outs are ignored, the wait starts over with the full timeout_ms, not with a
        // remainder.
        if (IsTimeoutIgnored(&debug)) continue;
        RpcClientTrace(kRpcTraceWarning, kLevel,
                       u"CCALClientModul::Connect - to %s timed out after %u ms", name, timeout_ms);
        // Only the wait ends here. The request is not withdrawn: the role goes on with the
        // attempt, and the connection may still come up afterwards unless the caller closes it.
        hr = CAL_E_TIMEOUT;
      } else {
        RpcClientTrace(kRpcTraceError, kLevel,
                       u"CCALClientModul::Connect - to %s failed! unexpected waitresult: %d", name,
                       result);
        hr = CAL_E_CONNECT;
      }
      break;
    }
  }
  request->Release();
  return hr;
}

HRESULT CCALClientModul::StartConnectionThread() {
  // exit_ and thread_ended_ are manual-reset because they mark lasting states that several places
  // test. The timer and the two notices are auto-reset: each signal stands for one occurrence,
  // which NextWaitResult takes exactly once.
  exit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ended_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  reconnect_timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  rundown_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  connected_notice_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!exit_ || !thread_ended_ || !reconnect_timer_ || !rundown_ || !connected_notice_) {
    return E_FAIL;
  }
  AddRef();  // the connection thread's own, given back as its last step
  RpcClientTrace(kRpcTraceInfo, kLevel,
                 u"CCALClientModul::ConnectionThreadProc - BEGIN, pThis:0x%08X", Address(this));
  // The reference and the flag both come before AddWatching, since the role may already be running
  // turns on another thread when that call returns. A refusal takes both back.
  started_ = true;
  if (!handler_pool::AddWatching(&role_)) {
    started_ = false;
    Release();
    return E_FAIL;
  }
  return S_OK;
}

void CCALClientModul::Close() {
  // First, so that notifications arriving from now on no longer find the module and end with
  // E_FAIL. One that has found it already holds its own reference and runs to its end.
  ModuleRegistry::Instance().Unregister(this);
  // The module's one request (Connect is made once) carries the gate of
  // every callback: none starts from here on, and the close returns after
  // those that run on other threads.
  if (CCALClientConnectImpl* request = GetCurrentRequest()) {
    if (!request->CloseCallbacks(kCallbackEndWaitMs)) {
      RpcClientTrace(kRpcTraceWarning, kLevel,
                     u"CCALClientModul::Close - a callback of connection %u still runs after %u ms",
                     handle_.load(), kCallbackEndWaitMs);
    }
    request->Release();
  }
  // Sends test IsUp first, so new ones fail from here on, before the role has begun to take the
  // link down.
  if (connected_) ResetEvent(connected_);
  if (exit_) {
    // exit_ is not among the handles the pool watches, so setting it alone would not bring a turn;
    // the wake event has to follow. The other order could let the turn run before exit_ is
    // visible.
    SetEvent(exit_);
    Wake();
  }
}

bool CCALClientModul::WaitForThreadEnd(DWORD timeout_ms) {
  // Called from inside a turn it returns false at once, because the role cannot end while it waits
  // for itself. A role that was never started counts as ended and gives true.
  if (!started_ || thread_id_.load() == GetCurrentThreadId()) return !started_;
  return WaitForSingleObject(thread_ended_, timeout_ms) == WAIT_OBJECT_0;
}

// Uses the queue's own event, so a wake does not imply a queued request. A turn that finds nothing
// to do gets WAIT_TIMEOUT from NextWaitResult and goes back to sleep.
void CCALClientModul::Wake() { SetEvent(requests_.GetEvent()); }

DWORD CCALClientModul::ReconnectPeriod() {
  const DWORD configured =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kCalKey, u"ReconnectPeriod", 0);
  // Read anew at each start of the timer, so a changed setting takes effect with the next one.
  // Zero and values above INT32_MAX fall back to 5000, as the timer takes its period as a signed
  // LONG.
  return configured != 0 && configured <= INT32_MAX ? configured : kReconnectPeriodMs;
}

void CCALClientModul::CancelReconnectTimer() {
  // Cancelling does not clear a signal the timer has already given. With timer_armed_ false
  // NextWaitResult no longer polls the handle; a bit already in fired_ still leads to a timer
  // step, which cancels again if the link is up.
  CancelWaitableTimer(reconnect_timer_);
  timer_armed_ = false;
}

void CCALClientModul::StartReconnectTimer() {
  timer_armed_ = true;
  const DWORD period = ReconnectPeriod();
  LARGE_INTEGER due{};
  // A negative due time is relative and counts units of 100 ns: 5000 ms becomes -50000000, five
  // seconds from now. After that the timer repeats with the same period until it is cancelled.
  due.QuadPart = -static_cast<LONGLONG>(period) * 10000;
  SetWaitableTimer(reconnect_timer_, &due, static_cast<LONG>(period), nullptr, nullptr, FALSE);
}

// --- Connection thread -------------------------------------------------------------------

// The connection thread is a role of the process's handler pool: it waits
// on nothing itself; the pool's waiting thread watches its wake event (set
// with every request and every notice) and the reconnect timer while it
// runs, the process's CorvaleExitWatch the central communication client's
// exit mutex, and each turn handles what the thread's wait would have
// returned first.

bool CCALClientModul::ConnectionRole::HasWork() const {
  CCALClientModul* self = owner_;
  // Tests only sources that a look does not use up. Polling rundown_, the connected notice or the
  // timer here would take their auto-reset signal before NextWaitResult could see it; those reach
  // the role through a wake, which leaves a bit in fired_.
  return self->fired_.load() != 0 || IsSignaled(self->exit_) || !self->requests_.IsEmpty();
}

size_t CCALClientModul::ConnectionRole::WakeHandles(HANDLE* out) const {
  CCALClientModul* self = owner_;
  size_t n = 0;
  // The wake event must stay at index 0, since Woken tells the two apart by position alone. At
  // most two handles are written, so out needs room for two.
  out[n++] = self->requests_.GetEvent();
  if (self->timer_armed_) out[n++] = self->reconnect_timer_;
  return n;
}

// The wake is kept as a bit because the pool's wait has already taken the auto-reset signal: a
// timer that fired could not be recognised from its handle afterwards.
void CCALClientModul::ConnectionRole::Woken(size_t index, bool) {
  // The same order as WakeHandles.
  owner_->fired_ |= index == 0 ? kWokenByWake : kWokenByTimer;
}

IpcPooledRole::Step CCALClientModul::ConnectionRole::Drain() {
  CCALClientModul* self = owner_;
  // Held only for the length of a turn, as the next one may run on another pool thread.
  // WaitForThreadEnd compares with it to recognise a call from inside the role.
  self->thread_id_ = GetCurrentThreadId();
  const DWORD result = self->NextWaitResult();
  if (result == WAIT_TIMEOUT) {
    self->thread_id_ = 0;
    return Step::kSleep;
  }
  // One signal is handled per turn. The answer kAgain asks for another turn, so further signals
  // pending at the same time are taken one after the other in the order NextWaitResult gives them.
  if (self->ConnectionStep(result)) {
    self->thread_id_ = 0;
    return Step::kAgain;
  }
  self->EndConnectionThread();  // may free the module
  return Step::kFinished;
}

DWORD CCALClientModul::NextWaitResult() {
  // As the thread's wait on {exit, rundown, connected notice, timer,
  // requests, exit mutex}: the first one signalled, taking its signal.
  fired_ &= ~kWokenByWake;
  // The wake bit is cleared before the sources are looked at, so a wake that comes during the
  // checks sets it again and brings another turn. exit_ is manual-reset and tested first, so once
  // set it outranks everything else in later turns too.
  if (IsSignaled(exit_)) return WAIT_OBJECT_0;
  // The link's two notices count in the order they were given
  // (last_notice_): taken together, the later one decides; a connected
  // notice whose connection has ended since is dropped (the end's signal
  // is set after it).
  const bool ended = IsSignaled(rundown_);
  // The signal is tested before last_notice_, so an outdated connected notice is used up as well.
  // An end followed by a connect yields only the connect step; a connect followed by an end leaves
  // last_notice_ at kEnded and yields the rundown step.
  const bool connected = IsSignaled(connected_notice_) && last_notice_ == LinkNotice::kConnected;
  if (connected) return WAIT_OBJECT_0 + 2;
  if (ended) return WAIT_OBJECT_0 + 1;
  // fetch_and reads and clears the bit in one step, so a bit that Woken sets at the same moment is
  // either seen now or left for the next turn. The handle is polled only if the bit was not set.
  if ((fired_.fetch_and(~kWokenByTimer) & kWokenByTimer) != 0 ||
      (timer_armed_ && IsSignaled(reconnect_timer_)))
    return WAIT_OBJECT_0 + 3;
  if (!requests_.IsEmpty()) return WAIT_OBJECT_0 + 4;
  // The bit is cleared even when the watch has been closed since, so a late exit signal cannot
  // bring down a connection that no longer uses the central client.
  if ((fired_.fetch_and(~kWokenByExitMutex) & kWokenByExitMutex) != 0 && corvale_watched_)
    return WAIT_OBJECT_0 + 5;
  return WAIT_TIMEOUT;
}

// Carries out one signal and returns whether the role goes on. On false, Drain calls
// EndConnectionThread.
bool CCALClientModul::ConnectionStep(DWORD result) {
  bool running = true;
  switch (result) {
    case WAIT_OBJECT_0: {
      RpcClientTrace(kRpcTraceInfo, kLevel,
                     u"CCALClientModul::ConnectionThreadProc --> WAIT_OBJECT_0 exit Thread");
      CancelReconnectTimer();
      CCALClientConnectImpl* request = GetCurrentRequest();
      if (request) request->EnableCallbacks(0);
      ReleaseQueuedRequests();
      // Called for a null request too: DisconnectItrn then still disconnects an RPC object that is
      // set.
      DisconnectItrn(request, true);
      if (request) request->Release();
      running = false;
      break;
    }
    case WAIT_OBJECT_0 + 1: {
      RpcClientTrace(kRpcTraceInfo, kLevel,
                     u"CCALClientModul::ConnectionThreadProc --> WAIT_OBJECT_0+1 rundown event "
                     u"von Leitung");
      ResetEvent(connected_);
      CCALClientConnectImpl* request = GetCurrentRequest();
      if (request && request->auto_reconnect == 1) {
        RpcClientTrace(kRpcTraceInfo, kLevel,
                       u"CCALClientModul::ConnectionThreadProc WAIT_OBJECT_0+1 ###A: setup Timer "
                       u"for reconnect###");
        // The old RPC object stays in place until the next ConnectItrn replaces it. Sends do not
        // reach it meanwhile, because IsUp is false.
        StartReconnectTimer();
      } else {
        RpcClientTrace(kRpcTraceInfo, kLevel,
                       u"CCALClientModul::ConnectionThreadProc WAIT_OBJECT_0+1 ###B: close "
                       u"connection###");
        CancelReconnectTimer();
        ReleaseQueuedRequests();
        // The link has gone already, so the central client is passed FALSE for telling the server;
        // the exit step passes TRUE.
        DisconnectItrn(request, false);
        running = false;
      }
      if (request) request->Release();
      break;
    }
    case WAIT_OBJECT_0 + 2:
      // The notification has set the event itself, but a rundown step still running at that moment
      // may have reset it afterwards, so it is set again here.
      SetEvent(connected_);
      CancelReconnectTimer();
      break;
    case WAIT_OBJECT_0 + 3: {
      RpcClientTrace(kRpcTraceInfo, kLevel,
                     u"CCALClientModul::ConnectionThreadProc --> WAIT_OBJECT_0+3 zyklisches "
                     u"reconnect");
      // A connect notification may have come after the timer fired. Another attempt would then
      // replace a working RPC object.
      if (IsUp()) {
        RpcClientTrace(kRpcTraceInfo, kLevel,
                       u"CCALClientModul::ConnectionThreadProc WAIT_OBJECT_0+3 zyklisches "
                       u"reconnect, skip already connected");
        CancelReconnectTimer();
        break;
      }
      CCALClientConnectImpl* request = GetCurrentRequest();
      if (!request) break;
      // The path is decided again: a failed shortcut attempt switched the
      // shortcut off, and the service may have come back on this computer.
      const bool by_name = DecidePath(request);
      const HRESULT hr = ConnectItrn(request);
      RpcClientTrace(kRpcTraceInfo, kLevel,
                     u"CCALClientModul::ConnectionThreadProc WAIT_OBJECT_0+3 zyklisches "
                     u"reconnect ->ConnectItrn hr: 0x%08X",
                     hr);
      AfterAttempt(request, by_name);
      if (hr == S_OK) {
        CancelReconnectTimer();
        SetEvent(connected_);
      } else if (request->auto_reconnect == 1) {
        RpcClientTrace(kRpcTraceInfo, kLevel,
                       u"CCALClientModul::ConnectionThreadProc WAIT_OBJECT_0+3 zyklisches "
                       u"reconnect failed->Set timer again");
        // The timer repeats by itself, but starting it again counts the full period from the end
        // of this attempt. Without that, an attempt longer than the period would be followed by
        // the next one at once.
        StartReconnectTimer();
      }
      request->Release();
      break;
    }
    case WAIT_OBJECT_0 + 4: {
      RpcClientTrace(kRpcTraceInfo, kLevel,
                     u"CCALClientModul::ConnectionThreadProc --> WAIT_OBJECT_0+4 connect event");
      while (decltype(requests_)::Item taken = requests_.Pop()) {
        CCALClientConnectImpl* request = taken.get();
        // The item is let go when taken leaves its scope, on continue too, so a request found
        // while the link is up is dropped without an attempt.
        if (IsUp()) {
          CancelReconnectTimer();
          continue;
        }
        SetCurrentRequest(request);
        if (ConnectedHook hook = g_attempt_hook.load()) hook();
        const bool by_name = DecidePath(request);
        const HRESULT hr = ConnectItrn(request);
        AfterAttempt(request, by_name);
        if (hr == S_OK) {
          if (ConnectedHook hook = g_connected_hook.load()) hook();
          CancelReconnectTimer();
          SetEvent(connected_);
          // The link serves the whole module, so requests still queued have nothing left to do.
          ReleaseQueuedRequests();
        } else if (request->auto_reconnect == 1) {
          RpcClientTrace(kRpcTraceInfo, kLevel,
                         u"CCALClientModul::ConnectionThreadProc - connection error hr:0x%X, "
                         u"retry every %d ms",
                         hr, static_cast<int>(ReconnectPeriod()));
          StartReconnectTimer();
        } else {
          RpcClientTrace(kRpcTraceInfo, kLevel,
                         u"CCALClientModul::ConnectionThreadProc - single-shot connection error "
                         u"hr:0x%X, --> signal exit connect thread",
                         hr);
          // No Wake is needed: this is the role's own turn, which returns kAgain, and the next
          // turn finds exit_ first. A caller waiting in Connect is released by the same event.
          SetEvent(exit_);
        }
        RpcClientTrace(kRpcTraceInfo, kLevel,
                       u"CCALClientModul::ConnectionThreadProc <-- WAIT_OBJECT_0+4 connect "
                       u"event");
      }
      break;
    }
    case WAIT_OBJECT_0 + 5:
    case WAIT_ABANDONED_0 + 5: {
      RpcClientTrace(kRpcTraceInfo, kLevel,
                     u"CCALClientModul::ConnectionThreadProc --> WAIT_OBJECT_0 +5 Corvale has "
                     u"terminated (unexpectedly)");
      ResetEvent(connected_);
      // The caller hears CAL_EVENT_CONNECTION_LOST through the object, also
      // when the connection will be made again: until then it is down.
      if (CClientRPC* rpc = GetClientRPC()) {
        // Taken out of the module first, so that no new send picks up the object, while the
        // reference from GetClientRPC keeps it alive for the calls below.
        SetClientRPC(nullptr);
        rpc->OnRundown();
        rpc->Disconnect();
        rpc->Release();
      }
      CCALClientConnectImpl* request = GetCurrentRequest();
      if (request && request->auto_reconnect == 1) {
        StartReconnectTimer();
      } else {
        CancelReconnectTimer();
        running = false;
      }
      if (request) request->Release();
      // The process is gone, and with it the object's remote side.
      CloseCorvaleExitMutex();
      DropCorvale();
      RpcClientTrace(kRpcTraceInfo, kLevel,
                     u"CCALClientModul::ConnectionThreadProc <-- WAIT_OBJECT_0 +5 Corvale has "
                     u"terminated");
      break;
    }
    default:
      break;
  }
  return running;
}

void CCALClientModul::EndConnectionThread() {
  ResetEvent(connected_);
  CloseCorvaleExitMutex();
  // CallCallback finds no request from here on, so the caller's callback is not called any more.
  SetCurrentRequest(nullptr);
  DropCorvale();
  CancelReconnectTimer();
  RpcClientTrace(kRpcTraceInfo, kLevel,
                 u"CCALClientModul::ConnectionThreadProc - END, pThis:0x%08X", Address(this));
  thread_id_ = 0;
  // Set only after everything above has been given up, since whoever waits in WaitForThreadEnd may
  // go on to end the process. Release has to follow it, because it may delete the module together
  // with this event.
  SetEvent(thread_ended_);
  Release();
}

// --- The central communication client ---------------------------------------------------

void CCALClientModul::EnsureCorvale(const WCHAR* where) {
  // The client is kept across retries until DropCorvale. A failed creation leaves the pointer
  // null, which DecidePath and ConnectItrn test, so the next attempt simply tries to create it
  // again.
  if (corvale_) return;
  const HRESULT hr =
      CoCreateInstance(CLSID_QvEPhysRPCClient, nullptr, CLSCTX_LOCAL_SERVER,
                       IID_IQvEPhysRPCClientPAL, reinterpret_cast<void**>(&corvale_));
  if (FAILED(hr)) {
    corvale_ = nullptr;
    RpcClientTrace(kRpcTraceError, kLevel, u"CCALClientModul::%ls Failed to create Corvale "
                                           u"instance hr: 0x%08X",
                   where, hr);
    return;
  }
  // Watched from before the first attempt through it: a process that ends
  // while a connect is being answered is noticed too.
  OpenCorvaleExitMutex();
}

void CCALClientModul::DropCorvale() {
  if (corvale_) corvale_->Release();
  corvale_ = nullptr;
}

void CCALClientModul::OpenCorvaleExitMutex() {
  // The result of Add becomes the flag, so a watch that could not be set up is tried again by the
  // next call, and one that exists is not added twice.
  if (!corvale_watched_) corvale_watched_ = CorvaleExitWatch::Instance().Add(this);
}

void CCALClientModul::CloseCorvaleExitMutex() {
  if (!corvale_watched_) return;
  CorvaleExitWatch::Instance().Remove(this);
  corvale_watched_ = false;
}

void CCALClientModul::OnCorvaleExit() {
  // The bit comes before the wake, so that the turn it causes finds it. Nothing else is done here;
  // the link is taken down in the role's own turn.
  fired_ |= kWokenByExitMutex;
  Wake();
}

// Chooses the path and returns true only if the name alone settled it, without the central client.
// "localhost" gives uses_shortcut 1 and true; a name that only IsClientLocal recognises gives 1
// and false. With the shortcut not allowed the central client is still created, because the
// connection will go through it.
bool CCALClientModul::DecidePath(CCALClientConnectImpl* request) {
  const bool allowed = IsShortcutAllowed();
  if (allowed && IsLocalName(request->network_address)) {
    request->uses_shortcut = 1;
    return true;
  }
  EnsureCorvale(u"ConnectionThreadProc");
  uint32_t local = 0;
  if (allowed && corvale_) {
    BSTR name = SysAllocString(request->network_address ? request->network_address : u"");
    local = corvale_->IsClientLocal(request->protocol_id, name) == S_OK ? 1 : 0;
    SysFreeString(name);
  }
  request->uses_shortcut = local;
  return false;
}

void CCALClientModul::AfterAttempt(CCALClientConnectImpl* request, bool decided_by_name) {
  // uses_shortcut holds the outcome here, not the plan: ConnectItrn clears it when the shortcut
  // refuses the connect.
  if (request->uses_shortcut) {
    // Also after a path chosen by the name: a central client object left
    // from an earlier attempt must not run a shortcut connection down.
    if (corvale_) {
      DropCorvale();
      CloseCorvaleExitMutex();
    }
  } else if (!decided_by_name || corvale_) {
    // Mostly without effect, as EnsureCorvale has opened the watch already. The call is skipped
    // when a shortcut chosen by name has failed and there is no central client to watch.
    OpenCorvaleExitMutex();
  }
}

HRESULT CCALClientModul::ConnectItrn(CCALClientConnectImpl* request) {
  RpcClientTrace(kRpcTraceInfo, kLevel,
                 u"CCALClientModul::ConnectItrn - BEGIN, pCALClientConnectImpl:0x%08X this:0x%08X",
                 Address(request), Address(this));
  if (!request) return E_FAIL;
  UUID service{};
  // Checked before anything is created, so a missing, malformed or null service id leaves the
  // previous RPC object as it was. The cast is needed because UuidFromStringW takes a pointer to
  // non-const text, which it only reads.
  if (!request->service_id ||
      UuidFromStringW(const_cast<RPC_WSTR>(request->service_id), &service) != RPC_S_OK ||
      IsNullServiceId(service)) {
    RpcClientTrace(kRpcTraceWarning, kLevel, u"CCALClientModul::ConnectItrn - Invalid arg");
    return E_INVALIDARG;
  }
  // Read once and kept: a refused shortcut clears uses_shortcut below, while this still says which
  // path was planned.
  const bool shortcut = request->uses_shortcut.load() != 0;
  auto* rpc = new (std::nothrow)
      CClientRPC(nullptr, 1, shortcut ? 1 : 0, request->protocol_id, request->network_address,
                 request->endpoint, request->service_id, request->allocate, request->release);
  if (!rpc) return E_OUTOFMEMORY;
  // This method's own reference. It keeps the object usable after SetClientRPC(nullptr) on the
  // failure path and is given back at the end.
  rpc->AddRef();
  // In place before either path connects, because LocalConnectionHandlerProc gets the object
  // through GetClientRPC, and its connect event may come while the shortcut's Connect is still
  // running.
  SetClientRPC(rpc);
  rpc->SetConnectName(request->connect_name);
  rpc->SetConnectionHandleOnConnect(request->handle);
  // A module that is still registered gets the same number on a retry, so callbacks of earlier
  // attempts and of this one lead to the same module.
  const uint32_t registry_id = ModuleRegistry::Instance().Register(this);
  rpc->SetCALCallback(OnClientRPCNotify, registry_id);
  request->EnableCallbacks(1);
  rpc->ActivateCallbacks();

  HRESULT hr = S_OK;
  if (shortcut) {
    uint32_t server_pid = 0;
    hr = shortcut_ ? shortcut_->Connect(LocalConnectionHandlerProc, registry_id, service,
                                        &server_pid, request->handle)
                   : E_FAIL;
    if (FAILED(hr)) {
      request->uses_shortcut = 0;
      rpc->ClearLocal();
    }
  }
  uint16_t server_id = 0xFFFF, client_id = 0xFFFF, connect_id = 0xFFFF;
  // Entered for the central path and as a second try after a refused shortcut, if a central client
  // exists. With none, a refused shortcut keeps its error and the attempt ends there.
  if ((!shortcut || FAILED(hr)) && corvale_) {
    BSTR name = request->connect_name ? SysAllocString(request->connect_name) : nullptr;
    hr = corvale_->Connect(request->protocol_id, name, rpc,
                           static_cast<LONG>(request->auto_reconnect), &server_id, &client_id,
                           &connect_id);
    SysFreeString(name);
    if (FAILED(hr)) {
      RpcClientTrace(kRpcTraceError, kLevel,
                     u"CCALClientModul::ConnectItrn - Connect through Corvale failed. hr=0x%08X "
                     u"this:0x%08X",
                     hr, Address(this));
    }
  } else if (!shortcut && SUCCEEDED(hr)) {
    // Neither path: the attempt ends after the connect time-out below.
    hr = S_OK;
  }
  if (hr == S_OK) {
    // The calls above only start the connect; this waits up to the request's time-out for its
    // completion. Zero means connected, and any other value is turned into an HRESULT below.
    const uint32_t connected = rpc->IsConnected(request->timeout_ms);
    if (connected != 0) {
      RpcClientTrace(kRpcTraceError, kLevel,
                     u"CCALClientModul::ConnectItrn - Failed: hr=0x%08X this:0x%08X", connected,
                     Address(this));
      if (connected == kRpcConnectTimeout) {
        // Asks uses_shortcut and not the local copy, since the second try may have moved the
        // connect to the central client. The path that was really used is told to drop the connect
        // that was not answered in time.
        if (request->uses_shortcut) {
          if (shortcut_) shortcut_->Disconnect(request->handle);
        } else if (corvale_) {
          corvale_->Disconnect(server_id, client_id, connect_id, FALSE, FALSE);
        }
      }
      hr = FromPlainCode(connected);
    } else {
      rpc->SetConnectionHandle(request->handle);
      // The transport really in use, which may differ from the one asked for; 0 stands for the
      // shortcut, which has none.
      request->protocol_flag_in_use =
          request->uses_shortcut ? 0 : ServerProtocolFlag(rpc);
    }
  }
  // The role also treats every result but S_OK as a failure, so the object must not stay behind
  // for sends.
  if (hr != S_OK) SetClientRPC(nullptr);
  rpc->Release();
  RpcClientTrace(kRpcTraceInfo, kLevel,
                 u"CCALClientModul::ConnectItrn - END, hr:0x%X pCALClientConnectImpl:0x%08X "
                 u"this:0x%08X",
                 hr, Address(request), Address(this));
  return hr;
}

uint32_t CCALClientModul::ServerProtocolFlag(CClientRPC* rpc) {
  uint16_t server_id = 0xFFFF, client_id = 0xFFFF, connect_id = 0xFFFF;
  // Any failure on the way gives 0, which is also the answer for an id outside the table. A server
  // id is needed first, since the question goes to the central client and not to the RPC object.
  if (!corvale_ || FAILED(rpc->GetIDs(&server_id, &client_id, &connect_id))) return 0;
  VARIANT info;
  VariantInit(&info);
  uint32_t flag = 0;
  if (SUCCEEDED(corvale_->GetServerInfo(server_id, 9, &info))) {
    // The id may arrive as an unsigned or a signed 32-bit value; either way 1 becomes flag 2. Any
    // other variant type leaves the flag at 0.
    if (info.vt == VT_UI4) flag = ProtocolFlagFromId(static_cast<uint16_t>(info.ulVal));
    if (info.vt == VT_I4) flag = ProtocolFlagFromId(static_cast<uint16_t>(info.lVal));
  }
  VariantClear(&info);
  return flag;
}

HRESULT CCALClientModul::DisconnectItrn(CCALClientConnectImpl* request, bool send_to_server) {
  RpcClientTrace(kRpcTraceInfo, kLevel,
                 u"CCALClientModul::DisconnectItrn - BEGIN, pCALClientConnectImpl:0x%08X "
                 u"this:0x%08X SendToServer:%d",
                 Address(request), Address(this), send_to_server ? 1 : 0);
  if (!request || (!request->uses_shortcut && !corvale_)) {
    // Without the central communication client there is nobody to tell;
    // the object's threads still end.
    if (CClientRPC* rpc = GetClientRPC()) {
      SetClientRPC(nullptr);
      rpc->Disconnect();
      rpc->Release();
    }
    return E_FAIL;
  }
  CClientRPC* rpc = GetClientRPC();
  if (!rpc) return E_FAIL;
  HRESULT hr = S_OK;
  if (request->uses_shortcut) {
    hr = rpc->Disconnect();
    // Reached only if the object closed without error. The shortcut knows the connection by the
    // caller's handle, not by the three ids of the central path.
    if (SUCCEEDED(hr) && shortcut_) hr = shortcut_->Disconnect(request->handle);
    SetClientRPC(nullptr);
  } else {
    SetClientRPC(nullptr);
    uint16_t server_id = 0xFFFF, client_id = 0xFFFF, connect_id = 0xFFFF;
    // Each step runs only if the one before succeeded. The ids are read while the object is still
    // connected, because the last step needs them to name the connection to the central client.
    hr = rpc->GetIDs(&server_id, &client_id, &connect_id);
    if (SUCCEEDED(hr)) hr = rpc->Disconnect();
    // Cuts the references that other processes hold on the object through COM, so the central
    // client cannot call into it any more and cannot keep it alive.
    if (SUCCEEDED(hr)) hr = CoDisconnectObject(static_cast<ICorvaleNotify*>(rpc), 0);
    if (SUCCEEDED(hr)) {
      hr = corvale_->Disconnect(server_id, client_id, connect_id, send_to_server ? TRUE : FALSE,
                                FALSE);
    }
    // The chain may have stopped before the object was disconnected, for instance in GetIDs;
    // without this call its threads would stay.
    if (FAILED(hr)) rpc->Disconnect();
  }
  rpc->Release();
  RpcClientTrace(kRpcTraceInfo, kLevel,
                 u"CCALClientModul::DisconnectItrn - END, hr:0x%X pCALClientConnectImpl:0x%08X "
                 u"this:0x%08X",
                 hr, Address(request), Address(this));
  return hr;
}
// --- Notifications --------------------------------------------------------------------------

HRESULT CCALClientModul::CallCallback(uint16_t event, void* data, uint32_t length, void* reserved1,
                                      void* reserved2, bool* called) {
  *called = false;
  CCALClientConnectImpl* request = GetCurrentRequest();
  if (!request) return E_FAIL;
  HRESULT hr = E_FAIL;
  // BeginCallback and EndCallback enclose the call, so that Close can wait for callbacks still
  // running. request_lock_ is not held meanwhile; the reference alone keeps the request. called
  // lets the notification tell a callback that failed from one that was not made.
  if (CalEventCallback callback = request->BeginCallback()) {
    *called = true;
    hr = callback(handle_.load(), event, request->caller_context, data, length, reserved1,
                  reserved2);
    request->EndCallback();
  }
  request->Release();
  return hr;
}

HRESULT CCALClientModul::OnClientRPCNotify(uint32_t, HandlerRecord* record) {
  if (!record) return E_FAIL;
  // The context is the registry number, not a pointer. After Close has unregistered the module the
  // lookup fails and the notification ends here; otherwise the new reference keeps the module
  // through the callback.
  CCALClientModul* module = ModuleRegistry::Instance().Find(static_cast<uint32_t>(record->Context));
  if (!module) return E_FAIL;
  HRESULT hr = E_FAIL;
  bool called = false;
  switch (record->Kind) {
    case CS_CONNECT:
      // Up before the caller hears of it, so that it may send at once.
      SetEvent(module->connected_);
      // Written before the event is set, because NextWaitResult reads it as soon as it has taken
      // the signal.
      module->last_notice_ = LinkNotice::kConnected;
      SetEvent(module->connected_notice_);
      module->Wake();
      hr = module->CallCallback(CAL_EVENT_CONNECTED, nullptr, 0, nullptr, nullptr, &called);
      // If no callback could be made, the connect still counts as accepted; if one was made, its
      // own result goes back to the RPC object.
      if (!called) hr = S_OK;
      break;
    case CS_DISCONNECT:
    case CS_C_SERVER_RUNDOWN:
      // Down before the caller hears of it: its sends fail from now on, and
      // a connected notice still waiting for the connection thread is
      // dropped.
      ResetEvent(module->connected_);
      module->last_notice_ = LinkNotice::kEnded;
      // The caller hears of the end before the connection thread is given
      // it: without automatic reconnect that thread closes the connection
      // and drops the current request, which carries the caller's
      // callback, so a callback made after it would never reach the caller.
      hr = module->CallCallback(CAL_EVENT_CONNECTION_LOST, nullptr, 0, nullptr, nullptr, &called);
      SetEvent(module->rundown_);
      module->Wake();
      if (EndHandedHook hook = g_end_handed_hook.load()) hook(module);
      break;
    case CS_C_DATA: {
      void* data = record->DataHolder ? record->DataHolder->Data : nullptr;
      const uint32_t length = record->DataHolder ? record->DataHolder->Length : 0;
      ResultBlock* answer = record->ResultHolder ? *record->ResultHolder : nullptr;
      // Without a result block both extra pointers are null, and the callback has nowhere to put
      // an answer.
      hr = module->CallCallback(CAL_EVENT_DATA, data, length, answer ? &answer->Data : nullptr,
                                answer, &called);
      break;
    }
    default:
      break;
  }
  module->Release();
  return hr;
}

HRESULT CCALClientModul::LocalConnectionHandlerProc(uint64_t registry_id, uint32_t server_pid,
                                                    uint32_t receiver_pid, uint16_t connect_id,
                                                    uint16_t event) {
  CCALClientModul* module = ModuleRegistry::Instance().Find(static_cast<uint32_t>(registry_id));
  if (!module) return E_FAIL;
  HRESULT hr = E_FAIL;
  // An event addressed to another process is dropped with E_FAIL before the RPC object is touched.
  // The same result is returned when the module has no RPC object.
  if (receiver_pid != GetCurrentProcessId()) {
    RpcClientTrace(kRpcTraceWarning, kLevel,
                   u"CCALClientModul::LocalConnectionHandlerProc - ProcessID mismatch ! CurPID %d "
                   u"<-> receivedPID %d",
                   GetCurrentProcessId(), receiver_pid);
  } else if (CClientRPC* rpc = module->GetClientRPC()) {
    switch (event) {
      case CAL_LOCALEVENT_CONNECT:
        RpcClientTrace(kRpcTraceInfo, kLevel,
                       u"CCALClientModul::LocalConnectionHandlerProc - CAL_LOCALEVENT_CONNECT "
                       u"pClientRPC:0x%08X",
                       Address(rpc));
        // The ids come first, so that the object knows its peer when OnConnect announces the
        // connection; if they are refused, no connect is announced.
        hr = rpc->SetLocalIDs(server_pid, connect_id);
        if (SUCCEEDED(hr)) hr = rpc->OnConnect(TRUE);
        break;
      case CAL_LOCALEVENT_DISCONNECT:
        RpcClientTrace(kRpcTraceInfo, kLevel,
                       u"CCALClientModul::LocalConnectionHandlerProc - CAL_LOCALEVENT_DISCONNECT "
                       u"pClientRPC:0x%08X",
                       Address(rpc));
        hr = rpc->OnDisconnect();
        break;
      case CAL_LOCALEVENT_RUNDOWN:
        RpcClientTrace(kRpcTraceInfo, kLevel,
                       u"CCALClientModul::LocalConnectionHandlerProc - CAL_LOCALEVENT_RUNDOWN "
                       u"pClientRPC:0x%08X",
                       Address(rpc));
        hr = rpc->OnRundown();
        break;
      default:
        break;
    }
    rpc->Release();
  }
  module->Release();
  return hr;
}

// --- Sends and information -------------------------------------------------------------------

HRESULT CCALClientModul::SendSync(uint32_t compress, const void* data, uint32_t length,
                                  void** answer_data, uint32_t* answer_length) {
  if (!IsUp()) return E_ABORT;
  // The link may go down between the two checks, so a null object is an ordinary case and gives
  // the same E_ABORT.
  CClientRPC* rpc = GetClientRPC();
  if (!rpc) return E_ABORT;
  if (rpc->IsChannelThread()) {
    // The answer would come on this very thread.
    rpc->Release();
    RpcClientTrace(kRpcTraceError, kLevel,
                   u"CCALClientModul::SendSync - called on the thread that delivers answers");
    return HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);
  }
  const uint16_t send_id = SendIdCounter::Next();
  ClientSendRequest* request =
      NewClientSendRequest(handle_.load(), kRpcKindClientSync, compress, data, length, send_id);
  // If the request could not be built, the record stays null as well, so one branch serves both
  // failures.
  auto* record = request ? new (std::nothrow) CClientSyncEvent(0, send_id) : nullptr;
  if (!record) {
    FreeClientSendRequest(request);
    rpc->Release();
    return E_OUTOFMEMORY;
  }
  record->AddRef();
  // The answer lands in variables of this call, and reaches the caller only
  // when the call completed in time.
  uint8_t* answer = nullptr;
  uint32_t answer_bytes = 0;
  record->SetTargets(&answer, &answer_bytes, nullptr);
  const HANDLE answered = record->BindCallerEvent();
  HRESULT hr = S_OK;
  {
    // Before the send: the answer may come at once. Given back before the
    // connection's reference goes.
    CClientRPC::AnswerWait wait(rpc);
    // The request passes to the RPC object only with S_OK; on any other result it still belongs to
    // this method and is freed in the else branch.
    hr = rpc->SendDataToServer(request, record);
    if (hr == S_OK) {
      for (;;) {
        const DWORD result = wait.Wait(answered, sync_call_timeout_);
        if (result == WAIT_OBJECT_0) {
          hr = record->GetResult();
          break;
        }
        DWORD debug = 0;
        if (result == WAIT_TIMEOUT && IsTimeoutIgnored(&debug)) continue;
        // Needed before this call returns, because the record points at local variables that a
        // late answer would otherwise write to.
        record->Cancel();
        hr = result == WAIT_TIMEOUT ? CAL_E_TIMEOUT : E_FAIL;
        break;
      }
      // Forgotten targets: nothing writes into answer and answer_bytes now.
      record->Lock();
      uint8_t* delivered = answer;
      const uint32_t delivered_bytes = answer_bytes;
      record->Unlock();
      if (SUCCEEDED(hr) && answer_data) {
        *answer_data = delivered;
        if (answer_length) *answer_length = delivered_bytes;
      } else {
        // A caller that passed no answer_data still learns the length of a successful answer.
        if (answer_length && SUCCEEDED(hr)) *answer_length = delivered_bytes;
        // Gives back a block the caller does not take over: no answer_data was passed, the result
        // was a failure, or the answer arrived between the time-out and Cancel.
        rpc->ReleaseBlock(delivered);
      }
    } else {
      FreeClientSendRequest(request);
    }
  }
  record->Release();
  rpc->Release();
  return hr;
}

HRESULT CCALClientModul::SendAsync(uint32_t compress, const void* data, uint32_t length,
                                   uint32_t user_value, CalSendCompletion completion,
                                   uint64_t caller_context) {
  if (!IsUp()) return E_ABORT;
  CClientRPC* rpc = GetClientRPC();
  if (!rpc) return E_ABORT;
  const uint16_t send_id = SendIdCounter::Next();
  // With a completion the send goes out as the kind that is answered, since the answer is what
  // triggers it. Without one it is sent as asynchronous and has no record.
  ClientSendRequest* request =
      NewClientSendRequest(handle_.load(), completion ? kRpcKindClientSync : kRpcKindAsync,
                           compress, data, length, send_id);
  if (!request) {
    rpc->Release();
    return E_OUTOFMEMORY;
  }
  CClientSyncEvent* record = nullptr;
  if (completion) {
    record = new (std::nothrow) CClientSyncEvent(0, send_id);
    if (!record) {
      FreeClientSendRequest(request);
      rpc->Release();
      return E_OUTOFMEMORY;
    }
    record->SetCompletion(user_value, completion, caller_context);
    record->AddRef();
  }
  // Returns once the send is handed over, without waiting. The result speaks only of that step;
  // the server's answer comes through the completion.
  const HRESULT hr = rpc->SendDataToServer(request, record);
  if (hr != S_OK) FreeClientSendRequest(request);
  if (record) record->Release();
  rpc->Release();
  return hr;
}

HRESULT CCALClientModul::GetConnectionInfo(uint32_t kind, void** out) {
  CCALClientConnectImpl* request = GetCurrentRequest();
  if (!request || !request->allocate) {
    if (request) request->Release();
    return E_FAIL;
  }
  HRESULT hr = E_FAIL;
  // Answered from the request alone, so it also works while the link is down or still being made;
  // the other kinds need a live connection over the central client.
  if (kind == 1) {
    auto* description =
        static_cast<CalConnectionDescription*>(request->allocate(sizeof(CalConnectionDescription)));
    if (description) {
      std::memset(description, 0, sizeof *description);
      CopyCut(description->ConnectName, request->connect_name, 128);
      CopyCut(description->NetworkAddress, request->network_address, 15);
      CopyCut(description->Endpoint, request->endpoint, 128);
      description->ProtocolFlag = request->protocol_flag_in_use.load();
      *out = description;
      hr = S_OK;
    }
  } else if ((kind == 2 || kind == 3) && out) {
    hr = GetTransportInfo(kind == 2 ? 7 : 8, request, out);
  }
  request->Release();
  return hr;
}

HRESULT CCALClientModul::GetTransportInfo(uint32_t info_type, CCALClientConnectImpl* request,
                                          void** out) {
  // Transport information comes from the central communication client; a
  // connection over the local shortcut has no server id there.
  if (!IsUp() || request->uses_shortcut) return E_FAIL;
  CClientRPC* rpc = GetClientRPC();
  if (!rpc) return E_FAIL;
  // A thread that has an apartment already keeps it.
  CCoInit apartment(COINIT_MULTITHREADED);
  uint16_t server_id = 0xFFFF, client_id = 0xFFFF, connect_id = 0xFFFF;
  HRESULT hr = rpc->GetIDs(&server_id, &client_id, &connect_id);
  // 0xFFFF is the preset value, so finding it after a successful GetIDs means that the object has
  // no server id to ask about.
  if (SUCCEEDED(hr) && server_id == 0xFFFF) hr = E_FAIL;
  IQvEPhysRPCClientPAL* corvale = nullptr;
  if (SUCCEEDED(hr)) {
    // A separate instance for this call: corvale_ has no lock and is used within the role's turns,
    // while this runs on a caller's thread.
    hr = CoCreateInstance(CLSID_QvEPhysRPCClient, nullptr, CLSCTX_LOCAL_SERVER,
                          IID_IQvEPhysRPCClientPAL, reinterpret_cast<void**>(&corvale));
    if (FAILED(hr)) {
      corvale = nullptr;
      RpcClientTrace(kRpcTraceError, kLevel,
                     u"CCALClientModul::GetConnectionInfo Failed to create Corvale instance hr: "
                     u"0x%08X",
                     hr);
    }
  }
  if (SUCCEEDED(hr)) {
    auto* value = static_cast<uint32_t*>(rpc->AllocateBlock(sizeof(uint32_t)));
    if (!value) {
      hr = E_OUTOFMEMORY;
    } else {
      VARIANT info;
      VariantInit(&info);
      *value = 0;
      // A query that fails or answers with another type leaves the value at 0, and the call still
      // succeeds.
      if (SUCCEEDED(corvale->GetServerInfo(server_id, info_type, &info)) && info.vt == VT_UI4) {
        *value = info.ulVal;
      }
      VariantClear(&info);
      *out = value;
      hr = S_OK;
    }
  }
  // Released explicitly, so that the interface pointer is gone before apartment leaves its scope
  // at the return.
  if (corvale) corvale->Release();
  rpc->Release();
  return hr;
}
