#include "central/client/server_proxy.h"

#include <vector>

#include "central/client/client_proxy.h"
#include "central/client/corvale_counters.h"
#include "central/client/corvale_host.h"
#include "central/client/one_pal_client.h"
#include "central/client/qve_client_messages.h"
#include "central/info/ketterly.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"

namespace {

constexpr DWORD kLevel = 2;

void TraceCounters(const WCHAR* what, uint16_t server_id, const std::u16string& guid) {
  CorvaleCounters& c = Corvale_Counters();
  zyl::QvDTraceHelper::logDebug(
      kLevel,
      u"<QVE> CServerProxy::%ls - (SrvID=%d) (%ls) Connects:%d Disconnects:%d ConnectErrors:%d "
      u"ServerProxies:%d ClientProxies:%d",
      what, server_id, guid.c_str(), c.connects.load(), c.disconnects.load(),
      c.connect_errors.load(), c.server_proxies.load(), c.client_proxies.load());
}

}  // namespace

CorvaleCounters& Corvale_Counters() {
  static CorvaleCounters counters;
  return counters;
}

CServerProxy::CServerProxy(uint16_t server_id, ICorvaleHost* host, const WCHAR* guid,
                           uint16_t one_pal_id)
    : server_id_(server_id), one_pal_id_(one_pal_id), host_(host), guid_(guid ? guid : u"") {
  if (host_) host_->AddRef();
  ++Corvale_Counters().server_proxies;
  TraceCounters(u"c'tor", server_id_, guid_);
}

CServerProxy::~CServerProxy() {
  {
    UbxLock lock(state_lock_);
    ReleaseAllClientProxies();
  }
  if (host_) host_->Release();
  --Corvale_Counters().server_proxies;
  TraceCounters(u"d'tor", server_id_, guid_);
}

ULONG CServerProxy::AddRef() { return ++references_; }

ULONG CServerProxy::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

bool CServerProxy::IsOtherServer(uint16_t one_pal_id, const WCHAR* guid) {
  return ReleasePending() || one_pal_id != OnePALId() || !guid || guid_ != guid;
}

int32_t CServerProxy::ConnectedClients() {
  UbxLock lock(state_lock_);
  return connected_clients_;
}

uint16_t CServerProxy::ClientProxyCount() {
  UbxLock lock(state_lock_);
  return client_proxies_;
}

uint16_t CServerProxy::NextClientID() {
  UbxLock lock(map_lock_);
  const uint16_t id = NextFreeId(client_id_cursor_,
                                 [this](uint16_t candidate) { return map_.count(candidate) != 0; });
  if (id != kNoId) client_id_cursor_ = id;
  return id;
}

HRESULT CServerProxy::InsertIntoClientProxyMap(uint16_t client_id, CClientProxy* client_proxy) {
  UbxLock lock(map_lock_);
  if (map_.count(client_id) != 0) {
    zyl::QvDTraceHelper::logError(
        kLevel,
        u"<QVE> CServerProxy::InsertIntoClientProxyMap - FAILED (ClientID: %d already exist)",
        client_id);
    return E_FAIL;
  }
  client_proxy->AddRef();
  map_[client_id] = client_proxy;
  return S_OK;
}

HRESULT CServerProxy::AddToClientProxyMap(CClientProxy* client_proxy, uint16_t* client_id) {
  if (!client_proxy || !client_id) return E_POINTER;
  const uint16_t id = NextClientID();
  if (id == kNoId) return E_FAIL;
  const HRESULT hr = InsertIntoClientProxyMap(id, client_proxy);
  if (FAILED(hr)) return hr;
  *client_id = id;
  client_proxy->SetClientID(id);
  ++client_proxies_;
  return S_OK;
}

HRESULT CServerProxy::AddClientProxy(CClientProxy* client_proxy, uint16_t* client_id,
                                     BOOL* released) {
  if (released) *released = FALSE;
  UbxLock lock(state_lock_);
  // The last client left after the caller found this proxy: it is being
  // released, and a client added now would lose its server with it.
  if (ReleasePending()) return CO_E_OBJNOTCONNECTED;
  const HRESULT hr = AddToClientProxyMap(client_proxy, client_id);
  if (FAILED(hr)) {
    zyl::QvDTraceHelper::logError(
        kLevel, u"<QVE> CServerProxy::AddClientProxy - Failed (SrvID=%d) (%ls) hr:0x%X", server_id_,
        guid_.c_str(), hr);
    if (connected_clients_ == 0) {
      release_pending_ = 1;
      if (released) *released = TRUE;
    }
  }
  return hr;
}

