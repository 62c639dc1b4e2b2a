#include "proxystub/stub/generic_stub.h"

#include <cstring>
#include <utility>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/kernel/wait.h"
#include "platform/base/utf.h"
#include "platform/module/library_binding.h"
#include "platform/registry/computer_name.h"
#include "platform/thread/thread.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/core/ferrox_diagnosis.h"
#include "proxystub/stub/gen_mux_config_stub.h"
#include "proxystub/core/generic_notify.h"
#include "proxystub/core/generic_sync_event.h"
#include "proxystub/core/generic_thread_pool.h"
#include "proxystub/stub/handle_asyn_calls_to_proxy.h"
#include "proxystub/core/module_services.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/stub/stub_ordered_lane.h"
#include "proxystub/stub/stub_request.h"
#include "proxystub/stub/stub_work_base.h"

namespace zyl::ferrox {

const com::TypeLibrary kGenericStubLibrary{&LIBID_GENERICSTUBLib, 1, 0, u"qv_generic_stub.tlb"};

namespace {

// The server layer numbers its connections over the local shortcut (the
// clients on this computer) from 57344 to 65520.
constexpr uint16_t kFirstLocalClient = 57344;
constexpr uint16_t kLastLocalClient = 65520;

void* LayerAllocate(uint32_t size) { return CoTaskMemAlloc(size ? size : 1); }
void LayerFree(void* block) { CoTaskMemFree(block); }

}  // namespace

// The server layer library and its seven functions, each checked after
// binding.
struct CGenericStub::Layer {
  HMODULE library = nullptr;
  decltype(&CAL_ServerInitialize) initialize = nullptr;
  decltype(&CAL_ServerUnInitialize) uninitialize = nullptr;
  decltype(&CAL_StartListen) start_listen = nullptr;
  decltype(&CAL_StopListen) stop_listen = nullptr;
  decltype(&CAL_ServerSendSync) send_sync = nullptr;
  decltype(&CAL_ServerSendAsync) send_async = nullptr;
  decltype(&CAL_ServerGetConnectionInfo) connection_info = nullptr;
  // Optional: lets a call run on the layer's thread without holding up the
  // client's next telegrams (a layer without it: every call on the pool).
  decltype(&CAL_ServerLendTurn) lend_turn = nullptr;

  ~Layer() {
    if (library) FreeLibrary(library);
  }

  HRESULT Load() {
    using zyl::platform::RequiredEntry;
    const zyl::platform::LibraryEntryPoint entries[] = {
        RequiredEntry("CAL_ServerInitialize", &initialize),
        RequiredEntry("CAL_ServerUnInitialize", &uninitialize),
        RequiredEntry("CAL_StartListen", &start_listen),
        RequiredEntry("CAL_StopListen", &stop_listen),
        RequiredEntry("CAL_ServerSendSync", &send_sync),
        RequiredEntry("CAL_ServerSendAsync", &send_async),
        RequiredEntry("CAL_ServerGetConnectionInfo", &connection_info),
        zyl::platform::OptionalEntry("CAL_ServerLendTurn", &lend_turn),
    };
    zyl::platform::LibraryBinding binding;
    const HRESULT hr = binding.Bind("Duverin_x64.dll", entries, zyl::platform::LibraryPlace::kAsNamed);
    if (FAILED(hr)) {
      const std::u16string why = zyl::platform::Utf8ToUtf16Lossy(binding.failure());
      FerroxTrace(kTraceError, 1, u"CGenericStub: the server layer library is not bound: %ls", why.c_str());
      // A library that cannot be loaded at all answers E_FAIL, as it always has.
      return hr == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) ? hr : E_FAIL;
    }
    // The reference goes with the functions; the destructor gives it back.
    library = binding.Detach();
    return S_OK;
  }
};

namespace {

// The link whose use the calling thread is giving back: when that gives
// the stub's last reference, the final release runs inside it and that one
// use is still counted.
thread_local const StubLink* t_returning = nullptr;

}  // namespace

CGenericStub* StubLink::Acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!stub_) return nullptr;
  ++uses_;
  stub_->AsInterface()->AddRef();
  return stub_;
}

