#include "central/access/carrowin/rpc_server_instance.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "central/access/rpc_client/rpc_client_timeout.h"
#include "central/access/rpc_server/rpc_server_service.h"
#include "central/access/rpc_server/server_diagnosis.h"
#include "central/access/rpc_server/server_harbek_interfaces.h"
#include "harbek.h"
#include "platform/apartment/com_apartment.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/marshal.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/thread/thread.h"

using server_core::kTypeInfo;
using server_core::Trace;

namespace {

std::atomic<LONG> g_thread_count{0};

constexpr uint32_t kRequestConnect = 34;
constexpr uint32_t kRequestDisconnect = 35;
constexpr uint32_t kRequestSetHandler = 64;
constexpr uint32_t kRequestMemory = 65;
constexpr uint32_t kRequestClientInfo = 66;
constexpr uint32_t kRequestAdvancedInfo = 67;
constexpr size_t kMaxPending = 8;
constexpr uint16_t kRequestDefaultSlot = 65534;
constexpr DWORD kDestructorStepMs = 20000;
constexpr uint32_t kInfoText = 255;
constexpr uint32_t kInfoSizeQuery = 0x8000;

const WCHAR* Text(const WCHAR* text) { return text ? text : u"NO GUID"; }
BSTR Copy(const WCHAR* text) { return text ? SysAllocString(text) : nullptr; }

// One request of a caller to the instance thread, with its own completion.
struct Request {
  explicit Request(uint32_t request_code) : code(request_code) {
    done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    VariantInit(&answer);
    std::memset(&info, 0, sizeof(info));
  }
  ~Request() {
    SysFreeString(uuid);
    SysFreeString(endpoint);
    SysFreeString(security);
    VariantClear(&answer);
    if (done) CloseHandle(done);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void Complete(HRESULT hr) {
    result = hr;
    SetEvent(done);
  }

  const uint32_t code;
  uint16_t handle = kNoServiceSlot;  // connect: kRequestDefaultSlot or kNoServiceSlot
  uint32_t flags = 0;
  BSTR uuid = nullptr;
  BSTR endpoint = nullptr;
  BSTR security = nullptr;
  uint16_t kind = 0;
  ServiceProc handler = nullptr;
  ULONG_PTR context = 0;
  ServerAllocFunction allocate = nullptr;
  ServerFreeFunction release = nullptr;
  uint16_t client = 0;
  uint32_t info_code = 0;
  // Answers, written by the thread before done is set.
  HRESULT result = E_FAIL;
  uint16_t slot = kNoServiceSlot;
  VARIANT answer;
  ClientInfoRecord info;
  HANDLE done = nullptr;
};

struct PendingHandler {
  uint16_t kind;
  ServiceProc handler;
  ULONG_PTR context;
};

}  // namespace

struct CServerInstance::Core {
  Core() {
    queue_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    exit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Core() {
    for (CServRPC*& service : mirror) {
      if (service) service->Release();
      service = nullptr;
    }
    if (queue_event) CloseHandle(queue_event);
    if (exit_event) CloseHandle(exit_event);
    if (thread) CloseHandle(thread);
  }

  // False when the thread does not take requests (the request then stays
  // unanswered with E_FAIL).
  bool Post(const std::shared_ptr<Request>& request) {
    std::lock_guard<std::mutex> hold(queue_lock);
    if (!accepting) return false;
    queue.push_back(request);
    SetEvent(queue_event);
    return true;
  }
  std::shared_ptr<Request> Pop() {
    std::lock_guard<std::mutex> hold(queue_lock);
    if (queue.empty()) {
      ResetEvent(queue_event);
      return nullptr;
    }
    std::shared_ptr<Request> request = queue.front();
    queue.pop_front();
    return request;
  }
  // Posts and waits for the answer. The wait has no bound: the thread
  // answers every request it takes and fails the rest when it ends.
  bool Ask(const std::shared_ptr<Request>& request) {
    if (!request->done || !Post(request)) return false;
    WaitForSingleObject(request->done, INFINITE);
    return true;
  }
  void Flush(bool stop_accepting) {
    std::deque<std::shared_ptr<Request>> left;
    {
      std::lock_guard<std::mutex> hold(queue_lock);
      if (stop_accepting) accepting = false;
      left.swap(queue);
      ResetEvent(queue_event);
    }
    for (auto& request : left) request->Complete(E_FAIL);
  }
  bool Accepting() {
    std::lock_guard<std::mutex> hold(queue_lock);
    return accepting;
  }
  void SetMirror(uint16_t slot, CServRPC* service) {
    if (service) service->AddRef();
    CServRPC* old = nullptr;
    {
      std::lock_guard<std::mutex> hold(mirror_lock);
      old = mirror[slot];
      mirror[slot] = service;
    }
    if (old) old->Release();
  }
  CServRPC* MirrorRef(uint16_t slot) {
    if (slot >= kServerInstanceSlots) return nullptr;
    std::lock_guard<std::mutex> hold(mirror_lock);
    CServRPC* service = mirror[slot];
    if (service) service->AddRef();
    return service;
  }

  std::mutex queue_lock;
  std::deque<std::shared_ptr<Request>> queue;
  bool accepting = false;
  HANDLE queue_event = nullptr;
  HANDLE exit_event = nullptr;

  std::mutex start_lock;  // serialises starts and the destructor's stop
  HANDLE thread = nullptr;
  DWORD thread_id = 0;
  HANDLE started = nullptr;  // only while a start waits

  std::mutex mirror_lock;
  CServRPC* mirror[kServerInstanceSlots] = {};
  ServerAllocFunction allocate[kServerInstanceSlots] = {};
  ServerFreeFunction release[kServerInstanceSlots] = {};
};

namespace {

// What only the instance thread touches.
struct ThreadState {
  std::shared_ptr<CServerInstance::Core> core;
  IQvEPhysRPCServerPAL* harbek = nullptr;
  CServRPC* services[kServerInstanceSlots] = {};
  std::vector<PendingHandler> pending[kServerInstanceSlots];
  uint32_t install_count = 0;
  bool leave = false;

