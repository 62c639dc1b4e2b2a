#include "central/access/brandock/rpc_client_instance.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "central/access/channel/ipc_object_names.h"
#include "central/access/rpc_client/rpc_client_trace.h"
#include "central/access/rpc_server/server_harbek_interfaces.h"
#include "common/registry_util.h"
#include "corvale.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/thread/thread.h"

namespace {

constexpr const WCHAR* kClientKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client";
constexpr DWORD kDefaultConnectTimeout = 121500;

constexpr uint32_t kCommandDrop = 33;
constexpr uint32_t kCommandConnect = 34;
constexpr uint32_t kCommandDisconnect = 35;
constexpr uint32_t kCommandSend = 37;
constexpr uint32_t kCommandDisconnectNow = 39;
constexpr uint32_t kCommandConnectNoWait = 42;
constexpr uint32_t kCommandSetHandler = 64;
constexpr uint32_t kCommandMemory = 65;
constexpr uint32_t kCommandBinding = 80;

std::atomic<LONG> g_thread_count{0};

// The process-wide last connection handle: handles are taken from it by
// every instance's thread, one at a time.
std::mutex g_handle_lock;
uint32_t g_last_handle = 1;

const WCHAR* Text(const WCHAR* text) { return text ? text : u"NULL"; }
BSTR Copy(const WCHAR* text) { return text ? SysAllocString(text) : nullptr; }

// Copies at most `limit` units and a terminator.
void CopyField(WCHAR* field, size_t limit, BSTR text) {
  size_t n = text ? SysStringLen(text) : 0;
  if (n > limit) n = limit;
  if (n) std::memcpy(field, text, n * sizeof(WCHAR));
  field[n] = 0;
}

// One command for the worker thread, with its own completion.
struct Command {
  explicit Command(uint32_t command_code, bool waited) : code(command_code) {
    if (waited) done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Command() {
    SysFreeString(name);
    if (send) FreeClientSendRequest(send);
    if (record) {
      record->Set(E_FAIL);
      record->Release();
    }
    if (done) CloseHandle(done);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  void Complete(HRESULT hr) {
    result = hr;
    if (done) SetEvent(done);
  }

  const uint32_t code;
  uint32_t handle = 0;
  BSTR name = nullptr;
  uint16_t kind = 0;
  HandlerProc procedure = nullptr;
  ULONG_PTR context = 0;
  RpcAllocFunc allocate = nullptr;
  RpcFreeFunc release = nullptr;
  UserBinding* binding_out = nullptr;
  ClientSendRequest* send = nullptr;   // owned until a connection takes it
  CClientSyncEvent* record = nullptr;  // one reference, completed with E_FAIL if left
  HRESULT result = E_FAIL;
  uint32_t new_handle = 0;
  HANDLE done = nullptr;
};

struct ThreadState;

// The client service's interfaces, for calls between processes.
void RegisterCorvaleTypeInfo() {
  static std::once_flag once;
  std::call_once(once, [] {
    const IID* const iids[] = {&IID_ICorvaleNotify, &IID_IQvEPhysRPCClientPAL};
    RegisterTypeLibraryInterfaces(u"corvale.tlb", iids, 2);
  });
}

}  // namespace

struct CClientInstance::Core final : public IClientRPCOwner {
  Core() {
    queue_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    quit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    connect_timeout = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kClientKey,
                                                   u"ConnectTimeOut", kDefaultConnectTimeout);
    RpcClientTrace(kRpcTraceInfo, 2,
                   u"<QVE> CClientInstance::ReadRegEntries - (pClientInstance=0x%08X) CONNECT "
                   u"TIMEOUT %d ms",
                   this, connect_timeout);
  }
  ~Core() {
    Flush(false);
    SysFreeString(network_address);
    SysFreeString(endpoint);
    SysFreeString(uuid);
    if (queue_event) CloseHandle(queue_event);
    if (quit_event) CloseHandle(quit_event);
    if (thread) CloseHandle(thread);
  }

  // A connection ended by itself (its notification thread): drop it from
  // the table without telling the client service. Never waits.
  void RemoveConnection(uint32_t connect_handle) override {
    auto command = std::make_shared<Command>(kCommandDrop, false);
    command->handle = connect_handle;
    if (!Post(command)) Flush(false);
  }