void StubLink::Return(CGenericStub* stub) {
  const StubLink* outer = t_returning;
  t_returning = this;
  stub->AsInterface()->Release();
  t_returning = outer;
  std::lock_guard<std::mutex> lock(mu_);
  --uses_;
  idle_.notify_all();
}

void StubLink::Clear() {
  std::unique_lock<std::mutex> lock(mu_);
  stub_ = nullptr;
  const int own = t_returning == this ? 1 : 0;
  // No time limit: the uses of other threads are requests and works that
  // Shutdown and Terminate have woken (their clients are gone); they end
  // without waiting for anything.
  idle_.wait(lock, [&] { return uses_ <= own; });
}

CGenericStub::CGenericStub() : link_(std::make_shared<StubLink>(this)) {}

CGenericStub::~CGenericStub() = default;

HRESULT CGenericStub::FinalConstruct() {
  pool_ = std::make_unique<SharedPoolUse>();
  config_ = new CGenMuxConfigStub();
  requests_ = new UniqueGuids<CStubRequest>();
  works_ = new WorkRegistry();
  notifier_ = new CGenericNotify();
  stub_event_ = new CGenericSyncEvent();
  return pool_->get() ? S_OK : E_OUTOFMEMORY;
}

void CGenericStub::FinalRelease() {
  Shutdown();
  Terminate();
  link_->Clear();
  FerroxTrace(kTraceInfo, 2, u"Leave CGenericStub %s", progid_.c_str());
  ForgetClient(kAllClients);
  {
    std::lock_guard<std::mutex> lock(lanes_lock_);
    for (auto& [client, lane] : lanes_) lane->Release();
    lanes_.clear();
  }
  std::map<ULONG, std::pair<ULONG, IUnknown*>> advises;
  CGenericNotify* notifier = nullptr;
  {
    std::lock_guard<std::mutex> lock(notifier_lock_);
    advises.swap(advises_);
    notifier = std::exchange(notifier_, nullptr);
  }
  for (auto& [cookie, entry] : advises) entry.second->Release();
  if (notifier) notifier->Release();
  requests_->Release();
  works_->Release();
  config_->Release();
  stub_event_->Release();
  layer_.reset();
  pool_.reset();
}

HRESULT CGenericStub::QueryOther(REFIID iid, void** out) {
  *out = nullptr;
  if (config_) {
    if (QvMuxUnknown* object = config_->CreateMuxUnknown(iid, this)) {
      *out = object->AsUnknown();
      return S_OK;
    }
  }
  if (FerroxTraceOn(kTraceInfo, 8)) {
    std::u16string name;
    GetInterfaceDisplayName(iid, &name);
    FerroxTrace(kTraceInfo, 8,
                u"CGenericStub::InternalQueryInterface Default-handling for interface:%s (IID:%s) ThreadID:%d returns:0x%08x",
                name.c_str(), platform::FormatGuid(iid).c_str(), int(GetCurrentThreadId()),
                static_cast<unsigned>(E_NOINTERFACE));
  }
  return E_NOINTERFACE;
}

STDMETHODIMP CGenericStub::Initialize(IUnknown* connector, BSTR progid) {
  return Init(connector, progid, 1, nullptr, nullptr);
}

STDMETHODIMP CGenericStub::Init(IUnknown* connector, BSTR progid, ULONG protocol, GUID* instance,
                                VARIANT* options) {
  if (!progid || !*progid) return E_INVALIDARG;
  std::lock_guard<std::mutex> serial(terminate_lock_);
  if (listening_ || shutting_down_) return E_UNEXPECTED;
  if (connector) connector->AddRef();
  IUnknown* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(connector_lock_);
    old = std::exchange(connector_, connector);
  }
  if (old) old->Release();
  protocol_ = static_cast<uint16_t>(protocol);
  FerroxTrace(kTraceInfo, 2, u"CGenericStub::Init with ProgId: %s", progid);
  progid_ = progid;
  if (instance) instance_ = *instance;
  // The configuration is complete before the first client can arrive.
  config_->InitForProgID(progid_, options);
  accepting_ = true;
  HRESULT hr = StartListening();
  if (FAILED(hr)) {
    accepting_ = false;
    config_->UnloadAll();
  }
  return hr;
}