  // From now on the thread takes no commands: later callers start a new
  // run. A connect queued already keeps the thread.
  void Leave() {
    std::lock_guard<std::mutex> hold(core->queue_lock);
    for (const auto& command : core->queue) {
      if (command->code == kRequestConnect) return;
    }
    leave = true;
    core->accepting = false;
  }

  // Takes the slot's service out (callbacks off, removed at the central
  // server, released). The result of the removal, or E_FAIL without one.
  HRESULT DropSlot(uint16_t slot) {
    CServRPC* service = services[slot];
    if (!service) return E_FAIL;
    service->CommunicationToServer(0);
    unsigned short stub = 0xFFFF;
    HRESULT hr = service->GetID(&stub);
    if (FAILED(hr)) return hr;  // left installed in its slot
    hr = (harbek && stub != 0xFFFF) ? harbek->RemoveService(stub) : S_OK;
    core->SetMirror(slot, nullptr);
    services[slot] = nullptr;
    LetGo(service);
    return hr;
  }

  // The central server holds the service through this apartment: its
  // reference is cut off here, so that none is left to be released once
  // this library is unloaded (the central server lets go of it in its own
  // time).
  static void LetGo(CServRPC* service) {
    CoDisconnectObject(service, 0);
    service->Release();
  }

  void Connect(Request* request) {
    Trace(kTypeInfo, 16, u"<QVE> CServerInstance (ServerInstanceThread) WM_CONNECT (%ls)",
          Text(request->uuid));
    HRESULT hr = E_FAIL;
    ++install_count;
    uint16_t slot = kNoServiceSlot;
    if (request->handle == kRequestDefaultSlot) {
      slot = 0;
      if (services[0]) {
        if (install_count > 0) --install_count;
        DropSlot(0);
      }
      if (services[0]) slot = kNoServiceSlot;  // the old one could not be taken out
    } else {
      for (uint16_t i = 1; i < kServerInstanceSlots; ++i) {
        if (!services[i]) {
          slot = i;
          break;
        }
      }
    }
    if (slot != kNoServiceSlot) {
      auto* service = new (std::nothrow) CServRPC(kServiceKindRpc, request->uuid,
                                                  request->endpoint, request->security, nullptr,
                                                  nullptr);
      if (service) {
        service->AddRef();
        services[slot] = service;
        ServerAllocFunction allocate;
        ServerFreeFunction release;
        {
          std::lock_guard<std::mutex> hold(core->mirror_lock);
          allocate = core->allocate[slot];
          release = core->release[slot];
        }
        service->SetMemoryFunctions(allocate, release);
        for (const PendingHandler& entry : pending[slot]) {
          if (FAILED(service->SetHandler(entry.kind, entry.handler, entry.context))) break;
        }
        pending[slot].clear();
        unsigned short stub = 0xFFFF;
        hr = harbek->InstallService(request->flags, service, &stub);
        if (hr == S_OK) hr = service->SetID(stub);
        if (hr == S_OK) hr = service->CommunicationToServer(1);
        if (hr == S_OK) {
          core->SetMirror(slot, service);
        } else {
          service->CommunicationToServer(0);
          if (stub != 0xFFFF) harbek->RemoveService(stub);
          services[slot] = nullptr;
          LetGo(service);
          slot = kNoServiceSlot;
        }
      } else {
        hr = E_OUTOFMEMORY;
        slot = kNoServiceSlot;
      }
    }
    if (hr != S_OK) {
      if (install_count > 0) --install_count;
      if (install_count == 0) Leave();
      slot = kNoServiceSlot;
    }
    request->slot = slot;
    request->Complete(hr);
  }

