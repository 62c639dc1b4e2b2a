/*
 * Plays the server by pairing each published service with a ServiceRecord that maps connect ids to
 * client process ids. DispatchNotifications takes the incoming records, updates that map, tells
 * the registered handler and posts the connect answer through NotifyClient.
 */
#include "central/access/tibbert/tests/shortcut_server_double.h"

#include <map>

#include "common/brevant_sec_attributes.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"

class ShortcutServerDouble::ServiceRecord : public CCALUserInfo {
 public:
  explicit ServiceRecord(const GUID& service) : CCALUserInfo(service, nullptr, 0) {}
  bool IsPeerPid(uint32_t process_id) override {
    for (const auto& [id, pid] : clients) {
      if (pid == process_id) return true;
    }
    return false;
  }
  bool IsConnectId(uint16_t connect_id) override { return clients.count(connect_id) != 0; }
  // One process may hold several connect ids, so the whole map is walked; erase returns the next
  // valid iterator.
  void OnPeerEnded(uint32_t process_id) override {
    for (auto it = clients.begin(); it != clients.end();) {
      it = it->second == process_id ? clients.erase(it) : std::next(it);
    }
  }
  std::map<uint16_t, uint32_t> clients;
};

ShortcutServerDouble::ShortcutServerDouble() : CCALLocalConnection(kLocalRoleServer) {}

HRESULT ShortcutServerDouble::AddService(const GUID& service_id, uint32_t listen_id) {
  HRESULT hr = Open();
  if (FAILED(hr)) return hr;
  hr = PublishService(service_id);
  if (FAILED(hr)) return hr;
  PutRecord(listen_id, std::make_unique<ServiceRecord>(service_id));
  return S_OK;
}

// The record goes even when withdrawing fails; the caller then gets that failure. An unknown
// listen id gives E_INVALIDARG.
HRESULT ShortcutServerDouble::RemoveService(uint32_t listen_id) {
  UbxLock map(MapLock());
  auto it = Records().find(listen_id);
  if (it == Records().end()) return E_INVALIDARG;
  const GUID service = it->second->GetServiceId();
  HRESULT hr = WithdrawService(service);
  Records().erase(it);
  return hr;
}

HRESULT ShortcutServerDouble::NotifyClient(const GUID& service_id, uint16_t connect_id,
                                           uint32_t client_pid, uint16_t event) {
  return PostNotification(service_id, OwnProcessId(), client_pid, connect_id, event,
                          kLocalToClient);
}

HRESULT ShortcutServerDouble::DispatchNotifications() {
  return DispatchEach(kLocalToServer, [&](LocalNotification& taken) {
    auto& [client, connect_id, service, event] = taken;
    ServiceRecord* record = nullptr;
    for (auto& [key, value] : Records()) {
      if (value->GetServiceId() == service) record = static_cast<ServiceRecord*>(value.get());
    }
    if (!record) return;
    if (event == CAL_LOCALEVENT_CONNECT) {
      if (!answer_connects_) return;
      // Incremented before use, so the first client gets 57345 from the starting value 57344.
      connect_id = ++next_connect_id_;
      record->clients[connect_id] = client;
      WatchProcess(client);
      // Runs before the answer is posted, so the handler can prepare its side before the client
      // hears its connect id.
      if (handler_) handler_(handler_context_, event, connect_id, client);
      NotifyClient(service, connect_id, client, CAL_LOCALEVENT_CONNECT);
    } else if (event == CAL_LOCALEVENT_DISCONNECT) {
      auto it = record->clients.find(connect_id);
      // Erased only if the id belongs to the sending process. The handler is called either way,
      // which is how a test sees a client refuse an id that was never entered here.
      if (it != record->clients.end() && it->second == client) record->clients.erase(it);
      if (handler_) handler_(handler_context_, event, connect_id, client);
    }
  });
}