HRESULT CGenericStub::StartListening() {
  if (!layer_) {
    auto layer = std::make_unique<Layer>();
    HRESULT hr = layer->Load();
    if (FAILED(hr)) return hr;
    layer_ = std::move(layer);
  }
  GUID service = instance_;
  if (service == GUID{}) {
    HRESULT hr = CLSIDFromProgID(progid_.c_str(), &service);
    if (FAILED(hr)) {
      FerroxTrace(kTraceError, 1, u"CGenericStub: no class is registered for ProgId %s (0x%08x)", progid_.c_str(),
                  static_cast<unsigned>(hr));
      return hr;
    }
  }
  const std::u16string name = platform::FormatGuid(service, platform::GuidForm::kPlainLower);
  HRESULT hr = layer_->initialize();
  if (FAILED(hr)) return hr;
  uint64_t handle = 0xFFFFFFFF;
  hr = layer_->start_listen(protocol_, name.c_str(), nullptr, &CGenericStub::LayerCallback, &LayerAllocate,
                            &LayerFree, reinterpret_cast<uint64_t>(this), &handle);
  if (FAILED(hr)) {
    FerroxTrace(kTraceError, 1, u"CGenericStub: listening as %s failed (0x%08x)", name.c_str(),
                static_cast<unsigned>(hr));
    layer_->uninitialize();
    return hr;
  }
  listen_handle_ = handle;
  listening_ = true;
  return S_OK;
}

STDMETHODIMP CGenericStub::Terminate() {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> serial(terminate_lock_);
    if (layer_ && listening_.exchange(false)) {
      layer_->stop_listen(listen_handle_);
      layer_->uninitialize();
      FerroxTrace(kTraceInfo, 1, u"RemoveRpcServiceEx %s", progid_.c_str());
      stopped = true;
    }
  }
  if (stopped) {
    // No client reaches the stub any more and no disconnect will be told:
    // every client goes now; the works let their objects go and the
    // universal objects that the published object still holds answer
    // RPC_E_DISCONNECTED from now on; waiting requests wake.
    ForgetClient(kAllClients);
    {
      std::lock_guard<std::mutex> lock(client_works_lock_);
      client_works_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(info_lock_);
      client_info_.clear();
    }
    works_->DisconnectAll();
    requests_->CancelAll();
  }
  IUnknown* connector = nullptr;
  {
    std::lock_guard<std::mutex> lock(connector_lock_);
    connector = std::exchange(connector_, nullptr);
  }
  if (connector) connector->Release();
  return S_OK;
}

STDMETHODIMP CGenericStub::Shutdown() {
  {
    std::lock_guard<std::recursive_mutex> callbacks(callback_lock_);
    accepting_ = false;
  }
  if (shutting_down_.exchange(1)) return S_OK;
  stub_event_->Set();
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    for (auto& [client, event] : clients_) event->Set();
  }
  works_->DisconnectAll();
  requests_->CancelAll();
  config_->UnloadAll();
  return S_OK;
}

STDMETHODIMP CGenericStub::GetCallerConnectionID(IUnknown* unknown, USHORT* client) {
  if (!client) return E_POINTER;
  if (unknown) {
    QvMuxUnknown* universal = QvMuxUnknown::FromUnknown(unknown);
    if (!universal) return E_NOINTERFACE;
    CProxyStubWorkBase* work = universal->GetWork();
    auto* stub_work = dynamic_cast<CStubWorkBase*>(work);
    HRESULT hr = stub_work && stub_work->client_id() >= 0 ? S_OK : E_FAIL;
    if (SUCCEEDED(hr)) *client = static_cast<USHORT>(stub_work->client_id());
    if (work) work->Release();
    universal->Release();
    return hr;
  }
  std::lock_guard<std::mutex> lock(threads_lock_);
  auto it = calling_threads_.find(GetCurrentThreadId());
  if (it == calling_threads_.end()) return E_FAIL;
  *client = it->second;
  return S_OK;
}

STDMETHODIMP CGenericStub::Advise(ULONG type, IUnknown* info, ULONG* cookie) {
  if (!info || !cookie) return E_POINTER;
  std::lock_guard<std::mutex> lock(notifier_lock_);
  if (!notifier_) return E_UNEXPECTED;
  HRESULT hr = notifier_->Register(static_cast<int>(type), info);
  if (FAILED(hr)) return hr;
  info->AddRef();
  *cookie = next_cookie_++;
  advises_[*cookie] = {type, info};
  return S_OK;
}