  void Disconnect(Request* request) {
    HRESULT hr = E_FAIL;
    if (request->handle < kServerInstanceSlots && services[request->handle]) {
      Trace(kTypeInfo, 16, u"<QVE> CServerInstance (ServerInstanceThread) WM_DISCONNECT");
      hr = DropSlot(request->handle);
      if (!services[request->handle]) {
        if (install_count > 0) --install_count;
        if (install_count == 0) {
          Trace(kTypeInfo, 16,
                u"<QVE> CServerInstance (ServerInstanceThread) WM_DISCONNECT dwInstallCount == 0");
          Leave();
        }
      }
    }
    request->Complete(hr);
  }

  void SetHandler(Request* request) {
    HRESULT hr = E_FAIL;
    if (request->handle < kServerInstanceSlots) {
      if (CServRPC* service = services[request->handle]) {
        hr = service->SetHandler(request->kind, request->handler, request->context);
      } else if (pending[request->handle].size() < kMaxPending) {
        pending[request->handle].push_back({request->kind, request->handler, request->context});
        hr = S_OK;
      }
    }
    request->Complete(hr);
  }

  void SetMemory(Request* request) {
    if (request->handle < kServerInstanceSlots && services[request->handle])
      services[request->handle]->SetMemoryFunctions(request->allocate, request->release);
    request->Complete(S_OK);
  }

  // The central server's answer about one client of a slot's service.
  HRESULT AskClient(uint16_t slot, uint16_t client, uint32_t code, VARIANT* out) {
    if (slot >= kServerInstanceSlots || !services[slot]) return E_FAIL;
    unsigned short stub = 0xFFFF;
    HRESULT hr = services[slot]->GetID(&stub);
    if (FAILED(hr)) return hr;
    return harbek->GetClientInfo(stub, client, code, out);
  }

  void ClientInfo(Request* request) {
    VARIANT answer;
    VariantInit(&answer);
    HRESULT hr = AskClient(request->handle, request->client, kInfoText, &answer);
    if (hr == S_OK) {
      request->info.ClientStubId = request->client;
      if (answer.vt == VT_BSTR && answer.bstrVal) {
        UINT n = SysStringLen(answer.bstrVal);
        if (n > 64) n = 64;
        std::memcpy(request->info.Text, answer.bstrVal, n * sizeof(WCHAR));
        request->info.Text[n] = 0;
      }
    }
    VariantClear(&answer);
    request->Complete(hr);
  }

  void AdvancedInfo(Request* request) {
    HRESULT hr = AskClient(request->handle, request->client, request->info_code, &request->answer);
    request->Complete(hr);
  }

