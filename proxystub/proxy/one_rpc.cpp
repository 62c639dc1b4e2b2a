#include "proxystub/proxy/one_rpc.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/base/errors.h"
#include "proxystub/core/call_telegram.h"
#include "platform/apartment/co_init.h"
#include "proxystub/proxy/generic_proxy.h"
#include "proxystub/proxy/proxy_request.h"
#include "proxystub/core/proxy_trace.h"
#include "proxystub/proxy/proxy_work_base.h"

namespace zyl::ferrox {
namespace {

std::mutex g_module_mu;
std::vector<std::pair<CRPCClientDLL*, COneRPC*>> g_channels;  // first references of both

// A received telegram on its way to a pool job.
struct ReceivedRecord {
  COneRPC* channel;
  std::string bytes;
};

}  // namespace

COneRPC::COneRPC(CRPCClientDLL* client) : client_(client) {
  if (client_) client_->AddRef();
}

COneRPC::~COneRPC() {
  ProxyTrace(4, u"COneRPC::~COneRPC pOneRpc=0x%p", static_cast<void*>(this));
  if (client_) client_->Release();
}

ULONG COneRPC::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

size_t COneRPC::ConnectionCount() {
  std::lock_guard<std::mutex> lock(g_module_mu);
  return g_channels.size();
}

COneRPC* COneRPC::GetRPCConnection(uint32_t protocol, const std::u16string& server, const std::u16string& progid,
                                   uint16_t connection_type, const GUID& instance, CGenericProxy* proxy) {
  if (!proxy) return nullptr;
  COneRPC* channel = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_module_mu);
    ProxyTrace(4, u"COneRPC::GetRPCConnection Server:%ls, ProgId:%ls GenericProxy:0x%p", server.c_str(),
               progid.c_str(), static_cast<void*>(proxy));
    for (auto& [client, one] : g_channels) {
      if (client->Matches(protocol, server, progid, connection_type, instance)) {
        channel = one;
        break;
      }
    }
    if (!channel) {
      auto* client = new CRPCClientDLL(protocol, server, progid, connection_type, instance);
      channel = new COneRPC(client);
      g_channels.emplace_back(client, channel);  // the creation references
      ProxyTrace(4, u"COneRPC::GetRPCConnection new OneRpc pOneRpc=0x%p", static_cast<void*>(channel));
    }
    channel->AddRef();
    channel->AddProxy(proxy);
  }
  if (channel->MarkConnected(proxy)) return channel;
  {
    std::lock_guard<std::mutex> lock(channel->connect_mu_);
    if (!channel->IsConnected()) channel->ConnectNow();
  }
  if (channel->MarkConnected(proxy)) return channel;
  ProxyTrace(2, u"COneRPC::GetRPCConnection OneRpc not connected pOneRpc=0x%p Server:%ls, ProgId:%ls",
             static_cast<void*>(channel), server.c_str(), progid.c_str());
  channel->RemoveProxy(proxy);
  channel->Release();
  return nullptr;
}

HRESULT COneRPC::ConnectNow() {
  // Runs on the caller's thread; CAL_Connect bounds the wait (30 s).
  CCoInit mta;
  CRPCClientDLL* client = GetClientObject();
  if (!client) return E_FAIL;
  client->SetCallback(OnReceive, this);
  const bool connected = client->Connect();
  SetConnectedAll(connected, client);
  client->Release();
  return connected ? S_OK : E_FAIL;
}

CRPCClientDLL* COneRPC::GetClientObject() {
  std::lock_guard<std::mutex> lock(client_mu_);
  if (client_) client_->AddRef();
  return client_;
}

void COneRPC::AddProxy(CGenericProxy* proxy) {
  std::lock_guard<std::mutex> lock(proxies_mu_);
  proxies_.push_back(proxy);
}