STDMETHODIMP CGenericStub::Unadvise(ULONG type, ULONG cookie) {
  IUnknown* sink = nullptr;
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(notifier_lock_);
    if (!notifier_) return E_UNEXPECTED;
    auto it = advises_.find(cookie);
    if (it == advises_.end() || it->second.first != type) return CONNECT_E_NOCONNECTION;
    sink = it->second.second;
    advises_.erase(it);
    hr = notifier_->Unregister(static_cast<int>(type), sink);
  }
  sink->Release();
  return hr;
}

// The layer's threads.

HRESULT CGenericStub::LayerCallback(uint32_t, uint16_t client, uint16_t event, uint64_t context, uint64_t,
                                    void* data, uint32_t length, void**, uint32_t*) {
  auto* stub = reinterpret_cast<CGenericStub*>(context);
  if (!stub) return S_OK;
  // A use for the callback: the stub outlives its callback lock even when
  // the callback lets the last works of a client go.
  StubRef self(stub->link_);
  if (!self) return S_OK;
  CStubRequest* call = nullptr;
  {
    std::lock_guard<std::recursive_mutex> callbacks(stub->callback_lock_);
    if (!stub->accepting_) return S_OK;
    switch (event) {
      case CAL_SERVER_EVENT_CONNECT: stub->OnConnect(client); break;
      case CAL_SERVER_EVENT_DISCONNECT: stub->OnDisconnect(client, false); break;
      case CAL_SERVER_EVENT_RUNDOWN: stub->OnDisconnect(client, true); break;
      case CAL_SERVER_EVENT_DATA: call = stub->OnData(client, data, length); break;
      default: break;
    }
  }
  if (call) {
    // Outside the callback lock: the call may wait for its client, whose
    // answer comes through this callback too.
    stub->RunCall(call);
    call->Release();
  }
  if (event == CAL_SERVER_EVENT_DISCONNECT || event == CAL_SERVER_EVENT_RUNDOWN) {
    // The works of the client went: this use may be the stub's last
    // reference, and its final release stops the listen, which must not
    // happen on a thread of the layer. A pool job gives it back.
    auto* held = new StubRef(std::move(self));
    HRESULT hr = RunOnSharedPool([](void* p) { delete static_cast<StubRef*>(p); }, held);
    if (FAILED(hr)) {
      self = std::move(*held);
      delete held;
    }
  }
  return S_OK;
}

void CGenericStub::OnConnect(uint16_t client) {
  FerroxTrace(kTraceInfo, 1, u"Connection connect %s ClientID : %d", progid_.c_str(), int(client));
  stub_event_->Reset();
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    if (!clients_.count(client)) clients_[client] = new CGenericSyncEvent();
  }
  if (!config_->IsCallModeMapEmpty()) {
    bool exists;
    {
      std::lock_guard<std::mutex> lock(queues_lock_);
      exists = queues_.count(client) != 0;
    }
    if (!exists) {
      // Made outside the map lock: the constructor waits for its worker.
      auto* made = new CHandleAsynCallsToProxy(client);
      std::lock_guard<std::mutex> lock(queues_lock_);
      queues_[client] = made;
    }
  }
  {
    std::lock_guard<std::mutex> lock(lanes_lock_);
    if (!lanes_.count(client)) lanes_[client] = new CStubOrderedLane();
  }
  PostState(0, client);
}

void CGenericStub::OnDisconnect(uint16_t client, bool rundown) {
  FerroxTrace(kTraceInfo, 1, rundown ? u"Connection rundown %s ClientID : %d" : u"Connection disconnect %s ClientID : %d",
              progid_.c_str(), int(client));
  ForgetClient(client);
  if (!rundown) stub_event_->Set();
  ReleaseClientWorks(client);
  PostState(rundown ? 2 : 1, client);
}