  bool Post(const std::shared_ptr<Command>& command) {
    std::lock_guard<std::mutex> hold(queue_lock);
    if (!accepting) return false;
    queue.push_back(command);
    SetEvent(queue_event);
    return true;
  }
  std::shared_ptr<Command> Pop() {
    std::lock_guard<std::mutex> hold(queue_lock);
    if (queue.empty()) {
      ResetEvent(queue_event);
      return nullptr;
    }
    std::shared_ptr<Command> command = queue.front();
    queue.pop_front();
    return command;
  }
  // Posts and waits for the answer; false when the thread takes no
  // commands. No bound: the thread answers every command it takes and
  // fails the rest when it ends.
  bool Ask(const std::shared_ptr<Command>& command) {
    if (!command->done || !Post(command)) return false;
    WaitForSingleObject(command->done, INFINITE);
    return true;
  }
  void Flush(bool stop_accepting) {
    std::deque<std::shared_ptr<Command>> left;
    {
      std::lock_guard<std::mutex> hold(queue_lock);
      if (stop_accepting) accepting = false;
      left.swap(queue);
      ResetEvent(queue_event);
    }
    for (auto& command : left) command->Complete(E_FAIL);
  }
  bool Accepting() {
    std::lock_guard<std::mutex> hold(queue_lock);
    return accepting;
  }
  // The worker's table as senders see it: set by the worker while it
  // works (BeginWork), read by senders.
  void SetLive(uint32_t handle, CClientRPC* rpc) {
    std::lock_guard<std::mutex> hold(live_lock);
    if (rpc) {
      live_handles[handle] = rpc;
    } else {
      live_handles.erase(handle);
    }
  }
  void ClearLive() {
    std::lock_guard<std::mutex> hold(live_lock);
    live_handles.clear();
  }
  CClientRPC* Live(uint32_t handle) {
    std::lock_guard<std::mutex> hold(live_lock);
    auto found = live_handles.find(handle);
    return found != live_handles.end() ? found->second : nullptr;
  }

  // The worker holds off senders while it handles a command or runs
  // connections down, and waits for those that send on their own threads
  // (see CClientInstance::SendData) to finish first: a connection is
  // changed only while nobody else uses it.
  void BeginWork() {
    std::unique_lock<std::mutex> hold(queue_lock);
    working = true;
    // No bound: a send on its caller's thread only queues or writes to
    // the channel, and a full channel makes it queue, not wait.
    direct_done.wait(hold, [this] { return direct_sends == 0; });
  }
  void EndWork() {
    std::lock_guard<std::mutex> hold(queue_lock);
    working = false;
  }
  // The connection of `handle` for a send on the caller's thread, or null
  // when the send must go through the worker: it works or has commands
  // queued, which go first. A non-null result must be ended with EndDirect.
  CClientRPC* BeginDirect(uint32_t handle) {
    std::lock_guard<std::mutex> hold(queue_lock);
    if (!accepting || working || !queue.empty() || OnWorker()) return nullptr;
    CClientRPC* rpc = Live(handle);
    if (rpc) ++direct_sends;
    return rpc;
  }
  void EndDirect() {
    {
      std::lock_guard<std::mutex> hold(queue_lock);
      --direct_sends;
    }
    direct_done.notify_all();
  }
  bool OnWorker() const { return thread_id.load() == GetCurrentThreadId() && state != nullptr; }

  std::mutex queue_lock;
  std::deque<std::shared_ptr<Command>> queue;
  bool accepting = false;
  HANDLE queue_event = nullptr;
  HANDLE quit_event = nullptr;

  std::mutex start_lock;
  HANDLE thread = nullptr;
  std::atomic<DWORD> thread_id{0};
  HANDLE started = nullptr;  // only while a start waits
  ThreadState* state = nullptr;  // the running thread's own state; used only on it

  // The worker's table, for senders (changed by the worker).
  std::mutex live_lock;
  std::map<uint32_t, CClientRPC*> live_handles;
  // Under queue_lock: the worker works; sends running on their callers'
  // threads.
  bool working = false;
  int direct_sends = 0;
  std::condition_variable direct_done;