void COneRPC::RemoveProxy(CGenericProxy* proxy) {
  {
    std::lock_guard<std::mutex> lock(proxies_mu_);
    auto it = std::find(proxies_.begin(), proxies_.end(), proxy);
    if (it != proxies_.end()) proxies_.erase(it);
    if (!proxies_.empty()) return;
  }
  CRPCClientDLL* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(client_mu_);
    client = std::exchange(client_, nullptr);
  }
  if (!client) return;
  client->SetCallback(nullptr, nullptr);
  bool in_map = false;
  {
    std::lock_guard<std::mutex> lock(g_module_mu);
    auto it = std::find_if(g_channels.begin(), g_channels.end(), [&](auto& e) { return e.first == client; });
    if (it != g_channels.end()) {
      g_channels.erase(it);
      in_map = true;
    }
  }
  connected_ = false;
  client->Disconnect();
  if (in_map) {
    client->Release();  // the map's
    Release();          // the map's; the caller still holds one
  }
  client->Release();  // the channel's
}

bool COneRPC::Send(const void* data, size_t length, bool synchronous) {
  if (!connected_ || length > 0xFFFFFFFFu) return false;
  CRPCClientDLL* client = GetClientObject();
  if (!client) return false;
  const bool sent = client->Send(data, static_cast<uint32_t>(length), synchronous);
  client->Release();
  return sent;
}

void COneRPC::SetConnectedAll(bool connected, const CRPCClientDLL* layer) {
  // Under the list lock: a loss is applied under it too, after the layer's
  // client object counts as down, so a connect's result set here cannot
  // undo a loss reported meanwhile.
  std::lock_guard<std::mutex> lock(proxies_mu_);
  if (layer && !layer->IsConnected()) connected = false;
  connected_ = connected;
  for (CGenericProxy* proxy : proxies_) proxy->SetConnected(connected);
}

bool COneRPC::MarkConnected(CGenericProxy* proxy) {
  std::lock_guard<std::mutex> lock(proxies_mu_);
  if (connected_) proxy->SetConnected(true);
  return connected_;
}

void COneRPC::NotifyAll(int event, ULONG state, const VARIANT* value) {
  std::lock_guard<std::mutex> lock(proxies_mu_);
  for (CGenericProxy* proxy : proxies_) proxy->PostNotification(event, state, value);
}

CProxyStubWorkBase* COneRPC::FindWork(const GUID& id) {
  std::lock_guard<std::mutex> lock(proxies_mu_);
  for (CGenericProxy* proxy : proxies_)
    if (CProxyStubWorkBase* work = proxy->works()->Find(id)) return work;
  return nullptr;
}

HRESULT COneRPC::GetConnectionId(ULONG* id) {
  if (!id) return E_POINTER;
  CRPCClientDLL* client = GetClientObject();
  if (!client) return E_FAIL;
  *id = client->connection_id();
  client->Release();
  return S_OK;
}

