// CCARROWINApp: the application object of the RPC server library. It turns
// every exported RPCSERVER_ call into a call of its server instance, made on
// first need under a lock, builds and times the library's sends, chooses the
// listen mode of an installation and reads the library's two time-outs.
//
// Ownership: one object per process, made when the library is loaded and
// ended when it is unloaded (which deletes the server instance and so
// removes the services still installed). Threads: any application thread;
// the instance lock guards the creation of the server instance, the send-id
// lock the send-id counter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "central/access/carrowin/rpc_server_instance.h"
#include "central/access/rpc_server/server_channel_message.h"
#include "platform/base/types.h"

class CCARROWINApp {
 public:
  // The process's object (null once it ended).
  static CCARROWINApp* Get();

  // The instance, made when `create` and it does not exist yet.
  CServerInstance* Instance(bool create);

  HRESULT Install(uint32_t protocol_flags, const RpcServiceDescription* description,
                  uint16_t* out_handle);
  HRESULT Remove(uint16_t handle);
  // One message to a client (0xFFFF: to every connected client).
  BOOL InternalSendData(uint16_t handle, uint16_t client, uint32_t compress, bool synchronous,
                        CallerHeader* header, const ResultBlock* data, ResultBlock** answer);
  uint16_t NextSendId();
  static uint32_t ListenMode();
  uint32_t SyncCallTimeout() const { return sync_timeout_; }

  CCARROWINApp();
  ~CCARROWINApp();

 private:
  std::mutex instance_lock_;
  std::unique_ptr<CServerInstance> instance_;
  std::mutex send_id_lock_;
  uint32_t send_id_ = 1;
  uint32_t sync_timeout_ = 60000;
  uint32_t trace_timeout_ = 0xFFFFFF;
};