  std::recursive_mutex connect_lock;
  std::mutex binding_lock;
  uint16_t protocol_id = 0xFFFF;
  BSTR network_address = nullptr;
  BSTR endpoint = nullptr;
  BSTR uuid = nullptr;
  DWORD connect_timeout = kDefaultConnectTimeout;
};

namespace {

// What only the worker thread touches.
struct ThreadState {
  std::shared_ptr<CClientInstance::Core> core;
  IQvEPhysRPCClientPAL* corvale = nullptr;
  HANDLE exit_mutex = nullptr;
  std::map<uint32_t, CClientRPC*> table;
  RpcAllocFunc allocate = nullptr;
  RpcFreeFunc release = nullptr;
  bool leave = false;

  // From now on the thread takes no commands: later callers start a new
  // run. A connect queued already keeps the thread.
  void Leave() {
    std::lock_guard<std::mutex> hold(core->queue_lock);
    for (const auto& command : core->queue) {
      if (command->code == kCommandConnect || command->code == kCommandConnectNoWait) return;
    }
    leave = true;
    core->accepting = false;
  }

  HRESULT CreateService() {
    HRESULT hr = CoCreateInstance(CLSID_QvEPhysRPCClient, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IQvEPhysRPCClientPAL, reinterpret_cast<void**>(&corvale));
    if (FAILED(hr)) corvale = nullptr;
    return hr;
  }

  // Watches the client service's exit mutex from before a connect goes out,
  // so that the service ending at any time after it has answered runs the
  // connection down: opened only after the command (the caller may have
  // gone on already), the mutex of a service that ended meanwhile is no
  // longer there to be found.
  void WatchService() {
    if (!exit_mutex && corvale) exit_mutex = OpenClientServiceExitMutex();
  }

  void CloseExitMutex() {
    if (!exit_mutex) return;
    ReleaseMutex(exit_mutex);
    CloseHandle(exit_mutex);
    exit_mutex = nullptr;
  }

  uint32_t ChooseHandle() {
    std::lock_guard<std::mutex> hold(g_handle_lock);
    uint32_t h = g_last_handle;
    for (uint32_t i = 0; i <= kClientInstanceLastHandle; ++i) {
      if (++h > kClientInstanceLastHandle) h = 1;
      if (table.find(h) == table.end()) {
        g_last_handle = h;
        return h;
      }
    }
    return 0;
  }

  void Connect(Command* command) {
    RpcClientTrace(kRpcTraceInfo, 16,
                   u"<QVE> CClientInstance::ClientInstanceThreadProc - QVE_CONNECT (CommID:%d) "
                   u"connectname:%s (pClientInstance=0x%08X)",
                   command->code, Text(command->name), core.get());
    HRESULT hr = E_FAIL;
    uint32_t handle = 0;
    uint16_t protocol;
    BSTR address, endpoint, uuid;
    {
      std::lock_guard<std::mutex> hold(core->binding_lock);
      protocol = core->protocol_id;
      address = Copy(core->network_address);
      endpoint = Copy(core->endpoint);
      uuid = Copy(core->uuid);
    }
    auto* rpc = corvale ? new (std::nothrow) CClientRPC(core.get(), 0, 0, protocol, address,
                                                        endpoint, uuid, allocate, release)
                        : nullptr;
    SysFreeString(address);
    SysFreeString(endpoint);
    SysFreeString(uuid);
    if (rpc) {
      rpc->AddRef();
      rpc->SetConnectName(command->name);
      const uint32_t h = ChooseHandle();
      if (h != 0) {
        rpc->ActivateCallbacks();
        uint16_t server_id = 0xFFFF, client_id = 0xFFFF, connect_id = 0xFFFF;
        WatchService();
        hr = corvale->Connect(protocol, command->name, rpc,
                              command->code == kCommandConnect ? TRUE : FALSE, &server_id,
                              &client_id, &connect_id);
        if (hr == S_OK) {
          const uint32_t connected = rpc->IsConnected(core->connect_timeout);
          hr = connected == 0 ? S_OK : static_cast<HRESULT>(connected);
          if (hr == S_OK) {
            rpc->SetConnectionHandle(h);
            rpc->AddRef();
            table[h] = rpc;
            core->SetLive(h, rpc);
            handle = h;
            RpcClientTrace(kRpcTraceInfo, 16,
                           u"<QVE> CClientInstance::ClientInstanceThreadProc - QVE_CONNECT OK "
                           u"connectname:%s (pClientInstance=0x%08X) (pClientRPC=0x%08X)",
                           Text(command->name), core.get(), rpc);
          } else {
            RpcClientTrace(kRpcTraceWarning, 16,
                           u"<QVE> CClientInstance::ClientInstanceThreadProc - QVE_CONNECT "
                           u"IsConnected failed connectname:%s (pClientInstance=0x%08X) "
                           u"(pClientRPC=0x%08X) (hr=0x%08X)",
                           Text(command->name), core.get(), rpc, hr);
            if (connected == kRpcConnectTimeout)
              corvale->Disconnect(server_id, client_id, connect_id, FALSE, FALSE);
          }
        }
        if (hr != S_OK) {
          rpc->Disconnect();
          CoDisconnectObject(rpc, 0);
        }
      }
      rpc->Release();
    }
    if (hr != S_OK && table.empty()) Leave();
    if (handle == 0) {
      RpcClientTrace(kRpcTraceWarning, 16,
                     u"<QVE> CClientInstance::ClientInstanceThreadProc - QVE_CONNECT FAILED "
                     u"connectname:%s (pClientInstance=0x%08X) hr:0x%X",
                     Text(command->name), core.get(), hr);
    }
    command->new_handle = handle;
    command->Complete(handle ? S_OK : E_FAIL);
  }

