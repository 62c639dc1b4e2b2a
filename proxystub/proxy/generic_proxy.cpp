#include "proxystub/proxy/generic_proxy.h"

#include <cstring>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/kernel/thread_id.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/thread/process.h"
#include "proxystub/core/call_telegram.h"
#include "proxystub/proxy/gen_mux_config_proxy.h"
#include "proxystub/core/generic_notify.h"
#include "proxystub/core/generic_sync_event.h"
#include "proxystub/core/generic_thread_pool.h"
#include "proxystub/proxy/handle_asyn_calls_from_stub.h"
#include "proxystub/core/module_services.h"
#include "proxystub/core/mux_unknown.h"
#include "proxystub/proxy/one_rpc.h"
#include "proxystub/proxy/proxy_request.h"
#include "proxystub/core/proxy_trace.h"
#include "proxystub/proxy/proxy_work_base.h"

namespace zyl::ferrox {

const com::TypeLibrary kGenericProxyLibrary{&LIBID_GenericProxyLib, 1, 0, u"generic_proxy_lib.tlb"};

CGenericProxy::CGenericProxy(com::Module* module)
    : config_(new CGenMuxConfigProxy()),
      failure_event_(new CGenericSyncEvent()),
      requests_(new RequestRegistry()),
      works_(new WorkRegistry()),
      notify_(new CGenericNotify()) {
  holds_pool_ = GetSharedPool() != nullptr;
  module_ = module;
  if (module_) module_->Lock();
}

HRESULT CGenericProxy::Create(com::Module* module, IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* proxy = new CGenericProxy(module);
  HRESULT hr = proxy->QueryInterface(iid, out);
  proxy->Release();
  return hr;
}

CGenericProxy::~CGenericProxy() {
  if (connection_) {
    connection_->RemoveProxy(this);
    connection_->Release();
  }
  async_handler_.reset();
  requests_->Release();
  works_->Release();
  config_->UnloadAll();
  config_->Release();
  if (notify_) notify_->Release();
  for (auto& [cookie, entry] : advised_) entry.second->Release();
  failure_event_->Release();
  if (holds_pool_) PutSharedPool();
  if (module_) module_->Unlock();
}

void CGenericProxy::InternalRelease() {
  if (--internal_refs_ == 0) delete this;
}

STDMETHODIMP_(ULONG) CGenericProxy::AddRef() {
  const ULONG count = ++com_refs_;
  ProxyTrace(4, u"InternalAddRef %ls <Count=%d>", progid_.c_str(), static_cast<int>(count));
  return count;
}

STDMETHODIMP_(ULONG) CGenericProxy::Release() {
  const ULONG left = --com_refs_;
  if (left == 0) {
    DisconnectObject(nullptr, 0);
    InternalRelease();  // the COM side's internal reference
  }
  return left;
}

STDMETHODIMP CGenericProxy::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The object's identity first; then the interfaces of the remote object
  // that the configuration knows; then the proxy's own interfaces.
  HRESULT hr = E_NOINTERFACE;
  if (iid != IID_IUnknown && config_->IsSupported(iid)) {
    hr = QueryRemote(iid, out);
    if (SUCCEEDED(hr) || hr != E_NOINTERFACE) return hr;
  }
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQvGenericProxy || iid == IID_IQvGenericProxy2) {
    *out = static_cast<IQvGenericProxy2*>(this);
    AddRef();
    return S_OK;
  }
  if (iid == IID_ISupportErrorInfo) {
    *out = static_cast<ISupportErrorInfo*>(this);
    AddRef();
    return S_OK;
  }
  std::u16string name;
  GetInterfaceDisplayName(iid, &name);
  ProxyTrace(4, u"CGenericProxy::InternalQueryInterface Default-handling interface:%ls (IID:%ls) ThreadID:%d returns:0x%08x",
             name.c_str(), platform::FormatGuid(iid).c_str(), static_cast<int>(GetCurrentThreadId()),
             static_cast<unsigned>(hr));
  return hr;
}