  void Handle(Request* request) {
    switch (request->code) {
      case kRequestConnect: return Connect(request);
      case kRequestDisconnect: return Disconnect(request);
      case kRequestSetHandler: return SetHandler(request);
      case kRequestMemory: return SetMemory(request);
      case kRequestClientInfo: return ClientInfo(request);
      case kRequestAdvancedInfo: return AdvancedInfo(request);
      default: return request->Complete(E_FAIL);
    }
  }
};

DWORD ServerInstanceThread(void* argument) {
  auto* held = static_cast<std::shared_ptr<CServerInstance::Core>*>(argument);
  ThreadState state;
  state.core = *held;
  delete held;
  CServerInstance::Core& core = *state.core;
  ++g_thread_count;
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Trace(kTypeInfo, 2, u"<QVE> Enter CServerInstance (ServerInstanceThread)");
  RegisterHarbekTypeInfo();
  HRESULT hr = CoCreateInstance(CLSID_QvEPhysRPCServer, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IQvEPhysRPCServerPAL, reinterpret_cast<void**>(&state.harbek));
  if (SUCCEEDED(hr) && state.harbek) {
    {
      std::lock_guard<std::mutex> hold(core.queue_lock);
      core.accepting = true;
    }
    if (core.started) SetEvent(core.started);
    HANDLE waits[2] = {core.exit_event, core.queue_event};
    while (!state.leave) {
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) break;
      while (!state.leave) {
        std::shared_ptr<Request> request = core.Pop();
        if (!request) break;
        state.Handle(request.get());
        if (WaitForSingleObject(core.exit_event, 0) == WAIT_OBJECT_0) state.leave = true;
      }
    }
    Trace(kTypeInfo, 2, u"<QVE> CServerInstance (ServerInstanceThread) exit while loop");
    core.Flush(true);
    for (int slot = kServerInstanceSlots - 1; slot >= 0; --slot) {
      if (state.services[slot]) state.DropSlot(static_cast<uint16_t>(slot));
      if (state.services[slot]) {  // its id could not be read: let it go anyway
        core.SetMirror(static_cast<uint16_t>(slot), nullptr);
        ThreadState::LetGo(state.services[slot]);
        state.services[slot] = nullptr;
      }
    }
    Trace(kTypeInfo, 2, u"<QVE> CServerInstance (ServerInstanceThread) Release Harbek instance");
    state.harbek->Release();
    state.harbek = nullptr;
  } else {
    Trace(server_core::kTypeError, 1024,
          u"<QVE> CServerInstance (ServerInstanceThread) central server not reached (hr=0x%08X)",
          hr);
  }
  core.Flush(true);
  Trace(kTypeInfo, 2, u"<QVE> Leave CServerInstance (ServerInstanceThread)");
  if (SUCCEEDED(co)) CoUninitialize();
  --g_thread_count;
  return 0;
}

}  // namespace

CServerInstance::CServerInstance() : core_(std::make_shared<Core>()) {
  Trace(kTypeInfo, 2, u"<QVE> start c'tor CServerInstance (pServerInstance=0x%08X)", this);
}

CServerInstance::~CServerInstance() {
  Trace(kTypeInfo, 2, u"<QVE> start d'tor CServerInstance (pServerInstance=0x%08X)", this);
  std::lock_guard<std::mutex> hold(core_->start_lock);
  if (core_->thread) {
    SetEvent(core_->exit_event);
    DWORD debug = 0;
    for (;;) {
      const DWORD got = WaitForSingleObject(core_->thread, kDestructorStepMs);
      if (got != WAIT_TIMEOUT || !IsTimeoutIgnored(&debug)) break;
    }
    // A thread still running holds its own share of the state.
  }
  core_->Flush(false);
  Trace(kTypeInfo, 2, u"<QVE> end d'tor CServerInstance (pServerInstance=0x%08X)", this);
}

LONG CServerInstance::ThreadCount() { return g_thread_count.load(); }

bool CServerInstance::ThreadRunning() const { return core_->Accepting(); }

HRESULT CServerInstance::FlushQueue() {
  core_->Flush(false);
  return S_OK;
}

HRESULT CServerInstance::StartThread() {
  std::lock_guard<std::mutex> hold(core_->start_lock);
  if (core_->Accepting()) return S_OK;
  Trace(kTypeInfo, 2, u"<QVE> CServerInstance StartThread (CServerInstanceThread) (pServerInstance=0x%08X)",
        this);
  if (core_->thread) {
    // The earlier run stopped taking requests and only finishes its
    // clean-up; it never waits for a caller of this instance.
    WaitForSingleObject(core_->thread, INFINITE);
    CloseHandle(core_->thread);
    core_->thread = nullptr;
    core_->thread_id = 0;
  }
  core_->Flush(false);
  ResetEvent(core_->exit_event);
  core_->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!core_->started) return E_FAIL;
  auto* argument = new (std::nothrow) std::shared_ptr<Core>(core_);
  HANDLE thread = argument ? CreateThread(nullptr, 0, ServerInstanceThread, argument, 0,
                                          &core_->thread_id)
                           : nullptr;
  if (!thread) {
    delete argument;
    CloseHandle(core_->started);
    core_->started = nullptr;
    return E_FAIL;
  }
  core_->thread = thread;
  // Both end the wait: the thread signals once it serves, or it ends.
  HANDLE waits[2] = {core_->started, thread};
  WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  CloseHandle(core_->started);
  core_->started = nullptr;
  Trace(kTypeInfo, 2,
        u"<QVE> CServerInstance StartThread (CServerInstanceThread) (pServerInstance=0x%08X) "
        u"Thread-ID=0x%X",
        this, core_->thread_id);
  return core_->Accepting() ? S_OK : E_FAIL;
}