  void Disconnect(Command* command) {
    HRESULT hr = E_FAIL;
    auto found = table.find(command->handle);
    if (found != table.end()) {
      CClientRPC* rpc = found->second;
      table.erase(found);
      core->SetLive(command->handle, nullptr);
      uint16_t server_id = 0xFFFF, client_id = 0xFFFF, connect_id = 0xFFFF;
      rpc->GetIDs(&server_id, &client_id, &connect_id);
      hr = rpc->Disconnect();
      if (SUCCEEDED(hr)) {
        CoDisconnectObject(rpc, 0);
        if (command->code == kCommandDrop) {
          hr = S_OK;
        } else if (corvale) {
          hr = corvale->Disconnect(server_id, client_id, connect_id, TRUE,
                                   command->code == kCommandDisconnectNow ? TRUE : FALSE);
        }
        RpcClientTrace(kRpcTraceInfo, 2,
                       u"<QVE> CClientInstance::ClientInstanceThreadProc - DISCONNECT (CommID:%d) "
                       u"(pClientInstance=0x%08X) (pClientRPC=0x%08X)",
                       command->code, core.get(), rpc);
      }
      if (table.empty()) {
        Leave();
        hr = S_OK;
      }
      rpc->Release();
    } else if (table.empty()) {
      Leave();
      hr = S_OK;
    }
    command->Complete(hr);
  }

  void Send(Command* command) {
    HRESULT hr = E_FAIL;
    auto found = table.find(command->send ? command->send->Handle : 0);
    if (found != table.end()) hr = found->second->SendDataToServer(command->send, command->record);
    if (hr == S_OK) {
      command->send = nullptr;  // the connection owns it and its record's completion now
      if (command->record) command->record->Release();
      command->record = nullptr;
    }
    command->Complete(hr);
  }

  void SetHandler(Command* command) {
    auto found = table.find(command->handle);
    const HRESULT hr = found != table.end() ? found->second->SetHandlerProc(
                                                  command->kind, command->procedure,
                                                  command->context)
                                            : E_FAIL;
    command->Complete(hr);
  }

  void SetMemory(Command* command) {
    allocate = command->allocate;
    release = command->release;
    for (auto& entry : table) entry.second->SetMemoryFunctions(allocate, release);
    command->Complete(S_OK);
  }

  void Binding(Command* command) {
    auto found = table.find(command->handle);
    if (found != table.end() && command->binding_out) {
      UserBinding* out = command->binding_out;
      CClientRPC* rpc = found->second;
      BSTR text = nullptr;
      out->ProtocolSequence[0] = 0;
      out->Options[0] = 0;
      rpc->GetNetworkAddress(&text);
      CopyField(out->NetworkAddress, 128, text);
      SysFreeString(text);
      text = nullptr;
      rpc->GetEndpoint(&text);
      CopyField(out->Endpoint, 128, text);
      SysFreeString(text);
      text = nullptr;
      rpc->GetUuid(&text);
      CopyField(out->Uuid, 40, text);
      SysFreeString(text);
    }
    command->Complete(S_OK);
  }

