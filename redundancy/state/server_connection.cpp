#include "redundancy/state/server_connection.h"

#include "redundancy/state/notify_pool.h"

#include <algorithm>

#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/kernel/waitable_timer.h"
#include "platform/thread/thread.h"
#include "platform/base/win_time.h"
#include "redundancy/control/telegram/telegram_codec.h"
#include "redundancy/rpc/rpc_client_dll.h"
#include "redundancy/state/client_request.h"
#include "redundancy/state/mossgrave_module.h"
#include "redundancy/state/notify_pool.h"
#include "redundancy/state/state_message.h"
#include "redundancy/state/state_pair.h"

namespace zyl::redundancy::mossgrave {

// A connection event as the RPC thread receives it.
struct CServerConnection::StatusRecord {
  DWORD event = 0;
  std::u16string host;
};

namespace {

constexpr DWORD kRetriggerStopWaitMs = 10000;
constexpr DWORD kRpcThreadStopWaitMs = 5000;
// Unreachable periods before the watchdog acts (then every 12 periods).
constexpr int kUnreachablePeriods = 11;

std::string Utf8(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

const char* OkText(bool ok) { return ok ? "OK" : "FALSE"; }

unsigned Id(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

CServerConnection::CServerConnection(CServiceModule* module, const std::u16string& host)
    : module_(module), host_(host), host8_(Utf8(host)) {
  module_->Trace(kEventLevel, "SvrCon::c'tor[%X:%s]", Id(this), host8_.empty() ? "-" : host8_.c_str());
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  const LONG period = static_cast<LONG>(module_->settings().SyncTimeout / 2);
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(period) * 10000;
  if (timer_ == nullptr || !SetWaitableTimer(timer_, &due, period, nullptr, nullptr, FALSE))
    module_->Trace(kErrorLevel, "SvrCon::c'tor[%X] - create Retrigger timer FAILED", Id(this));
  rpc_running_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

std::shared_ptr<CServerConnection> CServerConnection::Create(CServiceModule* module, const std::u16string& host) {
  std::shared_ptr<CServerConnection> c(new CServerConnection(module, host));
  auto* retrigger_ref = new std::shared_ptr<CServerConnection>(c);
  module->ThreadStarted();
  c->retrigger_thread_ = CreateThread(nullptr, 0, &CServerConnection::ThreadMain<&CServerConnection::ReTrgThread>, retrigger_ref,
                                      CREATE_SUSPENDED, nullptr);
  if (c->retrigger_thread_ == nullptr) {
    delete retrigger_ref;
    module->ThreadEnded();
    module->Trace(kErrorLevel, "SvrCon::c'tor[%X] - start RetriggerThread FAILED", Id(c.get()));
  }
  auto* rpc_ref = new std::shared_ptr<CServerConnection>(c);
  module->ThreadStarted();
  c->rpc_thread_ = CreateThread(nullptr, 0, &CServerConnection::ThreadMain<&CServerConnection::RPCThread>, rpc_ref, 0, nullptr);
  if (c->rpc_thread_ == nullptr) {
    delete rpc_ref;
    module->ThreadEnded();
    module->Trace(kErrorLevel, "SvrCon::c'tor[%X] - start RPCThread FAILED", Id(c.get()));
  } else {
    // No bound: the thread sets it before anything else it does.
    HANDLE either[2] = {c->rpc_running_, c->rpc_thread_};
    WaitForMultipleObjects(2, either, FALSE, INFINITE);
  }
  if (c->retrigger_thread_ != nullptr) ResumeThread(c->retrigger_thread_);
  return c;
}

template <void (CServerConnection::*Body)()>
DWORD CServerConnection::ThreadMain(LPVOID handover) {
  std::unique_ptr<std::shared_ptr<CServerConnection>> self(static_cast<std::shared_ptr<CServerConnection>*>(handover));
  CServiceModule* module = (*self)->module_;
  ((**self).*Body)();
  self.reset();
  module->ThreadEnded();
  return 0;
}

void CServerConnection::Close() {
  module_->Trace(kEventLevel, "SvrCon::d'tor[%X:%s]", Id(this), host8_.c_str());
  if (timer_ != nullptr) CancelWaitableTimer(timer_);
  SetEvent(stop_event_);
  // A period's sends and its reconnect can block on the link: a thread past
  // its limit is left with its own reference, and the RPC client it may be
  // using is deleted with the last reference instead of here.
  bool ended = true;
  if (retrigger_thread_ != nullptr && WaitForSingleObject(retrigger_thread_, kRetriggerStopWaitMs) != WAIT_OBJECT_0) {
    module_->Trace(kErrorLevel,
                   "SvrCon::d'tor[%p:%s] - wait finish RetriggerThread timed out (10s) -> left to end on its own", this,
                   host8_.c_str());
    ended = false;
  }
  if (DWORD rpc = rpc_thread_id_.load()) PostThreadMessageW(rpc, WM_QUIT, 0, 0);
  if (rpc_thread_ != nullptr && WaitForSingleObject(rpc_thread_, kRpcThreadStopWaitMs) != WAIT_OBJECT_0) {
    module_->Trace(kErrorLevel, "SvrCon::d'tor[%p:%s] - wait finish RPCThread timed out (5s)  -> left to end on its own",
                   this, host8_.c_str());
    ended = false;
  }
  if (ended) Shutdown();
}

CServerConnection::~CServerConnection() {
  {
    std::lock_guard<std::mutex> hold(startup_lock_);
    client_ptr_.store(nullptr);
    client_.reset();
  }
  for (HANDLE h : {stop_event_, timer_, rpc_running_, rpc_thread_, retrigger_thread_})
    if (h != nullptr) CloseHandle(h);
}

void CServerConnection::Startup() {
  std::lock_guard<std::mutex> hold(startup_lock_);
  if (started_) return;
  auto client = std::make_unique<CRPCClientDLL>(module_->rpc_library(), 1, host_.c_str(), 0, nullptr);
  client->set_thread_wait_ms(kRpcThreadStopWaitMs);
  client->SetDiagnosis(module_->diagnosis());
  client->SetCallback(&CServerConnection::RPCCallback, this);
  client_ptr_.store(client.get());
  client_ = std::move(client);
  const bool connected = client_->Connect() != FALSE;
  module_->Trace(kEventLevel, "SvrCon::Startup[%X:%s] - %s, Connect:%s", Id(this), host8_.c_str(),
                 Utf8(client_->interface_uuid()).c_str(), OkText(connected));
  started_ = true;
}

void CServerConnection::Shutdown() {
  std::lock_guard<std::mutex> hold(startup_lock_);
  if (!started_) return;
  client_ptr_.store(nullptr);
  client_.reset();
  started_ = false;
}

bool CServerConnection::IsConnected() {
  CRPCClientDLL* client = client_ptr_.load();
  return client != nullptr && client->IsConnected();
}

void CServerConnection::LaunchConnect() {
  if (CRPCClientDLL* client = client_ptr_.load()) client->CreateConnectThread();
}

bool CServerConnection::Disconnect() {
  CRPCClientDLL* client = client_ptr_.load();
  return client != nullptr && client->Disconnect();
}

bool CServerConnection::SendData2Server() {
  CRPCClientDLL* client = client_ptr_.load();
  if (client == nullptr) return false;
  BYTE version[4];
  for (int i = 0; i < 4; ++i) version[i] = static_cast<BYTE>(kMossgraveVersion >> (8 * i));
  RPCDataRecord version_record{kRpcIsRsVersion, 4, version};
  client->SendData(&version_record, client->connection_id(), 0);
  std::u16string name = module_->computer_name().substr(0, kMaxHostNameLength);
  std::vector<BYTE> bytes;
  const HRESULT hr = EncodeForPeer(name.c_str(), &bytes, AnnounceAsUtf16(peer_version_.load()));
  if (FAILED(hr)) {
    module_->Trace(kErrorLevel, "SvrCon::SendData2Server[%X:%s] - Encoding error:0x%X, %s", Id(this),
                   host8_.c_str(), static_cast<unsigned>(hr), Utf8(name).c_str());
    return false;
  }
  RPCDataRecord name_record{kRpcIsMc, static_cast<DWORD>(bytes.size()), bytes.data()};
  bool sent = client->SendData(&name_record, client->connection_id(), 0) != FALSE;
  if (sent) sent = client->SendData(&version_record, client->connection_id(), 0) != FALSE;
  return sent;
}

bool CServerConnection::Announce2Server() {
  if (!IsConnected()) return false;
  {
    std::lock_guard<std::recursive_mutex> hold(state_lock_);
    if (flags_ & kAnnounced) return true;
  }
  const bool sent = SendData2Server();
  {
    std::lock_guard<std::recursive_mutex> hold(state_lock_);
    if (sent)
      flags_ |= kAnnounced;
    else
      flags_ &= ~kAnnounced;
  }
  module_->Trace(kEventLevel, "SvrCon::Announce2Server[%X:%s] - %s", Id(this), host8_.c_str(), OkText(sent));
  return sent;
}

bool CServerConnection::AddRequest(CClientRequest* request) {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  idle_count_.store(0);
  if (request_set_.count(request) != 0) return true;
  if (!SameHostName(request->pc1(), host_) && !SameHostName(request->pc2(), host_)) return false;
  requests_.push_back(request);
  request_set_.insert(request);
  module_->Trace(kEventLevel, "SvrCon::AddRequest[%X:%s] ClieReq %X (N = %d)", Id(this), host8_.c_str(),
                 static_cast<unsigned>(request->id()), static_cast<int>(requests_.size()));
  return true;
}

bool CServerConnection::RemoveReq(CClientRequest* request) {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  if (retrigger_set_.erase(request) != 0)
    retrigger_.erase(std::remove(retrigger_.begin(), retrigger_.end(), request), retrigger_.end());
  retrigger_wanted_ = !retrigger_.empty();
  if (request_set_.erase(request) == 0) return false;
  requests_.erase(std::find(requests_.begin(), requests_.end(), request));
  module_->Trace(kEventLevel, "SvrCon::RemoveReq[%X:%s] ClieReq %X %s (N = %d)", Id(this), host8_.c_str(),
                 static_cast<unsigned>(request->id()), "removed", static_cast<int>(requests_.size()));
  return true;
}

bool CServerConnection::SetRetrigger(CClientRequest* request, bool add) {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  if (request_set_.count(request) == 0) return false;
  const bool listed = retrigger_set_.count(request) != 0;
  bool changed = false;
  if (add && !listed) {
    retrigger_.push_back(request);
    retrigger_set_.insert(request);
    changed = true;
  } else if (!add && listed) {
    retrigger_.erase(std::find(retrigger_.begin(), retrigger_.end(), request));
    retrigger_set_.erase(request);
    changed = true;
  }
  retrigger_wanted_ = !retrigger_.empty();
  return changed;
}

bool CServerConnection::InitialNotify(CClientRequest* request) {
  if (IsConnected()) {
    bool announced;
    {
      std::lock_guard<std::recursive_mutex> hold(state_lock_);
      announced = (flags_ & kAnnounced) != 0;
    }
    if (!announced && SendData2Server()) {
      std::lock_guard<std::recursive_mutex> hold(state_lock_);
      flags_ |= kAnnounced;
    }
    bool answered;
    {
      std::lock_guard<std::recursive_mutex> hold(state_lock_);
      answered = (flags_ & kAnswered) != 0;
    }
    if (answered) {
      PostServerInfoToClientRequest(request);
      return true;
    }
    SetRetrigger(request, true);
    return true;
  }
  module_->Trace(kEventLevel,
                 "SvrCon::InitialNotify[%X:%s] - Not connected -> brodacast RSEI_DISCONNECTED for ClieReq %X",
                 Id(this), host8_.c_str(), static_cast<unsigned>(request->id()));
  PostServerInfoToClientRequest(request);
  return true;
}

void CServerConnection::PostServerInfoToClientRequest(CClientRequest* request) { PostServerInfo(&request, 1); }

void CServerConnection::PostServerInfo(CClientRequest* const* requests, size_t count) {
  auto info = std::make_shared<ServerStateInfo>();
  std::vector<std::shared_ptr<CClientRequest>> schedule;
  schedule.reserve(count);
  // One record for all: taken and queued under the state lock, so that the
  // requests get the states in the order they changed.
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  info->host = host_;
  info->has_list = has_list_;
  info->applications = applications_;
  info->state = state_;
  info->flags = flags_;
  const std::shared_ptr<const ServerStateInfo> record = std::move(info);
  for (size_t i = 0; i < count; ++i)
    if (!requests[i]->Post(record, &schedule))
      module_->Trace(kErrorLevel,
                     "SvrCon::PostServerInfoToClientRequest[%X:%s] - ClieReq::NotifyThread[TID:%X] not responding !",
                     Id(this), host8_.c_str(), static_cast<unsigned>(requests[i]->thread_id()));
  if (!schedule.empty() && !module_->notify_pool().Schedule(schedule))
    module_->Trace(kErrorLevel, "SvrCon::PostServerInfoToClientRequest[%X:%s] - notification pool not running !",
                   Id(this), host8_.c_str());
}

void CServerConnection::PostServerInfoToAll() { PostServerInfo(requests_.data(), requests_.size()); }

int32_t CServerConnection::state() {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  return state_;
}
WORD CServerConnection::flags() {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  return flags_;
}
bool CServerConnection::reachable() {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  return reachable_;
}
size_t CServerConnection::request_count() {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  return requests_.size();
}
std::u16string CServerConnection::applications() {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  return has_list_ ? applications_ : std::u16string();
}
bool CServerConnection::HasRequest(CClientRequest* request) {
  std::lock_guard<std::recursive_mutex> hold(state_lock_);
  return request_set_.count(request) != 0;
}

void CServerConnection::Lose(const char* why) {
  if (why != nullptr) module_->Trace(kPeriodicLevel, "%s", why);
  flags_ &= ~(kAnnounced | kAnswered);
  patience_ = 0;
  has_list_ = false;
  applications_.clear();
  state_ = RSEI_DISCONNECTED;
  PostServerInfoToAll();
}

// ---- RPC side ----

BOOL CServerConnection::RPCCallback(DWORD, const RPCDataRecord* record, void* user) {
  auto* self = static_cast<CServerConnection*>(user);
  if (self == nullptr || record == nullptr) return FALSE;
  return self->Receive(*record);
}

BOOL CServerConnection::Receive(const RPCDataRecord& record) {
  if (client_ptr_.load() == nullptr) return FALSE;
  const DWORD rpc = rpc_thread_id_.load();
  if (record.length == 0 && record.data == nullptr) {
    auto* status = new StatusRecord{record.kind, host_};
    if (rpc == 0 || !PostThreadMessageW(rpc, WM_RPC_STATUS, 0, reinterpret_cast<LPARAM>(status))) {
      delete status;
      module_->Trace(kErrorLevel, "SvrCon::RPC_CB_Proc - PostMessage FAILED!");
      return FALSE;
    }
    return TRUE;
  }
  if (record.data == nullptr || record.length == 0) {
    module_->Trace(kErrorLevel,
                   "SvrCon::RPC_CB_Proc[%X:%s] - INVALID datagram (dwData=%u, lpData=0x%x cbData=%u) -> discarding",
                   Id(this), host8_.c_str(), record.kind, Id(record.data), record.length);
    return TRUE;
  }
  switch (record.kind) {
    case kRpcIsMc: {
      last_receive_.store(std::max<DWORD>(GetTickCount(), 1));
      auto text = std::make_unique<std::u16string>();
      const HRESULT hr = DecodeTelegram(record.data, record.length, text.get());
      if (hr != S_OK && hr != kTelegramNoHeader) {
        module_->Trace(kErrorLevel, "SvrCon::RPC_CB_Procc[%X:%s] - Telegram decoding-error: hr=0x%X, %s",
                       Id(this), host8_.c_str(), static_cast<unsigned>(hr), "dropped");
        return FALSE;
      }
      // The text ends at its terminating zero.
      text->resize(std::u16string(text->c_str()).size());
      if (rpc == 0 || !PostThreadMessageW(rpc, WM_RPC_DATA, record.length,
                                          reinterpret_cast<LPARAM>(text.get()))) {
        module_->Trace(kErrorLevel, "SvrCon::RPC_CB_Proc[%X:%s] - RPC_IS_MC PostMessage FAILED!", Id(this),
                       host8_.c_str());
        return FALSE;
      }
      text.release();
      return TRUE;
    }
    case kRpcIsMcVersion: {
      DWORD version = 0;
      // A record shorter than the number it carries is dropped.
      if (!ReadVersionRecord(record.data, record.length, &version)) {
        module_->Trace(kErrorLevel, "SvrCon::RPC_CB_Proc[%X:%s] - short RPC_IS_MC_VERSION (%u bytes) -> discarding",
                       Id(this), host8_.c_str(), record.length);
        return FALSE;
      }
      last_receive_.store(std::max<DWORD>(GetTickCount(), 1));
      if (peer_version_.exchange(version) != version)
        module_->Trace(kEventLevel, "SvrCon::RPC_CB_Proc[%X:%s] - received initial RPC_IS_MC_VERSION %X", Id(this),
                       host8_.c_str(), static_cast<unsigned>(version));
      return TRUE;
    }
    default:
      module_->Trace(kErrorLevel, "SvrCon::RPC_CB_Proc[%X:%s] - unassigned datagram (dwData=%u) -> discarding",
                     Id(this), host8_.c_str(), record.kind);
      return FALSE;
  }
}

void CServerConnection::RPCThread() {
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  rpc_thread_id_.store(GetCurrentThreadId());
  SetEvent(rpc_running_);
  try {
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_RPC_STATUS) {
        std::unique_ptr<StatusRecord> status(reinterpret_cast<StatusRecord*>(msg.lParam));
        if (status->event == 1) {
          const bool announced = Announce2Server();
          module_->Trace(kEventLevel, "SvrCon::RPCThread[%X:%s] - WM_RPC_STATUS:CS_CONNECT, Announce2Server:%s",
                         Id(this), host8_.c_str(), OkText(announced));
          std::lock_guard<std::recursive_mutex> hold(state_lock_);
          reachable_ = true;
        } else if (status->event == 2 || status->event == 4) {
          module_->Trace(kEventLevel, status->event == 2 ? "SvrCon::RPCThread[%X:%s] - WM_RPC_STATUS:CS_DISCONNECT"
                                                         : "SvrCon::RPCThread[%X:%s] - WM_RPC_STATUS:CS_C_SERVER_RUNDOWN",
                         Id(this), host8_.c_str());
          {
            std::lock_guard<std::recursive_mutex> hold(state_lock_);
            peer_version_.store(0);
            reachable_ = false;
            Lose(nullptr);
          }
          module_->RequestStatusDocument();
        } else {
          module_->Trace(kEventLevel, "SvrCon::RPCThread[%X:%s] - WM_RPC_STATUS:%d - unhandled status datagram",
                         Id(this), host8_.c_str(), static_cast<int>(status->event));
        }
      } else if (msg.message == WM_RPC_DATA) {
        std::unique_ptr<std::u16string> text(reinterpret_cast<std::u16string*>(msg.lParam));
        OnData(*text, static_cast<DWORD>(msg.wParam));
      } else {
        DispatchMessageW(&msg);
      }
    }
    module_->Trace(kEventLevel, "SvrCon::RPCThread[%X:%s] - done", Id(this), host8_.c_str());
  } catch (...) {
    module_->Trace(kErrorLevel, "SvrCon::RPCThread[%X:%s] - !!! EXCEPTIONAL EXIT !!!", Id(this), host8_.c_str());
  }
  // Records that came after the quit are freed here.
  MSG left{};
  while (PeekMessageW(&left, nullptr, WM_RPC_STATUS, WM_RPC_DATA, PM_REMOVE)) {
    if (left.message == WM_RPC_STATUS)
      delete reinterpret_cast<StatusRecord*>(left.lParam);
    else
      delete reinterpret_cast<std::u16string*>(left.lParam);
  }
}

void CServerConnection::OnData(const std::u16string& text, DWORD bytes) {
  StateMessage message;
  bool accepted;
  {
    std::lock_guard<std::recursive_mutex> hold(state_lock_);
    accepted = ParseStateMessage(text, host_, &message);
    if (accepted) {
      has_list_ = message.has_list;
      applications_ = message.application_list;
      state_ = message.state;
      flags_ |= kAnswered;
      reachable_ = true;
      PostServerInfoToAll();
    }
  }
  if (accepted) module_->RequestStatusDocument();
  module_->Trace(kEventLevel, "SvrCon::RPCThread[%X:%s] - WM_RPC_DATA RSS:%s, %u bytes recv: '%s'", Id(this),
                 host8_.c_str(), OkText(accepted), static_cast<unsigned>(bytes), Utf8(text).c_str());
}

// ---- retrigger thread ----

void CServerConnection::ReTrgThread() {
  int wait_count = 0;
  int unreachable_count = 0;
  try {
    for (;;) {
      HANDLE handles[2] = {stop_event_, timer_};
      const DWORD which = WaitForMultipleObjects(timer_ != nullptr ? 2 : 1, handles, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0 + 1) {
        {
          std::lock_guard<std::recursive_mutex> hold(state_lock_);
          if (timer_ != nullptr) CancelWaitableTimer(timer_);
        }
        module_->Trace(kEventLevel, "SvrCon::ReTrgThread[%X:%s] - done", Id(this), host8_.c_str());
        return;
      }
      RetriggerPeriod(&wait_count, &unreachable_count);
    }
  } catch (...) {
    module_->Trace(kErrorLevel, "SvrCon::ReTrgThread[%X:%s] !! EXCEPTIONAL EXIT !!", Id(this), host8_.c_str());
  }
}

void CServerConnection::RetriggerPeriod(int* wait_count, int* unreachable_count) {
  const MossgraveSettings& settings = module_->settings();
  const DWORD now = GetTickCount();
  const DWORD last = last_receive_.load();
  const DWORD version = peer_version_.load();
  bool reachable;
  size_t requests;
  {
    std::lock_guard<std::recursive_mutex> hold(state_lock_);
    reachable = reachable_;
    requests = requests_.size();
  }
  // Idle check: periods without a request.
  if (requests == 0 && settings.ServerTTL != kServerTTLInfinite) {
    const DWORD idle = idle_count_.load();
    if (idle >= settings.ServerTTL) {
      module_->Trace(kPeriodicLevel, "SvrCon::ReTrgThread[%X:%s] - TTL=%d expired -> WM_CLEANUP", Id(this),
                     host8_.c_str(), static_cast<int>(settings.ServerTTL - idle));
      module_->PostToMain(WM_CLEANUP, 0, 0);
    } else {
      idle_count_.fetch_add(1);
      module_->Trace(kPeriodicLevel, "SvrCon::ReTrgThread[%X:%s] - TTL=%d", Id(this), host8_.c_str(),
                     static_cast<int>(settings.ServerTTL - idle - 1));
    }
  }
  if (!reachable) {
    if (*unreachable_count > kUnreachablePeriods) {
      if (IsConnected()) {
        const bool ok = Disconnect();
        module_->Trace(kEventLevel,
                       "SvrCon::ReTrgThread[%X:%s] - WatchDog: NOT reachable but Connected -> launch reconnect, Disconnect:%s",
                       Id(this), host8_.c_str(), OkText(ok));
        std::lock_guard<std::recursive_mutex> hold(state_lock_);
        flags_ &= ~(kAnnounced | kAnswered);
      } else {
        module_->Trace(kEventLevel, "SvrCon::ReTrgThread[%X:%s] - WatchDog: NOT reachable and NOT connected -> launch connect",
                       Id(this), host8_.c_str());
        LaunchConnect();
      }
      *unreachable_count = 0;
    }
    ++*unreachable_count;
    return;
  }
  if (!IsConnected()) {
    module_->Trace(kEventLevel, "SvrCon::ReTrgThread[%X:%s] - WatchDog: reachable but NOT connected -> launch connect",
                   Id(this), host8_.c_str());
    LaunchConnect();
  }
  *unreachable_count = 0;
  bool retrigger;
  {
    std::lock_guard<std::recursive_mutex> hold(state_lock_);
    retrigger = retrigger_wanted_;
    if (flags_ != (kAnnounced | kAnswered)) {
      retrigger = true;
      if (++*wait_count >= kReconnectPeriods) {
        *wait_count = 0;
        const bool ok = Disconnect();
        module_->Trace(kEventLevel,
                       "SvrCon::ReTrgThread[%X:%s] - wait for InitialNotified timed out (51s) -> launch reconnect, Disconnect:%s",
                       Id(this), host8_.c_str(), OkText(ok));
        flags_ &= ~(kAnnounced | kAnswered);
      }
    } else {
      *wait_count = 0;
    }
  }
  if (retrigger && IsConnected()) {
    const bool sent = SendData2Server();
    std::lock_guard<std::recursive_mutex> hold(state_lock_);
    if (sent)
      flags_ |= kAnnounced;
    else
      module_->Trace(kPeriodicLevel, "SvrCon::ReTrgThread[%X:%s] - Send2Server failed - statFlags: %d", Id(this),
                     host8_.c_str(), flags_);
    if (!(flags_ & kAnswered)) {
      ++patience_;
      module_->Trace(kPeriodicLevel,
                     "SvrCon::ReTrgThread[%X:%s] - still wait for InitialNotified - inc patience: %d/%d, statFlags: %d",
                     Id(this), host8_.c_str(), patience_, static_cast<int>(settings.MaxSuppress), flags_);
    }
  }
  bool lost = false;
  if (retrigger) {
    std::lock_guard<std::recursive_mutex> hold(state_lock_);
    if (!(flags_ & kAnswered) && patience_ >= settings.MaxSuppress) {
      module_->Trace(kPeriodicLevel,
                     "SvrCon::ReTrgThread[%X:%s] - running out of patience (%d/%d) -> set state RSEI_DISCONNECTED",
                     Id(this), host8_.c_str(), patience_, static_cast<int>(settings.MaxSuppress));
      Lose(nullptr);
      lost = true;
    }
  }
  if (lost) module_->RequestStatusDocument();
  // Silence: a host that sent its version keeps sending it with every
  // state broadcast.
  if (version != 0 && last != 0 && static_cast<LONG>(now - last) > static_cast<LONG>(kSilenceMs) &&
      !MossgraveDebugSetting()) {
    {
      std::lock_guard<std::recursive_mutex> hold(state_lock_);
      module_->Trace(kEventLevel, "SvrCon::ReTrgThread[%X:%s] - No status update from server => regarding it as disconnected",
                     Id(this), host8_.c_str());
      Lose(nullptr);
    }
    module_->RequestStatusDocument();
  }
}

}  // namespace zyl::redundancy::mossgrave