int COneRPC::OnReceive(void*, uint32_t value, const ClientMessage* message, COneRPC* channel) {
  if (!channel || !message) return 1;
  if (message->data) {
    if (!channel->connected_) return 1;
    const auto* bytes = static_cast<const uint8_t*>(message->data);
    TelegramHeader h;
    if (!ReadTelegramHeader(bytes, message->length, &h)) {
      ProxyTrace(1, u"COneRPC::OnReceive - telegram of %u bytes is shorter than its header", message->length);
      return 1;
    }
    if (h.kind & 0x20) {
      // A one-way call of the server: queued in arrival order on the
      // receiving proxy's queue.
      CProxyStubWorkBase* found = channel->FindWork(h.object_id);
      auto* work = dynamic_cast<CProxyWorkBase*>(found);
      CGenericProxy* proxy = work ? work->GetProxy() : nullptr;
      if (proxy && proxy->IsConnected() && !proxy->IsTerminating()) {
        auto* request = new CProxyRequest(work, proxy);
        request->SetReceived(bytes, message->length, h.kind);
        proxy->QueueAsyncCall(request);
        request->Release();
      }
      if (proxy) proxy->InternalRelease();
      if (found) found->Release();
      return 1;
    }
    if (h.kind & kKindReply) {
      channel->DeliverReplyHere(bytes, message->length, h.request_id);
      return 1;
    }
    CGenericThreadPool* pool = channel->pool_.get();
    if (!pool) return 0;
    auto* record = new ReceivedRecord{channel, std::string(static_cast<const char*>(message->data), message->length)};
    channel->AddRef();
    HRESULT hr = S_OK;
    DWORD thread = 0;
    ThreadJobHandle job = pool->CreateThreadJob(ReceivedTelegramJob, record, kThreadJobRunNow, &thread, &hr);
    if (!job) {
      channel->Release();
      delete record;
      return 0;
    }
    pool->CloseJobHandle(job, &hr);
    return 1;
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = static_cast<LONG>(value);
  switch (message->kind) {
    case 1:
      channel->SetConnectedAll(true);
      channel->NotifyAll(0, 0, &v);
      break;
    case 2:
      channel->SetConnectedAll(false);
      channel->NotifyAll(0, 1, &v);
      break;
    case kEventConnectionLost:
      channel->SetConnectedAll(false);
      channel->NotifyAll(0, 2, &v);
      break;
    default:
      break;
  }
  return 1;
}

void COneRPC::ReceivedTelegramJob(void* parameter) {
  auto* record = static_cast<ReceivedRecord*>(parameter);
  {
    CCoInit mta;
    record->channel->HandleReceived(reinterpret_cast<const uint8_t*>(record->bytes.data()), record->bytes.size());
  }
  record->channel->Release();
  delete record;
}

void COneRPC::DeliverReplyHere(const uint8_t* data, size_t length, const GUID& request_id) {
  CPSRequest* pending = nullptr;
  {
    // A proxy in the list is alive; its registry is a leaf lock.
    std::lock_guard<std::mutex> lock(proxies_mu_);
    for (CGenericProxy* proxy : proxies_)
      if ((pending = proxy->requests()->Take(request_id))) break;
  }
  if (!pending) return;
  auto* request = static_cast<CProxyRequest*>(pending);
  request->SetReceived(data, length, kKindReply);
  request->Run();
  // When its caller has gone without giving back what the request holds
  // of its objects, the last reference releases the call frame, the work
  // object and the proxy's count, which may end the connection: not on the
  // layer's thread.
  ReleaseOffLayerThread(request);
}

void COneRPC::HandleReceived(const uint8_t* data, size_t length) {
  TelegramHeader h;
  if (!ReadTelegramHeader(data, length, &h)) return;
  std::vector<CGenericProxy*> proxies;
  {
    std::lock_guard<std::mutex> lock(proxies_mu_);
    for (CGenericProxy* proxy : proxies_) {
      proxy->InternalAddRef();
      proxies.push_back(proxy);
    }
  }
  bool delivered = false;
  for (CGenericProxy* proxy : proxies) {
    if (!delivered)
      delivered = (h.kind & kKindReply) ? proxy->DeliverReply(data, length) : proxy->DeliverToWork(data, length);
  }
  for (CGenericProxy* proxy : proxies) proxy->InternalRelease();
  if (delivered || (h.kind & kKindReply) || !(h.kind & (kKindCall | kKindCallWithInterface | kKindQueryInterface)))
    return;
  // A call for an object no proxy of this connection knows (released).
  TelegramHeader answer;
  answer.kind = kKindReply;
  answer.method = 0;
  answer.request_id = h.request_id;
  answer.result = RPC_E_DISCONNECTED;
  std::string reply = BuildHeaderTelegram(answer);
  if (CRPCClientDLL* client = GetClientObject()) {
    client->Send(reply.data(), static_cast<uint32_t>(reply.size()), true);
    client->Release();
  }
}

}  // namespace zyl::ferrox
