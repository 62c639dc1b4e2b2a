/*
 * Connects this process to a service in another process of the same computer by posting event
 * records to it and acting on the records that come back. Connect finds, checks and watches the
 * server process, then enters a pending record under the caller's handle; DispatchNotifications
 * gives that record its connect id, with which Disconnect can later name the connection to the
 * server. The server pid and connect id in the record carry its state between these calls, under
 * the map lock. Paths that give up a server change the record first and ask IsPeerInUse
 * afterwards, so that a watch shared with another connection stays.
 */
#include "central/access/tibbert/shortcut_client.h"

#include <memory>
#include <vector>

#include "central/access/tibbert/shortcut_client_info.h"
#include "common/brevant_sec_attributes.h"
#include "common/trace_helper.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"

namespace {

constexpr DWORD kTraceLevel = 0x00000400u;

// The cast is unchecked; it holds because Connect puts only CCALClientInfo objects into the map.
CCALClientInfo* AsClientInfo(const std::unique_ptr<CCALUserInfo>& record) {
  return static_cast<CCALClientInfo*>(record.get());
}

}  // namespace

CCALClientLocalConnection::CCALClientLocalConnection() : CCALLocalConnection(kLocalRoleClient) {}

// S_OK means only that the request was posted: the handler hears of the connection itself later,
// from DispatchNotifications. *server_pid is written on S_OK alone.
HRESULT CCALClientLocalConnection::Connect(LocalEventHandler handler, uint64_t caller_id,
                                           const GUID& service_id, uint32_t* server_pid,
                                           uint32_t handle) {
  if (!server_pid || IsNullServiceId(service_id)) return E_INVALIDARG;
  {
    UbxLock map(MapLock());
    auto it = Records().find(handle);
    if (it != Records().end()) {
      CCALClientInfo* old = AsClientInfo(it->second);
      // A handle can be used again once its record is abandoned or reset. Server 0 with id 65535
      // gives way; server 4242 with id 65535 is still pending and blocks the handle.
      if (!old->IsAbandoned() && !old->IsDisconnected()) return E_INVALIDARG;
      Records().erase(it);
    }
  }
  HRESULT hr = Open();
  if (FAILED(hr)) return hr;

  uint32_t pid = kLocalNoProcess;
  hr = FindServiceProcess(service_id, &pid);
  if (hr != S_OK) return hr;
  if (pid == kLocalNoProcess) return S_FALSE;

  if (!IsPartnerAlive(pid)) {
    zyl::QvDTraceHelper::logWarning(
        kTraceLevel, u"CCALClientLocalConnection::Connect - server process %u is gone", pid);
    WithdrawService(service_id);
    return E_FAIL;
  }
  // Refusals up to this point leave no new record and no watch to undo.
  if (!IsTrustedPeer(pid)) {
    zyl::QvDTraceHelper::logError(
        kTraceLevel,
        u"CCALClientLocalConnection::Connect - server process %u runs under another account", pid);
    return E_ACCESSDENIED;
  }
  if (FAILED(WatchProcess(pid))) return E_FAIL;

  // The record is entered before the request goes out, so that an answer
  // that comes at once finds it.
  UbxLock map(MapLock());
  auto record = std::make_unique<CCALClientInfo>(service_id, handler, caller_id);
  // A server pid without a connect id makes the record pending, the state in which
  // DispatchNotifications looks for it.
  record->SetServer(pid, kLocalNoConnectId);
  PutRecord(handle, std::move(record));
  hr = PostNotification(service_id, OwnProcessId(), pid, kLocalNoConnectId, CAL_LOCALEVENT_CONNECT,
                        kLocalToServer);
  if (FAILED(hr)) {
    // The record goes before the question, or it could itself keep the server in use.
    DeleteRecord(handle);
    if (!IsPeerInUse(pid)) UnwatchProcess(pid);
    return hr;
  }
  *server_pid = pid;
  return S_OK;
}