HRESULT CServerInstance::InstallRPCService(uint32_t protocol_flags,
                                           const RpcServiceDescription* description,
                                           uint16_t* out_handle) {
  const WCHAR* uuid = description ? description->ServiceUuid : nullptr;
  Trace(kTypeInfo, 16, u"<QVE> CServerInstance: InstallRPCService (%ls) (pServerInstance=0x%08X)",
        Text(uuid), this);
  if (out_handle) *out_handle = kNoServiceSlot;
  auto request = std::make_shared<Request>(kRequestConnect);
  request->handle = out_handle ? kNoServiceSlot : kRequestDefaultSlot;
  request->flags = protocol_flags;
  if (description) {
    request->uuid = Copy(description->ServiceUuid);
    request->endpoint = Copy(description->Endpoint);
    request->security = Copy(description->Security);
  }
  // A run that is just ending takes no request: the next start waits for
  // its end and begins a new one.
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 3; ++attempt) {
    hr = StartThread();
    if (FAILED(hr)) return hr;
    if (core_->Ask(request)) {
      hr = request->result;
      break;
    }
    hr = E_FAIL;
  }
  if (out_handle) *out_handle = hr == S_OK ? request->slot : kNoServiceSlot;
  Trace(kTypeInfo, 1024,
        u"<QVE> CServerInstance: InstallRPCService returned (%ls) (hr=0x%08X, handle=0x%04X, "
        u"pServerInstance=0x%08X)",
        Text(uuid), hr, request->slot, this);
  return hr;
}

HRESULT CServerInstance::RemoveService(uint16_t handle) {
  HRESULT hr = E_FAIL;
  if (core_->Accepting()) {
    auto request = std::make_shared<Request>(kRequestDisconnect);
    request->handle = handle;
    if (core_->Ask(request)) hr = request->result;
  }
  Trace(kTypeInfo, 1024,
        u"<QVE> CServerInstance: RemoveRPCService returned (hr=0x%08X, handle=0x%04X, "
        u"pServerInstance=0x%08X)",
        hr, handle, this);
  return hr;
}