HRESULT CServerProxy::RemoveClientProxy(uint16_t client_id, BOOL stop_communication,
                                        BOOL remove_life_beat, BOOL* released) {
  if (released) *released = FALSE;
  CClientProxy* client = nullptr;
  {
    UbxLock lock(map_lock_);
    auto it = map_.find(client_id);
    if (it == map_.end()) return E_FAIL;
    client = it->second;
    map_.erase(it);
  }
  uint32_t pid = 0;
  uint16_t connect_id = 0;
  bool now_released = false;
  {
    UbxLock lock(state_lock_);
    pid = client->GetClientPID();
    connect_id = client->GetConnectID();
    if (client_proxies_ > 0) --client_proxies_;
    if (connected_clients_ > 0) --connected_clients_;
    if (NoClientLeft()) {
      zyl::QvDTraceHelper::logDebug(kLevel,
                                    u"<QVE> CServerProxy::RemoveClientProxy - (SrvID=%d) connected "
                                    u"clients==0 -> release server proxy",
                                    server_id_);
      release_pending_ = 1;
      now_released = true;
    }
  }
  // The client's threads take the state lock; stop them outside it.
  if (stop_communication == 1) client->StopCommunicationToServer();
  client->Release();
  if (released) *released = now_released ? TRUE : FALSE;
  if (remove_life_beat == 1 && host_) host_->RemoveLifeBeat(pid, connect_id, server_id_, client_id);
  return S_OK;
}

HRESULT CServerProxy::Connect(BOOL wait_for_initial_connect, BOOL wait) {
  UbxLock lock(state_lock_);
  COnePALClient* pal = GetOnePALClient();
  if (!pal) {
    zyl::QvDTraceHelper::logWarning(
        kLevel, u"<QVE> CServerProxy::Connect - (SrvID=%d) OnePalClient (ID=%d) NOT found",
        server_id_, OnePALId());
    one_pal_id_ = kNoId;
    return E_FAIL;
  }
  const HRESULT hr = pal->Connect(this, wait_for_initial_connect, wait);
  pal->Release();
  if (SUCCEEDED(hr)) attached_ = true;
  if (FAILED(hr)) {
    zyl::QvDTraceHelper::logError(kLevel,
                                  u"<QVE> CServerProxy::Connect - Failed (SrvID=%d) (%ls) hr:0x%X",
                                  server_id_, guid_.c_str(), hr);
    one_pal_id_ = kNoId;
  }
  return hr;
}

HRESULT CServerProxy::Disconnect(BOOL immediate_shutdown) {
  UbxLock lock(state_lock_);
  if (!HasOnePALClient()) return S_OK;
  COnePALClient* pal = GetOnePALClient();
  one_pal_id_ = kNoId;
  attached_ = false;
  if (!pal) return S_OK;
  const HRESULT hr = pal->Disconnect(this, immediate_shutdown);
  pal->Release();
  if (FAILED(hr))
    zyl::QvDTraceHelper::logError(
        kLevel, u"<QVE> CServerProxy::Disconnect - Failed (SrvID=%d) (%ls) hr:0x%X", server_id_,
        guid_.c_str(), hr);
  return hr;
}

void CServerProxy::WriteDiagEvent(uint32_t code) {
  if (!host_) return;
  std::u16string protocol, address;
  if (COnePALClient* pal = GetOnePALClient()) {
    protocol = pal->ProtocolName();
    address = pal->NormalizedNetworkAddress();
    pal->Release();
  }
  host_->WriteDiagEvent(code, guid_.c_str(), protocol.c_str(), address.c_str());
}

HRESULT CServerProxy::ClientConnect(uint16_t client_id, const WCHAR* connect_name,
                                    BOOL wait_for_initial_connect, uint32_t send_id,
                                    uint16_t connect_id) {
  UbxLock lock(state_lock_);
  HRESULT hr = S_OK;
  if (!attached_) hr = Connect(wait_for_initial_connect, TRUE);
  QvETelegramHeader* message = nullptr;
  if (SUCCEEDED(hr)) {
    message = QvEBuildClientConnect(server_id_, client_id, send_id, connect_id, connect_name,
                                    guid_.c_str());
    hr = message ? SendToServer(reinterpret_cast<uint8_t*>(message), QVE_CONNECT_REQUEST_SIZE)
                 : E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) {
    ++connected_clients_;
    return hr;
  }
  zyl::QvDTraceHelper::logError(
      kLevel, u"<QVE> CServerProxy::ClientConnect - Failed (SrvID=%d) (%ls) (ClientID=%d) hr:0x%X",
      server_id_, guid_.c_str(), client_id, hr);
  WriteDiagEvent(kDiagLogConnectFailed);
  if (message) QvETransportFree(message);
  Disconnect(FALSE);
  return hr;
}