HRESULT CCALClientLocalConnection::Disconnect(uint32_t handle) {
  UbxLock map(MapLock());
  auto it = Records().find(handle);
  if (it == Records().end()) return E_FAIL;
  CCALClientInfo* record = AsClientInfo(it->second);
  // Copied because the record is destroyed by the erase below, while the pid is needed after it.
  const uint32_t server_pid = record->GetServerPid();
  if (record->GetConnectId() == kLocalNoConnectId) {
    // Not connected: a pending record waits for the server's answer, which
    // is then refused; a record the server disconnected is simply dropped.
    if (record->IsPending()) {
      record->Abandon();
    } else {
      Records().erase(it);
    }
    return E_FAIL;
  }
  HRESULT hr = PostNotification(record->GetServiceId(), OwnProcessId(), server_pid,
                                record->GetConnectId(), CAL_LOCALEVENT_DISCONNECT, kLocalToServer);
  // The record stays when the post fails, so Disconnect can be called again for the handle.
  if (FAILED(hr)) return hr;
  Records().erase(it);
  if (!IsPeerInUse(server_pid)) UnwatchProcess(server_pid);
  return hr;
}

HRESULT CCALClientLocalConnection::DispatchNotifications() {
  return DispatchEach(kLocalToClient, [&](LocalNotification& taken) {
    auto& [sender, connect_id, service, event] = taken;
    auto& records = Records();
    if (event == CAL_LOCALEVENT_CONNECT) {
      // Only the server process that was asked may answer.
      CCALClientInfo* pending = nullptr;
      uint32_t abandoned_key = 0;
      bool have_abandoned = false;
      // An answer names no handle, so any live pending record for this service and server may take
      // it, ahead of abandoned ones. With 5 abandoned and 7 pending, the first answer goes to 7
      // and a second one drops 5.
      for (auto& [key, value] : records) {
        CCALClientInfo* info = AsClientInfo(value);
        if (info->GetServiceId() != service || !info->IsPending() ||
            info->GetServerPid() != sender) {
          continue;
        }
        if (info->IsAbandoned()) {
          if (!have_abandoned) abandoned_key = key;
          have_abandoned = true;
          continue;
        }
        pending = info;
        break;
      }
      if (!pending) {
        if (have_abandoned) records.erase(abandoned_key);
        // The server has already given out a connect id, so it is told to end that connection.
        PostNotification(service, OwnProcessId(), sender, connect_id, CAL_LOCALEVENT_DISCONNECT,
                         kLocalToServer);
        if (!IsPeerInUse(sender)) UnwatchProcess(sender);
        return;
      }
      pending->SetServer(sender, connect_id);
      if (LocalEventHandler handler = pending->GetHandler()) {
        handler(pending->GetCallerValue(), sender, OwnProcessId(), connect_id,
                CAL_LOCALEVENT_CONNECT);
      }
    } else if (event == CAL_LOCALEVENT_DISCONNECT) {
      for (auto& [key, value] : records) {
        CCALClientInfo* info = AsClientInfo(value);
        if (info->GetServiceId() != service || info->GetConnectId() != connect_id ||
            info->GetServerPid() != sender) {
          continue;
        }
        // The record stays in the map, reset, so the handler gets the id from the notification.
        info->SetServer(0, kLocalNoConnectId);
        if (!IsPeerInUse(sender)) UnwatchProcess(sender);
        if (LocalEventHandler handler = info->GetHandler()) {
          handler(info->GetCallerValue(), sender, OwnProcessId(), connect_id,
                  CAL_LOCALEVENT_DISCONNECT);
        }
        break;
      }
    } else if (event == CAL_LOCALEVENT_RUNDOWN) {
      // Keys are collected first because erasing inside the loop over the map would invalidate its
      // iterator. Records still pending match too; their handlers get connect id 65535.
      std::vector<uint32_t> keys;
      for (auto& [key, value] : records) {
        CCALClientInfo* info = AsClientInfo(value);
        if (info->GetServiceId() == service && info->GetServerPid() == sender) keys.push_back(key);
      }
      for (uint32_t key : keys) {
        auto it = records.find(key);
        if (it == records.end()) continue;
        CCALClientInfo* info = AsClientInfo(it->second);
        if (LocalEventHandler handler = info->GetHandler()) {
          handler(info->GetCallerValue(), sender, OwnProcessId(), info->GetConnectId(),
                  CAL_LOCALEVENT_RUNDOWN);
        }
        records.erase(key);
      }
      if (!IsPeerInUse(sender)) UnwatchProcess(sender);
    }
  });
}