HRESULT CServerInstance::ByteStreamToClient(uint16_t handle, SendRequest* request,
                                            CSyncEvent* record) {
  if (!request) return E_FAIL;
  CServRPC* service = core_->MirrorRef(handle);
  if (!service) return E_FAIL;
  const uint16_t client = static_cast<uint16_t>(request->Address & 0xFFFF);
  HRESULT hr = E_FAIL;
  if (client != kAllClients) {
    hr = service->SendData(request, record);
  } else if (!record) {
    uint32_t delivered = 0;
    for (uint16_t id : service->ClientIds()) {
      SendRequest* copy = NewSendRequest(request->Data, request->Length);
      if (!copy) break;
      uint8_t* data = copy->Data;
      *copy = *request;
      copy->Data = data;
      copy->Address = 0xFFFF0000u | id;
      if (SUCCEEDED(service->SendData(copy, nullptr))) {
        ++delivered;
      } else {
        FreeSendRequest(copy);
      }
    }
    if (delivered > 0) {
      FreeSendRequest(request);
      hr = S_OK;
    }
  }
  service->Release();
  Trace(kTypeInfo, 24,
        u"<QVE> CServerInstance: ByteStreamToClient (handle=%d, StubID=0x%04X (pServerInstance="
        u"0x%08X) (hr=0x%08X)",
        handle, client, this, hr);
  return hr;
}

int32_t CServerInstance::GetClientInfo(uint16_t handle, uint16_t client_stub_id,
                                       ClientInfoRecord* record) {
  if (!record) return 0;
  std::memset(record, 0, sizeof(*record));
  if (!core_->Accepting()) return 0;
  auto request = std::make_shared<Request>(kRequestClientInfo);
  request->handle = handle;
  request->client = client_stub_id;
  if (!core_->Ask(request) || request->result != S_OK) return 0;
  *record = request->info;
  return 1;
}

int32_t CServerInstance::GetAdvancedClientInfo(uint16_t handle, uint16_t client_stub_id,
                                               void* buffer, uint32_t buffer_size,
                                               uint32_t info_code) {
  if (!buffer || !core_->Accepting()) return 0;
  if (buffer_size != 0xFFFFFFFFu) {
    std::memset(buffer, 0, buffer_size);
  } else {
    info_code += kInfoSizeQuery;
  }
  auto request = std::make_shared<Request>(kRequestAdvancedInfo);
  request->handle = handle;
  request->client = client_stub_id;
  request->info_code = info_code;
  if (!core_->Ask(request)) return 0;
  const VARIANT& answer = request->answer;
  if (request->result == S_OK) {
    if (answer.vt == VT_BSTR && answer.bstrVal && buffer_size != 0xFFFFFFFFu && buffer_size >= 2) {
      size_t n = SysStringLen(answer.bstrVal);
      const size_t room = buffer_size / sizeof(WCHAR) - 1;
      if (n > room) n = room;
      std::memcpy(buffer, answer.bstrVal, n * sizeof(WCHAR));
      static_cast<WCHAR*>(buffer)[n] = 0;
    } else if (answer.vt == VT_UI4 && (buffer_size == 0xFFFFFFFFu || buffer_size >= 4)) {
      const uint32_t value = answer.ulVal;
      std::memcpy(buffer, &value, sizeof(value));
    }
  }
  return 1;
}

int32_t CServerInstance::SetNewProcHandler(uint16_t handle, uint16_t kind, ServiceProc handler,
                                           ULONG_PTR context) {
  if (FAILED(StartThread())) return 0;
  auto request = std::make_shared<Request>(kRequestSetHandler);
  request->handle = handle;
  request->kind = kind;
  request->handler = handler;
  request->context = context;
  return core_->Ask(request) && request->result == S_OK ? 1 : 0;
}

void CServerInstance::SetCustomMemoryMgmtFuncs(uint16_t handle, ServerAllocFunction allocate,
                                               ServerFreeFunction release) {
  if (handle < kServerInstanceSlots) {
    std::lock_guard<std::mutex> hold(core_->mirror_lock);
    core_->allocate[handle] = allocate;
    core_->release[handle] = release;
  }
  if (!core_->Accepting()) return;
  auto request = std::make_shared<Request>(kRequestMemory);
  request->handle = handle;
  request->allocate = allocate;
  request->release = release;
  core_->Ask(request);
}
