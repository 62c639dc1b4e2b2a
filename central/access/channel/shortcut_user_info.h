// CCALUserInfo: the base of the connection records that the local shortcut
// keeps in its connection map, one per client connection (client side) or
// per listening service (server side).
//
// A record names the service (its class id), the handler through which the
// shortcut reports connect, disconnect and rundown events, and the caller
// value handed back to that handler. The derived records say which peer
// processes and connect ids belong to them.
//
// Ownership: the connection map of CCALLocalConnection owns its records and
// deletes them through the virtual destructor. Threads: the records are
// read and changed under the shortcut's map lock; derived records that are
// also changed elsewhere carry a lock of their own.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

// Events of the local shortcut.
inline constexpr uint16_t CAL_LOCALEVENT_CONNECT = 1;
inline constexpr uint16_t CAL_LOCALEVENT_DISCONNECT = 2;
inline constexpr uint16_t CAL_LOCALEVENT_RUNDOWN = 3;

// Handler of a connection record: (caller value, peer process id, own
// process id, connect id, event).
using LocalEventHandler = HRESULT (*)(uint64_t caller_value, uint32_t peer_pid, uint32_t own_pid,
                                      uint16_t connect_id, uint16_t event);

class CCALUserInfo {
 public:
  CCALUserInfo(const GUID& service_id, LocalEventHandler handler, uint64_t caller_value)
      : service_id_(service_id), handler_(handler), caller_value_(caller_value) {}
  virtual ~CCALUserInfo() {
    handler_ = nullptr;
    caller_value_ = 0;
  }
  CCALUserInfo(const CCALUserInfo&) = delete;
  CCALUserInfo& operator=(const CCALUserInfo&) = delete;

  virtual bool IsPeerPid(uint32_t process_id) = 0;
  virtual bool IsConnectId(uint16_t connect_id) = 0;
  virtual void OnPeerEnded(uint32_t /*process_id*/) {}

  const GUID& GetServiceId() const { return service_id_; }
  LocalEventHandler GetHandler() const { return handler_; }
  uint64_t GetCallerValue() const { return caller_value_; }

 private:
  GUID service_id_;
  LocalEventHandler handler_;
  uint64_t caller_value_;
};
