// CClientInfo: the listener's record of one incoming connection (peer data,
// whether event 1 was given, traffic). Reference counted; the listener's map
// holds one reference, every lookup another. Fields are guarded by the
// listener's record lock.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "transport/common/traffic_counter.h"

class CClientInfo {
 public:
  explicit CClientInfo(DWORD client_id) : client_id_(client_id) {}
  virtual ~CClientInfo() = default;
  void AddRef();
  void Release();
  DWORD ClientId() const { return client_id_; }

  std::u16string peer_name;
  std::u16string user_name;
  std::u16string encryption;
  DWORD address = 0;
  DWORD product_version = 0;
  DWORD os_version = 0;
  DWORD port = 0;
  bool notified = false;
  TrafficCounter sent;
  TrafficCounter received;

 private:
  volatile LONG references_ = 1;
  const DWORD client_id_;
};
