/*
 * Announces this process's services to local clients and turns the clients' records into handler
 * calls. AddService publishes a service and stores its record. DispatchNotifications then looks
 * that record up by service id, updates its client list and calls the handler. Calls going the
 * other way find the service by connect id and leave through PostToClient. The record map is
 * shared by all of this, so a record pointer is good only while the map lock is held and the
 * record stays in the map.
 */
#include "central/access/duverin/shortcut_server_connection.h"

#include <memory>
#include <vector>

#include "central/access/rpc_server/server_diagnosis.h"
#include "common/brevant_sec_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "common/base/ubx_critical_section.h"

namespace {

// The cast is unchecked; it holds because AddService stores nothing but CCALServerInfo objects.
CCALServerInfo* AsServerInfo(const std::unique_ptr<CCALUserInfo>& record) {
  return static_cast<CCALServerInfo*>(record.get());
}

}  // namespace

CCALServerLocalConnection::CCALServerLocalConnection() : CCALLocalConnection(kLocalRoleServer) {}

HRESULT CCALServerLocalConnection::AddService(const GUID& service_id, uint32_t listen_id,
                                              LocalEventHandler handler, uint64_t caller_value) {
  if (IsNullServiceId(service_id)) return E_INVALIDARG;
  {
    UbxLock map(MapLock());
    // A new listen id may not bring a service id that another record already holds: that gives
    // E_FAIL. When the listen id itself has a record, the search is skipped.
    if (Records().count(listen_id) == 0) {
      for (auto& [key, value] : Records())
        if (value->GetServiceId() == service_id) return E_FAIL;
    }
  }
  HRESULT hr = Open();
  if (FAILED(hr)) return hr;
  hr = PublishService(service_id);
  if (FAILED(hr)) return hr;
  // Stored last, so a failed Open or PublishService leaves no record behind.
  PutRecord(listen_id, std::make_unique<CCALServerInfo>(service_id, handler, caller_value));
  return S_OK;
}

HRESULT CCALServerLocalConnection::RemoveService(uint32_t listen_id) {
  UbxLock map(MapLock());
  auto it = Records().find(listen_id);
  if (it == Records().end()) return E_INVALIDARG;
  CCALServerInfo* info = AsServerInfo(it->second);
  GUID service = info->GetServiceId();
  // One rundown goes to each process, not to each connection: a process holding 57345 and 57346
  // gets a single record, with connect id 65535.
  for (uint32_t pid : info->CollectClientProcesses())
    PostToClient(service, kLocalNoConnectId, pid, CAL_LOCALEVENT_RUNDOWN);
  HRESULT hr = WithdrawService(service);
  if (SUCCEEDED(hr)) {
    // The process list is copied out first because the client map goes away with the record. If
    // the withdrawal fails, the record and the watches stay, and the listen id can still be found.
    std::vector<uint32_t> clients = info->CollectClientProcesses();
    DeleteRecord(listen_id);
    for (uint32_t pid : clients)
      if (!IsPeerInUse(pid)) UnwatchProcess(pid);
  }
  return hr;
}

HRESULT CCALServerLocalConnection::NotifyClient(uint16_t connect_id, uint32_t client_process_id,
                                                uint16_t event) {
  UbxLock map(MapLock());
  CCALServerInfo* info = FindServiceByConnectId(connect_id);
  if (info == nullptr) return E_INVALIDARG;
  return PostToClient(info->GetServiceId(), connect_id, client_process_id, event);
}

HRESULT CCALServerLocalConnection::PostToClient(const GUID& service_id, uint16_t connect_id,
                                                uint32_t client_process_id, uint16_t event) {
  return PostNotification(service_id, OwnProcessId(), client_process_id, connect_id, event,
                          kLocalToClient);
}

HRESULT CCALServerLocalConnection::RefuseClient(uint16_t connect_id, uint32_t client_process_id) {
  UbxLock map(MapLock());
  CCALServerInfo* info = FindServiceByConnectId(connect_id);
  if (info == nullptr) return E_INVALIDARG;
  GUID service = info->GetServiceId();
  // The client is removed before IsPeerInUse is asked, so the refused connection no longer counts.
  // A process with other connections stays watched.
  info->RemoveClient(connect_id, client_process_id);
  if (!IsPeerInUse(client_process_id)) UnwatchProcess(client_process_id);
  return PostToClient(service, kLocalNoConnectId, client_process_id, CAL_LOCALEVENT_DISCONNECT);
}

