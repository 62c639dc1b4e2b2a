#include "central/access/rpc_server/rpc_server_service.h"

#include <vector>

#include "central/access/rpc_server/server_diagnosis.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/thread/process.h"

using server_core::kTypeError;
using server_core::kTypeInfo;
using server_core::Trace;

namespace {

const WCHAR* Text(BSTR text) { return text ? text : u""; }
BSTR Copy(const WCHAR* text) { return text ? SysAllocString(text) : nullptr; }
HRESULT CopyOut(BSTR text, BSTR* out) {
  if (out == nullptr) return E_FAIL;
  *out = SysAllocString(text ? text : u"");
  return *out ? S_OK : E_OUTOFMEMORY;
}
int HandlerIndex(uint16_t kind) {
  switch (kind) {
    case CS_CONNECT:
      return 0;
    case CS_DISCONNECT:
      return 1;
    case CS_S_CLIENT_RUNDOWN:
      return 2;
    case CS_S_DATA:
      return 3;
    default:
      return -1;
  }
}

}  // namespace

CServRPC::CServRPC(uint32_t kind, const WCHAR* service_uuid, const WCHAR* endpoint,
                   const WCHAR* security, ServerAllocFunction allocate, ServerFreeFunction release)
    : allocate_(allocate), release_(release), kind_(kind) {
  security_ = Copy(security);
  endpoint_ = Copy(endpoint);
  service_uuid_ = Copy(service_uuid);
  table_.reserve(17);
  ready_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CServDataRPC::CountComObject(1);
  Trace(kTypeInfo, 2, u"<QVE> end c'tor CServRPC (%ls) (pServRPC=0x%08X)", Text(service_uuid_),
        this);
}

CServRPC::~CServRPC() {
  Trace(kTypeInfo, 2, u"<QVE> start d'tor CServRPC (%ls) (pServRPC=0x%08X)", Text(service_uuid_),
        this);
  ReleaseAllServDataRPC();
  Trace(kTypeInfo, 2, u"<QVE> end d'tor CServRPC (%ls) (pServRPC=0x%08X)", Text(service_uuid_),
        this);
  SysFreeString(security_);
  SysFreeString(endpoint_);
  SysFreeString(service_uuid_);
  if (ready_event_) CloseHandle(ready_event_);
  cal_context_ = 0;
  for (auto& pair : handlers_) pair.context = 0;
}