HRESULT CGenericProxy::QueryRemote(REFIID iid, void** out) {
  const IID server_iid = config_->GetDefaultIID();
  if (server_iid == IID{}) return E_NOINTERFACE;
  // A universal object for the published root object.
  CProxyWorkBase* root_work = NewProxyWork(this, server_iid);
  QvMuxUnknown* root = config_->CreateMuxUnknown(server_iid, AsDispatch(), root_work);
  if (!root) {
    root_work->Unregister();
    root_work->Release();
    return E_NOINTERFACE;
  }
  root_work->SetUniversalObject(root, false);
  if (iid == server_iid) {
    root_work->Release();  // the universal object and the registry hold it
    *out = root->AsUnknown();
    return S_OK;
  }
  // Bind to the root object through its server interface, then ask the
  // bound object for the interface wanted.
  void* bound = nullptr;
  HRESULT hr = RepeatWhileBusy([&] { return root_work->OnQueryInterface(server_iid, &bound); });
  root_work->Release();
  root->Release();
  if (FAILED(hr) || !bound) return FAILED(hr) ? hr : E_NOINTERFACE;
  QvMuxUnknown* bound_mux = QvMuxUnknown::FromUnknown(static_cast<IUnknown*>(bound));
  CProxyStubWorkBase* bound_work = bound_mux ? bound_mux->GetWork() : nullptr;
  hr = bound_work ? RepeatWhileBusy([&] { return bound_work->OnQueryInterface(iid, out); }) : E_NOINTERFACE;
  if (bound_work) bound_work->Release();
  if (bound_mux) bound_mux->Release();
  static_cast<IUnknown*>(bound)->Release();
  return hr;
}

STDMETHODIMP CGenericProxy::InterfaceSupportsErrorInfo(REFIID iid) {
  return iid == IID_IQvGenericProxy ? S_OK : S_FALSE;
}

STDMETHODIMP CGenericProxy::Initialize(BSTR server, BSTR progid) { return Init(server, progid, 0, nullptr, nullptr); }

STDMETHODIMP CGenericProxy::Init(BSTR server, BSTR progid, ULONG protocol, GUID* instance, VARIANT* options) {
  ProxyTrace(4, u"CGenericProxy::Init Server:%ls, ProgId:%ls", server ? server : u"", progid ? progid : u"");
  {
    std::lock_guard<std::recursive_mutex> lock(connection_mu_);
    // One proxy stands for one object: a second Init would leave the first
    // connection attached.
    if (connection_ || disconnected_once_) return E_UNEXPECTED;
  }
  server_ = server ? std::u16string(server, SysStringLen(server)) : std::u16string();
  if (!progid) return E_UNEXPECTED;
  progid_.assign(progid, SysStringLen(progid));
  if (progid_.compare(0, 8, u"GENERIC.") == 0) progid_.erase(0, 8);
  if (instance) instance_ = *instance;
  protocol_ = protocol;
  if (!config_) return E_FAIL;
  HRESULT hr = InitConfig(options);
  if (FAILED(hr)) return hr;
  return InitRpcClient();
}

HRESULT CGenericProxy::InitConfig(VARIANT* options) {
  if (!config_->InitForProgID(progid_, options)) {
    ProxyTrace(4, u"CGenericProxy::Init No entry exists in the registry for ProgId:%ls", progid_.c_str());
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT CGenericProxy::InitRpcClient() {
  ProxyTrace(4, u"CGenericProxy::InitRpcClient Start %ls", progid_.c_str());
  COneRPC* channel = COneRPC::GetRPCConnection(protocol_, server_, progid_, static_cast<uint16_t>(protocol_ & 0xFFFF),
                                               instance_, this);
  if (!channel) return RPC_E_DISCONNECTED;
  if (!connected_) {
    channel->RemoveProxy(this);
    channel->Release();
    return RPC_E_DISCONNECTED;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(connection_mu_);
    connection_ = channel;
  }
  WCHAR name[64] = {};
  DWORD size = 63;
  std::string ansi;
  if (GetComputerNameW(name, &size)) ansi = platform::Utf16ToUtf8Lossy(name);
  if (ansi.size() > kMaxHelloName) ansi.clear();
  std::string hello;
  if (SUCCEEDED(BuildHelloTelegram(GetCurrentProcessId(), ansi, &hello))) Send(hello.data(), hello.size(), false);
  return S_OK;
}

STDMETHODIMP CGenericProxy::DisconnectObject(IUnknown*, ULONG) {
  terminating_ = true;
  Disconnect();
  return S_OK;
}

void CGenericProxy::Disconnect() {
  if (disconnected_once_.exchange(1)) return;
  SetConnected(false);
  COneRPC* connection = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(connection_mu_);
    connection = std::exchange(connection_, nullptr);
  }
  if (connection) {
    connection->RemoveProxy(this);
    connection->Release();
  }
  requests_->CancelAll();
  works_->DisconnectAll();
  std::unique_ptr<CHandleAsynCallsFromStub> handler;
  {
    std::lock_guard<std::mutex> lock(handler_mu_);
    handler = std::move(async_handler_);
  }
  handler.reset();
  CGenericNotify* notify = nullptr;
  std::map<ULONG, std::pair<ULONG, IUnknown*>> advised;
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    notify = std::exchange(notify_, nullptr);
    advised = std::exchange(advised_, {});
  }
  for (auto& [cookie, entry] : advised) entry.second->Release();
  if (notify) notify->Release();
}

