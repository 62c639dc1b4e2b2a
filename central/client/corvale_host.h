// ICorvaleHost: what the physical connections and the server and client
// proxies of the central communication client ask of the process's COM
// singleton (the object that owns the maps of one-PAL clients and server
// proxies, the life-beat list and the diagnosis file). The singleton
// implements it; tests implement it with a small double.
//
// The process has one current host (CorvaleSetHost), through which the
// providers' callbacks find their one-PAL client by id, so that a callback
// for a connection that is already gone finds nothing instead of a freed
// object.
//
// Threads: every method may be called from any thread of the client process:
// the providers' callback threads and the workers of the one-PAL clients and
// client proxies. The host takes its own locks; none of the callers holds a
// lock of its own while it calls RemoveOnePALClient or RemoveServerProxy.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

class COnePALClient;

class ICorvaleHost {
 public:
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
  // The one-PAL client with that id, with an added reference, or null.
  virtual COnePALClient* FindOnePALClient(uint16_t one_pal_id) = 0;
  // Drops the one-PAL client from the map (and the map's reference).
  virtual void RemoveOnePALClient(uint16_t one_pal_id) = 0;
  // Drops the server proxy from the map; with `release` its map reference too.
  virtual void RemoveServerProxy(uint16_t server_id, bool release) = 0;
  // Ends the life-beat supervision of one client connection.
  virtual void RemoveLifeBeat(uint32_t pid, uint16_t connect_id, uint16_t server_id,
                              uint16_t client_id) = 0;
  // One event of the text diagnosis file (codes of QvEDiagFile).
  virtual void WriteDiagEvent(uint32_t code, const WCHAR* text1, const WCHAR* text2,
                              const WCHAR* text3) = 0;

 protected:
  ~ICorvaleHost() = default;
};

// Diagnosis-file event codes written by the physical connections and proxies.
inline constexpr uint32_t kDiagPhysConnected = 1;
inline constexpr uint32_t kDiagPhysRundown = 3;
inline constexpr uint32_t kDiagLogConnected = 4;
inline constexpr uint32_t kDiagLogConnectFailed = 5;
inline constexpr uint32_t kDiagLogDisconnected = 6;
inline constexpr uint32_t kDiagLogRundown = 7;

// The process's current host (an added reference is kept; null clears it).
void CorvaleSetHost(ICorvaleHost* host);
// The current host with an added reference, or null.
ICorvaleHost* CorvaleGetHost();