  void Handle(Command* command) {
    switch (command->code) {
      case kCommandConnect:
      case kCommandConnectNoWait: return Connect(command);
      case kCommandDrop:
      case kCommandDisconnect:
      case kCommandDisconnectNow: return Disconnect(command);
      case kCommandSend: return Send(command);
      case kCommandSetHandler: return SetHandler(command);
      case kCommandMemory: return SetMemory(command);
      case kCommandBinding: return Binding(command);
      default: return command->Complete(E_FAIL);
    }
  }

  // The client service ended: every connection is run down here; the
  // table is emptied first, so that a handler calling back finds it
  // consistent.
  void RunDown() {
    std::map<uint32_t, CClientRPC*> gone;
    gone.swap(table);
    core->ClearLive();
    for (auto& entry : gone) {
      CoDisconnectObject(entry.second, 0);
      entry.second->OnRundown();
      entry.second->Release();
    }
    CloseExitMutex();
    // The old object's process is gone; its proxy is let go without a call.
    if (corvale) corvale->Release();
    corvale = nullptr;
    const HRESULT hr = CreateService();
    if (FAILED(hr)) {
      SetEvent(core->quit_event);
      RpcClientTrace(kRpcTraceError, 1024,
                     u"CClientInstance::ClientInstanceThreadProc - Failed to create Corvale "
                     u"instance hr:0x%08X (pClientInstance=0x%X)",
                     hr, core.get());
    }
  }

  void EndRun() {
    CloseExitMutex();
    for (auto& entry : table) {
      CClientRPC* rpc = entry.second;
      uint16_t server_id = 0xFFFF, client_id = 0xFFFF, connect_id = 0xFFFF;
      const HRESULT ids = rpc->GetIDs(&server_id, &client_id, &connect_id);
      rpc->Disconnect();
      CoDisconnectObject(rpc, 0);
      if (SUCCEEDED(ids) && corvale)
        corvale->Disconnect(server_id, client_id, connect_id, TRUE, FALSE);
      RpcClientTrace(kRpcTraceInfo, 2,
                     u"<QVE> CClientInstance::ClientInstanceThreadProc - Thread-End with pCorvale "
                     u"(pClientInstance=0x%08X) (pClientRPC=0x%08X)",
                     core.get(), rpc);
      rpc->Release();
    }
    table.clear();
    core->ClearLive();
    if (corvale) corvale->Release();
    corvale = nullptr;
  }
};

DWORD ClientInstanceThreadProc(void* argument) {
  auto* held = static_cast<std::shared_ptr<CClientInstance::Core>*>(argument);
  ThreadState state;
  state.core = *held;
  delete held;
  CClientInstance::Core& core = *state.core;
  ++g_thread_count;
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  RegisterCorvaleTypeInfo();
  RpcClientTrace(kRpcTraceInfo, 2,
                 u"<QVE> CClientInstance::ClientInstanceThreadProc - BEGIN, (pClientInstance=0x%08X)",
                 &core);
  if (SUCCEEDED(state.CreateService())) {
    core.state = &state;
    {
      std::lock_guard<std::mutex> hold(core.queue_lock);
      core.accepting = true;
    }
    if (core.started) SetEvent(core.started);
    while (!state.leave) {
      HANDLE waits[3] = {core.quit_event, core.queue_event, state.exit_mutex};
      const DWORD count = state.exit_mutex ? 3 : 2;
      const DWORD got = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
      if (got == WAIT_OBJECT_0) break;
      if (got == WAIT_OBJECT_0 + 1) {
        while (!state.leave) {
          std::shared_ptr<Command> command = core.Pop();
          if (!command) break;
          core.BeginWork();
          state.Handle(command.get());
          core.EndWork();
          if (WaitForSingleObject(core.quit_event, 0) == WAIT_OBJECT_0) state.leave = true;
        }
      } else if (got == WAIT_OBJECT_0 + 2 || got == WAIT_ABANDONED_0 + 2) {
        core.BeginWork();
        state.RunDown();
        core.EndWork();
        if (WaitForSingleObject(core.quit_event, 0) == WAIT_OBJECT_0) state.leave = true;
      }
      if (!state.leave && !state.table.empty()) state.WatchService();
    }
    core.Flush(true);
    core.BeginWork();
    state.EndRun();
    core.EndWork();
    core.state = nullptr;
  }
  core.Flush(true);
  RpcClientTrace(kRpcTraceInfo, 2,
                 u"<QVE> CClientInstance::ClientInstanceThreadProc - END, (pClientInstance=0x%08X)",
                 &core);
  if (SUCCEEDED(co)) CoUninitialize();
  --g_thread_count;
  return 0;
}

// Starts the worker unless it runs; false when it does not serve.
bool StartThread(const std::shared_ptr<CClientInstance::Core>& core) {
  std::lock_guard<std::mutex> hold(core->start_lock);
  if (core->Accepting()) return true;
  if (core->thread) {
    // The earlier run takes no commands any more and only finishes its
    // clean-up, which never waits for a caller of this instance.
    WaitForSingleObject(core->thread, INFINITE);
    CloseHandle(core->thread);
    core->thread = nullptr;
  }
  core->Flush(false);
  ResetEvent(core->quit_event);
  core->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!core->started) return false;
  auto* argument = new (std::nothrow) std::shared_ptr<CClientInstance::Core>(core);
  DWORD id = 0;
  HANDLE thread =
      argument ? CreateThread(nullptr, 0, ClientInstanceThreadProc, argument, 0, &id) : nullptr;
  if (!thread) {
    delete argument;
  } else {
    core->thread = thread;
    core->thread_id = id;
    // Both end the wait: the thread signals once it serves, or it ends.
    HANDLE waits[2] = {core->started, thread};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  }
  CloseHandle(core->started);
  core->started = nullptr;
  RpcClientTrace(kRpcTraceInfo, 2,
                 u"<QVE> CClientInstance StartThread returned (ClientInstanceThread) "
                 u"(pClientInstance=0x%08X) Thread-ID=0x%X",
                 core.get(), id);
  return core->Accepting();
}

}  // namespace