// Connect ids are unique across all services, since AllocateConnectId checks every record, so the
// id alone identifies the service. Callers that use the result must already hold the map lock, as
// NotifyClient and RefuseClient do.
CCALServerInfo* CCALServerLocalConnection::FindServiceByConnectId(uint16_t connect_id) {
  UbxLock map(MapLock());
  for (auto& [key, value] : Records())
    if (value->IsConnectId(connect_id)) return AsServerInfo(value);
  return nullptr;
}

CCALServerInfo* CCALServerLocalConnection::FindServiceById(const GUID& service_id) {
  UbxLock map(MapLock());
  for (auto& [key, value] : Records())
    if (value->GetServiceId() == service_id) return AsServerInfo(value);
  return nullptr;
}

// Searches upwards from the last id given out, wraps to 57344 after the limit, and gives up once
// the starting id has been tried too. With last 57345 and limit 57346 it tries 57346, 57344,
// 57345, then returns 65535. An id counts as used only once AddClient has stored it.
uint16_t CCALServerLocalConnection::AllocateConnectId() {
  std::lock_guard<std::mutex> hold(connect_id_lock_);
  uint16_t start = last_connect_id_;
  uint16_t candidate = start;
  for (;;) {
    candidate = candidate >= highest_connect_id_ ? kFirstLocalConnectId
                                                 : static_cast<uint16_t>(candidate + 1);
    if (FindServiceByConnectId(candidate) == nullptr) {
      last_connect_id_ = candidate;
      return candidate;
    }
    if (candidate == start) return kLocalNoConnectId;
  }
}

void CCALServerLocalConnection::SetLastConnectIdForTest(uint16_t last) {
  std::lock_guard<std::mutex> hold(connect_id_lock_);
  last_connect_id_ = last;
}

// The last id must lie between 57344 and this limit, because the search ends by meeting its
// starting id again.
void CCALServerLocalConnection::SetConnectIdLimitForTest(uint16_t highest) {
  std::lock_guard<std::mutex> hold(connect_id_lock_);
  highest_connect_id_ = highest;
}

HRESULT CCALServerLocalConnection::DispatchNotifications() {
  return DispatchEach(kLocalToServer, [&](LocalNotification& taken) {
    auto& [sender, connect_id, service, event] = taken;
    HRESULT hr = S_OK;
    CCALServerInfo* info = FindServiceById(service);
    // A record for a service that is not listening here is dropped without an answer.
    if (info == nullptr) return;
    switch (event) {
      case CAL_LOCALEVENT_CONNECT:
        // Overwrites the id that came with the record, so the handler below receives the newly
        // allocated one.
        connect_id = AllocateConnectId();
        if (connect_id == kLocalNoConnectId) {
          server_core::Trace(
              server_core::kTypeError, 1,
              u"CCALServerLocalConnection: no free connect id for client process %u: refused",
              sender);
          PostToClient(service, kLocalNoConnectId, sender, CAL_LOCALEVENT_DISCONNECT);
          return;
        }
        // Entered before the handler runs, so the handler can already use the connect id, for
        // instance with NotifyClient.
        info->AddClient(connect_id, sender);
        hr = WatchProcess(sender);
        break;
      case CAL_LOCALEVENT_DISCONNECT:
        info->RemoveClient(connect_id, sender);
        if (!IsPeerInUse(sender)) UnwatchProcess(sender);
        hr = S_OK;
        break;
      case CAL_LOCALEVENT_RUNDOWN:
        info->RemoveClient(connect_id, sender);
        hr = S_OK;
        break;
      default:
        hr = E_FAIL;
        break;
    }
    // An unknown event or a failed WatchProcess leaves a failure in hr, and the handler is not
    // called.
    if (SUCCEEDED(hr) && info->GetHandler() != nullptr)
      info->GetHandler()(info->GetCallerValue(), sender, OwnProcessId(), connect_id, event);
  });
}

HRESULT CCALServerLocalConnection::Close() {
  {
    UbxLock map(MapLock());
    // Keys are gathered first because deleting records inside the loop would invalidate its
    // iterator.
    std::vector<uint32_t> keys;
    for (auto& [key, value] : Records()) {
      WithdrawService(value->GetServiceId());
      keys.push_back(key);
    }
    for (uint32_t key : keys) DeleteRecord(key);
  }
  return CCALLocalConnection::Close();
}