HRESULT CServerProxy::ClientDisconnect(uint16_t client_id, uint16_t connect_id, BOOL send_to_server,
                                       BOOL immediate_shutdown, BOOL orderly, BOOL* released) {
  if (released) *released = FALSE;
  CClientProxy* client = nullptr;
  {
    UbxLock lock(state_lock_);
    {
      UbxLock map_lock(map_lock_);
      auto it = map_.find(client_id);
      if (it == map_.end() || it->second->GetConnectID() != connect_id) {
        zyl::QvDTraceHelper::logError(kLevel,
                                      u"<QVE> CServerProxy::ClientDisconnect - Failed (SrvID=%d) "
                                      u"(%ls) (ClientID=%d) ConnectID:%d",
                                      server_id_, guid_.c_str(), client_id, connect_id);
        return E_FAIL;
      }
      client = it->second;
      map_.erase(it);
    }
    WriteDiagEvent(orderly == 1 ? kDiagLogDisconnected : kDiagLogRundown);
    client->Disconnect();
    if (send_to_server == 1 && client->GetHarbekID() != QVE_NO_ID) {
      QvETelegramHeader* end = QvEBuildClientEnd(orderly == 1, client->GetHarbekID(),
                                                 client->GetCorvaleID(), client->GetConnectID());
      if (end && FAILED(SendToServer(reinterpret_cast<uint8_t*>(end), sizeof(QvETelegramHeader))))
        QvETransportFree(end);
    }
    if (client_proxies_ > 0) --client_proxies_;
    if (connected_clients_ > 0) --connected_clients_;
    if (NoClientLeft()) {
      release_pending_ = 1;
      if (released) *released = TRUE;
      Disconnect(immediate_shutdown);
    }
  }
  // The client's threads take the state lock; stop them outside it.
  client->StopCommunicationToServer();
  client->Release();
  return S_OK;
}

void CServerProxy::OnRundown() {
  UbxLock lock(map_lock_);
  for (auto& entry : map_) entry.second->OnStatus(QVE_RUNDOWN);
}

void CServerProxy::StopClientProxies() {
  std::vector<CClientProxy*> clients;
  {
    UbxLock lock(map_lock_);
    for (auto& entry : map_) {
      entry.second->AddRef();
      clients.push_back(entry.second);
    }
  }
  for (CClientProxy* client : clients) {
    client->StopCommunicationToServer();
    client->Release();
  }
}

HRESULT CServerProxy::SendToServer(uint8_t* block, uint32_t length, bool here) {
  COnePALClient* pal = GetOnePALClient();
  if (!pal) {
    zyl::QvDTraceHelper::logError(
        kLevel,
        u"<QVE> CServerProxy::SendToServer - failed (SrvID=%d) (%ls) no physical connection",
        server_id_, guid_.c_str());
    return E_FAIL;
  }
  const HRESULT hr = pal->SendToServer(block, length, here);
  pal->Release();
  return hr;
}

CClientProxy* CServerProxy::FindClientProxy(uint16_t client_id) {
  UbxLock lock(map_lock_);
  auto it = map_.find(client_id);
  if (it == map_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

COnePALClient* CServerProxy::GetOnePALClient() {
  const uint16_t id = OnePALId();
  if (id == kNoId || !host_) return nullptr;
  return host_->FindOnePALClient(id);
}

ICorvaleHost* CServerProxy::GetPhysRPCClient() {
  if (host_) host_->AddRef();
  return host_;
}

HRESULT CServerProxy::GetServerInfo(DWORD info_type, VARIANT* out) {
  DWORD info;
  switch (info_type) {
    case 7:
      info = 4;
      break;
    case 8:
      info = 5;
      break;
    case 9:
      info = 16;
      break;
    case 11:
      info = 2;
      break;
    default:
      return E_INVALIDARG;
  }
  if (!host_) return E_FAIL;
  COnePALClient* pal = GetOnePALClient();
  if (!pal) return E_FAIL;
  const HRESULT hr = pal->GetConnectionInfo(info, out);
  pal->Release();
  return hr;
}

void CServerProxy::GetDiagnosisText(std::u16string* text) {
  if (!text) return;
  WCHAR line[512];
  if (COnePALClient* pal = GetOnePALClient()) {
    _snwprintf(line, 511, u"@:%-15ls  PAL:%-6ls  ", pal->NetworkAddress().c_str(),
               pal->ProtocolName().c_str());
    line[511] = 0;
    text->append(line);
    pal->Release();
  }
  WCHAR name[256] = {};
  std::u16string shown = guid_;
  if (SUCCEEDED(QvEGetStringFromGUIDString(guid_.c_str(), name, 255)))
    shown = u"<" + std::u16string(name) + u">";
  _snwprintf(line, 511, u"%ls  %ls\r\n", guid_.c_str(), shown.c_str());
  line[511] = 0;
  text->append(line);
  UbxLock lock(map_lock_);
  for (auto& entry : map_) {
    _snwprintf(line, 511, u"   PID:%-5d  ClientID:%-4d  connection:%ls  \r\n",
               entry.second->GetClientPID(), entry.second->GetHarbekID() & 0xFFFFu,
               entry.second->GetConnectName().c_str());
    line[511] = 0;
    text->append(line);
  }
}

void CServerProxy::ReleaseAllClientProxies() {
  std::vector<CClientProxy*> clients;
  {
    UbxLock lock(map_lock_);
    for (auto& entry : map_) clients.push_back(entry.second);
    map_.clear();
  }
  for (CClientProxy* client : clients) client->Release();
}
