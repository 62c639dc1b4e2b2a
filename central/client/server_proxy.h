// CServerProxy: one logical server inside the central communication client:
// one service (its GUID string) reached over one physical connection
// (COnePALClient, by its one-PAL id). The client proxies of every
// application that connects to that service over that connection share it.
// It gives each client proxy its ClientID, keeps them in its map, opens the
// physical connection for the first client, sends its clients' connect and
// disconnect messages and passes the connection's rundown on to them.
//
// Ownership: reference counted (starts at 0; the creator adds the first
// reference). The COM singleton's map, the one-PAL client's event thread and
// every client proxy hold references. The map holds one reference on each
// client proxy.
//
// Threads: the COM singleton's callers, the client proxies' threads and the
// one-PAL client's EventFromServerThread. Locks (both recursive): the state
// lock serializes connects and disconnects and guards the counts; the map
// lock guards the map and the ClientID cursor and is never held across a
// call that waits. Lock order: state lock, map lock, then the one-PAL
// client's locks. No lock is held while a client proxy's threads are
// stopped, because those threads take the state lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/base/types.h"
#include "platform/oleaut/variant.h"
#include "common/base/ubx_critical_section.h"

class CClientProxy;
class COnePALClient;
class ICorvaleHost;

class CServerProxy {
 public:
  static constexpr uint16_t kNoId = 0xFFFF;
  // Ids run from 1 to this value, then wrap to 0.
  static constexpr uint16_t kLastId = 65519;

  CServerProxy(uint16_t server_id, ICorvaleHost* host, const WCHAR* guid, uint16_t one_pal_id);
  CServerProxy(const CServerProxy&) = delete;
  CServerProxy& operator=(const CServerProxy&) = delete;

  ULONG AddRef();
  ULONG Release();

  // False only when not marked for release and both match (exact).
  bool IsOtherServer(uint16_t one_pal_id, const WCHAR* guid);
  HRESULT AddClientProxy(CClientProxy* client_proxy, uint16_t* client_id, BOOL* released);
  HRESULT AddToClientProxyMap(CClientProxy* client_proxy, uint16_t* client_id);
  HRESULT RemoveClientProxy(uint16_t client_id, BOOL stop_communication, BOOL remove_life_beat,
                            BOOL* released);
  HRESULT Connect(BOOL wait_for_initial_connect, BOOL wait);
  HRESULT Disconnect(BOOL immediate_shutdown);
  HRESULT ClientConnect(uint16_t client_id, const WCHAR* connect_name,
                        BOOL wait_for_initial_connect, uint32_t send_id, uint16_t connect_id);
  // E_FAIL, and nothing changes, when the client's ConnectID differs.
  HRESULT ClientDisconnect(uint16_t client_id, uint16_t connect_id, BOOL send_to_server,
                           BOOL immediate_shutdown, BOOL orderly, BOOL* released);
  // Tells every client proxy that the physical connection broke.
  void OnRundown();
  // Ends the threads of every client proxy (bounded, each as its own stop
  // is); for the end of the process, so that no proxy thread outlives what
  // it calls.
  void StopClientProxies();
  // Lets go of the client proxies still in the map, whose applications never
  // disconnected (a link dropped under them leaves them there): each holds
  // this object, so neither would end otherwise. For the end of the process,
  // after StopClientProxies (the destructor does it too).
  void ReleaseAllClientProxies();
  // S_OK: the block belongs to the one-PAL client; else it stays the caller's.
  // `here`: see COnePALClient::SendToServer.
  HRESULT SendToServer(uint8_t* block, uint32_t length, bool here = false);

  // With an added reference, or null.
  CClientProxy* FindClientProxy(uint16_t client_id);
  COnePALClient* GetOnePALClient();
  ICorvaleHost* GetPhysRPCClient();
  bool HasOnePALClient() const { return one_pal_id_.load() != kNoId; }
  HRESULT GetServerInfo(DWORD info_type, VARIANT* out);
  void GetDiagnosisText(std::u16string* text);

  uint16_t ServerID() const { return server_id_; }
  uint16_t OnePALId() const { return static_cast<uint16_t>(one_pal_id_.load()); }
  const std::u16string& Guid() const { return guid_; }
  bool ReleasePending() const { return release_pending_.load() != 0; }
  int32_t ConnectedClients();
  uint16_t ClientProxyCount();

  // The next id after `cursor` that `taken` does not hold, wrapping after
  // kLastId to 0; kNoId when every id is taken. Shared by the maps of
  // ClientIDs, Srv-IDs and one-PAL ids.
  template <typename Taken>
  static uint16_t NextFreeId(uint16_t cursor, Taken taken) {
    uint32_t candidate = cursor;
    for (uint32_t tries = 0; tries <= kLastId; ++tries) {
      candidate = candidate >= kLastId ? 0 : candidate + 1;
      if (!taken(static_cast<uint16_t>(candidate))) return static_cast<uint16_t>(candidate);
    }
    return kNoId;
  }

 private:
  ~CServerProxy();

  uint16_t NextClientID();
  HRESULT InsertIntoClientProxyMap(uint16_t client_id, CClientProxy* client_proxy);
  // Writes a diagnosis event with the one-PAL client's names and the GUID.
  void WriteDiagEvent(uint32_t code);

  std::atomic<ULONG> references_{0};
  const uint16_t server_id_;
  std::atomic<uint32_t> one_pal_id_;
  ICorvaleHost* host_;
  const std::u16string guid_;
  // Under the state lock: no client is connected and none is still
  // connecting, so the proxy and its link may go. A client that is still
  // connecting keeps them: the link of the last one that left is its link.
  bool NoClientLeft() const { return connected_clients_ == 0 && client_proxies_ == 0; }
  int32_t connected_clients_ = 0;  // state lock
  // Installed at its one-PAL client (from the first client's connect until
  // Disconnect); state lock.
  bool attached_ = false;
  uint16_t client_proxies_ = 0;    // state lock
  uint16_t client_id_cursor_ = 0;  // map lock
  std::atomic<uint32_t> release_pending_{0};
  std::unordered_map<uint16_t, CClientProxy*> map_;  // map lock
  CUbxCriticalSection map_lock_;
  CUbxCriticalSection state_lock_;
};
