// CCALClientInfo: the client's record of one connection over the local
// shortcut, kept in the client side's connection map under the connection
// handle. Pending (server known, connect id 65535) until the server answers
// the connect, then connected (connect id below 65535); a disconnect from
// the server resets it to server 0, connect id 65535.
//
// Ownership: the connection map owns it. Threads: read and changed only
// under the shortcut's map lock.
#pragma once

#include <cstdint>

#include "central/access/channel/shortcut_user_info.h"

class CCALClientInfo : public CCALUserInfo {
 public:
  CCALClientInfo(const GUID& service_id, LocalEventHandler handler, uint64_t caller_value)
      : CCALUserInfo(service_id, handler, caller_value) {}

  bool IsPeerPid(uint32_t process_id) override { return server_pid_ == process_id; }
  bool IsConnectId(uint16_t connect_id) override { return connect_id_ == connect_id; }
  // The server process has ended: the record no longer names it, so that
  // the handle can connect again.
  void OnPeerEnded(uint32_t process_id) override {
    if (server_pid_ == process_id) SetServer(0, 65535);
  }

  uint32_t GetServerPid() const { return server_pid_; }
  uint16_t GetConnectId() const { return connect_id_; }
  void SetServer(uint32_t server_pid, uint16_t connect_id) {
    server_pid_ = server_pid;
    connect_id_ = connect_id;
  }
  // A pending record whose connection was given up before the server
  // answered; the answer is then refused and the record dropped.
  bool IsAbandoned() const { return abandoned_; }
  void Abandon() { abandoned_ = true; }
  bool IsPending() const { return connect_id_ == 65535 && server_pid_ != 0; }
  // Neither pending nor connected (the server disconnected or ended).
  bool IsDisconnected() const { return server_pid_ == 0 && connect_id_ == 65535; }

 private:
  bool abandoned_ = false;
  uint32_t server_pid_ = 0;
  uint16_t connect_id_ = 65535;
};