STDMETHODIMP CServRPC::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IHarbekNotify)) {
    *out = static_cast<IHarbekNotify*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CServRPC::AddRef() { return ++refs_; }

STDMETHODIMP_(ULONG) CServRPC::Release() {
  ULONG left = --refs_;
  if (left == 0) {
    delete this;
    // Last: a library waiting to be unloaded until no object lives may go
    // once this is counted.
    CServDataRPC::CountComObject(-1);
  }
  return left;
}

STDMETHODIMP CServRPC::SetID(unsigned short stub_id) {
  stub_id_.store(stub_id);
  return S_OK;
}

STDMETHODIMP CServRPC::GetID(unsigned short* stub_id) {
  if (stub_id == nullptr) return E_FAIL;
  *stub_id = stub_id_.load();
  return S_OK;
}

STDMETHODIMP CServRPC::GetUuid(BSTR* out) { return CopyOut(service_uuid_, out); }
STDMETHODIMP CServRPC::GetSecurity(BSTR* out) { return CopyOut(security_, out); }
STDMETHODIMP CServRPC::GetEndpoint(BSTR* out) { return CopyOut(endpoint_, out); }

STDMETHODIMP CServRPC::GetApplicationPID(ULONG* pid) {
  if (pid == nullptr) return E_FAIL;
  *pid = GetCurrentProcessId();
  return S_OK;
}

HRESULT CServRPC::SetHandler(uint16_t kind, ServiceProc procedure, ULONG_PTR context) {
  if (kind_ == kServiceKindCal) return E_FAIL;
  int index = HandlerIndex(kind);
  if (index < 0) return E_FAIL;
  handlers_[index].procedure = procedure;
  handlers_[index].context = context;
  return S_OK;
}

HRESULT CServRPC::SetCALHandler(CalServiceProc procedure, ULONG_PTR context) {
  if (kind_ != kServiceKindCal) return E_FAIL;
  cal_handler_ = procedure;
  cal_context_ = context;
  return S_OK;
}

void CServRPC::SetMemoryFunctions(ServerAllocFunction allocate, ServerFreeFunction release) {
  allocate_.store(allocate);
  release_.store(release);
  std::lock_guard<std::mutex> hold(table_lock_);
  for (auto& entry : table_) entry.second->SetMemoryFunctions(allocate, release);
}

bool CServRPC::IsReady() const {
  return ready_event_ != nullptr && WaitForSingleObject(ready_event_, 0) == WAIT_OBJECT_0;
}

HRESULT CServRPC::CommunicationToServer(uint32_t allowed) {
  if (allowed == 1) {
    if (ready_event_) SetEvent(ready_event_);
    Trace(kTypeInfo, 24,
          u"<QVE> CServRPC: CommunicationToServer: Callbacks allowed (%ls) (pServRPC=0x%08X)",
          Text(service_uuid_), this);
    std::lock_guard<std::mutex> hold(table_lock_);
    for (auto& entry : table_) entry.second->SetCallbackAllowed(1);
    return S_OK;
  }
  Trace(kTypeInfo, 24,
        u"<QVE> CServRPC: CommunicationToServer: Callbacks not allowed (%ls) (pServRPC=0x%08X)",
        Text(service_uuid_), this);
  {
    std::lock_guard<std::mutex> hold(table_lock_);
    for (auto& entry : table_) entry.second->SetCallbackAllowed(0);
  }
  if (ready_event_) ResetEvent(ready_event_);
  return S_OK;
}

HRESULT CServRPC::SendData(SendRequest* request, CSyncEvent* record) {
  if (request == nullptr) return E_FAIL;
  uint16_t client = static_cast<uint16_t>(request->Address & 0xFFFF);
  request->Address = (static_cast<uint32_t>(stub_id_.load()) << 16) | client;
  CServDataRPC* channel = GetServDataRPC(client);
  if (channel == nullptr) return E_FAIL;
  HRESULT hr = channel->SendData(request, record);
  channel->Release();
  return hr;
}

std::vector<uint16_t> CServRPC::ClientIds() {
  std::lock_guard<std::mutex> hold(table_lock_);
  std::vector<uint16_t> ids;
  ids.reserve(table_.size());
  for (auto& entry : table_) ids.push_back(entry.first);
  return ids;
}

HRESULT CServRPC::GetLocalClients(uint16_t* ids, uint32_t* process_ids, int32_t* count) {
  if (count == nullptr) return E_FAIL;
  std::lock_guard<std::mutex> hold(table_lock_);
  int32_t found = 0;
  for (auto& entry : table_) {
    if (!entry.second->IsLocal()) continue;
    if (found < *count) {
      if (ids) ids[found] = entry.first;
      if (process_ids) process_ids[found] = entry.second->ClientProcessId();
    }
    ++found;
  }
  bool fits = found <= *count;
  *count = found;
  return fits ? S_OK : E_ABORT;
}

STDMETHODIMP CServRPC::OnClientConnect(unsigned short client_stub_id, unsigned short server_stub_id,
                                       unsigned short connect_id, BSTR connect_name,
                                       BSTR network_address, IHarbekDataNotify** out) {
  HRESULT hr = E_FAIL;
  if (IsReady()) {
    if (out == nullptr) return E_FAIL;
    *out = nullptr;
    Trace(kTypeInfo, 24,
          u"<QVE> CServRPC: OnClientConnect (%ls) (%ls %ls) (StubID=0x%04X) (pServRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name), Text(network_address), client_stub_id, this);
    hr = Connect(false, client_stub_id, server_stub_id, 0xFFFFFFFF, connect_id, connect_name,
                 network_address);
    if (hr == E_NOTIMPL) return E_FAIL;  // handlers missing: no closing trace
  }
  Trace(kTypeInfo, 1024,
        u"<QVE> CServRPC: OnClientConnect returned (hr=0x%08X) (%ls) (%ls %ls) (StubID=0x%04X) "
        u"(pServRPC=0x%08X)",
        hr, Text(service_uuid_), Text(connect_name), Text(network_address), client_stub_id, this);
  return hr;
}

HRESULT CServRPC::OnClientLocalConnect(uint16_t client_stub_id, uint32_t client_process_id,
                                       uint16_t connect_id, BSTR connect_name,
                                       BSTR network_address) {
  if (kind_ != kServiceKindCal) return E_FAIL;
  if (!IsReady() || cal_handler_ == nullptr) return E_FAIL;
  Trace(kTypeInfo, 24,
        u"<QVE> CServRPC: OnClientLocalConnect (%ls) (%ls %ls) (StubID=0x%04X) (pServRPC=0x%08X)",
        Text(service_uuid_), Text(connect_name), Text(network_address), client_stub_id, this);
  HRESULT hr = Connect(true, client_stub_id, 0xFFFF, client_process_id, connect_id, connect_name,
                       network_address);
  if (hr == E_NOTIMPL) return E_FAIL;
  Trace(kTypeInfo, 1024,
        u"<QVE> CServRPC: OnClientConnect returned (hr=0x%08X) (%ls) (%ls %ls) (StubID=0x%04X) "
        u"(pServRPC=0x%08X)",
        hr, Text(service_uuid_), Text(connect_name), Text(network_address), client_stub_id, this);
  return hr;
}

// E_NOTIMPL stands for "handlers missing" (the callers turn it into E_FAIL
// without their closing trace).
HRESULT CServRPC::Connect(bool local, uint16_t client_stub_id, uint16_t server_stub_id,
                          uint32_t client_process_id, uint16_t connect_id, BSTR connect_name,
                          BSTR network_address) {
  if (kind_ == kServiceKindRpc) {
    if (!handlers_[3].procedure || !handlers_[0].procedure || !handlers_[1].procedure)
      return E_NOTIMPL;
  } else if (cal_handler_ == nullptr) {
    return E_NOTIMPL;
  }
  if (security_ != nullptr && SysStringLen(security_) > 0) {
    Trace(kTypeError, 1,
          u"<QVE> CServRPC: OnClientConnect refused: the service carries a security text that "
          u"cannot be checked (%ls) (StubID=0x%04X) (pServRPC=0x%08X)",
          Text(service_uuid_), client_stub_id, this);
    return E_ACCESSDENIED;
  }
  CloseAndRelease(RemoveFromServDataRPCMap(client_stub_id, 0));
  ServDataChannelArgs args;
  args.local = local;
  args.server_stub_id = server_stub_id;
  args.client_process_id = client_process_id;
  args.client_stub_id = client_stub_id;
  args.connect_id = connect_id;
  if (kind_ == kServiceKindRpc) {
    args.handler_mode = 0;
    args.data_handler = handlers_[3].procedure;
    args.handler_context = handlers_[3].context;
  } else {
    args.handler_mode = 1;
    args.cal_handler = cal_handler_;
    args.handler_context = cal_context_;
  }
  args.allocate = allocate_.load();
  args.release = release_.load();
  args.service_uuid = service_uuid_;
  args.connect_name = connect_name;
  args.network_address = network_address;
  CServDataRPC* channel = nullptr;
  HRESULT hr = CServDataRPC::Create(args, &channel);
  if (FAILED(hr)) return E_FAIL;
  if (FAILED(InsertIntoServDataRPCMap(client_stub_id, channel))) {
    Trace(kTypeInfo, 24,
          u"<QVE> CServRPC: OnClientConnect ERROR insert into map (%ls) (%ls %ls) (StubID=0x%04X) "
          u"(pServRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name), Text(network_address), client_stub_id, this);
    CloseAndRelease(channel);
    return E_FAIL;
  }
  HandlerRecord record{};
  record.Kind = CS_CONNECT;
  if (kind_ == kServiceKindRpc) {
    record.Context = handlers_[0].context;
    // The application's refusal (anything but 1) refuses the client.
    hr = handlers_[0].procedure(client_stub_id, &record) == 1 ? S_OK : E_FAIL;
  } else {
    record.Context = cal_context_;
    hr = cal_handler_(client_stub_id, nullptr, &record);
  }
  if (hr != S_OK) {
    if (SUCCEEDED(hr)) hr = E_FAIL;  // only S_OK accepts
    CloseAndRelease(RemoveFromServDataRPCMap(client_stub_id, 0));
    Trace(kTypeInfo, 24,
          u"<QVE> CServRPC: OnClientConnect ERROR in ConnectProc (%ls) (%ls %ls) (StubID=0x%04X) "
          u"(pServRPC=0x%08X)",
          Text(service_uuid_), Text(connect_name), Text(network_address), client_stub_id, this);
  } else {
    channel->OnConnect();
  }
  channel->Release();
  return hr;
}

STDMETHODIMP CServRPC::OnClientDisconnect(unsigned short client_stub_id) {
  return Disconnect(client_stub_id, false);
}

STDMETHODIMP CServRPC::OnRundown(unsigned short client_stub_id) {
  return Disconnect(client_stub_id, true);
}

HRESULT CServRPC::Disconnect(uint16_t client_stub_id, bool rundown) {
  HRESULT hr = E_FAIL;
  CServDataRPC* channel = IsReady() ? RemoveFromServDataRPCMap(client_stub_id, 0) : nullptr;
  BSTR name = nullptr;
  BSTR address = nullptr;
  if (channel != nullptr) {
    name = channel->ConnectName() ? SysAllocString(channel->ConnectName()) : nullptr;
    address = channel->NetworkAddress() ? SysAllocString(channel->NetworkAddress()) : nullptr;
    Trace(kTypeInfo, 24,
          rundown ? u"<QVE> CServRPC: OnRundown (%ls) (%ls %ls) (StubID=0x%04X) (pServRPC=0x%08X)"
                  : u"<QVE> CServRPC: OnClientDisconnect (%ls) (%ls %ls) (StubID=0x%04X) "
                    u"(pServRPC=0x%08X)",
          Text(service_uuid_), Text(name), Text(address), client_stub_id, this);
    channel->OnPrepareDisconnect();
    HandlerRecord record{};
    record.Kind = rundown ? CS_S_CLIENT_RUNDOWN : CS_DISCONNECT;
    if (kind_ == kServiceKindCal) {
      if (cal_handler_ != nullptr) {
        record.Context = cal_context_;
        hr = cal_handler_(client_stub_id, nullptr, &record);
      }
    } else {
      const HandlerPair& pair = handlers_[rundown ? 2 : 1];
      if (pair.procedure != nullptr) {
        record.Context = pair.context;
        if (pair.procedure(client_stub_id, &record) == 1) {
          hr = S_OK;
        } else {
          Trace(kTypeInfo, 24,
                rundown ? u"<QVE> CServRPC: OnRundown ERROR in RundownProc (%ls) (%ls %ls) "
                          u"(StubID=0x%04X) (pServRPC=0x%08X)"
                        : u"<QVE> CServRPC: OnClientDisconnect ERROR in DisconnectProc (%ls) (%ls "
                          u"%ls) (StubID=0x%04X) (pServRPC=0x%08X)",
                Text(service_uuid_), Text(name), Text(address), client_stub_id, this);
        }
      }
    }
    CloseAndRelease(channel);
  }
  Trace(kTypeInfo, 1024,
        rundown ? u"<QVE> CServRPC: OnRundown returned (hr=0x%08X) (%ls) (%ls %ls) (StubID=0x%04X) "
                  u"(pServRPC=0x%08X)"
                : u"<QVE> CServRPC: OnClientDisconnect returned (hr=0x%08X) (%ls) (%ls %ls)  "
                  u"(StubID=0x%04X) (pServRPC=0x%08X)",
        hr, Text(service_uuid_), Text(name), Text(address), client_stub_id, this);
  SysFreeString(name);
  SysFreeString(address);
  return hr;
}

HRESULT CServRPC::InsertIntoServDataRPCMap(uint16_t id, CServDataRPC* channel) {
  if (channel == nullptr) return E_FAIL;
  std::lock_guard<std::mutex> hold(table_lock_);
  if (table_.count(id) != 0) {
    Trace(kTypeError, 1,
          u"<QVE> CServRPC::InsertIntoServDataRPCMap - (%ls) ClientStubID=0x%04X already EXIST!! "
          u"(pServRPC=0x%08X)",
          Text(service_uuid_), id, this);
    return E_FAIL;
  }
  channel->AddRef();
  table_[id] = channel;
  return S_OK;
}

CServDataRPC* CServRPC::RemoveFromServDataRPCMap(uint16_t id, uint32_t release) {
  CServDataRPC* channel = nullptr;
  {
    std::lock_guard<std::mutex> hold(table_lock_);
    auto it = table_.find(id);
    if (it == table_.end()) return nullptr;
    channel = it->second;
    table_.erase(it);
  }
  if (release == 1) {
    CloseAndRelease(channel);
    return nullptr;
  }
  return channel;
}

CServDataRPC* CServRPC::GetServDataRPC(uint16_t client_stub_id) {
  std::lock_guard<std::mutex> hold(table_lock_);
  auto it = table_.find(client_stub_id);
  if (it == table_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

void CServRPC::ReleaseAllServDataRPC() {
  std::unordered_map<uint16_t, CServDataRPC*> left;
  {
    std::lock_guard<std::mutex> hold(table_lock_);
    left.swap(table_);
  }
  for (auto& entry : left) CloseAndRelease(entry.second);
}

void CServRPC::CloseAndRelease(CServDataRPC* channel) {
  if (channel == nullptr) return;
  channel->OnDisconnect();
  channel->Release();
}
