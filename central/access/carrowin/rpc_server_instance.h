// CServerInstance: the services of the RPC server library. It offers up to
// 32 services (slot 0 the default service, 1 to 31 further ones) to remote
// clients through the central communication server. One thread of the
// instance holds the process's connection to that server and alone installs,
// replaces and removes services, keeps the handlers registered for a slot
// that has no service yet and applies them at its install.
//
// Callers queue requests to the thread and wait for the request they queued:
// every request carries its own done event and result, so two callers of the
// same kind never take each other's answer. A request that the thread does
// not handle (it ended, or it was never started) completes with E_FAIL. The
// thread signals its start only once the central server's object exists; a
// thread that cannot make it ends, and the start fails instead of waiting.
//
// Messages to clients do not pass the thread: the caller takes a reference
// to the slot's service from a mirror of the service table (kept under a
// lock, changed by the thread) and hands the message to the client's
// channel itself, so the result tells whether a channel took it. A message
// for client 0xFFFF goes to every connected client of the service.
//
// Ownership: created and deleted by the library's application object. The
// state that the thread uses is shared between the object and the thread, so
// a thread that outlives the destructor's bounded wait never touches freed
// memory. Threads: any application thread; the instance thread; the lock
// guards the mirror, the queue has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "central/access/rpc_server/server_channel_message.h"
#include "central/access/rpc_server/sync_call_record.h"
#include "common/base/rpc_records.h"
#include "platform/base/types.h"

// RpcServiceDescription: common/base/rpc_records.h.

#pragma pack(push, 1)
// What the library answers about one client.
struct ClientInfoRecord {
  uint16_t ClientStubId;
  uint8_t Zero[4];
  WCHAR Text[65];  // the central server's text for the client, zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(ClientInfoRecord) == 136);
static_assert(offsetof(ClientInfoRecord, Text) == 6);

inline constexpr uint16_t kServerInstanceSlots = 32;
inline constexpr uint16_t kNoServiceSlot = 0xFFFF;
inline constexpr uint16_t kAllClients = 0xFFFF;

class CServerInstance {
 public:
  CServerInstance();
  ~CServerInstance();
  CServerInstance(const CServerInstance&) = delete;
  CServerInstance& operator=(const CServerInstance&) = delete;

  // Starts the thread unless it runs; E_FAIL when it cannot start or cannot
  // reach the central server.
  HRESULT StartThread();
  // Without out_handle the default service (slot 0), replacing an installed
  // one; with it a further service in the first free slot of 1 to 31
  // (*out_handle 0xFFFF when none was installed).
  HRESULT InstallRPCService(uint32_t protocol_flags, const RpcServiceDescription* description,
                            uint16_t* out_handle);
  // S_OK also when this removal ended the thread (it was the last service).
  HRESULT RemoveService(uint16_t handle);
  // Hands one message to the client's channel (record: a synchronous
  // server request, or null). S_OK: the request belongs to the channel; on
  // failure it stays with the caller. A request for kAllClients is copied to
  // every connected client (the original stays with the caller then) and
  // fails when no client took a copy.
  HRESULT ByteStreamToClient(uint16_t handle, SendRequest* request, CSyncEvent* record);
  int32_t GetClientInfo(uint16_t handle, uint16_t client_stub_id, ClientInfoRecord* record);
  int32_t GetAdvancedClientInfo(uint16_t handle, uint16_t client_stub_id, void* buffer,
                                uint32_t buffer_size, uint32_t info_code);
  int32_t SetNewProcHandler(uint16_t handle, uint16_t kind, ServiceProc handler, ULONG_PTR context);
  void SetCustomMemoryMgmtFuncs(uint16_t handle, ServerAllocFunction allocate,
                                ServerFreeFunction release);
  // Completes every queued request with E_FAIL.
  HRESULT FlushQueue();
  bool ThreadRunning() const;

  // Running instance threads of the process.
  static LONG ThreadCount();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};