CClientInstance::CClientInstance() : core_(std::make_shared<Core>()) {}

CClientInstance::~CClientInstance() {
  RpcClientTrace(kRpcTraceInfo, 2, u"<QVE> CClientInstance::d´tor - BEGIN, (pClientInstance=0x%08X)",
                 core_.get());
  if (core_->OnWorker()) {
    // Destroyed from a handler on the worker thread: it cannot wait for
    // itself; it ends after this handler, holding its own share of the state.
    SetEvent(core_->quit_event);
  } else {
    std::lock_guard<std::mutex> hold(core_->start_lock);
    if (core_->thread) {
      SetEvent(core_->quit_event);
      // No bound: the thread ends after its current command, whose calls
      // of the client service are bounded by the connect time-out.
      WaitForSingleObject(core_->thread, INFINITE);
    }
  }
  core_->Flush(false);
  RpcClientTrace(kRpcTraceInfo, 2, u"<QVE> CClientInstance::d´tor - END, (pClientInstance=0x%08X)",
                 core_.get());
}

LONG CClientInstance::ThreadCount() { return g_thread_count.load(); }

bool CClientInstance::ThreadRunning() const { return core_->Accepting(); }

BOOL CClientInstance::SetUserBinding(uint16_t protocol_id, const WCHAR* network_address,
                                     const WCHAR* endpoint, const WCHAR* uuid) {
  std::lock_guard<std::mutex> hold(core_->binding_lock);
  core_->protocol_id = protocol_id;
  SysFreeString(core_->network_address);
  SysFreeString(core_->endpoint);
  SysFreeString(core_->uuid);
  core_->network_address = Copy(network_address);
  core_->endpoint = Copy(endpoint);
  core_->uuid = Copy(uuid);
  return TRUE;
}

uint32_t CClientInstance::Connect(const WCHAR* connect_name, uint32_t mode) {
  RpcClientTrace(kRpcTraceInfo, 2,
                 u"<QVE> CClientInstance::Connect - connectname:%s (pClientInstance=0x%08X)",
                 Text(connect_name), core_.get());
  if (core_->OnWorker()) {
    RpcClientTrace(kRpcTraceError, 1024,
                   u"<QVE> CClientInstance::Connect - called on the instance's own thread, "
                   u"refused (connectname:%s) (pClientInstance=0x%08X)",
                   Text(connect_name), core_.get());
    return 0;
  }
  std::lock_guard<std::recursive_mutex> hold(core_->connect_lock);
  uint32_t handle = 0;
  // A run that is just ending takes no command: the next start waits for
  // its end and begins a new one.
  for (int attempt = 0; attempt < 3 && StartThread(core_); ++attempt) {
    auto command = std::make_shared<Command>(mode == 1 ? kCommandConnect : kCommandConnectNoWait,
                                             true);
    command->name = Copy(connect_name);
    if (core_->Ask(command)) {
      handle = command->new_handle;
      break;
    }
  }
  RpcClientTrace(kRpcTraceInfo, 1024,
                 u"<QVE> CClientInstance::Connect - connectname:%s (ConnectHandle=%04d) "
                 u"(pClientInstance=0x%08X)",
                 Text(connect_name), handle, core_.get());
  return handle;
}

