// ICorvaleNotifySink: the callback interface of one application connection
// as the client proxy calls it: the application's ICorvaleNotify, reached
// through an adapter of the COM singleton (or a double in tests). Strings are
// handed out as owned copies. Reference counted; the client proxy and each of
// its threads hold a reference while they may call it.
//
// Threads: called from the client proxy's two threads (and its constructor);
// the implementation makes the calls into the application's process. The
// results are not acted on except where a method says so.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/types.h"

class ICorvaleNotifySink {
 public:
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
  virtual HRESULT SetIDs(uint16_t server_id, uint16_t client_id, uint16_t connect_id) = 0;
  virtual HRESULT SetConnectName(const WCHAR* connect_name) = 0;
  virtual HRESULT GetIDs(uint16_t* server_id, uint16_t* client_id, uint16_t* connect_id) = 0;
  virtual HRESULT OnConnect(BOOL connected) = 0;
  virtual HRESULT OnDisconnect() = 0;
  virtual HRESULT OnRundown() = 0;
  // The service's GUID string in braces.
  virtual HRESULT GetUuid(std::u16string* uuid) = 0;
  virtual HRESULT GetNetworkAddress(std::u16string* address) = 0;
  virtual HRESULT GetApplicationPID(uint32_t* pid) = 0;

 protected:
  ~ICorvaleNotifySink() = default;
};