CStubRequest* CGenericStub::OnData(uint16_t client, const void* data, uint32_t length) {
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    if (!clients_.count(client)) {
      FerroxTrace(kTraceWarning, 1, u"CGenericStub: telegram of client %d, which is not connected, dropped", int(client));
      return nullptr;
    }
  }
  TelegramHeader h;
  if (!data || !ReadTelegramHeader(data, length, &h)) {
    FerroxTrace(kTraceError, 1, u"CGenericStub: telegram of %u bytes from client %d is too short, dropped",
                static_cast<unsigned>(length), int(client));
    return nullptr;
  }
  StubRef self(link_);
  if (!self) return nullptr;
  auto* request = new CStubRequest(self, client, data, length);
  if ((h.kind & kKindReply) && !(h.kind & kKindHello)) {
    // A reply ends its waiter's wait at once, on this thread.
    request->Run();
    request->Release();
    return nullptr;
  }
  const bool call = !(h.kind & (kKindHello | kKindReply)) && (h.kind & (kKindCall | kKindCallWithInterface));
  CStubOrderedLane* lane = nullptr;
  if (call && config_->CallModeOf(h.iid, h.method) != 0) {
    std::lock_guard<std::mutex> lock(lanes_lock_);
    auto it = lanes_.find(client);
    if (it != lanes_.end()) {
      lane = it->second;
      lane->AddRef();
    }
  }
  if (!lane) return request;
  const HRESULT hr = lane->Add(request);
  if (FAILED(hr))
    FerroxTrace(kTraceError, 1, u"CGenericStub: no job for a telegram of client %d (0x%08x)", int(client),
                static_cast<unsigned>(hr));
  lane->Release();
  request->Release();
  return nullptr;
}

void CGenericStub::RunCall(CStubRequest* request) {
  // Here, on the layer's thread, when the layer lets the client's next
  // telegrams go on without it (a callback's answer, parallel calls): no
  // pool thread's wake-up for the call. Else on the pool.
  if (layer_ && layer_->lend_turn && layer_->lend_turn() == S_OK) {
    request->RunInApartment();
    return;
  }
  const HRESULT hr = request->QueueInPool();
  if (FAILED(hr))
    FerroxTrace(kTraceError, 1, u"CGenericStub: no job for a telegram of client %d (0x%08x)", int(request->client_id()),
                static_cast<unsigned>(hr));
}

void CGenericStub::ForgetClient(uint16_t client) {
  std::vector<CGenericSyncEvent*> events;
  std::vector<CHandleAsynCallsToProxy*> queues;
  std::vector<CStubOrderedLane*> lanes;
  if (client == kAllClients) stub_event_->Set();
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (client != kAllClients && it->first != client) {
        ++it;
        continue;
      }
      events.push_back(it->second);
      it = clients_.erase(it);
    }
  }
  for (CGenericSyncEvent* event : events) {
    event->Set();
    event->Release();
  }
  {
    std::lock_guard<std::mutex> lock(queues_lock_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      if (client != kAllClients && it->first != client) {
        ++it;
        continue;
      }
      queues.push_back(it->second);
      it = queues_.erase(it);
    }
  }
  for (CHandleAsynCallsToProxy* queue : queues) queue->Release();
  {
    std::lock_guard<std::mutex> lock(lanes_lock_);
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (client != kAllClients && it->first != client) {
        ++it;
        continue;
      }
      lanes.push_back(it->second);
      it = lanes_.erase(it);
    }
  }
  for (CStubOrderedLane* lane : lanes) lane->Release();
}

void CGenericStub::ReleaseClientWorks(uint16_t client) {
  std::vector<GUID> ids;
  {
    std::lock_guard<std::mutex> lock(client_works_lock_);
    auto it = client_works_.find(client);
    if (it != client_works_.end()) {
      ids = std::move(it->second);
      client_works_.erase(it);
    }
  }
  for (const GUID& id : ids) {
    CProxyStubWorkBase* work = works_->Take(id);
    if (!work) continue;
    work->set_remote_id(GUID{});
    work->Disconnect();
    work->Release();
  }
  std::lock_guard<std::mutex> lock(info_lock_);
  client_info_.erase(client);
}

void CGenericStub::PostState(ULONG state, uint16_t client) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = client;
  std::lock_guard<std::mutex> lock(notifier_lock_);
  if (notifier_) notifier_->Post(0, state, &value);
}

// Works and requests.