uint32_t CClientInstance::ConnectEx(uint16_t protocol_id, const WCHAR* network_address,
                                    const WCHAR* endpoint, const WCHAR* uuid,
                                    const WCHAR* connect_name, uint32_t mode) {
  if (core_->OnWorker()) return Connect(connect_name, mode);
  std::lock_guard<std::recursive_mutex> hold(core_->connect_lock);
  SetUserBinding(protocol_id, network_address, endpoint, uuid);
  return Connect(connect_name, mode);
}

BOOL CClientInstance::Disconnect(uint32_t handle) { return DisconnectEx(handle, 0); }

BOOL CClientInstance::DisconnectEx(uint32_t handle, uint32_t immediate) {
  auto command = std::make_shared<Command>(
      immediate == 1 ? kCommandDisconnectNow : kCommandDisconnect, true);
  command->handle = handle;
  if (core_->OnWorker()) {
    // From a handler on the worker thread: done after that handler.
    core_->Post(command);
    return TRUE;
  }
  std::lock_guard<std::recursive_mutex> hold(core_->connect_lock);
  if (!core_->Ask(command)) {
    core_->Flush(false);
    return TRUE;
  }
  return command->result == S_OK ? TRUE : FALSE;
}

BOOL CClientInstance::SetHandlerProc(uint32_t handle, uint16_t kind, HandlerProc procedure,
                                     ULONG_PTR context) {
  auto command = std::make_shared<Command>(kCommandSetHandler, true);
  command->handle = handle;
  command->kind = kind;
  command->procedure = procedure;
  command->context = context;
  if (core_->OnWorker()) {
    core_->state->Handle(command.get());
  } else if (!core_->Ask(command)) {
    return FALSE;
  }
  return command->result == S_OK ? TRUE : FALSE;
}

BOOL CClientInstance::GetUserBinding(uint32_t handle, UserBinding* out) {
  auto command = std::make_shared<Command>(kCommandBinding, true);
  command->handle = handle;
  command->binding_out = out;
  if (core_->OnWorker()) {
    core_->state->Handle(command.get());
    return TRUE;
  }
  return core_->Ask(command) && command->result == S_OK ? TRUE : FALSE;
}

void CClientInstance::SetCustomMemoryMgmtFuncs(RpcAllocFunc allocate, RpcFreeFunc release) {
  auto command = std::make_shared<Command>(kCommandMemory, true);
  command->allocate = allocate;
  command->release = release;
  if (core_->OnWorker()) {
    core_->state->Handle(command.get());
  } else {
    core_->Ask(command);
  }
}

HRESULT CClientInstance::SendData(ClientSendRequest* request, CClientSyncEvent* record) {
  // A handle without a connection fails here, before anything is queued.
  if (!request || !core_->Live(request->Handle)) return E_FAIL;
  // On the caller's thread when the worker is idle with nothing queued:
  // the connection queues or writes the message as the worker would, and
  // one thread hand-off less per call.
  if (CClientRPC* rpc = core_->BeginDirect(request->Handle)) {
    const HRESULT hr = rpc->SendDataToServer(request, record);
    core_->EndDirect();
    return hr == S_OK ? S_OK : E_FAIL;
  }
  if (!record) {
    RpcClientTrace(kRpcTraceInfo, 2,
                   u"<QVE> CClientInstance: SendData CLIENT ASYNCHRON (handle=%d) (SendID=0x%04X) "
                   u"(pClientInstance=0x%08X)",
                   request->Handle, request->SendId, core_.get());
  }
  auto command = std::make_shared<Command>(kCommandSend, false);
  if (record) record->AddRef();
  command->send = request;
  command->record = record;
  if (core_->Post(command)) return S_OK;
  // Not queued: the request stays with the caller, the record is untouched.
  command->send = nullptr;
  command->record = nullptr;
  if (record) record->Release();
  return E_FAIL;
}
