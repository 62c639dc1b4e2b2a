// CCommunicationInstance: one instance of the RPC client library (0 the
// default instance of the plain functions, others opened by the caller). A
// counted facade that owns, from its first binding or ConnectEx on, one
// CClientInstance with its worker thread and connections, hands out the
// send ids of its byte streams and waits for the answers of synchronous
// ones.
//
// Ownership: reference counted; the library's instance table holds one
// reference, every exported call in progress another, so a close during a
// call destroys the facade only after that call. Threads: any application
// thread. The creation lock guards the client instance pointer's creation,
// the send-id lock the counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "central/access/brandock/rpc_client_instance.h"
#include "platform/base/types.h"

class CCommunicationInstance {
 public:
  explicit CCommunicationInstance(uint16_t id);
  CCommunicationInstance(const CCommunicationInstance&) = delete;
  CCommunicationInstance& operator=(const CCommunicationInstance&) = delete;

  ULONG AddRef();
  ULONG Release();
  uint16_t Id() const { return id_; }

  BOOL SetUserBinding(uint16_t protocol_id, const WCHAR* network_address, const WCHAR* endpoint,
                      const WCHAR* uuid);
  uint32_t ConnectEx(uint16_t protocol_id, const WCHAR* network_address, const WCHAR* endpoint,
                     const WCHAR* uuid, const WCHAR* connect_name, uint32_t mode);
  uint32_t Connect(const WCHAR* connect_name, uint32_t mode);
  BOOL Disconnect(uint32_t handle);
  BOOL DisconnectEx(uint32_t handle, uint32_t immediate);
  BOOL SetHandlerProc(uint32_t handle, uint16_t kind, HandlerProc procedure, void* context);
  BOOL GetUserBinding(uint32_t handle, UserBinding* out);
  void SetCustomMemoryMgmtFuncs(RpcAllocFunc allocate, RpcFreeFunc release);
  // One byte stream; synchronous calls wait for the answer at most the
  // sync call time-out, and after a time-out the caller's reply variables
  // and header stay as they were.
  BOOL ByteStreamToServer(uint32_t handle, uint32_t compress, bool synchronous,
                          CallerHeader* header, const uint8_t* data, uint32_t length,
                          uint8_t** reply_data, uint32_t* reply_length);
  uint16_t NextSendId();

 private:
  ~CCommunicationInstance();
  CClientInstance* Client(bool create);

  const uint16_t id_;
  std::atomic<ULONG> refs_{1};
  std::mutex create_lock_;
  std::unique_ptr<CClientInstance> client_;
  std::atomic<CClientInstance*> client_ptr_{nullptr};
  std::mutex send_id_lock_;
  uint32_t next_send_id_ = 1;
  uint32_t sync_timeout_ = 60000;
  uint32_t trace_timeout_ = 0xFFFFFF;
};
