// A test stand-in for the server side of the local shortcut: it enters
// services in the computer-wide table, answers connect records with a
// connect id of its own (57345 upwards), forgets disconnected clients and
// can send rundowns and disconnects to a client. It speaks the same
// records as the server access layer, so client tests run without it.
//
// Threads: the test's thread and the base's worker thread; the client list
// is guarded by the base's map lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "central/access/channel/shortcut_table.h"

class ShortcutServerDouble : public CCALLocalConnection {
 public:
  ShortcutServerDouble();

  // Publishes the service under the listen id (connect records for it are
  // answered from then on).
  HRESULT AddService(const GUID& service_id, uint32_t listen_id);
  HRESULT RemoveService(uint32_t listen_id);
  // Posts an event for one client connection.
  HRESULT NotifyClient(const GUID& service_id, uint16_t connect_id, uint32_t client_pid,
                       uint16_t event);
  // When false, connect records are taken but not answered.
  void SetAnswerConnects(bool answer) { answer_connects_ = answer; }

  // Called (worker thread) after a client connected or disconnected.
  using ClientHandler = void (*)(void* context, uint16_t event, uint16_t connect_id,
                                 uint32_t client_pid);
  void SetClientHandler(ClientHandler handler, void* context) {
    handler_ = handler;
    handler_context_ = context;
  }

  HRESULT DispatchNotifications() override;

 private:
  class ServiceRecord;
  std::atomic<bool> answer_connects_{true};
  uint16_t next_connect_id_ = 57344;
  ClientHandler handler_ = nullptr;
  void* handler_context_ = nullptr;
};