STDMETHODIMP CGenericProxy::ConnectionID(ULONG* cookie) {
  std::lock_guard<std::recursive_mutex> lock(connection_mu_);
  if (!cookie || !connection_ || !connected_) return E_POINTER;
  return connection_->GetConnectionId(cookie);
}

STDMETHODIMP CGenericProxy::Advise(ULONG type, IUnknown* info, ULONG* cookie) {
  if (!cookie || !info) return E_POINTER;
  std::lock_guard<std::mutex> lock(notify_mu_);
  if (!notify_) return E_UNEXPECTED;
  HRESULT hr = notify_->Register(static_cast<int>(type), info);
  if (FAILED(hr)) return hr;
  info->AddRef();
  while (next_cookie_ == 0 || advised_.count(next_cookie_)) ++next_cookie_;
  *cookie = next_cookie_++;
  advised_[*cookie] = {type, info};
  return S_OK;
}

STDMETHODIMP CGenericProxy::Unadvise(ULONG type, ULONG cookie) {
  IUnknown* sink = nullptr;
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    if (!notify_) return E_UNEXPECTED;
    auto it = advised_.find(cookie);
    if (it == advised_.end() || it->second.first != type) return E_INVALIDARG;
    sink = it->second.second;
    advised_.erase(it);
    hr = notify_->Unregister(static_cast<int>(type), sink);
  }
  sink->Release();
  return hr;
}

void CGenericProxy::SetConnected(bool connected) {
  connected_ = connected;
  if (connected) {
    failure_event_->Reset();
    return;
  }
  if (!terminating_) ProxyTrace(4, u"Connection failure %ls %ls", server_.c_str(), progid_.c_str());
  failure_event_->Set();
}

bool CGenericProxy::Send(const void* data, size_t length, bool synchronous) {
  COneRPC* connection = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(connection_mu_);
    connection = connection_;
    if (connection) connection->AddRef();
  }
  if (!connection) return false;
  const bool sent = connected_ && connection->Send(data, length, synchronous);
  connection->Release();
  return sent;
}

bool CGenericProxy::QueueAsyncCall(CProxyRequest* request) {
  std::lock_guard<std::mutex> lock(handler_mu_);
  if (disconnected_once_) return false;
  if (!async_handler_) async_handler_ = std::make_unique<CHandleAsynCallsFromStub>();
  async_handler_->AddRequest(request);
  return true;
}

void CGenericProxy::PostNotification(int event, ULONG state, const VARIANT* value) {
  std::lock_guard<std::mutex> lock(notify_mu_);
  if (notify_) notify_->Post(event, state, value);
}

bool CGenericProxy::DeliverReply(const uint8_t* data, size_t length) {
  TelegramHeader h;
  if (!ReadTelegramHeader(data, length, &h)) return false;
  CPSRequest* pending = requests_->Take(h.request_id);
  if (!pending) return false;
  auto* request = static_cast<CProxyRequest*>(pending);
  request->SetReceived(data, length, kKindReply);
  request->Run();
  request->Release();
  return true;
}

bool CGenericProxy::DeliverToWork(const uint8_t* data, size_t length) {
  TelegramHeader h;
  if (!ReadTelegramHeader(data, length, &h)) return false;
  CProxyStubWorkBase* found = works_->Find(h.object_id);
  auto* work = dynamic_cast<CProxyWorkBase*>(found);
  const bool usable = work && connected_ && !terminating_;
  if (usable) {
    auto* request = new CProxyRequest(work, this);
    request->SetReceived(data, length, h.kind);
    request->Run();
    request->Release();
  }
  if (found) found->Release();
  return usable;
}

CProxyStubWorkBase* CGenericProxy::FindWorkOnConnection(const GUID& id) {
  COneRPC* connection = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(connection_mu_);
    connection = connection_;
    if (connection) connection->AddRef();
  }
  if (!connection) return nullptr;
  CProxyStubWorkBase* work = connection->FindWork(id);
  connection->Release();
  return work;
}

}  // namespace zyl::ferrox