bool CGenericStub::IsClientAlive(uint16_t client) {
  CGenericSyncEvent* event = GetClientEvent(client);
  if (!event) return false;
  bool alive = false;
  if (HANDLE h = event->GetHandle()) {
    alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    event->Release();
  }
  event->Release();
  return alive;
}

CGenericSyncEvent* CGenericStub::GetClientEvent(uint16_t client) {
  std::lock_guard<std::mutex> lock(clients_lock_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

CHandleAsynCallsToProxy* CGenericStub::GetQueue(uint16_t client) {
  std::lock_guard<std::mutex> lock(queues_lock_);
  auto it = queues_.find(client);
  if (it == queues_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

bool CGenericStub::SendToClient(uint16_t client, const void* telegram, size_t length) {
  if (!layer_ || !telegram || length == 0 || length > kMaxWireSize || !IsClientAlive(client)) return false;
  HRESULT hr = layer_->send_async(listen_handle_, client, CompressArgument(length), telegram,
                                  static_cast<uint32_t>(length), 0, nullptr, 0);
  if (FAILED(hr))
    FerroxTrace(kTraceWarning, 1, u"CGenericStub: send to client %d failed (0x%08x)", int(client),
                static_cast<unsigned>(hr));
  return SUCCEEDED(hr);
}

HRESULT CGenericStub::RegisterRequest(CStubRequest* request) {
  return requests_->Add(request, request->GetRequestId());
}

CStubRequest* CGenericStub::TakeRequest(const GUID& id) { return requests_->Take(id); }

HRESULT CGenericStub::UnregisterRequest(const GUID& id) { return requests_->Remove(id); }

WorkRegistry* CGenericStub::GetWorkRegistry() {
  works_->AddRef();
  return works_;
}

IUnknown* CGenericStub::GetConnector() {
  std::lock_guard<std::mutex> lock(connector_lock_);
  if (connector_) connector_->AddRef();
  return connector_;
}

void CGenericStub::RecordCallingThread(uint16_t client) {
  std::lock_guard<std::mutex> lock(threads_lock_);
  calling_threads_[GetCurrentThreadId()] = client;
}

void CGenericStub::ForgetCallingThread() {
  std::lock_guard<std::mutex> lock(threads_lock_);
  calling_threads_.erase(GetCurrentThreadId());
}

void CGenericStub::NoteClientWork(uint16_t client, const GUID& work_id) {
  std::lock_guard<std::mutex> lock(client_works_lock_);
  client_works_[client].push_back(work_id);
}

void CGenericStub::ForgetClientWork(uint16_t client, const GUID& work_id) {
  std::lock_guard<std::mutex> lock(client_works_lock_);
  auto it = client_works_.find(client);
  if (it == client_works_.end()) return;
  auto& ids = it->second;
  for (auto id = ids.begin(); id != ids.end(); ++id)
    if (*id == work_id) {
      ids.erase(id);
      break;
    }
}

void CGenericStub::OnHello(uint16_t client, uint32_t process_id, const std::string& computer) {
  {
    std::lock_guard<std::mutex> lock(info_lock_);
    if (client_info_.count(client)) return;
  }
  StubClientInfo info;
  info.claimed_process_id = process_id;
  info.claimed_computer = computer;
  // What the layer itself knows of the connection wins over the claim.
  void* description = nullptr;
  if (layer_ && SUCCEEDED(layer_->connection_info(listen_handle_, client, 1, &description)) && description) {
    const auto* d = static_cast<const CalConnectionDescription*>(description);
    size_t n = 0;
    while (n < 15 && d->NetworkAddress[n]) ++n;
    info.transport_computer.assign(d->NetworkAddress, n);
    LayerFree(description);
  }
  if (info.transport_computer.empty() && client >= kFirstLocalClient && client <= kLastLocalClient) {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(name, &size)) info.transport_computer.assign(name, size);
    info.local = true;
  }
  std::lock_guard<std::mutex> lock(info_lock_);
  client_info_.emplace(client, std::move(info));
}

bool CGenericStub::GetClientInfo(uint16_t client, StubClientInfo* out) {
  std::lock_guard<std::mutex> lock(info_lock_);
  auto it = client_info_.find(client);
  if (it == client_info_.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace zyl::ferrox
